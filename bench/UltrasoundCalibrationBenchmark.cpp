// Cost evaluations per second of the image-based calibration on two crossing 200-frame
// 640 x 480 convex sweeps, by frame limit, similarity measure and reslicing method, and the
// seconds of one recovery of a calibration 4 mm and 4 degrees off. Build with
//   cmake --preset default -B build -DVELKARON_BUILD_BENCHMARKS=ON
// and run build/bench/velkaron_bench_calibration.
#include "bench/BenchmarkGl.h"
#include "sdk/core/Pose.h"
#include "sdk/core/ResourceRepository.h"
#include "sdk/core/Timer.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/calibration/UltrasoundCalibration.h"
#include "sdk/reg/Optimizer.h"
#include "us/geometry/FanMask.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/LU>
#include <benchmark/benchmark.h>

#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace {

using namespace Velkaron;
using namespace Velkaron::US;

const Eigen::Matrix4d kCalibration = Pose::eulerToMat(Eigen::Vector3d(3, -2, 15), Eigen::Vector3d(4, -6, 3));

/// A smooth texture that changes along every axis (cheap enough for 60 million samples).
double texture(const Eigen::Vector3d& p) {
  return 120 + 50 * std::sin(0.31 * p.x() + 0.5 * std::sin(0.2 * p.z())) * std::cos(0.27 * p.y()) +
         40 * std::sin(0.23 * p.z() + 0.11 * p.x());
}

/// A convex sweep of `frames` frames of `width` x `height` pixels of `spacing` mm, fanned by 50
/// degrees about its top edge, heading `heading` degrees about the vertical.
std::unique_ptr<UltrasoundSweep> convexSweep(int frames, int width, int height, double heading, double spacing = 0.1) {
  const double h = height * spacing;
  ImageDescriptor desc(PixelType::UByte, width, height);
  desc.setSpacing(Eigen::Vector3d(spacing, spacing, 1), true);
  auto fan = FrameGeometryUtils::createConvex(CoordinateSystem::Image, desc, {0.0, -h / 2 - 6}, 60.0, 8.0, h + 4, true);
  const FanMask mask(*fan);
  auto sweep = std::make_unique<UltrasoundSweep>();
  auto tracking = std::make_unique<TrackingSequence>("bench");
  Eigen::Matrix4d upright = Eigen::Matrix4d::Identity();
  upright.topLeftCorner<3, 3>() << 1, 0, 0, 0, 0, 1, 0, -1, 0;
  for (int k = 0; k < frames; ++k) {
    const double s = static_cast<double>(k) / (frames - 1);
    Eigen::Matrix4d down = Eigen::Matrix4d::Identity();
    down(2, 3) = -h / 2;
    const Eigen::Matrix4d pose = Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, heading)) *
                                 Pose::eulerToMat(Eigen::Vector3d(0, 16 * (s - 0.5), h / 2), Eigen::Vector3d(50 * (s - 0.5), 0, 6 * s)) *
                                 down * upright;
    auto image = std::make_unique<TypedImage<unsigned char>>(width, height);
    image->setSpacing(desc.spacing(), true);
#pragma omp parallel for
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        unsigned char v = 0;
        if (mask.maskValue(Eigen::Vector3i(x, y, 0), Eigen::Vector4f::Zero()))
          v = static_cast<unsigned char>(std::lround(
              std::clamp(texture((pose * Eigen::Vector4d((x - (width - 1) / 2.0) * spacing,
                                                          (y - (height - 1) / 2.0) * spacing, 0, 1)).head<3>()),
                         20.0, 250.0)));
        image->pointer()[y * width + x] = v;
      }
    sweep->add(std::make_shared<SharedImage>(std::move(image)));
    tracking->add(pose * kCalibration.inverse());
  }
  tracking->setCalibration(kCalibration);
  sweep->addTracking(std::move(tracking));
  sweep->setFrameGeometry(std::move(fan));
  Selection all;
  all.setAll(frames);
  sweep->setSelection(all);
  return sweep;
}

std::vector<UltrasoundSweep*>& sharedSweeps() {
  static std::vector<std::unique_ptr<UltrasoundSweep>> owned;
  static std::vector<UltrasoundSweep*> sweeps;
  if (sweeps.empty()) {
    for (double heading : {0.0, 90.0}) {
      owned.push_back(convexSweep(200, 640, 480, heading));
      sweeps.push_back(owned.back().get());
    }
  }
  return sweeps;
}

// Arguments: maxFrames, similarity mode (2 NCC, 3 LNCC), reslicing (0 orthogonal, 3 backward).
void evaluateCost(benchmark::State& state) {
  if (!Bench::startGlWithPluginShaders(state))
    return;
  const int maxFrames = static_cast<int>(state.range(0));
  const int measure = static_cast<int>(state.range(1));
  const bool backward = state.range(2) == 3;
  if (backward && !GL::ContextManager::get().hasOpenGL43()) {
    state.SkipWithError("backward compounding needs OpenGL 4.3");
    return;
  }
  UltrasoundCalibration calibration(sharedSweeps());
  calibration.setMaxFrames(maxFrames);
  calibration.setSimilarityMeasure(measure, 0);
  calibration.backwardCompounding = backward;
  // compute() sets the reslicing method; a run of one evaluation does that and nothing else.
  auto optimizer = calibration.createDefaultOptimizer();
  optimizer->setMaxEval(1);
  calibration.setOptimizer(optimizer);
  calibration.compute();
  double value = 0;
  for (auto _ : state) {
    value = calibration.evaluate(0, nullptr, nullptr);
    glFinish();
  }
  state.counters["evaluations/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["frames"] = calibration.frameCount();
  state.counters["similarity"] = value;
  state.SetLabel(std::string(measure == 2 ? "NCC" : "LNCC") + (backward ? ", backward" : ", orthogonal"));
}

void recoverCalibration(benchmark::State& state) {
  if (!Bench::startGlWithPluginShaders(state))
    return;
  static std::vector<std::unique_ptr<UltrasoundSweep>> owned;
  if (owned.empty())
    for (double heading : {0.0, 90.0})
      // The same 64 x 48 mm field of view as the large sweeps, at a quarter of the resolution.
      owned.push_back(convexSweep(60, 160, 120, heading, 0.4));
  std::vector<UltrasoundSweep*> sweeps{owned[0].get(), owned[1].get()};
  const Eigen::Matrix4d start = Pose::eulerToMat(Eigen::Vector3d(7, -6, 19), Eigen::Vector3d(0, -2, -1));
  double seconds = 0, error = 0;
  for (auto _ : state) {
    for (UltrasoundSweep* s : sweeps)
      s->tracking(-1)->setCalibration(start);
    UltrasoundCalibration calibration(sweeps);
    calibration.setMaxFrames(20);
    Timer timer;
    calibration.compute();
    seconds = timer.elapsedSeconds();
    error = (sweeps[0]->tracking(-1)->calibration().topRightCorner<3, 1>() - kCalibration.topRightCorner<3, 1>()).norm();
  }
  state.counters["seconds"] = seconds;
  state.counters["translation error mm"] = error;
}

}  // namespace

BENCHMARK(evaluateCost)
    ->ArgNames({"maxFrames", "measure", "reslice"})
    ->ArgsProduct({{20, 0}, {2, 3}, {0, 3}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(recoverCalibration)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
