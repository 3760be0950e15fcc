#pragma once

#include "sdk/gui/GuiExport.h"

#include <QDoubleSpinBox>

namespace Velkaron {

/// A field for a real number as a person reads it: the value to six significant digits at most
/// (`NumberText::forPerson`: 40 shows "40", 0.1 "0.1", 1/3 "0.333333"), never padded with zeros
/// to a fixed count of decimals. The field holds its value whole: its tool tip gives every
/// digit, and a field left as shown (finished without an edit) keeps the exact value rather than
/// the rounded one it shows. Typed text is read in the C notation the field shows, whatever the
/// locale ("0.25", "1e-06"); text that is no number within the range goes back to the value.
/// A prefix or suffix the field is given (" mm") stands around the number and is no part of it.
class VELKARON_GUI_EXPORT NumberField : public QDoubleSpinBox {
  Q_OBJECT

public:
  explicit NumberField(QWidget* parent = nullptr);

  QString textFromValue(double value) const override;
  double valueFromText(const QString& text) const override;
  QValidator::State validate(QString& text, int& position) const override;
  void fixup(QString& text) const override;

private:
  /// `text` without the field's prefix and suffix, which Qt hands on with the number.
  QString numberPart(const QString& text) const;
};

}  // namespace Velkaron
