#pragma once

#include "sdk/gl/GlExport.h"
#include "sdk/gl/GlFilter.h"

#include <cstdint>
#include <memory>

namespace Velkaron {

namespace GL {
class ImageProgram;
}

/// Fills an image with white noise on the GPU ("VelkaronGL/Noise.frag"): every channel of every
/// pixel gets an independent value, uniform in [minimum, maximum) (default [0, 1)). The values
/// depend only on the seed and the pixel's position, so the same seed gives the same noise on
/// every run. The input gives the size only; its values are not read, so input and output may
/// be the same image.
class VELKARON_GL_EXPORT GlNoiseFilter : public GlFilter {
public:
  GlNoiseFilter();
  ~GlNoiseFilter() override;
  void apply(const GlImage& input, GlImage& output) override;

  void setSeed(uint32_t seed) { m_seed = seed; }
  uint32_t seed() const { return m_seed; }
  /// Range of the values; throws std::invalid_argument unless minimum <= maximum.
  void setRange(float minimum, float maximum);
  float minimum() const { return m_minimum; }
  float maximum() const { return m_maximum; }

private:
  std::unique_ptr<GL::ImageProgram> m_program2d, m_program3d;
  uint32_t m_seed = 0;
  float m_minimum = 0.0f;
  float m_maximum = 1.0f;
};

}  // namespace Velkaron
