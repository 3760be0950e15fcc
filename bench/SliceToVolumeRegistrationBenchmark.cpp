// Cost evaluations per second of the slice-to-volume registration as the ultrasound
// registration runs it (50 frames, downsampling 2): LC2 and NCC, scored on the GPU and on the
// CPU, on a CT phantom and a sweep cut from it.
//
//   cmake --preset default -B build -DVELKARON_BUILD_BENCHMARKS=ON
//   cmake --build build --target velkaron_bench_slicetovolume && build/bin/velkaron_bench_slicetovolume

#include "bench/BenchmarkGl.h"
#include "sdk/core/ResourceRepository.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/reg/Optimizer.h"
#include "tests/support/PhantomPair.h"
#include "us/registration/SliceToVolumeRegistrationAlgorithm.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace Velkaron;
using namespace Velkaron::US;

namespace {

constexpr int kFrames = 50;

void costEvaluations(benchmark::State& state) {
  if (!Bench::makeGlContextCurrent(state))
    return;
  Bench::addPluginShaders();
  const int measure = static_cast<int>(state.range(0));
  const bool gpu = state.range(1) != 0;
  Testing::PhantomPair pair = Testing::makePhantomPair(false, kFrames);
  SliceToVolumeRegistrationAlgorithm registration(pair.volume.get(), pair.sweep.get());
  registration.setSimilarityMeasure(measure);
  registration.setSimGPU(gpu);
  registration.setDownsampling(2);
  registration.setMaxFrames(50);
  registration.setSingleFrame(false);
  registration.setOptimizer(registration.createDefaultOptimizer());
  registration.defineReferenceState();
  std::vector<double> x(24, 0.0);
  x[21] = 50.0;
  registration.evaluate(24, x.data(), nullptr);  // builds the programs and targets once
  double step = 0.0;
  for (auto _ : state) {
    x[0] = step;  // a new pose every time, as an optimiser asks
    step = step > 2.0 ? 0.0 : step + 0.1;
    benchmark::DoNotOptimize(registration.evaluate(24, x.data(), nullptr));
    glFinish();
  }
  if (registration.status() != 0)
    state.SkipWithError("the evaluation failed");
  state.counters["evaluations/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(std::string(measure == 4 ? "LC2" : "NCC") + (gpu ? ", GPU" : ", CPU") + ", 50 frames of 80 x 120");
}

}  // namespace

BENCHMARK(costEvaluations)
    ->ArgNames({"measure", "gpu"})
    ->Args({4, 1})
    ->Args({4, 0})
    ->Args({2, 1})
    ->Args({2, 0})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

BENCHMARK_MAIN();
