#version 450 core
// LC2 of a volume pair (SimilarityMeasureLC2Volume_GPU), step 3: every entering
// voxel's patch value v and weight s (LC2::patchValue) as (v s W, s W).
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
