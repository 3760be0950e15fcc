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

/// From the calibration to the image centre to the calibration to the probe tip: C * T.
/// Empty (logged) when the geometry cannot be brought into image coordinates.
std::optional<Eigen::Matrix4d> probeTipTransformation(const FrameGeometry& geometry) {
  try {
    return geometry.convertTo(CoordinateSystem::Image)->transformation();
  } catch (const std::exception& e) {
    Log::logf(Log::Error, trackingPropertiesLogCategory, "Cannot convert the calibration: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace

SweepTrackingProperties::SweepTrackingProperties(TrackedSharedImageSetPropertiesAlgorithm* algorithm,
                                                 QWidget* parent)
  : TrackedSharedImageSetProperties(algorithm, parent) {}

SweepTrackingProperties::~SweepTrackingProperties() = default;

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
  const Eigen::Matrix4d& c = tracking->calibration();
  if (widget->isCalibrationConventionToImageCenter() || !widget->frameGeometry()) {
    widget->setMatrixSilent(c);
    return;
  }
  const std::optional<Eigen::Matrix4d> t = probeTipTransformation(*widget->frameGeometry());
  widget->setMatrixSilent(t ? Eigen::Matrix4d(c * *t) : c);
}

void SweepTrackingProperties::updateCal(const Eigen::Matrix4d& m) {
  const FrameGeometry* geometry = frameGeometry();
  const auto* widget = dynamic_cast<const CalibrationMatrixWidget*>(calibrationWidget());
  // An editor that is not ours (the geometry came after it was made) shows the stored
  // calibration to the image centre, so its matrix goes in unchanged.
  if (!geometry || !widget || widget->isCalibrationConventionToImageCenter()) {
    TrackedSharedImageSetProperties::updateCal(m);
    return;
  }
  const std::optional<Eigen::Matrix4d> t = probeTipTransformation(*geometry);
  if (!t) {
    // Without the conversion the entered matrix cannot be stored correctly; show the stored
    // calibration again instead.
    updateCalibrationGUI();
    return;
  }
  TrackedSharedImageSetProperties::updateCal(m * t->inverse());
}

void SweepTrackingProperties::addResult() {
  const TrackingSequence* tracking = currentTracking();
  if (!tracking)
    return;
  m_results.push_back({tracking->calibration(), tracking->registration(), tracking->temporalOffset()});
}

void SweepTrackingProperties::clearResult() {
  m_results.clear();
}

void SweepTrackingProperties::setResultNumber(int n) {
  if (m_results.empty()) {
    Log::warning(trackingPropertiesLogCategory, "There is no stored calibration result to apply.");
    return;
  }
  const int index = std::clamp(n, 1, numberOfResults()) - 1;
  const ResultItem item = m_results[static_cast<size_t>(index)];
  for (TrackingSequence* tracking : trackingSequences()) {
    tracking->setCalibration(item.calibration);
    tracking->setTemporalOffset(item.temporalOffset);
  }
  if (trackingAlgorithm()) {
    for (TrackedSharedImageSet* set : trackingAlgorithm()->images()) {
      // A sweep without a tracking sequence has no registration to set.
      if (dynamic_cast<UltrasoundSweep*>(set) && set->tracking())
        set->setRegistration(item.registration);
    }
  }
  updateGUI();
  emitImageSetPropertiesChangedSignal();
  updateDisplay();
}

}  // namespace Velkaron::US
