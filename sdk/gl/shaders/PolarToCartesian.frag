#version 450 core
// GlPolarToCartesian: prescan (beam x sample) to fan image and back; the mapping is described
// in GlPolarToCartesian.h. Positions in fan-image millimetres, origin at the image centre.
uniform sampler2D u_input;
uniform bool u_inverse;
uniform bool u_flat;
uniform bool u_flipYInput;
uniform bool u_nearest;
uniform float u_halfAngle;
uniform float u_radius;
uniform float u_offset;
uniform vec2 u_apex;
uniform vec2 u_prescanSize;
uniform vec2 u_prescanExtent;
uniform vec2 u_fanSize;
uniform vec2 u_fanExtent;
out vec4 out_value;

// Distance from the apex at which the scan line at angle theta starts.
float lineStart(float theta) {
  return u_flat ? u_radius * cos(u_halfAngle) / cos(theta) : u_radius;
}

vec4 sampleInput(vec2 tc) {
  if (u_flipYInput)
    tc.y = 1.0 - tc.y;
  if (!u_nearest)
    return texture(u_input, tc);
  ivec2 size = textureSize(u_input, 0);
  return texelFetch(u_input, clamp(ivec2(floor(tc * vec2(size))), ivec2(0), size - 1), 0);
}

vec4 forward() {
  vec2 p = (gl_FragCoord.xy - 0.5 * u_fanSize) * (u_fanExtent / u_fanSize);
  vec2 q = p - u_apex;
  float d = length(q);
  if (d == 0.0 || u_halfAngle <= 0.0)
    return vec4(0.0);
  float theta = atan(q.x, q.y);
  float beam = (theta + u_halfAngle) / (2.0 * u_halfAngle) * u_prescanSize.x;
  float start = u_flat ? min(u_radius, d * u_radius * cos(u_halfAngle) / q.y) : u_radius;
  float sampleMm = d - start - u_offset;
  float depthSample = sampleMm / (u_prescanExtent.y / u_prescanSize.y);
  if ((u_flat && q.y <= 0.0) || beam < 0.0 || beam > u_prescanSize.x || depthSample < 0.0 || depthSample > u_prescanSize.y)
    return vec4(0.0);
  return sampleInput(vec2(beam, depthSample) / u_prescanSize);
}

vec4 inverse() {
  vec2 uv = gl_FragCoord.xy / u_prescanSize;
  float theta = (2.0 * uv.x - 1.0) * u_halfAngle;
  float t = lineStart(theta) + u_offset + uv.y * u_prescanExtent.y;
  vec2 p = u_apex + t * vec2(sin(theta), cos(theta));
  vec2 tc = p / u_fanExtent + 0.5;
  if (any(lessThan(tc, vec2(0.0))) || any(greaterThan(tc, vec2(1.0))))
    return vec4(0.0);
  return sampleInput(tc);
}

void main() {
  out_value = u_inverse ? inverse() : forward();
}
