/*
 * Renders the requested frames into memory by calling the pixel function for each sample, then
 * encodes the finished set. MJPEG goes directly to the FFmpeg writer, while the other codec goes
 * through VideoIoAlgorithm. Since all frames are held at once, memory use grows with the frame
 * count.
 */
#include "tests/support/TestVideoWriter.h"

#include "sdk/core/Properties.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/VideoIoAlgorithm.h"
#include "sdk/lib/VideoWriter.h"

#include <memory>
#include <stdexcept>

namespace Velkaron::Test {

TestVideoWriter::TestVideoWriter(int width, int height, int channels, Codec codec)
    : m_width(width), m_height(height), m_channels(channels), m_codec(codec) {
  if (channels != 1 && channels != 3)
    throw std::invalid_argument("TestVideoWriter: 1 or 3 channels");
}

void TestVideoWriter::write(const std::string& path, int frames, const PixelFunction& pixel) const {
  SharedImageSet set;
  for (int f = 0; f < frames; ++f) {
    auto image = std::make_unique<TypedImage<uint8_t>>(m_width, m_height, 1, m_channels);
    for (int y = 0; y < m_height; ++y)
      for (int x = 0; x < m_width; ++x)
        for (int c = 0; c < m_channels; ++c)
          image->at(x, y, 0, c) = pixel(f, x, y, c);
    set.add(std::make_shared<SharedImage>(std::move(image)));
  }
  if (m_codec == Codec::MJPEG) {
    FFmpegHelper::VideoWriter writer(path, m_width, m_height, m_channels, 25, FFmpegHelper::VideoWriter::Codec::MotionJpeg);
    // The downcast is valid because the loop above made each image of the set as a TypedImage of
    // uint8_t.
    for (int f = 0; f < frames; ++f)
      writer.write(static_cast<const TypedImage<uint8_t>&>(*set.mem(f)));
    writer.finish();
    return;
  }
  VideoIoAlgorithm writer(&set);
  writer.setLocation(path);
  writer.compute();
  // compute() reports failure through its status, so turning it into an exception stops the test
  // here and not at a later read.
  if (writer.status() != Algorithm::Success)
    throw std::runtime_error("TestVideoWriter: cannot write '" + path + "' (status " +
                             Algorithm::statusText(writer.status()) + ")");
}

}  // namespace Velkaron::Test
