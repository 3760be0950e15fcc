#version 450 core
// GlSeparableConvolutionFilter: one pass along u_direction with the weights u_weights[0..2r];
// texels beyond the border repeat the edge.
#ifdef VOLUME
uniform sampler3D u_input;
#else
uniform sampler2D u_input;
#endif
uniform float u_slice;
uniform ivec3 u_direction;
uniform int u_radius;
uniform float u_weights[65];
out vec4 out_color;
vec4 fetch(ivec3 p) {
#ifdef VOLUME
  return texelFetch(u_input, clamp(p, ivec3(0), textureSize(u_input, 0) - 1), 0);
#else
  return texelFetch(u_input, clamp(p.xy, ivec2(0), textureSize(u_input, 0) - 1), 0);
#endif
}
void main() {
  ivec3 p = ivec3(ivec2(gl_FragCoord.xy), int(u_slice));
  vec4 sum = vec4(0.0);
  for (int k = -u_radius; k <= u_radius; ++k)
    sum += u_weights[k + u_radius] * fetch(p + k * u_direction);
  out_color = sum;
}
