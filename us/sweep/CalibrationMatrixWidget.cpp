/*
 * Extends the matrix editor so that a probe calibration can be shown either to the image center or
 * to the probe tip. The two forms differ by a matrix T taken from the frame geometry: tip = center
 * * T. Callers pass a calibration through calibrationToShow before display and through
 * calibrationToStore afterwards, which returns it to the center form. The convention flag and the
 * geometry are shared state, and the setters and the check box handler refresh the controls after
 * changing them.
 */
#include "us/sweep/CalibrationMatrixWidget.h"

#include "sdk/core/Log.h"

#include <Eigen/LU>

#include <QCheckBox>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <exception>

namespace Velkaron::US {

CalibrationMatrixWidget::CalibrationMatrixWidget(const Eigen::Matrix4d& m, QWidget* parent,
                                                 Pose::TransformationConvention convention,
                                                 Flags<TransformationMatrixWidget::Options> options,
                                                 std::unique_ptr<FrameGeometry> geometry)
  : TransformationMatrixWidget(m, parent, convention, "Tracker", "Probe",
                               Flags<Types>(Types::Matrix) | Types::FrameNames, options),
    m_frameGeometry(std::move(geometry)) {
  m_checkBox = new QCheckBox(tr("Show internal calibration to image center"), this);
  m_checkBox->hide();
  editorLayout()->insertWidget(0, m_checkBox);
  m_note = new QLabel(this);
  m_note->hide();
  // Also inserted at index 0, so the note ends up above the check box.
  editorLayout()->insertWidget(0, m_note);
  connect(m_checkBox, &QCheckBox::toggled, this, &CalibrationMatrixWidget::onToggleCalibrationConventionCheckbox);
  updateCalibrationConventionUi();
}

CalibrationMatrixWidget::~CalibrationMatrixWidget() = default;

void CalibrationMatrixWidget::setMatrixSilent(const Eigen::Matrix4d& matrix) {
  TransformationMatrixWidget::setMatrixSilent(matrix);
}

// Changes how the matrix is interpreted, not its numbers; the check box handler is what converts
// them.
void CalibrationMatrixWidget::setCalibrationConventionToImageCenter(bool toImageCenter) {
  m_toImageCenter = toImageCenter;
  updateCalibrationConventionUi();
}

void CalibrationMatrixWidget::setFrameGeometry(std::unique_ptr<FrameGeometry> geometry) {
  m_frameGeometry = std::move(geometry);
  updateCalibrationConventionUi();
}

std::optional<Eigen::Matrix4d> CalibrationMatrixWidget::probeTipTransformation(const FrameGeometry& geometry) {
  try {
    return geometry.convertTo(CoordinateSystem::Image)->transformation();
  } catch (const std::exception& e) {
    Log::logf(Log::Error, "US.CalibrationMatrixWidget", "Cannot convert the calibration: {}", e.what());
    return std::nullopt;
  }
}

// Without a geometry, or when the conversion fails, the calibration is shown unconverted.
Eigen::Matrix4d CalibrationMatrixWidget::calibrationToShow(const Eigen::Matrix4d& c) const {
  if (m_toImageCenter || !m_frameGeometry)
    return c;
  const std::optional<Eigen::Matrix4d> t = probeTipTransformation(*m_frameGeometry);
  return t ? Eigen::Matrix4d(c * *t) : c;
}

// Undoes calibrationToShow: if T shifts by 50, an identity calibration is shown as a shift of 50
// and stored as identity again. A failed conversion gives no value, so a tip matrix cannot be
// mistaken for a center one.
std::optional<Eigen::Matrix4d> CalibrationMatrixWidget::calibrationToStore(const Eigen::Matrix4d& m,
                                                                           const FrameGeometry& geometry) const {
  if (m_toImageCenter)
    return m;
  const std::optional<Eigen::Matrix4d> t = probeTipTransformation(geometry);
  if (!t)
    return std::nullopt;
  return Eigen::Matrix4d(m * t->inverse());
}

void CalibrationMatrixWidget::onToggleCalibrationConventionCheckbox(bool toImageCenter) {
  if (toImageCenter == m_toImageCenter || !m_frameGeometry)
    return;
  const std::optional<Eigen::Matrix4d> t = probeTipTransformation(*m_frameGeometry);
  if (!t) {
    // Called from the check box: the error must not reach the event loop. The convention
    // stays, and the check box goes back to it.
    updateCalibrationConventionUi();
    return;
  }
  m_toImageCenter = toImageCenter;
  const Eigen::Matrix4d m = matrix();
  // Rewrites the displayed matrix so that it still describes the same calibration under the new
  // convention.
  setMatrixSilent(toImageCenter ? Eigen::Matrix4d(m * t->inverse()) : Eigen::Matrix4d(m * *t));
  updateCalibrationConventionUi();
}

void CalibrationMatrixWidget::updateCalibrationConventionUi() {
  setFrameNames("Tracker", m_toImageCenter ? "Image" : "Probe");
  if (m_frameGeometry) {
    {
      // Blocks the toggled signal, so that setting the box from code does not enter the conversion
      // handler.
      const QSignalBlocker blocker(m_checkBox);
      m_checkBox->setChecked(m_toImageCenter);
    }
    m_checkBox->setVisible(true);
    m_note->setVisible(false);
    setReadOnly(false);
    return;
  }
  m_checkBox->setVisible(false);
  m_note->setVisible(true);
  if (m_toImageCenter) {
    m_note->setText(tr("Calibration is to the image center,\nbut the frame geometry is unknown.\n"
                       "Therefore, the matrix is set to read-only."));
    // Without a geometry there is no T to convert an edited matrix to the tip, so editing is
    // locked until one is set.
    setReadOnly(true);
  } else {
    m_note->setText(tr("Calibration is to the tip of the probe."));
    setReadOnly(false);
  }
}

}  // namespace Velkaron::US
