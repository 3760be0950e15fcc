#pragma once

#include "sdk/core/write/InputFile.h"
#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/LibExport.h"
#include "sdk/lib/MetaImageHeader.h"

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Velkaron {

class Progress;
class SharedImage;
class SharedImageSet;
namespace detail {
class MetaImageSource;
}

/// Reads a MetaImage file: ".mha" (pixels after the header) or ".mhd" (pixels in separate
/// files named by "ElementDataFile": one file, a "LIST" of slice files or a numbered
/// pattern), uncompressed or zlib/gzip-compressed, 2D or 3D, any of the element types of
/// MetaImageHeader, any number of channels, either byte order. docs/file-format.md describes
/// the keys read and the coordinate convention.
///
/// The result is one image: its pixel type is the element type (no conversion), its spacing
/// MetaImageHeader::spacing() (metric when given), its pose MetaImageHeader::imageToWorld().
///
/// Every size the file states is checked against the file before anything is allocated or
/// read: pixel data shorter than DimSize asks, a CompressedDataSize beyond the end of the
/// file, a compressed stream that ends early, holds more than the image or is corrupt, all
/// throw std::runtime_error naming the file ("MetaImage file 'x.mha': ..."); nothing reads
/// outside the data. Separate data files must lie in the header's folder or below it (names
/// relative to the header, no "..", and no symbolic link leading out of it), must be regular
/// files (a FIFO or device is refused before it is opened, as is such a header path), and
/// must be distinct files: a list or pattern naming one file for two slices is refused.
class VELKARON_LIB_EXPORT MetaImageReader {
public:
  /// A file on disk. Nothing is read before the first call.
  explicit MetaImageReader(std::string path);
  /// A ".mha" file held in memory (LOCAL data only). `bytes` must outlive the reader; `name`
  /// stands for the file in messages.
  static MetaImageReader fromMemory(std::string_view bytes, std::string name = "<memory>");

  MetaImageReader(MetaImageReader&&) noexcept;
  MetaImageReader& operator=(MetaImageReader&&) noexcept;
  ~MetaImageReader();

  /// The path, or the name given to fromMemory.
  const std::string& name() const { return m_name; }

  /// Reads and checks the header (on the first call only), and names the keys it passed over
  /// that a user should hear of (MetaImageHeader::ignoredKeysWarning) in a warning. Throws
  /// std::runtime_error naming the file when it cannot be opened or its header is malformed.
  const MetaImageHeader& header();
  /// Whether header() warns of the keys it passed over; on by default. A second reader of a
  /// file read already turns it off: the first said it.
  void setWarnsOfIgnoredKeys(bool warns) { m_warnsOfIgnoredKeys = warns; }
  /// Layout of the image the header describes (reads the header).
  ImageDescriptor descriptor();

  /// Reads the image; its pose is the header's. Throws std::runtime_error naming the file.
  std::unique_ptr<SharedImage> readImage(Progress* progress = nullptr);
  /// A new image set holding the one image, named after the file (its name without the last
  /// extension: "scan.igs" for "scan.igs.mha").
  std::unique_ptr<SharedImageSet> read(Progress* progress = nullptr);
  /// Appends the image to `set` as its last frame (with the header's pose as the frame's own
  /// matrix). The set is left as it was when reading fails.
  void readInto(SharedImageSet& set, Progress* progress = nullptr);

  /// new MetaImageReader(path).read(progress).
  static std::unique_ptr<SharedImageSet> load(const std::string& path, Progress* progress = nullptr);

  /// The extensions of MetaImage files, lower case with the dot.
  static constexpr const char* kExtensionLocal = ".mha";
  static constexpr const char* kExtensionSeparate = ".mhd";

private:
  MetaImageReader() = default;
  [[noreturn]] void fail(const std::string& problem) const;

  std::string m_name;
  bool m_inMemory = false;
  bool m_warnsOfIgnoredKeys = true;
  std::unique_ptr<detail::MetaImageSource> m_source;
  std::optional<MetaImageHeader> m_header;
  /// The set of the header and its data files, held from the header's read to the end of the
  /// image's: a run replacing the pair meanwhile waits.
  std::optional<InputFile::SetHold> m_setHold;
};

}  // namespace Velkaron
