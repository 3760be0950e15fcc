/*
 * Computes the whole sweep from formulas, without any input image. boneRow gives the line's height
 * for a column and phase, and boneSweep paints each column around it. A pose per frame is gathered
 * alongside in a tracking sequence, which is handed to the sweep once the loop is done.
 */
#include "app/demosweep/BoneSweep.h"

#include "sdk/lib/Selection.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/sweep/UltrasoundSweep.h"

#include <cmath>
#include <random>

namespace Velkaron::US {

namespace {
constexpr int kWidth = 128;
constexpr int kHeight = 128;
constexpr double kSpacing = 0.3;
constexpr double kFrameStep = 0.5;
constexpr double kPi = 3.14159265358979323846;

/// The top row of the bone line in column x of a frame at `phase` (0 first frame, 1 last).
double boneRow(int x, double phase) {
  // For phases 0 to 1 the row stays between 36 and 76, so line and shadow fit the 128 rows;
  // mid-width it moves from about 42 to 46.
  const double u = (x + 0.5) / kWidth;
  return 60.0 + 10.0 * phase - 18.0 * std::sin(kPi * u) + 6.0 * std::sin(2.0 * kPi * (u + 0.3 * phase));
}
}  // namespace

std::unique_ptr<UltrasoundSweep> boneSweep(int frames) {
  // The fixed seed makes repeated calls give the same speckle.
  std::mt19937 random(11);
  std::uniform_int_distribution<int> speckle(-15, 15);
  auto sweep = std::make_unique<UltrasoundSweep>();
  auto tracking = std::make_unique<TrackingSequence>();
  for (int i = 0; i < frames; ++i) {
    // A single frame would divide by zero, so it takes phase 0; five frames get 0, 0.25, 0.5, 0.75
    // and 1.
    const double phase = frames > 1 ? double(i) / (frames - 1) : 0.0;
    auto image = std::make_unique<TypedImage<uint8_t>>(kWidth, kHeight);
    image->setSpacing(Eigen::Vector3d(kSpacing, kSpacing, 1.0), true);
    for (int x = 0; x < kWidth; ++x) {
      const int top = static_cast<int>(std::lround(boneRow(x, phase)));
      for (int y = 0; y < kHeight; ++y) {
        int value = y < top ? 45 : y < top + 2 ? 225 : 6;
        // The shadow's speckle shrinks to -3..3 by integer division, giving values 3 to 9; tissue
        // spans 30 to 60 and bone 210 to 240.
        value += y < top + 2 ? speckle(random) : speckle(random) / 5;
        image->at(x, y) = static_cast<uint8_t>(std::clamp(value, 0, 255));
      }
    }
    sweep->add(std::make_shared<SharedImage>(std::move(image)));
    sweep->setTimestamp(0.1 * i, i);
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose(2, 3) = kFrameStep * i;
    // The pose carries its frame's timestamp, which keeps the two matched in time.
    tracking->add(pose, 0.1 * i, 1.0);
  }
  sweep->addTracking(std::move(tracking));
  sweep->setSelection(Selection::fromAll(frames));
  sweep->setName("Bone sweep");
  return sweep;
}

}  // namespace Velkaron::US
