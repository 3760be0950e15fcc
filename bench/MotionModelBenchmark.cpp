// Motion models per kind on a sweep of 1,000 frames: defineMotion and fitMatrices calls per
// second.
//
//   cmake --preset default -B build -DVELKARON_BUILD_BENCHMARKS=ON
//   cmake --build build --target velkaron_bench_motion && build/bin/velkaron_bench_motion
#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/GatingMetadata.h"
#include "sdk/lib/Selection.h"
#include "us/motion/ComposedMotionModel.h"
#include "us/motion/EveryFrameModel.h"
#include "us/motion/GatingMotionModel.h"
#include "us/motion/KeyframeMotionModel.h"
#include "us/motion/MotionTrajectoryModel.h"
#include "us/motion/ParametricMotionModel.h"
#include "us/motion/PiecewiseMotionModel.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace Velkaron;
using namespace Velkaron::US;

namespace {

// Times two calls on a prepared model of each kind that supportedModels() lists. A static
// initialiser registers the benchmarks, so the list is complete before main runs them. Each run
// makes its own poses and its own model through preparedModel, outside the timed loop; the gating
// data is shared. kFrames sets the number of poses, the number of phases and the length given to
// create(), which keeps the three equal.
constexpr int kFrames = 1000;

// A freehand sweep: 0.2 mm per frame with a slow sideways bend and a turn.
std::vector<Eigen::Matrix4d> sweepPoses() {
  std::vector<Eigen::Matrix4d> poses;
  for (int i = 0; i < kFrames; ++i) {
    // Dividing by kFrames - 1 lets s run from 0 to exactly 1. The last frame, i = 999, thus has y
    // = 199.8, x = 5 sin(3), about 0.71, and a third angle of 10.
    const double s = static_cast<double>(i) / (kFrames - 1);
    poses.push_back(Pose::eulerToMat(Eigen::Vector3d(5 * std::sin(3 * s), 0.2 * i, 0),
                                     Eigen::Vector3d(4 * std::sin(2 * s), 0, 10 * s)));
  }
  return poses;
}

const GatingMetadata& benchmarkGating() {
  // Static because preparedModel gives the model a pointer to it, which has to stay valid as long
  // as any model uses it.
  static const GatingMetadata gating = [] {
    std::vector<double> phases;
    // The phase wraps about every 27 frames: frame 27 has 0.999 and frame 28 has 1.036 - 1 =
    // 0.036.
    for (int i = 0; i < kFrames; ++i)
      phases.push_back(std::fmod(i * 0.037, 1.0));
    return GatingMetadata(phases);
  }();
  return gating;
}

// The catalogue's model of that kind, prepared as its users drive it.
std::unique_ptr<MotionTrajectoryModel> preparedModel(const std::string& kind, const std::vector<Eigen::Matrix4d>& poses) {
  std::unique_ptr<MotionTrajectoryModel> model = MotionTrajectoryModel::create(kind, kFrames);
  // The first cast that succeeds decides the preparation. A kind that matches none of them stays
  // as create() made it and is only fitted at the end.
  if (auto* gating = dynamic_cast<GatingMotionModel*>(model.get())) {
    gating->setGatingData(&benchmarkGating());
    gating->setParameters({1, 2, 3, 4, 5, 6});
  } else if (auto* parametric = dynamic_cast<ParametricMotionModel*>(model.get())) {
    parametric->setNumberOfControlPoints(5, false);
  } else if (auto* everyFrame = dynamic_cast<EveryFrameModel*>(model.get())) {
    everyFrame->coordinateMode = EveryFrameModel::TrajectoryCoordinates;
    everyFrame->setAverageInterval(5);
  } else if (auto* piecewise = dynamic_cast<PiecewiseMotionModel*>(model.get())) {
    piecewise->setSelection(Selection::fromFirstLastSkip(400, 600, 0));
    // The piecewise model is fitted here, while its selection is still frames 400 to 600, and
    // before any piece is added.
    piecewise->fitMatrices(poses);
    // The step of -100 is tried only when the step of 100 has been refused, and after each success
    // the positive step is tried again. The loop ends once both are refused in the same pass.
    while (piecewise->addPiece(Selection::fromAll(kFrames), 100) || piecewise->addPiece(Selection::fromAll(kFrames), -100)) {
    }
  } else if (auto* keyframes = dynamic_cast<KeyframeMotionModel*>(model.get())) {
    // Sets ten keyframes, at frames 0, 100 and so on up to 900, each with the pose of the sweep at
    // that frame.
    for (int k = 0; k < kFrames; k += 100)
      keyframes->addKeyframe(k, poses[static_cast<size_t>(k)]);
  } else if (auto* composed = dynamic_cast<ComposedMotionModel*>(model.get())) {
    Properties p;
    p.addSubProperties("SimpleMotion")->setParam("parameters", std::vector<double>{1, 2, 3, 4, 5, 6});
    p.addSubProperties("ParametricMotion");
    composed->configure(&p);
  }
  // The piecewise model had its fit before the pieces were added, so it is left as the loop above
  // built it.
  if (!dynamic_cast<PiecewiseMotionModel*>(model.get()))
    model->fitMatrices(poses);
  return model;
}

void defineMotion(benchmark::State& state, const std::string& kind) {
  const std::vector<Eigen::Matrix4d> poses = sweepPoses();
  const std::unique_ptr<MotionTrajectoryModel> model = preparedModel(kind, poses);
  for (auto _ : state)
    benchmark::DoNotOptimize(model->defineMotion());
  state.counters["calls/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

void fitMatrices(benchmark::State& state, const std::string& kind) {
  const std::vector<Eigen::Matrix4d> poses = sweepPoses();
  const std::unique_ptr<MotionTrajectoryModel> model = preparedModel(kind, poses);
  // preparedModel has already fitted most kinds to these same poses, so the loop times repeated
  // fits, not the first fit of a new model.
  for (auto _ : state)
    benchmark::DoNotOptimize(model->fitMatrices(poses));
  state.counters["calls/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

// Every kind of the catalogue, both operations.
const bool kMotionBenchmarksRegistered = [] {
  for (const auto& entry : MotionTrajectoryModel::supportedModels()) {
    const std::string kind = entry.first;
    benchmark::RegisterBenchmark(("defineMotion/" + kind).c_str(), defineMotion, kind)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("fitMatrices/" + kind).c_str(), fitMatrices, kind)->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  // The keyframe model's fit warns on every call; the rates are the point here.
  Log::setConsoleEnabled(false);
  // Takes the benchmark options, such as a filter on the names registered above, out of argc and
  // argv, so it has to come before the run.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
