#include "sdk/gl/BuiltinShaders.h"

namespace Velkaron::GL {

namespace {

// Covers the viewport with GL::FullscreenSquare (attribute 0: position in -1..1).
constexpr const char* fullscreenVert = R"(#version 450 core
layout(location = 0) in vec3 in_position;
void main() {
  gl_Position = vec4(in_position, 1.0);
}
)";

// GlSharpenFilter: one pass of the separable box blur, along u_direction; texels beyond the
// border repeat the edge. u_gain scales the mean.
constexpr const char* sharpenFilterBlurFrag = R"(#version 450 core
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
)";

// SimilarityMeasureLC2_GPU: LC2 of the patch around each pixel of u_first (channels: intensity,
// gradient, ultrasound, weight), fitted in double precision exactly as LC2::patchValue does;
// the ultrasound comes from u_second at the pixel's normalised centre when u_hasSecond.
// Writes (value * weight, weight, value, entered).
constexpr const char* lc2Frag = R"(#version 450 core
uniform sampler2D u_first;
uniform sampler2D u_second;
uniform bool u_hasSecond;
uniform int u_patchSize;
out vec4 out_color;
bool enters(vec4 p, float u) {
  return !isnan(p.x) && !isinf(p.x) && !isnan(p.y) && !isinf(p.y) && !isnan(u) && !isinf(u) && p.w > 0.0;
}
float ultrasound(ivec2 pixel, vec4 p, vec2 size) {
  return u_hasSecond ? texture(u_second, (vec2(pixel) + 0.5) / size).r : p.z;
}
void main() {
  ivec2 pixel = ivec2(gl_FragCoord.xy);
  ivec2 size = textureSize(u_first, 0);
  vec4 centre = texelFetch(u_first, pixel, 0);
  if (!enters(centre, ultrasound(pixel, centre, vec2(size)))) {
    out_color = vec4(0.0);
    return;
  }
  int half_ = u_patchSize / 2;
  ivec2 p0 = max(ivec2(0), pixel - half_);
  ivec2 p1 = min(size, pixel - half_ + u_patchSize);
  double n = 0.0, si = 0.0, sg = 0.0, su = 0.0, sii = 0.0, sig = 0.0, siu = 0.0, sgg = 0.0, sgu = 0.0, suu = 0.0;
  for (int y = p0.y; y < p1.y; ++y)
    for (int x = p0.x; x < p1.x; ++x) {
      vec4 p = texelFetch(u_first, ivec2(x, y), 0);
      float uf = ultrasound(ivec2(x, y), p, vec2(size));
      if (!enters(p, uf))
        continue;
      double i = double(p.x), g = double(p.y), u = double(uf);
      n += 1.0; si += i; sg += g; su += u;
      sii += i * i; sig += i * g; siu += i * u; sgg += g * g; sgu += g * u; suu += u * u;
    }
  double value = 0.0, weight = 0.0;
  if (n >= 3.0) {
    double cii = sii - si * si / n, cig = sig - si * sg / n, ciu = siu - si * su / n;
    double cgg = sgg - sg * sg / n, cgu = sgu - sg * su / n, cuu = suu - su * su / n;
    double tolerance = 1e-10;
    if (cuu > tolerance * max(1e-12, suu) && cuu > 1e-12) {
      double explained = 0.0;
      double det = cii * cgg - cig * cig;
      if (cii > 1e-12 && cgg > 1e-12 && det > tolerance * cii * cgg) {
        double a = (cgg * ciu - cig * cgu) / det;
        double b = (cii * cgu - cig * ciu) / det;
        explained = a * ciu + b * cgu;
      } else if (cii >= cgg && cii > 1e-12) {
        explained = ciu * ciu / cii;
      } else if (cgg > 1e-12) {
        explained = cgu * cgu / cgg;
      }
      value = clamp(explained / cuu, 0.0, 1.0);
      weight = sqrt(cuu / n);
    }
  }
  out_color = vec4(float(value * weight), float(weight), float(value), 1.0);
}
)";

// LC2 of a volume pair (SimilarityMeasureLC2Volume_GPU), step 1: one invocation per voxel of
// the first volume samples the second at the voxel's position, moved by the second volume's
// deformation (include "deform"), in the float arithmetic of VolumePairSampler.
constexpr const char* volumeLc2SampleComp = R"(#version 450 core
layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer FirstValues { vec2 firstValues[]; };
layout(std430, binding = 1) writeonly buffer Samples { vec4 samples[]; };
layout(std430, binding = 2) readonly buffer SecondValues { vec2 secondValues[]; };
uniform ivec3 u_firstSize;
uniform ivec3 u_secondSize;
uniform mat4 u_firstPixelToSecondTex;
uniform vec3 u_secondSpacing;
float at(ivec3 p) { return secondValues[(p.z * u_secondSize.y + p.y) * u_secondSize.x + p.x].x; }
float trilinear(vec3 p) {
  vec3 top = vec3(u_secondSize - 1);
  p = clamp(p, vec3(0.0), top);
  ivec3 p0 = min(ivec3(p), max(u_secondSize - 2, ivec3(0)));
  ivec3 p1 = min(p0 + 1, u_secondSize - 1);
  vec3 f = p - vec3(p0);
  float c00 = at(ivec3(p0.x, p0.y, p0.z)) * (1.0 - f.x) + at(ivec3(p1.x, p0.y, p0.z)) * f.x;
  float c10 = at(ivec3(p0.x, p1.y, p0.z)) * (1.0 - f.x) + at(ivec3(p1.x, p1.y, p0.z)) * f.x;
  float c01 = at(ivec3(p0.x, p0.y, p1.z)) * (1.0 - f.x) + at(ivec3(p1.x, p0.y, p1.z)) * f.x;
  float c11 = at(ivec3(p0.x, p1.y, p1.z)) * (1.0 - f.x) + at(ivec3(p1.x, p1.y, p1.z)) * f.x;
  float c0 = c00 * (1.0 - f.y) + c10 * f.y;
  float c1 = c01 * (1.0 - f.y) + c11 * f.y;
  return c0 * (1.0 - f.z) + c1 * f.z;
}
void main() {
  int count = u_firstSize.x * u_firstSize.y * u_firstSize.z;
  int i = int(gl_GlobalInvocationID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x + gl_GlobalInvocationID.x);
  if (i >= count)
    return;
  ivec3 voxel = ivec3(i % u_firstSize.x, (i / u_firstSize.x) % u_firstSize.y, i / (u_firstSize.x * u_firstSize.y));
  vec2 first = firstValues[i];
  vec4 s = vec4(0.0, 0.0, first.x, 0.0);
  vec3 tc = (u_firstPixelToSecondTex * vec4(vec3(voxel), 1.0)).xyz;
#ifdef IMAGE_DEFORM
  tc = deform_deformTexCoord(tc);
#endif
  vec3 p = tc * vec3(u_secondSize) - 0.5;
  vec3 top = vec3(u_secondSize - 1);
  if (!isnan(first.x) && !isinf(first.x) && all(greaterThanEqual(p, vec3(0.0))) && all(lessThanEqual(p, top))) {
    float value = trilinear(p);
    float gx = (trilinear(p + vec3(1, 0, 0)) - trilinear(p - vec3(1, 0, 0))) / (2.0 * u_secondSpacing.x);
    float gy = (trilinear(p + vec3(0, 1, 0)) - trilinear(p - vec3(0, 1, 0))) / (2.0 * u_secondSpacing.y);
    float gz = (trilinear(p + vec3(0, 0, 1)) - trilinear(p - vec3(0, 0, 1))) / (2.0 * u_secondSpacing.z);
    float gradient = sqrt(gx * gx + gy * gy + gz * gz);
    ivec3 nearest = ivec3(floor(p + 0.5));
    bool maskIn = secondValues[(nearest.z * u_secondSize.y + nearest.y) * u_secondSize.x + nearest.x].y > 0.5;
    bool finite = !isnan(value) && !isinf(value) && !isnan(gradient) && !isinf(gradient);
    s = vec4(value, gradient, first.x, (maskIn && finite) ? first.y : 0.0);
  }
  samples[i] = s;
}
)";

// Step 2: box sums of the ten LC2 products along one axis (u_axis), radius u_radius, clipped
// at the border; the first pass (u_fromSamples) forms the products from the samples.
constexpr const char* volumeLc2BoxComp = R"(#version 450 core
layout(local_size_x = 64) in;
layout(std430, binding = 1) readonly buffer Samples { vec4 samples[]; };
layout(std430, binding = 3) readonly buffer SumsIn { double sumsIn[]; };
layout(std430, binding = 4) writeonly buffer SumsOut { double sumsOut[]; };
uniform ivec3 u_size;
uniform int u_axis;
uniform int u_radius;
uniform bool u_fromSamples;
bool enters(vec4 s) {
  return s.w > 0.0 && !isnan(s.x) && !isinf(s.x) && !isnan(s.y) && !isinf(s.y) && !isnan(s.z) && !isinf(s.z);
}
void main() {
  int count = u_size.x * u_size.y * u_size.z;
  int i = int(gl_GlobalInvocationID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x + gl_GlobalInvocationID.x);
  if (i >= count)
    return;
  ivec3 pos = ivec3(i % u_size.x, (i / u_size.x) % u_size.y, i / (u_size.x * u_size.y));
  int stride = u_axis == 0 ? 1 : (u_axis == 1 ? u_size.x : u_size.x * u_size.y);
  int t0 = max(0, pos[u_axis] - u_radius), t1 = min(u_size[u_axis] - 1, pos[u_axis] + u_radius);
  double sum[10] = double[10](0.0lf, 0.0lf, 0.0lf, 0.0lf, 0.0lf, 0.0lf, 0.0lf, 0.0lf, 0.0lf, 0.0lf);
  for (int t = t0; t <= t1; ++t) {
    int j = i + (t - pos[u_axis]) * stride;
    if (u_fromSamples) {
      vec4 s = samples[j];
      if (!enters(s))
        continue;
      double iv = double(s.x), g = double(s.y), u = double(s.z);
      sum[0] += 1.0lf; sum[1] += iv; sum[2] += g; sum[3] += u; sum[4] += iv * iv;
      sum[5] += iv * g; sum[6] += iv * u; sum[7] += g * g; sum[8] += g * u; sum[9] += u * u;
    } else {
      for (int k = 0; k < 10; ++k)
        sum[k] += sumsIn[j * 10 + k];
    }
  }
  for (int k = 0; k < 10; ++k)
    sumsOut[i * 10 + k] = sum[k];
}
)";

// Step 3: every entering voxel's patch value v and weight s (LC2::patchValue) as (v s W, s W).
constexpr const char* volumeLc2PatchComp = R"(#version 450 core
layout(local_size_x = 64) in;
layout(std430, binding = 1) readonly buffer Samples { vec4 samples[]; };
layout(std430, binding = 3) readonly buffer Sums { double sums[]; };
layout(std430, binding = 5) writeonly buffer Weighted { dvec2 weighted[]; };
uniform int u_count;
void main() {
  int i = int(gl_GlobalInvocationID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x + gl_GlobalInvocationID.x);
  if (i >= u_count)
    return;
  vec4 smp = samples[i];
  bool enters = smp.w > 0.0 && !isnan(smp.x) && !isinf(smp.x) && !isnan(smp.y) && !isinf(smp.y) &&
                !isnan(smp.z) && !isinf(smp.z);
  dvec2 result = dvec2(0.0lf, -1.0lf);
  double n = sums[i * 10];
  if (enters) {
    result.y = 0.0lf;
    if (n >= 3.0lf) {
      double s0 = sums[i * 10 + 1], s1 = sums[i * 10 + 2], s2 = sums[i * 10 + 3];
      double sii = sums[i * 10 + 4] - s0 * s0 / n, sig = sums[i * 10 + 5] - s0 * s1 / n;
      double siu = sums[i * 10 + 6] - s0 * s2 / n, sgg = sums[i * 10 + 7] - s1 * s1 / n;
      double sgu = sums[i * 10 + 8] - s1 * s2 / n, suu = sums[i * 10 + 9] - s2 * s2 / n;
      double tolerance = 1e-10lf;
      if (suu > tolerance * max(1e-12lf, sums[i * 10 + 9]) && suu > 1e-12lf) {
        double explained = 0.0lf;
        double det = sii * sgg - sig * sig;
        if (sii > 1e-12lf && sgg > 1e-12lf && det > tolerance * sii * sgg) {
          double a = (sgg * siu - sig * sgu) / det;
          double b = (sii * sgu - sig * siu) / det;
          explained = a * siu + b * sgu;
        } else if (sii >= sgg && sii > 1e-12lf) {
          explained = siu * siu / sii;
        } else if (sgg > 1e-12lf) {
          explained = sgu * sgu / sgg;
        }
        double value = clamp(explained / suu, 0.0lf, 1.0lf);
        double weight = sqrt(suu / n) * double(smp.w);
        result = dvec2(value * weight, weight);
      }
    }
  }
  weighted[i] = result;
}
)";

// GlSeparableConvolutionFilter: one pass along u_direction with the weights u_weights[0..2r];
// texels beyond the border repeat the edge.
constexpr const char* separableConvolutionFrag = R"(#version 450 core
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
)";

// GlGradient: central differences of channel 0 (edges repeated), (gx, gy, gz, |g|) * u_scale.
constexpr const char* gradientFrag = R"(#version 450 core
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
)";

// GlNoiseFilter: independent uniform values in [u_minimum, u_maximum) per pixel and channel,
// from an integer hash (PCG) of the pixel's position, its channel and the seed.
constexpr const char* noiseFrag = R"(#version 450 core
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
)";

// GlDenseDeformation as a frame deformation: the displacement field (frame millimetres, x and y
// in channels 0 and 1) moves the texture coordinate by displacement / frame size.
constexpr const char* denseDeformationGlh = R"(uniform sampler2D INCLUDE_NAMEField;
uniform vec2 INCLUDE_NAMESize;
vec2 INCLUDE_NAME_deformTexCoord(vec2 tc, int layer) {
  return tc + texture(INCLUDE_NAMEField, tc).xy / INCLUDE_NAMESize;
}
)";

// ImageView3D: a volume ray-cast front to back through its 3D display options. Each fragment's
// ray runs from the near to the far plane (u_clipToTexture: clip to texture coordinates),
// clipped to the texture cube, in steps of half a voxel; the transfer function's opacity is
// per voxel and corrected for the step. Output is premultiplied.
constexpr const char* volumeRaycastFrag = R"(#version 450 core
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
  vec4 result = vec4(0.0);
  for (float t = enter + 0.5 * stepT; t < leave && result.a < 0.995; t += stepT) {
    float c = clamp(texture(u_volume, origin + t * direction).r * u_scale + u_shift, 0.0, 1.0);
    if (u_invert)
      c = 1.0 - c;
    vec4 sample_ = texture(u_transferFunction, vec2(c, 0.5));
    float a = 1.0 - pow(1.0 - clamp(sample_.a * u_alpha, 0.0, 1.0), 0.5);
    result.rgb += (1.0 - result.a) * a * sample_.rgb;
    result.a += (1.0 - result.a) * a;
  }
  out_color = result;
}
)";

// Writes one slice of an explicit mask. The mask include is defined by the program under the
// name "mask" (GlMask contract); the target is an unsigned normalised 8-bit image, so the
// mask value v is written as v / 255 to store the byte v.
constexpr const char* explicitMaskFrag = R"(#version 450 core
uniform float u_slice;
out vec4 out_mask;
void main() {
  float value = mask_maskValue(vec3(gl_FragCoord.xy, u_slice + 0.5), vec4(0.0));
  out_mask = vec4(clamp(value, 0.0, 255.0) / 255.0, 0.0, 0.0, 1.0);
}
)";

// IntensityMask's include (GlMask contract). Integer values arrive normalised; scaled back,
// rounded and clamped to the type's range they are the values the image stores.
constexpr const char* intensityMaskGlh = R"(
uniform float INCLUDE_NAMEMaskedValue;
uniform bool INCLUDE_NAMEMaskedIsNan;
uniform float INCLUDE_NAMENormalization;
uniform bool INCLUDE_NAMEIntegerValues;
uniform vec2 INCLUDE_NAMEValueRange;
float INCLUDE_NAME_maskValue(vec3 pixel, vec4 value) {
  if (INCLUDE_NAMEMaskedIsNan)
    return isnan(value.r) ? 0.0 : 1.0;
  float stored = value.r * INCLUDE_NAMENormalization;
  if (INCLUDE_NAMEIntegerValues)
    stored = clamp(round(stored), INCLUDE_NAMEValueRange.x, INCLUDE_NAMEValueRange.y);
  return stored == INCLUDE_NAMEMaskedValue ? 0.0 : 1.0;
}
)";

// CroppingMask's include (GlMask contract): pixel centres sit at index + 0.5, so a pixel is
// inside when its centre lies between the first inside index and one past the last.
constexpr const char* croppingMaskGlh = R"(
uniform vec3 INCLUDE_NAMECropLower;
uniform vec3 INCLUDE_NAMECropUpper;
float INCLUDE_NAME_maskValue(vec3 pixel, vec4 value) {
  return all(greaterThan(pixel, INCLUDE_NAMECropLower)) && all(lessThan(pixel, INCLUDE_NAMECropUpper)) ? 1.0 : 0.0;
}
)";

// GlPolarToCartesian: prescan (beam x sample) to fan image and back; the mapping is described
// in GlPolarToCartesian.h. Positions in fan-image millimetres, origin at the image centre.
constexpr const char* polarToCartesianFrag = R"(#version 450 core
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
)";

// The stand-in for the fixed-function pipeline (GL::FixedFunctionPipeline). Attribute 1 is a
// colour or a texture coordinate, whichever the shader selection reads.
constexpr const char* fixedFunctionPipelineVert = R"(#version 450 core
layout(location = 0) in vec3 in_position;
layout(location = 1) in vec4 in_attribute1;
uniform mat4 u_modelViewMatrix;
uniform mat4 u_projectionMatrix;
uniform float u_pointSize;
uniform vec4 u_viewport;
out vec4 v_color;
out vec4 v_texCoord;
noperspective out vec2 v_windowPosition;
flat out vec2 v_lineAnchor;
void main() {
  gl_Position = u_projectionMatrix * u_modelViewMatrix * vec4(in_position, 1.0);
  gl_PointSize = u_pointSize;
  v_color = in_attribute1;
  v_texCoord = in_attribute1;
  // Window position for stippled lines: the pattern runs from the segment's provoking vertex.
  v_windowPosition = (gl_Position.xy / gl_Position.w * 0.5 + 0.5) * u_viewport.zw + u_viewport.xy;
  v_lineAnchor = v_windowPosition;
}
)";

// Selection 0: the uniform colour; 1: the vertex colour; 2: the texture times the colour.
// Smooth points are discs whose edge fades over about one pixel. Stippled lines drop the
// fragments whose bit of the 16-bit pattern is 0; bit k covers window pixels
// [k * factor, (k + 1) * factor) of the distance from the segment's provoking vertex.
constexpr const char* fixedFunctionPipelineFrag = R"(#version 450 core
in vec4 v_color;
in vec4 v_texCoord;
noperspective in vec2 v_windowPosition;
flat in vec2 v_lineAnchor;
uniform int u_shaderSelection;
uniform vec4 u_color;
uniform bool u_pointSmooth;
uniform sampler2D u_texture;
uniform int u_stipplePattern;
uniform int u_stippleFactor;
out vec4 out_color;
void main() {
  if (u_stipplePattern != 0xFFFF) {
    int bit = int(floor(length(v_windowPosition - v_lineAnchor) / float(u_stippleFactor))) % 16;
    if (((u_stipplePattern >> bit) & 1) == 0)
      discard;
  }
  vec4 color = u_color;
  if (u_shaderSelection == 1)
    color = v_color;
  else if (u_shaderSelection == 2)
    color = texture(u_texture, v_texCoord.xy) * u_color;
  if (u_pointSmooth) {
    float r = length(gl_PointCoord * 2.0 - 1.0);
    float coverage = 1.0 - smoothstep(1.0 - 2.0 * fwidth(r), 1.0, r);
    if (coverage <= 0.0)
      discard;
    color.a *= coverage;
  }
  out_color = color;
}
)";

// Fades a compounded volume (GL::ImageProgram over its layers) towards the background near the
// border of the region its sweeps cover. "distanceMap" holds, per voxel, the distance in mm to
// the nearest voxel no frame reached (0 there); from "borderSize" mm inside the region on the
// volume keeps its value, towards the border it fades linearly to "backgroundIntensity" (in the
// GL range of the volume, as the compounding cleared it).
constexpr const char* sweepCompoundingDistanceBlendingFrag = R"(#version 450 core
uniform sampler3D inputImage;
uniform sampler3D distanceMap;
uniform float borderSize;
uniform float backgroundIntensity;
uniform float u_slice;
out vec4 out_value;
void main() {
  ivec3 voxel = ivec3(ivec2(gl_FragCoord.xy), int(u_slice));
  vec4 value = texelFetch(inputImage, voxel, 0);
  float distance = texelFetch(distanceMap, voxel, 0).r;
  float weight = borderSize > 0.0 ? clamp(distance / borderSize, 0.0, 1.0) : 1.0;
  out_value = mix(vec4(backgroundIntensity), value, weight);
}
)";

// Draws geometry given in model coordinates (attribute 0) with "_projectionMatrix" (model to
// clip space) and passes attribute 1 on as v_texCoord (components the buffer lacks read as 0).
// Reconstruction passes draw a plane with its world position in attribute 1, so that every
// fragment knows where in the world it lies.
constexpr const char* reductionVert = R"(#version 450 core
layout(location = 0) in vec3 in_position;
layout(location = 1) in vec4 in_texCoord;
uniform mat4 _projectionMatrix;
out vec3 v_texCoord;
void main() {
  v_texCoord = in_texCoord.xyz;
  gl_Position = _projectionMatrix * vec4(in_position, 1.0);
}
)";

// GlSliceRendererImage: a slice rectangle given in world millimetres (attribute 0) drawn with
// the view's matrices; every fragment carries its world position.
constexpr const char* sliceRendererImageVert = R"(#version 450 core
layout(location = 0) in vec3 in_position;
uniform mat4 u_projectionMatrix;
uniform mat4 u_modelViewMatrix;
out vec3 v_world;
void main() {
  v_world = in_position;
  gl_Position = u_projectionMatrix * u_modelViewMatrix * vec4(in_position, 1.0);
}
)";

// GlSliceRendererImage: the image's value at the fragment's world position, mapped by the
// display arguments (DisplayOptions2d: c = v * scale + shift, inverted, gamma, colour map).
// Positions outside the image (texture coordinate outside 0..1 on any axis; for a 2D image
// outside the slab of its one slice) are discarded, so what the caller cleared to stays. A
// volume with a deformation is read where the deformation's include "deform" says
// (Deformation, volumes), and a read outside the volume is discarded too.
constexpr const char* sliceRendererImageFrag = R"(#version 450 core
in vec3 v_world;
#ifdef IMAGE_3D
uniform sampler3D u_image;
#else
uniform sampler2D u_image;
#endif
uniform mat4 u_worldToTexture;
uniform int u_channels;
uniform float shift;
uniform float scale;
uniform bool invert;
uniform float gamma;
uniform float alpha;
uniform int useColormap;
uniform sampler2D colormap;
out vec4 out_value;
void main() {
  vec3 tc = (u_worldToTexture * vec4(v_world, 1.0)).xyz;
  if (any(lessThan(tc, vec3(0.0))) || any(greaterThan(tc, vec3(1.0))))
    discard;
#if defined(IMAGE_3D) && defined(IMAGE_DEFORM)
  // The volume's deformation: where its image is read for the drawn point.
  tc = deform_deformTexCoord(tc);
  if (any(lessThan(tc, vec3(0.0))) || any(greaterThan(tc, vec3(1.0))))
    discard;
#endif
#ifdef IMAGE_3D
  vec4 v = texture(u_image, tc);
#else
  vec4 v = texture(u_image, tc.xy);
#endif
  if (u_channels == 1)
    v = vec4(v.rrr, 1.0);
  else if (u_channels < 4)
    v.a = 1.0;
  vec3 c = v.rgb * scale + shift;
  if (invert)
    c = 1.0 - c;
  if (gamma != 1.0)
    c = pow(max(c, vec3(0.0)), vec3(gamma));
  float a = u_channels == 4 ? v.a * alpha : alpha;
  if (useColormap != 0) {
    vec4 mapped = texture(colormap, vec2(clamp(c.r, 0.0, 1.0), 0.5));
    c = mapped.rgb;
    a *= mapped.a;
  }
  out_value = vec4(c, a);
}
)";

// Programs anywhere may name these sources, so they are served from the moment the library
// is loaded.
[[maybe_unused]] const BuiltinShaders& registeredAtLoad = BuiltinShaders::instance();

// OrderIndependentTransparency: composites the fragments collected per pixel far to near
// ("over" on straight colours) and writes the premultiplied result, which the caller blends
// over the framebuffer with (ONE, ONE_MINUS_SRC_ALPHA). Of longer lists the nearest
// OIT_MAX_LAYERS fragments are kept.
// The walk must end whatever the list holds: a node linked to itself ends it, and it takes at
// most "oitCapacity" steps. On the software rasteriser some invocations in the pixel blocks
// along the view's diagonal found node 0 linked to itself; unbounded, they spun until the
// rasteriser's loop limit, which cut the loop short for the whole block, and those blocks
// showed only their nearest layer.
constexpr const char* oitResolveFrag = R"(#version 450 core
layout(r32ui) uniform readonly uimage2D oitHeads;
struct OitNode { vec4 color; float depth; uint next; uint pad0; uint pad1; };
layout(std430) readonly buffer OitNodes { OitNode oitNodes[]; };
// Opaque objects drawn after the layers were stored: layers at or behind them are hidden.
uniform bool useSceneDepth;
uniform sampler2D sceneDepth;
uniform int oitCapacity;
out vec4 out_color;
void main() {
  vec4 colors[OIT_MAX_LAYERS];
  float depths[OIT_MAX_LAYERS];
  int count = 0;
  float opaqueDepth = useSceneDepth ? texelFetch(sceneDepth, ivec2(gl_FragCoord.xy), 0).r : 2.0;
  uint node = imageLoad(oitHeads, ivec2(gl_FragCoord.xy)).r;
  for (uint steps = 0u; node != 0xffffffffu && steps < uint(oitCapacity); ++steps) {
    OitNode n = oitNodes[node];
    node = n.next == node ? 0xffffffffu : n.next;
    if (n.depth >= opaqueDepth)
      continue;
    if (count < OIT_MAX_LAYERS) {
      colors[count] = n.color;
      depths[count] = n.depth;
      ++count;
    } else {
      int farthest = 0;
      for (int i = 1; i < OIT_MAX_LAYERS; ++i)
        if (depths[i] > depths[farthest])
          farthest = i;
      if (n.depth < depths[farthest]) {
        colors[farthest] = n.color;
        depths[farthest] = n.depth;
      }
    }
  }
  if (count == 0)
    discard;
  // Insertion sort, far (large depth) first.
  for (int i = 1; i < count; ++i) {
    vec4 c = colors[i];
    float d = depths[i];
    int j = i - 1;
    while (j >= 0 && depths[j] < d) {
      colors[j + 1] = colors[j];
      depths[j + 1] = depths[j];
      --j;
    }
    colors[j + 1] = c;
    depths[j + 1] = d;
  }
  vec4 result = vec4(0.0);
  for (int i = 0; i < count; ++i)
    result = vec4(colors[i].rgb * colors[i].a, colors[i].a) + (1.0 - colors[i].a) * result;
  out_color = result;
}
)";

}  // namespace

const BuiltinShaders& BuiltinShaders::instance() {
  // Never destroyed: programs may be built until the process ends.
  static const BuiltinShaders* shaders = [] {
    const auto* s = new BuiltinShaders();
    Resource::addRepository(s);
    return s;
  }();
  return *shaders;
}

BuiltinShaders::BuiltinShaders() {
  m_sources = {{"Fullscreen.vert", fullscreenVert},
               {"SharpenFilterBlur.frag", sharpenFilterBlurFrag},
               {"VolumeRaycast.frag", volumeRaycastFrag},
               {"ExplicitMask.frag", explicitMaskFrag},
               {"IntensityMask.glh", intensityMaskGlh},
               {"CroppingMask.glh", croppingMaskGlh},
               {"PolarToCartesian.frag", polarToCartesianFrag},
               {"FixedFunctionPipeline.vert", fixedFunctionPipelineVert},
               {"FixedFunctionPipeline.frag", fixedFunctionPipelineFrag},
               {"SliceRendererImage.vert", sliceRendererImageVert},
               {"SliceRendererImage.frag", sliceRendererImageFrag},
               {"OitResolve.frag", oitResolveFrag},
               // The SDK's algorithm shaders, asked for by their full names.
               {"VelkaronLib/GL/GlReduction.vert", reductionVert},
               {"VelkaronLib/GL/GlSweepCompoundingDistanceBlending.frag", sweepCompoundingDistanceBlendingFrag},
               {"VelkaronReg/LC2.frag", lc2Frag},
               {"VelkaronReg/VolumeLC2Sample.comp", volumeLc2SampleComp},
               {"VelkaronReg/VolumeLC2Box.comp", volumeLc2BoxComp},
               {"VelkaronReg/VolumeLC2Patch.comp", volumeLc2PatchComp},
               {"SeparableConvolution.frag", separableConvolutionFrag},
               {"Gradient.frag", gradientFrag},
               {"Noise.frag", noiseFrag},
               {"DenseDeformation.glh", denseDeformationGlh}};
}

bool BuiltinShaders::contains(const std::string_view& name) const {
  return m_sources.find(name) != m_sources.end();
}

std::optional<ByteBuffer> BuiltinShaders::query(const std::string_view& name) const {
  const auto it = m_sources.find(name);
  if (it == m_sources.end())
    return std::nullopt;
  return ByteBuffer(ByteBufferView(it->second.data(), it->second.size()));
}

}  // namespace Velkaron::GL
