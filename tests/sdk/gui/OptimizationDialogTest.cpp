/*
 * Exercises OptimizationDialog from its parameter list to the optimizer it builds. Parameters are
 * added in order and addressed by index; their check marks decide which of them the created
 * optimizer may vary, and the tolerance, evaluation limit, method and bound are handed on with
 * them. One test runs such an optimizer on a small quadratic cost, and the last follows the
 * buttons and the result box to the signals they emit.
 */
#include "sdk/gui/OptimizationDialog.h"
#include "sdk/reg/CostFunction.h"
#include "sdk/reg/Optimizer.h"
#include "tests/support/gui/GuiTest.h"

#include <QDoubleSpinBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>

#include <cmath>

namespace Velkaron::Testing {
namespace {

class OptimizationDialogTest : public GuiTest {};

/// (x0 - 3)^2 + (x1 + 2)^2 + (x2 - 5)^2: the optimum moves every parameter.
class Bowl : public CostFunction {
public:
  // The target has three entries, so n must not exceed 3. Fixed parameters still arrive in x and
  // add their constant share to the sum.
  double evaluate(int n, const double* x, double*) override {
    const double target[3] = {3.0, -2.0, 5.0};
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
      sum += (x[i] - target[i]) * (x[i] - target[i]);
    return sum;
  }
};

TEST_F(OptimizationDialogTest, LaysOutRigidAndNamedParameters) {
  OptimizationDialog dialog;
  dialog.addRigidParameters(false);
  dialog.addParameter("Temporal Offset", false, false);
  dialog.addParameter("Image Size X", false, false);
  ASSERT_EQ(dialog.numberOfParameters(), 8);
  EXPECT_EQ(dialog.parameterName(0), "Translation X");
  EXPECT_EQ(dialog.parameterName(5), "Rotation Z");
  EXPECT_EQ(dialog.parameterName(7), "Image Size X");
  // Rigid parameters start checked, while the named ones take the state passed as the second
  // argument, here false.
  EXPECT_EQ(dialog.selection(), (std::vector<bool>{true, true, true, true, true, true, false, false}));
  // Its number fields show their values unpadded ("0.01", never "0.01000").
  EXPECT_EQ(dialog.findChild<QDoubleSpinBox*>("tolerance")->text(), "0.01");
  EXPECT_EQ(dialog.findChild<QDoubleSpinBox*>("step")->text(), "1");

  dialog.addAffineParameters(true);  // a new layout replaces the old one
  // Six rigid parameters, three scalings and three shearings make 12; the eight from before are
  // gone.
  ASSERT_EQ(dialog.numberOfParameters(), 12);
  EXPECT_EQ(dialog.parameterName(6), "Scaling X");
  EXPECT_EQ(dialog.parameterName(11), "Shearing Z");
  EXPECT_FALSE(dialog.isParameterChecked(6));
  dialog.setParameterChecked(40, true);  // out of range: nothing
  EXPECT_EQ(dialog.numberOfParameters(), 12);
}

// The third argument of addParameter() asks for the check mark to be remembered. Both named
// parameters are added unchecked and then checked by hand, so after the new layout only the
// remembered one may still be checked. "Deformation 1" moves from index 7 to 8 because a second
// motion parameter is put in before it.
TEST_F(OptimizationDialogTest, RememberedChoicesOutliveANewLayout) {
  OptimizationDialog dialog;
  dialog.addRigidParameters(true);
  dialog.addParameter("Sweep 1 Motion 1", false, true);
  dialog.addParameter("Deformation 1", false, false);
  dialog.setParameterChecked(6, true);
  dialog.setParameterChecked(7, true);
  dialog.setParameterChecked(0, false);

  dialog.addRigidParameters(true);
  dialog.addParameter("Sweep 1 Motion 1", false, true);
  dialog.addParameter("Sweep 1 Motion 2", false, true);
  dialog.addParameter("Deformation 1", false, false);
  EXPECT_TRUE(dialog.isParameterChecked(0));   // rigid parameters come back free
  EXPECT_TRUE(dialog.isParameterChecked(6));   // remembered
  EXPECT_FALSE(dialog.isParameterChecked(7));  // new name: as given
  EXPECT_FALSE(dialog.isParameterChecked(8));  // not remembered
}

TEST_F(OptimizationDialogTest, CreatedOptimizerRunsOnlyTheFreeParameters) {
  OptimizationDialog dialog;
  dialog.addParameter("a", true, false);
  dialog.addParameter("b", false, false);
  dialog.addParameter("c", true, false);
  dialog.setTolerance(1e-5);
  dialog.setMaxEvaluations(500);
  // With true, the check marks count: b stays in the optimizer as one of three dimensions but is
  // held fixed.
  std::shared_ptr<Optimizer> optimizer = dialog.createOptimizer(true);
  ASSERT_TRUE(optimizer);
  EXPECT_EQ(optimizer->dimension(), 3);
  EXPECT_EQ(optimizer->names(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(optimizer->maxEval(), 500);
  Bowl bowl;
  optimizer->setCostFunction(&bowl);
  std::vector<double> x(3, 0.0);
  optimizer->optimize(x);
  EXPECT_NEAR(x[0], 3.0, 1e-2);
  // The cost is lowest at -2 for this parameter, so an exact 0 shows that the optimizer never left
  // its start value there.
  EXPECT_EQ(x[1], 0.0);  // fixed
  EXPECT_NEAR(x[2], 5.0, 1e-2);

  EXPECT_TRUE(optimizer->plotting()) << "the dialog asks for a live plot by default";
  EXPECT_GT(optimizer->numberOfEvaluations(), 10);

  dialog.setPlotting(false);
  std::shared_ptr<Optimizer> all = dialog.createOptimizer(false);
  ASSERT_TRUE(all);
  // With false, the check marks are ignored, so b is free as well although it is still unchecked.
  EXPECT_EQ(all->numberOfFreeParameters(), 3);
  EXPECT_FALSE(all->plotting());
}

TEST_F(OptimizationDialogTest, RefusesWhatCannotRun) {
  OptimizationDialog dialog;
  // A refusal is an empty pointer, so callers must test the result before using it.
  EXPECT_FALSE(dialog.createOptimizer(true));  // no parameters
  dialog.addRigidParameters(false);
  dialog.setMethod(0);  // the global search needs bounds
  EXPECT_FALSE(dialog.createOptimizer(true));
  // One number sets a symmetric range: 10 becomes -10 to 10, checked on the first lower and the
  // last upper bound.
  dialog.setBound(10.0);
  std::shared_ptr<Optimizer> global = dialog.createOptimizer(true);
  ASSERT_TRUE(global);
  EXPECT_EQ(global->lowerBounds().front(), -10.0);
  EXPECT_EQ(global->upperBounds().back(), 10.0);
}

TEST_F(OptimizationDialogTest, ButtonsAnnounceRunAndResults) {
  OptimizationDialog dialog;
  // The spies are attached before the clicks because a QSignalSpy records only what is emitted
  // after it was created.
  QSignalSpy run(&dialog, &OptimizationDialog::run);
  QSignalSpy add(&dialog, &OptimizationDialog::addResult);
  QSignalSpy clear(&dialog, &OptimizationDialog::clearResults);
  QSignalSpy select(&dialog, &OptimizationDialog::selectResult);
  QTest::mouseClick(dialog.findChild<QPushButton*>("run"), Qt::LeftButton);
  QTest::mouseClick(dialog.findChild<QPushButton*>("addResult"), Qt::LeftButton);
  QTest::mouseClick(dialog.findChild<QPushButton*>("clearResults"), Qt::LeftButton);
  dialog.findChild<QSpinBox*>("result")->setValue(3);
  EXPECT_EQ(run.count(), 1);
  EXPECT_EQ(add.count(), 1);
  EXPECT_EQ(clear.count(), 1);
  ASSERT_EQ(select.count(), 1);
  // The box counts results from 1 and the signal from 0, so choosing 3 announces index 2.
  EXPECT_EQ(select.at(0).at(0).toInt(), 2);
}

}  // namespace
}  // namespace Velkaron::Testing
