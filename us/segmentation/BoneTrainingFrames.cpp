/*
 * Makes labelled ultrasound frames from random bone phantoms and writes them to a binary file. The
 * seed determines the phantom and, through a second generator, the probe path and simulator
 * settings; the chosen simulator turns these into a sweep. Each frame is resampled to a common
 * spacing and then labelled by tracing beams through the same phantom, so the labels come from the
 * geometry and not from the simulated picture. Frame and label image share one pixel grid, which
 * the file layout relies on.
 */
#include "us/segmentation/BoneTrainingFrames.h"

#include "sdk/core/write/AtomicFileWriter.h"
#include "sdk/core/Properties.h"
#include "sdk/core/Random.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/lib/ImageResamplingAlgorithm.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/simulation/BonePhantom.h"
#include "us/simulation/UltrasoundSimulation.h"
#include "us/simulation/UltrasoundSimulationHybrid.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <cmath>
#include <ostream>
#include <stdexcept>

namespace Velkaron::US {

namespace {

// Used for the volumes given to either simulator. The labels do not depend on it, as traceBeam
// asks the phantom itself.
constexpr double kVoxelSpacing = 0.25;

/// Six significant digits, as the training frames of the shipped bone model were made with.
std::string pointList(const std::vector<Eigen::Vector3d>& points) {
  // Coordinates are separated by spaces with one left at the end: the point (1.5, 0.05, -2)
  // becomes "1.5 0.05 -2 ".
  std::string text;
  for (const auto& p : points)
    text += fmt::format("{:g} {:g} {:g} ", p.x(), p.y(), p.z());
  return text;
}

// The probe at the skin, moved a few millimetres along the elevation between frames, tilted
// sideways by up to 15 degrees; linear or convex, of random width and depth.
void addSweepBlock(Properties& config, Random::Generator& random, int frames, bool convex) {
  Properties* sweep = config.addSubProperties("SyntheticUltrasoundSweepAlgorithm");
  // The order of the draws is part of the result: adding, removing or moving one changes the
  // values after it, and so the frames a seed gives.
  const double x = random.getUniformReal(-10, 10);
  // In radians; 0.26 is about 14.9 degrees.
  const double tilt = random.getUniformReal(-0.26, 0.26);
  const double elevation = random.getUniformReal(-3, 3);
  const double length = random.getUniformReal(1.5, 4);
  sweep->setParam("frameCount", frames);
  sweep->setParam("frameGeometry", convex ? 1 : 0);
  sweep->setParam("depth", random.getUniformReal(35, 55));
  // Either branch draws once, so the draws after it stay in step for both probe kinds.
  sweep->setParam("probeWidth", convex ? random.getUniformReal(30, 45) : random.getUniformReal(30, 50));
  sweep->setParam("angle", random.getUniformReal(25, 35));
  sweep->setParam("pixelsX", 256);
  sweep->setParam("pixelsY", 256);
  // The path is centred on the elevation: with elevation 1 and length 3 it runs from z = -0.5 to z
  // = 2.5, at constant x and y.
  sweep->addSubProperties("transducerSpline")
      ->setParam("points", pointList({{x, 0.05, elevation - length / 2}, {x, 0.05, elevation + length / 2}}));
  // The tilt becomes a sideways offset at y = 100: for x = 2 and a tilt of 0.26 the point lies
  // near (28.6, 100, elevation).
  sweep->addSubProperties("directionSpline")
      ->setParam("points", pointList({{x + 100 * std::tan(tilt), 100, elevation}}));
}

// Around the simulation's own defaults, which attenuate as tissue and bone do (an attenuation
// scale of 1) with a time-gain compensation that makes up for TGCAlpha dB/(MHz cm): here it makes
// up for 80 to 105 % of the muscle's attenuation, as an operator sets it. A scale far below 1
// (as these frames once used) leaves bone nearly transparent: tissue goes on beneath it.
void configureHybrid(Properties& config, Random::Generator& random) {
  constexpr double kMuscleAttenuation = 1.09;  // dB/(MHz cm), the phantom's main tissue
  // Enters both the attenuation coefficient and TGCAlpha below, so the compensation follows the
  // attenuation drawn for this sweep.
  const double attenuation = random.getUniformReal(0.8, 1.25);
  config.setParam("linesCount", int(random.getUniformReal(96, 192)));
  config.setParam("axialSamplePoints", int(random.getUniformReal(320, 512)));
  config.setParam("elevationRayCount", 2);
  config.setParam("convolutionParallelRuns", 1);
  config.setParam("signalFreq", random.getUniformReal(2.5, 8));
  config.setParam("noiseSizeScale", random.getUniformReal(1, 6));
  config.setParam("noiseIntensityScale", random.getUniformReal(0.08, 0.2));
  // Drawing the exponent spreads the values evenly over the decades; an exponent of -5 gives
  // 0.00001.
  config.setParam("RFNoise", std::pow(10.0, random.getUniformReal(-6, -4)));
  config.setParam("attenuationCoefficient", attenuation);
  // With an attenuation of 1 and a draw of 0.9 this is 1.09 * 1 * 0.9 = 0.981, that is 90 %
  // compensation.
  config.setParam("TGCAlpha", kMuscleAttenuation * attenuation * random.getUniformReal(0.8, 1.05));
  config.setParam("scaleExponent2", random.getUniformReal(0.3, 0.5));
  config.setParam("focusDepth", random.getUniformReal(15, 45));
}

// Makes fewer draws than configureHybrid. That shifts nothing else, because simulate draws no more
// from this generator afterwards.
void configureGl(Properties& config, Random::Generator& random) {
  config.setParam("attenuation", random.getUniformReal(0.3, 1.0));
  config.setParam("gain", random.getUniformReal(0.3, 0.9));
  config.setParam("noiseStrength", random.getUniformReal(0.1, 0.4));
  config.setParam("noiseSize", random.getUniformReal(0.3, 1.0));
}

// Moves the first sweep out of the list into the caller's hands; the other items stay in the list.
// Null when it holds no sweep.
std::unique_ptr<UltrasoundSweep> firstSweep(OwningDataList&& list) {
  for (size_t i = 0; i < list.size(); ++i)
    if (dynamic_cast<UltrasoundSweep*>(list[i]))
      return std::unique_ptr<UltrasoundSweep>(static_cast<UltrasoundSweep*>(list.take(i).release()));
  return nullptr;
}

// The phantom's seed also seeds the hybrid simulation's RF noise: a phantom gives the same
// frames in every run.
std::unique_ptr<UltrasoundSweep> simulateSweep(const BonePhantom& phantom, uint64_t seed,
                                               BoneTrainingFrames::Simulator simulator, const Properties& config,
                                               int noiseVolumeSize) {
  if (simulator == BoneTrainingFrames::Simulator::Hybrid) {
    // Declared before the simulation, which gets a plain pointer to it, so that it is destroyed
    // after it.
    auto labels = phantom.labelMap(kVoxelSpacing);
    UltrasoundSimulationHybrid hybrid(labels.get(), nullptr, noiseVolumeSize);
    hybrid.setRandomSeed(seed);
    hybrid.configure(&config);
    hybrid.compute();
    // A failed run gives null, which simulate turns into an exception naming the seed.
    return hybrid.status() == Algorithm::Success ? firstSweep(hybrid.takeOutput()) : nullptr;
  }
  auto volume = phantom.densityVolume(kVoxelSpacing);
  // Declared outside the callback to carry the result out, while the simulation object is created
  // and destroyed inside it, where the OpenGL context is available.
  std::unique_ptr<UltrasoundSweep> sweep;
  GL::ContextManager::get().runWithOpenGL([&] {
    UltrasoundSimulation gl(volume.get(), nullptr, nullptr);
    gl.configure(&config);
    sweep = gl.computeSweep();
  });
  return sweep;
}

// Marks the first bone sample along the ray from `origin` in `direction` (image millimetres)
// over [start, end] mm; every other bone sample on it becomes 2.
void traceBeam(const BonePhantom& phantom, const Eigen::Matrix4d& pose, TypedImage<uint8_t>& labels, double spacing,
               const Eigen::Vector2d& origin, const Eigen::Vector2d& direction, double start, double end) {
  const int width = labels.width(), height = labels.height();
  bool hit = false;
  // Quarter-pixel steps keep the ray from jumping over a pixel on its way; several samples in a
  // row usually fall into the same one.
  for (double r = start; r <= end; r += spacing / 4) {
    const Eigen::Vector2d p = origin + r * direction;
    // Pixel centres are symmetric about the image origin: with width 5 and spacing 0.5, x = 0.5
    // gives 1 + 2 = column 3.
    const int col = int(std::lround(p.x() / spacing + (width - 1) / 2.0));
    const int row = int(std::lround(p.y() / spacing + (height - 1) / 2.0));
    if (col < 0 || row < 0 || col >= width || row >= height)
      continue;
    // The image plane is z = 0, and the pose takes it into the phantom's space.
    const Eigen::Vector3d world = (pose * Eigen::Vector4d(p.x(), p.y(), 0, 1)).head<3>();
    if (!phantom.isBone(world))
      continue;
    uint8_t& label = labels.at(col, row);
    // A 1 outranks a 2: the first hit of a beam overwrites a 2 left by a neighbouring beam, while
    // later samples leave any 1 alone. If the first two bone samples share a pixel and the third
    // enters the next, the labels are 1 and 2.
    if (!hit)
      label = 1;
    else if (label != 1)
      label = 2;
    hit = true;
  }
}

}  // namespace

// Builds the labels in layers: 3 everywhere, 0 where the geometry contains the pixel centre, then
// 1 and 2 from the beams. The pose must be that of the frame, and size and spacing those of its
// image.
std::unique_ptr<TypedImage<uint8_t>> BoneTrainingFrames::visibleSurface(const BonePhantom& phantom,
                                                                        const Eigen::Matrix4d& pose,
                                                                        const FrameGeometry& geometry, int width,
                                                                        int height, double spacing) {
  auto labels = std::make_unique<TypedImage<uint8_t>>(width, height, 1, 1);
  labels->setSpacing(Eigen::Vector3d(spacing, spacing, 1), true);
  std::fill(labels->pointer(), labels->pointer() + labels->valueCount(), uint8_t(3));
  for (int row = 0; row < height; ++row)
    for (int col = 0; col < width; ++col) {
      // The inverse of the rounding in traceBeam: with width 4 and spacing 0.5 the column centres
      // are -0.75, -0.25, 0.25 and 0.75. Both must change together.
      const Eigen::Vector2d p((col - (width - 1) / 2.0) * spacing, (row - (height - 1) / 2.0) * spacing);
      if (geometry.contains(p))
        labels->at(col, row) = 0;
    }
  // The image diagonal, long enough for a beam to cross the whole height; samples past the last
  // row are skipped.
  const double extent = std::hypot(width, height) * spacing;
  // A null result selects the parallel beams of the other branch. The geometry is only read,
  // despite the cast.
  auto* convex = const_cast<FrameGeometry&>(geometry).asConvex();
  if (convex) {
    const Eigen::Vector2d apex = convex->apex();
    const double opening = convex->openingAngle() * M_PI / 180.0;
    // Chosen so that neighbouring beams are a quarter pixel apart at the far end, where they
    // spread most: spacing 0.2 and a long radius of 80 give 0.000625 rad, an arc of 0.05.
    const double step = spacing / (4 * convex->longRadius());
    for (double a = -opening; a <= opening; a += step)
      traceBeam(phantom, pose, *labels, spacing, apex, Eigen::Vector2d(std::sin(a), std::cos(a)),
                convex->shortRadius(), convex->longRadius());
  } else {
    // One pixel above the centre of the first row, so a beam starts outside the image and meets
    // row 0 from above. With height 256 and spacing 0.2 this is -25.7.
    const double top = -(height - 1) / 2.0 * spacing - spacing;
    for (int col = 0; col < width; ++col)
      traceBeam(phantom, pose, *labels, spacing, Eigen::Vector2d((col - (width - 1) / 2.0) * spacing, top),
                Eigen::Vector2d(0, 1), 0, extent);
  }
  // Bone outside the fan stays "outside".
  return labels;
}

std::vector<BoneTrainingFrames::Sample> BoneTrainingFrames::simulate(uint64_t seed, Simulator simulator,
                                                                     const Options& options) {
  // Separate from the phantom's own seeding: seed 2 starts this generator at 209461. The product
  // is unsigned and wraps for very large seeds.
  Random::Generator random(seed * 104729 + 3);
  BonePhantom phantom(seed);
  // About two in five phantoms are scanned with a convex probe.
  const bool convex = random.getUniformReal(0, 1) < 0.4;
  Properties config;
  addSweepBlock(config, random, options.framesPerPhantom, convex);
  if (simulator == Simulator::Hybrid)
    configureHybrid(config, random);
  else
    configureGl(config, random);
  auto sweep = simulateSweep(phantom, seed, simulator, config, options.noiseVolumeSize);
  if (!sweep || sweep->size() == 0)
    throw std::runtime_error("the simulation of phantom " + std::to_string(seed) + " gave no frames");
  // Taken in image coordinates, as visibleSurface expects, and shared by all samples of the sweep.
  const std::shared_ptr<const FrameGeometry> geometry = sweep->frameGeometry(CoordinateSystem::Image);
  std::vector<Sample> samples;
  for (int i = 0; i < sweep->size(); ++i) {
    auto resampled =
        ImageResamplingAlgorithm::resample(*sweep->mem(i), Eigen::Vector3d(options.spacing, options.spacing, 1), true);
    auto* frame = dynamic_cast<TypedImage<uint8_t>*>(resampled.get());
    if (!frame)
      throw std::runtime_error("the simulation gave frames that are not 8-bit");
    Sample sample;
    // Uses the size and spacing the resampled frame really has, not the requested spacing, so
    // labels and pixels coincide. It runs while `resampled` still owns the frame, which is thus
    // freed if labelling throws.
    sample.labels = visibleSurface(phantom, sweep->matrix(i), *geometry, frame->width(), frame->height(),
                                   frame->descriptor().spacing().x());
    // `frame` points to the same object; giving it up here before the sample takes it prevents a
    // double delete.
    resampled.release();
    sample.frame.reset(frame);
    sample.simulator = simulator;
    sample.convex = convex;
    sample.fan = geometry;
    samples.push_back(std::move(sample));
  }
  return samples;
}

// The layout is an 8-byte tag, the spacing as a float and the sample count, then for each sample
// width, height, two kind bytes, the pixels and the labels. Numbers are in the byte order of the
// machine. A reader must take the label size from the frame's, as none is stored.
void BoneTrainingFrames::write(const std::string& path, const std::vector<Sample>& samples, double spacing) {
  const auto writeSamples = [&](std::ostream& out) {
    out.write("VKBONE01", 8);
    const float s = float(spacing);
    const int32_t count = int32_t(samples.size());
    out.write(reinterpret_cast<const char*>(&s), 4);
    out.write(reinterpret_cast<const char*>(&count), 4);
    for (const Sample& sample : samples) {
      const int32_t size[2] = {sample.frame->width(), sample.frame->height()};
      // First byte 1 for the GL simulation and 0 for the hybrid; second byte 1 for a convex probe.
      const char kinds[2] = {char(sample.simulator == Simulator::Gl), char(sample.convex)};
      out.write(reinterpret_cast<const char*>(size), 8);
      out.write(kinds, 2);
      out.write(reinterpret_cast<const char*>(sample.frame->pointer()), std::streamsize(sample.frame->valueCount()));
      out.write(reinterpret_cast<const char*>(sample.labels->pointer()), std::streamsize(sample.labels->valueCount()));
    }
  };
  // Through a temporary beside the file: a full disk or a killed run leaves an earlier file
  // whole, and a FIFO or device in its place is refused rather than opened.
  try {
    AtomicFileWriter::writeFile(path, writeSamples);
  } catch (const std::runtime_error& e) {
    // Adds the path to the message; exceptions of other kinds pass through unchanged.
    throw std::runtime_error("cannot write '" + path + "': " + e.what());
  }
}

}  // namespace Velkaron::US
