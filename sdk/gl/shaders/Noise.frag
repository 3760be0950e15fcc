#version 450 core
// GlNoiseFilter: independent uniform values in [u_minimum, u_maximum) per pixel and channel,
// from an integer hash (PCG) of the pixel's position, its channel and the seed.
uniform float u_slice;
uniform int u_seed;
uniform float u_minimum;
uniform float u_maximum;
out vec4 out_color;
uint pcg(uint v) {
  uint state = v * 747796405u + 2891336453u;
  uint word = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
  return (word >> 22u) ^ word;
}
float uniformValue(uvec3 p, uint channel) {
  uint h = pcg(p.x + pcg(p.y + pcg(p.z + pcg(channel + pcg(uint(u_seed))))));
  return float(h >> 8u) * (1.0 / 16777216.0);
}
void main() {
  uvec3 p = uvec3(uvec2(gl_FragCoord.xy), uint(u_slice));
  vec4 u = vec4(uniformValue(p, 0u), uniformValue(p, 1u), uniformValue(p, 2u), uniformValue(p, 3u));
  out_color = u_minimum + (u_maximum - u_minimum) * u;
}
