/*
 * Builds the dialog's widgets and turns their state into an optimiser, or an optimiser's state
 * back into widgets. The table is the parameter list itself: one row per parameter, with name and
 * free flag in the row's single item, so the row count is the dimension createOptimizer uses. Rows
 * come in through appendRow, which looks up earlier choices in m_remembered; onItemChanged writes
 * that map when a tick changes. The other settings live only in their widgets, and the buttons
 * just emit signals, so a listener has to call createOptimizer when run() arrives.
 */
#include "sdk/gui/OptimizationDialog.h"

#include "sdk/core/Log.h"
#include "sdk/gui/NumberField.h"
#include "sdk/reg/OptimizerNL.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace Velkaron {

namespace {

constexpr const char* kCategory = "OptimizationDialog";
/// Column 0 holds the name and, as check state, the free flag; the item's data says whether
/// the choice is remembered by name.
constexpr int kRememberRole = Qt::UserRole + 1;

QStringList axisNames(const char* prefix) {
  return {QString(prefix) + " X", QString(prefix) + " Y", QString(prefix) + " Z"};
}

}  // namespace

OptimizationDialog::OptimizationDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("OptimizationDialog");
  setWindowTitle(tr("Optimization"));
  auto* layout = new QVBoxLayout(this);

  m_table = new QTableWidget(0, 1, this);
  m_table->setObjectName("parameters");
  m_table->setHorizontalHeaderLabels({tr("Parameter (ticked: free)")});
  m_table->horizontalHeader()->setStretchLastSection(true);
  m_table->verticalHeader()->setVisible(false);
  connect(m_table, &QTableWidget::itemChanged, this, &OptimizationDialog::onItemChanged);
  layout->addWidget(m_table);

  auto* form = new QFormLayout;
  m_method = new QComboBox(this);
  m_method->setObjectName("method");
  m_method->addItem(tr("BOBYQA (local)"), OptimizerNL::kBobyqa);
  m_method->addItem(tr("DIRECT (global, within bounds)"), OptimizerNL::kDirect);
  form->addRow(tr("Method:"), m_method);
  m_tolerance = new NumberField(this);
  m_tolerance->setObjectName("tolerance");
  m_tolerance->setRange(1e-5, 10.0);
  m_tolerance->setValue(0.01);
  form->addRow(tr("Tolerance:"), m_tolerance);
  m_step = new NumberField(this);
  m_step->setObjectName("step");
  m_step->setRange(0.001, 100.0);
  m_step->setValue(1.0);
  form->addRow(tr("Initial step:"), m_step);
  m_maxEval = new QSpinBox(this);
  m_maxEval->setObjectName("maxEvaluations");
  m_maxEval->setRange(0, 1000000);
  // The special text replaces the minimum of the range, so 0 reads as "no limit" here and as
  // "none" in the bound field below. Moving either minimum away from 0 would show the text for a
  // value that does limit.
  m_maxEval->setSpecialValueText(tr("no limit"));
  form->addRow(tr("Max. evaluations:"), m_maxEval);
  m_bound = new NumberField(this);
  m_bound->setObjectName("bound");
  m_bound->setRange(0.0, 1e6);
  m_bound->setSpecialValueText(tr("none"));
  form->addRow(tr("Bound (±):"), m_bound);
  m_plot = new QCheckBox(tr("Plot evaluations"), this);
  m_plot->setObjectName("plot");
  m_plot->setChecked(true);
  form->addRow(QString(), m_plot);
  layout->addLayout(form);

  auto* results = new QHBoxLayout;
  auto* add = new QPushButton(tr("Add Result"), this);
  add->setObjectName("addResult");
  auto* clear = new QPushButton(tr("Clear Results"), this);
  clear->setObjectName("clearResults");
  m_result = new QSpinBox(this);
  m_result->setObjectName("result");
  m_result->setRange(1, 999);
  m_result->setPrefix(tr("Result "));
  connect(add, &QPushButton::clicked, this, [this] { Q_EMIT addResult(); });
  connect(clear, &QPushButton::clicked, this, [this] { Q_EMIT clearResults(); });
  // The box counts results from 1, the signal from 0: "Result 3" emits selectResult(2). Qt emits
  // valueChanged only on a change, so picking the number already shown announces nothing.
  connect(m_result, qOverload<int>(&QSpinBox::valueChanged), this, [this](int n) { Q_EMIT selectResult(n - 1); });
  results->addWidget(add);
  results->addWidget(clear);
  results->addWidget(m_result);
  layout->addLayout(results);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  auto* runButton = buttons->addButton(tr("Run"), QDialogButtonBox::ActionRole);
  runButton->setObjectName("run");
  connect(runButton, &QPushButton::clicked, this, [this] { Q_EMIT run(); });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

OptimizationDialog::~OptimizationDialog() = default;

void OptimizationDialog::addRigidParameters(bool replace) {
  if (replace)
    clearParameters();
  for (const QString& name : axisNames("Translation") + axisNames("Rotation"))
    appendRow(name, true, false);
}

void OptimizationDialog::addAffineParameters(bool replace) {
  // Clearing happens inside this call, before its six rows are added. With 3 rows present,
  // `replace` ends at 12 rows and appending at 15.
  addRigidParameters(replace);
  for (const QString& name : axisNames("Scaling") + axisNames("Shearing"))
    appendRow(name, false, false);
}

void OptimizationDialog::addParameter(const QString& name, bool free, bool remember) {
  appendRow(name, free, remember);
}

// Drops the rows but not m_remembered, which is what lets a remembered choice return with the next
// layout.
void OptimizationDialog::clearParameters() { m_table->setRowCount(0); }

void OptimizationDialog::showOptimizer(const Optimizer& optimizer) {
  clearParameters();
  const std::vector<std::string>& names = optimizer.names();
  const std::vector<bool>& free = optimizer.selection();
  for (int i = 0; i < optimizer.dimension(); ++i) {
    const size_t k = static_cast<size_t>(i);
    // Names and flags may be shorter than the dimension: a missing name for i = 2 becomes
    // "Parameter 3", a missing flag counts as free.
    appendRow(k < names.size() ? QString::fromStdString(names[k]) : QString("Parameter %1").arg(i + 1),
              k >= free.size() || free[k], false);
  }
  if (const auto* nl = dynamic_cast<const OptimizerNL*>(&optimizer))
    setMethod(nl->algorithm());
  setTolerance(optimizer.tolerance());
  setStepSize(optimizer.stepSize());
  setMaxEvaluations(optimizer.maxEval());
  // The dialog knows one bound for all parameters: the optimiser's when it has such.
  const std::vector<double>& upper = optimizer.upperBounds();
  const std::vector<double>& lower = optimizer.lowerBounds();
  // Only bounds equal for all parameters and mirrored around 0 fit the single field: upper {5, 5}
  // with lower {-5, -5} shows 5, but lower {-5, -3} shows 0, "none", and so does an infinite upper
  // bound. The emptiness test comes first because front() needs an element.
  const bool symmetric = !upper.empty() && std::isfinite(upper.front()) && lower.size() == upper.size() &&
                         std::all_of(upper.begin(), upper.end(), [&](double u) { return u == upper.front(); }) &&
                         std::all_of(lower.begin(), lower.end(), [&](double l) { return l == -upper.front(); });
  setBound(symmetric ? upper.front() : 0.0);
  setPlotting(optimizer.plotting());
}

void OptimizationDialog::appendRow(const QString& name, bool free, bool remember) {
  if (remember) {
    const auto known = m_remembered.find(name);
    if (known != m_remembered.end())
      free = known->second;
  }
  auto* item = new QTableWidgetItem(name);
  // Without the editable flag the user can tick a row but not rename it, so the text stays fit as
  // the key of m_remembered.
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
  item->setData(kRememberRole, remember);
  item->setCheckState(free ? Qt::Checked : Qt::Unchecked);
  // Inserting the item would otherwise raise itemChanged, and onItemChanged would store the
  // default of a remembered row as if the user had chosen it.
  const QSignalBlocker quiet(m_table);
  const int row = m_table->rowCount();
  m_table->insertRow(row);
  m_table->setItem(row, 0, item);
}

void OptimizationDialog::onItemChanged(QTableWidgetItem* item) {
  // Choices are kept by name, not by position, so two remembered rows with the same name share one
  // entry and the last change wins.
  if (item && item->data(kRememberRole).toBool())
    m_remembered[item->text()] = item->checkState() == Qt::Checked;
}

int OptimizationDialog::numberOfParameters() const { return m_table->rowCount(); }

QString OptimizationDialog::parameterName(int i) const {
  const QTableWidgetItem* item = m_table->item(i, 0);
  return item ? item->text() : QString();
}

bool OptimizationDialog::isParameterChecked(int i) const {
  const QTableWidgetItem* item = m_table->item(i, 0);
  return item && item->checkState() == Qt::Checked;
}

void OptimizationDialog::setParameterChecked(int i, bool free) {
  // The table's signals are not blocked here, so a change made by this call is also recorded for a
  // remembered row.
  if (QTableWidgetItem* item = m_table->item(i, 0))
    item->setCheckState(free ? Qt::Checked : Qt::Unchecked);
}

std::vector<bool> OptimizationDialog::selection() const {
  std::vector<bool> flags;
  for (int i = 0; i < numberOfParameters(); ++i)
    flags.push_back(isParameterChecked(i));
  return flags;
}

// Returns the code stored with the entry, not its position: DIRECT is the second entry but has
// code 0.
int OptimizationDialog::method() const { return m_method->currentData().toInt(); }

void OptimizationDialog::setMethod(int code) {
  const int index = m_method->findData(code);
  // findData gives -1 for a code not in the list; the current choice then stays.
  if (index >= 0)
    m_method->setCurrentIndex(index);
}

// The spin boxes clamp what they are given to the ranges set in the constructor: a step of 500
// becomes 100, an evaluation count of -1 becomes 0, which means no limit.
void OptimizationDialog::setTolerance(double tolerance) { m_tolerance->setValue(tolerance); }
void OptimizationDialog::setStepSize(double step) { m_step->setValue(step); }
void OptimizationDialog::setMaxEvaluations(int count) { m_maxEval->setValue(count); }
void OptimizationDialog::setBound(double bound) { m_bound->setValue(bound); }
void OptimizationDialog::setPlotting(bool plotting) { m_plot->setChecked(plotting); }
bool OptimizationDialog::plotting() const { return m_plot->isChecked(); }

std::shared_ptr<Optimizer> OptimizationDialog::createOptimizer(bool applySelection) const {
  const int n = numberOfParameters();
  if (n < 1) {
    Log::warning(kCategory, "No parameters to optimise");
    return nullptr;
  }
  if (method() == OptimizerNL::kDirect && m_bound->value() <= 0.0) {
    Log::warning(kCategory, "The global search needs a bound above 0");
    return nullptr;
  }
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i)
    names.push_back(parameterName(i).toStdString());
  auto optimizer = std::make_shared<OptimizerNL>(n, method(), nullptr, names);
  optimizer->setTolerance(m_tolerance->value());
  optimizer->setStepSize(m_step->value());
  optimizer->setMaxEval(m_maxEval->value());
  // A bound of 0 stands for none, so setBounds is skipped and the optimiser keeps the bounds it
  // was made with.
  if (m_bound->value() > 0.0)
    optimizer->setBounds(m_bound->value());
  optimizer->setPlotting(m_plot->isChecked());
  optimizer->setSelection(applySelection ? selection() : std::vector<bool>(static_cast<size_t>(n), true));
  return optimizer;
}

}  // namespace Velkaron
