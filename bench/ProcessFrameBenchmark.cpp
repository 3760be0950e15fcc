// Frame processing of grabbed 640 x 480 RGB video: frames per second of processFrame for grey
// conversion alone; crop, mask and colour removal; and colour removal with inpainting.
//
//   cmake --preset default -B build -DVELKARON_BUILD_BENCHMARKS=ON
//   cmake --build build --target velkaron_bench_processframe && build/bin/velkaron_bench_processframe
//
// The fan is linear, so that no GL context is needed: the mask is built once on the first frame
// and reused, as for any fan, so the per-frame cost does not depend on the fan's kind.
#include "sdk/core/Log.h"
#include "sdk/lib/TypedImage.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/processing/ProcessUltrasound.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>

using namespace Velkaron;
using namespace Velkaron::US;

namespace {

/// A grabbed frame: a grey ramp with a colour blob of radius 30 px at (320, 200).
std::unique_ptr<TypedImage<uint8_t>> grabbedBenchmarkFrame() {
  auto frame = std::make_unique<TypedImage<uint8_t>>(640, 480, 1, 3);
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x) {
      const bool blob = (x - 320) * (x - 320) + (y - 200) * (y - 200) <= 900;
      const auto grey = static_cast<uint8_t>((x + 2 * y) % 200 + 20);
      frame->at(x, y, 0, 0) = blob ? 200 : grey;
      frame->at(x, y, 0, 1) = blob ? 40 : grey;
      frame->at(x, y, 0, 2) = blob ? 30 : grey;
    }
  return frame;
}

void runProcessFrame(benchmark::State& state, const std::function<void(ProcessUltrasoundParameters&)>& setup) {
  Log::setThreshold(Log::Error);  // the decimated depth warning stays out of the timings
  ProcessUltrasound processing;
  processing.updateGeometry(FrameGeometryUtils::createLinear(CoordinateSystem::Pixels,
                                                             ImageDescriptor(PixelType::UByte, 640, 480, 1, 3),
                                                             Eigen::Vector2d(319.5, 19.5), 440.0, 440.0, 0.0, true),
                            -1);
  processing.updateParameters(setup);
  const auto frame = grabbedBenchmarkFrame();
  for (auto _ : state)
    benchmark::DoNotOptimize(processing.processFrame(*frame));
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ProcessFrameGrey(benchmark::State& state) {
  runProcessFrame(state, [](ProcessUltrasoundParameters&) {});
}

void BM_ProcessFrameCropMaskColorRemoval(benchmark::State& state) {
  runProcessFrame(state, [](ProcessUltrasoundParameters& p) {
    p.applyCrop = p.applyMask = true;
    p.removeColorThreshold = 18;
  });
}

void BM_ProcessFrameInpainting(benchmark::State& state) {
  runProcessFrame(state, [](ProcessUltrasoundParameters& p) {
    p.applyCrop = p.applyMask = p.inpaint = true;
    p.removeColorThreshold = 18;
  });
}

}  // namespace

BENCHMARK(BM_ProcessFrameGrey)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessFrameCropMaskColorRemoval)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessFrameInpainting)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
