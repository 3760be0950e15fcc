#pragma once

// A small abdomen-like CT made in the test, stored as scanners store it (signed 16-bit HU with
// a little noise), with its label map (unnamed labels, as segmentation tools write them), a
// sweep of frames standing on the skin, and the figures both simulators are held to.
//
// Phantom millimetres X (across), Y (depth), Z (along the sweep) from the volume's corner;
// 1 mm voxels, 60 x 50 x 30. Air above Y 5, fat to Y 10, soft tissue below, a bone block
// (X 20..40, Y 25..35) and a contrast-filled vessel (radius 4 about X 12, Y 20) along Z.

#include "sdk/lib/MemImage.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/sweep/UltrasoundSweep.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace Velkaron::Test::CtPhantom {

constexpr int kX = 60, kY = 50, kZ = 30;
constexpr double kSkin = 5, kFatEnd = 10, kBoneTop = 25, kBoneBottom = 35, kBoneLeft = 20, kBoneRight = 40;
constexpr double kVesselX = 12, kVesselY = 20, kVesselRadius = 4;
// The frames: 50 mm wide from X 5, 40 mm deep from the skin.
constexpr double kFrameLeft = 5, kFrameWidth = 50, kFrameDepth = 40;

enum Label : uint8_t { Air = 0, Fat = 1, Tissue = 2, Bone = 3, Vessel = 4 };

inline Label labelAt(double X, double Y) {
  if (Y < kSkin)
    return Air;
  if (std::hypot(X - kVesselX, Y - kVesselY) < kVesselRadius)
    return Vessel;
  if (X >= kBoneLeft && X < kBoneRight && Y >= kBoneTop && Y < kBoneBottom)
    return Bone;
  return Y < kFatEnd ? Fat : Tissue;
}

inline std::unique_ptr<SharedImageSet> volumeOf(std::unique_ptr<MemImage> image, Data::Modality modality) {
  image->setSpacing(Eigen::Vector3d::Constant(1.0), true);
  auto set = std::make_unique<SharedImageSet>();
  set->setModality(modality);
  set->add(std::make_shared<SharedImage>(std::move(image)));
  return set;
}

/// The CT in HU: air -1000, fat -100, soft tissue 40, bone 1100, vessel 250 (contrast), plus
/// +-15 HU of noise.
inline std::unique_ptr<SharedImageSet> huVolume() {
  const int16_t hu[] = {-1000, -100, 40, 1100, 250};
  auto image = std::make_unique<TypedImage<int16_t>>(kX, kY, kZ);
  unsigned state = 12345;
  for (int z = 0; z < kZ; ++z)
    for (int y = 0; y < kY; ++y)
      for (int x = 0; x < kX; ++x) {
        state = state * 1103515245u + 12345u;
        const int noise = static_cast<int>((state >> 16) % 31) - 15;
        image->at(x, y, z) = static_cast<int16_t>(hu[labelAt(x + 0.5, y + 0.5)] + noise);
      }
  return volumeOf(std::move(image), Data::Modality::CT);
}

/// The label map of the same anatomy: labels 0..4 without names.
inline std::unique_ptr<SharedImageSet> labelVolume() {
  auto image = std::make_unique<TypedImage<uint8_t>>(kX, kY, kZ);
  for (int z = 0; z < kZ; ++z)
    for (int y = 0; y < kY; ++y)
      for (int x = 0; x < kX; ++x)
        image->at(x, y, z) = labelAt(x + 0.5, y + 0.5);
  return volumeOf(std::move(image), Data::Modality::Label);
}

/// Frames of w x h pixels over the frame rectangle, at Z = 10, 15, 20, linear or convex
/// (apex above the skin, the fan reaching from the skin to 40 mm below it).
inline std::unique_ptr<US::UltrasoundSweep> sweep(int w, int h, bool convex = false) {
  auto result = std::make_unique<US::UltrasoundSweep>();
  for (double Z : {10.0, 15.0, 20.0}) {
    auto image = std::make_unique<TypedImage<uint8_t>>(w, h);
    image->setSpacing(Eigen::Vector3d(kFrameWidth / w, kFrameDepth / h, 1), true);
    auto frame = std::make_shared<SharedImage>(std::move(image));
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose.block<3, 1>(0, 3) = Eigen::Vector3d(kFrameLeft + kFrameWidth / 2 - kX / 2.0,
                                             kSkin + kFrameDepth / 2 - kY / 2.0, Z - kZ / 2.0);
    frame->setMatrix(pose);
    result->add(frame);
  }
  if (convex) {
    auto geometry = std::make_unique<US::FrameGeometryConvex>(US::CoordinateSystem::Image);
    geometry->setOffset(Eigen::Vector2d(0, -kFrameDepth / 2));
    geometry->setOpeningAngle(30);
    geometry->setShortRadius(20);
    geometry->setDepth(kFrameDepth);
    result->setFrameGeometry(std::move(geometry));
  } else {
    auto geometry = std::make_unique<US::FrameGeometryLinear>(US::CoordinateSystem::Image);
    geometry->setOffset(Eigen::Vector2d(0, -kFrameDepth / 2));
    geometry->setWidth(kFrameWidth);
    geometry->setDepth(kFrameDepth);
    result->setFrameGeometry(std::move(geometry));
  }
  Selection all = Selection::fromAll(3);
  all.setFocus(1);
  result->setSelection(all);
  return result;
}

/// What a simulated linear frame over the frame rectangle shows of the phantom.
struct Figures {
  double boneEchoWithin1mm = 0;  ///< share of the scan lines through the bone whose brightest
                                 ///< pixel lies within 1 mm of its surface
  double shadowRatio = 1;        ///< mean 3-15 mm beneath the bone surface / tissue above it
  double vesselRatio = 1;        ///< mean inside the vessel / tissue above the bone
  int saturatedRows = 0;         ///< rows all at the top of the range
  int blackRows = 0;             ///< rows in the body all black
};

/// `frame` (any value type, `top` its brightest value) covers the frame rectangle.
inline Figures figuresOf(const MemImage& frame, double top) {
  const int w = frame.width(), h = frame.height();
  auto X = [&](int x) { return kFrameLeft + (x + 0.5) * kFrameWidth / w; };
  auto Y = [&](int y) { return kSkin + (y + 0.5) * kFrameDepth / h; };
  auto value = [&](int x, int y) { return frame.valueAsDouble(x, y) / top; };
  Figures f;
  double tissue = 0, shadow = 0, vessel = 0;
  int tissueCount = 0, shadowCount = 0, vesselCount = 0, lines = 0, hits = 0;
  for (int x = 0; x < w; ++x) {
    const bool throughBone = X(x) > kBoneLeft + 1 && X(x) < kBoneRight - 1;
    int brightest = -1;
    for (int y = 0; y < h; ++y) {
      const double v = value(x, y), depth = Y(y);
      if (throughBone && (brightest < 0 || v > value(x, brightest)) && depth > kFatEnd + 2)
        brightest = y;
      if (throughBone && depth > kFatEnd + 2 && depth < kBoneTop - 2)
        tissue += v, ++tissueCount;
      if (throughBone && depth > kBoneTop + 3 && depth < kBoneTop + 15)
        shadow += v, ++shadowCount;
      if (std::hypot(X(x) - kVesselX, depth - kVesselY) < kVesselRadius - 1)
        vessel += v, ++vesselCount;
    }
    if (throughBone) {
      ++lines;
      hits += std::abs(Y(brightest) - kBoneTop) <= 1.0;
    }
  }
  tissue /= std::max(tissueCount, 1);
  f.boneEchoWithin1mm = lines ? double(hits) / lines : 0;
  f.shadowRatio = shadow / std::max(shadowCount, 1) / tissue;
  f.vesselRatio = vessel / std::max(vesselCount, 1) / tissue;
  for (int y = 0; y < h; ++y) {
    int saturated = 0, black = 0;
    for (int x = 0; x < w; ++x) {
      saturated += value(x, y) >= 0.995;
      black += value(x, y) <= 0.005;
    }
    f.saturatedRows += saturated == w;
    f.blackRows += black == w && Y(y) > kSkin + 1;  // the top row may still be half air
  }
  return f;
}

}  // namespace Velkaron::Test::CtPhantom
