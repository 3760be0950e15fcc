#version 450 core
// GlGradient: central differences of channel 0 (edges repeated), (gx, gy, gz, |g|) * u_scale.
#ifdef VOLUME
uniform sampler3D u_input;
#else
uniform sampler2D u_input;
#endif
uniform float u_slice;
uniform float u_scale;
out vec4 out_color;
float fetch(ivec3 p) {
#ifdef VOLUME
  return texelFetch(u_input, clamp(p, ivec3(0), textureSize(u_input, 0) - 1), 0).r;
#else
  return texelFetch(u_input, clamp(p.xy, ivec2(0), textureSize(u_input, 0) - 1), 0).r;
#endif
}
void main() {
  ivec3 p = ivec3(ivec2(gl_FragCoord.xy), int(u_slice));
  vec3 g = 0.5 * vec3(fetch(p + ivec3(1, 0, 0)) - fetch(p - ivec3(1, 0, 0)),
                      fetch(p + ivec3(0, 1, 0)) - fetch(p - ivec3(0, 1, 0)),
#ifdef VOLUME
                      fetch(p + ivec3(0, 0, 1)) - fetch(p - ivec3(0, 0, 1)));
#else
                      0.0);
#endif
  g *= u_scale;
  out_color = vec4(g, length(g));
}
