#pragma once

#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "tools/ConePhantom.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Core>

#include <cmath>
#include <memory>
#include <random>

namespace Velkaron::US::Demo {

/// How a synthetic sweep crosses the cone phantom: upright frames travelling along their
/// normal (world y turned by `heading`), swaying about the vertical, tilting about their x axis
/// and turning in their plane on the way, so that the frames' poses differ in rotation about
/// every axis, as calibration needs (turns about the vertical alone leave a vertical offset of
/// the calibration open).
struct ConeSweepLayout {
  int frames = 150;
  int width = 120;
  int height = 100;
  double spacing = 0.5;
  double heading = 0.0;
  double travel = 62.0;      ///< mm along the normal, centred on the phantom
  double centreHeight = 8.0;  ///< world z of the frame centre (the base is at z = 0)
  double yaw = 8.0;          ///< degrees of sway about the vertical
  double roll = 15.0;        ///< degrees of tilt about the image x axis, from -roll to +roll
  double spin = 12.0;        ///< degrees of turn in the frame's plane, swinging +-spin
  double noise = 0.0;        ///< speckle standard deviation
  uint32_t seed = 1;
};

inline Eigen::Matrix4d coneFramePose(const ConeSweepLayout& layout, int k) {
  const double s = layout.frames > 1 ? double(k) / (layout.frames - 1) : 0.5;
  const double toRadians = 3.14159265358979323846 / 180.0;
  const Eigen::Vector3d normal(-std::sin(layout.heading * toRadians), std::cos(layout.heading * toRadians), 0.0);
  const Eigen::Vector3d centre = normal * (layout.travel * (s - 0.5)) + Eigen::Vector3d(0, 0, layout.centreHeight);
  return Test::uprightFramePose(layout.heading, centre, layout.yaw * std::sin(2.0 * 3.14159265358979323846 * s),
                                layout.roll * (2.0 * s - 1.0), layout.spin * std::cos(3.0 * 3.14159265358979323846 * s));
}

/// A sweep of the phantom recorded through `trueCalibration` (the tracker reports
/// pose * trueCalibration^-1), under a linear geometry covering the frames, with its
/// calibration set to `trueCalibration`, every frame selected, timestamps 0, 40, 80, ... ms.
/// `labels`, when given, receives the exact label map: one 8-bit frame per sweep frame, same
/// size and spacing, at the frames' poses.
inline std::unique_ptr<UltrasoundSweep> coneSweep(const Test::ConePhantom& phantom, const ConeSweepLayout& layout,
                                                  const Eigen::Matrix4d& trueCalibration,
                                                  std::unique_ptr<SharedImageSet>* labels = nullptr) {
  auto sweep = std::make_unique<UltrasoundSweep>();
  auto tracking = std::make_unique<TrackingSequence>("cones");
  ImageDescriptor desc(PixelType::UByte, layout.width, layout.height);
  desc.setSpacing(Eigen::Vector3d(layout.spacing, layout.spacing, 1.0), true);
  const double w = layout.width * layout.spacing, h = layout.height * layout.spacing;
  auto geometry = FrameGeometryUtils::createLinear(CoordinateSystem::Image, desc, {0.0, -h / 2}, w, h, 0.0, true);
  if (labels) {
    *labels = std::make_unique<SharedImageSet>();
    (*labels)->setModality(Data::Modality::Label);
  }
  std::mt19937 random(layout.seed);
  const Eigen::Matrix4d calibrationInverse = trueCalibration.inverse();
  for (int k = 0; k < layout.frames; ++k) {
    const Eigen::Matrix4d pose = coneFramePose(layout, k);
    auto image = std::make_unique<TypedImage<uint8_t>>(desc);
    auto labelImage = std::make_unique<TypedImage<uint8_t>>(desc);
    Test::renderConeFrame(phantom, pose, layout.width, layout.height, layout.spacing, image->pointer(),
                          labelImage->pointer(), layout.noise, &random);
    sweep->add(std::make_shared<SharedImage>(std::move(image)));
    sweep->setTimestamp(40.0 * k, k);
    tracking->add(pose * calibrationInverse, 40.0 * k);
    if (labels) {
      auto frame = std::make_shared<SharedImage>(std::move(labelImage));
      frame->setMatrix(pose);
      (*labels)->add(frame);
    }
  }
  tracking->setCalibration(trueCalibration);
  sweep->addTracking(std::move(tracking));
  sweep->setFrameGeometry(std::move(geometry));
  Selection all;
  all.setAll(layout.frames);
  sweep->setSelection(all);
  return sweep;
}

}  // namespace Velkaron::US::Demo
