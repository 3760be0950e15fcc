/*
 * Encodes 8-bit frames into a Matroska or AVI file with FFmpeg. Both constructors end in
 * VideoWriter::open, which checks the parameters and lets Impl set up container, encoder, file
 * header and conversion buffers in that order. Each write() copies a frame into `source`, converts
 * it into `encoded`, sends it to the encoder and drains the finished packets into the container.
 * finish() must follow the last frame: it flushes the encoder, writes the trailer and closes the
 * file. Everything goes to a temporary, and a writer destroyed unfinished discards its work.
 */
#include "sdk/lib/VideoWriter.h"

#include "sdk/core/AsciiText.h"
#include "sdk/core/write/AtomicFileWriter.h"
#include "sdk/lib/FFmpegLibraries.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace Velkaron::FFmpegHelper {

namespace {

constexpr int kMaxWrittenSide = 16384;

/// The container's short name for the extension of `path`; null when it is none we write.
const char* containerForPath(const std::string& path) {
  // "clip.MKV" gives "matroska". A file called just ".mkv" gives null, because std::filesystem
  // sees a leading dot as part of the name and reports no extension.
  const std::string extension = AsciiText::lower(std::filesystem::path(path).extension().string());
  if (extension == ".mkv")
    return "matroska";
  if (extension == ".avi")
    return "avi";
  return nullptr;
}

}  // namespace

// Owns the FFmpeg objects as raw pointers that stay null until made, so the destructor can clean
// up after a failure at any stage of opening.
struct VideoWriter::Impl {
  std::string path;       ///< the target, as messages name it
  std::string writtenTo;  ///< the temporary beside it
  std::unique_ptr<AtomicFileWriter> ownFile;  ///< when made on a path
  int width = 0;
  int height = 0;
  int channels = 0;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVStream* stream = nullptr;
  AVFrame* source = nullptr;
  AVFrame* encoded = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* scaler = nullptr;
  int64_t nextPts = 0;
  bool finished = false;

  // The free functions accept null. The output must be closed before its format context is freed,
  // since that does not close it; after finish() `pb` is already null. `ownFile` is destroyed
  // after this body, when the file is closed.
  ~Impl() {
    ffmpeg().sws_freeContext(scaler);
    ffmpeg().av_packet_free(&packet);
    ffmpeg().av_frame_free(&encoded);
    ffmpeg().av_frame_free(&source);
    ffmpeg().avcodec_free_context(&codec);
    if (format) {
      if (format->pb)
        ffmpeg().avio_closep(&format->pb);
      ffmpeg().avformat_free_context(format);
    }
  }

  // FFmpeg reports failure as a negative code. Zero and positive values pass, because calls such
  // as avformat_write_header can return a positive value on success.
  void check(int rc, const std::string& what) const {
    if (rc >= 0)
      return;
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    ffmpeg().av_strerror(rc, text, sizeof text);
    throw std::runtime_error("cannot write video file '" + path + "': " + what + ": " + text);
  }

  void open(int framesPerSecond, Codec codecKind);
  void allocateFrames(AVPixelFormat sourceFormat, AVPixelFormat codedFormat);
  void drain();
};

void VideoWriter::Impl::open(int framesPerSecond, Codec codecKind) {
  // The container is named explicitly from the target's extension, so the choice does not depend
  // on how the temporary is called.
  check(ffmpeg().avformat_alloc_output_context2(&format, nullptr, containerForPath(path), writtenTo.c_str()),
        "creating the container");
  const bool lossless = codecKind == Codec::Lossless;
  const AVCodec* encoder = ffmpeg().avcodec_find_encoder(lossless ? AV_CODEC_ID_FFV1 : AV_CODEC_ID_MJPEG);
  if (!encoder)
    throw std::runtime_error("cannot write video file '" + path + "': the encoder is not available");
  stream = ffmpeg().avformat_new_stream(format, nullptr);
  codec = ffmpeg().avcodec_alloc_context3(encoder);
  if (!stream || !codec)
    throw std::runtime_error("cannot write video file '" + path + "': out of memory");

  const AVPixelFormat sourceFormat = channels == 1 ? AV_PIX_FMT_GRAY8 : AV_PIX_FMT_RGB24;
  // Lossless colour is coded as BGR0, which reorders the RGB bytes and adds an unused one without
  // changing values. Motion JPEG replaces either choice with YUV 4:2:0, also for grey frames; a
  // 640 x 480 frame then keeps only 320 x 240 samples of each colour difference.
  AVPixelFormat codedFormat = channels == 1 ? AV_PIX_FMT_GRAY8 : AV_PIX_FMT_BGR0;
  if (!lossless) {
    codedFormat = AV_PIX_FMT_YUVJ420P;
    codec->color_range = AVCOL_RANGE_JPEG;
    codec->qmin = codec->qmax = 2;  // the best quality, so that values stay close
  }
  codec->width = width;
  codec->height = height;
  codec->pix_fmt = codedFormat;
  // One tick is one frame, so timestamps are plain frame numbers: at 25 frames per second, pts 50
  // is 2 s.
  codec->time_base = AVRational{1, framesPerSecond};
  codec->framerate = AVRational{framesPerSecond, 1};
  codec->gop_size = 1;
  // Such containers keep the codec's setup data in their own header. The flag has to be set before
  // avcodec_open2, which produces that data.
  if (format->oformat->flags & AVFMT_GLOBALHEADER)
    codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // The same frames give the same bytes: no random segment id, no date, no encoder version.
  codec->flags |= AV_CODEC_FLAG_BITEXACT;
  format->flags |= AVFMT_FLAG_BITEXACT;
  check(ffmpeg().avcodec_open2(codec, encoder, nullptr), "opening the encoder");
  // The parameters are copied after the encoder is opened, so they include its setup data, and
  // before the file header, which is written from them.
  check(ffmpeg().avcodec_parameters_from_context(stream->codecpar, codec), "copying the codec parameters");
  // This is only a request: avformat_write_header may choose another time base for the stream,
  // which is why drain() rescales each packet.
  stream->time_base = codec->time_base;
  stream->avg_frame_rate = codec->framerate;
  check(ffmpeg().avio_open(&format->pb, writtenTo.c_str(), AVIO_FLAG_WRITE), "opening the file");
  check(ffmpeg().avformat_write_header(format, nullptr), "writing the header");
  allocateFrames(sourceFormat, codedFormat);
}

void VideoWriter::Impl::allocateFrames(AVPixelFormat sourceFormat, AVPixelFormat codedFormat) {
  source = ffmpeg().av_frame_alloc();
  encoded = ffmpeg().av_frame_alloc();
  packet = ffmpeg().av_packet_alloc();
  if (!source || !encoded || !packet)
    throw std::runtime_error("cannot write video file '" + path + "': out of memory");
  source->format = sourceFormat;
  source->width = width;
  source->height = height;
  check(ffmpeg().av_frame_get_buffer(source, 0), "allocating a frame");
  encoded->format = codedFormat;
  encoded->width = width;
  encoded->height = height;
  encoded->color_range = codec->color_range;
  check(ffmpeg().av_frame_get_buffer(encoded, 0), "allocating a frame");
  // Both sides have the same size, so only the pixel format is converted and nothing is resampled
  // in the lossless formats.
  scaler = ffmpeg().sws_getContext(width, height, sourceFormat, width, height, codedFormat,
                          SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
  if (!scaler)
    throw std::runtime_error("cannot write video file '" + path + "': no conversion to the coded pixel format");
  // Grey and RGB samples use the full range, and so does the JPEG flavour of YUV.
  const int* coefficients = ffmpeg().sws_getCoefficients(SWS_CS_DEFAULT);
  // The two 1 arguments after the coefficients mark source and destination as full range.
  // Brightness stays 0, and contrast and saturation are 1.0, which is 1 << 16 in 16.16 fixed
  // point.
  ffmpeg().sws_setColorspaceDetails(scaler, coefficients, 1, coefficients, 1, 0, 1 << 16, 1 << 16);
}

// Moves all packets that are ready into the container. One frame may give none or several. EAGAIN
// means the encoder wants more input, AVERROR_EOF that it is empty after a flush; neither is an
// error.
void VideoWriter::Impl::drain() {
  for (;;) {
    const int rc = ffmpeg().avcodec_receive_packet(codec, packet);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
      return;
    check(rc, "encoding");
    // With a container that counts milliseconds, frame 3 at 25 frames per second goes from pts 3
    // to 120.
    ffmpeg().av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
    packet->stream_index = stream->index;
    // The call takes over the packet's data and leaves the packet blank, so the same one serves
    // the next round.
    check(ffmpeg().av_interleaved_write_frame(format, packet), "writing a packet");
  }
}

VideoWriter::VideoWriter(const std::string& path, int width, int height, int channels, int framesPerSecond,
                         Codec codec)
    : m_impl(std::make_unique<Impl>()) {
  // Checked before the AtomicFileWriter is made, so an unsupported name creates no temporary.
  if (!containerForPath(path))
    throw std::invalid_argument("cannot write video file '" + path + "': the name must end in .mkv or .avi");
  try {
    m_impl->ownFile = std::make_unique<AtomicFileWriter>(path);
  } catch (const std::runtime_error& error) {
    throw std::runtime_error("cannot write video file '" + path + "': " + error.what());
  }
  m_impl->width = width;
  m_impl->height = height;
  m_impl->channels = channels;
  open(*m_impl->ownFile, framesPerSecond, codec);
}

// `ownFile` stays null here, which is how finish() knows to leave the commit to the caller.
VideoWriter::VideoWriter(AtomicFileWriter& file, int width, int height, int channels, int framesPerSecond, Codec codec)
    : m_impl(std::make_unique<Impl>()) {
  m_impl->width = width;
  m_impl->height = height;
  m_impl->channels = channels;
  open(file, framesPerSecond, codec);
}

void VideoWriter::open(AtomicFileWriter& file, int framesPerSecond, Codec codec) {
  Impl& d = *m_impl;
  d.path = file.target();
  d.writtenTo = file.temporaryPath();
  if (!containerForPath(d.path))
    throw std::invalid_argument("cannot write video file '" + d.path + "': the name must end in .mkv or .avi");
  if (d.channels != 1 && d.channels != 3)
    throw std::invalid_argument("cannot write video file '" + d.path + "': frames need 1 or 3 channels, not " +
                                std::to_string(d.channels));
  if (d.width < 1 || d.height < 1 || d.width > kMaxWrittenSide || d.height > kMaxWrittenSide || framesPerSecond < 1)
    throw std::invalid_argument("cannot write video file '" + d.path + "': impossible frame size " +
                                std::to_string(d.width) + " x " + std::to_string(d.height) + " or frame rate");
  try {
    d.open(framesPerSecond, codec);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the half-made Impl is
    // released here. `d` refers to it and must not be used afterwards.
    discard();
    throw;
  }
}

VideoWriter::~VideoWriter() {
  if (m_impl && !m_impl->finished)
    discard();
}

void VideoWriter::discard() {
  // Closing the file first; the temporary goes with the writer that owns it (ours, or the
  // caller's when it is not committed).
  m_impl.reset();
}

void VideoWriter::write(const TypedImage<unsigned char>& frame) {
  Impl& d = *m_impl;
  if (d.finished)
    throw std::logic_error("VideoWriter::write: the video '" + d.path + "' is finished");
  if (frame.width() != d.width || frame.height() != d.height || frame.channels() != d.channels || frame.slices() != 1)
    throw std::invalid_argument("cannot write video file '" + d.path + "': a frame of " + std::to_string(frame.width()) +
                                " x " + std::to_string(frame.height()) + " pixels, " +
                                std::to_string(frame.channels()) + " channels, " + std::to_string(frame.slices()) +
                                " slices does not fit the video's " + std::to_string(d.width) + " x " +
                                std::to_string(d.height) + " pixels, " + std::to_string(d.channels) + " channels");
  d.check(ffmpeg().av_frame_make_writable(d.source), "preparing a frame");
  // The encoder may still hold a reference to the previous frame's buffer. This call then provides
  // a fresh buffer, so that the frame being encoded is not overwritten.
  d.check(ffmpeg().av_frame_make_writable(d.encoded), "preparing a frame");
  const size_t rowBytes = static_cast<size_t>(d.width) * static_cast<size_t>(d.channels);
  // Rows are copied one by one because FFmpeg may pad them: 5 RGB pixels fill 15 bytes, while
  // linesize may be 32. The rows of `frame` follow each other without gaps.
  for (int y = 0; y < d.height; ++y)
    std::memcpy(d.source->data[0] + static_cast<ptrdiff_t>(y) * d.source->linesize[0],
                frame.pointer() + static_cast<size_t>(y) * rowBytes, rowBytes);
  ffmpeg().sws_scale(d.scaler, d.source->data, d.source->linesize, 0, d.height, d.encoded->data, d.encoded->linesize);
  d.encoded->pts = d.nextPts++;
  d.check(ffmpeg().avcodec_send_frame(d.codec, d.encoded), "encoding a frame");
  // Draining after each frame keeps the encoder ready to accept the next one.
  d.drain();
}

void VideoWriter::finish() {
  Impl& d = *m_impl;
  if (d.finished)
    return;
  // A null frame tells the encoder that no more input comes, so the drain below runs until it is
  // empty.
  d.check(ffmpeg().avcodec_send_frame(d.codec, nullptr), "flushing the encoder");
  d.drain();
  d.check(ffmpeg().av_write_trailer(d.format), "writing the end of the file");
  // Closing writes out buffered bytes, so a full disk may show up only here. It also sets `pb` to
  // null, which keeps ~Impl from closing the file again.
  d.check(ffmpeg().avio_closep(&d.format->pb), "closing the file");
  if (d.ownFile) {
    try {
      // The commit comes after the close, so the target is replaced only by a complete file.
      d.ownFile->commit();
    } catch (const std::runtime_error& error) {
      throw std::runtime_error("cannot write video file '" + d.path + "': " + error.what());
    }
  }
  // Set last, so that a failure in any step above leaves the video unfinished and the destructor
  // discards it.
  d.finished = true;
}

// Uses the same mapping as opening does, so callers can refuse a name before they create a
// temporary for it.
bool VideoWriter::isSupportedPath(const std::string& path) { return containerForPath(path) != nullptr; }

}  // namespace Velkaron::FFmpegHelper
