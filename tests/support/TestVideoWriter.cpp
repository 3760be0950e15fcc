#include "tests/support/TestVideoWriter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <memory>
#include <stdexcept>

namespace Velkaron::Test {

namespace {

void check(int rc, const std::string& what) {
  if (rc < 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(rc, text, sizeof text);
    throw std::runtime_error("TestVideoWriter: " + what + ": " + text);
  }
}

struct Output {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVFrame* source = nullptr;
  AVFrame* encoded = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* scaler = nullptr;
  ~Output() {
    sws_freeContext(scaler);
    av_packet_free(&packet);
    av_frame_free(&encoded);
    av_frame_free(&source);
    avcodec_free_context(&codec);
    if (format) {
      if (format->pb)
        avio_closep(&format->pb);
      avformat_free_context(format);
    }
  }

  void drain(AVStream* stream) {
    for (;;) {
      int rc = avcodec_receive_packet(codec, packet);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
        return;
      check(rc, "encoding");
      av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      check(av_interleaved_write_frame(format, packet), "writing a packet");
    }
  }
};

}  // namespace

TestVideoWriter::TestVideoWriter(int width, int height, int channels, Codec codec, int framesPerSecond)
    : m_width(width), m_height(height), m_channels(channels), m_codec(codec), m_fps(framesPerSecond) {
  if (channels != 1 && channels != 3)
    throw std::invalid_argument("TestVideoWriter: 1 or 3 channels");
}

void TestVideoWriter::write(const std::string& path, int frames, const PixelFunction& pixel) const {
  Output out;
  check(avformat_alloc_output_context2(&out.format, nullptr, "avi", path.c_str()), "creating the container");

  const AVCodec* encoder = avcodec_find_encoder(m_codec == Codec::FFV1 ? AV_CODEC_ID_FFV1 : AV_CODEC_ID_MJPEG);
  if (!encoder)
    throw std::runtime_error("TestVideoWriter: encoder not available");
  AVStream* stream = avformat_new_stream(out.format, nullptr);
  out.codec = avcodec_alloc_context3(encoder);
  if (!stream || !out.codec)
    throw std::runtime_error("TestVideoWriter: out of memory");

  const AVPixelFormat sourceFormat = m_channels == 1 ? AV_PIX_FMT_GRAY8 : AV_PIX_FMT_RGB24;
  AVPixelFormat codedFormat = AV_PIX_FMT_YUVJ420P;
  if (m_codec == Codec::FFV1)
    codedFormat = m_channels == 1 ? AV_PIX_FMT_GRAY8 : AV_PIX_FMT_BGR0;
  out.codec->width = m_width;
  out.codec->height = m_height;
  out.codec->pix_fmt = codedFormat;
  out.codec->time_base = AVRational{1, m_fps};
  out.codec->framerate = AVRational{m_fps, 1};
  out.codec->gop_size = 1;
  if (m_codec == Codec::MJPEG) {
    out.codec->color_range = AVCOL_RANGE_JPEG;
    out.codec->qmin = out.codec->qmax = 2;  // high quality so that values stay close
  }
  if (out.format->oformat->flags & AVFMT_GLOBALHEADER)
    out.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  check(avcodec_open2(out.codec, encoder, nullptr), "opening the encoder");
  check(avcodec_parameters_from_context(stream->codecpar, out.codec), "copying the parameters");
  stream->time_base = out.codec->time_base;
  stream->avg_frame_rate = out.codec->framerate;

  check(avio_open(&out.format->pb, path.c_str(), AVIO_FLAG_WRITE), "opening '" + path + "'");
  check(avformat_write_header(out.format, nullptr), "writing the header");

  out.source = av_frame_alloc();
  out.encoded = av_frame_alloc();
  out.packet = av_packet_alloc();
  if (!out.source || !out.encoded || !out.packet)
    throw std::runtime_error("TestVideoWriter: out of memory");
  out.source->format = sourceFormat;
  out.source->width = m_width;
  out.source->height = m_height;
  check(av_frame_get_buffer(out.source, 0), "allocating a frame");
  out.encoded->format = codedFormat;
  out.encoded->width = m_width;
  out.encoded->height = m_height;
  out.encoded->color_range = out.codec->color_range;
  check(av_frame_get_buffer(out.encoded, 0), "allocating a frame");
  out.scaler = sws_getContext(m_width, m_height, sourceFormat, m_width, m_height, codedFormat,
                              SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
  if (!out.scaler)
    throw std::runtime_error("TestVideoWriter: no conversion to the coded format");
  const int* coefficients = sws_getCoefficients(SWS_CS_DEFAULT);
  sws_setColorspaceDetails(out.scaler, coefficients, 1, coefficients, 1, 0, 1 << 16, 1 << 16);

  for (int f = 0; f < frames; ++f) {
    check(av_frame_make_writable(out.source), "preparing a frame");
    check(av_frame_make_writable(out.encoded), "preparing a frame");
    for (int y = 0; y < m_height; ++y) {
      uint8_t* row = out.source->data[0] + static_cast<ptrdiff_t>(y) * out.source->linesize[0];
      for (int x = 0; x < m_width; ++x)
        for (int c = 0; c < m_channels; ++c)
          row[x * m_channels + c] = pixel(f, x, y, c);
    }
    sws_scale(out.scaler, out.source->data, out.source->linesize, 0, m_height, out.encoded->data,
              out.encoded->linesize);
    out.encoded->pts = f;
    check(avcodec_send_frame(out.codec, out.encoded), "encoding a frame");
    out.drain(stream);
  }
  check(avcodec_send_frame(out.codec, nullptr), "flushing the encoder");
  out.drain(stream);
  check(av_write_trailer(out.format), "writing the trailer");
}

}  // namespace Velkaron::Test
