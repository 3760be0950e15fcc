// velkaron-bone-training-frames: simulated frames of random bone phantoms with their
// beam-visible bone surface, for tools/train_bone_model.py and the bone model's validation.
//
//   velkaron-bone-training-frames OUTPUT FIRST_SEED PHANTOMS [--gl-every N] [--frames F] [--spacing MM]
//
// Phantoms FIRST_SEED .. FIRST_SEED + PHANTOMS - 1 are simulated, F frames each (default 3);
// every N-th phantom (default 4; 0 never) by the GL simulation from a CT volume, the others by
// the hybrid simulation from labels. The file format is BoneTrainingFrames::write's.

#include "sdk/core/ResourceRepository.h"
#include "us/plugin/Repository_VelkaronUS.h"
#include "us/segmentation/BoneTrainingFrames.h"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

using Velkaron::US::BoneTrainingFrames;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: velkaron-bone-training-frames OUTPUT FIRST_SEED PHANTOMS [--gl-every N] [--frames F] "
                 "[--spacing MM]\n";
    return 2;
  }
  const std::string output = argv[1];
  const long long first = std::atoll(argv[2]);
  const int phantoms = std::atoi(argv[3]);
  int glEvery = 4;
  BoneTrainingFrames::Options options;
  for (int a = 4; a + 1 < argc; a += 2) {
    const std::string flag = argv[a];
    if (flag == "--gl-every")
      glEvery = std::atoi(argv[a + 1]);
    else if (flag == "--frames")
      options.framesPerPhantom = std::atoi(argv[a + 1]);
    else if (flag == "--spacing")
      options.spacing = std::atof(argv[a + 1]);
    else {
      std::cerr << "velkaron-bone-training-frames: unknown option " << flag << "\n";
      return 2;
    }
  }
  if (phantoms <= 0 || options.framesPerPhantom <= 1 || !(options.spacing > 0)) {
    std::cerr << "velkaron-bone-training-frames: needs at least one phantom, two frames each and a positive spacing\n";
    return 2;
  }
  // The simulations' kernels and shaders, served as the plug-in serves them in the host.
  Velkaron::US::Repository_VelkaronUS shaders;
  Velkaron::Resource::addRepository(&shaders);
  std::vector<BoneTrainingFrames::Sample> samples;
  try {
    for (int p = 0; p < phantoms; ++p) {
      const auto simulator = glEvery > 0 && (first + p) % glEvery == 0 ? BoneTrainingFrames::Simulator::Gl
                                                                       : BoneTrainingFrames::Simulator::Hybrid;
      auto frames = BoneTrainingFrames::simulate(uint64_t(first + p), simulator, options);
      samples.insert(samples.end(), frames.begin(), frames.end());
      std::cout << "phantom " << first + p << ": " << frames.size() << " frames\n" << std::flush;
    }
    BoneTrainingFrames::write(output, samples, options.spacing);
  } catch (const std::exception& e) {
    std::cerr << "velkaron-bone-training-frames: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
