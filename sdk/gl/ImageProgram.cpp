/*
 * Draws a fragment shader over an output image and swaps the program for another variant whenever
 * the set of includes changes. Adding, removing or clearing an include edits a copy of the
 * definition list and passes it to select(), which gets the program for the joined text from the
 * variant cache and only then replaces the stored list and the current program. compute() draws
 * with whichever program is current, and uniforms belong to one program, so set them after the
 * last include change.
 */
#include "sdk/gl/ImageProgram.h"

#include "sdk/gl/AbstractInclude.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/FullscreenSquare.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/InstanceManagerBase.h"
#include "sdk/gl/MultiIncludable.h"
#include "sdk/gl/ProgramCache.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/gl/Texture.h"

#include <algorithm>
#include <exception>

namespace Velkaron::GL {

namespace {
// A few variants per program: scan conversion, for one, switches between a transform alone
// and a transform with a mask.
constexpr size_t imageProgramVariants = 4;
}  // namespace

// m_current is initialised by a call on m_variants, so m_variants has to stay declared before it
// in the class.
ImageProgram::ImageProgram(const std::string& fragmentName, const std::string& defines)
  : m_variants(std::make_unique<ProgramCache>(
      Program::createVertexFragment("VelkaronGL/Fullscreen.vert", fragmentName, defines), imageProgramVariants)),
    m_current(m_variants->getProgram()) {}

ImageProgram::~ImageProgram() = default;

void ImageProgram::select(Definitions definitions) {
  std::string text;
  for (const auto& [name, code] : definitions)
    text += code;
  // The text follows the order of adding, so A then B gives a different text from B then A. A
  // failed build throws here, before a member has changed.
  std::shared_ptr<Program> variant = m_variants->getProgram(text);
  GLint inUse = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &inUse);
  // The new variant is enabled only if the old one was in use, so a program the caller has bound
  // meanwhile stays bound.
  if (static_cast<GLuint>(inUse) == m_current->id())
    variant->enable();
  m_current = std::move(variant);
  m_definitions = std::move(definitions);
}

bool ImageProgram::addIncludeDefinition(const AbstractInclude& include, const std::string& name, std::string* error) {
  try {
    Definitions definitions = m_definitions;
    std::string code = include.definitionCode(multiIncludeDefineFor(name), name);
    const auto same = std::find_if(definitions.begin(), definitions.end(), [&](const auto& d) { return d.first == name; });
    // Replacing in place keeps the include's position, and with it the order of the joined code
    // and of includeNames().
    if (same != definitions.end())
      same->second = std::move(code);
    else
      definitions.emplace_back(name, std::move(code));
    select(std::move(definitions));
    return true;
  } catch (const std::exception& e) {
    if (error)
      *error = e.what();
    return false;
  }
}

void ImageProgram::removeIncludeDefinition(const std::string& name) {
  Definitions definitions = m_definitions;
  const auto removed = std::remove_if(definitions.begin(), definitions.end(), [&](const auto& d) { return d.first == name; });
  if (removed == definitions.end())
    return;
  definitions.erase(removed, definitions.end());
  select(std::move(definitions));
}

void ImageProgram::clearIncludeDefinitions() {
  if (!m_definitions.empty())
    select({});
}

std::vector<std::string> ImageProgram::includeNames() const {
  std::vector<std::string> names;
  for (const auto& definition : m_definitions)
    names.push_back(definition.first);
  return names;
}

void ImageProgram::compute(GlImage& output) {
  StateGuard state(StateGuard::State::Viewport | StateGuard::State::Program | StateGuard::State::DepthTest |
                   StateGuard::State::Blend);
  Framebuffer framebuffer;
  // Declared after the framebuffer, so this guard is destroyed first, while the framebuffer still
  // exists.
  StateGuard binding = framebuffer.guardedBind();
  glViewport(0, 0, output.width(), output.height());
  glDisable(GL_BLEND);
  glDisable(GL_DEPTH_TEST);
  m_current->enable();
  const FullscreenSquare& square = InstanceManagerBase::lookup<FullscreenSquare>();
  const bool layered = output.texture().target() != GL_TEXTURE_2D;
  for (int layer = 0; layer < output.slices(); ++layer) {
    if (layered)
      framebuffer.attachLayer(output.texture(), 0, layer, 0);
    else
      framebuffer.attach(output.texture(), 0, 0);
    // Draw buffers and completeness are settled once, with the first layer attached; an output of
    // 3 slices is checked once and drawn three times, with u_slice 0, 1 and 2.
    if (layer == 0) {
      framebuffer.setDrawBuffers();
      framebuffer.checkComplete();
    }
    m_current->setArgument("u_slice", static_cast<float>(layer));
    square.drawFilled();
  }
  framebuffer.detachAll();
}

}  // namespace Velkaron::GL
