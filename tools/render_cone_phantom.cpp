// Renders training frames of the synthetic cone phantom (tools/ConePhantom.h, the phantom
// the calibration tests and the demonstration sweeps share): grey frames and their label maps (1 base
// surface, 2 cones, 0 elsewhere) at random upright poses, for tools/train_cones_model.py. The
// same phantom makes the sweeps of the cone-calibration tests, so the model learns exactly
// what they show.
//
//   velkaron-render-cone-phantom <output file> <frames> <seed> [width height spacing]
//
// Output: "VKCONES1", then width, height and frame count as little-endian int32, then per
// frame width x height grey bytes followed by as many label bytes, rows top to bottom. The file
// replaces an earlier one only once it is complete.

#include "sdk/core/write/AtomicFileWriter.h"
#include "sdk/core/write/OutputGate.h"
#include "sdk/core/CommandLineHelp.h"
#include "sdk/core/CommandLineNumber.h"
#include "sdk/core/ProgramOutput.h"
#include "tools/ConePhantom.h"

#include <cstdint>
#include <exception>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: velkaron-render-cone-phantom <output file> <frames> <seed> [width height spacing]\n";

void writeInt(Velkaron::AtomicFileWriter& out, int32_t value) { out.write(&value, sizeof(value)); }

// Poses like those of a hand sweeping over the phantom: any heading, anywhere over it, the
// base always in view, swayed, tilted and turned in the frame's plane a little.
Eigen::Matrix4d randomPose(std::mt19937& random) {
  std::uniform_real_distribution<double> heading(0.0, 360.0), offset(-32.0, 32.0), lateral(-10.0, 10.0),
      height(3.0, 13.0), sway(-12.0, 12.0), tilt(-18.0, 18.0), spin(-16.0, 16.0);
  const double toRadians = 3.14159265358979323846 / 180.0;
  const double h = heading(random);
  const Eigen::Vector3d along(std::cos(h * toRadians), std::sin(h * toRadians), 0.0);
  const Eigen::Vector3d normal(-along.y(), along.x(), 0.0);
  const Eigen::Vector3d centre = normal * offset(random) + along * lateral(random) + Eigen::Vector3d(0, 0, height(random));
  return Velkaron::Test::uprightFramePose(h, centre, sway(random), tilt(random), spin(random));
}

void renderFrames(Velkaron::AtomicFileWriter& out, int frames, uint32_t seed, int width, int height, double spacing) {
  const auto phantom = Velkaron::Test::ConePhantom::standard();
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> noise(0.0, 12.0);
  std::vector<uint8_t> grey(size_t(width) * height), labels(grey.size());
  for (int i = 0; i < frames; ++i) {
    const Eigen::Matrix4d pose = randomPose(random);
    Velkaron::Test::renderConeFrame(phantom, pose, width, height, spacing, grey.data(), labels.data(), noise(random),
                                    &random);
    out.write(grey.data(), grey.size());
    out.write(labels.data(), labels.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (Velkaron::CommandLineHelp::asked(argc, argv))
    return Velkaron::CommandLineHelp::printUsage(kUsage);
  if (argc != 4 && argc != 7) {
    std::cerr << kUsage;
    return 2;
  }
  int frames = 0, width = 120, height = 100;
  uint32_t seed = 0;
  double spacing = 0.5;
  try {
    using Velkaron::CommandLineNumber;
    frames = static_cast<int>(CommandLineNumber::wholeNumber("frames", argv[2], 1, 100000));
    seed = static_cast<uint32_t>(CommandLineNumber::wholeNumber("seed", argv[3], 0, UINT32_MAX));
    if (argc == 7) {
      width = static_cast<int>(CommandLineNumber::wholeNumber("width", argv[4], 8, 2048));
      height = static_cast<int>(CommandLineNumber::wholeNumber("height", argv[5], 8, 2048));
      spacing = CommandLineNumber::number("spacing", argv[6], 0.001, 100.0);
    }
  } catch (const std::invalid_argument& e) {
    std::cerr << "velkaron-render-cone-phantom: " << e.what() << "\n" << kUsage;
    return 2;
  }
  Velkaron::OutputGate gate;
  gate.addOutput({argv[1], std::string(Velkaron::OutputGate::writer("velkaron-render-cone-phantom frames").namedBy)});
  try {
    gate.check();
  } catch (const std::runtime_error& e) {
    std::cerr << "velkaron-render-cone-phantom: " << e.what() << "\n";
    return 1;
  }
  gate.open();
  try {
    Velkaron::AtomicFileWriter out(argv[1]);
    out.write("VKCONES1", 8);
    writeInt(out, width);
    writeInt(out, height);
    writeInt(out, frames);
    renderFrames(out, frames, seed, width, height, spacing);
    out.commit();
    gate.commit();
  } catch (const std::exception& e) {
    std::cerr << "velkaron-render-cone-phantom: cannot write '" << argv[1] << "': " << e.what() << "\n";
    return 1;
  }
  return Velkaron::ProgramOutput::exitCode(0);
}
