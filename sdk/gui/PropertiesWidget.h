#pragma once

#include "sdk/core/Properties.h"
#include "sdk/gui/GuiExport.h"

#include <QWidget>

#include <map>
#include <string>

class QFormLayout;

namespace Velkaron {

/// A form with one control per parameter of a Properties block, the way generic panels and
/// the settings dialog show parameters.
///
/// The control follows the parameter's kind, then its type tag (docs/sdk.md, "Generic
/// panels"): kind 8 a choice list of the "values" attribute (value = index), kind 10 a file
/// path field with a browse button; otherwise by type: "bool" a check box, "int"/"uint" a spin
/// box and "double"/"float" a NumberField (six significant digits; both limited by the "min"
/// and "max" attributes), anything else a text field holding the value's text. The row's label is the "label"
/// attribute, else the parameter name. Parameters with the attribute "hidden" = "true" get no
/// control. Sub-blocks are not shown.
class VELKARON_GUI_EXPORT PropertiesWidget : public QWidget {
  Q_OBJECT

public:
  /// Builds the controls for the parameters of `block` (its values are the start values).
  explicit PropertiesWidget(const Properties& block, QWidget* parent = nullptr);
  ~PropertiesWidget() override;

  /// The block given to the constructor with the values the controls hold now.
  const Properties& properties() const { return m_block; }
  /// Shows the values of `values` for the parameters it holds (no valueChanged signal).
  void setValues(const Properties& values);

  /// The control of parameter `name`, or null (hidden or unknown).
  QWidget* control(const std::string& name) const;

Q_SIGNALS:
  /// The user changed the value of a parameter; properties() holds the new value.
  void valueChanged(const QString& name);

private:
  QWidget* createControl(const std::string& name);
  void showValue(const std::string& name);
  void takeValue(const std::string& name, const std::string& text);

  Properties m_block;
  QFormLayout* m_layout = nullptr;
  std::map<std::string, QWidget*> m_controls;
  bool m_updating = false;
};

}  // namespace Velkaron
