// Rates of the GL ultrasound simulation (GlUltrasoundSimulation in simulation mode, one frame of
// 256 x 320 pixels, Mesa llvmpipe): a 256^3 CT of 1 mm voxels stored as signed 16-bit HU (the
// acoustic model of a CT) and the same anatomy as an MR in unit range (the intensity model),
// each without attenuation (one quad) and with it (drawn row by row).
//
//   cmake --build build --target velkaron_bench_ultrasoundsimulation
//   LP_NUM_THREADS=2 OMP_NUM_THREADS=2 build/bin/velkaron_bench_ultrasoundsimulation

#include "sdk/core/ResourceRepository.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "us/plugin/Repository_VelkaronUS.h"
#include "us/simulation/GlUltrasoundSimulation.h"
#include "us/sweep/UltrasoundSweep.h"

#include <benchmark/benchmark.h>

#include <cmath>

using namespace Velkaron;
using namespace Velkaron::US;

namespace {

constexpr int kSize = 256, kWidth = 256, kHeight = 320;

// Air above y 20, fat to 30, soft tissue beneath with a bone block and a vessel, in HU.
int16_t huAt(int x, int y, int z) {
  if (y < 20)
    return -1000;
  if (std::hypot(x - 112.0, y - 90.0) < 10)
    return 250;
  if (x > 125 && x < 175 && y > 130 && y < 160 && z > 40 && z < 220)
    return 1100;
  return y < 30 ? -100 : static_cast<int16_t>(40 + (x * 7 + y * 13 + z * 3) % 21 - 10);
}

template <typename T>
std::unique_ptr<SharedImageSet> volume(Data::Modality modality, T (*value)(int16_t)) {
  auto image = std::make_unique<TypedImage<T>>(kSize, kSize, kSize);
  image->setSpacing(Eigen::Vector3d::Constant(1.0), true);
  for (int z = 0; z < kSize; ++z)
    for (int y = 0; y < kSize; ++y)
      for (int x = 0; x < kSize; ++x)
        image->at(x, y, z) = value(huAt(x, y, z));
  auto set = std::make_unique<SharedImageSet>();
  set->setModality(modality);
  set->add(std::make_shared<SharedImage>(std::move(image)));
  return set;
}

std::unique_ptr<UltrasoundSweep> oneFrame() {
  auto sweep = std::make_unique<UltrasoundSweep>();
  auto image = std::make_unique<TypedImage<uint8_t>>(kWidth, kHeight);
  image->setSpacing(Eigen::Vector3d(0.25, 0.25, 1), true);
  auto frame = std::make_shared<SharedImage>(std::move(image));
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose(1, 3) = -108 + 2 + 40;  // the frame's top 2 mm below the skin
  frame->setMatrix(pose);
  sweep->add(frame);
  sweep->setSelection(Selection::fromAll(1));
  return sweep;
}

struct Setup {
  Repository_VelkaronUS shaders;
  std::unique_ptr<SharedImageSet> ct, mr;
  std::unique_ptr<UltrasoundSweep> sweep = oneFrame();
  Setup() {
    Resource::addRepository(&shaders);
    GL::ContextManager::get().ensureLocalContext();
    ct = volume<int16_t>(Data::Modality::CT, [](int16_t hu) { return hu; });
    mr = volume<float>(Data::Modality::MRI, [](int16_t hu) { return std::clamp((hu + 1000.0f) / 2000.0f, 0.0f, 1.0f); });
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// Arguments: 0 the HU CT, 1 the unit-range MR; attenuation in percent.
void simulateFrames(benchmark::State& state) {
  SharedImageSet* input = state.range(0) == 0 ? setup().ct.get() : setup().mr.get();
  GlUltrasoundSimulation simulation(input, setup().sweep.get());
  simulation.simulationMode = true;
  simulation.multiFrame = false;
  simulation.setDownsampling(1);
  simulation.setAttenuation(static_cast<float>(state.range(1)) / 100.0f);
  simulation.noiseAmp = 0.2f;
  simulation.compute();  // program, targets and texture, built once
  for (auto _ : state) {
    simulation.compute();
    glFinish();
  }
  state.counters["frames/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(std::string(state.range(0) == 0 ? "CT in HU" : "MR in unit range") +
                 (state.range(1) ? ", attenuated (row by row)" : ", no attenuation"));
}

}  // namespace

BENCHMARK(simulateFrames)->Args({0, 0})->Args({0, 10})->Args({1, 0})->Args({1, 10})->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
