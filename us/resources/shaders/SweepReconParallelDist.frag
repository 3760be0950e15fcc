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

layout(location = 0) out vec4 out_value;
layout(location = 1) out vec4 out_info;

const float kParallelDepthRange = 1000.0;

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
  vec4 v = texture(img, tc);
  if (frameChannels == 1)
    v = vec4(v.rrr, 1.0);
  else if (frameChannels < 4)
    v.a = 1.0;
#ifdef IMAGE_MASK
  vec2 size = vec2(textureSize(img, 0));
  if (mask_maskValue(vec3(tc * size, 0.5), v) <= 0.0)
    discard;
#endif
  out_value = vec4(v.rgb, 1.0);
  out_info = vec4(distance, abs(v_facing), float(layer), 1.0);
  gl_FragDepth = clamp(distance / kParallelDepthRange, 0.0, 1.0);
}
