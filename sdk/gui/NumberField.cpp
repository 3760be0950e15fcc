#include "sdk/gui/NumberField.h"

#include "sdk/core/NumberText.h"

#include <cfloat>
#include <cmath>

namespace Velkaron {

namespace {

/// Characters a number in C notation may hold: anything else cannot become one.
bool mayBePartOfNumber(QChar c) {
  return c.isDigit() || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E' || c == ' ';
}

}  // namespace

NumberField::NumberField(QWidget* parent) : QDoubleSpinBox(parent) {
  // QDoubleSpinBox rounds every value to its decimals; the most it allows keeps a double whole.
  setDecimals(DBL_MAX_10_EXP + DBL_DIG);
  connect(this, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
          [this](double value) { setToolTip(QString::fromStdString(NumberText::format(value))); });
  setToolTip(QString::fromStdString(NumberText::format(value())));
}

QString NumberField::textFromValue(double value) const {
  return QString::fromStdString(NumberText::forPerson(value));
}

double NumberField::valueFromText(const QString& text) const {
  // The shown text stands for the value it was made from, with all the digits it does not show.
  const QString number = numberPart(text);
  if (number == textFromValue(value()))
    return value();
  return NumberText::parseDouble(number.toStdString()).value_or(value());
}

QValidator::State NumberField::validate(QString& text, int& /*position*/) const {
  const QString typed = numberPart(text);
  for (const QChar c : typed)
    if (!mayBePartOfNumber(c))
      return QValidator::Invalid;
  const auto number = NumberText::parseDouble(typed.toStdString());
  if (number && std::isfinite(*number) && *number >= minimum() && *number <= maximum())
    return QValidator::Acceptable;
  return QValidator::Intermediate;  // a number being typed ("-", "1e"), or one out of range
}

void NumberField::fixup(QString& text) const {
  text = textFromValue(value());
}

QString NumberField::numberPart(const QString& text) const {
  QString number = text;
  if (!prefix().isEmpty() && number.startsWith(prefix()))
    number.remove(0, prefix().size());
  if (!suffix().isEmpty() && number.endsWith(suffix()))
    number.chop(suffix().size());
  return number;
}

}  // namespace Velkaron
