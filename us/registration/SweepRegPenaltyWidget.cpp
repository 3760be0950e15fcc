/*
 * Keeps five penalty rows in step with up to two attached algorithms and decides which of them
 * judges the registration. registerModule() attaches an algorithm and ties it to its panel; when
 * the panel is destroyed, the matching remove function passes the registration on to the module
 * that is left. updateGUI() reads flags, ranges and errors out of the modules, and onParsChanged()
 * writes the controls back into them. Showing must not count as editing, so the controls are
 * filled through setSilent() or under a QSignalBlocker.
 */
#include "us/registration/SweepRegPenaltyWidget.h"

#include "us/registration/ui_SweepRegPenaltyWidget.h"

#include "sdk/core/Log.h"
#include "sdk/gui/AlgorithmController.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/QtHelpers.h"
#include "sdk/reg/PointCorrespondences.h"
#include "us/registration/SweepGlobalInitAlgorithm.h"
#include "us/registration/SweepPointCorrAlgorithm.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>

namespace Velkaron::US {

namespace {

using QtHelpers::setSilent;

// Index of the landmark distance in m_rows and in the error vectors. It is the one row that point
// correspondences can serve without a global initialisation.
constexpr int kLandmarkRow = 0;
// White values on a dark background of their own, readable on light and dark themes alike
// (17:1; red on it 4.7:1).
constexpr const char* kWithinRange =
    "font-weight: normal; color: white; background-color: #101010; border-radius: 2px; padding: 1px 4px;";
constexpr const char* kBeyondRange =
    "font-weight: bold; color: red; background-color: #101010; border-radius: 2px; padding: 1px 4px;";

// Rows 1 and 3 are angles, the others distances.
const char* unitOfRow(int row) { return row == 1 || row == 3 ? "°" : "mm"; }

}  // namespace

// Modules are attached and shown before the rows' signals are connected, so building the box
// writes nothing into them.
SweepRegPenaltyWidget::SweepRegPenaltyWidget(MainWindowBase* mainWindow,
                                             UltrasoundRegistrationAlgorithm* registration, QWidget* parent)
    : QWidget(parent), m_ui(std::make_unique<Ui_SweepRegPenaltyWidget>()), m_mainWindow(mainWindow),
      m_registration(registration) {
  m_ui->setupUi(this);
  Ui_SweepRegPenaltyWidget& ui = *m_ui;
  // The order is a contract: a row's index is cast to SweepGlobalInitAlgorithm::Penalty, picks its
  // entry in the error vector and decides its unit in unitOfRow(). Moving a row here would show
  // and edit another term's values.
  m_rows = {{ui.checkBoxDistancePenalty, ui.doubleSpinBoxDistanceRange, ui.labelDistanceVal},
            {ui.checkBoxBeamAnglePenalty, ui.doubleSpinBoxBeamAngleRange, ui.labelBeamAngleVal},
            {ui.checkBoxSkinDistPenalty, ui.doubleSpinBoxSkinDistRange, ui.labelSkinDistVal},
            {ui.checkBoxSkinAnglePenalty, ui.doubleSpinBoxSkinAngleRange, ui.labelSkinAngleVal},
            {ui.checkBoxPredMapPenalty, ui.doubleSpinBoxPredMapRange, ui.labelPredMapVal}};
  ui.groupBoxPenalty->hide();
  if (m_mainWindow && m_registration && m_registration->sweep())
    for (Algorithm* open : m_mainWindow->algorithmsOn(m_registration->sweep()))
      if (AlgorithmController* panel = m_mainWindow->controllerOf(open))
        registerModule(panel, open);
  updateGUI();
  for (const PenaltyControl& row : m_rows) {
    connect(row.enabled, &QCheckBox::toggled, row.range, &QWidget::setEnabled);
    connect(row.enabled, &QCheckBox::toggled, this, &SweepRegPenaltyWidget::onParsChanged);
    connect(row.range, qOverload<double>(&QDoubleSpinBox::valueChanged), this, &SweepRegPenaltyWidget::onParsChanged);
  }
  // Qt calls slots in the order of their connection, so for the distance range onParsChanged() has
  // stored the new default before this slot clears the ranges of single landmarks.
  connect(ui.doubleSpinBoxDistanceRange, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
          &SweepRegPenaltyWidget::onDistanceRangeChanged);
  connect(ui.comboBoxSelectedLandmark, qOverload<int>(&QComboBox::currentIndexChanged), this,
          &SweepRegPenaltyWidget::onLandmarkSelected);
}

SweepRegPenaltyWidget::~SweepRegPenaltyWidget() {
  // Both modules outlive this box (their panels are open); neither may keep the registration
  // or the other module once nobody manages the pair.
  if (m_globalInit) {
    // The source captured a plain pointer to the correspondences, so the global initialisation has
    // to give it up when nobody manages the link any more.
    m_globalInit->setLandmarkSource({});
    m_globalInit->setRegistrationAlgorithm(nullptr);
  }
  if (m_pointCorr)
    m_pointCorr->setRegistrationAlgorithm(nullptr);
}

// -- modules --------------------------------------------------------------------------------

void SweepRegPenaltyWidget::registerModule(AlgorithmController* controller, Algorithm* algorithm) {
  if (!controller || !algorithm)
    return;
  if (auto* globalInit = dynamic_cast<SweepGlobalInitAlgorithm*>(algorithm)) {
    // Offering the attached algorithm again changes nothing, neither the links nor the watched
    // panel.
    if (globalInit == m_globalInit)
      return;
    attachGlobalInit(globalInit);
    // Attaching comes before watching, because watch() links the landmark source again and needs
    // the new module pointer for that.
    watch(m_globalInitPanel, controller, &SweepRegPenaltyWidget::removeGlobalInit);
  } else if (auto* pointCorr = dynamic_cast<SweepPointCorrAlgorithm*>(algorithm)) {
    if (pointCorr == m_pointCorr)
      return;
    attachPointCorr(pointCorr);
    watch(m_pointCorrPanel, controller, &SweepRegPenaltyWidget::removePointCorr);
  } else {
    return;
  }
  updateGUI();
  // The signal is looked up by name since not every controller has it; SweepPointCorrController
  // does. UniqueConnection keeps a panel that is offered repeatedly from refreshing the box
  // several times per change.
  if (controller->metaObject()->indexOfSignal("penaltyChanged()") >= 0)
    connect(controller, SIGNAL(penaltyChanged()), this, SLOT(updateGUI()), Qt::UniqueConnection);
}

void SweepRegPenaltyWidget::attachGlobalInit(SweepGlobalInitAlgorithm* globalInit) {
  Log::debug("", "Connected SweepGlobalInit to Penalty");
  // m_globalInit still names the previous module here; it loses its link to the correspondences
  // before it is replaced.
  if (m_globalInit)
    m_globalInit->setLandmarkSource({});
  m_globalInit = globalInit;
  // The correspondences let go of the registration before the global initialisation takes it, so
  // that one module at a time judges the poses. They go on contributing through the landmark
  // source.
  if (m_pointCorr)
    m_pointCorr->setRegistrationAlgorithm(nullptr);
  m_globalInit->setRegistrationAlgorithm(m_registration);
  linkLandmarkSource();
}

void SweepRegPenaltyWidget::attachPointCorr(SweepPointCorrAlgorithm* pointCorr) {
  Log::debug("", "Connected SweepPointCorr to Penalty");
  m_pointCorr = pointCorr;
  // Beside a global initialisation the correspondences only supply their distance; alone they take
  // the registration themselves.
  if (m_globalInit)
    linkLandmarkSource();
  else
    m_pointCorr->setRegistrationAlgorithm(m_registration);
}

void SweepRegPenaltyWidget::linkLandmarkSource() {
  if (!m_globalInit || !m_pointCorr)
    return;
  // The source answers only while the correspondences' panel (and so their algorithm) lives,
  // whoever forgets to unlink it.
  SweepPointCorrAlgorithm* pointCorr = m_pointCorr;
  // A QPointer turns null when its object is destroyed, and the source then answers 0.0 without
  // touching the algorithm. When attachPointCorr() calls this, the new panel is not recorded yet;
  // watch() calls again once it is.
  QPointer<QObject> panel = m_pointCorrPanel.panel;
  m_globalInit->setLandmarkSource([pointCorr, panel] { return panel ? pointCorr->landmarkError(-1) : 0.0; });
}

void SweepRegPenaltyWidget::watch(Attachment& attachment, AlgorithmController* controller,
                                  void (SweepRegPenaltyWidget::*remove)()) {
  // Without this, the later destruction of an earlier panel would remove the module that has since
  // replaced its own. Disconnecting an empty connection does nothing.
  disconnect(attachment.destroyed);
  attachment.panel = controller;
  // With this widget as the context object, Qt drops the connection when the widget goes, so the
  // lambda cannot run on a destroyed one.
  attachment.destroyed = connect(controller, &QObject::destroyed, this, [this, remove] { (this->*remove)(); });
  linkLandmarkSource();  // now with the panel that guards the correspondences
}

// The panel is gone and its algorithm follows it: only the registration is told.
void SweepRegPenaltyWidget::removeGlobalInit() {
  // The pointer is cleared first, so neither the hand-over nor updateGUI() calls into an algorithm
  // that is going away. The correspondences, if attached, take the registration over; otherwise
  // its penalty is cleared directly.
  m_globalInit = nullptr;
  m_globalInitPanel = {};
  if (m_pointCorr)
    m_pointCorr->setRegistrationAlgorithm(m_registration);
  else if (m_registration)
    m_registration->setPenalty(nullptr);
  updateGUI();
  Log::debug("", "Removed SweepGlobalInit from Penalty");
}

void SweepRegPenaltyWidget::removePointCorr() {
  m_pointCorr = nullptr;
  m_pointCorrPanel = {};
  if (m_globalInit) {
    // The source holds a plain pointer to the correspondences being removed; the global
    // initialisation drops it and is set on the registration again.
    m_globalInit->setLandmarkSource({});
    m_globalInit->setRegistrationAlgorithm(m_registration);
  } else if (m_registration) {
    m_registration->setPenalty(nullptr);
  }
  updateGUI();
  Log::debug("", "Removed SweepPointCorr from Penalty");
}

// -- showing --------------------------------------------------------------------------------

void SweepRegPenaltyWidget::updateGUI() {
  m_ui->groupBoxPenalty->setVisible(m_globalInit || m_pointCorr);
  m_ui->comboBoxSelectedLandmark->setVisible(m_pointCorr != nullptr);
  // The selector is brought up to date first, because selectedLandmarkRange() below reads its
  // current index.
  if (m_pointCorr)
    syncLandmarkSelector();
  std::vector<double> errors;
  // With both modules attached, the errors come from the global initialisation alone, which
  // already takes the landmark distance from the correspondences.
  if (m_globalInit)
    errors = m_globalInit->computeErrors();
  else if (m_pointCorr)
    errors = m_pointCorr->computeErrors();
  for (int i = 0; i < static_cast<int>(m_rows.size()); ++i) {
    bool available = false, enabled = false;
    double range = 0.0;
    if (m_globalInit) {
      const auto p = static_cast<SweepGlobalInitAlgorithm::Penalty>(i);
      available = m_globalInit->penaltyAvailable(p);
      enabled = m_globalInit->penaltyEnabled(p);
      range = m_globalInit->penaltyRange(p);
    } else if (i == kLandmarkRow && m_pointCorr) {
      // Correspondences on their own have no switch for their term, so the row shows as enabled.
      available = enabled = true;
      range = selectedLandmarkRange();
    }
    // With both modules the landmark row is visible even if the global initialisation calls its
    // term unavailable; the enable state and the range remain those it gave.
    if (i == kLandmarkRow && m_pointCorr)
      available = true;
    showRow(i, available, enabled, range, errors);
  }
  if (!errors.empty())
    showTotal(errors);
}

void SweepRegPenaltyWidget::showRow(int row, bool available, bool enabled, double range,
                                    const std::vector<double>& errors) {
  const PenaltyControl& control = m_rows[row];
  control.enabled->setVisible(available);
  control.range->setVisible(available);
  control.value->setVisible(available);
  if (!available)
    return;
  // Set silently: a signal from here would reach onParsChanged(), which writes all rows back while
  // some still hold old values.
  setSilent(control.range, range);
  setSilent(control.enabled, enabled);
  control.range->setEnabled(enabled);
  // The vector may be shorter than the rows: with a single entry, row 0 gets a value and rows 1 to
  // 4 are cleared.
  if (static_cast<int>(errors.size()) <= row) {
    control.value->clear();
    control.value->setStyleSheet({});  // no dark patch without a value
    return;
  }
  const double error = errors[row];
  control.value->setText(QString("%1 %2").arg(error, 0, 'g', 3).arg(unitOfRow(row)));
  // A range of 0 means no limit to warn about. An error of 3 is bold red at a range of 2, and
  // plain at a range of 3 or of 0.
  control.value->setStyleSheet(range > 0.0 && error > range ? kBeyondRange : kWithinRange);
}

void SweepRegPenaltyWidget::showTotal(const std::vector<double>& errors) {
  double factor = 1.0;
  if (m_globalInit)
    factor = m_globalInit->factor(errors);
  else if (m_pointCorr)
    factor = m_pointCorr->factor(errors);
  // A factor of exactly 1 leaves the cost as it is, so no penalty is shown.
  if (factor == 1.0)
    m_ui->labelPenaltyVal->clear();
  else
    m_ui->labelPenaltyVal->setText(QString("Penalty %1").arg(factor, 0, 'g', 3));
}

// "All" and then one item per correspondence, by name; items already there keep their text.
void SweepRegPenaltyWidget::syncLandmarkSelector() {
  QComboBox* selector = m_ui->comboBoxSelectedLandmark;
  const PointCorrespondences& correspondences = m_pointCorr->correspondences();
  // One item more than there are pairs, for "All" at index 0: three pairs need four items, and
  // item 3 belongs to pair 2.
  const int wanted = 1 + static_cast<int>(correspondences.size());
  // Removing items can change the current index, which would otherwise call onLandmarkSelected()
  // in the middle of the update.
  const QSignalBlocker blocker(selector);
  while (selector->count() > wanted)
    selector->removeItem(selector->count() - 1);
  // Counts on "All" being in the selector already: with that one item, k starts at 0, the first
  // pair.
  for (int k = selector->count() - 1; k < wanted - 1; ++k)
    selector->addItem(QString::fromStdString(correspondences.name(static_cast<size_t>(k))));
}

double SweepRegPenaltyWidget::selectedLandmarkRange() const {
  const int index = m_ui->comboBoxSelectedLandmark->currentIndex();
  const double fallback = m_pointCorr->defaultLandmarkRange();
  // Index 0 is "All" and -1 means no selection; both show the default range. Index 3 asks for pair
  // 2, and a range of 0 there means it has none of its own.
  if (index < 1)
    return fallback;
  const double own = m_pointCorr->perLandmarkRange(index - 1);
  return own != 0.0 ? own : fallback;
}

// -- editing --------------------------------------------------------------------------------

void SweepRegPenaltyWidget::onParsChanged() {
  const PenaltyControl& landmark = m_rows[kLandmarkRow];
  const bool on = landmark.enabled->isChecked();
  const double range = landmark.range->value();
  const int selected = m_ui->comboBoxSelectedLandmark->currentIndex();
  if (m_globalInit) {
    m_globalInit->setPenaltyEnabled(SweepGlobalInitAlgorithm::LandmarkDistance, on);
    m_globalInit->setPenaltyRange(SweepGlobalInitAlgorithm::LandmarkDistance, range);
  }
  if (m_pointCorr) {
    // With a single landmark selected and the row switched on, the range belongs to that landmark
    // alone; its index is one less than the selector's because "All" comes first.
    if (on && selected > 0)
      m_pointCorr->setPerLandmarkRange(selected - 1, range);
    else
      m_pointCorr->setDefaultLandmarkRange(range);
  }
  if (!m_globalInit)
    return;
  // Rows 1 to 4 exist only in the global initialisation; row 0 was written above, since it may
  // concern both modules.
  for (int i = 1; i < static_cast<int>(m_rows.size()); ++i) {
    const auto p = static_cast<SweepGlobalInitAlgorithm::Penalty>(i);
    m_globalInit->setPenaltyEnabled(p, m_rows[i].enabled->isChecked());
    m_globalInit->setPenaltyRange(p, m_rows[i].range->value());
  }
}

// One range for all landmarks replaces the ranges of single ones.
void SweepRegPenaltyWidget::onDistanceRangeChanged() {
  if (m_pointCorr && m_ui->comboBoxSelectedLandmark->currentIndex() == 0)
    m_pointCorr->clearPerLandmarkRanges();
}

void SweepRegPenaltyWidget::onLandmarkSelected(int) {
  // Only the display changes: without the silence, picking a landmark would store the range shown
  // for it as if the user had typed it.
  if (m_pointCorr)
    setSilent(m_rows[kLandmarkRow].range, selectedLandmarkRange());
}

}  // namespace Velkaron::US
