/*
 * Moves an ultrasound sweep's calibration between the tracking data, which holds it relative to
 * the image centre, and an editor that may show it relative to the probe tip. Stored matrices
 * reach the editor through updateCalibrationGUI, and entered ones come back through updateCal,
 * which undoes the conversion before the base class stores them. Without a frame geometry on the
 * edited set, both hand over to the base class. Saved results bypass the editor: they are taken
 * from the current sequence and written back as stored, after which the panel is refreshed.
 */
#include "us/sweep/SweepTrackingProperties.h"

#include "sdk/core/Log.h"
#include "sdk/gui/TrackedSharedImageSetPropertiesAlgorithm.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/sweep/CalibrationMatrixWidget.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/LU>

#include <algorithm>
#include <exception>
#include <optional>

namespace Velkaron::US {

namespace {

const char trackingPropertiesLogCategory[] = "US.SweepTrackingProperties";

}  // namespace

SweepTrackingProperties::SweepTrackingProperties(TrackedSharedImageSetPropertiesAlgorithm* algorithm,
                                                 QWidget* parent)
  : TrackedSharedImageSetProperties(algorithm, parent) {}

SweepTrackingProperties::~SweepTrackingProperties() = default;

// Null for a missing algorithm, image, metadata component or geometry alike; callers take it as
// the sign to use the host's behaviour. The geometry belongs to the metadata component, so it is
// looked up again on each call and not kept.
FrameGeometry* SweepTrackingProperties::frameGeometry() const {
  const TrackedSharedImageSet* set = trackingAlgorithm() ? trackingAlgorithm()->image() : nullptr;
  if (!set || !hasFrameGeometryMetadata(*set))
    return nullptr;
  return getFrameGeometryMetadata(*set).frameGeometry();
}

TransformationMatrixWidget* SweepTrackingProperties::createCalibrationMatrixWidget(QWidget* parent) {
  const FrameGeometry* geometry = frameGeometry();
  if (!geometry)
    return TrackedSharedImageSetProperties::createCalibrationMatrixWidget(parent);
  const Flags<TransformationMatrixWidget::Options> options =
    Flags<TransformationMatrixWidget::Options>(TransformationMatrixWidget::Options::IdentityButton) |
    TransformationMatrixWidget::Options::InvertButton | TransformationMatrixWidget::Options::CopyButton |
    TransformationMatrixWidget::Options::PasteButton;
  // The editor gets its own clone, so its conversions do not depend on how long the set keeps its
  // geometry. The identity is a placeholder until updateCalibrationGUI puts the stored matrix in.
  return new CalibrationMatrixWidget(Eigen::Matrix4d::Identity(), parent,
                                     Pose::TransformationConvention::SecondToFirst, options, geometry->clone());
}

void SweepTrackingProperties::updateCalibrationGUI() {
  if (!frameGeometry()) {
    TrackedSharedImageSetProperties::updateCalibrationGUI();
    return;
  }
  auto* widget = dynamic_cast<CalibrationMatrixWidget*>(calibrationWidget());
  const TrackingSequence* tracking = currentTracking();
  if (!widget || !tracking)
    return;
  widget->setMatrixSilent(widget->calibrationToShow(tracking->calibration()));
}

void SweepTrackingProperties::updateCal(const Eigen::Matrix4d& m) {
  const FrameGeometry* geometry = frameGeometry();
  const auto* widget = dynamic_cast<const CalibrationMatrixWidget*>(calibrationWidget());
  // An editor that is not ours (the geometry came after it was made) shows the stored
  // calibration to the image centre, so its matrix goes in unchanged.
  if (!geometry || !widget) {
    TrackedSharedImageSetProperties::updateCal(m);
    return;
  }
  // If T moves by 40 along y, a stored identity is shown as a translation by 40, and entering that
  // translation yields the identity again, because T is divided out here.
  const std::optional<Eigen::Matrix4d> stored = widget->calibrationToStore(m, *geometry);
  if (!stored) {
    // Without the conversion the entered matrix cannot be stored correctly; show the stored
    // calibration again instead.
    updateCalibrationGUI();
    return;
  }
  TrackedSharedImageSetProperties::updateCal(*stored);
}

void SweepTrackingProperties::addResult() {
  const TrackingSequence* tracking = currentTracking();
  if (!tracking)
    return;
  // The values fill ResultItem by position. Calibration and registration have the same type, so
  // swapping them would still compile.
  m_results.push_back({tracking->calibration(), tracking->registration(), tracking->temporalOffset()});
}

void SweepTrackingProperties::clearResult() {
  m_results.clear();
}

void SweepTrackingProperties::setResultNumber(int n) {
  if (!applyResult(m_results, n, trackingSequences(), trackingAlgorithm())) {
    Log::warning(trackingPropertiesLogCategory, "There is no stored calibration result to apply.");
    return;
  }
  // applyResult touches the data alone, so the panel, the listeners and the display are brought up
  // to date here, once the data is complete.
  updateGUI();
  emitImageSetPropertiesChangedSignal();
  updateDisplay();
}

bool SweepTrackingProperties::applyResult(const std::vector<ResultItem>& results, int n,
                                          const std::vector<TrackingSequence*>& sequences,
                                          const TrackedSharedImageSetPropertiesAlgorithm* algorithm) {
  if (results.empty())
    return false;
  // With three results, n = 0 gives index 0 and n = 7 gives index 2. The empty list has to be
  // ruled out first, since std::clamp needs an upper bound not below 1.
  const int index = std::clamp(n, 1, static_cast<int>(results.size())) - 1;
  const ResultItem item = results[static_cast<size_t>(index)];
  for (TrackingSequence* tracking : sequences) {
    tracking->setCalibration(item.calibration);
    tracking->setTemporalOffset(item.temporalOffset);
  }
  if (algorithm) {
    // Registration goes to the algorithm's images, not to the sequences passed in, so a null
    // algorithm still applies calibration and offset and returns true.
    for (TrackedSharedImageSet* set : algorithm->images()) {
      // A sweep without a tracking sequence has no registration to set.
      if (dynamic_cast<UltrasoundSweep*>(set) && set->tracking())
        set->setRegistration(item.registration);
    }
  }
  return true;
}

}  // namespace Velkaron::US
