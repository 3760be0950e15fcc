#pragma once

#include "sdk/gui/TrackedSharedImageSetPropertiesAlgorithm.h"
#include "us/display/FrameGeometryPropertiesAlgorithm.h"
#include "us/UsExport.h"

#include <string>
#include <vector>

namespace Velkaron {
class TrackedSharedImageSet;
}

namespace Velkaron::US {

class UltrasoundSweep;

/// The same sweeps as tracked image sets, in the same order.
VELKARON_US_EXPORT std::vector<TrackedSharedImageSet*> vectorCast(const std::vector<UltrasoundSweep*>& sweeps);

/// The older editor of one or more sweeps: on top of the host's tracking editing it sets the
/// frame size, the "topDown" flag and the frame geometry of every sweep from a property set,
/// applies a fan operation to the frames, stretches the frames vertically and shifts the
/// calibration along the image height. Everything changes the sweeps in place; there is no
/// output. Log category "SweepPropertiesAlgorithm".
///
/// Keys read by configure: "sizeX" and "sizeY" (mm, both or neither), "topDown", "Geometry"
/// (the older geometry block, wins) or "frameGeometry", "calibrationHeightOffset" (mm),
/// "applyFan" (FanMode, applied by the next compute) and "verticalStretch" (factor).
/// configuration writes the main (first) sweep's size, "topDown" when it has one, its
/// geometry, and the last fan mode as "applyFan" when it is not NoFan.
class VELKARON_US_EXPORT SweepPropertiesAlgorithm : public TrackedSharedImageSetPropertiesAlgorithm {
public:
  /// 0 none, 1 toggle one shared fan mask, 2 crop to the fan, 3 zero outside the fan.
  using FanMode = FrameGeometryPropertiesAlgorithm::FanMode;

  /// Not empty, every item an ultrasound image set that is a sweep, and every further sweep
  /// agreeing with the first in tracking count, frame timestamps, timestamps of the used
  /// tracking, first-frame layout and spacing, and frame-geometry kind (so both need frames).
  static bool createCompatible(const DataList& data, Algorithm** out);

  /// The sweeps are not owned. A sweep without a used tracking sequence gets a new empty one,
  /// so that calibration changes have a place to go.
  explicit SweepPropertiesAlgorithm(const std::vector<UltrasoundSweep*>& sweeps);
  explicit SweepPropertiesAlgorithm(UltrasoundSweep* first, UltrasoundSweep* second);
  ~SweepPropertiesAlgorithm() override;

  /// The main sweep (the first); null for an empty list.
  UltrasoundSweep* sweep() const;
  const std::vector<UltrasoundSweep*>& sweeps() const { return m_sweeps; }

  /// Null: nothing. Absent keys leave things as they are. A configured "applyFan" is applied
  /// once, by the next compute.
  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;
  /// "topDown", "calibrationHeightOffset", "applyFan", "verticalStretch" and the older block
  /// "Geometry".
  void declareConfigureOnly(Properties& declarations) const override;

  /// Applies a configured fan mode not applied yet, then the host's compute. A fan operation
  /// applied directly with applyFan is not applied a second time.
  void compute() override;
  std::string inputsChanged() const override;

  /// Applies `mode` to every sweep and remembers it as the last fan mode (configuration);
  /// a configured mode still waiting for compute counts as done. A sweep without frames has
  /// no fan: it is skipped with a warning and the others are still processed. Exceptions of
  /// the fan mask (a kind it cannot draw) pass on; sweeps before it keep their changes.
  void applyFan(FanMode mode);
  /// Makes every sweep's frames `factor` times as high in mm (the fan stretches with them)
  /// and moves the calibration by (0, -added height / 2, 0) in image millimetres.
  /// A factor that is not positive and finite is refused with a logged error.
  void applyVerticalStretch(double factor);
  /// Moves every sweep's calibration by (0, -offset / 2, 0) in image millimetres.
  void applyCalibrationHeightShift(double offset);

  FanMode fanMode() const { return m_fanMode; }

private:
  std::vector<UltrasoundSweep*> m_sweeps;
  FanMode m_fanMode = FanMode::NoFan;
  /// Set by configure, cleared once applied.
  FanMode m_pendingFanMode = FanMode::NoFan;
};

}  // namespace Velkaron::US
