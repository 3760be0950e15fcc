#pragma once

#include "sdk/gui/TrackedSharedImageSetProperties.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <vector>

namespace Velkaron::US {

class FrameGeometry;

/// The tracking panel of an ultrasound sweep: the host's tracking panel with a calibration
/// editor (CalibrationMatrixWidget) that shows the calibration to the tip of the probe or to
/// the image centre, and a list of calibration results a caller can store and switch between.
///
/// The probe-tip view applies when the edited set carries a FrameGeometryMetadata with a
/// geometry; otherwise the panel behaves as the host's. Whatever the editor shows, the data
/// always receives the calibration to the image centre.
class VELKARON_US_EXPORT SweepTrackingProperties : public TrackedSharedImageSetProperties {
  Q_OBJECT

public:
  /// One stored calibration result.
  struct ResultItem {
    Eigen::Matrix4d calibration;
    Eigen::Matrix4d registration;
    double temporalOffset;
  };

  explicit SweepTrackingProperties(TrackedSharedImageSetPropertiesAlgorithm* algorithm, QWidget* parent = nullptr);
  ~SweepTrackingProperties() override;

  /// `m` is the matrix the user entered, in the editor's convention; stored to the image
  /// centre.
  void updateCal(const Eigen::Matrix4d& m) override;

  /// Stores the current sequence's calibration, registration and temporal offset (nothing
  /// when the shown set has no tracking sequence).
  void addResult();
  void clearResult();
  int numberOfResults() const { return static_cast<int>(m_results.size()); }
  const std::vector<ResultItem>& results() const { return m_results; }
  /// Applies stored result n, counted from 1 and limited to the stored range (0 or less is
  /// the first, beyond the count the last): calibration and temporal offset to every edited
  /// sequence, registration to every sweep of the algorithm. Nothing (a warning in the log)
  /// when no result is stored.
  void setResultNumber(int n);
  /// What setResultNumber does to the data, for every panel that keeps such results: applies
  /// `results` item n (limited as there) to `sequences` and to the sweeps of `algorithm`.
  /// False, changing nothing, when `results` is empty.
  static bool applyResult(const std::vector<ResultItem>& results, int n,
                          const std::vector<TrackingSequence*>& sequences,
                          const TrackedSharedImageSetPropertiesAlgorithm* algorithm);

protected:
  TransformationMatrixWidget* createCalibrationMatrixWidget(QWidget* parent) override;
  void updateCalibrationGUI() override;

private:
  /// The geometry of the edited set's FrameGeometryMetadata, or null.
  FrameGeometry* frameGeometry() const;

  std::vector<ResultItem> m_results;
};

}  // namespace Velkaron::US
