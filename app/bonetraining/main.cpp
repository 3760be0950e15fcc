// velkaron-bone-training-frames: simulated frames of random bone phantoms with their
// beam-visible bone surface, for tools/train_bone_model.py and the bone model's validation.
//
//   velkaron-bone-training-frames OUTPUT FIRST_SEED PHANTOMS [--gl-every N] [--frames F] [--spacing MM]
//
// Phantoms FIRST_SEED .. FIRST_SEED + PHANTOMS - 1 are simulated, F frames each (default 3);
// every N-th phantom (default 4; 0 never) by the GL simulation from a CT volume, the others by
// the hybrid simulation from labels. The file format is BoneTrainingFrames::write's; it replaces
// OUTPUT only once it is complete.

#include "sdk/core/write/OutputGate.h"
#include "sdk/core/CommandLineHelp.h"
#include "sdk/core/ProgramOutput.h"
#include "sdk/core/CommandLineNumber.h"
#include "sdk/core/NearestName.h"
#include "sdk/core/ResourceRepository.h"
#include "us/plugin/Repository_VelkaronUS.h"
#include "us/segmentation/BoneTrainingFrames.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <exception>
#include <iostream>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

using Velkaron::CommandLineNumber;
using Velkaron::US::BoneTrainingFrames;

namespace {

constexpr const char* kUsage =
    "usage: velkaron-bone-training-frames OUTPUT FIRST_SEED PHANTOMS [--gl-every N] [--frames F] [--spacing MM]\n"
    "  FIRST_SEED   seed of the first phantom, 0 to 4294967295\n"
    "  PHANTOMS     how many phantoms (seeds FIRST_SEED on), 1 to 1000000\n"
    "  --gl-every   every N-th phantom by the GL simulation, the others by the hybrid one;\n"
    "               0 to 2147483647, 0 never (default 4)\n"
    "  --frames     frames per phantom, 2 to 1000 (default 3)\n"
    "  --spacing    pixel size of the frames in mm, 0.05 to 5 (default 0.3)\n"
    "  --help, -h   this text\n";

struct Request {
  std::string output;
  uint64_t firstSeed = 0;
  int phantoms = 0;
  int glEvery = 4;
  BoneTrainingFrames::Options options;
};

/// Throws std::invalid_argument naming the argument that cannot be run, and what it takes.
Request parseArguments(int argc, char** argv) {
  if (argc < 4)
    throw std::invalid_argument("OUTPUT, FIRST_SEED and PHANTOMS are needed");
  Request request;
  request.output = argv[1];
  request.firstSeed = CommandLineNumber::wholeNumber("FIRST_SEED", argv[2], 0, UINT32_MAX);
  request.phantoms = int(CommandLineNumber::wholeNumber("PHANTOMS", argv[3], 1, 1000000));
  for (int a = 4; a < argc; a += 2) {
    const std::string flag = argv[a];
    const std::vector<std::string> options = {"--gl-every", "--frames", "--spacing"};
    if (std::find(options.begin(), options.end(), flag) == options.end())
      throw std::invalid_argument("unknown option '" + flag + "'" + Velkaron::NearestName::didYouMean(flag, options));
    if (a + 1 == argc)
      throw std::invalid_argument(flag + " needs a value");
    const std::string_view value = argv[a + 1];
    if (flag == "--gl-every")
      request.glEvery = int(CommandLineNumber::wholeNumber(flag, value, 0, INT_MAX));
    else if (flag == "--frames")
      request.options.framesPerPhantom = int(CommandLineNumber::wholeNumber(flag, value, 2, 1000));
    else
      request.options.spacing = CommandLineNumber::number(flag, value, 0.05, 5.0);
  }
  return request;
}

void writeFrames(const Request& request) {
  std::vector<BoneTrainingFrames::Sample> samples;
  for (int p = 0; p < request.phantoms; ++p) {
    const uint64_t seed = request.firstSeed + uint64_t(p);
    const bool byGl = request.glEvery > 0 && seed % uint64_t(request.glEvery) == 0;
    const auto simulator = byGl ? BoneTrainingFrames::Simulator::Gl : BoneTrainingFrames::Simulator::Hybrid;
    std::vector<BoneTrainingFrames::Sample> frames;
    try {
      frames = BoneTrainingFrames::simulate(seed, simulator, request.options);
      samples.insert(samples.end(), frames.begin(), frames.end());
    } catch (const std::bad_alloc&) {
      throw std::runtime_error("out of memory at phantom " + std::to_string(seed) + " with " +
                               std::to_string(samples.size()) +
                               " frames kept for the file: ask for fewer phantoms or frames, or a coarser --spacing");
    }
    std::cout << "phantom " << seed << ": " << frames.size() << " frames\n" << std::flush;
  }
  BoneTrainingFrames::write(request.output, samples, request.options.spacing);
}

}  // namespace

int main(int argc, char** argv) {
  if (Velkaron::CommandLineHelp::asked(argc, argv))
    return Velkaron::CommandLineHelp::printUsage(kUsage);
  Request request;
  try {
    request = parseArguments(argc, argv);
  } catch (const std::invalid_argument& e) {
    std::cerr << "velkaron-bone-training-frames: " << e.what() << "\n" << kUsage;
    return 2;
  }
  // Before the simulations, which take minutes: OUTPUT must be a file this program can replace.
  // It is replaced only when every frame is written.
  Velkaron::OutputGate gate;
  gate.addOutput({request.output, std::string(Velkaron::OutputGate::writer("velkaron-bone-training-frames file").namedBy)});
  try {
    gate.check();
  } catch (const std::runtime_error& e) {
    std::cerr << "velkaron-bone-training-frames: " << e.what() << "\n";
    return 1;
  }
  gate.open();
  try {
    // The simulations' kernels and shaders, served as the plug-in serves them in the host (the
    // repository leaves the resource system when it goes).
    Velkaron::US::Repository_VelkaronUS shaders;
    Velkaron::Resource::addRepository(&shaders);
    writeFrames(request);
    gate.commit();
  } catch (const std::exception& e) {
    std::cerr << "velkaron-bone-training-frames: " << e.what() << "\n";
    return 1;
  }
  return Velkaron::ProgramOutput::exitCode(0);
}
