#pragma once

#include "sdk/lib/TrackerID.h"
#include "sdk/lib/TrackingSequence.h"
#include "tests/us/sweep/SyntheticSweep.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/sweep/UltrasoundMetadata.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Geometry>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace Velkaron::US::Testing {

/// A rigid matrix without short decimal form: 0.1 * turns rad about a skew axis and
/// translations in thirds of a millimetre.
inline Eigen::Matrix4d skewRigidMatrix(double turns = 1.0) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.1 * turns, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
  m.topRightCorner<3, 1>() = Eigen::Vector3d(1.0 / 3.0, -2.0 / 3.0, 10.0 / 3.0) * turns;
  return m;
}

/// A linear geometry in image millimetres: offset (0, -depth / 2) top-down, (0, depth / 2)
/// bottom-up, so the probe tip sits on the frame's edge.
inline std::unique_ptr<FrameGeometry> calibrationTestGeometry(double depth, bool topDown = true) {
  auto g = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image);
  g->setOffset(Eigen::Vector2d(0.0, topDown ? -depth / 2 : depth / 2));
  g->setTopDown(topDown);
  g->setWidth(30);
  g->setDepth(depth);
  return g;
}

struct CalibrationSweepSpec {
  std::string probe = "L12";
  TrackerID tracker{"T1", "Model", "Probe"};
  double depth = 40.0;
  bool topDown = true;
  Eigen::Matrix4d calibration = Eigen::Matrix4d::Identity();
};

/// Three frames of 60 x depth/0.5 pixels, a tracking stream with the tracker and the
/// calibration, the probe named in the sweep's UltrasoundMetadata (when not empty) and a
/// linear geometry of that depth.
inline std::unique_ptr<UltrasoundSweep> makeCalibrationSweep(const CalibrationSweepSpec& spec) {
  SyntheticSweepSpec synthetic;
  synthetic.width = 60;
  synthetic.height = static_cast<int>(spec.depth / 0.5);
  for (int i = 0; i < 3; ++i)
    synthetic.poses.push_back(pose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 0, i)));
  synthetic.fan = calibrationTestGeometry(spec.depth, spec.topDown);
  auto sweep = makeSyntheticSweep(std::move(synthetic));
  sweep->tracking(-1)->setTrackerID(spec.tracker);
  sweep->tracking(-1)->setCalibration(spec.calibration);
  if (!spec.probe.empty())
    sweep->components().getOrCreate<UltrasoundMetadata>()->probe = spec.probe;
  return sweep;
}

/// A settings file of another kind (the splines of a synthetic sweep, as velkaron-demo-sweep
/// writes them beside its phantom): a property file without calibrations.
inline constexpr const char* kSplineSettingsXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<block name="">
  <param name="frameCount" type="int" value="20"/>
  <block name="transducerSpline">
    <param name="points" type="list" value="-15 -27 0 0 -27 0 15 -27 0"/>
  </block>
</block>
)";

/// A calibration file holding one "Calibration" block per entry: `matrix` (16 numbers, row by
/// row) under the key `probe`-`trackerID`.
struct CalibrationEntryXml {
  std::string matrix, probe, trackerID;
};
inline std::string calibrationFileXml(const std::vector<CalibrationEntryXml>& entries) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<block name=\"\">\n";
  for (const CalibrationEntryXml& e : entries)
    xml += "  <block name=\"Calibration\">\n    <param name=\"mat\" type=\"mat4x4\" value=\"" + e.matrix +
           "\"/>\n    <block name=\"ProbeTracker\">\n      <param name=\"probe\" type=\"string\" value=\"" +
           e.probe + "\"/>\n      <param name=\"trackerID\" type=\"string\" value=\"" + e.trackerID +
           "\"/>\n    </block>\n  </block>\n";
  return xml + "</block>\n";
}

inline std::string calibrationTempPath(const std::string& name) {
  const auto folder = std::filesystem::temp_directory_path() / ("calibration-tests-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  return (folder / name).string();
}

}  // namespace Velkaron::US::Testing
