#include "sdk/core/ZstdContext.h"

#include <zstd.h>

#include <algorithm>
#include <istream>
#include <new>
#include <ostream>
#include <stdexcept>
#include <vector>

namespace Velkaron::Compression::zstd {

namespace {

// A declared content size is only trusted for a single up-front allocation up to this size;
// larger (or unknown) sizes are decompressed in steps, so memory follows the real output and
// not a number read from the data.
constexpr size_t OneShotLimit = size_t(64) << 20;

}  // namespace

void Context::Deleter::operator()(ZSTD_CCtx_s* context) const {
  ZSTD_freeCCtx(context);
}

void Context::Deleter::operator()(ZSTD_DCtx_s* context) const {
  ZSTD_freeDCtx(context);
}

Context::Context(size_t maxOutputSize)
  : m_decompression(ZSTD_createDCtx())
  , m_compression(ZSTD_createCCtx())
  , m_maxOutputSize(maxOutputSize) {
  if (!m_decompression || !m_compression)
    throw std::bad_alloc();
}

Context::~Context() = default;

std::optional<ByteBuffer> Context::decompress(ByteBufferView data) {
  if (data.empty())
    return std::nullopt;
  ZSTD_DCtx_reset(m_decompression.get(), ZSTD_reset_session_only);

  // One frame that records its size is decompressed in one call; anything else (unknown
  // size, several frames, a size beyond the one-shot limit) in steps.
  const unsigned long long declared = ZSTD_getFrameContentSize(data.data(), data.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR)
    return std::nullopt;
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > m_maxOutputSize)
    return std::nullopt;
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared > OneShotLimit ||
      ZSTD_findFrameCompressedSize(data.data(), data.size()) != data.size())
    return decompressStreaming(data);

  ByteBuffer out(static_cast<size_t>(declared));
  const size_t written =
    ZSTD_decompressDCtx(m_decompression.get(), out.data(), out.size(), data.data(), data.size());
  if (ZSTD_isError(written) || written != declared)
    return std::nullopt;
  return out;
}

std::optional<ByteBuffer> Context::decompressStreaming(ByteBufferView data) {
  ZSTD_DCtx_reset(m_decompression.get(), ZSTD_reset_session_only);
  ByteBuffer out;
  size_t produced = 0;
  ZSTD_inBuffer input{data.data(), data.size(), 0};
  while (true) {
    if (produced == out.size()) {
      if (out.size() >= m_maxOutputSize)
        return std::nullopt;
      const size_t step = std::max(ZSTD_DStreamOutSize(), out.size());
      out.resize(std::min(out.size() + step, m_maxOutputSize));
    }
    ZSTD_outBuffer output{out.data(), out.size(), produced};
    const size_t hint = ZSTD_decompressStream(m_decompression.get(), &output, &input);
    if (ZSTD_isError(hint))
      return std::nullopt;
    produced = output.pos;
    // 0: the current frame is complete and flushed; done when no input follows it.
    if (hint == 0 && input.pos == input.size)
      break;
    // Input used up in the middle of a frame although there was room for output: truncated.
    if (input.pos == input.size && output.pos < output.size)
      return std::nullopt;
  }
  out.resize(produced);
  return out;
}

void Context::startFrame(int level) {
  level = std::clamp(level, ZSTD_minCLevel(), ZSTD_maxCLevel());
  ZSTD_CCtx* context = m_compression.get();
  ZSTD_CCtx_reset(context, ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
  // A checksum lets decompress notice damage that still parses as valid blocks.
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  // Refused by a library without threads: the frame is then made on this thread.
  if (m_workers > 0 && !ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_nbWorkers, m_workers)))
    ZSTD_CCtx_setParameter(context, ZSTD_c_overlapLog, m_overlapLog);
}

void Context::setWorkers(int workers, int overlapLog) {
  m_workers = std::max(workers, 0);
  m_overlapLog = std::clamp(overlapLog, 0, 9);
}

uint64_t Context::compress(std::istream& in, uint64_t size, std::ostream& out, int level) {
  startFrame(level);
  ZSTD_CCtx* context = m_compression.get();
  // The frame records the content size, which the reader checks against the block's.
  ZSTD_CCtx_setPledgedSrcSize(context, size);
  std::vector<char> input(ZSTD_CStreamInSize());
  std::vector<char> output(ZSTD_CStreamOutSize());
  uint64_t consumed = 0;
  uint64_t written = 0;
  bool finished = false;
  while (!finished) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(input.size(), size - consumed));
    if (count > 0 && !in.read(input.data(), static_cast<std::streamsize>(count)))
      throw std::runtime_error("zstd::Context::compress: the input ended early");
    consumed += count;
    const ZSTD_EndDirective mode = consumed == size ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_inBuffer piece{input.data(), count, 0};
    do {
      ZSTD_outBuffer compressed{output.data(), output.size(), 0};
      const size_t left = ZSTD_compressStream2(context, &compressed, &piece, mode);
      if (ZSTD_isError(left))
        throw std::runtime_error(std::string("zstd::Context::compress: ") + ZSTD_getErrorName(left));
      if (!out.write(output.data(), static_cast<std::streamsize>(compressed.pos)))
        throw std::runtime_error("zstd::Context::compress: writing failed");
      written += compressed.pos;
      finished = mode == ZSTD_e_end && left == 0;
    } while (mode == ZSTD_e_end ? !finished : piece.pos < piece.size);
  }
  return written;
}

ByteBuffer Context::compress(ByteBufferView data, int level) {
  startFrame(level);
  ZSTD_CCtx* context = m_compression.get();
  ByteBuffer out(ZSTD_compressBound(data.size()));
  const size_t written = ZSTD_compress2(context, out.data(), out.size(), data.data(), data.size());
  if (ZSTD_isError(written))
    throw std::runtime_error(std::string("zstd::Context::compress: ") + ZSTD_getErrorName(written));
  out.resize(written);
  return out;
}

}  // namespace Velkaron::Compression::zstd
