#version 450 core
// Value of a strip between the intersection lines of two consecutive sweep frames with the
// drawn plane (GlSweepReconstruction, orthogonal mode).
//
// Outputs (one encoding for every reader and writer; docs/compounding.md):
//   location 0: the reconstructed value after the display mapping, alpha = "alpha" (times
//               the colour map's alpha). Single-channel frames give (v, v, v, alpha).
//   location 1: auxiliary information, alpha 1 wherever location 0 is written:
//               r = distance to the sweep border under ENCODE_DISTANCE, encoded as
//                   (1 + min(d, 254)) / 255 with d in millimetres, so every covered pixel
//                   holds at least 1/255 (one step of an 8-bit target) and 0 stays "not
//                   covered"; decoded d = 255 r - 1. d is the distance from the sampled point
//                   of the frame to the border of the frame's mask (the distance map) or,
//                   without a distance map, to the edge of the frame rectangle ("texToMm").
//               g = |cos| of the angle between the plane normal and the frame normal
//                   ("angle1", "angle2" interpolated) under ENCODE_ANGLE_INFO: 1 for a frame
//                   lying in the plane, 0 for a frame standing perpendicular to it.
//               b = 0.
// Pixels no frame reaches (outside both frames' masks) are discarded, so the background the
// caller cleared to stays; mask rendering mode 1 draws them in "maskRenderingColor" instead.

in vec2 v_fanCoord;        // s: 0 on frame 1's line, 1 on frame 2's; t: 0 at the A ends, 1 at the B ends
flat in vec4 v_cornersA;   // xy: frame 1 coordinate at A1, zw: frame 2 coordinate at A2
flat in vec4 v_cornersB;   // xy: frame 2 coordinate at B2, zw: frame 1 coordinate at B1

uniform sampler2D img1;
uniform sampler2D img2;
uniform bool nearestNeighbor;
uniform int frameChannels;
uniform int layer1;
uniform int layer2;

#ifdef ENCODE_DISTANCE
#ifdef HAS_DISTANCE_MAP
uniform sampler2D distanceMap;  // millimetres from each pixel of the frames' mask to its border
#else
uniform vec2 texToMm;           // frame size in millimetres
#endif
#endif
#ifdef ENCODE_ANGLE_INFO
uniform float angle1;
uniform float angle2;
#endif

uniform float shift;
uniform float scale;
uniform bool invert;
uniform float gamma;
uniform float alpha;
uniform int maskRenderingMode;
uniform vec4 maskRenderingColor;
uniform int useColormap;
uniform sampler2D colormap;

layout(location = 0) out vec4 out_value;
layout(location = 1) out vec4 out_info;

#include "VelkaronUS/MaskedInterpolation.glh"

// The frame's value at tc and how far the point lies inside the frame and its mask (masked-out
// pixels are left out of the interpolation, MaskedInterpolation.glh).
vec4 frameValue(sampler2D image, vec2 tc, out float inside) {
  vec4 v = maskedSample(image, tc, nearestNeighbor, inside);
  if (frameChannels == 1)
    return vec4(v.rrr, 1.0);
  if (frameChannels < 4)
    v.a = 1.0;
  return v;
}

float borderDistance(vec2 tc) {
#ifdef ENCODE_DISTANCE
#ifdef HAS_DISTANCE_MAP
  return max(texture(distanceMap, tc).r, 0.0);
#else
  vec2 d = min(tc, 1.0 - tc) * texToMm;
  return max(min(d.x, d.y), 0.0);
#endif
#else
  return 0.0;
#endif
}

vec4 displayed(vec4 v) {
  vec3 c = v.rgb * scale + shift;
  if (invert)
    c = 1.0 - c;
  if (gamma != 1.0)
    c = pow(max(c, vec3(0.0)), vec3(gamma));
  // A colour map's own alpha counts: an overlay's map may leave its dark end transparent.
  float a = alpha;
  if (useColormap != 0) {
    vec4 mapped = texture(colormap, vec2(clamp(c.r, 0.0, 1.0), 0.5));
    c = mapped.rgb;
    a *= mapped.a;
  }
  return vec4(c, a);
}

void main() {
  float s = v_fanCoord.x;
  float t = v_fanCoord.y;
  vec2 tc1 = mix(v_cornersA.xy, v_cornersB.zw, t);
  vec2 tc2 = mix(v_cornersA.zw, v_cornersB.xy, t);
#ifdef IMAGE_DEFORM
  // The sweep's deformation: where each frame's image is sampled for the drawn point.
  tc1 = deform_deformTexCoord(tc1, layer1);
  tc2 = deform_deformTexCoord(tc2, layer2);
#endif
  float m1, m2;
  vec4 v1 = frameValue(img1, tc1, m1);
  vec4 v2 = frameValue(img2, tc2, m2);

  // Weights of the two frames: the nearer one alone, or linear in s, each scaled by its mask
  // coverage, so a frame whose mask excludes the point does not contribute. The point counts
  // as covered where the interpolated coverage reaches one half, so the covered region's
  // border runs midway between the borders of the two fans.
  float w1 = nearestNeighbor ? (s < 0.5 ? 1.0 : 0.0) : 1.0 - s;
  float w2 = 1.0 - w1;
  float covered = w1 * m1 + w2 * m2;
  if (covered < 0.5) {
    if (maskRenderingMode == 1) {
      out_value = maskRenderingColor;
      out_info = vec4(0.0, 0.0, 0.0, 1.0);
      return;
    }
    discard;
  }
  w1 *= m1;
  w2 *= m2;
  float sum = w1 + w2;
  w1 /= sum;
  w2 /= sum;

  out_value = displayed(w1 * v1 + w2 * v2);

  vec4 info = vec4(0.0, 0.0, 0.0, 1.0);
#ifdef ENCODE_DISTANCE
  float d = w1 * borderDistance(tc1) + w2 * borderDistance(tc2);
  info.r = (1.0 + min(d, 254.0)) / 255.0;
#endif
#ifdef ENCODE_ANGLE_INFO
  info.g = w1 * angle1 + w2 * angle2;
#endif
  out_info = info;
}
