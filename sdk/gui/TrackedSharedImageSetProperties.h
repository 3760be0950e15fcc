#pragma once

#include "sdk/gui/AlgorithmController.h"
#include "sdk/gui/GuiExport.h"

#include <Eigen/Core>

#include <vector>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QFormLayout;
class QGroupBox;
class QPushButton;

namespace Velkaron {

class TrackedSharedImageSet;
class TrackedSharedImageSetPropertiesAlgorithm;
class TrackingSequence;
class TransformationMatrixWidget;

/// The panel of the tracking of tracked image sets: which tracking sequence is in use,
/// whether poses follow the frame times, and the calibration, registration and temporal
/// offset of the sequence in use.
///
/// It edits the sequence in use of every image set of its algorithm at once
/// (trackingSequences()); it shows those of the first (currentTracking()). Each change is
/// written into the sequences at once, then imageSetPropertiesChanged is emitted and the
/// views are updated. "Reset" puts back the values the sequences had when the panel was
/// built.
///
/// Subclasses take part through virtual functions, which is why the widgets are built in
/// init() (called by the main window after construction, or by the caller): the calibration
/// editor comes from createCalibrationMatrixWidget(), is filled by updateCalibrationGUI(),
/// and the user's matrix reaches the data through updateCal().
class VELKARON_GUI_EXPORT TrackedSharedImageSetProperties : public AlgorithmController {
  Q_OBJECT

public:
  explicit TrackedSharedImageSetProperties(TrackedSharedImageSetPropertiesAlgorithm* algorithm,
                                           QWidget* parent = nullptr);
  ~TrackedSharedImageSetProperties() override;

  /// Builds the widgets (once) and shows the current values.
  void init() override;
  QString title() const override;

  TrackedSharedImageSetPropertiesAlgorithm* trackingAlgorithm() const { return m_trackingAlgorithm; }
  /// The sequence in use of the image set shown; null when it has none.
  TrackingSequence* currentTracking() const;
  /// The sequences in use of every image set of the algorithm (those that have one).
  std::vector<TrackingSequence*> trackingSequences() const;

  /// The editors (after init()).
  TransformationMatrixWidget* calibrationWidget() const { return m_calibrationWidget; }
  TransformationMatrixWidget* registrationWidget() const { return m_registrationWidget; }
  QDoubleSpinBox* temporalOffsetField() const { return m_temporalOffset; }
  QComboBox* trackingChoice() const { return m_trackingChoice; }
  QCheckBox* useTimestampsBox() const { return m_useTimestamps; }
  QPushButton* resetButton() const { return m_resetButton; }

  /// Shows the current values in every editor.
  virtual void updateGUI();
  /// Emits imageSetPropertiesChanged.
  virtual void emitImageSetPropertiesChangedSignal();
  /// Puts back the calibration, registration and temporal offset each edited sequence had
  /// when init() ran, then updates the editors, signals and views.
  virtual void resetValues();

  /// Sets `calibration` on every edited sequence, then signals and updates the views.
  virtual void updateCal(const Eigen::Matrix4d& calibration);
  /// Sets `registration` on every edited sequence, then signals and updates the views.
  virtual void updateReg(const Eigen::Matrix4d& registration);
  /// Sets the temporal offset (ms) on every edited sequence, then signals and updates the views.
  void updateTemporalOffset(double offsetMs);

Q_SIGNALS:
  void imageSetPropertiesChanged();

protected:
  /// The calibration editor, owned by `parent`: a TransformationMatrixWidget with frames
  /// "Tracker" and "Image" (convention SecondToFirst) by default.
  virtual TransformationMatrixWidget* createCalibrationMatrixWidget(QWidget* parent);
  /// Shows the current sequence's calibration in the calibration editor (without emitting).
  virtual void updateCalibrationGUI();
  /// Places the editors (all made with this panel as parent) into a layout of the panel:
  /// one column by default.
  virtual void layoutEditors();
  /// Rows choosing the tracking sequence and the use of timestamps, for layoutEditors().
  QFormLayout* trackingChoiceRows();
  /// A titled group box holding `editor`, for layoutEditors().
  QGroupBox* boxAround(const QString& title, QWidget* editor);
  /// True once init() remembered the values of at least one edited sequence.
  bool hasValuesToReset() const { return !m_saved.empty(); }

private:
  struct SavedValues {
    TrackingSequence* sequence;
    Eigen::Matrix4d calibration;
    Eigen::Matrix4d registration;
    double temporalOffset;
  };
  void createEditors();
  void connectEditors();
  void afterChange();
  void onTrackingChosen(int index);
  void onUseTimestamps(bool use);

  TrackedSharedImageSetPropertiesAlgorithm* m_trackingAlgorithm;
  bool m_initialized = false;
  bool m_updating = false;
  std::vector<SavedValues> m_saved;
  QComboBox* m_trackingChoice = nullptr;
  QCheckBox* m_useTimestamps = nullptr;
  TransformationMatrixWidget* m_calibrationWidget = nullptr;
  TransformationMatrixWidget* m_registrationWidget = nullptr;
  QDoubleSpinBox* m_temporalOffset = nullptr;
  QPushButton* m_resetButton = nullptr;
};

}  // namespace Velkaron
