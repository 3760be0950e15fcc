/*
 * Binds one shader program and feeds it matrices, colour, point and stipple settings as uniforms,
 * while line width and smoothing go to the context. enable() resets these settings through the
 * class's own setters, so nothing carries over from an earlier user. The object itself remembers
 * only whether it is enabled.
 */
#include "sdk/gl/FixedFunctionPipeline.h"

#include "sdk/gl/InstanceManagerBase.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/gl/Program.h"

#include <algorithm>

namespace Velkaron::GL {

namespace {

constexpr int ColorAttribute = 1;
constexpr unsigned SolidLinePattern = 0xFFFF;

int checkedSelection(int selection) {
  return selection >= 0 && selection <= 2 ? selection : 0;
}

}  // namespace

FixedFunctionPipeline& FixedFunctionPipeline::instance() {
  return InstanceManagerBase::lookup<FixedFunctionPipeline>();
}

FixedFunctionPipeline::FixedFunctionPipeline()
  : m_program(Program::createVertexFragment("VelkaronGL/FixedFunctionPipeline.vert",
                                            "VelkaronGL/FixedFunctionPipeline.frag")) {}

FixedFunctionPipeline::~FixedFunctionPipeline() = default;

void FixedFunctionPipeline::enable(const ViewState& view, int shaderSelection) {
  m_program->enable();
  m_enabled = true;
  m_program->setArgument("u_projectionMatrix", view.projectionMatrix());
  m_program->setArgument("u_modelViewMatrix", view.modelViewMatrix());
  m_program->setArgument("u_shaderSelection", checkedSelection(shaderSelection));
  m_program->setArgument("u_texture", 0);
  // Point sizes come from the vertex shader; core profile has no other way.
  glEnable(GL_PROGRAM_POINT_SIZE);
  setColor(Eigen::Vector4f(1.0f, 1.0f, 1.0f, 1.0f));
  setPointSize(1.0f);
  setPointSmooth(false);
  setLineWidth(1.0f);
  setLineSmooth(false);
  // Besides selecting solid lines this uploads the current viewport, so glViewport belongs before
  // enable().
  setLineStipple(1, SolidLinePattern);
}

void FixedFunctionPipeline::disable() {
  m_program->disable();
  m_enabled = false;
  // Line width and smoothing are context state that outlasts the program, so they have to be put
  // back separately.
  glLineWidth(1.0f);
  glDisable(GL_LINE_SMOOTH);
}

void FixedFunctionPipeline::setModelViewMatrix(const Eigen::Matrix4d& modelView) {
  m_program->setArgument("u_modelViewMatrix", modelView);
}

void FixedFunctionPipeline::setColor(const Eigen::Vector4d& rgba) {
  setColor(Eigen::Vector4f(rgba.cast<float>()));
}

void FixedFunctionPipeline::setColor(const Eigen::Vector4f& rgba) {
  m_program->setArgument("u_color", rgba);
  // Vertex arrays without colours read the constant value of the attribute: the colour.
  glVertexAttrib4f(ColorAttribute, rgba[0], rgba[1], rgba[2], rgba[3]);
}

void FixedFunctionPipeline::setPointSize(float pixels) {
  // A size of 0.25 or 0 becomes 1, so a point keeps at least one pixel.
  m_program->setArgument("u_pointSize", std::max(pixels, 1.0f));
}

void FixedFunctionPipeline::setPointSmooth(bool smooth) {
  m_program->setArgument("u_pointSmooth", smooth);
}

void FixedFunctionPipeline::setLineWidth(float pixels) {
  // These defaults give a width of 1 if the query writes nothing.
  GLfloat range[2] = {1.0f, 1.0f};
  glGetFloatv(GL_ALIASED_LINE_WIDTH_RANGE, range);
  // GL rejects widths of 0 or less, and the lower bound prevents that: with a range of 1 to 10, 0
  // becomes 1 and 15 becomes 10.
  glLineWidth(std::clamp(pixels, range[0], range[1]));
}

void FixedFunctionPipeline::setLineSmooth(bool smooth) {
  if (smooth) {
    glEnable(GL_LINE_SMOOTH);
    glHint(GL_LINE_SMOOTH_HINT, GL_NICEST);
  } else {
    glDisable(GL_LINE_SMOOTH);
  }
}

void FixedFunctionPipeline::setLineStipple(int factor, unsigned pattern) {
  // The viewport is read at the time of the call; after a later glViewport, u_viewport keeps the
  // old values until this runs again.
  GLint viewport[4] = {0, 0, 1, 1};
  glGetIntegerv(GL_VIEWPORT, viewport);
  m_program->setArgument("u_viewport", Eigen::Vector4f(float(viewport[0]), float(viewport[1]), float(viewport[2]),
                                                      float(viewport[3])));
  // Only the low 16 bits count: 0x1F0F0 is passed as 0xF0F0.
  m_program->setArgument("u_stipplePattern", static_cast<int>(pattern & SolidLinePattern));
  m_program->setArgument("u_stippleFactor", std::clamp(factor, 1, 256));
}

}  // namespace Velkaron::GL
