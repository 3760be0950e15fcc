#pragma once

#include "sdk/core/Configurable.h"
#include "sdk/core/Signal.h"
#include "us/calibration/ProbeTrackerPair.h"
#include "us/calibration/SweepCalibrationData.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Velkaron {
class TrackingSequence;
}

namespace Velkaron::US {

class FrameGeometry;
class UltrasoundSweep;

/// The probe name of a sweep: that of the first UltrasoundMetadata of frame 0, else of the
/// sweep's own; empty when none gives one.
VELKARON_US_EXPORT std::string extractProbeName(const UltrasoundSweep& sweep);

/// Applies stored probe calibrations to sweeps.
///
/// A sweep's key is its probe name with the id of its main tracking stream's tracker. The
/// stored calibration for that key is used, else the default of the tracker: the entry
/// "*-<tracker name>" (only for trackers that have a name). Stored matrices are to the tip
/// of the probe (P); tracking calibrations are to the image centre (C). With G the frame
/// geometry's local-fan-to-image map in millimetres, P = C * G and C = P * G^-1.
class VELKARON_US_EXPORT SweepCalibrator : public Configurable, public SignalReceiver {
public:
  SweepCalibrator();
  ~SweepCalibrator() override;

  static ProbeTrackerPair findProbeTrackerPair(const UltrasoundSweep& sweep, const TrackingSequence& tracking);
  /// Empty without a main tracking stream.
  static std::optional<ProbeTrackerPair> findProbeTrackerPair(const UltrasoundSweep& sweep);
  static std::string findProbeName(const UltrasoundSweep& sweep);
  static std::string findProbeName(const UltrasoundSweep& sweep, const TrackingSequence& tracking);
  /// The frame geometry's depth in millimetres, else the metadata's end depth, else the
  /// frame height.
  static double findDepth(const UltrasoundSweep* sweep);
  /// G of the class description, from the geometry in image millimetres.
  static Eigen::Matrix4d imageToTipOfProbe(const FrameGeometry& geometry);
  static Eigen::Matrix4d convertImageCenterToTipOfProbe(const Eigen::Matrix4d& C, const FrameGeometry& geometry);
  /// C * T * G with T the translation by (0, (b - a) / 2, 0).
  static Eigen::Matrix4d convertImageCenterToTipOfProbe(const Eigen::Matrix4d& C, const FrameGeometry& geometry,
                                                        double a, double b);
  static Eigen::Matrix4d convertTipOfProbeToImageCenter(const Eigen::Matrix4d& P, const FrameGeometry& geometry);

  /// "forceEmptyProbe", then "calibrationFile" (loaded) or embedded "Calibration" blocks.
  void configure(const Properties* p) override;
  /// "forceEmptyProbe", then "calibrationFile" when the store came from a file, else the store.
  void configuration(Properties* p) const override;

  /// Replaces the store's entries; the file path stays. Emits calibrationChanged.
  void setCalibrationData(const SweepCalibrationData& data);
  SweepCalibrationData& calibrationData() { return m_calibrationData; }
  const SweepCalibrationData& calibrationData() const { return m_calibrationData; }
  /// Remembers `path` whatever the outcome; replaces the store when the file loads.
  bool loadCalibrationData(const std::string& path);
  void clearCalibrationDataPath() { m_calibrationFilePath.reset(); }
  std::optional<std::string> calibrationDataPath() const { return m_calibrationFilePath; }
  void setForceNoProbeNames(bool force) { m_forceEmptyProbe = force; }
  bool forcesNoProbeNames() const { return m_forceEmptyProbe; }

  /// The key used for matching: the empty key when forced, else the sweep's own.
  std::optional<ProbeTrackerPair> probeTrackerPair(const UltrasoundSweep& sweep);
  /// The default calibration of the sweep's tracker, "*-<tracker name>".
  std::optional<Eigen::Matrix4d> wildcardTipOfProbeCalibration(const UltrasoundSweep* sweep,
                                                               const ProbeTrackerPair& key);
  /// Sets the calibration of `key` (or the tracker's default) on the main tracking stream.
  bool calibrateToTipOfProbe(UltrasoundSweep* sweep, const ProbeTrackerPair& key);
  bool calibrate(UltrasoundSweep& sweep, const ProbeTrackerPair& key);
  /// Calibrates with the sweep's own key.
  bool calibrate(UltrasoundSweep* sweep);
  /// Whether the store holds the sweep's own key exactly (defaults do not count).
  bool hasCalibrationFor(const UltrasoundSweep& sweep);

  std::vector<std::string> knownProbes() const;
  std::optional<Eigen::Matrix4d> tipOfProbeCalibration(const std::string& key) const;
  void removeCalibrationData(const std::string& key);
  void renameCalibrationData(const std::string& from, const std::string& to);
  int calibrationDataCount(const std::string& key) const;
  void addTipOfProbeCalibration(const Eigen::Matrix4d& P, const std::string& key);
  /// Stores the sweep's current calibration under its own key.
  void addTipOfProbeCalibration(const UltrasoundSweep* sweep);

  Signal<SweepCalibrator*> calibrationChanged;

private:
  void connectStore();

  SweepCalibrationData m_calibrationData;
  std::optional<std::string> m_calibrationFilePath;
  bool m_forceEmptyProbe = false;
  std::set<std::string> m_reportedWildcards;
};

}  // namespace Velkaron::US
