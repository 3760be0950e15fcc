#pragma once

#include <memory>

namespace Velkaron::US {

class UltrasoundSweep;

/// A tracked sweep over a curved bone surface: 8-bit frames of speckled soft tissue above a
/// bright bone line (two pixels, 0.3 mm each) with an acoustic shadow below, the line's arc
/// shifting and deepening from frame to frame, frames 0.5 mm apart along z. What the bone
/// segmentation finds and exports as a curved surface.
std::unique_ptr<UltrasoundSweep> boneSweep(int frames);

}  // namespace Velkaron::US
