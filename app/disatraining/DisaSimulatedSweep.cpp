#include "app/disatraining/DisaSimulatedSweep.h"

#include "app/disatraining/DisaTrainingPhantom.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/display/FrameGeometryPropertiesAlgorithm.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/registration/UltrasoundDISARegistrationAlgorithm.h"
#include "us/simulation/AcousticTissueParameters.h"
#include "us/simulation/UltrasoundSimulation.h"
#include "us/simulation/UltrasoundSimulationHybrid.h"
#include "us/sweep/UltrasoundSweep.h"

#include <random>

namespace Velkaron::US {

namespace {

double uniform(std::mt19937& random, double a, double b) {
  return std::uniform_real_distribution<double>(a, b)(random);
}

// Frame sizes (pixels of 0.5 mm): a linear probe 40 mm wide and 60 mm deep, a convex one of
// 30 and 100 mm radii opening +-30 degrees.
constexpr double kPixel = 0.5;

std::unique_ptr<FrameGeometry> fanOf(bool convex, int height) {
  if (convex) {
    auto fan = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Image);
    fan->setShortRadius(30);
    fan->setDepth(70);
    fan->setOpeningAngle(30);
    fan->setOffset(Eigen::Vector2d(0, -height * kPixel * 0.5 - 30 * std::cos(M_PI / 6) + 30));
    return fan;
  }
  auto linear = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image);
  linear->setWidth(40);
  linear->setDepth(60);
  linear->setOffset(Eigen::Vector2d(0, -height * kPixel * 0.5));
  return linear;
}

}  // namespace

std::unique_ptr<UltrasoundSweep> DisaSimulatedSweep::placedSweep(uint32_t seed, bool convex, int frames,
                                                                 double skinY) {
  std::mt19937 random(seed);
  const int width = convex ? 240 : 80;
  const int height = convex ? 150 : 120;
  const double step = uniform(random, 1.0, 2.0);
  const double lateral = uniform(random, -15.0, 15.0);
  const double along = uniform(random, -10.0, 10.0);
  const double roll = uniform(random, -12.0, 12.0);   // about the sweep direction (z)
  const double pitch = uniform(random, -10.0, 10.0);  // towards or against the sweep direction
  const double yaw = uniform(random, -20.0, 20.0);    // the path's turn in the skin plane
  const double pressure = uniform(random, 1.0, 4.0);  // how far the face sits below the mean skin
  auto sweep = std::make_unique<UltrasoundSweep>();
  auto tracking = std::make_unique<TrackingSequence>("simulated probe");
  for (int i = 0; i < frames; ++i) {
    const double s = step * (i - (frames - 1) / 2.0);
    const double wobble = 1.5 * std::sin(0.1 * s + seed % 7);
    const Eigen::Matrix4d turn = Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(pitch + wobble, yaw, roll));
    // The frame's top edge (its first row) rests on the skin: the image centre lies half a
    // frame below it along the frame's y axis.
    const Eigen::Vector3d face(lateral + std::sin(yaw * M_PI / 180) * s, skinY + pressure, along + s);
    Eigen::Matrix4d pose = turn;
    pose.block<3, 1>(0, 3) = face + turn.block<3, 1>(0, 1) * (height * kPixel * 0.5);
    auto frame = std::make_unique<TypedImage<uint8_t>>(width, height);
    frame->setSpacing(Eigen::Vector3d(kPixel, kPixel, 1.0), true);
    frame->fill(1);
    sweep->add(std::make_shared<SharedImage>(std::move(frame)));
    tracking->add(pose);
  }
  sweep->addTracking(std::move(tracking));
  sweep->setFrameGeometry(fanOf(convex, height));
  sweep->setSelection(Selection::fromAll(frames));
  sweep->setName("simulated sweep");
  return sweep;
}

std::unique_ptr<UltrasoundSweep> DisaSimulatedSweep::simulate(const DisaTrainingPhantom& phantom,
                                                              UltrasoundSweep& placement, Simulator simulator,
                                                              uint32_t seed) {
  std::mt19937 random(seed);
  if (simulator == Simulator::Gl) {
    UltrasoundSimulation gl(phantom.echo.get(), &placement, nullptr);
    gl.setParameters(float(uniform(random, 0.05, 0.4)), float(uniform(random, 0.35, 0.8)),
                     float(uniform(random, 0.1, 0.5)), float(uniform(random, 0.2, 0.8)), 0.8f, 5);
    return gl.computeSweep();
  }
  UltrasoundSimulationHybrid hybrid(phantom.labels.get(), &placement);
  hybrid.setRandomSeed(seed);
  // The media scatter as strongly as the body's echogenicity says, squared so that the
  // tissues stay apart after log compression (the defaults make most soft
  // media alike, so organs would show only where their impedance differs), with impedances a
  // few percent off their defaults for specular boundaries that vary from body to body. Bone
  // keeps its default: bright and shadowing.
  for (const auto& [medium, echo] : phantom.echogenicity) {
    if (medium == Medium::Bone)
      continue;
    const AcousticTissueParameters defaults(medium);
    hybrid.setTissueProperties(medium, defaults.speedOfSound, float(defaults.impedance * uniform(random, 0.97, 1.03)),
                               defaults.attenuation, 0.5f, float(1.6 * echo * echo), 0.0f);
    hybrid.setLabelMedium(static_cast<int>(medium), medium);
  }
  Properties p;
  const bool convex = placement.frameGeometry(CoordinateSystem::Image)->asConvex() != nullptr;
  p.setParam("depth", convex ? 70.0 : 60.0);
  p.setParam("linesCount", 96);
  p.setParam("axialSamplePoints", 256);
  p.setParam("elevationRayCount", 2);
  p.setParam("convolutionParallelRuns", 1);
  p.setParam("signalFreq", uniform(random, 2.0, 6.0));
  p.setParam("attenuationCoefficient", uniform(random, 0.05, 0.4));
  p.setParam("noiseSizeScale", uniform(random, 2.0, 6.0));
  p.setParam("noiseIntensityScale", uniform(random, 0.6, 1.5));
  p.setParam("focusDepth", uniform(random, 25.0, 60.0));
  p.setParam("TGCAlpha", uniform(random, 0.2, 0.8));
  p.setParam("scaleExponent2", uniform(random, 0.25, 0.5));
  // No RF noise: the shipped DISA models learned from sweeps without it (it was drawn from
  // the clock then, before the simulation took a seed).
  p.setParam("RFNoise", 0.0);
  hybrid.configure(&p);
  hybrid.compute();
  if (hybrid.status() != Algorithm::Success)
    return nullptr;
  OwningDataList out = hybrid.takeOutput();
  for (size_t i = 0; i < out.size(); ++i)
    if (dynamic_cast<UltrasoundSweep*>(out[i]))
      return std::unique_ptr<UltrasoundSweep>(static_cast<UltrasoundSweep*>(out.take(i).release()));
  return nullptr;
}

std::unique_ptr<SharedImageSet> DisaSimulatedSweep::compound(UltrasoundSweep& sweep, double spacing) {
  FrameGeometryPropertiesAlgorithm masking({&sweep});
  masking.applyFan(FrameGeometryPropertiesAlgorithm::MaskZero);
  return UltrasoundDISARegistrationAlgorithm::compoundAtSpacing(sweep, spacing);
}

}  // namespace Velkaron::US
