#pragma once

#include "sdk/gui/TransformationMatrixWidget.h"
#include "us/geometry/FrameGeometry.h"
#include "us/UsExport.h"

#include <memory>
#include <optional>

class QCheckBox;
class QLabel;

namespace Velkaron::US {

/// The matrix editor of a probe calibration, which can show the calibration either to the
/// image centre (as the data stores it) or to the tip of the probe (the fan's reference
/// point), converting with the sweep's frame geometry.
///
/// For one calibration, the matrix to the tip equals the matrix to the image centre times T,
/// with T = geometry.convertTo(CoordinateSystem::Image).transformation(). A check box switches
/// the shown convention (converting the matrix); without a geometry the check box is hidden
/// and a note explains what is shown. The widget starts in the probe-tip convention.
class VELKARON_US_EXPORT CalibrationMatrixWidget : public TransformationMatrixWidget {
  Q_OBJECT

public:
  /// Frames "Tracker" and "Probe", grid and frame names shown; takes ownership of `geometry`
  /// (may be null).
  CalibrationMatrixWidget(const Eigen::Matrix4d& m, QWidget* parent, Pose::TransformationConvention convention,
                          Flags<TransformationMatrixWidget::Options> options, std::unique_ptr<FrameGeometry> geometry);
  ~CalibrationMatrixWidget() override;

  void setMatrixSilent(const Eigen::Matrix4d& matrix) override;

  bool isCalibrationConventionToImageCenter() const { return m_toImageCenter; }
  /// Changes the convention the matrix is said to be in, without converting it.
  void setCalibrationConventionToImageCenter(bool toImageCenter);

  /// The owned geometry, or null.
  FrameGeometry* frameGeometry() const { return m_frameGeometry.get(); }
  /// Replaces (and deletes) the owned geometry.
  void setFrameGeometry(std::unique_ptr<FrameGeometry> geometry);

  /// T, from the calibration to the image centre to the one to the probe tip (C_tip = C * T):
  /// the transformation of `geometry` in image coordinates. Empty (logged) when the geometry
  /// cannot be brought into image coordinates.
  static std::optional<Eigen::Matrix4d> probeTipTransformation(const FrameGeometry& geometry);
  /// The matrix to show for the stored calibration `c` (to the image centre): `c` itself in the
  /// image-centre convention or without a geometry, else c * T with the widget's geometry (`c`
  /// when that cannot be converted).
  Eigen::Matrix4d calibrationToShow(const Eigen::Matrix4d& c) const;
  /// The calibration to store for the matrix `m` entered in the widget: `m` in the image-centre
  /// convention, else m * T^-1 with T of `geometry` (the edited set's); empty when `geometry`
  /// cannot be converted.
  std::optional<Eigen::Matrix4d> calibrationToStore(const Eigen::Matrix4d& m, const FrameGeometry& geometry) const;

  /// What the check box calls: switches the convention and converts the shown matrix; nothing
  /// without a geometry or when the convention is already `toImageCenter`.
  void onToggleCalibrationConventionCheckbox(bool toImageCenter);
  /// Shows the frame names, the check box or the note, and the read-only state that fit the
  /// convention and the geometry.
  void updateCalibrationConventionUi();

private:
  bool m_toImageCenter = false;
  std::unique_ptr<FrameGeometry> m_frameGeometry;
  QCheckBox* m_checkBox = nullptr;
  QLabel* m_note = nullptr;
};

}  // namespace Velkaron::US
