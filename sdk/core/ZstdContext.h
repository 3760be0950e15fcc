#pragma once

#include "sdk/core/ByteBuffer.h"
#include "sdk/core/CoreExport.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace Velkaron::Compression::zstd {

/// A zstd compression and decompression context, reused across calls to spare the
/// allocation of its tables.
///
/// Not thread-safe: one context serves one call at a time. Code that shares a context
/// between threads guards it with a mutex; independent contexts may run in parallel.
class VELKARON_CORE_EXPORT Context {
public:
  /// The largest output decompress produces by default (1 GiB).
  static constexpr size_t DefaultMaxOutputSize = size_t(1) << 30;

  /// `maxOutputSize` bounds what decompress may produce, so that damaged or hostile input
  /// cannot make it allocate without limit.
  explicit Context(size_t maxOutputSize = DefaultMaxOutputSize);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  /// Decompresses one or more concatenated zstd frames, with or without a recorded content
  /// size. Nullopt when the input is empty, damaged, truncated, followed by bytes that are no
  /// frame, or when the output would exceed the context's maximum output size.
  std::optional<ByteBuffer> decompress(ByteBufferView data);

  /// One zstd frame holding `data`, with its content size and a checksum recorded. Levels
  /// outside the library's range are clamped. Throws std::runtime_error when compression fails.
  ByteBuffer compress(ByteBufferView data, int level = 19);
  /// One zstd frame holding the next `size` bytes of `in`, written to `out` piece by piece
  /// (memory stays at the size of a piece, whatever `size` is), with content size and
  /// checksum recorded. Returns the bytes written. Throws std::runtime_error when `in` ends
  /// early, writing fails or compression fails.
  uint64_t compress(std::istream& in, uint64_t size, std::ostream& out, int level = 19);

  size_t maxOutputSize() const { return m_maxOutputSize; }

  /// Compresses on `workers` threads (0: on the calling thread, the default), each job seeing
  /// a share of the previous job's data given by `overlapLog` (0..9; 0 the library's choice).
  /// The frames read like any other. Where the library was built without threads it stays on
  /// the calling thread.
  void setWorkers(int workers, int overlapLog = 0);

private:
  std::optional<ByteBuffer> decompressStreaming(ByteBufferView data);
  /// Resets the compression context for a new frame at `level` (clamped), with a checksum.
  void startFrame(int level);

  struct Deleter {
    void operator()(ZSTD_CCtx_s* context) const;
    void operator()(ZSTD_DCtx_s* context) const;
  };
  std::unique_ptr<ZSTD_DCtx_s, Deleter> m_decompression;
  std::unique_ptr<ZSTD_CCtx_s, Deleter> m_compression;
  size_t m_maxOutputSize;
  int m_workers = 0;
  int m_overlapLog = 0;
};

}  // namespace Velkaron::Compression::zstd
