// Bone segmentation of 256 x 256 frames of 0.3 mm pixels (the trained model's own resolution,
// so its resampling keeps the size): frames per second of the prediction (the trained U-Net on
// the CPU, two threads), of the detection in the probability map and of the segmentation in the
// frame's intensities.
//
//   cmake --preset default -B build -DVELKARON_BUILD_BENCHMARKS=ON
//   cmake --build build --target velkaron_bench_bonesegmentation && build/bin/velkaron_bench_bonesegmentation
#include "sdk/core/Log.h"
#include "sdk/core/ResourceRepository.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "us/plugin/Repository_VelkaronUSModels.h"
#include "us/segmentation/BoneSegmentationBaseAlgorithm.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <memory>

using namespace Velkaron;
using namespace Velkaron::US;

namespace {

/// Tissue over a curved bright bone line with a shadow below, 0.3 mm pixels.
std::shared_ptr<SharedImage> boneFrame() {
  auto frame = std::make_unique<TypedImage<uint8_t>>(256, 256);
  frame->setSpacing(Eigen::Vector3d(0.3, 0.3, 1.0), true);
  for (int x = 0; x < 256; ++x) {
    const int line = 120 + static_cast<int>(25 * std::sin(x / 256.0 * 3.14159));
    for (int y = 0; y < 256; ++y)
      frame->at(x, y) = static_cast<uint8_t>(y < line ? 40 + (x * 7 + y * 13) % 30 : (y == line ? 230 : 5));
  }
  return std::make_shared<SharedImage>(std::move(frame));
}

struct Fixture {
  Fixture() : frame(boneFrame()), algorithm(&set, nullptr) {
    Log::setThreshold(Log::Error);
    set.add(frame);
    algorithm.init();
  }
  SharedImageSet set;
  std::shared_ptr<SharedImage> frame;
  BoneSegmentationBaseAlgorithm algorithm;
};

void rate(benchmark::State& state) {
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_BonePrediction(benchmark::State& state) {
  Fixture f;
  for (auto _ : state)
    benchmark::DoNotOptimize(f.algorithm.computePredictionMap(*f.frame));
  rate(state);
}

void BM_BoneDetection(benchmark::State& state) {
  Fixture f;
  auto prediction = f.algorithm.computePredictionMap(*f.frame).image;
  for (auto _ : state)
    benchmark::DoNotOptimize(f.algorithm.computeDetectedBone(*prediction));
  rate(state);
}

void BM_BoneSegmentation(benchmark::State& state) {
  Fixture f;
  auto prediction = f.algorithm.computePredictionMap(*f.frame).image;
  auto guide = f.algorithm.computeDetectedBone(*prediction).first;
  for (auto _ : state)
    benchmark::DoNotOptimize(f.algorithm.computeSegmentedBone(*f.frame, guide));
  rate(state);
}

}  // namespace

BENCHMARK(BM_BonePrediction)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BoneDetection)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BoneSegmentation)->Unit(benchmark::kMillisecond)->UseRealTime();

// The prediction runs on the calling thread's OpenMP team: two threads, as on a small machine.
// The plug-in's models are served as the plug-in serves them, from any working folder.
int main(int argc, char** argv) {
  omp_set_num_threads(2);
  Velkaron::US::Repository_VelkaronUSModels models;
  Velkaron::Resource::addRepository(&models);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Velkaron::Resource::removeRepository(&models);
  return 0;
}
