#pragma once

#include "sdk/gl/GlExport.h"
#include "sdk/gl/GlFilter.h"

#include <memory>

namespace Velkaron {

namespace GL {
class ImageProgram;
}

/// Gradient of channel 0 by central differences ("VelkaronGL/Gradient.frag"), edges repeated:
/// output (gx, gy, gz, |g|) per pixel step, times scale() (gz 0 in 2D images).
class VELKARON_GL_EXPORT GlGradient : public GlFilter {
public:
  GlGradient();
  ~GlGradient() override;
  void apply(const GlImage& input, GlImage& output) override;
  int outputChannels(int) const override { return 4; }
  void setScale(float scale) { m_scale = scale; }
  float scale() const { return m_scale; }

private:
  std::unique_ptr<GL::ImageProgram> m_program2d, m_program3d;
  float m_scale = 1.0f;
};

}  // namespace Velkaron
