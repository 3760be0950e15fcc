#pragma once

#include "sdk/lib/LibExport.h"
#include "sdk/lib/TypedImage.h"

#include <memory>
#include <string>

namespace Velkaron {
class AtomicFileWriter;
}

namespace Velkaron::FFmpegHelper {

/// Writes frames into a video file through the FFmpeg libraries. Lossless by default (FFV1):
/// grey frames are stored as 8-bit grey and colour frames as 8-bit RGB, so that every value
/// reads back exactly; Motion JPEG, the lossy codec many frame grabbers record, gives values
/// back only approximately. The container follows the file's extension: ".mkv" Matroska, ".avi"
/// AVI (compared without regard to case).
///
/// The frames go to a temporary file beside the target (AtomicFileWriter), which replaces the
/// target once finish() returned; a writer destroyed before that (because a write failed, the
/// disk is full, or the process ends) leaves the target as it was. A read-only target is
/// refused. Not thread-safe.
class VELKARON_LIB_EXPORT VideoWriter {
public:
  enum class Codec { Lossless, MotionJpeg };

  /// Creates `path` for frames of `width` x `height` pixels with `channels` 8-bit channels
  /// (1 grey, 3 RGB) at `framesPerSecond`. Throws std::invalid_argument for another
  /// extension, channel count, a size outside 1 .. 16384 or a rate below 1, and
  /// std::runtime_error naming the file when it cannot be created.
  VideoWriter(const std::string& path, int width, int height, int channels, int framesPerSecond = 25,
              Codec codec = Codec::Lossless);
  /// Writes into the temporary of `file` (the container follows `file.target()`); finish()
  /// completes the video but leaves replacing the target to the caller's `file.commit()`, so
  /// that several files can be completed before any of them replaces its target.
  VideoWriter(AtomicFileWriter& file, int width, int height, int channels, int framesPerSecond = 25,
              Codec codec = Codec::Lossless);
  ~VideoWriter();
  VideoWriter(const VideoWriter&) = delete;
  VideoWriter& operator=(const VideoWriter&) = delete;

  /// Appends a frame. Throws std::invalid_argument for a frame of another size, channel
  /// count or more than one slice, std::runtime_error naming the file when writing fails.
  void write(const TypedImage<unsigned char>& frame);
  /// Writes what the encoder still holds and the end of the file, and (for a writer made on
  /// a path) puts the file in place of the target. Throws std::runtime_error naming the file
  /// when that fails.
  void finish();

  /// Whether the extension of `path` names a container this writer makes.
  static bool isSupportedPath(const std::string& path);

private:
  void open(AtomicFileWriter& file, int framesPerSecond, Codec codec);
  /// Closes and removes an unfinished temporary file.
  void discard();

  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace Velkaron::FFmpegHelper
