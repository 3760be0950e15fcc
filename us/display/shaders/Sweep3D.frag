#version 450 core
// Colour of a sweep frame in a 3D view (GlSweep3D).
//   default:          the frame's value as it is (single-channel frames read grey), opaque.
//   MASK_ZERO_PIXELS: as the default, but pixels whose colour is zero are not drawn.
//   FANCY:            the value windowed (c = v * scale + shift, inverted when asked) and
//                     looked up in the transfer function at (c, 0.5); its opacity times
//                     "alpha". Under WITH_OIT the fragment is stored for the view's
//                     order-independent compositing instead of being written.
// Outlines ("u_outlineOnly") are drawn in "u_color". With the mask include ("mask"), pixels
// outside the mask are dropped (u_maskingMode 1) or drawn in u_maskingColor (2). With the
// deformation include ("defo") the frame is sampled where the deformation moves it.

#ifdef WITH_OIT
layout(early_fragment_tests) in;
#endif

in vec2 v_texCoord;

uniform sampler2D tex;
uniform int frame;
uniform vec4 u_color;
uniform bool u_outlineOnly;
uniform int u_maskingMode;
uniform vec4 u_maskingColor;

#ifdef FANCY
uniform bool invert;
uniform float alpha;
uniform float scale;
uniform float shift;
uniform sampler2D transferFunction;
#endif

#ifdef WITH_OIT
layout(r32ui) uniform coherent uimage2D oitHeads;
struct OitNode { vec4 color; float depth; uint next; uint pad0; uint pad1; };
layout(std430) buffer OitNodes { OitNode oitNodes[]; };
layout(std430) buffer OitCounter { uint oitCount; };
uniform int oitCapacity;

void storeTranslucent(vec4 color) {
  uint index = atomicAdd(oitCount, 1u);
  if (index < uint(oitCapacity)) {
    oitNodes[index].color = color;
    oitNodes[index].depth = gl_FragCoord.z;
    oitNodes[index].next = imageAtomicExchange(oitHeads, ivec2(gl_FragCoord.xy), index);
  }
  discard;
}
#endif

out vec4 out_color;

void main() {
  if (u_outlineOnly) {
    out_color = u_color;
    return;
  }
  vec2 tc = v_texCoord;
#ifdef IMAGE_DEFO
  tc = defo_deformTexCoord(tc, frame);
#endif
  vec4 value = texture(tex, tc);
#ifdef IMAGE_MASK
  if (u_maskingMode != 0 && mask_maskValue(vec3(tc * vec2(textureSize(tex, 0)), 0.5), value) <= 0.0) {
    if (u_maskingMode == 1)
      discard;
    out_color = u_maskingColor;
    return;
  }
#endif
#ifdef MASK_ZERO_PIXELS
  if (all(equal(value.rgb, vec3(0.0))))
    discard;
#endif
#ifdef FANCY
  float c = value.r * scale + shift;
  if (invert)
    c = 1.0 - c;
  vec4 mapped = texture(transferFunction, vec2(clamp(c, 0.0, 1.0), 0.5));
  mapped.a *= alpha;
#ifdef WITH_OIT
  storeTranslucent(mapped);
#endif
  out_color = mapped;
#else
  out_color = vec4(value.rgb, 1.0);
#endif
}
