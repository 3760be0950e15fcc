/*
 * Renders the gradient of an image in one GPU pass, with a shader variant for 2D images and one
 * for volumes, each built on first use and kept for later calls.
 */
#include "sdk/gl/GlGradient.h"

#include "sdk/gl/GlImage.h"
#include "sdk/gl/ImageProgram.h"

#include <stdexcept>

namespace Velkaron {

GlGradient::GlGradient() = default;
GlGradient::~GlGradient() = default;

void GlGradient::apply(const GlImage& input, GlImage& output) {
  if (input.width() != output.width() || input.height() != output.height() || input.slices() != output.slices())
    throw std::invalid_argument("a filter's output has the size of its input");
  const bool volume = input.slices() > 1;
  // The VOLUME define is fixed when a program is built, so 2D and 3D inputs need a program each.
  std::unique_ptr<GL::ImageProgram>& program = volume ? m_program3d : m_program2d;
  if (!program)
    program = std::make_unique<GL::ImageProgram>("VelkaronGL/Gradient.frag", volume ? "#define VOLUME\n" : "");
  GL::Program& p = program->program();
  program->enable();
  p.setArgument("u_input", input);
  p.setArgument("u_scale", m_scale);
  program->compute(output);
  p.unbindImages(true);
  program->disable();
}

}  // namespace Velkaron
