#version 450 core
// ImageView3D: a volume ray-cast front to back through its 3D display options. Each fragment's
// ray runs from the near to the far plane (u_clipToTexture: clip to texture coordinates),
// clipped to the texture cube, in steps of half a voxel; the transfer function's opacity is
// per voxel and corrected for the length of ray each sample stands for. The first sample lies
// a fraction of a step into the cube that varies from pixel to pixel (interleaved gradient
// noise of the pixel position, fixed per pixel): rays starting in step would cut every surface
// at the same depths and draw it as rings. Output is premultiplied.
uniform sampler3D u_volume;
uniform sampler2D u_transferFunction;
uniform mat4 u_clipToTexture;
uniform vec2 u_viewportSize;
uniform float u_shift;
uniform float u_scale;
uniform bool u_invert;
uniform float u_alpha;
uniform float u_voxels;
out vec4 out_color;
void main() {
  vec2 ndc = gl_FragCoord.xy / u_viewportSize * 2.0 - 1.0;
  vec4 nearPoint = u_clipToTexture * vec4(ndc, -1.0, 1.0);
  vec4 farPoint = u_clipToTexture * vec4(ndc, 1.0, 1.0);
  vec3 origin = nearPoint.xyz / nearPoint.w;
  vec3 direction = farPoint.xyz / farPoint.w - origin;
  vec3 safe = mix(direction, vec3(1e-9), lessThan(abs(direction), vec3(1e-9)));
  vec3 t0 = -origin / safe;
  vec3 t1 = (vec3(1.0) - origin) / safe;
  vec3 tNear = min(t0, t1);
  vec3 tFar = max(t0, t1);
  float enter = max(max(tNear.x, tNear.y), max(tNear.z, 0.0));
  float leave = min(min(tFar.x, tFar.y), min(tFar.z, 1.0));
  if (leave <= enter)
    discard;
  float stepT = 0.5 / (u_voxels * length(direction));
  float first = enter + stepT * fract(52.9829189 * fract(dot(gl_FragCoord.xy, vec2(0.06711056, 0.00583715))));
  vec4 result = vec4(0.0);
  for (float t = first; t < leave && result.a < 0.995; t += stepT) {
    float c = clamp(texture(u_volume, origin + t * direction).r * u_scale + u_shift, 0.0, 1.0);
    if (u_invert)
      c = 1.0 - c;
    vec4 sample_ = texture(u_transferFunction, vec2(c, 0.5));
    // Each sample stands for the stretch of ray closest to it, the first one also for all of
    // the ray before it: together they cover the ray inside the cube exactly.
    float from = t == first ? enter : t - 0.5 * stepT;
    float voxels = 0.5 * (min(t + 0.5 * stepT, leave) - from) / stepT;
    float a = 1.0 - pow(1.0 - clamp(sample_.a * u_alpha, 0.0, 1.0), voxels);
    result.rgb += (1.0 - result.a) * a * sample_.rgb;
    result.a += (1.0 - result.a) * a;
  }
  out_color = result;
}
