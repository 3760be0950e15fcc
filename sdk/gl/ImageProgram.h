#pragma once

#include "sdk/gl/Program.h"

#include <memory>
#include <string>

namespace Velkaron {
class GlImage;
}

namespace Velkaron::GL {

/// A fragment program that computes an image pixel by pixel: compute() draws the full-viewport
/// square ("VelkaronGL/Fullscreen.vert") once per layer of the output, with the output layer
/// as the only colour attachment and the viewport on its pixels.
///
/// The fragment shader sees the pixel's centre in gl_FragCoord.xy (pixel (x, y) at
/// (x + 0.5, y + 0.5)) and the layer index in the float uniform "u_slice" (0 for a 2D
/// output). Blending and depth testing are off while it runs; the GL state it touches is put
/// back afterwards.
class ImageProgram {
public:
  /// Builds the program; throws what Program::createVertexFragment throws.
  explicit ImageProgram(const std::string& fragmentName, const std::string& defines = {});
  ~ImageProgram();
  ImageProgram(const ImageProgram&) = delete;
  ImageProgram& operator=(const ImageProgram&) = delete;

  /// The program, for its arguments.
  Program& program() { return *m_program; }
  void enable() const { m_program->enable(); }
  void disable() const { m_program->disable(); }

  /// Writes every pixel of every layer of `output` (a 2D or 3D GlImage). Throws
  /// std::runtime_error when the output cannot be rendered to.
  void compute(GlImage& output);

private:
  std::unique_ptr<Program> m_program;
};

}  // namespace Velkaron::GL
