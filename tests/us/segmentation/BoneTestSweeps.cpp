/*
 * Builds synthetic ultrasound sweeps whose bone surface is known from a formula, so a result can
 * be compared with exact positions. One sine curve serves both sides: the frames are painted from
 * it column by column, and the depth and slope functions give the same curve in millimetres.
 */
#include "tests/us/segmentation/BoneTestSweeps.h"

#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"

#include <algorithm>
#include <cmath>

namespace Velkaron::US::Testing {

double BoneSweep::surfaceRow(double x) { return 60.0 + 10.0 * std::sin(x / width * 3.14159265358979); }

double BoneSweep::surfaceY(double xMillimetres) {
  // At 0 mm the edge coordinate is 48, the row 70 and the depth (70 - 64) * 0.35 = 2.1 mm.
  return (surfaceRow(xMillimetres / spacing + width / 2.0) - height / 2.0) * spacing;
}

double BoneSweep::surfaceSlope(double xMillimetres) {
  const double h = 1e-4;
  return (surfaceY(xMillimetres + h) - surfaceY(xMillimetres - h)) / (2 * h);
}

std::unique_ptr<TypedImage<uint8_t>> BoneSweep::frame(int lineValue) {
  auto image = std::make_unique<TypedImage<uint8_t>>(width, height);
  image->setSpacing(Eigen::Vector3d(spacing, spacing, 1.0), true);
  for (int x = 0; x < width; ++x) {
    const double top = surfaceRow(x + 0.5);
    for (int y = 0; y < height; ++y) {
      // The share of pixel row [y, y + 1) above the surface, on the line [top, top + 1), and
      // below it in the shadow.
      const double above = std::clamp(top - y, 0.0, 1.0);
      const double below = std::clamp(y + 1 - (top + 1), 0.0, 1.0);
      // With top = 60.3, row 60 is 0.3 tissue and 0.7 line, so lineValue 230 gives 12 + 161 = 173.
      const double line = 1.0 - above - below;
      image->at(x, y) = static_cast<uint8_t>(std::lround(40 * above + lineValue * line + 5 * below));
    }
  }
  return image;
}

std::unique_ptr<UltrasoundSweep> BoneSweep::make(int frames, int brightest) {
  auto sweep = std::make_unique<UltrasoundSweep>();
  auto tracking = std::make_unique<TrackingSequence>();
  for (int i = 0; i < frames; ++i) {
    sweep->add(std::make_shared<SharedImage>(frame(std::max(230 - 12 * std::abs(i - brightest), 100))));
    // The pose below gets the same time, so each image has a tracking sample at its own timestamp.
    sweep->setTimestamp(0.1 * i, i);
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose(2, 3) = frameStep * i;
    tracking->add(pose, 0.1 * i, 1.0);
  }
  sweep->addTracking(std::move(tracking));
  sweep->setSelection(Selection::fromAll(frames));
  return sweep;
}

}  // namespace Velkaron::US::Testing
