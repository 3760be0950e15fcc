// Rates of the hybrid (ray-traced) simulation on OpenCL: 128 lines x 10 elevation rays x 512
// samples through a 256^3 label volume, with one and two passes (multiple reflections 0 and 1),
// and the RF post-processing of one such frame (pulse, noise, TGC, compression, envelope, reject).
//
//   cmake --build --preset default --target velkaron_bench_hybridsimulation && build/bin/velkaron_bench_hybridsimulation

#include "sdk/cl/ClEnvironment.h"
#include "sdk/core/ResourceRepository.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/plugin/Repository_VelkaronUS.h"
#include "us/simulation/UltrasoundSimulationHybrid.h"
#include "us/sweep/UltrasoundSweep.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

using namespace Velkaron;
using namespace Velkaron::US;

namespace {

// Times the simulation in two separate parts, on inputs that setup() builds once and both
// benchmarks share. traceFrames runs computeSlice on frame 0 as a whole, while postProcessing
// passes random samples through three post-processing methods without computing a slice first.
// kLines and kSamples size the frame image as well as the ray tracing parameters and the sample
// buffer, so a change here keeps them in step.
constexpr int kLines = 128, kElevation = 10, kSamples = 512, kSize = 256;

// 256^3 voxels of 0.4 mm: fat, liver and bone layers with a kidney sphere, media as values.
std::unique_ptr<SharedImageSet> labelVolume() {
  auto image = std::make_unique<TypedImage<uint8_t>>(kSize, kSize, kSize);
  image->setSpacing(Eigen::Vector3d::Constant(0.4), true);
  for (int z = 0; z < kSize; ++z)
    for (int y = 0; y < kSize; ++y)
      for (int x = 0; x < kSize; ++x) {
        const double dx = x - 128, dy = y - 150, dz = z - 128;
        // The sphere is tested first and so wins over the layers. Its radius is 30 voxels (30
        // squared is 900), or 12 mm, and with y from 121 to 179 it lies within the layer of y 60
        // to 209. Voxel (128, 150, 128) gets 6, (0, 59, 0) gets 3, (0, 60, 0) gets 11 and (0, 210,
        // 0) gets 13.
        image->at(x, y, z) = dx * dx + dy * dy + dz * dz < 900 ? 6 : y < 60 ? 3 : y < 210 ? 11 : 13;
      }
  auto set = std::make_unique<SharedImageSet>();
  set->setModality(Data::Modality::Label);
  set->add(std::make_shared<SharedImage>(std::move(image)));
  return set;
}

std::unique_ptr<UltrasoundSweep> oneFrame() {
  auto sweep = std::make_unique<UltrasoundSweep>();
  auto image = std::make_unique<TypedImage<uint8_t>>(kLines, kSamples);
  // Dividing the extent by the pixel count keeps the image at 60 x 80 mm whatever the counts are:
  // 60 / 128 = 0.46875 mm across and 80 / 512 = 0.15625 mm down. The geometry below repeats the 60
  // and 80, and its offset of -40 is minus half the depth, so these numbers change together.
  image->setSpacing(Eigen::Vector3d(60.0 / kLines, 80.0 / kSamples, 1), true);
  sweep->add(std::make_shared<SharedImage>(std::move(image)));
  auto tracking = std::make_unique<TrackingSequence>();
  tracking->add(Eigen::Matrix4d::Identity());
  sweep->addTracking(std::move(tracking));
  sweep->setSelection(Selection::fromAll(1));
  auto geometry = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image);
  geometry->setWidth(60);
  geometry->setDepth(80);
  geometry->setOffset(Eigen::Vector2d(0, -40));
  sweep->setFrameGeometry(std::move(geometry));
  return sweep;
}

// The member initialisers run before the constructor body, so both inputs exist before the shaders
// are registered and the context is ensured. The repository is registered by address, so the
// object has to stay alive while resources are looked up.
struct Setup {
  Repository_VelkaronUS shaders;
  std::unique_ptr<SharedImageSet> labels = labelVolume();
  std::unique_ptr<UltrasoundSweep> sweep = oneFrame();
  Setup() {
    Resource::addRepository(&shaders);
    GL::ContextManager::get().ensureLocalContext();
  }
};

// The static is built on the first call. traceFrames checks for OpenCL before it gets here, so a
// skipped run does not pay for the volume.
Setup& setup() {
  static Setup s;
  return s;
}

void traceFrames(benchmark::State& state) {
  if (!ClEnvironment::hasOpenCL()) {
    state.SkipWithError("no OpenCL device");
    return;
  }
  const int passes = static_cast<int>(state.range(0));
  UltrasoundSimulationHybrid algorithm(setup().labels.get(), setup().sweep.get());
  algorithm.setRayTracingParams(kLines, kElevation, kSamples, passes - 1, 1e-6f, 1.0f);
  algorithm.computeSlice(0);  // gradient, noise images and program, built once
  for (auto _ : state)
    algorithm.computeSlice(0);
  state.counters["frames/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
  // Counts the 128 x 10 = 1280 rays of a frame once, also when two passes are traced.
  state.counters["rays/s"] =
      benchmark::Counter(kLines * kElevation, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(std::to_string(passes) + " pass" + (passes > 1 ? "es" : "") + ", " +
                 ClEnvironment::deviceDescription());
}

void postProcessing(benchmark::State& state) {
  UltrasoundSimulationHybrid algorithm(setup().labels.get(), setup().sweep.get());
  algorithm.setRayTracingParams(kLines, kElevation, kSamples, 0, 1e-6f, 1.0f);
  // The fixed seed gives every run the same samples.
  std::mt19937 random(3);
  std::normal_distribution<float> rf(0.0f, 1.0f);
  std::vector<float> frame(static_cast<size_t>(kLines) * kSamples);
  for (float& v : frame)
    v = rf(random);
  std::vector<float> work(frame.size());
  for (auto _ : state) {
    // The stages hand their result on through this one buffer, so it is refilled with the raw
    // samples each time. The copy of 65,536 floats is part of the measured time, but needs no
    // allocation because the sizes match.
    work = frame;
    algorithm.convolvePulse(work.data());
    algorithm.TGC(work.data());
    algorithm.compressAndDetect(work.data());
    benchmark::DoNotOptimize(work.data());
  }
  state.SetLabel("pulse, TGC, compression, envelope (Hilbert 8), reject; ms per frame");
}

}  // namespace

BENCHMARK(traceFrames)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK(postProcessing)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
