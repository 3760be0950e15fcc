#pragma once

#include "sdk/lib/LibExport.h"

#include <Eigen/Core>

#include <optional>
#include <string>

namespace Velkaron {

class AtomicFileSet;
class MemImage;
class Progress;
class SharedImageSet;

/// Writes one image (2D or 3D) as a MetaImage file that other tools open: ".mha" (header and
/// pixels in one file) or ".mhd" (header) beside a data file named after it (".raw", or
/// ".zraw" when compressed). docs/file-format.md lists the keys written.
///
/// The pose (image millimetres, origin at the image centre, to world) becomes
/// "TransformMatrix" (its rotation part) and "Offset" (the world position of the first voxel's
/// centre), so MetaImageReader gives back the same pose. A 2D image whose pose keeps it in the
/// plane z = 0 (and whose z spacing is 1) is written with NDims = 2, any other image with
/// NDims = 3. Pixels are written as they are (ElementType from the pixel type), in the
/// machine's byte order, optionally as one zlib stream.
///
/// Files are written beside the target under a temporary name and renamed only when
/// everything was written: a failed write leaves earlier files as they were. Errors throw
/// std::runtime_error naming the file.
class VELKARON_LIB_EXPORT MetaImageWriter {
public:
  /// The target; its extension (".mha" or ".mhd", any case) chooses the layout.
  explicit MetaImageWriter(std::string path);

  /// Compresses the pixel data with zlib at `level` (1 fastest .. 9 smallest; clamped).
  /// Default: not compressed.
  void setCompression(bool compress, int level = 6);

  /// Writes the image with the pose `imageToWorld`. Throws std::invalid_argument, before
  /// anything is written, for a pose that is not finite or whose rotation part is singular and
  /// for a header MetaImageHeader::parse would refuse (a spacing no image can have, see
  /// ImageDescriptor::spacingProblem, or an offset that is not finite), naming the key;
  /// std::runtime_error when the file cannot be written.
  void write(const MemImage& image, const Eigen::Matrix4d& imageToWorld, Progress* progress = nullptr);
  /// Writes frame `index` (-1: the focus frame) of the set with its pose `set.matrix(index)`.
  /// Throws std::invalid_argument for a set without that frame.
  void write(const SharedImageSet& set, int index = -1, Progress* progress = nullptr);
  /// Writes the frame into files of `files`, which replace the targets when the set commits,
  /// together with the other files of a result. Throws as write does.
  void write(const SharedImageSet& set, AtomicFileSet& files, int index = -1, Progress* progress = nullptr);

  /// The data file an ".mhd" target gets: the target's name with ".raw" (or ".zraw") in
  /// place of ".mhd"; empty for ".mha".
  std::string dataFilePath() const;
  /// Why the header of an ".mhd" target cannot name its data file so that a MetaImage reader
  /// reads that name back (a line break in it, which ends the "ElementDataFile" line; blanks at
  /// its start, which the reader takes away; a first word "LIST", which it takes for a file
  /// list), with what the reader would read, control bytes written as escapes ('a b\nc.raw');
  /// nullopt when it can, and for ".mha". write() refuses such a target before it writes, and a
  /// host refuses it before the work (the -o of `velkaron run`).
  std::optional<std::string> dataFileNameProblem() const;

private:
  std::string m_path;
  bool m_compress = false;
  int m_level = 6;
  std::string m_modality;  // "Modality" value while a set is written, empty otherwise
  AtomicFileSet* m_files = nullptr;  // the caller's set while written into one
};

}  // namespace Velkaron
