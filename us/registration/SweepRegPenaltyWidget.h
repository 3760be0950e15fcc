#pragma once

#include "us/UsExport.h"

#include <QMetaObject>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

class QCheckBox;
class QDoubleSpinBox;
class QLabel;
class Ui_SweepRegPenaltyWidget;

namespace Velkaron {
class Algorithm;
class AlgorithmController;
class MainWindowBase;
}  // namespace Velkaron

namespace Velkaron::US {

class SweepGlobalInitAlgorithm;
class SweepPointCorrAlgorithm;
class UltrasoundRegistrationAlgorithm;

/// The "Penalty Functions" box of the ultrasound registration panel: which open modules judge
/// the registration's poses, and how.
///
/// Up to two modules attach: a sweep global initialisation (its five penalty terms) and sweep
/// point correspondences (the landmark distance). With both, the global initialisation is the
/// registration's penalty and takes its landmark distance from the correspondences. Each term
/// is a row with an enable box, a range and the live error (bold red beyond its range); the
/// landmark selector edits per-landmark ranges; the header shows the total penalty factor.
///
/// A module stays attached while its panel lives: when the panel goes, neither the registration
/// nor the other module refers to its algorithm any more.
class VELKARON_US_EXPORT SweepRegPenaltyWidget : public QWidget {
  Q_OBJECT
public:
  /// One row: enable box, range, value label.
  struct PenaltyControl {
    QCheckBox* enabled;
    QDoubleSpinBox* range;
    QLabel* value;
  };

  /// Attaches the modules whose panels are already open on the registration's sweep.
  SweepRegPenaltyWidget(MainWindowBase* mainWindow, UltrasoundRegistrationAlgorithm* registration,
                        QWidget* parent = nullptr);
  /// Detaches both modules from the registration and from each other.
  ~SweepRegPenaltyWidget() override;

  /// Offers the panel of an open algorithm: a global initialisation or point correspondences
  /// attach (until the panel is destroyed); anything else is ignored.
  void registerModule(AlgorithmController* controller, Algorithm* algorithm);

  SweepGlobalInitAlgorithm* globalInit() const { return m_globalInit; }
  SweepPointCorrAlgorithm* pointCorr() const { return m_pointCorr; }
  const std::vector<PenaltyControl>& rows() const { return m_rows; }

public Q_SLOTS:
  /// Shows the attached modules' terms, ranges, errors and total factor.
  void updateGUI();
  /// Writes the rows' enable states and ranges into the modules.
  void onParsChanged();

private:
  struct Attachment {
    QPointer<QObject> panel;
    QMetaObject::Connection destroyed;
  };
  void attachGlobalInit(SweepGlobalInitAlgorithm* globalInit);
  void attachPointCorr(SweepPointCorrAlgorithm* pointCorr);
  /// The global initialisation takes its landmark distance from the correspondences while both
  /// are attached.
  void linkLandmarkSource();
  void removeGlobalInit();
  void removePointCorr();
  void watch(Attachment& attachment, AlgorithmController* controller, void (SweepRegPenaltyWidget::*remove)());
  void syncLandmarkSelector();
  void onLandmarkSelected(int index);
  void onDistanceRangeChanged();
  double selectedLandmarkRange() const;
  void showRow(int row, bool available, bool enabled, double range, const std::vector<double>& errors);
  void showTotal(const std::vector<double>& errors);

  std::unique_ptr<Ui_SweepRegPenaltyWidget> m_ui;
  std::vector<PenaltyControl> m_rows;
  MainWindowBase* m_mainWindow;
  UltrasoundRegistrationAlgorithm* m_registration;
  SweepGlobalInitAlgorithm* m_globalInit = nullptr;
  SweepPointCorrAlgorithm* m_pointCorr = nullptr;
  Attachment m_globalInitPanel;
  Attachment m_pointCorrPanel;
};

}  // namespace Velkaron::US
