// 2D scan conversion of a set of prescan frames, per path: the GPU program sampling the fan's
// geometry for every pixel of every frame, and the CPU table made once per geometry (the path
// software renderers take). A 96-beam x 3640-sample 8-bit prescan frame becomes an 820 x 616
// fan image; reports milliseconds per frame over sets of 20 frames. "steady" runs one
// converter again and again (programs built, table made: what every frame of a long set
// costs); "first" makes a new converter per set, so its programs and table are included.
//
//   cmake --preset default -B build -DVELKARON_BUILD_BENCHMARKS=ON
//   cmake --build build --target velkaron_bench_scanconversion && build/bin/velkaron_bench_scanconversion
#include "bench/BenchmarkGl.h"
#include "sdk/core/ResourceRepository.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/scanconversion/ScanConversion.h"
#include "us/sweep/UltrasoundMetadata.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

using namespace Velkaron;
using namespace Velkaron::US;

namespace {

constexpr int kFrames = 20;

/// Prescan frames of 96 beams x 3640 samples (0.03 mm) under a convex fan drawn into
/// 820 x 616 pixels of 0.2 mm.
std::unique_ptr<SharedImageSet> makePrescanSet() {
  auto set = std::make_unique<SharedImageSet>();
  set->setModality(Data::Modality::Ultrasound);
  for (int f = 0; f < kFrames; ++f) {
    auto image = std::make_unique<TypedImage<uint8_t>>(96, 3640);
    image->setSpacing({0.5, 0.03, 1.0}, true);
    for (int j = 0; j < 3640; ++j)
      for (int i = 0; i < 96; ++i)
        image->at(i, j) = static_cast<uint8_t>(128 + 100 * std::sin(i / 5.0 + f) * std::cos(j / 70.0));
    set->add(std::make_shared<SharedImage>(std::move(image)));
  }
  ImageDescriptor fan(PixelType::UByte, 820, 616);
  fan.setSpacing({0.2, 0.2, 1.0}, true);
  set->components().getOrCreate<UltrasoundMetadata>()->scanConverted = false;
  set->components().getOrCreate<FrameGeometryMetadata>()->setFrameGeometry(
      FrameGeometryUtils::createConvex(CoordinateSystem::Image, fan, {0, -60}, 35, 20, 129.2, true));
  return set;
}

void convertFrames(benchmark::State& state) {
  if (!Bench::makeGlContextCurrent(state))
    return;
  Bench::addPluginShaders();
  const bool onCpu = state.range(0) != 0;
  const bool steady = state.range(1) != 0;
  static const std::unique_ptr<SharedImageSet> prescan = makePrescanSet();
  for (int f = 0; f < kFrames; ++f)
    prescan->get(f)->gl();  // the GPU path's upload is not what is measured
  auto algorithm = std::make_unique<ScanConversion>(prescan.get());
  algorithm->setRemapOnCpu(onCpu);
  if (steady)
    algorithm->compute();
  for (auto _ : state) {
    if (!steady) {
      algorithm = std::make_unique<ScanConversion>(prescan.get());
      algorithm->setRemapOnCpu(onCpu);
    }
    algorithm->compute();
    glFinish();
    if (algorithm->status() != 0) {
      state.SkipWithError("conversion failed");
      return;
    }
  }
  state.counters["ms/frame"] = benchmark::Counter(static_cast<double>(kFrames) / 1000.0,
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
  state.SetLabel(std::string(onCpu ? "CPU table" : "GPU program") + (steady ? ", steady" : ", first") + " on " +
                 GL::ContextManager::get().renderer());
}

}  // namespace

BENCHMARK(convertFrames)
    ->ArgNames({"cpuTable", "steady"})
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
