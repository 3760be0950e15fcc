/*
 * Runs the solver on straight-line fits small enough to check by hand and pins down its return
 * codes: 0 for convergence, 1 for a small residual, 2 for too few iterations, 3 for a cancelled
 * task and -1 for failure. The model is passed in as two callbacks that fill a vector and a matrix
 * owned by the caller. They do not resize these, so init must come first, with the number of
 * points that run is given.
 */
#include "sdk/core/Log.h"
#include "sdk/core/Progress.h"
#include "sdk/lib/LevenbergMarquardt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace Velkaron {
namespace {

using LmPoints = LevenbergMarquardt::Points;

// Residuals of a line y = x0 * t + x1 through points (t, y, 0).
void lineResiduals(const Eigen::VectorXd& x, const LmPoints& p, Eigen::VectorXd& e) {
  for (size_t i = 0; i < p.size(); ++i)
    e[static_cast<Eigen::Index>(i)] = x[0] * p[i].x() + x[1] - p[i].y();
}
// The residual is linear in x: its derivative is t for the slope and 1 for the offset, so the
// current x is not needed.
void lineJacobian(const Eigen::VectorXd&, const LmPoints& p, Eigen::MatrixXd& j) {
  for (size_t i = 0; i < p.size(); ++i)
    j.row(static_cast<Eigen::Index>(i)) << p[i].x(), 1.0;
}

TEST(LevenbergMarquardt, CodesOnSmallProblems) {
  // These points lie on y = 2 t + 1, so the residual can reach zero. The best line through the
  // noisy points is 1.65 t + 1.4, which leaves a squared error of 0.575, so that fit cannot end
  // with code 1.
  const LmPoints exactLine = {{0, 1, 0}, {1, 3, 0}, {2, 5, 0}};
  const LmPoints noisyLine = {{0, 1, 0}, {1, 3.5, 0}, {2, 5, 0}, {3, 6, 0}};
  struct CodeCase {
    const char* name;
    LmPoints points;
    int iterations;
    double changeTolerance;
    int code;
  };
  for (const CodeCase& c : {CodeCase{"exact fit reaches the residual", exactLine, 100, 1e-12, 1},
                            CodeCase{"noisy fit converges", noisyLine, 100, 1e-5, 0},
                            CodeCase{"one iteration is not enough", noisyLine, 1, 1e-12, 2}}) {
    LevenbergMarquardt solver;
    ASSERT_TRUE(solver.init(2, static_cast<int>(c.points.size())));
    Eigen::VectorXd x = Eigen::VectorXd::Zero(2);
    EXPECT_EQ(solver.run(x, c.points, &lineResiduals, &lineJacobian, c.iterations, c.changeTolerance, 1e-4), c.code)
        << c.name;
  }
  LevenbergMarquardt exact;
  exact.init(2, 3);
  // x is both the start value and the result: it begins at zero and must end at slope 2 and offset
  // 1.
  Eigen::VectorXd x = Eigen::VectorXd::Zero(2);
  exact.run(x, exactLine, &lineResiduals, &lineJacobian, 100, 1e-12, 1e-4);
  EXPECT_NEAR(x[0], 2.0, 1e-4);
  EXPECT_NEAR(x[1], 1.0, 1e-4);
}

TEST(LevenbergMarquardt, UninitialisedAndNotANumberGiveMinusOne) {
  Log::Capture log;
  LevenbergMarquardt solver;
  EXPECT_FALSE(solver.init(0, 3));
  EXPECT_EQ(log.count(4, "Base.LevenbergMarquardt", "Invalid number of Parameters"), 1u);
  EXPECT_FALSE(solver.init(2, 0));
  EXPECT_EQ(log.count(4, "Base.LevenbergMarquardt", "Invalid number of measurements"), 1u);
  Eigen::VectorXd x = Eigen::VectorXd::Zero(2);
  // Both calls of init failed, so the solver has no valid sizes and run must refuse.
  EXPECT_EQ(solver.run(x, {}, &lineResiduals, &lineJacobian, 10, 1e-5, 1e-4), -1);

  // A valid init makes sure that the next -1 comes from the NaN residuals and not from missing
  // sizes.
  ASSERT_TRUE(solver.init(2, 1));
  const auto nanResiduals = [](const Eigen::VectorXd&, const LmPoints&, Eigen::VectorXd& e) {
    e.setConstant(std::numeric_limits<double>::quiet_NaN());
  };
  EXPECT_EQ(solver.run(x, {{0, 0, 0}}, nanResiduals, &lineJacobian, 10, 1e-5, 1e-4), -1);
}

// A progress sink whose tasks are cancelled as soon as they start.
class CancellingProgress : public Progress {
public:
  std::unique_ptr<ProgressTask> addTask(int steps, std::string description) override {
    // The text is copied first because it is moved into the task below.
    lastDescription = description;
    auto task = std::make_unique<ProgressTask>(steps, std::move(description));
    task->cancel();
    return task;
  }
  std::string lastDescription;
};

TEST(LevenbergMarquardt, CancelledTaskGivesThree) {
  const LmPoints noisyLine = {{0, 1, 0}, {1, 3.5, 0}, {2, 5, 0}, {3, 6, 0}};
  LevenbergMarquardt solver;
  ASSERT_TRUE(solver.init(2, 4));
  CancellingProgress progress;
  Eigen::VectorXd x = Eigen::VectorXd::Zero(2);
  EXPECT_EQ(solver.run(x, noisyLine, &lineResiduals, &lineJacobian, 100, 1e-5, 1e-4, &progress), 3);
  EXPECT_EQ(progress.lastDescription, "Optimizing (LM)");
  // The task is cancelled before the solver receives it, so x must still be the start value.
  EXPECT_EQ(x, Eigen::VectorXd::Zero(2));
}

}  // namespace
}  // namespace Velkaron
