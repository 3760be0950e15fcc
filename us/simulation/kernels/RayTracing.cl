// Ray-traced ultrasound through a volume of acoustic media (docs/simulation.md, "Hybrid
// ultrasound simulation"). One work item per ray and convolution sub-run: it marches the ray
// in steps of one sample of echo time, adds what its medium scatters (blurred across the beam
// with CONVOLUTION; the pulse along the beam is applied to the traced lines afterwards) and
// what interfaces reflect to the ray's scanline, refracts at interfaces and, before the last
// pass, leaves the reflected ray of its first interface in a free slot for the next pass.

#pragma OPENCL FP_CONTRACT OFF
#pragma OPENCL EXTENSION cl_khr_int64_base_atomics : enable

#define TISSUE_ROW 8

__constant sampler_t voxelSampler = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_NEAREST;
__constant sampler_t smoothSampler = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_LINEAR;

typedef struct {
  float speed;
  float impedance;
  float attenuation;
  float m0;
  float m1;
  float s0;
} Tissue;

Tissue tissueOf(__global const float* table, int medium, int mediumCount) {
  Tissue t = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  if (medium < 0 || medium >= mediumCount)
    return t;
  __global const float* row = table + medium * TISSUE_ROW;
  t.speed = row[0];
  t.impedance = row[1];
  t.attenuation = row[2];
  t.m0 = row[3];
  t.m1 = row[4];
  t.s0 = row[5];
  return t;
}

// The medium at `pos` (millimetres from the volume's corner); 0 outside the volume. Media are
// smoothed below the voxel grid: where the eight voxels around `pos` do not all hold one
// medium, the one of them whose number lies nearest to the smoothed label map there (the
// gradient volume's fourth channel, interpolated) wins, so that a tilted boundary runs
// straight instead of in voxel steps. A tie (within a thousandth of the gap between two
// media) goes to the voxel that holds `pos`.
// `cell` remembers the last cell of eight voxels that held one medium (its corner in xyz, the
// medium in w; w < 0: none), so that a ray reads the labels again only when it leaves it.
int mediumAt(__read_only image3d_t labels, __read_only image3d_t gradient, float3 pos, float3 spacing, int4* cell) {
  const float3 v = pos / spacing;
  const int4 size = (int4)(get_image_width(labels), get_image_height(labels), get_image_depth(labels), 1);
  if (!(v.x >= 0.0f && v.y >= 0.0f && v.z >= 0.0f && v.x < (float)size.x && v.y < (float)size.y &&
        v.z < (float)size.z))
    return 0;
  const int3 base = convert_int3(floor(v - 0.5f));
  if (cell->w >= 0 && cell->x == base.x && cell->y == base.y && cell->z == base.z)
    return cell->w;
  const int held = (int)(read_imagef(labels, voxelSampler, (int4)((int)v.x, (int)v.y, (int)v.z, 0)).x * 255.0f + 0.5f);
  int media[8];
  bool uniform = true;
  for (int c = 0; c < 8; ++c) {
    const int3 corner = base + (int3)(c & 1, (c >> 1) & 1, (c >> 2) & 1);
    media[c] = (int)(read_imagef(labels, voxelSampler, (int4)(corner, 0)).x * 255.0f + 0.5f);
    uniform = uniform && media[c] == held;
  }
  *cell = (int4)(base, uniform ? held : -1);
  if (uniform)
    return held;
  const float smoothed = read_imagef(gradient, smoothSampler, (float4)(v, 0.0f)).w;
  int best = held;
  float nearest = fabs((float)held - smoothed);
  for (int c = 0; c < 8; ++c) {
    // Nearer by a thousandth of the gap: a point on a voxel face keeps its voxel's medium.
    const float distance = fabs((float)media[c] - smoothed) + 1e-3f * fabs((float)(media[c] - held));
    if (distance < nearest) {
      nearest = distance;
      best = media[c];
    }
  }
  return best;
}

// The surface normal at `pos` in millimetre space: the label gradient (per voxel step) over the
// spacing; (0, 0, 0) where the gradient vanishes.
float3 normalAt(__read_only image3d_t gradient, float3 pos, float3 spacing) {
  const float3 v = pos / spacing;
  const int4 size = (int4)(get_image_width(gradient), get_image_height(gradient), get_image_depth(gradient), 1);
  const int4 voxel = (int4)(clamp((int)floor(v.x), 0, size.x - 1), clamp((int)floor(v.y), 0, size.y - 1),
                            clamp((int)floor(v.z), 0, size.z - 1), 0);
  const float3 g = read_imagef(gradient, voxelSampler, voxel).xyz / spacing;
  const float len = length(g);
  return len > 1e-6f ? g / len : (float3)(0.0f);
}

// The value of a noise volume (`size` voxels, x fastest) nearest to the normalised coordinate
// `at`, the volume repeating through space: what an image read through a sampler with
// normalised coordinates, CLK_ADDRESS_REPEAT and CLK_FILTER_NEAREST gives, read from a plain
// buffer (a read through a sampler costs several times as much on a CPU device, and the tracer
// reads the noise at every step and tap). A coordinate that is not finite reads voxel 0.
float noiseAt(__global const float* noise, int4 size, float3 at) {
  const float3 u = (at - floor(at)) * convert_float3(size.xyz);
  int3 i = convert_int3(floor(u));
  i = select(i, i - size.xyz, i > size.xyz - 1);
  i = clamp(i, (int3)(0), size.xyz - 1);
  return noise[((size_t)i.z * size.y + i.y) * size.x + i.x];
}

// The scatterer at `pos`: present where the second noise volume is at most m0, with the
// amplitude m1 + s0 × g, g the first noise volume's value scaled to zero mean and unit variance.
// Half the scatterers (the lower half of the densities that make one) echo with the opposite
// sign: echoes of scatterers at random depths within a wavelength arrive in random phase, so
// their sum is speckle rather than a constant level. `noiseStep` is noiseSizeScale over the
// second noise volume's size: the volumes repeat through space.
float scatterAt(__global const float* noise0, int4 size0, __global const float* noise1, int4 size1, float3 pos,
                float3 noiseStep, Tissue t) {
  const float3 at = pos * noiseStep;
  const float density = noiseAt(noise1, size1, at);
  if (density > t.m0)
    return 0.0f;
  float amplitude = t.m1;
  if (t.s0 != 0.0f)  // most media have scatterers of one strength: one read less
    amplitude += t.s0 * (2.0f * noiseAt(noise0, size0, at) - 1.0f) * 1.7320508f;
  return density < 0.5f * t.m0 ? -amplitude : amplitude;
}

// Adds `value` to an RF sample held in fixed point (`value` times `scale`, the host's choice
// for the frame): integer sums do not depend on the order in which the rays of a line arrive,
// so one input traces to the same RF in every run, as float sums would not.
void addToSample(volatile __global long* target, float value, float scale) {
  atom_add(target, convert_long_sat_rte(value * scale));
}

// The Gaussian's width (in noise samples) across the beam at sample `k`: the beam widens with
// the distance from the focus.
float lateralSigma(int k, float sampleSpacing, __global const float* floatParams) {
  const float waveWidth = floatParams[8];
  const float sy = floatParams[10];
  const float focus = floatParams[14];
  const float smoothness = floatParams[15];
  const float fromFocus = (float)k * sampleSpacing - focus;
  const float beamWidth = fromFocus * fromFocus / (100.0f * smoothness) + waveWidth;
  return beamWidth / sy;
}

// The weight of lateral tap `b` at sample `k` of every ray: a Gaussian as wide as the beam at
// that depth, or -1 for a tap beyond three of its widths (it adds less than a hundredth and the
// tracer skips it). The weights are the same for all rays of a frame, so they are worked out
// once per frame (one work item per sample and tap, k × lateralTaps + b; items beyond
// samples × lateralTaps do nothing) rather than once per ray and step.
__kernel void lateralWeights(__global float* weights, __global const unsigned int* intParams,
                             __global const float* floatParams, int lateralTaps) {
  const int samples = (int)intParams[3];
  const size_t item = get_global_id(0);
  if (lateralTaps < 1 || item >= (size_t)samples * (size_t)lateralTaps)
    return;
  const int k = (int)(item / (size_t)lateralTaps);
  const int b = (int)(item % (size_t)lateralTaps);
  const float depth = floatParams[1];
  const float noiseScale = floatParams[6];
  const float sigmaL = lateralSigma(k, depth / (float)samples, floatParams);
  const float reach = 3.0f * sigmaL;
  const float v = ((float)b - 0.5f * (float)(lateralTaps - 1)) / noiseScale;
  weights[k * lateralTaps + b] = fabs(v) > reach ? -1.0f : exp(-v * v / (2.0f * sigmaL * sigmaL));
}

__kernel void raytracing(unsigned int workSize, __read_only image3d_t labelBuffer,
                         __read_only image3d_t gradientBuffer, __global const float* noiseBuffer0,
                         __global const float* noiseBuffer1, __global const float* tissueBuffer,
                         __global long* outputBuffer, __global unsigned int* rayIndex, __global float4* rayPos,
                         __global float4* rayDir, __global float4* rayPar, __global const float* spacingBuffer,
                         __global const unsigned int* intParams, __global const float* floatParams,
                         __global const float* lateralWeights, int lateralTaps, int4 noiseSize0,
                         int4 noiseSize1, float outputScale) {
  const unsigned int gid = get_global_id(0);
  if (gid >= workSize)
    return;
  const int lines = (int)intParams[0];
  const int pass = (int)intParams[1];
  const int passes = (int)intParams[2];
  const int samples = (int)intParams[3];
  const int raysPerLine = max((int)intParams[4], 1);
  const int mediumCount = (int)intParams[6];
  const float c0 = floatParams[0];
  const float depth = floatParams[1];
  const float3 elevationAxis = (float3)(floatParams[2], floatParams[3], floatParams[4]);
  const float frequency = floatParams[5];
  const float noiseScale = floatParams[6];
  const float noiseIntensity = floatParams[7];
  const float sx = floatParams[9];
  const float threshold = floatParams[11];
  const float wavesPerPulse = floatParams[12];
  const float attenuationScale = floatParams[13];
  const float reflectFactor = floatParams[16];
  const float3 spacing = (float3)(spacingBuffer[0], spacingBuffer[1], spacingBuffer[2]);
  const float3 noiseStep = noiseScale / convert_float3(noiseSize1.xyz);

  // Work item -> ray of this pass -> slot.
  const unsigned int active = (unsigned int)(lines * raysPerLine) << (pass - 1);
  const unsigned int runs = max(workSize / max(active, 1u), 1u);
  const unsigned int ray = gid / runs;
  const unsigned int run = gid % runs;
  if (ray >= active)
    return;
  const unsigned int slotsPerRay = 1u << (passes - 1);
  const unsigned int primary = ray >> (pass - 1);
  const unsigned int offset = ray & ((1u << (pass - 1)) - 1u);
  const unsigned int slot = primary * slotsPerRay + offset * (slotsPerRay >> (pass - 1));
  const float4 parameters = rayPar[slot];
  // Traced in pass p: alive rays born in pass p - 1 (primary rays in pass 1).
  if (parameters.w <= 0.0f || (int)parameters.z != pass - 1)
    return;

  const unsigned int line = rayIndex[slot];
  if ((int)line >= lines)
    return;
  float3 pos = rayPos[slot].xyz;
  float3 dir = rayDir[slot].xyz;
  if (length(dir) <= 0.0f)
    return;
  dir = normalize(dir);
  float intensity = parameters.x;
  const int firstSample = max((int)parameters.y, 0);
  const float sampleSpacing = depth / (float)samples;
  const float share = 1.0f / (float)raysPerLine;
  bool split = false;

  int4 cell = (int4)(0, 0, 0, -1);
  int previous = mediumAt(labelBuffer, gradientBuffer, pos, spacing, &cell);
  Tissue before = tissueOf(tissueBuffer, previous, mediumCount);
  // The loss over one step depends on the medium alone (its attenuation and speed): it is
  // worked out again only where the medium changes.
  int lossMedium = -1;
  float stepLoss = 1.0f;

#ifdef CONVOLUTION
  float3 lateral = cross(dir, elevationAxis);
  lateral = length(lateral) > 1e-6f ? normalize(lateral) : (float3)(0.0f);
#endif

  for (int k = firstSample; k < samples; ++k) {
    const int medium = mediumAt(labelBuffer, gradientBuffer, pos, spacing, &cell);
    const Tissue t = tissueOf(tissueBuffer, medium, mediumCount);
    const float speed = t.speed > 0.0f ? t.speed : c0;
    volatile __global long* target = outputBuffer + k * lines + line;

    // Interface: reflect part of the intensity back, split off the reflected ray, refract.
    if (medium != previous && before.impedance > 0.0f && t.impedance > 0.0f) {
      const float r = (t.impedance - before.impedance) / (t.impedance + before.impedance);
      const float reflection = r * r;
      float3 n = normalAt(gradientBuffer, pos, spacing);
      if (length(n) == 0.0f)
        n = -dir;
      if (dot(n, dir) > 0.0f)
        n = -n;
      const float cosIncidence = -dot(n, dir);
      if (run == 0)
        addToSample(target, intensity * reflection * cosIncidence * reflectFactor * share, outputScale);
      if (!split && pass < passes && intensity * reflection * reflectFactor > threshold) {
        if (run == 0) {
          const unsigned int child = slot + (slotsPerRay >> pass);
          rayIndex[child] = line;
          rayPos[child] = (float4)(pos, 0.0f);
          rayDir[child] = (float4)(dir + 2.0f * cosIncidence * n, 0.0f);
          rayPar[child] = (float4)(intensity * reflection * reflectFactor, (float)k, (float)pass, 1.0f);
        }
        split = true;
      }
      intensity *= 1.0f - reflection;
      const float speedBefore = before.speed > 0.0f ? before.speed : c0;
      const float eta = speed / speedBefore;
      const float sin2 = eta * eta * (1.0f - cosIncidence * cosIncidence);
      if (sin2 >= 1.0f)
        break;  // total reflection: nothing goes on
      dir = normalize(eta * dir + (eta * cosIncidence - sqrt(1.0f - sin2)) * n);
#ifdef CONVOLUTION
      lateral = cross(dir, elevationAxis);
      lateral = length(lateral) > 1e-6f ? normalize(lateral) : (float3)(0.0f);
#endif
    }

    // Scattering of the medium.
    if (t.m0 > 0.0f) {
#ifdef CONVOLUTION
      // Across the beam: the taps of this depth (lateralWeights), those beyond the beam
      // skipped. The sum is divided by the Gaussian's norm, so that speckle keeps its strength
      // where the beam widens.
      const float sigmaL = lateralSigma(k, sampleSpacing, floatParams);
      __global const float* weightsHere = lateralWeights + k * lateralTaps;
      float sum = 0.0f;
      for (int b = (int)run; b < lateralTaps; b += (int)runs) {
        const float lateralWeight = weightsHere[b];
        if (lateralWeight == -1.0f)
          continue;
        const float v = ((float)b - 0.5f * (float)(lateralTaps - 1)) / noiseScale;
        sum += lateralWeight *
               scatterAt(noiseBuffer0, noiseSize0, noiseBuffer1, noiseSize1, pos + lateral * v, noiseStep, t);
      }
      sum /= sqrt(max(sigmaL * noiseScale * 1.7724539f, 1.0f));
#else
      const float sum =
          run == 0 ? scatterAt(noiseBuffer0, noiseSize0, noiseBuffer1, noiseSize1, pos, noiseStep, t) : 0.0f;
#endif
      if (sum != 0.0f)
        addToSample(target, intensity * sum * noiseIntensity * share, outputScale);
    }

    // Attenuation over the step (there and back), then the step of one sample of echo time.
    const float step = sampleSpacing * speed / c0;
    if (medium != lossMedium) {
      const float lossDb = 2.0f * t.attenuation * frequency * (step / 10.0f) * attenuationScale;
      stepLoss = pow(10.0f, -lossDb / 20.0f);
      lossMedium = medium;
    }
    intensity *= stepLoss;
    if (intensity < threshold)
      break;
    pos += dir * step;
    previous = medium;
    before = t;
  }
}
