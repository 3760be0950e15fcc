#pragma once

#include "sdk/lib/Selection.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/geometry/FrameGeometry.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryConvexSteered.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <memory>
#include <string>
#include <vector>

namespace Velkaron::US::Testing {

/// A rigid pose: rotation `r`, translation `t`.
inline Eigen::Matrix4d pose(const Eigen::Matrix3d& r, const Eigen::Vector3d& t) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.block<3, 3>(0, 0) = r;
  m.block<3, 1>(0, 3) = t;
  return m;
}

/// Frame x to world x, frame y to world z, frame normal to world -y: frames standing
/// upright in the world's x-z plane.
inline Eigen::Matrix3d uprightRotation() {
  Eigen::Matrix3d r;
  r << 1, 0, 0,  //
      0, 0, -1,  //
      0, 1, 0;
  return r;
}

/// What a synthetic sweep is made of: frame layout, one pose per frame (used as the raw
/// tracking samples, matched by index, calibration and registration identity) and an
/// optional fan that is set on the sweep.
struct SyntheticSweepSpec {
  int width = 100;
  int height = 80;
  Eigen::Vector2d spacing{0.5, 0.5};
  std::vector<Eigen::Matrix4d> poses;
  std::unique_ptr<FrameGeometry> fan;
};

/// Frames of the given size whose pixels all hold frame index + 1 (so no frame is empty),
/// one tracking sequence "synthetic" with the poses, and the fan when one is given.
inline std::unique_ptr<UltrasoundSweep> makeSyntheticSweep(SyntheticSweepSpec spec) {
  auto sweep = std::make_unique<UltrasoundSweep>();
  auto tracking = std::make_unique<TrackingSequence>("synthetic");
  for (size_t i = 0; i < spec.poses.size(); ++i) {
    auto image = std::make_unique<TypedImage<unsigned char>>(spec.width, spec.height);
    image->fill(static_cast<unsigned char>(i + 1));
    image->setSpacing(Eigen::Vector3d(spec.spacing.x(), spec.spacing.y(), 1.0), true);
    sweep->add(std::make_shared<SharedImage>(std::move(image)));
    tracking->add(spec.poses[i]);
  }
  sweep->addTracking(std::move(tracking));
  if (spec.fan)
    sweep->setFrameGeometry(std::move(spec.fan));
  return sweep;
}

/// `frames` frames of `width` x `height` pixels of 0.5 mm stacked along world z: frame i lies
/// in the plane z = gap i (image x, y along world x, y). Every frame is selected.
inline std::unique_ptr<UltrasoundSweep> makeStackedSweep(int frames, int width, int height, double gap,
                                                         const std::string& name) {
  SyntheticSweepSpec spec;
  spec.width = width;
  spec.height = height;
  for (int i = 0; i < frames; ++i)
    spec.poses.push_back(pose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 0, gap * i)));
  auto sweep = makeSyntheticSweep(std::move(spec));
  sweep->setName(name);
  Selection all;
  all.setAll(frames);
  sweep->setSelection(all);
  return sweep;
}

/// 20 upright frames 1 mm apart along world y (frame i at (0, i, 0)), all selected, focus 10;
/// with `convexFan` a narrow convex fan (apex 10 mm above the image centre, radii 10 and 20 mm,
/// opening 30 degrees) that leaves most of each frame outside it, else the default linear one.
inline std::unique_ptr<UltrasoundSweep> makeUprightSweep(bool convexFan) {
  SyntheticSweepSpec spec;
  for (int i = 0; i < 20; ++i)
    spec.poses.push_back(pose(uprightRotation(), Eigen::Vector3d(0, i, 0)));
  if (convexFan) {
    auto fan = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Image);
    fan->setShortRadius(10);
    fan->setLongRadius(20);
    fan->setOpeningAngle(30);
    spec.fan = std::move(fan);
  }
  auto sweep = makeSyntheticSweep(std::move(spec));
  sweep->setSelection(Selection(Selection::fromAll(20).selectedIndices(), 10));
  return sweep;
}

/// Ten frames of 50 x 40 mm, each with a narrow linear fan (4 mm wide, 10 mm deep, offset
/// (0, -5) mm), placed side by side: frame f is moved by (8f - 36, 0, 0) mm, so its fan spans
/// x = 8f - 38 .. 8f - 34 and y = -5 .. 5 in the world. No frame selection.
inline std::unique_ptr<UltrasoundSweep> makeSideBySideFanSweep() {
  SyntheticSweepSpec spec;
  for (int f = 0; f < 10; ++f)
    spec.poses.push_back(pose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(8.0 * f - 36.0, 0, 0)));
  auto fan = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixels);
  fan->setOffset(Eigen::Vector2d(49.5, 29.5));
  fan->setWidth(8);
  fan->setDepth(20);
  spec.fan = std::move(fan);
  return makeSyntheticSweep(std::move(spec));
}

/// Three black frames of 60 x 40 pixels of 0.5 mm (30 x 20 mm), standing upright in the world
/// and moved along y, with a convex fan stored in millimetres (so that a panel showing it in
/// pixels converts it): origin 12 mm above the centre, radii 4 and 18 mm, opening 30 degrees.
inline std::unique_ptr<UltrasoundSweep> makeBlackConvexSweep(const std::string& name) {
  SyntheticSweepSpec spec;
  spec.width = 60;
  spec.height = 40;
  for (int f = 0; f < 3; ++f)
    spec.poses.push_back(pose(uprightRotation(), Eigen::Vector3d(1.0, 4.0 * f, 2.0)));
  auto sweep = makeSyntheticSweep(std::move(spec));
  for (int f = 0; f < sweep->size(); ++f)
    static_cast<TypedImage<unsigned char>&>(*sweep->get(f)->mem()).fill(0);
  sweep->setFrameGeometry(FrameGeometryUtils::createConvex(CoordinateSystem::Image, sweep->descriptor(0),
                                                           {0.0, -12.0}, 30.0, 4.0, 18.0, true));
  sweep->setName(name);
  return sweep;
}

/// Gives the sweep a steered convex fan (30 degrees, radii 8 and 30 pixels), a kind the fan
/// mask refuses: for the error paths of the fan operations.
inline void giveSteeredConvexFan(UltrasoundSweep& sweep) {
  auto steered = std::make_unique<FrameGeometryConvexSteered>(CoordinateSystem::Pixels);
  steered->setImgDesc(sweep.descriptor(0));
  steered->setOffset({30.0, 2.0});
  steered->setShortRadius(8.0);
  steered->setLongRadius(30.0);
  steered->setOpeningAngle(30.0);
  sweep.setFrameGeometry(std::move(steered));
}

}  // namespace Velkaron::US::Testing
