#pragma once

#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Core>
#include <memory>

namespace Velkaron::US::Testing {

/// A synthetic bone sweep: 8-bit frames of tissue (40) over a curved bright bone line (one
/// pixel thick, 230) with an acoustic shadow (5) below, frames 0.5 mm apart along z, spacing
/// 0.35 mm. The line of frame i is 230 - 12 |i - brightest| bright (at least 100); the surface (the top of the line)
/// lies at surfaceRow(x) pixel edges.
struct BoneSweep {
  static constexpr int width = 96;
  static constexpr int height = 128;
  static constexpr double spacing = 0.35;
  static constexpr double frameStep = 0.5;

  /// The top of the bone line at horizontal pixel-edge coordinate x (0 .. width).
  static double surfaceRow(double x);
  /// The surface's depth (image millimetres, origin at the image centre) at x millimetres.
  static double surfaceY(double xMillimetres);
  /// The slope dy/dx of the surface in millimetres.
  static double surfaceSlope(double xMillimetres);
  /// The frame's pixels; `lineValue` is the brightness of the bone line.
  static std::unique_ptr<TypedImage<uint8_t>> frame(int lineValue);
  /// A sweep of `frames` frames whose line brightness peaks at frame `brightest`.
  static std::unique_ptr<UltrasoundSweep> make(int frames, int brightest);
};

}  // namespace Velkaron::US::Testing
