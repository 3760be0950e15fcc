// Writes the training pairs of the DISA feature and weighting models (tools/train_disa_models.py
// reads them): for each body, a CT in Hounsfield units and simulated sweeps of it (one hybrid and
// two GL sweeps, linear and convex fans), each sweep compounded as the DISA registration
// compounds it, with the CT resampled onto the compounded grid.
//
//   velkaron-disa-training-data OUTPUT_DIR FIRST_SEED COUNT [SPACING...]
//
// Each sweep is compounded at every SPACING (mm; default 1.5, 2 and 3). Files per sweep and
// spacing, named NNNN-S-M (body seed, sweep index, spacing in tenths of a millimetre):
// .us.f32 (the compounded sweep, 0 where nothing was imaged), .ct.f32 (the CT in HU there) and
// .txt (width height slices spacing margin simulator fan); the CT covers the sweep's grid grown by
// margin voxels (32 mm) on every side. Raw little-endian floats, x fastest.

#include "app/disatraining/DisaSimulatedSweep.h"
#include "app/disatraining/DisaTrainingPhantom.h"
#include "sdk/core/ResourceRepository.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "us/plugin/Repository_VelkaronUS.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

using namespace Velkaron;
using namespace Velkaron::US;

namespace {

/// How far beyond the compounded sweep the CT is written (mm).
constexpr double kMarginMm = 32.0;

/// The CT's value at a world point, trilinear; -1000 (air) beyond it.
float ctAt(const TypedImage<int16_t>& ct, const Eigen::Matrix4d& worldToPixel, const Eigen::Vector3d& world) {
  const Eigen::Vector3d p = (worldToPixel * world.homogeneous()).head<3>();
  const Eigen::Vector3i size(ct.width(), ct.height(), ct.slices());
  if ((p.array() < 0).any() || (p.array() > (size.cast<double>().array() - 1)).any())
    return -1000.0f;
  const Eigen::Vector3i i0 = p.array().floor().cast<int>().min(size.array() - 2);
  const Eigen::Vector3d t = p - i0.cast<double>();
  double v = 0;
  for (int dz = 0; dz < 2; ++dz)
    for (int dy = 0; dy < 2; ++dy)
      for (int dx = 0; dx < 2; ++dx)
        v += (dx ? t.x() : 1 - t.x()) * (dy ? t.y() : 1 - t.y()) * (dz ? t.z() : 1 - t.z()) *
             ct.at(i0.x() + dx, i0.y() + dy, i0.z() + dz);
  return float(v);
}

void writeFloats(const std::filesystem::path& path, const std::vector<float>& values) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * sizeof(float)));
  if (!out)
    throw std::runtime_error("cannot write " + path.string());
}

// The compounded sweep and the CT on its grid grown by `margin` voxels on every side (the
// training moves the CT against the sweep by up to that much).
void writePair(const std::filesystem::path& stem, const DisaTrainingPhantom& phantom, const SharedImageSet& us,
               double spacing, int margin, const char* simulator, bool convex) {
  const MemImage& image = *us.mem();
  const auto& ct = static_cast<const TypedImage<int16_t>&>(*phantom.ct->mem());
  const Eigen::Matrix4d worldToCt = (phantom.ct->matrixToWorld() * ct.descriptor().pixelToImageMatrix()).inverse();
  const Eigen::Matrix4d usToWorld = us.matrixToWorld() * image.descriptor().pixelToImageMatrix();
  const Eigen::Vector3i size(image.width(), image.height(), image.slices());
  std::vector<float> values(size_t(size.prod()));
  for (int z = 0; z < size.z(); ++z)
    for (int y = 0; y < size.y(); ++y)
      for (int x = 0; x < size.x(); ++x)
        values[(size_t(z) * size.y() + y) * size.x() + x] = float(image.valueAsDouble(x, y, z, 0));
  const Eigen::Vector3i grown = size + Eigen::Vector3i::Constant(2 * margin);
  std::vector<float> hounsfield(size_t(grown.prod()));
#pragma omp parallel for
  for (int z = 0; z < grown.z(); ++z)
    for (int y = 0; y < grown.y(); ++y)
      for (int x = 0; x < grown.x(); ++x)
        hounsfield[(size_t(z) * grown.y() + y) * grown.x() + x] =
            ctAt(ct, worldToCt, (usToWorld * Eigen::Vector4d(x - margin, y - margin, z - margin, 1)).head<3>());
  writeFloats(stem.string() + ".us.f32", values);
  writeFloats(stem.string() + ".ct.f32", hounsfield);
  std::ofstream(stem.string() + ".txt") << size.x() << " " << size.y() << " " << size.z() << " " << spacing << " "
                                        << margin << " " << simulator << " " << (convex ? "convex" : "linear") << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: velkaron-disa-training-data OUTPUT_DIR FIRST_SEED COUNT [SPACING]\n";
    return 2;
  }
  const std::filesystem::path folder(argv[1]);
  const uint32_t first = uint32_t(std::stoul(argv[2]));
  const int count = std::stoi(argv[3]);
  std::vector<double> spacings;
  for (int i = 4; i < argc; ++i)
    spacings.push_back(std::stod(argv[i]));
  if (spacings.empty())
    spacings = {1.5, 2.0, 3.0};
  std::filesystem::create_directories(folder);
  GL::ContextManager& gl = GL::ContextManager::get();
  if (!gl.isAvailable() || !gl.ensureLocalContext()) {
    std::cerr << "velkaron-disa-training-data: no OpenGL context: " << gl.errorMessage() << "\n";
    return 1;
  }
  Repository_VelkaronUS shaders;
  Resource::addRepository(&shaders);
  int written = 0;
  for (uint32_t seed = first; seed < first + uint32_t(count); ++seed) {
    const DisaTrainingPhantom phantom = DisaTrainingPhantom::make(seed);
    const Eigen::Vector3i size(phantom.ct->mem()->width(), phantom.ct->mem()->height(), phantom.ct->mem()->slices());
    const double skin = DisaTrainingPhantom::skinY(size, phantom.ct->mem()->descriptor().spacing().x());
    // One hybrid sweep and two GL ones per body: the GL simulation renders the echogenicity
    // volume, whose boundaries are the CT's, the hybrid one traces the label map's media.
    for (int k = 0; k < 3; ++k) {
      const auto simulator = k == 0 ? DisaSimulatedSweep::Simulator::Hybrid : DisaSimulatedSweep::Simulator::Gl;
      const bool convex = (seed + uint32_t(k)) % 2 == 1;
      const uint32_t sweepSeed = seed * 16u + uint32_t(k);
      auto placement = DisaSimulatedSweep::placedSweep(sweepSeed, convex, 40, skin);
      auto sweep = DisaSimulatedSweep::simulate(phantom, *placement, simulator, sweepSeed);
      const char* name = k == 0 ? "hybrid" : "gl";
      for (double spacing : spacings) {
        auto volume = sweep ? DisaSimulatedSweep::compound(*sweep, spacing) : nullptr;
        if (!volume) {
          std::cerr << fmt::format("body {} sweep {}: the {} simulation or compounding failed\n", seed, k, name);
          break;
        }
        const int tenths = int(std::lround(spacing * 10));
        const int margin = int(std::ceil(kMarginMm / spacing));
        writePair(folder / fmt::format("{:04d}-{}-{:02d}", seed, k, tenths), phantom, *volume, spacing, margin, name,
                  convex);
        ++written;
        std::cout << fmt::format("body {} sweep {} ({}, {}) at {} mm: {} x {} x {}\n", seed, k, name,
                                 convex ? "convex" : "linear", spacing, volume->mem()->width(),
                                 volume->mem()->height(), volume->mem()->slices())
                  << std::flush;
      }
    }
  }
  Resource::removeRepository(&shaders);
  return written > 0 ? 0 : 1;
}
