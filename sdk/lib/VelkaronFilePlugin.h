#pragma once

#include "sdk/lib/LibExport.h"

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Velkaron {

class Data;
class Progress;
class Properties;

/// A section tag of the container file: four characters read as a little-endian u32 (so
/// "DATA" reads as text in a hex dump).
constexpr uint32_t velkaronFileTag(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

/// Reads and writes one family of data types as blocks of the native container file
/// (VelkaronFile, ".vkf"; the layout is in docs/file-format.md).
///
/// How the host uses a plug-in:
/// - Saving items: the first registered plug-in whose `saveType(d)` is not 0 writes an item
///   d. First every item is checked with `requireStorable(d)`; then each is written with
///   `save(d, out, progress, compressionLevel)`, which writes the whole block: the content
///   written by `save(d, out, progress)`, then the block returned by
///   `customPropertiesToSave(d)`, compressed when the level is above 0.
/// - Loading a block of type t holding n items: the first registered plug-in whose
///   `loadInstance(t, n)` returns an item reads it: `load(t, item, in, progress)` with `in`
///   positioned on the content `save` wrote, then always `loadCustomProperties(item, p)`
///   (an empty block when none was stored), then `applyFlipToEnsureConsistency(item)` when
///   the item is an image set whose property kStoredUpsideDownProperty ("storedUpsideDown")
///   is true.
///
/// `load` and `save` return 0 for success; any other value makes the host fail the whole
/// load or save. Damaged content may also be reported by throwing std::runtime_error; the
/// host adds the file name and the block to the message.
///
/// Content is organised in sections: `beginBlockWrite(out, tag)` ... `endBlockWrite(out)`
/// writes a tagged section whose size the host fills in, `beginBlockRead` / `endBlockRead`
/// read them back, and sections nest. The streams the host hands over are seekable.
///
/// A plug-in object is used by one load or save at a time (the host serialises them); the
/// section bookkeeping is kept per stream, so a plug-in may be used again for a file nested
/// inside the one it is reading (a data component that stores a whole file).
class VELKARON_LIB_EXPORT VelkaronFilePlugin {
public:
  VelkaronFilePlugin();
  virtual ~VelkaronFilePlugin();
  VelkaronFilePlugin(const VelkaronFilePlugin&) = delete;
  VelkaronFilePlugin& operator=(const VelkaronFilePlugin&) = delete;

  /// A new, empty item for a block of `type` holding `n` items, or null when this plug-in
  /// does not read such blocks. Sets the current block type.
  virtual std::unique_ptr<Data> loadInstance(unsigned int type, unsigned int n) = 0;
  /// The block type this plug-in writes `d` as, or 0 when it does not write it. Sets the
  /// current block type.
  virtual unsigned int saveType(const Data* d) = 0;
  /// Reads the content of a block into `d` (made by loadInstance). 0 on success.
  virtual int load(unsigned int type, Data* d, std::istream& in, Progress* progress) = 0;
  /// Throws std::runtime_error naming the value and where it sits ("frame 3: the pose holds
  /// numbers that are not finite") when `d` holds a value this plug-in's reader would refuse.
  /// The host asks it of every item before it writes any, so that a refused value costs no
  /// writing or compressing. The default refuses nothing.
  virtual void requireStorable(const Data* d) const;
  /// Writes the content of `d`'s block. 0 on success.
  virtual int save(Data* d, std::ostream& out, Progress* progress) = 0;
  /// Writes `d`'s whole block (header and payload) at the current block type (saveType(d)):
  /// the content of save(d, ...) and the block of customPropertiesToSave(d), compressed
  /// with zstd at `compressionLevel` when that is above 0. The payload is written to `out`
  /// as it comes (or, when compressed, to a temporary file and then compressed into `out`
  /// in pieces), and the header's sizes are filled in after it, so `out` must be seekable.
  /// Returns what save returned when that failed, else 0; throws std::runtime_error when
  /// writing or compressing fails. After a failure `out` holds a partial block.
  virtual int save(Data* d, std::ostream& out, Progress* progress, int compressionLevel);
  /// The threads compressed blocks are made on (zstd::Context::setWorkers). VelkaronFile sets
  /// them for the length of one save, under its process-wide lock of loads and saves.
  struct CompressionThreads {
    int workers = 0;
    int overlapLog = 0;
  };
  static void setCompressionThreads(CompressionThreads threads);
  /// A property block stored with `d` and handed to loadCustomProperties on load; null
  /// (the default) stores none.
  virtual std::unique_ptr<Properties> customPropertiesToSave(Data* d);
  /// Applies the stored property block to the loaded item. The default accepts it and does
  /// nothing. Returns false when the block does not fit the item.
  virtual bool loadCustomProperties(Data* d, Properties* p);
  /// Turns the frames of a loaded item that was stored upside down the right way up. The
  /// default does nothing.
  virtual void applyFlipToEnsureConsistency(Data* d);

  /// Starts a section with the given tag; its size is written by the matching endBlockWrite.
  virtual void beginBlockWrite(std::ostream& out, uint32_t tag);
  /// Ends the innermost open section of `out`. Throws std::logic_error when none is open.
  virtual void endBlockWrite(std::ostream& out);
  /// Reads the header of the next section inside the innermost open section (or up to the
  /// end of the stream) and opens it. Returns false, opening nothing, when no section is
  /// left there. Throws std::runtime_error for a header that is cut off or a size that does
  /// not fit in what is left.
  virtual bool beginBlockRead(std::istream& in, uint32_t& tag, uint64_t& size);
  /// Closes the innermost open section of `in`, skipping what was not read of it. Throws
  /// std::runtime_error when more than the section was read, std::logic_error when none is open.
  virtual void endBlockRead(std::istream& in);
  /// Sets the current block type.
  virtual void setBlockType(unsigned int type) { m_blockType = type; }

  unsigned int blockType() const { return m_blockType; }

  /// Forgets the open sections of a stream; the host calls it when it is done with a stream,
  /// also after a failure left sections open.
  void resetSections(const void* stream);

  /// The end offset of the innermost open section of `in`, or of the stream when none is open.
  std::streamoff readLimit(std::istream& in) const;

  /// Bytes of a section header: tag (u32), reserved (u32, 0), size (u64).
  static constexpr uint64_t kSectionHeaderSize = 16;

  /// The two sections of a block payload: the content written by save(d, out, progress) and
  /// the custom property block.
  static constexpr uint32_t kContentTag = velkaronFileTag("DATA");
  static constexpr uint32_t kCustomPropertiesTag = velkaronFileTag("CPRP");
  /// The image-set property that marks frames stored upside down (bottom row first): the
  /// host then calls applyFlipToEnsureConsistency after loading.
  static constexpr const char* kStoredUpsideDownProperty = "storedUpsideDown";

  /// A tag as text for messages: its four characters when printable, else hexadecimal.
  static std::string tagName(uint32_t tag);

protected:
  /// The current block type: set by loadInstance and saveType, read by load and save.
  unsigned int m_blockType = 0;

private:
  /// The content section and the custom property section of `d`'s block.
  int writePayload(Data* d, std::ostream& out, Progress* progress);
  static void checkBlockSize(uint64_t size);

  std::map<const void*, std::vector<std::streamoff>> m_openWrites;
  std::map<const void*, std::vector<std::streamoff>> m_openReads;
};

}  // namespace Velkaron
