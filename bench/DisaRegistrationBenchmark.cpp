// Rates of the DISA registration's feature-map cost on OpenCL: cost and analytic gradient of one
// pose at a time and of batches of poses (as the global search scores them) on 128^3 feature
// maps of two channels, and the time of one global search (grid of 15625 poses, every second
// voxel; the 24 best distinct a short way down, the four best ends refined by L-BFGS) with
// moving maps of 32^3 and 64^3 voxels of 2 mm (a compounded sweep of 64 or 128 mm at the
// default feature spacing of DISA tests), and the time of one local run on the same maps.
//
//   cmake --preset default -B build -DVELKARON_BUILD_BENCHMARKS=ON
//   cmake --build build --target velkaron_bench_disa && build/bin/velkaron_bench_disa

#include "sdk/cl/ClEnvironment.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/ClFeatureMapsCost.h"
#include "sdk/reg/FeatureMapsRegistrationAlgorithm.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace Velkaron;

namespace {

constexpr int kSize = 128;

// Two smooth channels that pin every rigid degree of freedom (the shape of learned maps:
// a blob pair and a slow pattern).
void featuresAt(const Eigen::Vector3d& p, float* out) {
  const Eigen::Vector3d a(18, -12, 8), b(-24, 20, -16);
  out[0] = float(std::exp(-(p - a).squaredNorm() / 800.0) - std::exp(-(p - b).squaredNorm() / 1200.0));
  out[1] = float(0.5 * std::sin(p.x() / 30.0) * std::cos(p.y() / 40.0) + 0.3 * std::sin(p.z() / 24.0 + p.x() / 60.0));
}

std::shared_ptr<SharedImageSet> featureMap(double spacing, const Eigen::Matrix4d& pose, int size = kSize) {
  auto image = std::make_unique<TypedImage<float>>(size, size, size, 2);
  image->setSpacing(Eigen::Vector3d::Constant(spacing), true);
  const Eigen::Matrix4d toWorld = pose * image->descriptor().pixelToImageMatrix();
#pragma omp parallel for
  for (int z = 0; z < size; ++z)
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x)
        featuresAt((toWorld * Eigen::Vector4d(x, y, z, 1)).head<3>(),
                   image->pointer() + 2 * ((size_t(z) * size + y) * size + x));
  auto set = std::make_shared<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::move(image)));
  set->setMatrixToWorld(pose);
  return set;
}

// The fixed map covers 256 mm at 2 mm, the moving one 128 mm at 1 mm, offset and turned.
struct Maps {
  std::shared_ptr<SharedImageSet> fixed = featureMap(2.0, Eigen::Matrix4d::Identity());
  std::shared_ptr<SharedImageSet> moving =
      featureMap(1.0, Pose::eulerToMat(Eigen::Vector3d(6, -4, 5), Eigen::Vector3d(5, -6, 4)));
};

Maps& maps() {
  static Maps m;
  return m;
}

bool skipWithoutOpenCl(benchmark::State& state) {
  if (ClEnvironment::hasOpenCL())
    return false;
  state.SkipWithError("no OpenCL device");
  return true;
}

void costAndGradient(benchmark::State& state) {
  if (skipWithoutOpenCl(state))
    return;
  const int batch = static_cast<int>(state.range(0));
  ClFeatureMapsCost cost(*maps().fixed->mem(), FeatureMapsRegistrationAlgorithm::pixelToWorld(*maps().fixed),
                         *maps().moving->mem(), FeatureMapsRegistrationAlgorithm::pixelToWorld(*maps().moving), {});
  std::vector<Eigen::VectorXd> poses;
  for (int i = 0; i < batch; ++i)
    poses.push_back((Eigen::VectorXd(6) << 0.1 * i, -0.05 * i, 0.2, 0.3 * i, 0.1, -0.2 * i).finished());
  std::vector<Eigen::VectorXd> gradients;
  for (auto _ : state)
    benchmark::DoNotOptimize(cost.evaluate(poses, 1, &gradients));
  state.counters["evaluations/s"] = benchmark::Counter(batch, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["voxels/s"] =
      benchmark::Counter(double(batch) * kSize * kSize * kSize, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel("cost + gradient, 128^3 moving voxels, 2 channels");
}

void globalSearch(benchmark::State& state) {
  if (skipWithoutOpenCl(state))
    return;
  const int size = static_cast<int>(state.range(0));
  const Eigen::Matrix4d pose = Pose::eulerToMat(Eigen::Vector3d(6, -4, 5), Eigen::Vector3d(5, -6, 4));
  auto moving = featureMap(2.0, pose, size);
  SharedImageSet movingData;
  movingData.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<float>>(4, 4, 4)));
  movingData.setMatrixToWorld(pose);
  FeatureMapsRegistrationAlgorithm registration(maps().fixed, moving, nullptr, movingData);
  size_t candidates = 0;
  for (auto _ : state)
    candidates = registration.globalSearch().size();
  state.counters["candidates"] = double(candidates);
  state.SetLabel("grid of 15625 poses at stride 2, 24 short descents, 4 refined");
}

// One local run (L-BFGS from the moving map's offset pose of about 8 mm and 8 degrees), as
// "Local Registration" runs it.
void localRun(benchmark::State& state) {
  if (skipWithoutOpenCl(state))
    return;
  const int size = static_cast<int>(state.range(0));
  const Eigen::Matrix4d pose = Pose::eulerToMat(Eigen::Vector3d(6, -4, 5), Eigen::Vector3d(5, -6, 4));
  auto moving = featureMap(2.0, pose, size);
  SharedImageSet movingData;
  movingData.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<float>>(4, 4, 4)));
  for (auto _ : state) {
    movingData.setMatrixToWorld(pose);
    moving->setMatrixToWorld(pose);
    FeatureMapsRegistrationAlgorithm registration(maps().fixed, moving, nullptr, movingData);
    registration.compute();
    benchmark::DoNotOptimize(registration.status());
  }
  state.SetLabel("L-BFGS from about 8 mm and 8 degrees");
}

}  // namespace

BENCHMARK(costAndGradient)->ArgName("poses")->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(globalSearch)->ArgName("movingSize")->Arg(32)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(localRun)->ArgName("movingSize")->Arg(32)->Arg(64)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
