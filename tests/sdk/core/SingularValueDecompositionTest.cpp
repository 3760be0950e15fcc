#include "sdk/core/SingularValueDecomposition.h"

#include <Eigen/LU>
#include <gtest/gtest.h>

#include <stdexcept>

namespace Velkaron {
namespace {

TEST(SingularValueDecompositionTest, FactorsAndSolvesInTheLeastSquaresSense) {
  Eigen::MatrixXd a(5, 3);
  a << 1, 2, 0, -1, 0.5, 3, 2, 2, 2, 0, -4, 1, 3, 1, -1;
  const Eigen::VectorXd b = (Eigen::VectorXd(5) << 1, -2, 0.5, 4, 3).finished();
  const Math::SingularValueDecomposition svd = Math::singularValueDecomposition(a);
  ASSERT_EQ(svd.u.rows(), 5);
  ASSERT_EQ(svd.v.rows(), 3);
  EXPECT_TRUE((svd.u * svd.singularValues.asDiagonal() * svd.v.transpose()).isApprox(a, 1e-12));
  EXPECT_GE(svd.singularValues(0), svd.singularValues(1));
  EXPECT_GE(svd.singularValues(1), svd.singularValues(2));
  EXPECT_EQ(svd.rank(), 3);
  // The normal equations give the same solution for a well-conditioned system.
  const Eigen::Vector3d expected = (a.transpose() * a).inverse() * (a.transpose() * b);
  EXPECT_TRUE(Eigen::Vector3d(svd.solve(b)).isApprox(expected, 1e-12));
  EXPECT_THROW(svd.solve(Eigen::VectorXd::Ones(4)), std::invalid_argument);
}

TEST(SingularValueDecompositionTest, DependentColumnsGiveTheSolutionOfLeastNorm) {
  // The second column repeats the first: x0 + x1 is determined, their split is not; the
  // solution of least norm splits evenly. A third column nearly dependent on the first drops
  // out only under a threshold above its relative singular value.
  Eigen::MatrixXd a(4, 3);
  a << 1, 1, 1, 2, 2, 2 + 1e-7, 3, 3, 3, -1, -1, -1;
  const Eigen::VectorXd b = (Eigen::VectorXd(4) << 2, 4, 6, -2).finished();
  const Math::SingularValueDecomposition svd = Math::singularValueDecomposition(a);
  EXPECT_EQ(svd.rank(), 2);
  EXPECT_EQ(svd.rank(1e-3), 1);
  const Eigen::VectorXd even = svd.solve(b, 1e-3);
  EXPECT_TRUE(even.isApprox(Eigen::Vector3d(2.0 / 3, 2.0 / 3, 2.0 / 3), 1e-7)) << even.transpose();
  EXPECT_EQ(Math::singularValueDecomposition(Eigen::MatrixXd::Zero(3, 2)).rank(), 0);
  EXPECT_TRUE(Math::singularValueDecomposition(Eigen::MatrixXd::Zero(3, 2)).solve(Eigen::VectorXd::Ones(3)).isZero());
}

}  // namespace
}  // namespace Velkaron
