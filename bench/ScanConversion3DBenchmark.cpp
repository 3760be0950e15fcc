// 3D scan conversion per path and direction: a scanline volume of 256 samples x 64 x 64
// beams (default beam geometry) converted to a Cartesian grid of 0.5 mm and back. Reports
// output voxels per second.
//
//   cmake --preset default -B build -DVELKARON_BUILD_BENCHMARKS=ON
//   cmake --build build --target velkaron_bench_scanconversion3d && build/bin/velkaron_bench_scanconversion3d
#include "bench/BenchmarkGl.h"
#include "sdk/core/ResourceRepository.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "us/scanconversion/ScanConversion3D.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

using namespace Velkaron;
using namespace Velkaron::US;

namespace {

// Times a conversion in both directions on three paths, which these values select as the first
// benchmark argument. convertVolume picks the input and calls convertOnce, which sets up a new
// converter through choosePath, runs it and hands the result back, or null on failure. The
// Cartesian input of the inverse direction is itself made by a forward conversion on the CPU, so
// the scanline volume has to come first.
enum BenchPath { Cpu = 0, ComputeShader = 1, FragmentShader = 2 };

std::unique_ptr<SharedImageSet> makeScanlineVolume() {
  auto image = std::make_unique<TypedImage<uint8_t>>(256, 64, 64);
  // The waves add at most 60 + 40 to the middle value of 128, so the values stay between 28 and
  // 228 and the cast to 8 bits cannot wrap.
  for (int k = 0; k < 64; ++k)
    for (int j = 0; j < 64; ++j)
      for (int i = 0; i < 256; ++i)
        image->at(i, j, k) = static_cast<uint8_t>(128 + 60 * std::sin(i / 9.0) * std::cos(j / 7.0) + 40 * std::sin(k / 5.0));
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::move(image)));
  set->setModality(Data::Modality::Ultrasound);
  return set;
}

// The compute shader is what remains when neither flag is set, so both are assigned for every
// path.
void choosePath(ScanConversion3D& algorithm, int path) {
  algorithm.forceCPU = path == Cpu;
  algorithm.useGlApproximation = path == FragmentShader;
  algorithm.memoryLimitMB.reset();  // measure the full grid
}

std::unique_ptr<SharedImageSet> convertOnce(SharedImageSet& input, int path, bool inverse) {
  ScanConversion3D algorithm(&input);
  choosePath(algorithm, path);
  algorithm.inverse = inverse;
  // Only the forward direction sets a spacing; the inverse keeps the converter's own default.
  if (!inverse)
    algorithm.outputSpacing = Eigen::Vector3d(0.5, 0.5, 0.5);
  algorithm.compute();
  if (algorithm.status() != 0)
    return nullptr;
  // Ownership moves from the algorithm to the list and from there to the caller. The cast is
  // unchecked and relies on the first output being an image set.
  auto out = algorithm.takeOutput().release();
  return std::unique_ptr<SharedImageSet>(static_cast<SharedImageSet*>(out.front().release()));
}

void convertVolume(benchmark::State& state) {
  const int path = static_cast<int>(state.range(0));
  const bool inverse = state.range(1) != 0;
  // The CPU path goes on without a context, so a machine without one still reports its rates.
  if (path != Cpu && !Bench::makeGlContextCurrent(state))
    return;
  Bench::addPluginShaders();
  static const std::unique_ptr<SharedImageSet> scanlines = makeScanlineVolume();
  // Made once and on the CPU whichever path is measured, so all inverse runs read the same input,
  // and the conversion stays outside the timed loop.
  static const std::unique_ptr<SharedImageSet> cartesian = convertOnce(*scanlines, Cpu, false);
  SharedImageSet& input = inverse ? *cartesian : *scanlines;
  double voxels = 0;
  for (auto _ : state) {
    // Building the converter is part of each iteration, so its setup counts towards the time.
    auto output = convertOnce(input, path, inverse);
    if (path != Cpu)
      glFinish();
    if (!output) {
      // Marking the run as failed does not leave the function, so the return has to follow.
      state.SkipWithError("conversion failed");
      return;
    }
    voxels = static_cast<double>(output->descriptor(0).pixelCount());
  }
  state.counters["voxels/s"] = benchmark::Counter(voxels, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["voxels"] = voxels;
  state.SetLabel(std::string(path == Cpu ? "CPU" : path == ComputeShader ? "compute shader" : "fragment shader") +
                 (inverse ? ", inverse" : ", forward"));
}

}  // namespace

// The product of three paths and two directions gives six runs.
BENCHMARK(convertVolume)
    ->ArgNames({"path", "inverse"})
    ->ArgsProduct({{Cpu, ComputeShader, FragmentShader}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
