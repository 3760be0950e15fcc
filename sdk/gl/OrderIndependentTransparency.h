#pragma once

#include "sdk/gl/GlExport.h"

#include <memory>

namespace Velkaron::GL {

class Program;
class ShaderStorageBuffer;
class Texture;

/// Order-independent transparency for one view: translucent fragments are collected per
/// pixel during the draw and composited far to near at the end, so objects drawn in any
/// order blend as if drawn back to front.
///
/// Usage per render, with the view's framebuffer bound: begin(width, height), then draw the
/// translucent objects with programs whose fragment stage stores instead of writing colour
/// (setIncludeArguments() sets their storage), then resolve(), which blends the sorted layers
/// over what the framebuffer holds (premultiplied "over"). Opaque objects may be drawn before
/// or after the translucent ones: given the scene's depth, resolve() leaves out the layers
/// that lie behind (or in the plane of) what was drawn later, so those objects are tinted by
/// the layers in front of them and never covered by the layers behind them.
///
/// Storage contract of a fragment stage (compiled with WITH_OIT defined):
///   layout(r32ui) uniform coherent uimage2D oitHeads;   // per pixel: first node, ~0u = none
///   struct OitNode { vec4 color; float depth; uint next; uint pad0; uint pad1; };
///   layout(std430) buffer OitNodes { OitNode oitNodes[]; };
///   layout(std430) buffer OitCounter { uint oitCount; };
///   uniform int oitCapacity;
/// A fragment takes index i = atomicAdd(oitCount, 1u); when i < oitCapacity it stores its
/// straight (non-premultiplied) colour and gl_FragCoord.z in node i, links it with
/// imageAtomicExchange(oitHeads, pixel, i), and discards. Per pixel at most maxLayers
/// fragments are composited (the nearest ones); fragments beyond the capacity are lost.
/// Such stages test depth early (layout(early_fragment_tests)), which writes depth even for
/// discarded fragments, so callers draw them with depth writes off.
class VELKARON_GL_EXPORT OrderIndependentTransparency {
public:
  static constexpr int maxLayers = 32;
  static constexpr int nodesPerPixel = 16;

  OrderIndependentTransparency();
  ~OrderIndependentTransparency();
  OrderIndependentTransparency(const OrderIndependentTransparency&) = delete;
  OrderIndependentTransparency& operator=(const OrderIndependentTransparency&) = delete;

  /// Empties the per-pixel lists for a target of this size (storage made on first use and
  /// when the size changes). Needs a current context of OpenGL 4.3 or later.
  void begin(int width, int height);
  /// Binds the storage of the current render to `program` (enabled by the caller) by the
  /// names of the contract. Returns the number of texture units used (none).
  int setIncludeArguments(Program& program) const;
  /// Composites the collected fragments over the bound framebuffer; nothing when begin() was
  /// not called since the last resolve. With `sceneDepth` (the depth attachment of that
  /// framebuffer, a depth texture of the size given to begin()) fragments at or behind the
  /// scene's depth are left out; without it every fragment is composited.
  void resolve(const Texture* sceneDepth = nullptr);
  /// Fragments stored since begin() (for diagnostics and tests; reads back from the GPU).
  unsigned storedFragments() const;

private:
  /// Nodes the storage holds: the most fragments a render can store.
  int capacity() const;
  const Texture& copyOfSceneDepth(const Texture& sceneDepth);

  int m_width = 0;
  int m_height = 0;
  bool m_begun = false;
  std::unique_ptr<Texture> m_heads;
  std::unique_ptr<ShaderStorageBuffer> m_nodes;
  std::unique_ptr<ShaderStorageBuffer> m_counter;
  std::unique_ptr<Texture> m_sceneDepthCopy;
  std::unique_ptr<Program> m_resolve;
};

}  // namespace Velkaron::GL
