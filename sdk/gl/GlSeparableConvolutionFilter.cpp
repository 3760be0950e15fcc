/*
 * Convolves an image with a 1D kernel along each axis in turn, which costs far fewer texture reads
 * than a full 2D or 3D kernel. apply() runs pass() once per axis through temporary images, and the
 * smoothing filter only supplies Gaussian weights. m_kernel and m_halfKernelSize must change
 * together, as the shader receives both.
 */
#include "sdk/gl/GlSeparableConvolutionFilter.h"

#include "sdk/gl/GlImage.h"
#include "sdk/gl/ImageProgram.h"
#include "sdk/gl/OpenGL.h"

#include <cmath>
#include <stdexcept>

namespace Velkaron {

GlSeparableConvolutionFilter::GlSeparableConvolutionFilter() = default;
GlSeparableConvolutionFilter::~GlSeparableConvolutionFilter() = default;

void GlSeparableConvolutionFilter::setKernel(const std::vector<float>& weights) {
  // An odd count gives the kernel a centre: 5 weights have half size 2, with the centre at index
  // 2. An empty vector fails this test too.
  if (weights.size() % 2 != 1 || weights.size() > 65)
    throw std::invalid_argument("a separable kernel has an odd number of weights, at most 65");
  m_kernel = weights;
  m_halfKernelSize = static_cast<int>(weights.size() / 2);
}

void GlSeparableConvolutionFilter::pass(const GlImage& from, GlImage& to, int axis) {
  const bool volume = from.slices() > 1;
  std::unique_ptr<GL::ImageProgram>& program = volume ? m_program3d : m_program2d;
  if (!program)
    program = std::make_unique<GL::ImageProgram>("VelkaronGL/SeparableConvolution.frag",
                                                 volume ? "#define VOLUME\n" : "");
  GL::Program& p = program->program();
  program->enable();
  p.setArgument("u_input", from);
  // A unit step along the chosen axis: axis 1 gives (0, 1, 0).
  p.setArgument("u_direction", Eigen::Vector3i(axis == 0, axis == 1, axis == 2));
  p.setArgument("u_radius", m_halfKernelSize);
  const GLint location = glGetUniformLocation(p.id(), "u_weights");
  // GL reports -1 for a uniform that is not active in the linked program.
  if (location >= 0)
    glProgramUniform1fv(p.id(), location, static_cast<GLsizei>(m_kernel.size()), m_kernel.data());
  program->compute(to);
  p.unbindImages(true);
  program->disable();
}

void GlSeparableConvolutionFilter::apply(const GlImage& input, GlImage& output) {
  if (input.width() != output.width() || input.height() != output.height() || input.slices() != output.slices())
    throw std::invalid_argument("a filter's output has the size of its input");
  const int axes = input.slices() > 1 ? 3 : 2;
  // Float intermediates avoid rounding between passes, and separate textures keep a pass from
  // reading the image it draws into.
  GlImage a(PixelType::Float, input.width(), input.height(), input.slices(), output.channels());
  GlImage b(PixelType::Float, input.width(), input.height(), input.slices(), output.channels());
  pass(input, a, 0);
  if (axes == 2) {
    pass(a, output, 1);
    return;
  }
  pass(a, b, 1);
  pass(b, output, 2);
}

GlSmoothingFilter::GlSmoothingFilter(int halfKernelSize) {
  GlSmoothingFilter::setHalfKernelSize(halfKernelSize);
}

void GlSmoothingFilter::setHalfKernelSize(int halfSize) {
  GlFilter::setHalfKernelSize(halfSize);
  const int h = m_halfKernelSize;
  // The lower bound keeps sigma above zero for half size 0, which then yields the single weight 1.
  const double sigma = std::max(h / 2.0, 0.5);
  std::vector<float> weights(2 * h + 1);
  double sum = 0.0;
  // For h = 2 sigma is 1, and the raw weights 0.135, 0.607, 1, 0.607, 0.135 sum to 2.484. Dividing
  // by the sum makes the centre 0.403 and preserves the brightness of flat areas.
  for (int k = -h; k <= h; ++k)
    sum += weights[k + h] = static_cast<float>(std::exp(-k * k / (2 * sigma * sigma)));
  for (float& w : weights)
    w = static_cast<float>(w / sum);
  m_kernel = weights;
}

}  // namespace Velkaron
