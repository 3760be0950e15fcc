// Sweep motion on a sweep of 1,000 frames: setParameters calls per second per model (each
// rewrites the motion stream and the errors), and a BOBYQA recovery of a shift and rotation
// through the optimisation state (evaluations per second, total time per run), and the search
// of the two "Motion Z" weights of the motion estimation over 1,000 frame pairs.
//
//   cmake --preset default -B build -DVELKARON_BUILD_BENCHMARKS=ON
//   cmake --build build --target velkaron_bench_sweepmotion && build/bin/velkaron_bench_sweepmotion
#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/CostFunction.h"
#include "sdk/reg/OptimizerNL.h"
#include "us/motion/MotionCorrelation.h"
#include "us/motion/SweepMotion.h"
#include "us/motion/SweepOptimization.h"
#include "us/sweep/UltrasoundSweep.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <vector>

using namespace Velkaron;
using namespace Velkaron::US;

namespace {

// Frames of the sweep and rows of the weight search alike, so a change here scales the work of all
// three benchmarks.
constexpr int kFrames = 1000;
constexpr int kSide = 8;

/// 1,000 frames of 8 x 8 one-millimetre pixels, 0.2 mm apart along z.
std::unique_ptr<UltrasoundSweep> benchmarkSweep() {
  auto sweep = std::make_unique<UltrasoundSweep>();
  auto tracking = std::make_unique<TrackingSequence>("bench");
  for (int i = 0; i < kFrames; ++i) {
    auto image = std::make_unique<TypedImage<unsigned char>>(kSide, kSide);
    image->setSpacing(Eigen::Vector3d(1, 1, 1), true);
    sweep->add(std::make_shared<SharedImage>(std::move(image)));
    // One tracking matrix per frame, in frame order. Frame 0 lies at z 0 and frame 999 at 199.8
    // mm, while x sways within 1 mm.
    tracking->add(Pose::eulerToMat(Eigen::Vector3d(std::sin(i / 200.0), 0, 0.2 * i), Eigen::Vector3d(90, 0, 0)));
  }
  sweep->addTracking(std::move(tracking));
  return sweep;
}

// The value stays between 128 - 105 = 23 and 128 + 105 = 233, so it fits an unsigned char without
// clipping. BM_Recovery paints the frames with it and BenchPhantomCost compares against it, so
// both must keep using the same function.
double benchmarkPhantom(const Eigen::Vector3d& p) {
  return 128.0 + 55.0 * std::sin(0.21 * p.x() + 0.3) * std::cos(0.17 * p.y()) + 50.0 * std::sin(0.23 * p.z());
}

// Kinds 0 to 3 match the DenseRange of BM_SetParameters. The default also takes anything beyond 3,
// so a new kind needs its own case as well as a wider range.
void selectModel(SweepMotion& motion, int kind) {
  switch (kind) {
    case 0: motion.setSweepMotion(0, 0, true); break;
    case 1: motion.setRigidMotion(true); break;
    case 2: motion.setParametricMotionModel(4, false); break;
    default: motion.setEveryFrameModel(EveryFrameModel::FramePose, 1); break;
  }
}

void BM_SetParameters(benchmark::State& state) {
  Log::setThreshold(Log::Error);
  auto sweep = benchmarkSweep();
  SweepMotion motion(*sweep);
  motion.setReplace(1.0, -1.0);
  selectModel(motion, static_cast<int>(state.range(0)));
  std::vector<double> p;
  // The selected model decides how many parameters there are, so this has to follow selectModel;
  // the timed loop overwrites the values but keeps the length.
  motion.parameters(p);
  state.SetLabel(motion.motionModel()->name() + ", " + std::to_string(p.size()) + " parameters");
  double step = 0.0;
  for (auto _ : state) {
    // The parameters share one value between -1 and 1. It changes from call to call, because step
    // grows by 0.01: first 0, then about 0.01, then about 0.02.
    for (double& v : p)
      v = std::sin(step);
    step += 0.01;
    motion.setParameters(p);
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SetParameters)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

class BenchPhantomCost : public CostFunction {
public:
  BenchPhantomCost(UltrasoundSweep& sweep, SweepOptimization& opt) : m_sweep(sweep), m_opt(opt) {}
  // Sums the squared differences between the stored pixels and the phantom at the place each pixel
  // has under the trial motion. The motion must be applied before the poses are read, or the sum
  // would belong to the previous trial. The third argument is ignored.
  double evaluate(int n, const double* x, double*) override {
    m_opt.applyMotionPars(n, x);
    double sum = 0.0;
    for (int i = 0; i < m_sweep.size(); ++i) {
      const unsigned char* pixels = m_sweep.typed(i)->pointer();
      const Eigen::Matrix4d pose = m_sweep.matrix(i);
      for (int y = 0; y < kSide; ++y)
        for (int x0 = 0; x0 < kSide; ++x0) {
          // Indices become millimetres about the image centre: index 0 gives -3.5 and index 7
          // gives 3.5. The pixels are 1 mm wide, so no scale factor appears; BM_Recovery must use
          // the same mapping.
          const Eigen::Vector4d image(x0 - (kSide - 1) / 2.0, y - (kSide - 1) / 2.0, 0, 1);
          sum += std::pow(pixels[y * kSide + x0] - benchmarkPhantom((pose * image).head<3>()), 2);
        }
    }
    return sum;
  }

private:
  // Held by reference, so the sweep and the optimisation state must outlive the cost.
  UltrasoundSweep& m_sweep;
  SweepOptimization& m_opt;
};

void BM_Recovery(benchmark::State& state) {
  Log::setThreshold(Log::Error);
  int evaluations = 0;
  for (auto _ : state) {
    // Building and painting the sweep is left out of the timing, so the rate covers the optimiser
    // run alone.
    state.PauseTiming();
    auto sweep = benchmarkSweep();
    SweepMotion motion(*sweep);
    motion.setReplace(1.0, -1.0);
    motion.setSweepMotion(0, 0, true);
    motion.setParameters({3.0, 4.0});
    for (int i = 0; i < sweep->size(); ++i) {
      unsigned char* pixels = sweep->typed(i)->pointer();
      const Eigen::Matrix4d pose = sweep->matrix(i);
      for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
          const Eigen::Vector4d image(x - (kSide - 1) / 2.0, y - (kSide - 1) / 2.0, 0, 1);
          pixels[y * kSide + x] =
              static_cast<unsigned char>(std::clamp(std::lround(benchmarkPhantom((pose * image).head<3>())), 0L, 255L));
        }
    }
    // Taking the motion back after painting leaves pixels that disagree with the poses, which is
    // the offset to recover. It comes before defineReferenceState, so the reference is taken at
    // zero motion.
    motion.setParameters({0.0, 0.0});
    SweepOptimization opt(sweep.get());
    opt.setMotion(&motion);
    opt.defineReferenceState();
    BenchPhantomCost cost(*sweep, opt);
    OptimizerNL optimizer(2, 34, &cost);
    optimizer.setStepSize(0.5);
    std::vector<double> x(2, 0.0);
    state.ResumeTiming();
    optimizer.optimize(x);
    evaluations += optimizer.numberOfEvaluations();
  }
  state.counters["evaluations/s"] = benchmark::Counter(evaluations, benchmark::Counter::kIsRate);
  state.counters["evaluations/run"] = static_cast<double>(evaluations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Recovery)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WeightSearch(benchmark::State& state) {
  // The fixed seed repeats the same columns in every run, which keeps timings comparable.
  std::mt19937 generator(7);
  std::uniform_real_distribution<double> value(0.0, 10.0);
  std::vector<std::vector<double>> columns(5, std::vector<double>(kFrames));
  std::vector<double> tracked(kFrames);
  for (int k = 0; k < kFrames; ++k) {
    for (std::vector<double>& column : columns)
      column[k] = value(generator);
    // Only columns 0 and 3 carry signal; the last term adds between 0 and 1 of noise.
    tracked[k] = 0.8 * columns[0][k] - 0.3 * columns[3][k] + 0.1 * value(generator);
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(MotionCorrelation::searchWeights(tracked, columns, {-300, 300}, {-300, 300}));
  state.SetLabel("100 x 100 weights, " + std::to_string(kFrames) + " frame pairs");
}
BENCHMARK(BM_WeightSearch)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
