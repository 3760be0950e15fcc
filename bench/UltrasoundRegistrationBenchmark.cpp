// Rates of the ultrasound registration: volume LC2 evaluations per second on a 128^3 pair, on
// the GPU (compute shaders) and on the CPU, and the time of each pass of a recovery.
//
//   cmake --preset default -B build -DVELKARON_BUILD_BENCHMARKS=ON
//   cmake --build build --target velkaron_bench_ultrasoundregistration
//   build/bin/velkaron_bench_ultrasoundregistration

#include "bench/BenchmarkGl.h"
#include "sdk/core/Pose.h"
#include "sdk/core/ResourceRepository.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/VolumeSimilarity.h"
#include "tests/support/PhantomPair.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>

using namespace Velkaron;
using namespace Velkaron::US;

namespace {

std::unique_ptr<SharedImage> cube(int n, double spacing, double phase) {
  auto image = std::make_unique<TypedImage<float>>(n, n, n);
  image->setSpacing(Eigen::Vector3d::Constant(spacing), true);
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x)
        image->at(x, y, z) = static_cast<float>(100 + 40 * std::sin(0.2 * x + phase) * std::cos(0.15 * y) +
                                                20 * std::sin(0.3 * z) + ((x * 7 + y * 13 + z) % 11));
  return std::make_unique<SharedImage>(std::move(image));
}

void lc2Evaluations(benchmark::State& state) {
  const bool gpu = state.range(0) == 1;
  const std::unique_ptr<SharedImage> ct = cube(128, 1.0, 0.0), us = cube(128, 1.0, 0.4);
  us->setMatrix(Pose::eulerToMat(Eigen::Vector3d(2, 1, 0), Eigen::Vector3d(1, 2, 3)));
  if (!Bench::makeGlContextCurrent(state))
    return;
  VolumeSimilarity measure;
  measure.useGPU = gpu;
  measure.setImages(us.get(), ct.get());
  measure.compute();  // uploads and program builds before timing
  for (auto _ : state)
    benchmark::DoNotOptimize(measure.compute().value);
  state.SetLabel(gpu ? "GPU, patch radius 3" : "CPU, patch radius 3");
  state.counters["evaluations/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
}
BENCHMARK(lc2Evaluations)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

/// One recovery of an 8 mm, 5 degree offset, pass by pass (translation search, local rigid).
void recoveryPasses(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  if (!Bench::makeGlContextCurrent(state))
    return;
  Bench::addPluginShaders();
  for (auto _ : state) {
    Velkaron::Testing::PhantomPair pair = Velkaron::Testing::makePhantomPair(false, 15);
    const Eigen::Matrix4d centre = pair.sweep->matrix(7);
    pair.sweep->setRegistration(centre * Pose::eulerToMat(Eigen::Vector3d(5, -4, 5), Eigen::Vector3d(3, 2.5, -3)) *
                                centre.inverse());
    UltrasoundRegistrationAlgorithm reg(*pair.sweep, *pair.volume, nullptr);
    reg.transformationMode = mode;
    reg.compute();
    benchmark::DoNotOptimize(reg.status());
  }
}
BENCHMARK(recoveryPasses)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
