#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace Velkaron::Test {

/// Writes short videos with known content for reader tests, through the SDK's own video
/// writer. Lossless videos go through VideoIoAlgorithm (grey frames as 8-bit grey, colour
/// frames as 8-bit RGB, so every value reads back exactly); MJPEG is the lossy codec that
/// many grabbers record, whose values come back only approximately. The container follows
/// the extension (".avi", ".mkv"). Throws std::runtime_error when writing fails.
class TestVideoWriter {
public:
  enum class Codec { FFV1, MJPEG };
  /// Value of channel c of pixel (x, y) in frame f.
  using PixelFunction = std::function<uint8_t(int f, int x, int y, int c)>;

  TestVideoWriter(int width, int height, int channels, Codec codec = Codec::FFV1);

  void write(const std::string& path, int frames, const PixelFunction& pixel) const;

private:
  int m_width;
  int m_height;
  int m_channels;
  Codec m_codec;
};

}  // namespace Velkaron::Test
