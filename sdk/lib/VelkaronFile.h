#pragma once

#include "sdk/core/ByteBuffer.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/LibExport.h"
#include "sdk/lib/OwningDataList.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Velkaron {

class AtomicFileSet;
class Progress;
class VelkaronFilePlugin;

/// The SDK's native container file (".vkf"): a list of data items, each stored as one typed
/// block by a VelkaronFilePlugin. The layout is described in docs/file-format.md.
///
/// A file lives on disk (a path) or in memory (a ByteBuffer). Saving to disk writes a
/// temporary file beside the target and renames it over the target only when everything was
/// written, so a failed save leaves the previous file as it was; a read-only target is not
/// replaced. Blocks are written as they come, not assembled in memory first. Loading checks
/// every size read from the file against what remains before reading or allocating, bounds
/// what compressed blocks may expand to (decompressedLimit), refuses a path that is no
/// regular file before opening it, and fails on damaged or truncated input with
/// std::runtime_error naming the file and the problem.
///
/// Plug-ins: the image-set plug-in (TrackedImageSetVelkaronFilePlugin) is built in; others
/// are added with addPlugin. The most recently added plug-in is asked first, the built-in one
/// last, so a plug-in for a derived type takes precedence over the one for its base. Loads
/// and saves are serialised process-wide, since plug-ins keep per-block state.
class VELKARON_LIB_EXPORT VelkaronFile {
public:
  static constexpr const char* kExtension = ".vkf";
  /// The first eight bytes of every file.
  static constexpr char kMagic[9] = "VELKARON";
  static constexpr uint32_t kVersion = 1;
  static constexpr uint64_t kFileHeaderSize = 16;
  static constexpr uint64_t kBlockHeaderSize = 32;
  /// Block flag: the payload is one zstd frame.
  static constexpr uint32_t kFlagZstd = 1;
  /// Largest payload a block may declare once decompressed (64 GiB).
  static constexpr uint64_t kMaxBlockSize = uint64_t(1) << 36;
  /// What the blocks of one file may declare together once decompressed, at most: the
  /// larger of kMinDecompressedLimit and kMaxExpansion times the file's size. zstd reaches
  /// ratios near 32000:1, so without such a bound a file of a few MB could ask for tens of
  /// GB; real images (even label maps of mostly zeros) stay far below it.
  static constexpr uint64_t kMaxExpansion = 1024;
  static constexpr uint64_t kMinDecompressedLimit = uint64_t(1) << 30;
  /// The limit above for a file of `fileSize` bytes.
  static uint64_t decompressedLimit(uint64_t fileSize);

  /// A file on disk.
  explicit VelkaronFile(std::string path);
  /// A file in memory: save replaces the buffer's content, load reads it. The buffer must
  /// outlive this object.
  explicit VelkaronFile(ByteBuffer& buffer);

  /// `mode`: bit 0 (1) set compresses every block with zstd at `level` (1 fastest; clamped to
  /// zstd's range; 0 or less means 3); bit 6 (64) set makes the compression run on `workers`
  /// threads, each job seeing a share of the previous one given by `overlapLog` (0..9, 0 the
  /// library's choice). Other bits are ignored. Threads change only the time a save takes:
  /// the file reads like any other. Default: no compression. Mode 65 with (1, 3, 3): fast
  /// compression on three threads.
  void setCompressionOptions(int mode, int level = 3, int workers = 0, int overlapLog = 0);
  /// The zstd level blocks are written with; 0 when they are not compressed.
  int compressionLevel() const { return m_compressionLevel; }

  /// Writes every item of `data`, in order. Throws std::runtime_error naming the file when an
  /// item has no plug-in, a plug-in fails or writing fails; the previous file (or buffer
  /// content) then stays as it was.
  void save(const DataList& data, Progress* progress = nullptr);
  /// Writes every item into a file of `files`, which replaces the file on disk when the set
  /// commits, together with the other files of the result. Throws as save does; a file in
  /// memory is refused (std::logic_error).
  void save(const DataList& data, AtomicFileSet& files, Progress* progress = nullptr);
  /// Reads every item (`index` = -1) or only item `index` (0-based). Throws
  /// std::runtime_error naming the file and the problem for a file that cannot be read, is
  /// damaged or truncated, holds a block no plug-in reads, or has no item `index`.
  OwningDataList load(int index = -1, Progress* progress = nullptr) const;
  /// Reads a file held in memory, as load() does.
  static OwningDataList load(ByteBufferView data, int index = -1);

  /// The path, or "<memory>" for a file in memory.
  const std::string& name() const { return m_name; }

  /// Adds a plug-in; it is asked before every plug-in added earlier. Null is ignored.
  static void addPlugin(std::unique_ptr<VelkaronFilePlugin> plugin);
  /// Removes a plug-in added with addPlugin and hands it back (null when it is not
  /// registered or is the built-in one). A plug-in whose code lives in a library that is
  /// about to be unloaded must be removed first.
  static std::unique_ptr<VelkaronFilePlugin> removePlugin(const VelkaronFilePlugin* plugin);

private:
  std::string m_name;
  ByteBuffer* m_buffer = nullptr;
  int m_compressionLevel = 0;
  int m_compressionWorkers = 0;
  int m_compressionOverlapLog = 0;
};

}  // namespace Velkaron
