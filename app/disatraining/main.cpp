// Writes the training pairs of the DISA feature and weighting models (tools/train_disa_models.py
// reads them): for each body, a CT in Hounsfield units and simulated sweeps of it (one hybrid and
// two GL sweeps, linear and convex fans), each sweep compounded as the DISA registration
// compounds it, with the CT resampled onto the compounded grid.
//
//   velkaron-disa-training-data OUTPUT_DIR FIRST_SEED COUNT [SPACING...]
//
// Each sweep is compounded at every SPACING (0.5 to 10 mm; default 1.5, 2 and 3). Files per sweep and
// spacing, named NNNN-S-M (body seed, sweep index, spacing in tenths of a millimetre):
// .us.f32 (the compounded sweep, 0 where nothing was imaged), .ct.f32 (the CT in HU there) and
// .txt (width height slices spacing margin simulator fan); the CT covers the sweep's grid grown by
// margin voxels (32 mm) on every side. Raw little-endian floats, x fastest. Every file of the run
// is checked before the first simulation; the three files of a pair replace earlier ones only
// together and complete.

#include "app/disatraining/DisaSimulatedSweep.h"
#include "app/disatraining/DisaTrainingPhantom.h"
#include "sdk/core/write/AtomicFileSet.h"
#include "sdk/core/CommandLineHelp.h"
#include "sdk/core/ProgramOutput.h"
#include "sdk/core/CommandLineNumber.h"
#include "sdk/core/write/OutputGate.h"
#include "sdk/core/ResourceRepository.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/VolumeSampler.h"
#include "us/plugin/Repository_VelkaronUS.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace Velkaron;
using namespace Velkaron::US;

namespace {

/// One hybrid sweep and two GL ones per body.
constexpr int kSweepsPerBody = 3;
/// How far beyond the compounded sweep the CT is written (mm).
constexpr double kMarginMm = 32.0;

/// The CT's value at a world point, trilinear; -1000 (air) beyond it.
float ctAt(const TypedImage<int16_t>& ct, const Eigen::Matrix4d& worldToPixel, const Eigen::Vector3d& world) {
  const Eigen::Vector3d p = (worldToPixel * world.homogeneous()).head<3>();
  const VolumeSampler sampler(ct.width(), ct.height(), ct.slices(), VolumeSampler::Border::value(-1000.0));
  return float(sampler.sample(p, [&](int x, int y, int z) { return double(ct.at(x, y, z)); }));
}

/// Writes the files of one pair together (AtomicFileSet): none replaces its namesake before all
/// are complete, so a failed run (a full disk) never leaves a sweep beside the CT of an earlier
/// run. A FIFO, folder or device in a file's place is refused, not opened.
void writeTogether(const std::vector<std::pair<std::string, std::string_view>>& contents) {
  AtomicFileSet files;
  for (const auto& [path, bytes] : contents)
    files.addFile(path, bytes);
  files.commit();
}

/// The files of the pair `stem`: the compounded sweep, the CT on its grid, their description.
std::array<std::string, 3> pairFiles(const std::filesystem::path& stem) {
  return {stem.string() + ".us.f32", stem.string() + ".ct.f32", stem.string() + ".txt"};
}

std::string_view bytesOf(const std::vector<float>& values) {
  return {reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)};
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
  const std::string description = fmt::format("{} {} {} {:g} {} {} {}\n", size.x(), size.y(), size.z(), spacing,
                                              margin, simulator, convex ? "convex" : "linear");
  const auto [usFile, ctFile, descriptionFile] = pairFiles(stem);
  writeTogether({{usFile, bytesOf(values)}, {ctFile, bytesOf(hounsfield)}, {descriptionFile, description}});
}

constexpr const char* kUsage =
    "usage: velkaron-disa-training-data OUTPUT_DIR FIRST_SEED COUNT [SPACING...]\n"
    "  FIRST_SEED  seed of the first body, 0 to 4294967295\n"
    "  COUNT       how many bodies (seeds FIRST_SEED on), 1 to 4294967296 - FIRST_SEED\n"
    "  SPACING     voxel size of the compounded sweeps in mm, 0.5 to 10 (default 1.5, 2 and 3)\n"
    "  --help, -h  this text\n";

struct Request {
  std::filesystem::path folder;
  uint64_t firstSeed = 0;
  uint64_t count = 0;
  std::vector<double> spacings;
};

/// The tenths of a millimetre that name the files of a spacing.
int tenthsOf(double spacing) { return int(std::lround(spacing * 10)); }

/// The files of body `seed`, sweep `k` at `spacing` are named NNNN-k-SS.
std::filesystem::path pairStem(const Request& request, uint32_t seed, int k, double spacing) {
  return request.folder / fmt::format("{:04d}-{}-{:02d}", seed, k, tenthsOf(spacing));
}

/// Throws std::invalid_argument naming the argument that cannot be run, and what it takes.
Request parseArguments(int argc, char** argv) {
  if (argc < 4)
    throw std::invalid_argument("OUTPUT_DIR, FIRST_SEED and COUNT are needed");
  Request request;
  request.folder = argv[1];
  // The seeds are 32-bit: the last body's must be one too.
  constexpr uint64_t kSeeds = uint64_t(1) << 32;
  request.firstSeed = CommandLineNumber::wholeNumber("FIRST_SEED", argv[2], 0, kSeeds - 1);
  request.count = CommandLineNumber::wholeNumber("COUNT", argv[3], 1, kSeeds - request.firstSeed);
  for (int i = 4; i < argc; ++i) {
    // Below half a millimetre the CT, grown by 32 mm on every side, takes gigabytes; above
    // 10 mm a sweep compounds to a handful of voxels.
    const double spacing = CommandLineNumber::number("SPACING", argv[i], 0.5, 10.0);
    for (double earlier : request.spacings)
      if (tenthsOf(earlier) == tenthsOf(spacing))
        throw std::invalid_argument(fmt::format("SPACING {} and {} would write the same files (-{:02d})", earlier,
                                                spacing, tenthsOf(spacing)));
    request.spacings.push_back(spacing);
  }
  if (request.spacings.empty())
    request.spacings = {1.5, 2.0, 3.0};
  return request;
}

/// The run's gate, before the simulations, which take seconds per sweep: the folder (made when
/// missing, removed again when the run fails) and every file of the run, refused when it
/// cannot be replaced (a FIFO, a folder or a read-only file in its place) or its folder cannot
/// take it. The files are replaced only when the run succeeded.
void listOutputFiles(OutputGate& gate, const Request& request) {
  const std::string namedBy(OutputGate::writer("velkaron-disa-training-data files").namedBy);
  gate.addOutput({request.folder.string(), namedBy, true});
  for (uint64_t body = 0; body < request.count; ++body)
    for (int k = 0; k < kSweepsPerBody; ++k)
      for (double spacing : request.spacings)
        for (const std::string& file : pairFiles(pairStem(request, uint32_t(request.firstSeed + body), k, spacing)))
          gate.addOutput({file, namedBy});
  gate.check();
}

/// Simulates and writes every body's sweeps at every spacing; returns how many pairs it wrote.
int writeBodies(const Request& request) {
  int written = 0;
  for (uint64_t body = 0; body < request.count; ++body) {
    const uint32_t seed = uint32_t(request.firstSeed + body);
    const DisaTrainingPhantom phantom = DisaTrainingPhantom::make(seed);
    const Eigen::Vector3i size(phantom.ct->mem()->width(), phantom.ct->mem()->height(), phantom.ct->mem()->slices());
    const double skin = DisaTrainingPhantom::skinY(size, phantom.ct->mem()->descriptor().spacing().x());
    // One hybrid sweep and two GL ones per body: the GL simulation renders the echogenicity
    // volume, whose boundaries are the CT's, the hybrid one traces the label map's media.
    for (int k = 0; k < kSweepsPerBody; ++k) {
      const auto simulator = k == 0 ? DisaSimulatedSweep::Simulator::Hybrid : DisaSimulatedSweep::Simulator::Gl;
      const bool convex = (seed + uint32_t(k)) % 2 == 1;
      const uint32_t sweepSeed = seed * 16u + uint32_t(k);
      auto placement = DisaSimulatedSweep::placedSweep(sweepSeed, convex, 40, skin);
      auto sweep = DisaSimulatedSweep::simulate(phantom, *placement, simulator, sweepSeed);
      const char* name = k == 0 ? "hybrid" : "gl";
      for (double spacing : request.spacings) {
        auto volume = sweep ? DisaSimulatedSweep::compound(*sweep, spacing) : nullptr;
        if (!volume) {
          std::cerr << fmt::format("body {} sweep {}: the {} simulation or compounding failed\n", seed, k, name);
          break;
        }
        const int margin = int(std::ceil(kMarginMm / spacing));
        writePair(pairStem(request, seed, k, spacing), phantom, *volume, spacing, margin, name, convex);
        ++written;
        std::cout << fmt::format("body {} sweep {} ({}, {}) at {} mm: {} x {} x {}\n", seed, k, name,
                                 convex ? "convex" : "linear", spacing, volume->mem()->width(),
                                 volume->mem()->height(), volume->mem()->slices())
                  << std::flush;
      }
    }
  }
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  if (CommandLineHelp::asked(argc, argv))
    return CommandLineHelp::printUsage(kUsage);
  Request request;
  try {
    request = parseArguments(argc, argv);
  } catch (const std::invalid_argument& e) {
    std::cerr << "velkaron-disa-training-data: " << e.what() << "\n" << kUsage;
    return 2;
  }
  try {
    OutputGate gate;
    listOutputFiles(gate, request);
    gate.open();
    OutputGate::makeFolder(request.folder.string());
    GL::ContextManager& gl = GL::ContextManager::get();
    if (!gl.isAvailable() || !gl.ensureLocalContext()) {
      std::cerr << "velkaron-disa-training-data: no OpenGL context: " << gl.errorMessage() << "\n";
      return 1;
    }
    // The simulations' shaders and kernels (the repository leaves the resource system when it goes).
    Repository_VelkaronUS shaders;
    Resource::addRepository(&shaders);
    if (writeBodies(request) == 0) {
      std::cerr << "velkaron-disa-training-data: nothing was written: every simulation or compounding failed\n";
      return 1;
    }
    gate.commit();
  } catch (const std::exception& e) {
    std::cerr << "velkaron-disa-training-data: " << e.what() << "\n";
    return 1;
  }
  return ProgramOutput::exitCode(0);
}
