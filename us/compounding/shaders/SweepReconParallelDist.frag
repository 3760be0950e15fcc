#version 450 core
// One side of the drawn plane in parallel mode (GlSweepReconstruction): of the frames lying on
// the side "u_normal" points to, the one nearest to the plane wins the depth test per pixel.
//
// Outputs (read by SweepReconParallelInterp.frag):
//   location 0: the frame's value (frame units, GL-normalised; single-channel frames as
//               (v, v, v, 1)), alpha 1 where a frame was drawn, 0 where none (cleared).
//   location 1: r = distance (mm) of the sampled point to the plane, >= 0;
//               g = facing weight |w| (1 for a frame parallel to the plane);
//               b = the frame index; a = 1.
// Depth: the distance over kParallelDepthRange, so the nearest frame wins.

in vec3 v_world;
in vec2 v_texCoord;
flat in float v_facing;

uniform sampler2D img;
uniform int layer;
uniform int frameChannels;
uniform vec3 u_position;
uniform vec3 u_normal;
uniform int maskRenderingMode;
uniform vec4 maskRenderingColor;
uniform bool nearestNeighbor;

layout(location = 0) out vec4 out_value;
layout(location = 1) out vec4 out_info;

const float kParallelDepthRange = 1000.0;

#include "VelkaronUS/MaskedInterpolation.glh"

void main() {
  float distance = dot(v_world - u_position, u_normal);
  if (distance < 0.0)
    discard;
  vec2 tc = v_texCoord;
#ifdef IMAGE_DEFORM
  tc = deform_deformTexCoord(tc, layer);
#endif
  if (any(lessThan(tc, vec2(0.0))) || any(greaterThan(tc, vec2(1.0))))
    discard;
  // Masked-out pixels take no part in the interpolation; the frame covers the point where
  // the inside pixels hold at least half the weight.
  float coverage;
  vec4 v = maskedSample(img, tc, nearestNeighbor, coverage);
  if (coverage < 0.5)
    discard;
  if (frameChannels == 1)
    v = vec4(v.rrr, 1.0);
  else if (frameChannels < 4)
    v.a = 1.0;
  out_value = vec4(v.rgb, 1.0);
  out_info = vec4(distance, abs(v_facing), float(layer), 1.0);
  gl_FragDepth = clamp(distance / kParallelDepthRange, 0.0, 1.0);
}
