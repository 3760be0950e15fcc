#pragma once

#include "sdk/gl/GlExport.h"
#include "sdk/gl/ViewState.h"

#include <Eigen/Core>

#include <memory>

namespace Velkaron::GL {

class Program;

/// Immediate-style drawing on a core-profile context: the program that takes the place of
/// the fixed-function pipeline for lines, points and textured quads.
///
/// Vertex attributes: location 0 is the position (2 or 3 components, object coordinates),
/// location 1 the second attribute: the colour (RGBA) under shader selection 1, the texture
/// coordinate under selection 2. Any vertex array that puts its data there can be drawn
/// (GL::VertexBuffer, GL::FullscreenSquare).
///
/// Shader selections:
/// - 0: every fragment gets the colour set with setColor();
/// - 1: each vertex's own colour (attribute 1), interpolated;
/// - 2: the texture bound to unit 0 at the texture coordinate, times the colour.
///
/// Points are drawn setPointSize() pixels wide; with setPointSmooth(true) they are round
/// discs with a soft edge instead of squares (switch it off before drawing anything but
/// points). Lines are drawn setLineWidth() pixels wide; setLineSmooth() antialiases them
/// (their edges get coverage in alpha: blend to see it) and setLineStipple() dashes them as
/// glLineStipple did, the pattern starting anew on every segment.
///
/// The shaders are "VelkaronGL/FixedFunctionPipeline.vert" and
/// "VelkaronGL/FixedFunctionPipeline.frag"; other programs may use the vertex shader with
/// their own fragment shader (it passes `v_color` and `v_texCoord`, both vec4, and takes the
/// uniforms u_modelViewMatrix, u_projectionMatrix, u_pointSize).
class VELKARON_GL_EXPORT FixedFunctionPipeline {
public:
  /// The shared instance of the current context (InstanceManagerBase). Needs a current
  /// context.
  static FixedFunctionPipeline& instance();

  /// Builds the programs; needs a current context. Use instance() rather than making one.
  FixedFunctionPipeline();

  FixedFunctionPipeline(const FixedFunctionPipeline&) = delete;
  FixedFunctionPipeline& operator=(const FixedFunctionPipeline&) = delete;
  ~FixedFunctionPipeline();

  /// Makes the program current with the view's projection and model-view matrix and the
  /// given shader selection (0..2; others are taken as 0). Resets colour (opaque white),
  /// point size (1), point smoothing (off) and line width (1). Enables program point sizes.
  void enable(const ViewState& view, int shaderSelection = 0);
  /// Makes no program current and sets the line width back to 1.
  void disable();
  bool isEnabled() const { return m_enabled; }

  /// Replaces the model-view matrix of the view given to enable().
  void setModelViewMatrix(const Eigen::Matrix4d& modelView);
  void setColor(const Eigen::Vector4d& rgba);
  void setColor(const Eigen::Vector4f& rgba);
  void setPointSize(float pixels);
  void setPointSmooth(bool smooth);
  void setLineWidth(float pixels);
  /// GL_LINE_SMOOTH with the nicest hint; enable() and disable() switch it off.
  void setLineSmooth(bool smooth);
  /// Dashes lines: bit k of `pattern` (0..0xFFFF, lowest bit first) says whether window
  /// pixels k * factor .. (k + 1) * factor of each segment are drawn; 0xFFFF draws solid
  /// lines (the state after enable()). `factor` is clamped to 1..256. Takes the current
  /// context's viewport.
  void setLineStipple(int factor, unsigned pattern);

private:
  std::unique_ptr<Program> m_program;
  bool m_enabled = false;
};

}  // namespace Velkaron::GL
