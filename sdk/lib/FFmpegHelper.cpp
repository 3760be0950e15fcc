#include "sdk/lib/FFmpegHelper.h"

#include "sdk/core/write/InputFile.h"

#include "sdk/lib/FFmpegLibraries.h"

#include <fmt/format.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

namespace Velkaron::FFmpegHelper {

namespace {

// Frames beyond this size are refused: a header stating more is damaged or not a video we
// could hold in memory anyway.
constexpr int kMaxSide = 16384;

/// Whether a frame of that size stays within the decoded-size limit (4 bytes per pixel, the
/// most a decoder's planar or packed 8-bit format takes).
bool frameSizeAllowed(int width, int height) {
  return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide &&
         uint64_t(width) * uint64_t(height) * 4 <= VideoCapture::kMaxFrameBytes;
}

std::string errorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  ffmpeg().av_strerror(code, text, sizeof text);
  return text;
}

struct FormatCloser {
  void operator()(AVFormatContext* c) const { ffmpeg().avformat_close_input(&c); }
};
struct CodecFreer {
  void operator()(AVCodecContext* c) const { ffmpeg().avcodec_free_context(&c); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { ffmpeg().av_packet_free(&p); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { ffmpeg().av_frame_free(&f); }
};
struct ScalerFreer {
  void operator()(SwsContext* s) const { ffmpeg().sws_freeContext(s); }
};

using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;

FormatPtr openFormat(const std::string& path) {
  static std::once_flag quiet;
  // The libraries print every recoverable hiccup on stderr; our callers report failures.
  std::call_once(quiet, [] { ffmpeg().av_log_set_level(AV_LOG_ERROR); });

  try {
    InputFile::requireRegular(path);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("cannot open video file '" + path + "': " + e.what());
  }
  AVFormatContext* raw = nullptr;
  int rc = ffmpeg().avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
  if (rc < 0)
    throw std::runtime_error("cannot open video file '" + path + "': " + errorText(rc));
  FormatPtr format(raw);
  rc = ffmpeg().avformat_find_stream_info(format.get(), nullptr);
  if (rc < 0)
    throw std::runtime_error("cannot read the streams of video file '" + path + "': " + errorText(rc));
  return format;
}

/// The container-wide index of the n-th video stream, or -1.
int findVideoStream(const AVFormatContext& format, int n) {
  if (n < 0)
    return -1;
  for (unsigned i = 0; i < format.nb_streams; ++i) {
    if (format.streams[i]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)
      continue;
    if (n-- == 0)
      return static_cast<int>(i);
  }
  return -1;
}

/// Packets of the stream that carry a frame. Zero-size packets (dropped frames in AVI) are
/// not frames: the decoder would take them for the end of the stream.
bool carriesFrame(const AVPacket& packet, int stream) {
  return packet.stream_index == stream && packet.size > 0;
}

/// Counts the stream's frame packets up to the end of the file or the first read error,
/// the same place where decoding ends.
int countFrames(const std::string& path, int stream) {
  FormatPtr format = openFormat(path);
  std::unique_ptr<AVPacket, PacketFreer> packet(ffmpeg().av_packet_alloc());
  if (!packet)
    throw std::runtime_error("out of memory while counting the frames of '" + path + "'");
  int count = 0;
  while (ffmpeg().av_read_frame(format.get(), packet.get()) >= 0) {
    if (carriesFrame(*packet, stream))
      ++count;
    ffmpeg().av_packet_unref(packet.get());
  }
  return count;
}

/// The pixel format without the deprecated full-range "J" variants, and whether the
/// samples use the full range.
std::pair<AVPixelFormat, bool> sourceFormat(const AVFrame& frame) {
  auto format = static_cast<AVPixelFormat>(frame.format);
  switch (format) {
    case AV_PIX_FMT_YUVJ420P: return {AV_PIX_FMT_YUV420P, true};
    case AV_PIX_FMT_YUVJ422P: return {AV_PIX_FMT_YUV422P, true};
    case AV_PIX_FMT_YUVJ444P: return {AV_PIX_FMT_YUV444P, true};
    case AV_PIX_FMT_YUVJ440P: return {AV_PIX_FMT_YUV440P, true};
    case AV_PIX_FMT_YUVJ411P: return {AV_PIX_FMT_YUV411P, true};
    default: break;
  }
  const AVPixFmtDescriptor* desc = ffmpeg().av_pix_fmt_desc_get(format);
  const bool yuv = desc && !(desc->flags & AV_PIX_FMT_FLAG_RGB) && desc->nb_components >= 3;
  // Grey and RGB samples are full range; YUV is limited range unless the frame says otherwise.
  return {format, !yuv || frame.color_range == AVCOL_RANGE_JPEG};
}

}  // namespace

struct VideoCapture::Impl {
  std::string path;
  FormatPtr format;
  std::unique_ptr<AVCodecContext, CodecFreer> codec;
  std::unique_ptr<AVPacket, PacketFreer> packet;
  std::unique_ptr<AVFrame, FrameFreer> decoded;
  std::unique_ptr<SwsContext, ScalerFreer> scaler;
  int stream = -1;
  int width = 0;
  int height = 0;
  int frameCount = 0;
  double frameRate = 0.0;
  int channels = 3;
  bool draining = false;  // the file is read to its end; the decoder gives what it holds
  bool finished = false;

  /// Returns false at the end of the stream; throws on decoding errors.
  bool decodeNext();
  void convert(TypedImage<unsigned char>& frame);
};

VideoCapture::VideoCapture(const std::string& path, bool exactFrameCount, int videoStream)
    : m_impl(std::make_unique<Impl>()) {
  Impl& d = *m_impl;
  d.path = path;
  d.format = openFormat(path);
  d.stream = findVideoStream(*d.format, videoStream);
  if (d.stream < 0)
    throw std::runtime_error("video file '" + path + "' has no video stream " + std::to_string(videoStream));

  const AVStream& stream = *d.format->streams[d.stream];
  const AVCodecParameters& par = *stream.codecpar;
  if (!frameSizeAllowed(par.width, par.height))
    throw std::runtime_error("video file '" + path + "' states a frame size of " + std::to_string(par.width) + " x " +
                             std::to_string(par.height) + ", which is impossible or beyond the limit of " +
                             std::to_string(kMaxFrameBytes >> 20) + " MiB of decoded pixels per frame");
  d.width = par.width;
  d.height = par.height;
  if (const AVPixFmtDescriptor* desc = ffmpeg().av_pix_fmt_desc_get(static_cast<AVPixelFormat>(par.format))) {
    const bool alpha = (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
    if (desc->nb_components - (alpha ? 1 : 0) == 1)
      d.channels = 1;
    else if (alpha)
      d.channels = 4;
  }

  const AVCodec* decoder = ffmpeg().avcodec_find_decoder(par.codec_id);
  if (!decoder)
    throw std::runtime_error("no decoder for the codec '" + std::string(ffmpeg().avcodec_get_name(par.codec_id)) +
                             "' of video file '" + path + "'");
  d.codec.reset(ffmpeg().avcodec_alloc_context3(decoder));
  d.packet.reset(ffmpeg().av_packet_alloc());
  d.decoded.reset(ffmpeg().av_frame_alloc());
  if (!d.codec || !d.packet || !d.decoded)
    throw std::runtime_error("out of memory while opening video file '" + path + "'");
  int rc = ffmpeg().avcodec_parameters_to_context(d.codec.get(), &par);
  if (rc >= 0)
    rc = ffmpeg().avcodec_open2(d.codec.get(), decoder, nullptr);
  if (rc < 0)
    throw std::runtime_error("cannot open the decoder of video file '" + path + "': " + errorText(rc));

  const AVRational rate = stream.avg_frame_rate.num > 0 ? stream.avg_frame_rate : stream.r_frame_rate;
  if (rate.num > 0 && rate.den > 0)
    d.frameRate = av_q2d(rate);

  if (exactFrameCount) {
    d.frameCount = countFrames(path, d.stream);
  } else if (stream.nb_frames > 0) {
    d.frameCount = static_cast<int>(std::min<int64_t>(stream.nb_frames, INT32_MAX));
  } else if (stream.duration > 0 && d.frameRate > 0) {
    const double seconds = static_cast<double>(stream.duration) * av_q2d(stream.time_base);
    d.frameCount = static_cast<int>(std::min(seconds * d.frameRate + 0.5, static_cast<double>(INT32_MAX)));
  }
}

VideoCapture::~VideoCapture() = default;

int VideoCapture::width() const { return m_impl->width; }
int VideoCapture::height() const { return m_impl->height; }
int VideoCapture::frameCount() const { return m_impl->frameCount; }

std::optional<std::string> VideoCapture::loadLimitProblem(long long frames, long long width, long long height,
                                                          int channels) {
  // In floating point: a stated count near INT_MAX times a large frame overflows 64 bits.
  const double bytes = static_cast<double>(frames) * static_cast<double>(width) * static_cast<double>(height) * channels;
  if (bytes <= static_cast<double>(kMaxLoadedBytes))
    return std::nullopt;
  return fmt::format("{} frames of {} x {} pixels would take {:.0f} MiB, more than the {} MiB a video is loaded into",
                     frames, width, height, bytes / 1048576.0, kMaxLoadedBytes >> 20);
}
double VideoCapture::frameRate() const { return m_impl->frameRate; }
int VideoCapture::channels() const { return m_impl->channels; }

bool VideoCapture::Impl::decodeNext() {
  while (!finished) {
    int rc = ffmpeg().avcodec_receive_frame(codec.get(), decoded.get());
    if (rc == 0)
      return true;
    if (rc == AVERROR_EOF) {
      finished = true;
      break;
    }
    if (rc != AVERROR(EAGAIN))
      throw std::runtime_error("cannot decode a frame of video file '" + path + "': " + errorText(rc));
    if (draining) {  // nothing more will come
      finished = true;
      break;
    }

    // The decoder wants input: the next frame packet of our stream, or the end.
    bool sent = false;
    while (!sent) {
      rc = ffmpeg().av_read_frame(format.get(), packet.get());
      if (rc < 0) {
        // End of file, or a damaged tail: decoding ends where counting ended.
        draining = true;
        ffmpeg().avcodec_send_packet(codec.get(), nullptr);
        break;
      }
      if (carriesFrame(*packet, stream)) {
        rc = ffmpeg().avcodec_send_packet(codec.get(), packet.get());
        ffmpeg().av_packet_unref(packet.get());
        if (rc < 0 && rc != AVERROR(EAGAIN))
          throw std::runtime_error("cannot decode a frame of video file '" + path + "': " + errorText(rc));
        sent = true;
      } else {
        ffmpeg().av_packet_unref(packet.get());
      }
    }
  }
  return false;
}

void VideoCapture::Impl::convert(TypedImage<unsigned char>& frame) {
  const int outWidth = frame.width();
  const int outHeight = frame.height();
  const int channels = frame.channels();
  const AVPixelFormat outFormat = channels == 1   ? AV_PIX_FMT_GRAY8
                                  : channels == 3 ? AV_PIX_FMT_RGB24
                                                  : AV_PIX_FMT_RGBA;
  auto [inFormat, fullRange] = sourceFormat(*decoded);
  const int inWidth = decoded->width;
  const int inHeight = decoded->height;
  if (!frameSizeAllowed(inWidth, inHeight))
    throw std::runtime_error("video file '" + path + "' holds a frame of impossible size");

  int flags = SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP;
  if (inWidth == outWidth && inHeight == outHeight)
    flags |= SWS_POINT;
  else if (outWidth <= inWidth && outHeight <= inHeight)
    flags |= SWS_AREA;
  else
    flags |= SWS_BICUBIC;
  SwsContext* context = ffmpeg().sws_getCachedContext(scaler.release(), inWidth, inHeight, inFormat, outWidth, outHeight,
                                             outFormat, flags, nullptr, nullptr, nullptr);
  scaler.reset(context);
  if (!context)
    throw std::runtime_error("cannot convert the frames of video file '" + path + "' (pixel format " +
                             std::string(ffmpeg().av_get_pix_fmt_name(inFormat) ? ffmpeg().av_get_pix_fmt_name(inFormat) : "?") + ")");
  const int* coefficients = ffmpeg().sws_getCoefficients(SWS_CS_DEFAULT);
  ffmpeg().sws_setColorspaceDetails(context, coefficients, fullRange ? 1 : 0, coefficients, 1, 0, 1 << 16, 1 << 16);

  // swscale may write whole SIMD blocks: scale into an aligned buffer, then copy the rows.
  uint8_t* planes[4] = {};
  int strides[4] = {};
  const int rc = ffmpeg().av_image_alloc(planes, strides, outWidth, outHeight, outFormat, 64);
  if (rc < 0)
    throw std::runtime_error("out of memory while converting a frame of video file '" + path + "'");
  std::unique_ptr<uint8_t, void (*)(uint8_t*)> buffer(planes[0], [](uint8_t* p) { ffmpeg().av_free(p); });
  ffmpeg().sws_scale(context, decoded->data, decoded->linesize, 0, inHeight, planes, strides);

  const size_t rowBytes = static_cast<size_t>(outWidth) * static_cast<size_t>(channels);
  unsigned char* out = frame.pointer();
  for (int y = 0; y < outHeight; ++y)
    std::memcpy(out + static_cast<size_t>(y) * rowBytes, planes[0] + static_cast<ptrdiff_t>(y) * strides[0], rowBytes);
}

bool VideoCapture::readNextFrameResized(TypedImage<unsigned char>& frame) {
  if (frame.slices() != 1)
    throw std::invalid_argument("VideoCapture::readNextFrameResized: the frame must have one slice, not " +
                                std::to_string(frame.slices()));
  const int channels = frame.channels();
  if (channels != 1 && channels != 3 && channels != 4)
    throw std::invalid_argument("VideoCapture::readNextFrameResized: frames have 1, 3 or 4 channels, not " +
                                std::to_string(channels));
  if (!m_impl->decodeNext())
    return false;
  try {
    m_impl->convert(frame);
  } catch (...) {
    ffmpeg().av_frame_unref(m_impl->decoded.get());
    throw;
  }
  ffmpeg().av_frame_unref(m_impl->decoded.get());
  return true;
}

}  // namespace Velkaron::FFmpegHelper
