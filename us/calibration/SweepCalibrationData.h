#pragma once

#include "sdk/core/Configurable.h"
#include "sdk/core/Signal.h"
#include "us/calibration/ProbeTrackerPair.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <map>
#include <optional>
#include <vector>

namespace Velkaron::US {

/// Probe calibrations to the tip of the probe, one rigid 4x4 matrix per probe/tracker key.
/// A tip-of-probe matrix maps the probe-tip frame into the tracking sensor's frame and does
/// not depend on the imaging depth, so one entry serves every depth of a probe.
///
/// Written to properties as one "Calibration" block per entry (parameter "mat" and a
/// "ProbeTracker" block with the key); a calibration file (".vkc") is such a root block.
class VELKARON_US_EXPORT SweepCalibrationData : public Configurable {
public:
  using Map = std::map<ProbeTrackerPair, Eigen::Matrix4d>;

  SweepCalibrationData() = default;
  SweepCalibrationData(const SweepCalibrationData& other);
  SweepCalibrationData& operator=(const SweepCalibrationData& other);
  ~SweepCalibrationData() override;

  /// Whether ||a - b||^2 <= 1e-24 * min(||a||^2, ||b||^2) (Frobenius): equal to a relative
  /// precision of 1e-12; any NaN makes them differ.
  static bool approximatelyEqual(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b);

  /// Stores `m` under `key` when its bottom row is (0, 0, 0, 1), its rotation block is
  /// orthonormal (reflections pass) and every element is finite; otherwise logs and returns
  /// false, store unchanged.
  bool checkAndAddMatrix(const Eigen::Matrix4d& m, const ProbeTrackerPair& key);
  /// checkAndAddMatrix, emitting `changed` when the matrix was stored.
  bool addTipOfProbeCalibration(const Eigen::Matrix4d& m, const ProbeTrackerPair& key);
  std::optional<Eigen::Matrix4d> tipOfProbeCalibration(const ProbeTrackerPair& key) const;
  /// Erases the entry if present; emits `changed` in any case.
  void removeCalibrationData(const ProbeTrackerPair& key);
  /// Moves the matrix of `from` to `to` (replacing `to`'s) if `from` is present; emits
  /// `changed` in any case.
  void renameCalibrationData(const ProbeTrackerPair& from, const ProbeTrackerPair& to);
  std::vector<ProbeTrackerPair> knownProbeTrackerPairs() const;
  int calibrationDataCount(const ProbeTrackerPair& key) const;
  /// Adds the entries of `other` whose keys are absent here, without testing them again;
  /// emits `changed`.
  void append(const SweepCalibrationData& other);
  const Map& calibrations() const { return m_calibrations; }

  /// Same keys in the same order with approximately equal matrices.
  bool operator==(const SweepCalibrationData& other) const;

  /// Adds the "Calibration" blocks of `p` (the store is not cleared); emits `changed` once.
  /// Throws std::runtime_error, before anything is stored, when two blocks give one key,
  /// naming both (and their lines in a file).
  void configure(const Properties* p) override;

  /// What configure() made of one direct child block.
  enum class BlockReading {
    NotCalibration,  ///< its name does not begin with "Calibration"
    WithoutMatrix,   ///< a "Calibration" block without "mat", skipped
    Legacy,          ///< a "Calibration" block without "ProbeTracker", no longer supported
    Refused,         ///< its matrix failed the validity test
    Stored,          ///< its matrix is stored under `key`
  };
  struct BlockRead {
    BlockReading reading;
    ProbeTrackerPair key;  ///< for Refused and Stored
  };
  /// configure(&p), telling what it made of each direct child block of `p`, in order: a writer
  /// that updates a calibration file keeps the blocks the store did not take.
  std::vector<BlockRead> read(const Properties& p);
  void configuration(Properties* p) const override;

  Signal<> changed;

private:
  Map m_calibrations;
};

}  // namespace Velkaron::US
