#pragma once

#include "sdk/gui/AlgorithmController.h"
#include "sdk/gui/GuiExport.h"

#include <functional>
#include <vector>

class QPushButton;

namespace Velkaron {

class Properties;
class PropertiesWidget;

/// The generic panel of an algorithm: one control per parameter (PropertiesWidget, built
/// from the algorithm's configuration with labels, kinds and attributes) and a "Compute"
/// button.
///
/// A change in a control is written into the algorithm at once (configure with that one
/// value), and remembered values when the panel opens, each checked against the algorithm's
/// declarations first (acceptedValues with ValueCheck::Declared): a value a declaration refuses,
/// such as a number that is not finite where nothing says what it means, is not applied and
/// an error names the key. Compute runs the algorithm (runAlgorithm) and hands its output to the data model.
///
/// Parameters with the attribute "useroption" holding "r" are remembered: init() loads them
/// from the global settings block named after the algorithm's full id, and a successful
/// compute stores them there.
///
/// The two flags: `closeAfterCompute` asks the main window to close the panel after a
/// successful compute; `hideInputs` hides the input data in the views after a successful
/// compute that produced output (the output takes their place).
class VELKARON_GUI_EXPORT DefaultAlgorithmController : public AlgorithmController {
  Q_OBJECT

public:
  DefaultAlgorithmController(Algorithm* algorithm, const QString& title = {}, bool closeAfterCompute = false,
                             bool hideInputs = false, QWidget* parent = nullptr);
  ~DefaultAlgorithmController() override;

  void init() override;
  QString title() const override;

  bool closeAfterCompute() const { return m_closeAfterCompute; }
  bool hideInputs() const { return m_hideInputs; }

  /// The parameter form and the Compute button (after init()).
  PropertiesWidget* parametersWidget() const { return m_parameters; }
  QPushButton* computeButton() const { return m_computeButton; }

  int runAlgorithm() override;

  /// Adds a button that runs `action` when clicked, below the parameter form and above
  /// Compute, in the order the buttons were added. Works before init() (the button is placed
  /// when the panel is built) and after it. The panel owns the button.
  QPushButton* addButton(const QString& text, std::function<void()> action);

  /// Adds `widget` (owned by the panel from then on) at the end of the panel, below Compute, in
  /// the order added. Call after init(): the room a tall panel has to spare stays below it
  /// rather than between it and Compute.
  void addBelowCompute(QWidget* widget);

  /// Hides (true) or shows (false) the Compute button, for panels whose algorithm runs by
  /// itself or from buttons of their own. Call after init(); the button stays in the panel.
  void hideComputeButton(bool hide);

  /// Whether a change in a control is written into the algorithm at once (true, the start)
  /// or only when Compute runs it.
  void setConfigureOnChanged(bool configureOnChanged) { m_configureOnChanged = configureOnChanged; }
  bool configureOnChanged() const { return m_configureOnChanged; }
  /// How a change reaches the algorithm: by default its configure(). A panel of an algorithm
  /// that another thread uses passes one that takes that thread's lock.
  void setConfigureFunction(std::function<void(const Properties&)> configure) { m_configure = std::move(configure); }

  /// Shows the algorithm's current parameter values again.
  void updateParameters();

private:
  void onValueChanged(const QString& name);
  void configureAlgorithm(const Properties& values);
  void loadRemembered();
  void storeRemembered() const;

  QString m_customTitle;
  bool m_closeAfterCompute;
  bool m_hideInputs;
  PropertiesWidget* m_parameters = nullptr;
  QPushButton* m_computeButton = nullptr;
  std::vector<QPushButton*> m_extraButtons;
  bool m_configureOnChanged = true;
  std::function<void(const Properties&)> m_configure;
};

}  // namespace Velkaron
