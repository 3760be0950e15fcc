#version 450 core
// OrderIndependentTransparency: composites the fragments collected per pixel far to near
// ("over" on straight colours) and writes the premultiplied result, which the caller blends
// over the framebuffer with (ONE, ONE_MINUS_SRC_ALPHA). Of longer lists the nearest
// OIT_MAX_LAYERS fragments are kept.
// The walk must end whatever the list holds: a node linked to itself ends it, and it takes at
// most "oitCapacity" steps. On the software rasteriser some invocations in the pixel blocks
// along the view's diagonal found node 0 linked to itself; unbounded, they spun until the
// rasteriser's loop limit, which cut the loop short for the whole block, and those blocks
// showed only their nearest layer.
layout(r32ui) uniform readonly uimage2D oitHeads;
struct OitNode { vec4 color; float depth; uint next; uint pad0; uint pad1; };
layout(std430) readonly buffer OitNodes { OitNode oitNodes[]; };
// Opaque objects drawn after the layers were stored: layers at or behind them are hidden.
uniform bool useSceneDepth;
uniform sampler2D sceneDepth;
uniform int oitCapacity;
out vec4 out_color;
void main() {
  vec4 colors[OIT_MAX_LAYERS];
  float depths[OIT_MAX_LAYERS];
  int count = 0;
  float opaqueDepth = useSceneDepth ? texelFetch(sceneDepth, ivec2(gl_FragCoord.xy), 0).r : 2.0;
  uint node = imageLoad(oitHeads, ivec2(gl_FragCoord.xy)).r;
  for (uint steps = 0u; node != 0xffffffffu && steps < uint(oitCapacity); ++steps) {
    OitNode n = oitNodes[node];
    node = n.next == node ? 0xffffffffu : n.next;
    if (n.depth >= opaqueDepth)
      continue;
    if (count < OIT_MAX_LAYERS) {
      colors[count] = n.color;
      depths[count] = n.depth;
      ++count;
    } else {
      int farthest = 0;
      for (int i = 1; i < OIT_MAX_LAYERS; ++i)
        if (depths[i] > depths[farthest])
          farthest = i;
      if (n.depth < depths[farthest]) {
        colors[farthest] = n.color;
        depths[farthest] = n.depth;
      }
    }
  }
  if (count == 0)
    discard;
  // Insertion sort, far (large depth) first.
  for (int i = 1; i < count; ++i) {
    vec4 c = colors[i];
    float d = depths[i];
    int j = i - 1;
    while (j >= 0 && depths[j] < d) {
      colors[j + 1] = colors[j];
      depths[j + 1] = depths[j];
      --j;
    }
    colors[j + 1] = c;
    depths[j + 1] = d;
  }
  vec4 result = vec4(0.0);
  for (int i = 0; i < count; ++i)
    result = vec4(colors[i].rgb * colors[i].a, colors[i].a) + (1.0 - colors[i].a) * result;
  out_color = result;
}
