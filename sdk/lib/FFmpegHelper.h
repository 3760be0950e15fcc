#pragma once

#include "sdk/lib/LibExport.h"
#include "sdk/lib/TypedImage.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Velkaron::FFmpegHelper {

/// Reads the frames of a video file in order, through the FFmpeg libraries.
///
/// Frames come out as 8-bit images of 1 (grey), 3 (RGB) or 4 (RGBA) channels, scaled to
/// whatever size the caller's image has. The FFmpeg types stay inside the implementation so
/// that this header can be included anywhere.
///
/// Not thread-safe: one capture belongs to one thread at a time.
class VELKARON_LIB_EXPORT VideoCapture {
public:
  /// The largest frame decoded (256 MiB of decoded pixels at 4 bytes per pixel, e.g.
  /// 8192 x 8192): a stream that states or delivers a larger one is refused.
  static constexpr uint64_t kMaxFrameBytes = uint64_t(256) << 20;
  /// The most memory the frames of one video may take once loaded (2 GiB, at the size and
  /// channel count they are kept in): a video compresses its frames so well (a PNG- or
  /// FFV1-coded file 1000:1 and more) that a small file can describe more frames than memory
  /// holds. Every reader that keeps all frames asks loadLimitProblem() before decoding.
  static constexpr uint64_t kMaxLoadedBytes = uint64_t(2) << 30;

  /// Why `frames` frames of `width` x `height` pixels with `channels` 8-bit channels cannot
  /// be loaded ("43 frames of 4096 x 4096 pixels would take 2064 MiB, more than the 2048 MiB
  /// a video is loaded into"); nullopt when they fit kMaxLoadedBytes.
  static std::optional<std::string> loadLimitProblem(long long frames, long long width, long long height,
                                                     int channels);

  /// Opens `path` and its `videoStream`-th video stream (0: the first). With
  /// `exactFrameCount` the frames are counted by reading every packet of the stream once
  /// (the file's header may state no count or a wrong one); otherwise frameCount() is the
  /// count the container states, or its estimate from duration and frame rate.
  /// Throws std::runtime_error naming the file and the reason when the file cannot be
  /// opened or read (also when it is no regular file: a FIFO or device is refused before it
  /// is opened), holds no such video stream, has no decoder or states an impossible frame
  /// size or one beyond kMaxFrameBytes.
  explicit VideoCapture(const std::string& path, bool exactFrameCount = true, int videoStream = 0);
  ~VideoCapture();
  VideoCapture(const VideoCapture&) = delete;
  VideoCapture& operator=(const VideoCapture&) = delete;

  /// Frame size in pixels as the stream states it.
  int width() const;
  int height() const;
  /// Number of frames (see the constructor); 0 when unknown.
  int frameCount() const;
  /// Frames per second; 0 when the file does not say.
  double frameRate() const;
  /// The channel count that holds the stream's pixels without loss: 1 for grey (with or
  /// without alpha), 4 for colour with alpha, 3 for other colour.
  int channels() const;

  /// Decodes the next frame into `frame`, scaled (area averaging when shrinking) to the
  /// frame's width and height and converted to its channel count (1 grey, 3 RGB, 4 RGBA).
  /// Returns false, leaving `frame` unchanged, once every frame has been read. Throws
  /// std::invalid_argument for a frame of more than one slice or another channel count,
  /// std::runtime_error when the stream cannot be decoded.
  bool readNextFrameResized(TypedImage<unsigned char>& frame);

private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace Velkaron::FFmpegHelper
