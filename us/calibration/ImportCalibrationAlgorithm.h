#pragma once

#include "sdk/core/Signal.h"
#include "sdk/lib/Algorithm.h"
#include "us/calibration/ProbeTrackerPair.h"
#include "us/calibration/SweepCalibrator.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <optional>
#include <string>
#include <vector>

namespace Velkaron::US {

class SweepCalibrationData;
class UltrasoundSweep;

/// Applies the calibrations of a calibration file to sweeps: each sweep its own key (with
/// its tracker's default as fallback), or, with a custom key, that key's calibration to all.
/// The calibrations the sweeps had when the algorithm was made can be restored.
///
/// Configuration: "calibrationFile" (or embedded "Calibration" blocks), "forceEmptyProbe"
/// and an optional "ProbeTracker" block, the custom key. Status 0, 1 (a sweep could not be
/// calibrated; the sweeps before it keep their new calibration) or 2 (no sweeps).
class VELKARON_US_EXPORT ImportCalibrationAlgorithm : public Algorithm {
public:
  enum ImportStatus : int { NoSweeps = 2 };

  explicit ImportCalibrationAlgorithm(std::vector<UltrasoundSweep*> sweeps);
  ~ImportCalibrationAlgorithm() override;

  /// One or more items, all sweeps.
  static bool createCompatible(const DataList& inputs, Algorithm** out);
  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;
  /// "calibrationFile" and the block "ProbeTracker", written only when set.
  void declareConfigureOnly(Properties& declarations) const override;
  void compute() override;
  std::string inputsChanged() const override;

  /// Applies `key` to every sweep; remembers it as the custom key when all succeeded.
  bool calibrate(const ProbeTrackerPair& key);
  /// Applies to every sweep its own calibration.
  bool calibrate();
  /// Whether every sweep has the same probe and tracker.
  bool sweepProbeNamesConsistent() const;
  /// Whether every sweep's own key is stored exactly.
  bool hasMatchingCalibration();
  bool loadCalibrationData(const std::string& path) { return m_calibrator.loadCalibrationData(path); }
  SweepCalibrationData& calibrationData() { return m_calibrator.calibrationData(); }
  SweepCalibrator& calibrator() { return m_calibrator; }
  void setCustomProbeName(const ProbeTrackerPair& key) { m_customKey = key; }
  void removeCustomProbeName() { m_customKey.reset(); }
  const std::optional<ProbeTrackerPair>& customProbeName() const { return m_customKey; }
  /// Restores the calibrations the sweeps had when the algorithm was made.
  void resetCalibrations();

  Signal<> calibrationDataChanged;

private:
  /// The end of the message for a sweep no calibration fits: the sweep, its own key and the
  /// keys the calibrations hold, so the user sees which names differ.
  std::string unmatchedDetail(const UltrasoundSweep& sweep) const;

  struct Entry {
    UltrasoundSweep* sweep;
    std::optional<Eigen::Matrix4d> saved;
  };
  std::vector<Entry> m_sweeps;
  SweepCalibrator m_calibrator;
  std::optional<ProbeTrackerPair> m_customKey;
};

}  // namespace Velkaron::US
