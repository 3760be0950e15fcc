#pragma once

#include "sdk/gui/GuiExport.h"

#include <QDialog>
#include <QString>

#include <map>
#include <memory>
#include <vector>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QSpinBox;
class QTableWidget;
class QTableWidgetItem;

namespace Velkaron {

class Optimizer;

/// The optimisation settings of a panel: a list of named parameters, each free or fixed, the
/// optimiser method and its stopping settings, a "Run" button and the handling of results.
///
/// The panel lays out its parameter vector in the dialog (addRigidParameters, then
/// addParameter for each further entry, in the vector's order) and, on run(), asks for an
/// optimiser of that dimension (createOptimizer) whose selection is the dialog's free flags.
/// The dialog itself runs nothing: its run() signal tells the panel to start. The result
/// buttons only announce the user's wish (addResult, clearResults, selectResult), for a
/// panel that keeps results (a properties panel) to answer.
///
/// Methods are NLopt's codes (docs/sdk.md): 34 BOBYQA, a local derivative-free search, and
/// 0 DIRECT, a global search within bounds (the dialog's bound then must be above 0).
class VELKARON_GUI_EXPORT OptimizationDialog : public QDialog {
  Q_OBJECT

public:
  explicit OptimizationDialog(QWidget* parent = nullptr);
  ~OptimizationDialog() override;

  /// The six rigid parameters "Translation X/Y/Z" (millimetres) and "Rotation X/Y/Z"
  /// (degrees), all free; `replace` clears the list first (a panel that lays out its vector
  /// again), otherwise they are appended.
  void addRigidParameters(bool replace);
  /// The twelve affine parameters: the rigid ones, then "Scaling X/Y/Z" and "Shearing
  /// X/Y/Z" fixed; `replace` as for addRigidParameters.
  void addAffineParameters(bool replace);
  /// Appends a parameter, free or fixed. With `remember` the user's choice of free or fixed
  /// for this name outlives the list: when the panel lays out its vector again (a motion
  /// model with more parameters), the parameter comes back as the user left it.
  void addParameter(const QString& name, bool free, bool remember);
  void clearParameters();
  /// Lays out what an optimiser made elsewhere uses: its parameters (names, free flags), its
  /// method, stopping settings, bound and plotting, so that createOptimizer makes its like.
  void showOptimizer(const Optimizer& optimizer);

  int numberOfParameters() const;
  QString parameterName(int i) const;
  bool isParameterChecked(int i) const;
  /// Frees (true) or fixes parameter i; out of range: nothing.
  void setParameterChecked(int i, bool free);
  /// The free flags, one per parameter in order.
  std::vector<bool> selection() const;

  /// NLopt method code of the list (34 BOBYQA, 0 DIRECT).
  int method() const;
  void setMethod(int code);
  void setTolerance(double tolerance);
  void setStepSize(double step);
  /// Evaluation limit; 0: none.
  void setMaxEvaluations(int count);
  /// Every parameter is kept within [-bound, bound]; 0: unbounded.
  void setBound(double bound);
  /// Whether the optimisers made here ask their panel to plot each evaluation (on by default).
  void setPlotting(bool plotting);
  bool plotting() const;

  /// A new optimiser over the listed parameters with the dialog's method and settings, its
  /// parameter names the listed ones. With `applySelection` its selection is the dialog's free
  /// flags, otherwise every parameter is free; its plotting option is the dialog's. No cost function is set: the algorithm that
  /// runs it sets itself. Null (logged) without parameters, or for DIRECT without a bound.
  std::shared_ptr<Optimizer> createOptimizer(bool applySelection) const;

Q_SIGNALS:
  /// The user pressed "Run".
  void run();
  /// The user asks to keep the current state as a result.
  void addResult();
  void clearResults();
  /// The user chose result `index` (0 the first).
  void selectResult(int index);

private:
  void appendRow(const QString& name, bool free, bool remember);
  void onItemChanged(QTableWidgetItem* item);

  QTableWidget* m_table = nullptr;
  QComboBox* m_method = nullptr;
  QDoubleSpinBox* m_tolerance = nullptr;
  QDoubleSpinBox* m_step = nullptr;
  QSpinBox* m_maxEval = nullptr;
  QDoubleSpinBox* m_bound = nullptr;
  QCheckBox* m_plot = nullptr;
  QSpinBox* m_result = nullptr;
  std::map<QString, bool> m_remembered;
};

}  // namespace Velkaron
