#pragma once

#include <Eigen/Core>

namespace Velkaron::US {

class UltrasoundSweep;

/// Where the demo needle's tip lies on frame `frame`, in image millimetres: spread over the fan
/// from frame to frame, in the image plane.
Eigen::Vector3d demoNeedleTip(int frame);

/// The calibration the demo needle recordings were made with.
Eigen::Matrix4d demoNeedleCalibration();

/// Turns `sweep` into a needle calibration recording: a second tracking stream follows a
/// needle whose tip lies on each frame at demoNeedleTip (placed with the frames' poses under
/// demoNeedleCalibration, while the sweep keeps the calibration it has), and each frame shows
/// the needle's echo: a bright shaft from the tip up towards the skin, 35 degrees off vertical.
/// The needle pose's third column is the shaft's direction.
void addTrackedNeedle(UltrasoundSweep& sweep);

}  // namespace Velkaron::US
