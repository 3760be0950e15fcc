/*
 * Collects translucent fragments in per-pixel linked lists on the GPU and blends them over the
 * framebuffer in one full-screen pass. begin() sizes and empties the lists, setIncludeArguments()
 * connects them to each program that stores fragments, and resolve() draws the result and closes
 * the render. The m_begun flag enforces this order: binding outside the pair throws, and a second
 * resolve() does nothing.
 */
#include "sdk/gl/OrderIndependentTransparency.h"

#include "sdk/gl/FullscreenSquare.h"
#include "sdk/gl/InstanceManagerBase.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/ShaderStorageBuffer.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/gl/Texture.h"

#include <stdexcept>

namespace Velkaron::GL {

namespace {

// Node layout of the storage contract: vec4 colour, float depth, uint next, two pads.
constexpr size_t kOitNodeBytes = 32;

}  // namespace

OrderIndependentTransparency::OrderIndependentTransparency() = default;
OrderIndependentTransparency::~OrderIndependentTransparency() = default;

void OrderIndependentTransparency::begin(int width, int height) {
  if (width < 1 || height < 1)
    throw std::invalid_argument("Order-independent transparency needs a target of at least one pixel");
  // Storage is kept between renders of the same size, so a steady view allocates only once.
  if (!m_heads || width != m_width || height != m_height) {
    m_heads = std::make_unique<Texture>(GL_TEXTURE_2D, GL_R32UI, width, height);
    m_nodes = std::make_unique<ShaderStorageBuffer>(GL_DYNAMIC_DRAW);
    // At 640 x 480 this is 32 * 307200 * 16 = 157286400 bytes. The size_t casts keep the product
    // out of int arithmetic.
    m_nodes->allocateBuffer(kOitNodeBytes * size_t(width) * size_t(height) * nodesPerPixel);
    m_counter = std::make_unique<ShaderStorageBuffer>(GL_DYNAMIC_DRAW);
    m_counter->allocateBuffer(sizeof(GLuint));
    m_width = width;
    m_height = height;
  }
  // This value marks an empty list. The first fragment of a pixel gets it back from the exchange
  // as its next index, which ends the chain. Old nodes need no clearing, since nothing links to
  // them once the heads are reset.
  const GLuint none = ~0u;
  glClearTexImage(m_heads->id(), 0, GL_RED_INTEGER, GL_UNSIGNED_INT, &none);
  const GLuint zero = 0;
  m_counter->glBufferSubDataImpl(GL_SHADER_STORAGE_BUFFER, 0, sizeof(zero), &zero);
  glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_SHADER_STORAGE_BARRIER_BIT);
  m_begun = true;
}

int OrderIndependentTransparency::setIncludeArguments(Program& program) const {
  if (!m_begun)
    throw std::logic_error("Order-independent transparency is used outside begin() and resolve()");
  program.bindImage("oitHeads", *m_heads, GL_READ_WRITE);
  program.bindBuffer("OitNodes", *m_nodes);
  program.bindBuffer("OitCounter", *m_counter);
  program.setArgument("oitCapacity", capacity());
  return 0;
}

void OrderIndependentTransparency::resolve(const Texture* sceneDepth) {
  if (!m_begun)
    return;
  // Cleared before the size check, so a resolve() that throws also ends the render and a new
  // begin() is needed.
  m_begun = false;
  if (sceneDepth && (sceneDepth->width() != m_width || sceneDepth->height() != m_height))
    throw std::invalid_argument("The scene depth of order-independent transparency must have the target's size");
  // Makes the list writes of the preceding draws visible to the resolve shader, which reads the
  // same image and buffer.
  glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_SHADER_STORAGE_BARRIER_BIT);
  // The resolve program is built on first use and then kept, as it does not depend on the target
  // size.
  if (!m_resolve)
    m_resolve = Program::createVertexFragment("VelkaronGL/Fullscreen.vert", "VelkaronGL/OitResolve.frag",
                                              "#define OIT_MAX_LAYERS " + std::to_string(maxLayers) + "\n",
                                              Program::compileNow);
  StateGuard guard(StateGuard::State::DepthTest | StateGuard::State::Blend | StateGuard::State::Program |
                   StateGuard::State::Bindings);
  glDisable(GL_DEPTH_TEST);
  glEnable(GL_BLEND);
  // The source factor is one because the resolved colour already carries its alpha.
  glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  m_resolve->enable();
  m_resolve->bindImage("oitHeads", *m_heads, GL_READ_ONLY);
  m_resolve->bindBuffer("OitNodes", *m_nodes);
  m_resolve->setArgument("oitCapacity", capacity());
  m_resolve->setArgument("useSceneDepth", sceneDepth != nullptr);
  if (sceneDepth)
    m_resolve->setArgument("sceneDepth", copyOfSceneDepth(*sceneDepth));
  InstanceManagerBase::lookup<FullscreenSquare>().drawFilled();
  m_resolve->unbindImages(true);
  m_resolve->disable();
}

// Needs the node buffer, so begin() must have run; both callers check m_begun first. A 640 x 480
// target gives 157286400 / 32 = 4915200 nodes.
int OrderIndependentTransparency::capacity() const {
  return static_cast<int>(m_nodes->size() / kOitNodeBytes);
}

const Texture& OrderIndependentTransparency::copyOfSceneDepth(const Texture& sceneDepth) {
  // The depth attachment of the bound framebuffer cannot be sampled while it is attached.
  if (!m_sceneDepthCopy || m_sceneDepthCopy->width() != m_width || m_sceneDepthCopy->height() != m_height ||
      m_sceneDepthCopy->internalFormat() != sceneDepth.internalFormat())
    m_sceneDepthCopy = std::make_unique<Texture>(GL_TEXTURE_2D, sceneDepth.internalFormat(), m_width, m_height);
  // Copies mip level 0 texel by texel without conversion, which is why the copy is made with the
  // source's internal format.
  glCopyImageSubData(sceneDepth.id(), sceneDepth.target(), 0, 0, 0, 0, m_sceneDepthCopy->id(), GL_TEXTURE_2D, 0, 0, 0,
                     0, m_width, m_height, 1);
  return *m_sceneDepthCopy;
}

unsigned OrderIndependentTransparency::storedFragments() const {
  if (!m_counter)
    return 0;
  // Without this barrier the read-back could miss increments that shaders have just made.
  glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
  GLuint count = 0;
  m_counter->download(0, sizeof(count), &count);
  return count;
}

}  // namespace Velkaron::GL
