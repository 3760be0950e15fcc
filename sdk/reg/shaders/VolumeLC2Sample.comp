#version 450 core
// LC2 of a volume pair (SimilarityMeasureLC2Volume_GPU), step 1: one invocation per voxel of
// the first volume samples the second at the voxel's position, moved by the second volume's
// deformation (include "deform"), in the float arithmetic of VolumePairSampler.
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
