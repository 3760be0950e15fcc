// Sweep compounding per method: a fanned sweep of 200 frames of 640 x 480 pixels compounded
// into a volume of 0.5 mm voxels. Reports frames per second and voxels per second.
//
//   cmake --preset default -B build -DVELKARON_BUILD_BENCHMARKS=ON
//   cmake --build build --target velkaron_bench_compounding && build/bin/velkaron_bench_compounding
#include "bench/BenchmarkGl.h"
#include "sdk/core/ResourceRepository.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/compounding/GlSweepCompounding.h"
#include "us/sweep/UltrasoundSweep.h"

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include <cmath>
#include <memory>
#include <numbers>

using namespace Velkaron;
using namespace Velkaron::US;

namespace {

constexpr int kFrames = 200;
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kPixelSize = 0.1;  // frames of 64 x 48 mm
constexpr double kMaxAngle = 20.0;  // the fan spans -20 .. +20 degrees
constexpr double kSpacing = 0.5;

/// Frames standing upright (image x to world x, image y down to world z) with their top edge
/// on the world x axis, tilted about it; speckle-like texture so that sampling cannot be
/// skipped.
std::unique_ptr<UltrasoundSweep> makeFannedSweep() {
  auto sweep = std::make_unique<UltrasoundSweep>();
  auto tracking = std::make_unique<TrackingSequence>("benchmark");
  Eigen::Matrix4d upright = Eigen::Matrix4d::Identity();
  upright.block<3, 3>(0, 0) << 1, 0, 0, 0, 0, -1, 0, 1, 0;
  upright(2, 3) = kHeight * kPixelSize / 2;
  uint32_t state = 12345;
  for (int k = 0; k < kFrames; ++k) {
    auto image = std::make_unique<TypedImage<unsigned char>>(kWidth, kHeight);
    image->setSpacing(Eigen::Vector3d(kPixelSize, kPixelSize, 1.0), true);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        state = state * 1664525u + 1013904223u;
        image->at(x, y) = static_cast<unsigned char>(64 + (y / 4 + k) % 128 + (state >> 28));
      }
    sweep->add(std::make_shared<SharedImage>(std::move(image)));
    const double angle = (-kMaxAngle + 2.0 * kMaxAngle * k / (kFrames - 1)) * std::numbers::pi / 180.0;
    Eigen::Matrix4d tilt = Eigen::Matrix4d::Identity();
    tilt.block<3, 3>(0, 0) = Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitX()).toRotationMatrix();
    tracking->add(tilt * upright);
  }
  sweep->addTracking(std::move(tracking));
  Selection all = Selection::fromAll(kFrames);
  all.setFocus(0);
  sweep->setSelection(all);
  return sweep;
}

UltrasoundSweep& sharedSweep() {
  static const std::unique_ptr<UltrasoundSweep> sweep = makeFannedSweep();
  return *sweep;
}

void compoundSweep(benchmark::State& state) {
  if (!Bench::makeGlContextCurrent(state))
    return;
  const int method = static_cast<int>(state.range(0));
  if (method == GlSweepCompounding::GPU_BACKWARD && !GL::ContextManager::get().hasOpenGL43()) {
    state.SkipWithError("backward compounding needs OpenGL 4.3");
    return;
  }
  Bench::addPluginShaders();
  UltrasoundSweep& sweep = sharedSweep();
  GlSweepCompounding compounding(sweep);
  compounding.mode = method;
  compounding.spacing = kSpacing;
  double voxels = 0;
  for (auto _ : state) {
    compounding.compute();
    glFinish();  // the time of the GPU work, not of queueing it
    if (compounding.status() != 0) {
      state.SkipWithError("compounding failed");
      return;
    }
    OwningDataList output = compounding.takeOutput();
    const auto* volume = dynamic_cast<const SharedImageSet*>(output[0]);
    voxels = static_cast<double>(volume->descriptor(0).pixelCount());
  }
  state.counters["frames/s"] = benchmark::Counter(kFrames, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["voxels/s"] = benchmark::Counter(voxels, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["voxels"] = voxels;
  state.SetLabel(method == GlSweepCompounding::GPU           ? "GPU"
                 : method == GlSweepCompounding::GPU_NEAREST ? "GPU Nearest"
                                                             : "GPU Backward");
}

}  // namespace

BENCHMARK(compoundSweep)
    ->ArgName("method")
    ->Arg(GlSweepCompounding::GPU)
    ->Arg(GlSweepCompounding::GPU_NEAREST)
    ->Arg(GlSweepCompounding::GPU_BACKWARD)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
