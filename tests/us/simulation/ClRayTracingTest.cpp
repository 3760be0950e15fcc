// The OpenCL ray tracer on PoCL: its tables and sizes, and its traced lines against a CPU
// implementation of the model docs/simulation.md states.

#include "tests/support/TestHelpers.h"
#include "us/simulation/ClRayTracing.h"

#include "sdk/cl/ClEnvironment.h"
#include "sdk/cl/ClImage.h"
#include "sdk/core/Log.h"
#include "sdk/core/ResourceRepository.h"
#include "sdk/lib/TypedImage.h"
#include "us/plugin/Repository_VelkaronUS.h"
#include "us/simulation/ClRayModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace Velkaron::US {
namespace {

using TissueMap = ClRayTracing::TissueMap;

// Medium 0 gets no entry, so CpuTracer keeps a zero row for it. With speckle off, media carry
// default-constructed scatter parameters, which lets the interface test count echoes without
// speckle among them.
TissueMap defaultTissues(bool speckle = true) {
  TissueMap map;
  for (int m = 1; m <= 17; ++m) {
    SimulationMedium medium{AcousticTissueParameters(static_cast<Medium>(m)),
                            speckle ? SimulationParameters(static_cast<Medium>(m)) : SimulationParameters()};
    map[static_cast<Medium>(m)] = medium;
  }
  return map;
}

// ---------------------------------------------------------------------------------------------
// The phantom: 32 x 32 x 60 voxels of 0.5 mm; layers along z of water (0-10 mm), fat (10-18),
// liver (18-26) and bone (26-30), and a kidney sphere of radius 3 mm in the liver at x = 11 mm.
constexpr int kW = 32, kH = 32, kD = 60;
constexpr double kSpacing = 0.5;

// Works on voxel centres, so layer borders fall between voxels: z = 19 has pz 9.75 and is water, z
// = 20 has pz 10.25 and is fat. The sphere is tested first because it replaces the liver around
// it. The returned numbers are Medium values and double as rows of the tissue table.
int phantomMedium(int x, int y, int z) {
  const double px = (x + 0.5) * kSpacing, py = (y + 0.5) * kSpacing, pz = (z + 0.5) * kSpacing;
  if ((px - 11) * (px - 11) + (py - 8) * (py - 8) + (pz - 22) * (pz - 22) < 9)
    return 6;
  return pz < 10 ? 4 : pz < 18 ? 3 : pz < 26 ? 11 : 13;
}

struct Volumes {
  TypedImage<uint8_t> labels{kW, kH, kD};
  TypedImage<float> gradient{kW, kH, kD, 4};
  TypedImage<float> noise0{16, 16, 16};
  TypedImage<float> noise1{16, 16, 16};

  Volumes() {
    labels.setSpacing(Eigen::Vector3d::Constant(kSpacing), true);
    for (int z = 0; z < kD; ++z)
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
          labels.at(x, y, z) = static_cast<uint8_t>(phantomMedium(x, y, z));
    // Clamping repeats the edge voxel, so differences at the volume's faces stay defined and use
    // half the one-sided step.
    auto label = [&](int x, int y, int z) {
      return static_cast<float>(labels.at(std::clamp(x, 0, kW - 1), std::clamp(y, 0, kH - 1), std::clamp(z, 0, kD - 1)));
    };
    for (int z = 0; z < kD; ++z)
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
          // Central differences per voxel, not per millimetre; normalAt divides by the spacing.
          // Between water (4) and fat (3), voxels z = 19 and z = 20 both get 0.5 * (3 - 4) = -0.5
          // along z.
          const float g[3] = {0.5f * (label(x + 1, y, z) - label(x - 1, y, z)),
                              0.5f * (label(x, y + 1, z) - label(x, y - 1, z)),
                              0.5f * (label(x, y, z + 1) - label(x, y, z - 1))};
          for (int c = 0; c < 3; ++c)
            gradient.at(x, y, z, c) = g[c];
          gradient.at(x, y, z, 3) = label(x, y, z);  // the label map itself as its smoothed form
        }
    // The fixed seed makes runs repeatable. Both noise volumes draw in turn from one generator, so
    // changing the order or number of draws changes both.
    std::mt19937 random(42);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    for (int i = 0; i < 16 * 16 * 16; ++i) {
      static_cast<float*>(noise0.data())[i] = uniform(random);
      static_cast<float*>(noise1.data())[i] = uniform(random);
    }
  }
};

struct Settings {
  float signalFreq = 5, noiseSizeScale = 2, noiseIntensityScale = 1, waveWidth = 1, wavePerPulse = 2, sx = 6,
        sy = 3, threshold = 1e-6f, attenuation = 0.1f, focus = 15, smoothness = 6, reflectFactor = 1;
  int runs = 2;
};

// ---------------------------------------------------------------------------------------------
// The model of docs/simulation.md on the CPU, in single precision like the kernel.
struct Ray {
  // par holds the intensity, the first sample, the pass that created the ray (0 for primaries) and
  // a flag that is above 0 for a slot in use. A default Ray is therefore an empty slot.
  int line = 0;
  float pos[3]{}, dir[3]{}, par[4]{};
};

class CpuTracer {
public:
  // Keeps a reference to the volumes, which must outlive the tracer, but copies the settings and
  // the tissue values. Media missing from the map keep zero rows.
  CpuTracer(const Volumes& v, const TissueMap& tissues, const Settings& s, int lines, int perLine, int passes,
            int samples, float depth)
      : out(static_cast<size_t>(lines) * samples, 0.0), m_v(v), m_s(s), m_lines(lines), m_perLine(perLine),
        m_passes(passes), m_samples(samples), m_depth(depth) {
    for (int m = 0; m < 18; ++m) {
      const auto it = tissues.find(static_cast<Medium>(m));
      if (it != tissues.end())
        m_table[m] = {it->second.tissueParameters.speedOfSound, it->second.tissueParameters.impedance,
                      it->second.tissueParameters.attenuation, it->second.simulationParameters.m0,
                      it->second.simulationParameters.m1, it->second.simulationParameters.s0};
    }
    // Sizes the lateral buffer for the widest beam, at the greatest distance from the focus. Depth
    // 30, focus 15, smoothness 6, wave width 1 and noise scale 2 give d = 15 and (225 / 600 + 1) *
    // 2 = 2.75, so 2 taps. With two passes d = 2 * 30 - 15 = 45, and (2025 / 600 + 1) * 2 = 8.75
    // gives 8.
    double d = std::max(static_cast<double>(std::abs(depth - s.focus)), static_cast<double>(s.focus));
    if (passes >= 2)
      d = std::max(d, passes * static_cast<double>(depth) - s.focus);
    m_lateral = std::clamp(static_cast<int>((d * d / (s.smoothness * 100.0) + s.waveWidth) * s.noiseSizeScale), 1, 512);
  }

  // Each primary owns a block of 2^(passes-1) slots and starts in its first one. A pass traces the
  // slots created in the pass before it, and traceRay writes a child half the current stride
  // further on. With three passes the block has 4 slots: the primary in 0 puts its child in 2
  // during pass 1, and that one puts its child in 3 during pass 2. The vector has its full size
  // before tracing, so references into it stay valid while children are written.
  void trace(std::vector<Ray> primaries) {
    const int slotsPerRay = 1 << (m_passes - 1);
    std::vector<Ray> slots(primaries.size() * slotsPerRay);
    for (size_t r = 0; r < primaries.size(); ++r)
      slots[r * slotsPerRay] = primaries[r];
    for (int pass = 1; pass <= m_passes; ++pass)
      for (size_t slot = 0; slot < slots.size(); ++slot) {
        Ray& ray = slots[slot];
        if (ray.par[3] > 0 && static_cast<int>(ray.par[2]) == pass - 1 && slot % (slotsPerRay >> (pass - 1)) == 0)
          traceRay(ray, pass, slots, slot);
      }
  }

  std::vector<double> out;

private:
  // Zero means not given: traceRay falls back to 1540 m/s for a zero speed, makes no interface
  // echo for a zero impedance and no speckle for a zero m0.
  struct Tissue {
    float speed = 0, impedance = 0, attenuation = 0, m0 = 0, m1 = 0, s0 = 0;
  };

  int labelAt(int x, int y, int z) const {
    return m_v.labels.at(std::clamp(x, 0, kW - 1), std::clamp(y, 0, kH - 1), std::clamp(z, 0, kD - 1));
  }
  // Where the eight voxels around p differ: the one of their media nearest to the fourth
  // gradient channel interpolated at p; ties go to the voxel holding p.
  int mediumAt(const float* p) const {
    const float v[3] = {p[0] / static_cast<float>(kSpacing), p[1] / static_cast<float>(kSpacing),
                        p[2] / static_cast<float>(kSpacing)};
    // Written as a negated conjunction so that NaN coordinates also count as outside. Medium 0
    // then selects the zero row of the table.
    if (!(v[0] >= 0 && v[1] >= 0 && v[2] >= 0 && v[0] < kW && v[1] < kH && v[2] < kD))
      return 0;
    const int held = labelAt(static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]));
    int base[3];
    float f[3];
    // Values sit at voxel centres, hence the shift by half a voxel: v = 35.9 lies between voxels
    // 35 and 36 with weight 0.4 on the latter. The base can be -1 at the border, which the
    // clamping below absorbs.
    for (int c = 0; c < 3; ++c) {
      const float lower = std::floor(v[c] - 0.5f);
      base[c] = static_cast<int>(lower);
      f[c] = v[c] - 0.5f - lower;
    }
    int media[8];
    bool uniform = true;
    float smoothed = 0;
    for (int c = 0; c < 8; ++c) {
      const int x = base[0] + (c & 1), y = base[1] + ((c >> 1) & 1), z = base[2] + ((c >> 2) & 1);
      media[c] = labelAt(x, y, z);
      uniform = uniform && media[c] == held;
      smoothed += ((c & 1) ? f[0] : 1 - f[0]) * ((c & 2) ? f[1] : 1 - f[1]) * ((c & 4) ? f[2] : 1 - f[2]) *
                  m_v.gradient.at(std::clamp(x, 0, kW - 1), std::clamp(y, 0, kH - 1), std::clamp(z, 0, kD - 1), 3);
    }
    if (uniform)
      return held;
    // Picks among labels actually present, since an interpolated label number would name an
    // unrelated medium. Between fat (3) and liver (11), v = 35.9 interpolates to 3 * 0.6 + 11 *
    // 0.4 = 6.2, which is nearer to 3, so fat. At the midpoint, 7, both are 4 away and the small
    // penalty on the other label keeps the held one.
    int best = held;
    float nearest = std::abs(held - smoothed);
    for (int c = 0; c < 8; ++c) {
      const float distance = std::abs(media[c] - smoothed) + 1e-3f * std::abs(media[c] - held);
      if (distance < nearest) {
        nearest = distance;
        best = media[c];
      }
    }
    return best;
  }
  // Takes the gradient of the voxel holding p without interpolating and scales it to unit length.
  // A flat neighbourhood gives the zero vector, which the caller has to handle.
  void normalAt(const float* p, float* n) const {
    int voxel[3];
    const int dims[3] = {kW, kH, kD};
    for (int c = 0; c < 3; ++c)
      voxel[c] = std::clamp(static_cast<int>(std::floor(p[c] / static_cast<float>(kSpacing))), 0, dims[c] - 1);
    float len = 0;
    for (int c = 0; c < 3; ++c) {
      n[c] = m_v.gradient.at(voxel[0], voxel[1], voxel[2], c) / static_cast<float>(kSpacing);
      len += n[c] * n[c];
    }
    len = std::sqrt(len);
    for (int c = 0; c < 3; ++c)
      n[c] = len > 1e-6f ? n[c] / len : 0.0f;
  }
  // Periodic index that also works for negative positions: q = -1 with size 16 gives -1 + 16 = 15.
  // For a tiny negative q the float sum rounds to 16 itself, and the clamp keeps that inside the
  // volume.
  static int wrap(float q, int size) {
    return std::clamp(static_cast<int>(q - std::floor(q / size) * size), 0, size - 1);
  }
  // The noise tiles space: at scale 2 a noise voxel is 0.5 mm wide and the pattern repeats every 8
  // mm. Voxels whose density exceeds m0 hold no scatterer, so m0 acts as the share that does.
  float scatterAt(const float* p, const Tissue& t) const {
    int voxel[3];
    for (int c = 0; c < 3; ++c)
      voxel[c] = wrap(p[c] * m_s.noiseSizeScale, 16);
    const float density = m_v.noise1.at(voxel[0], voxel[1], voxel[2]);
    if (density > t.m0)
      return 0.0f;
    // Maps uniform noise from 0..1 to zero mean and unit variance; 1.7320508 is the square root of
    // 3. s0 is thus the standard deviation around m1.
    const float g = (2.0f * m_v.noise0.at(voxel[0], voxel[1], voxel[2]) - 1.0f) * 1.7320508f;
    const float amplitude = t.m1 + t.s0 * g;
    // The lower half of the accepted densities flips the sign, so positive and negative scatterers
    // are about equally frequent and speckle averages out near zero.
    return density < 0.5f * t.m0 ? -amplitude : amplitude;
  }

  // Marches one ray through samples of equal travel time and adds its echoes to its line's column
  // of out. At each sample the interface comes first, then speckle in the new medium, then
  // attenuation and the step. The ray ends at the last sample, at total reflection or when its
  // intensity falls below the threshold. Echoes are scaled by share, so the elevation rays of a
  // line average rather than add up.
  void traceRay(const Ray& ray, int pass, std::vector<Ray>& slots, size_t slot) {
    const float c0 = 1540.0f, dz = m_depth / m_samples, share = 1.0f / m_perLine;
    float pos[3] = {ray.pos[0], ray.pos[1], ray.pos[2]};
    float dir[3] = {ray.dir[0], ray.dir[1], ray.dir[2]};
    normalise(dir);
    float intensity = ray.par[0];
    bool split = false;
    // Starting from the medium at the origin means the first sample raises no interface echo. This
    // also holds for a child, which starts at the position where its parent was reflected.
    int previous = mediumAt(pos);
    Tissue before = m_table[previous];
    const float elevation[3] = {0, 1, 0};
    float lateral[3];
    lateralOf(dir, elevation, lateral);
    for (int k = std::max(static_cast<int>(ray.par[1]), 0); k < m_samples; ++k) {
      const int medium = mediumAt(pos);
      const Tissue t = m_table[medium];
      const float speed = t.speed > 0 ? t.speed : c0;
      double& target = out[static_cast<size_t>(k) * m_lines + ray.line];
      // Both impedances must be positive: crossing into or out of a medium without table values
      // makes no echo, and the divisor below cannot be zero.
      if (medium != previous && before.impedance > 0 && t.impedance > 0) {
        // The squared amplitude coefficient is the reflected share of the intensity: impedances 1
        // and 3 give r = 0.5 and reflection 0.25, leaving 0.75 to travel on.
        const float r = (t.impedance - before.impedance) / (t.impedance + before.impedance);
        const float reflection = r * r;
        float n[3];
        normalAt(pos, n);
        // Without a usable gradient the surface is taken to face the ray, so the cosine is 1 and
        // the ray goes straight on.
        if (n[0] == 0 && n[1] == 0 && n[2] == 0)
          for (int c = 0; c < 3; ++c)
            n[c] = -dir[c];
        // The gradient points towards the higher label number, which says nothing about the ray's
        // side. The normal is turned against the ray, so the cosine is not negative and the mirror
        // and refraction formulas below hold.
        if (dot(n, dir) > 0)
          for (float& c : n)
            c = -c;
        const float cosIncidence = -dot(n, dir);
        target += intensity * reflection * cosIncidence * m_s.reflectFactor * share;
        // A ray has room for one child per pass, so its first strong enough interface takes the
        // slot and later ones add just their echo. In the last pass no slot remains.
        if (!split && pass < m_passes && intensity * reflection * m_s.reflectFactor > m_s.threshold) {
          Ray& child = slots[slot + ((1 << (m_passes - 1)) >> pass)];
          child.line = ray.line;
          // Mirror reflection about the normal: dir (0, 0, 1) meeting n (0, 0, -1) has cosine 1
          // and becomes (0, 0, -1).
          for (int c = 0; c < 3; ++c) {
            child.pos[c] = pos[c];
            child.dir[c] = dir[c] + 2.0f * cosIncidence * n[c];
          }
          const float par[4] = {intensity * reflection * m_s.reflectFactor, static_cast<float>(k),
                                static_cast<float>(pass), 1.0f};
          std::copy(par, par + 4, child.par);
          split = true;
        }
        // Must follow the echo and the child, which both use the intensity arriving at the
        // interface.
        intensity *= 1.0f - reflection;
        // Snell's law in vector form, with eta the ratio of the new speed to the old. At sin2 >= 1
        // there is no transmitted ray, so the march stops; the echo and the child are already
        // stored by then.
        const float eta = speed / (before.speed > 0 ? before.speed : c0);
        const float sin2 = eta * eta * (1.0f - cosIncidence * cosIncidence);
        if (sin2 >= 1.0f)
          break;
        for (int c = 0; c < 3; ++c)
          dir[c] = eta * dir[c] + (eta * cosIncidence - std::sqrt(1.0f - sin2)) * n[c];
        normalise(dir);
        // The beam's lateral axis is perpendicular to the direction and has to follow every bend.
        lateralOf(dir, elevation, lateral);
      }
      if (t.m0 > 0) {
        float sum = 0.0f;
        if (m_s.runs > 0) {
          // The beam is narrowest at the focus and widens with the squared distance from it. With
          // the default settings sigmaL is 1 / 3 mm at 15 mm depth and (225 / 600 + 1) / 3 = 0.46
          // mm at the start.
          const float fromFocus = k * dz - m_s.focus;
          const float sigmaL = (fromFocus * fromFocus / (100.0f * m_s.smoothness) + m_s.waveWidth) / m_s.sy;
          for (int b = 0; b < m_lateral; ++b) {
            // Taps lie one noise voxel apart and symmetric about the ray: two taps at scale 2 sit
            // at -0.25 and +0.25 mm.
            const float v = (b - 0.5f * (m_lateral - 1)) / m_s.noiseSizeScale;
            if (std::abs(v) > 3.0f * sigmaL)
              continue;
            const float lateralWeight = std::exp(-v * v / (2.0f * sigmaL * sigmaL));
            float p[3];
            for (int c = 0; c < 3; ++c)
              p[c] = pos[c] + lateral[c] * v;
            sum += lateralWeight * scatterAt(p, t);
          }
          // Divides by the root of the sum of squared Gaussian weights, with 1.7724539 the square
          // root of pi. Independent scatterers then keep the same spread whatever the beam width.
          // The floor of 1 stops a very narrow beam from being amplified.
          sum /= std::sqrt(std::max(sigmaL * m_s.noiseSizeScale * 1.7724539f, 1.0f));
        } else {
          sum = scatterAt(pos, t);
        }
        target += intensity * sum * m_s.noiseIntensityScale * share;
      }
      // Samples are equal in time, so the distance covered depends on the medium: at dz = 0.15 mm,
      // water at 1492 m/s advances 0.1453 mm. This is what shifts echoes away from their geometric
      // depth.
      const float step = dz * speed / c0;
      // The factor 2 covers the way there and back, and step / 10 turns millimetres into
      // centimetres. The loss is applied as an amplitude ratio, so 20 dB leaves a tenth.
      const float lossDb = 2.0f * t.attenuation * m_s.signalFreq * (step / 10.0f) * m_s.attenuation;
      intensity *= std::pow(10.0f, -lossDb / 20.0f);
      if (intensity < m_s.threshold)
        break;
      for (int c = 0; c < 3; ++c)
        pos[c] += dir[c] * step;
      previous = medium;
      before = t;
    }
  }

  static float dot(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
  static void normalise(float* v) {
    const float len = std::sqrt(dot(v, v));
    for (int c = 0; c < 3; ++c)
      v[c] /= len;
  }
  // Unit cross product of d and e: a ray along z with elevation along y gives (-1, 0, 0). When the
  // two are parallel the result is zero and all lateral taps read the same point.
  static void lateralOf(const float* d, const float* e, float* l) {
    l[0] = d[1] * e[2] - d[2] * e[1];
    l[1] = d[2] * e[0] - d[0] * e[2];
    l[2] = d[0] * e[1] - d[1] * e[0];
    const float len = std::sqrt(dot(l, l));
    for (int c = 0; c < 3; ++c)
      l[c] = len > 1e-6f ? l[c] / len : 0.0f;
  }

  const Volumes& m_v;
  Settings m_s;
  int m_lines, m_perLine, m_passes, m_samples;
  float m_depth;
  int m_lateral = 1;
  // Indexed directly by label, so labels must stay within 0..17.
  Tissue m_table[18];
};

// ---------------------------------------------------------------------------------------------

class ClRayTracingTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!ClEnvironment::hasOpenCL())
      VELKARON_SKIP_WITHOUT_DEVICE() << "No OpenCL device: " << ClEnvironment::deviceDescription();
    Resource::addRepository(&m_shaders);
  }
  // The repository is registered by address, so it is removed before the fixture destroys it.
  void TearDown() override { Resource::removeRepository(&m_shaders); }

  Repository_VelkaronUS m_shaders;
};

constexpr int kLines = 8, kPerLine = 2, kSamples = 200;
constexpr float kDepth = 30.0f;

// Lines along z at x = 2 .. 14 mm, elevation rays 1 mm apart along y.
std::vector<Ray> primaryRays() {
  std::vector<Ray> rays;
  for (int i = 0; i < kLines; ++i)
    for (int j = 0; j < kPerLine; ++j) {
      Ray ray;
      ray.line = i;
      // Starts at the centre of the first voxel layer, which leaves 9.75 mm of water before the
      // fat. The elevation rays at y = 7.5 and 8.5 lie on either side of the sphere's centre at y
      // = 8.
      const float p[3] = {2.0f + 12.0f * i / (kLines - 1), 7.5f + j, 0.25f};
      std::copy(p, p + 3, ray.pos);
      ray.dir[2] = 1.0f;
      const float par[4] = {1, 0, 0, 1};
      std::copy(par, par + 4, ray.par);
      rays.push_back(ray);
    }
  return rays;
}

// Mirrors traceOnCpu: same rays, start parameters and elevation axis, so differences come from the
// tracing itself. Buffers and parameters are set before compute, and the images stay alive until
// the result is read. The -1 prefill makes values that were not written stand out.
std::vector<float> traceOnDevice(const Volumes& v, const TissueMap& tissues, const Settings& s, int passes) {
  ClRayModel model(kLines * kPerLine, passes, kLines, kSamples, kDepth, 1540.0);
  const std::vector<Ray> rays = primaryRays();
  for (size_t r = 0; r < rays.size(); ++r)
    model.setRay(static_cast<int>(r), rays[r].line, {rays[r].pos[0], rays[r].pos[1], rays[r].pos[2]},
                 {rays[r].dir[0], rays[r].dir[1], rays[r].dir[2]}, {1, 0, 0, 1});
  model.elevationAxis = {0, 1, 0};
  ClImage labels(ClImage::Image, ClImage::ReadOnly, v.labels);
  ClImage gradient(ClImage::Image, ClImage::ReadOnly, v.gradient);
  ClImage noise0(ClImage::Image, ClImage::ReadOnly, v.noise0);
  ClImage noise1(ClImage::Image, ClImage::ReadOnly, v.noise1);
  ClRayTracing tracer(model, tissues);
  EXPECT_TRUE(tracer.hasProgram());
  tracer.setBuffers(&labels, &gradient, &noise0, &noise1);
  tracer.setSimulationParam(s.threshold, s.signalFreq, s.noiseSizeScale, s.noiseIntensityScale, s.waveWidth,
                            s.wavePerPulse, s.sx, s.sy, s.attenuation, s.focus, s.smoothness, s.reflectFactor, s.runs);
  tracer.compute(passes);
  std::vector<float> out(kLines * kSamples, -1.0f);
  EXPECT_TRUE(tracer.result(out.data()));
  return out;
}

std::vector<double> traceOnCpu(const Volumes& v, const TissueMap& tissues, const Settings& s, int passes) {
  CpuTracer cpu(v, tissues, s, kLines, kPerLine, passes, kSamples, kDepth);
  cpu.trace(primaryRays());
  return cpu.out;
}

// Tolerance: every value within 0.2 % of the frame's largest value of the CPU value at its
// sample or a neighbouring one (a step that lands on a voxel border may cross it one sample
// apart in the two implementations); line sums within 1 %.
void expectAgreement(const std::vector<float>& device, const std::vector<double>& cpu) {
  double largest = 0;
  for (double value : cpu)
    largest = std::max(largest, std::abs(value));
  // Two all-zero results would otherwise agree and pass.
  ASSERT_GT(largest, 0.0);
  int mismatches = 0;
  for (int k = 0; k < kSamples; ++k)
    for (int j = 0; j < kLines; ++j) {
      double best = 1e30;
      for (int d = -1; d <= 1; ++d)
        if (k + d >= 0 && k + d < kSamples)
          best = std::min(best, std::abs(device[k * kLines + j] - cpu[(k + d) * kLines + j]));
      if (best > 2e-3 * largest)
        ++mismatches;
    }
  // Allows 0.5 % outliers, 8 of the 1600 samples.
  EXPECT_LE(mismatches, kLines * kSamples / 200) << "samples outside the tolerance";
  for (int j = 0; j < kLines; ++j) {
    double sumDevice = 0, sumCpu = 0;
    for (int k = 0; k < kSamples; ++k) {
      // Sums magnitudes because speckle has both signs and would cancel. The 1e-9 keeps the
      // tolerance above zero for a line without echoes.
      sumDevice += std::abs(device[k * kLines + j]);
      sumCpu += std::abs(cpu[k * kLines + j]);
    }
    EXPECT_NEAR(sumDevice, sumCpu, 0.01 * sumCpu + 1e-9) << "line " << j;
  }
}

TEST_F(ClRayTracingTest, TracedLinesAgreeWithTheModelOnTheCpu) {
  const Volumes volumes;
  const TissueMap tissues = defaultTissues();
  // Zero runs reads a single scatterer per sample, two runs the lateral beam. Two passes add the
  // reflected child rays.
  for (int runs : {0, 2}) {
    for (int passes : {1, 2}) {
      SCOPED_TRACE("sub-runs " + std::to_string(runs) + ", passes " + std::to_string(passes));
      Settings s;
      s.runs = runs;
      expectAgreement(traceOnDevice(volumes, tissues, s, passes), traceOnCpu(volumes, tissues, s, passes));
    }
  }
}

TEST_F(ClRayTracingTest, InterfaceEchoesLieWhereTheSpeedsOfSoundPutThem) {
  const Volumes volumes;
  const TissueMap tissues = defaultTissues(false);
  Settings s;
  const std::vector<float> out = traceOnDevice(volumes, tissues, s, 1);
  const double dz = kDepth / kSamples, c0 = 1540;
  // Converts each layer's thickness to its equivalent at 1540 m/s, because samples count time.
  // Divided by dz = 0.15 mm, the interfaces are expected near samples 67.1, 123.0 and 176.3.
  const double water = 9.75 * c0 / 1492, fat = 8.0 * c0 / 1470, liver = 8.0 * c0 / 1540;
  const double expected[3] = {water / dz, (water + fat) / dz, (water + fat + liver) / dz};
  // Line 0 (x = 2 mm) misses the kidney sphere: its only echoes are the three interfaces.
  std::vector<int> echoes;
  for (int k = 0; k < kSamples; ++k)
    if (out[k * kLines] > 1e-6f)
      echoes.push_back(k);
  ASSERT_EQ(echoes.size(), 3u) << "echo samples: " << ::testing::PrintToString(echoes);
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(echoes[i], expected[i], 1.0) << "interface " << i;
  // Reflection coefficients: water/fat small, liver/bone large.
  EXPECT_LT(out[echoes[0] * kLines], out[echoes[2] * kLines]);
  // Line 5 (x = 10.57 mm) crosses the kidney sphere: more echoes in the liver.
  int kidneyEchoes = 0;
  // The margin of one sample excludes the fat/liver and liver/bone echoes. A count of 2 also
  // requires both elevation rays to enter the sphere on one sample and leave it on one sample.
  for (int k = 0; k < kSamples; ++k)
    if (out[k * kLines + 5] > 1e-6f && k > expected[1] + 1 && k < expected[2] - 1)
      ++kidneyEchoes;
  EXPECT_EQ(kidneyEchoes, 2);
}

TEST_F(ClRayTracingTest, TablesSizesAndParameterBuffers) {
  // Slots: 2^(P-1) per primary ray.
  EXPECT_EQ(RayModel(1280, 1, 128, 512, 100, 1540).capacity, 1280);
  RayModel three(1280, 3, 128, 512, 100, 1540);
  // Three passes need 4 slots per ray, 1280 * 4 = 5120. Ray 5 therefore starts at slot 20, and
  // slot 21 stays zero, which marks it as empty.
  EXPECT_EQ(three.capacity, 5120);
  three.setRay(5, 0, {1, 2, 3}, {0, 0, 1}, {1, 0, 0, 1});
  EXPECT_EQ(three.positions[20], (std::array<float, 3>{1, 2, 3}));
  EXPECT_EQ(three.parameters[21], (std::array<float, 4>{0, 0, 0, 0}));
  three.setCurrentPass(3);
  EXPECT_EQ(three.activeRayCount, 5120);
  // 1280 * 2^15 would be 41,943,040 slots; the constructor refuses instead of allocating.
  EXPECT_THROW(RayModel(1280, 16, 128, 512, 100, 1540), std::length_error);

  // Buffer sizes from the tissues: bone at 3600 m/s gives A = 14, a map of water only A = 6.
  TissueMap tissues = defaultTissues();
  ClRayModel model(1280, 1, 128, 512, 100, 1540);
  ClRayTracing tracer(model, tissues);
  tracer.setSimulationParam(1e-6f, 2, 4, 1, 2, 2, 6, 3, 0.1f, 40, 6, 1, 2);
  EXPECT_EQ(tracer.axialBufferSize(), 14);
  // Same formula as in CpuTracer: depth 100 and focus 40 give d = 60, and (3600 / 600 + 2) * 4 =
  // 32.
  EXPECT_EQ(tracer.lateralBufferSize(1), 32);
  TissueMap slow;
  slow[Medium::Water] = {AcousticTissueParameters(Medium::UndefinedMedium, "slow", 1500, 1, 0), {}};
  ClRayTracing slowTracer(model, slow);
  slowTracer.setSimulationParam(1e-6f, 2, 4, 1, 2, 2, 6, 3, 0.1f, 40, 6, 1, 2);
  EXPECT_EQ(slowTracer.axialBufferSize(), 6);
  // Zero frequency or smoothness: bounded sizes, and compute refuses.
  slowTracer.setSimulationParam(1e-6f, 0, 4, 1, 2, 2, 6, 3, 0.1f, 40, 0, 1, 2);
  EXPECT_EQ(slowTracer.axialBufferSize(), 512);
  EXPECT_EQ(slowTracer.lateralBufferSize(1), 512);

  // A map without medium 0 gives a zero first row and one note; the tables go up as given.
  Volumes volumes;
  ClImage labels(ClImage::Image, ClImage::ReadOnly, volumes.labels);
  ClImage gradient(ClImage::Image, ClImage::ReadOnly, volumes.gradient);
  ClImage noise0(ClImage::Image, ClImage::ReadOnly, volumes.noise0);
  ClImage noise1(ClImage::Image, ClImage::ReadOnly, volumes.noise1);
  tracer.setBuffers(&labels, &gradient, &noise0, &noise1);
  Log::Capture capture;
  tracer.compute(1);
  EXPECT_EQ(capture.count(Log::Debug, "", "Unused tissue type 0 detected in buffer"), 1u);
  const std::vector<float>& table = tracer.tissueTable();
  ASSERT_EQ(table.size(), 18u * 8u);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(table[i], 0.0f);
  // Rows have 8 columns and follow the medium number: row 11 is liver, with the speed of sound in
  // column 0 and m0 in column 3.
  EXPECT_EQ(table[8 * 11 + 0], 1540.0f);
  EXPECT_EQ(table[8 * 11 + 3], SimulationParameters(Medium::Liver).m0);
  EXPECT_EQ(tracer.workSize(), 2560u);
  EXPECT_EQ(tracer.defines(), "#define CONVOLUTION\n");  // the sizes are arguments: one program for any setting
  std::vector<unsigned int> integers(7);
  tracer.intParamBuffer()->read(integers.data());
  EXPECT_EQ(integers, (std::vector<unsigned int>{128, 1, 1, 512, 10, 1, 18}));
  std::vector<float> floats(17);
  tracer.floatParamBuffer()->read(floats.data());
  EXPECT_EQ(floats, tracer.floatParameters());
  EXPECT_EQ(floats[0], 1540.0f);
  EXPECT_EQ(floats[16], 1.0f);
  // No rays were set: the output is all zero.
  std::vector<float> out(128 * 512, -1.0f);
  // The -1 prefill proves that the zeros checked next were written by result().
  ASSERT_TRUE(tracer.result(out.data()));
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
  // Without an output (never computed), result() is false.
  ClRayTracing fresh(model, tissues);
  EXPECT_FALSE(fresh.result(out.data()));
}

}  // namespace
}  // namespace Velkaron::US
