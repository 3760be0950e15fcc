/*
 * Fills the output with shader-generated noise in one pass; the input is consulted for its size
 * alone and is never bound.
 */
#include "sdk/gl/GlNoiseFilter.h"

#include "sdk/gl/GlImage.h"
#include "sdk/gl/ImageProgram.h"

#include <stdexcept>

namespace Velkaron {

GlNoiseFilter::GlNoiseFilter() = default;
GlNoiseFilter::~GlNoiseFilter() = default;

void GlNoiseFilter::setRange(float minimum, float maximum) {
  // Written as a negation so that a NaN bound, for which every comparison is false, is rejected
  // too. Equal bounds pass.
  if (!(minimum <= maximum))
    throw std::invalid_argument("GlNoiseFilter: the minimum of the range exceeds its maximum");
  m_minimum = minimum;
  m_maximum = maximum;
}

void GlNoiseFilter::apply(const GlImage& input, GlImage& output) {
  if (input.width() != output.width() || input.height() != output.height() || input.slices() != output.slices())
    throw std::invalid_argument("a filter's output has the size of its input");
  const bool volume = output.slices() > 1;
  std::unique_ptr<GL::ImageProgram>& program = volume ? m_program3d : m_program2d;
  if (!program)
    program = std::make_unique<GL::ImageProgram>("VelkaronGL/Noise.frag");
  GL::Program& p = program->program();
  program->enable();
  // The uniform is set as a signed int, so large seeds wrap: 4294967295 arrives as -1. Different
  // seeds still stay different.
  p.setArgument("u_seed", static_cast<int>(m_seed));
  p.setArgument("u_minimum", m_minimum);
  p.setArgument("u_maximum", m_maximum);
  program->compute(output);
  program->disable();
}

}  // namespace Velkaron
