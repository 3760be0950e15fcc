#pragma once

#include "sdk/lib/LibExport.h"

// The FFmpeg libraries pull in some 130 codec libraries; linked directly they would be mapped
// and relocated at the start of every process that uses the SDK, also of those that never
// touch a video. The video reader and writer therefore call FFmpeg through this table, which
// loads the libraries the first time a video is opened. Include this header only in their
// sources: it brings in FFmpeg's own headers.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace Velkaron::FFmpegHelper {

// Every FFmpeg function the SDK calls; each is looked up in the four libraries by its name.
#define VELKARON_FFMPEG_FUNCTIONS(X)                                                                              \
  X(av_frame_alloc) X(av_frame_free) X(av_frame_get_buffer) X(av_frame_make_writable) X(av_frame_unref)          \
  X(av_free) X(av_get_pix_fmt_name) X(av_image_alloc) X(av_interleaved_write_frame) X(av_log_set_level)            \
  X(av_packet_alloc) X(av_packet_free) X(av_packet_rescale_ts) X(av_packet_unref) X(av_pix_fmt_desc_get)          \
  X(av_read_frame) X(av_strerror) X(av_write_trailer) X(avcodec_alloc_context3) X(avcodec_find_decoder)           \
  X(avcodec_find_encoder) X(avcodec_free_context) X(avcodec_get_name) X(avcodec_open2)                            \
  X(avcodec_parameters_from_context) X(avcodec_parameters_to_context) X(avcodec_receive_frame)                    \
  X(avcodec_receive_packet) X(avcodec_send_frame) X(avcodec_send_packet) X(avformat_alloc_output_context2)       \
  X(avformat_close_input) X(avformat_find_stream_info) X(avformat_free_context) X(avformat_new_stream)           \
  X(avformat_open_input) X(avformat_write_header) X(avio_closep) X(avio_open) X(sws_freeContext)                 \
  X(sws_getCachedContext) X(sws_getCoefficients) X(sws_getContext) X(sws_scale) X(sws_setColorspaceDetails)

/// The FFmpeg functions, with their own names and signatures.
struct VELKARON_LIB_EXPORT FFmpegFunctions {
#define VELKARON_FFMPEG_MEMBER(name) decltype(&::name) name = nullptr;
  VELKARON_FFMPEG_FUNCTIONS(VELKARON_FFMPEG_MEMBER)
#undef VELKARON_FFMPEG_MEMBER
};

/// The functions, the libraries loaded on the first call (thread-safe). Throws
/// std::runtime_error naming the library or function that is missing; a later call tries
/// again.
VELKARON_LIB_EXPORT const FFmpegFunctions& ffmpeg();

}  // namespace Velkaron::FFmpegHelper
