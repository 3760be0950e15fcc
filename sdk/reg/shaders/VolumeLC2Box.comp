#version 450 core
// LC2 of a volume pair (SimilarityMeasureLC2Volume_GPU), step 2: box sums of the ten LC2
// products along one axis (u_axis), radius u_radius, clipped at the border; the first
// pass (u_fromSamples) forms the products from the samples.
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
