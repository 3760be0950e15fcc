#version 450 core
// GlSharpenFilter: one pass of the separable box blur, along u_direction; texels beyond the
// border repeat the edge. u_gain scales the mean.
uniform sampler2D u_input;
uniform ivec2 u_direction;
uniform int u_radius;
uniform float u_gain;
out vec4 out_color;
void main() {
  ivec2 pixel = ivec2(gl_FragCoord.xy);
  ivec2 last = textureSize(u_input, 0) - 1;
  vec4 sum = vec4(0.0);
  for (int k = -u_radius; k <= u_radius; ++k)
    sum += texelFetch(u_input, clamp(pixel + k * u_direction, ivec2(0), last), 0);
  out_color = u_gain * sum / float(2 * u_radius + 1);
}
