/*
 * Builds an editable form from its own copy of a Properties block and keeps the two in step. The
 * constructor makes a control for each parameter that is not hidden, and showValue() fills it from
 * the stored text. Edits travel the other way: a control's signal turns the value into text for
 * takeValue(), which writes the copy and emits valueChanged. Both directions choose by
 * controlType(), so the widget createControl() makes must be the one showValue() casts to.
 */
#include "sdk/gui/PropertiesWidget.h"

#include "sdk/core/ParameterBase.h"
#include "sdk/core/ParameterDeclaration.h"
#include "sdk/core/NumberText.h"
#include "sdk/gui/Dialogs.h"
#include "sdk/gui/NumberField.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QToolButton>

#include <climits>
#include <cmath>

namespace Velkaron {

namespace {

enum class ControlType { Choice, FilePath, Check, Integer, Number, Lines, Text };

// An absent kind gives KindDefault, but a kind that does not parse as an integer gives 0.
int kindOf(const Properties& block, const std::string& name) {
  const auto kind = block.paramAttribute(name, "kind");
  return kind ? static_cast<int>(NumberText::parseInteger(*kind).value_or(0)) : ParameterBase::KindDefault;
}

// The kind is tested before the type, so an enumeration gets a choice list even when its type tag
// is "int".
ControlType controlType(const Properties& block, const std::string& name) {
  const int kind = kindOf(block, name);
  if (kind == ParameterBase::KindEnumeration)
    return ControlType::Choice;
  if (kind == ParameterBase::KindFilePath)
    return ControlType::FilePath;
  const std::string type = block.paramType(name);
  if (type == "bool")
    return ControlType::Check;
  if (type == "int" || type == "uint")
    return ControlType::Integer;
  if (type == "double" || type == "float")
    return ControlType::Number;
  if (type == "stringlist")
    return ControlType::Lines;
  return ControlType::Text;
}

// Empty both when the attribute is absent and when its text is not a number, so callers supply the
// default limit with value_or().
std::optional<double> numberAttribute(const Properties& block, const std::string& name, const char* key) {
  const auto text = block.paramAttribute(name, key);
  if (!text)
    return std::nullopt;
  return NumberText::parseDouble(*text);
}

/// The choices of a kind-8 parameter.
QStringList choicesOf(const Properties& block, const std::string& name) {
  QStringList choices;
  // The declaration must outlive the loop: choices() refers into it.
  const ParameterDeclaration declaration(block, name);
  for (const std::string& choice : declaration.choices())
    choices << QString::fromStdString(choice);
  return choices;
}

// Text that does not parse as a string list is shown as no lines.
QString linesText(const std::string& stored) {
  const auto lines = PropertyValue<std::vector<std::string>>::fromText(stored).value_or(std::vector<std::string>{});
  QStringList list;
  for (const auto& line : lines)
    list << QString::fromStdString(line);
  return list.join('\n');
}

// Empty text stores an empty list, where split() alone would give one empty line. Text ending in a
// line break keeps its last empty line: "a\n" stores "a" and "".
std::string storedLines(const QString& text) {
  std::vector<std::string> lines;
  if (!text.isEmpty())
    for (const QString& line : text.split('\n'))
      lines.push_back(line.toStdString());
  return PropertyValue<std::vector<std::string>>::toText(lines);
}

}  // namespace

PropertiesWidget::PropertiesWidget(const Properties& block, QWidget* parent) : QWidget(parent), m_block(block) {
  m_layout = new QFormLayout(this);
  for (const std::string& name : m_block.paramNames()) {
    if (m_block.paramAttribute(name, "hidden").value_or("") == "true")
      continue;
    QWidget* control = createControl(name);
    control->setObjectName(QString::fromStdString(name));
    // showValue() finds the control through this map, so the entry must be there before the call
    // below.
    m_controls[name] = control;
    const std::string label = m_block.paramAttribute(name, "label").value_or(name);
    m_layout->addRow(QString::fromStdString(label.empty() ? name : label), control);
    showValue(name);
  }
}

PropertiesWidget::~PropertiesWidget() = default;

QWidget* PropertiesWidget::control(const std::string& name) const {
  auto it = m_controls.find(name);
  return it == m_controls.end() ? nullptr : it->second;
}

// Parameters that m_block lacks are skipped, so the rows stay those made by the constructor. A
// hidden parameter still gets its new value in the block.
void PropertiesWidget::setValues(const Properties& values) {
  for (const std::string& name : values.paramNames()) {
    if (!m_block.hasParam(name))
      continue;
    m_block.setParamText(name, values.paramText(name).value_or(""));
    showValue(name);
  }
}

void PropertiesWidget::takeValue(const std::string& name, const std::string& text) {
  if (m_updating)
    return;
  // A line edit also emits editingFinished when it loses focus without an edit; equal text is
  // dropped here so that valueChanged is not emitted for it.
  if (m_block.paramText(name) == text)
    return;
  // Written before the signal, so that a slot reading properties() finds the new value.
  m_block.setParamText(name, text);
  Q_EMIT valueChanged(QString::fromStdString(name));
}

QWidget* PropertiesWidget::createControl(const std::string& name) {
  switch (controlType(m_block, name)) {
  case ControlType::Choice: {
    auto* box = new QComboBox(this);
    // Filling an empty combo box selects its first item. The items go in before the signal is
    // connected, or the first choice's key would overwrite the stored value.
    box->addItems(choicesOf(m_block, name));
    // The combo's items are the choices in order; what is stored is each choice's key.
    const std::vector<long long> keys = ParameterDeclaration(m_block, name).choiceKeys();
    // The keys are captured by copy because the local vector is gone when the signal fires. Index
    // -1, no selection, stores nothing.
    connect(box, qOverload<int>(&QComboBox::currentIndexChanged), this, [this, name, keys](int index) {
      if (index >= 0 && index < static_cast<int>(keys.size()))
        takeValue(name, std::to_string(keys[static_cast<size_t>(index)]));
    });
    return box;
  }
  case ControlType::FilePath: {
    // The control handed back is this container, which is why showValue() searches it for the line
    // edit.
    auto* field = new QWidget(this);
    auto* row = new QHBoxLayout(field);
    row->setContentsMargins(0, 0, 0, 0);
    auto* edit = new QLineEdit(field);
    auto* browse = new QToolButton(field);
    browse->setText("...");
    row->addWidget(edit);
    row->addWidget(browse);
    connect(edit, &QLineEdit::editingFinished, this, [this, name, edit] { takeValue(name, edit->text().toStdString()); });
    connect(browse, &QToolButton::clicked, this, [this, name, edit] {
      const std::string mode = m_block.paramAttribute(name, "filemode").value_or("open");
      const QString caption = QString::fromStdString(m_block.paramAttribute(name, "label").value_or(name));
      QString path;
      if (mode == "save")
        path = Dialogs::getSaveFileName(this, caption, edit->text());
      else if (mode == "folder")
        path = Dialogs::getExistingDirectory(this, caption, edit->text());
      else
        path = Dialogs::getOpenFileName(this, caption, edit->text());
      if (path.isEmpty())
        return;
      edit->setText(path);
      // setText() does not emit editingFinished, so the chosen path has to be stored here.
      takeValue(name, path.toStdString());
    });
    return field;
  }
  case ControlType::Check: {
    auto* box = new QCheckBox(this);
    connect(box, &QCheckBox::toggled, this, [this, name](bool on) { takeValue(name, on ? "1" : "0"); });
    return box;
  }
  case ControlType::Integer: {
    auto* box = new QSpinBox(this);
    const bool isUnsigned = m_block.paramType(name) == "uint";
    const double low = numberAttribute(m_block, name, "min").value_or(isUnsigned ? 0.0 : double(INT_MIN));
    const double high = numberAttribute(m_block, name, "max").value_or(double(INT_MAX));
    // Limits are clamped to the int range and fractions rounded inward: "min" 0.5 and "max" 3.7
    // allow 1 to 3.
    box->setRange(static_cast<int>(std::ceil(std::max(low, double(INT_MIN)))),
                  static_cast<int>(std::floor(std::min(high, double(INT_MAX)))));
    // Connected after setRange(), which can move the box's value into the range and emit
    // valueChanged.
    connect(box, qOverload<int>(&QSpinBox::valueChanged), this,
            [this, name](int value) { takeValue(name, std::to_string(value)); });
    return box;
  }
  case ControlType::Number: {
    auto* box = new NumberField(this);
    box->setRange(numberAttribute(m_block, name, "min").value_or(-1e12),
                  numberAttribute(m_block, name, "max").value_or(1e12));
    connect(box, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
            [this, name](double value) { takeValue(name, NumberText::format(value)); });
    return box;
  }
  case ControlType::Lines: {
    auto* edit = new QPlainTextEdit(this);
    // Stores on every change of the text, unlike the line edits, which store when editing
    // finishes.
    connect(edit, &QPlainTextEdit::textChanged, this,
            [this, name, edit] { takeValue(name, storedLines(edit->toPlainText())); });
    return edit;
  }
  case ControlType::Text:
    break;
  }
  auto* edit = new QLineEdit(this);
  connect(edit, &QLineEdit::editingFinished, this, [this, name, edit] {
    const std::string text = edit->text().toStdString();
    if (!ParameterDeclaration::fitsType(m_block.paramType(name), text)) {
      showValue(name);  // not a value of this parameter: back to what it holds
      return;
    }
    takeValue(name, text);
  });
  return edit;
}

void PropertiesWidget::showValue(const std::string& name) {
  QWidget* widget = control(name);
  // setValues() also calls this for hidden parameters, which have no control.
  if (!widget)
    return;
  const std::string text = m_block.paramText(name).value_or("");
  // The setters below emit the same signals as a user's edit. While this flag is set takeValue()
  // ignores them, so showing a value neither rewrites the block nor emits valueChanged.
  m_updating = true;
  switch (controlType(m_block, name)) {
  case ControlType::Choice:
    // The stored text is a choice's key, not its position, so it is mapped back to an index. Text
    // that is not an integer is looked up as key 0.
    static_cast<QComboBox*>(widget)->setCurrentIndex(
      ParameterDeclaration(m_block, name).choiceIndexOfKey(NumberText::parseInteger(text).value_or(0)));
    break;
  case ControlType::FilePath:
    widget->findChild<QLineEdit*>()->setText(QString::fromStdString(text));
    break;
  case ControlType::Check:
    static_cast<QCheckBox*>(widget)->setChecked(Detail::parseBool(text).value_or(false));
    break;
  case ControlType::Integer:
    static_cast<QSpinBox*>(widget)->setValue(static_cast<int>(NumberText::parseInteger(text).value_or(0)));
    break;
  case ControlType::Number:
    static_cast<QDoubleSpinBox*>(widget)->setValue(NumberText::parseDouble(text).value_or(0.0));
    break;
  case ControlType::Lines:
    static_cast<QPlainTextEdit*>(widget)->setPlainText(linesText(text));
    break;
  case ControlType::Text:
    static_cast<QLineEdit*>(widget)->setText(QString::fromStdString(text));
    break;
  }
  // The signals run their slots directly inside the setters, so none is still pending when the
  // flag is cleared.
  m_updating = false;
}

}  // namespace Velkaron
