/*
 * Builds a form from an algorithm's configuration, sends edits back to it and runs it on Compute.
 * Edits reach configureAlgorithm one key at a time through onValueChanged or, with
 * m_configureOnChanged off, as a whole block at the start of runAlgorithm. A successful run then
 * stores the remembered parameters and, if so set up, hides the inputs and asks to close.
 * m_parameters is null until init has built the form.
 */
#include "sdk/gui/DefaultAlgorithmController.h"

#include "sdk/core/GlobalSettings.h"
#include "sdk/core/ParameterBase.h"
#include "sdk/core/ParameterDeclaration.h"
#include "sdk/core/Properties.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/PropertiesWidget.h"
#include "sdk/lib/Algorithm.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace Velkaron {

namespace {

// A parameter is remembered when its useroption attribute contains an r at any position; without
// the attribute it is not.
bool isRemembered(const ParameterBase& parameter) {
  const auto option = parameter.attribute("useroption");
  return option && option->find('r') != std::string::npos;
}

}  // namespace

DefaultAlgorithmController::DefaultAlgorithmController(Algorithm* algorithm, const QString& title,
                                                       bool closeAfterCompute, bool hideInputs, QWidget* parent)
  : AlgorithmController(algorithm, parent), m_customTitle(title), m_closeAfterCompute(closeAfterCompute),
    m_hideInputs(hideInputs) {}

DefaultAlgorithmController::~DefaultAlgorithmController() = default;

QString DefaultAlgorithmController::title() const {
  return m_customTitle.isEmpty() ? AlgorithmController::title() : m_customTitle;
}

void DefaultAlgorithmController::init() {
  // m_parameters also marks the form as built, so a second call adds nothing.
  if (m_parameters || !algorithm())
    return;
  // Must come before configuration() is read below, or the form would show the values from before
  // the remembered ones were applied.
  loadRemembered();
  auto* layout = new QVBoxLayout(this);
  if (!title().isEmpty()) {
    auto* heading = new QLabel(title(), this);
    QFont font = heading->font();
    font.setBold(true);
    heading->setFont(font);
    layout->addWidget(heading);
  } else {
    // An algorithm made by another panel has no name: its form starts right under the title the
    // embedding panel gives it, with neither an empty heading line nor a margin above it.
    QMargins margins = layout->contentsMargins();
    margins.setTop(0);
    layout->setContentsMargins(margins);
  }

  Properties block(algorithm()->factoryInfo().id);
  algorithm()->configuration(&block);
  m_parameters = new PropertiesWidget(block, this);
  layout->addWidget(m_parameters);
  connect(m_parameters, &PropertiesWidget::valueChanged, this, &DefaultAlgorithmController::onValueChanged);

  // Buttons added before init have waited hidden and outside any layout; they go above Compute in
  // the order they were added.
  for (QPushButton* button : m_extraButtons) {
    button->show();
    layout->addWidget(button);
  }
  m_computeButton = new QPushButton(tr("Compute"), this);
  m_computeButton->setObjectName("compute");
  layout->addWidget(m_computeButton);
  // The stretch has to stay the last item, since addBelowCompute inserts just before it.
  layout->addStretch(1);
  connect(m_computeButton, &QPushButton::clicked, this, [this] { runAlgorithm(); });
}

QPushButton* DefaultAlgorithmController::addButton(const QString& text, std::function<void()> action) {
  auto* button = new QPushButton(text, this);
  connect(button, &QPushButton::clicked, this, [action = std::move(action)] {
    if (action)
      action();
  });
  m_extraButtons.push_back(button);
  // Once the form exists, a new button goes directly above Compute and so below those added
  // earlier.
  if (auto* layout = qobject_cast<QVBoxLayout*>(this->layout()); layout && m_computeButton)
    layout->insertWidget(layout->indexOf(m_computeButton), button);
  else
    button->hide();  // placed by init()
  return button;
}

// Does nothing until init has made the layout. With five items the index is 4, the stretch's
// place, so the stretch moves to 5 and repeated calls stack downwards.
void DefaultAlgorithmController::addBelowCompute(QWidget* widget) {
  auto* layout = qobject_cast<QVBoxLayout*>(this->layout());
  if (!layout)
    return;
  widget->setParent(this);
  layout->insertWidget(layout->count() - 1, widget);  // above the stretch init() ends with
}

// Has no effect before init, which creates the button; the wish is not kept for later.
void DefaultAlgorithmController::hideComputeButton(bool hide) {
  if (m_computeButton)
    m_computeButton->setHidden(hide);
}

// Hands on just the edited key with its text and type, so the other fields are not sent again.
void DefaultAlgorithmController::onValueChanged(const QString& name) {
  if (!m_configureOnChanged)
    return;
  const std::string key = name.toStdString();
  const Properties& shown = m_parameters->properties();
  Properties change(shown.name());
  change.setParamText(key, shown.paramText(key).value_or(""), shown.paramType(key));
  configureAlgorithm(change);
}

void DefaultAlgorithmController::configureAlgorithm(const Properties& values) {
  // What the panel hands on is checked as --set is: a value the declaration refuses (a number
  // that is not finite, say) keeps the algorithm's value, and the error names the key.
  Properties copy;
  // accepted is a reference and may refer to copy, so copy has to live until the values have been
  // used.
  const Properties& accepted = acceptedValues(*algorithm(), values, copy, ValueCheck::Declared);
  if (m_configure)
    m_configure(accepted);
  else
    algorithm()->configure(&accepted);
}

// Reads the algorithm's current values back into the existing form, for changes made outside the
// panel.
void DefaultAlgorithmController::updateParameters() {
  if (!m_parameters)
    return;
  Properties block(algorithm()->factoryInfo().id);
  algorithm()->configuration(&block);
  m_parameters->setValues(block);
}

int DefaultAlgorithmController::runAlgorithm() {
  // Changes held back until now reach the algorithm first.
  if (!m_configureOnChanged && m_parameters)
    configureAlgorithm(m_parameters->properties());
  // The base class has already handed over the output and emitted computed when this returns, so
  // slots of computed run before the steps below.
  const int status = AlgorithmController::runAlgorithm();
  if (status != Algorithm::Success)
    return status;
  storeRemembered();
  // Inputs are hidden only if the run added something to the window, and those the window does not
  // hold are skipped.
  if (MainWindowBase* window = mainWindowBase(); window && m_hideInputs && !lastOutput().empty())
    for (Data* input : algorithm()->factoryInfo().data)
      if (window->contains(input))
        window->setDataVisible(input, false);
  if (m_closeAfterCompute)
    Q_EMIT closeRequested();
  return status;
}

// Picks from the stored block only the parameters that the algorithm has now and marks as
// remembered; other stored keys are ignored. The values go straight to the algorithm, not through
// m_configure.
void DefaultAlgorithmController::loadRemembered() {
  const std::string& id = algorithm()->factoryInfo().id;
  if (id.empty())
    return;
  const auto stored = GlobalSettings::block(id);
  if (!stored)
    return;
  Properties remembered(id);
  for (const ParameterBase* parameter : algorithm()->parameters())
    if (isRemembered(*parameter))
      if (const auto text = stored->paramText(parameter->name()))
        remembered.setParamText(parameter->name(), *text);
  Properties copy;
  algorithm()->configure(&acceptedValues(*algorithm(), remembered, copy, ValueCheck::Declared));
}

void DefaultAlgorithmController::storeRemembered() const {
  const std::string& id = algorithm()->factoryInfo().id;
  if (id.empty())
    return;
  // Starting from the stored block keeps its other entries: with a=1 and b=2 stored and only b
  // remembered, now 3, the result is a=1 and b=3.
  Properties stored = GlobalSettings::block(id).value_or(Properties(id));
  bool any = false;
  for (const ParameterBase* parameter : algorithm()->parameters())
    if (isRemembered(*parameter)) {
      stored.setParamText(parameter->name(), parameter->valueText());
      any = true;
    }
  // With no remembered parameter the settings are left untouched, so no empty block is created.
  if (any)
    GlobalSettings::setBlock(stored);
}

}  // namespace Velkaron
