// Rates of the probe compression: CPU displacements on one thread and on all threads, the
// OpenCL kernel's displacements, and GPU reslices of a CT phantom through the deformation.
//
//   cmake --preset default -B build -DVELKARON_BUILD_BENCHMARKS=ON
//   cmake --build build --target velkaron_bench_probedeformation && build/bin/velkaron_bench_probedeformation

#include "bench/BenchmarkGl.h"
#include "sdk/cl/ClEnvironment.h"
#include "sdk/core/ResourceRepository.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/reg/ClDeformationEvaluator.h"
#include "tests/support/PhantomPair.h"
#include "us/compounding/VolumeReslicingAlgorithm.h"
#include "us/registration/ClProbeDeformation.h"
#include "us/registration/GlProbeDeformation.h"

#include <benchmark/benchmark.h>

#include <omp.h>

#include <vector>

using namespace Velkaron;
using namespace Velkaron::US;

namespace {

// Compares ways of evaluating one kind of probe deformation. The CPU and OpenCL benchmarks
// displace the same 200,000 points with the one object from deformation(), so their rates can be
// set side by side. The reslicing benchmark makes its own deformation from the sweep's geometry,
// attaches it to the volume and times whole reslicing runs.
constexpr int kPoints = 200000;

std::vector<Eigen::Vector3d> points() {
  std::vector<Eigen::Vector3d> p;
  // The index unrolls into a grid of 100 x 50 x 40 points: x from -50 to 49 in steps of 1, y from
  // -60 to 38 in steps of 2 and z from -20 to 19 in steps of 1. Point 5101 is (-49, -58, -19). The
  // product has to stay equal to kPoints for the grid to be filled exactly.
  for (int i = 0; i < kPoints; ++i)
    p.emplace_back((i % 100) - 50.0, ((i / 100) % 50) * 2.0 - 60.0, (i / 5000) - 20.0);
  return p;
}

GlProbeDeformation& deformation() {
  // May be reached first from inside the parallel loop. The language lets one thread build the
  // static while the others wait.
  static GlProbeDeformation d = [] {
    GlProbeDeformation made;
    made.setProbeParameters(Eigen::Vector3d(0, -140, 0), 80, 140);
    made.setDeformationParameters(0.3, 0.1);
    return made;
  }();
  return d;
}

void cpuDisplacements(benchmark::State& state) {
  const std::vector<Eigen::Vector3d> input = points();
  // The argument is a switch, not a number of threads: 0 means one thread, anything else as many
  // as OpenMP offers.
  const int threads = state.range(0) == 0 ? 1 : omp_get_max_threads();
  std::vector<Eigen::Vector3d> out(input.size());
  for (auto _ : state) {
#pragma omp parallel for num_threads(threads)
    // Each index writes its own element of a vector that already has its full size, so the threads
    // need no lock.
    for (int i = 0; i < kPoints; ++i)
      out[static_cast<size_t>(i)] = deformation().displacement(input[static_cast<size_t>(i)]);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["displacements/s"] = benchmark::Counter(kPoints, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(threads == 1 ? "CPU, one thread" : "CPU, all threads");
}

void openClDisplacements(benchmark::State& state) {
  if (!ClEnvironment::hasOpenCL()) {
    state.SkipWithError("no OpenCL device");
    return;
  }
  Testing::PhantomPair pair = Testing::makePhantomPair(false, 3);
  ClProbeDeformation cl(*pair.sweep, Eigen::Matrix4d::Identity(), &deformation());
  ClDeformationEvaluator evaluator(cl, 2);
  const std::vector<Eigen::Vector3d> input = points();
  // getParameters writes straight into this vector, so it must already have room for the two
  // values.
  Eigen::VectorXd p(2);
  cl.getParameters(p.data());
  for (auto _ : state)
    benchmark::DoNotOptimize(evaluator.evaluate(input, p, Eigen::Vector3d::UnitY()));
  state.counters["displacements/s"] = benchmark::Counter(kPoints, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel("OpenCL (with up- and download)");
}

void gpuDeformedReslices(benchmark::State& state) {
  if (!Bench::makeGlContextCurrent(state))
    return;
  Bench::addPluginShaders();
  Testing::PhantomPair pair = Testing::makePhantomPair(false, 21);
  auto compression = std::make_shared<GlProbeDeformation>();
  compression->setProbeParameters(pair.sweep.get());
  // Comes after the probe has been set from the sweep, and before the volume is given the
  // deformation.
  compression->setParameters({30, 0});
  pair.volume->setDeformation(compression);
  VolumeReslicingAlgorithm reslicing(pair.volume.get(), pair.sweep.get());
  for (auto _ : state) {
    reslicing.compute();
    // Waits for the GPU, so that the iteration covers the work itself and not just its queueing.
    glFinish();
    if (reslicing.status() != 0) {
      state.SkipWithError("reslicing failed");
      return;
    }
    // Takes the result out and drops it, so that the next compute() starts without it.
    reslicing.takeOutput();
  }
  // One iteration reslices the whole sweep, so it counts as many reslices as the sweep has frames.
  state.counters["reslices/s"] =
      benchmark::Counter(pair.sweep->size(), benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel("GPU, 80 x 120 frames through the deformation");
}

}  // namespace

BENCHMARK(cpuDisplacements)->ArgName("allThreads")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(openClDisplacements)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(gpuDeformedReslices)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
