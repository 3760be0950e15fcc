// Sweep display in a 3D view: 200 frames of 640 x 480 pixels (0.1 mm) fanned about a common
// axis, drawn by GlSweep3D into a 512 x 512 GlVolumeView in each render mode (the transfer
// function mode with order-independent transparency and, by limiting it, with depth sorting
// only). Reports 3D draws per second. The same sweep in a 512 x 512 MPR view on a plane across
// the frames (GlSliceRendererSweep: direct rendering, backward compounding, direct rendering
// sharpened) reports MPR slices per second.
//
//   cmake --preset default -B build -DVELKARON_BUILD_BENCHMARKS=ON
//   cmake --build build --target velkaron_bench_sweepdisplay && build/bin/velkaron_bench_sweepdisplay
#include "bench/BenchmarkGl.h"
#include "sdk/core/ResourceRepository.h"
#include "sdk/gl/DisplayOptions3d.h"
#include "sdk/gl/RendererFactory.h"
#include "sdk/gui/GlVolumeView.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/display/GlSliceRendererSweep.h"
#include "us/display/GlSweep3D.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include <cmath>
#include <cstdlib>
#include <memory>

using namespace Velkaron;
using namespace Velkaron::US;

namespace {

constexpr int kBenchFrames = 200;

std::unique_ptr<UltrasoundSweep> makeFannedSweep() {
  auto sweep = std::make_unique<UltrasoundSweep>();
  auto tracking = std::make_unique<TrackingSequence>("bench");
  for (int f = 0; f < kBenchFrames; ++f) {
    auto image = std::make_unique<TypedImage<uint8_t>>(640, 480);
    for (int y = 0; y < 480; ++y)
      for (int x = 0; x < 640; ++x)
        image->at(x, y) = static_cast<uint8_t>(128 + 100 * std::sin(x / 23.0 + f / 7.0) * std::cos(y / 17.0));
    image->setSpacing(Eigen::Vector3d(0.1, 0.1, 1), true);
    sweep->add(std::make_shared<SharedImage>(std::move(image)));
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose.block<3, 3>(0, 0) = Eigen::AngleAxisd((f - kBenchFrames / 2) * 0.3 * M_PI / 180, Eigen::Vector3d::UnitX())
                                 .toRotationMatrix();
    tracking->add(pose);
  }
  sweep->addTracking(std::move(tracking));
  sweep->setSelection(Selection::fromFirstLastSkip(0, kBenchFrames - 1, 0));
  auto* options3d = sweep->components().getOrCreate<DisplayOptions3d>();
  options3d->setWindow(255);
  options3d->setLevel(127.5);
  options3d->setAlpha(0.2);
  return sweep;
}

UltrasoundSweep& benchSweep() {
  Bench::addPluginShaders();
  static const std::unique_ptr<UltrasoundSweep> sweep = makeFannedSweep();
  return *sweep;
}

void BM_Sweep3DDraws(benchmark::State& state) {
  UltrasoundSweep* sweep = &benchSweep();
  const auto mode = static_cast<SweepDisplayOptions::RenderMode3d>(state.range(0));
  sweep->components().getOrCreate<SweepDisplayOptions>(*sweep)->renderMode3d = mode;

  GlVolumeView view;
  view.resize(512, 512);
  GlSweep3D object;
  object.sweeps = {sweep};
  object.maxFramesForOit = state.range(1) ? 250 : 0;
  view.addObject(&object);
  view.showAll();
  view.render();  // uploads the frames and builds the programs
  for (auto _ : state)
    benchmark::DoNotOptimize(view.render());
  state.counters["draws/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sweep3DDraws)
    ->ArgNames({"mode", "oit"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();  // the GL driver draws on threads of its own

/// Argument 0: direct rendering, 1 backward compounding, 2 direct rendering sharpened.
void BM_MprSlices(benchmark::State& state) {
  UltrasoundSweep& sweep = benchSweep();
  static const int registration = RendererFactory::registerRenderer([](bool) {
    auto renderer = std::make_unique<GlSliceRendererSweep>();
    return std::unique_ptr<GlSliceRenderer>(std::move(renderer));
  });
  (void)registration;
  ImageView2D view(Slice::Coronal);  // across the frames, which turn about the x axis
  view.resize(512, 512);
  view.slice().setData({{&sweep, &view.displayOptions(&sweep)}});
  auto* renderer = dynamic_cast<GlSliceRendererSweep*>(view.slice().renderer(sweep));
  renderer->setCompoundingMode(state.range(0) == 1 ? GlSliceRendererSweep::BackwardCompounding
                                                   : GlSliceRendererSweep::DirectRendering);
  renderer->setSharpening(state.range(0) == 2 ? 0.5 : 0.0, 0.5);
  Eigen::Matrix4d pose = Slice::planePose(Slice::Coronal);
  pose(1, 3) = 10.0;  // 10 mm below the axis: every frame cuts the plane
  view.setMatrix(pose);
  view.slice().setHalfExtents(40, 40);
  view.render();  // uploads the frames and builds the programs
  for (auto _ : state)
    benchmark::DoNotOptimize(view.render());
  state.counters["slices/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MprSlices)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
