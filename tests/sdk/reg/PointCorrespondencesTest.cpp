/*
 * Checks fitting a rigid transform to paired points, reducing the pair distances to one number,
 * and keeping two point sets in step as pairs. Most tests fill a Pair with points and their images
 * under a known transform, then compare what the correspondences compute with that transform or
 * with distances worked out by hand. The parameterised suite runs one check over layouts from no
 * pair to four pairs in space. The other tests change points, selection or weights after filling,
 * so they also pin down which pairs count and which inputs throw.
 */
#include "sdk/reg/PointCorrespondences.h"

#include "sdk/core/Math.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/PointsOnData.h"
#include "tests/support/TestHelpers.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace Velkaron {
namespace {

using Points = std::vector<Eigen::Vector3d>;
// Translation first, then the rotation angles. The rotation is about no single coordinate axis, so
// mixed-up axes or a transposed matrix show up as a misfit.
const Eigen::Matrix4d offset = Pose::eulerToMat(Eigen::Vector3d(12, -7, 30), Eigen::Vector3d(15, -25, 40));

// The sets must stay declared before the correspondences: members are initialised in declaration
// order, and the correspondences are built from both sets.
struct Pair {
  PointsOnData first, second;
  PointCorrespondences correspondences{first, second};

  // Adds selected points: `from` into the first set, `transform` x `from` into the second.
  void add(const Points& from, const Eigen::Matrix4d& transform = offset) {
    // A new point starts unselected and a pair counts as selected only when both of its points
    // are, so each side is selected through the index addPoint returns.
    for (const Eigen::Vector3d& p : from) {
      first.setSelected(first.addPoint(p), true);
      second.setSelected(second.addPoint(Math::transformPointAffine(transform, p)), true);
    }
  }
};

// The name becomes the suffix of the generated test's name, so it must be unique in the table and
// hold only letters, digits and underscores.
struct FitCase {
  std::string name;
  Points points;
};

// Named by the case alone, so the test's name stays short and the same from run to run.
void PrintTo(const FitCase& c, std::ostream* out) { *out << c.name; }

class RigidFit : public testing::TestWithParam<FitCase> {};

// Whatever the number and layout of the pairs, the fit is a finite rigid matrix that maps every
// pair exactly when the pairs allow it (residual 0).
TEST_P(RigidFit, IsRigidFiniteAndMapsThePairs) {
  Pair pair;
  pair.add(GetParam().points);
  // Starts at a value no mean distance can have, so a fit that leaves the residual unwritten
  // fails, also when there is no pair.
  double residual = -1.0;
  const Eigen::Matrix4d fit = pair.correspondences.fitRigid(nullptr, &residual);
  ASSERT_TRUE(fit.allFinite());
  EXPECT_NEAR(residual, 0.0, 1e-9);
  const Eigen::Matrix3d rotation = fit.topLeftCorner<3, 3>();
  EXPECT_TRUE((rotation.transpose() * rotation).isIdentity(1e-12));
  // A reflection also passes the orthogonality check above; only its determinant of -1 tells it
  // from a rotation.
  EXPECT_NEAR(rotation.determinant(), 1.0, 1e-12);
  // Compares mapped points, not matrices: one pair, coincident pairs or pairs on a line leave part
  // of the rotation free, so a correct fit may differ from the offset.
  for (const Eigen::Vector3d& p : GetParam().points)
    EXPECT_LT((Math::transformPointAffine(fit, p) - Math::transformPointAffine(offset, p)).norm(), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RigidFit,
    testing::Values(FitCase{"NoPair", {}}, FitCase{"OnePair", {{3, 4, 5}}}, FitCase{"TwoPairs", {{0, 0, 0}, {10, 5, 2}}},
                    FitCase{"Collinear", {{0, 0, 0}, {1, 2, 3}, {4, 8, 12}}},
                    FitCase{"AllOnOneSpot", {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}},
                    FitCase{"FourPairs", {{0, 0, 0}, {40, 0, 0}, {0, 30, 0}, {5, 5, 25}}}),
    [](const testing::TestParamInfo<FitCase>& info) { return info.param.name; });

// Pairs on one line whose line keeps its direction (a shift), turns, or turns by half a turn:
// the half turn leaves the two directions opposite, where no single smallest turn exists.
TEST(PointCorrespondencesTest, PairsOnOneLineAreMappedWhateverTheTurnOfTheLine) {
  const Points line = {{0, 0, 0}, {1, 2, 3}, {4, 8, 12}, {-2, -4, -6}};
  Eigen::Matrix4d halfTurn = Eigen::Matrix4d::Identity();
  // The axis is perpendicular to the line, so half a turn sends direction (1, 2, 3) to (-1, -2,
  // -3). Turning about the line itself would leave its direction unchanged.
  halfTurn.topLeftCorner<3, 3>() = Math::rotationMatrix(Eigen::Vector3d(1, 2, 3).unitOrthogonal(), std::acos(-1.0));
  halfTurn.topRightCorner<3, 1>() = Eigen::Vector3d(2, 0, -1);
  for (const Eigen::Matrix4d& transform : {Pose::eulerToMat(Eigen::Vector3d(5, -3, 8), Eigen::Vector3d::Zero()), offset, halfTurn}) {
    Pair pair;
    pair.add(line, transform);
    const Eigen::Matrix4d fit = pair.correspondences.fitRigid();
    EXPECT_NEAR((fit.topLeftCorner<3, 3>().determinant()), 1.0, 1e-12);
    for (const Eigen::Vector3d& p : line)
      EXPECT_LT((Math::transformPointAffine(fit, p) - Math::transformPointAffine(transform, p)).norm(), 1e-9);
  }
}

TEST(PointCorrespondencesTest, NoPairGivesTheIdentityAndTheResidualOfTheBestFitOtherwise) {
  Pair pair;
  EXPECT_EQ(pair.correspondences.fitRigid(), Eigen::Matrix4d::Identity());
  // Four pairs whose second side is the first moved by 10 along x, one of them 4 mm off: the
  // least-squares fit spreads the misfit; the residual is the mean distance after the fit.
  pair.add({{0, 0, 0}, {40, 0, 0}, {0, 40, 0}, {0, 0, 40}}, Velkaron::Test::translationMatrix(10, 0, 0));
  // Moves the last point from (10, 0, 40) to (10, 0, 44). Only the distances between points can
  // reveal this, so no rigid fit reaches a residual of 0.
  pair.second.setPoint(pair.second.worldPoint(3) + Eigen::Vector3d(0, 0, 4), 3);
  double residual = 0.0;
  pair.correspondences.fitRigid(nullptr, &residual);
  EXPECT_GT(residual, 0.5);
  EXPECT_LT(residual, 4.0);
  const std::vector<int> exact{0, 1, 2};
  pair.correspondences.fitRigid(&exact, &residual);
  EXPECT_NEAR(residual, 0.0, 1e-9) << "an explicit index list fits only those pairs";
  // Index 0 is valid and 7 is beyond the four pairs: one bad index is enough to make the fit
  // throw.
  const std::vector<int> bad{0, 7};
  EXPECT_THROW(pair.correspondences.fitRigid(&bad), std::out_of_range);
}

TEST(PointCorrespondencesTest, PairsNamesAndSelectionFollowBothSets) {
  Pair pair;
  int changes = 0;
  pair.correspondences.signalCorrespondencesChanged.connect([&changes] { ++changes; });
  pair.first.addPoint({0, 0, 0}, "tip");
  pair.first.addPoint({1, 0, 0});
  pair.second.addPoint({5, 0, 0});
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(pair.correspondences.size(), 1u) << "as many as the smaller set has points";
  EXPECT_EQ(pair.correspondences.name(0), "tip");
  EXPECT_FALSE(pair.correspondences.isSelected(0));
  pair.first.setSelected(0, true);
  EXPECT_FALSE(pair.correspondences.isSelected(0)) << "both points must be selected";
  pair.correspondences.setSelected(0, true);
  EXPECT_EQ(pair.correspondences.selectedIndices(), std::vector<int>{0});
  pair.correspondences.setName(0, "Correspondence 1");
  EXPECT_EQ(pair.second.name(0), "Correspondence 1");
  // The first set does have a point 1, but without a partner it is no pair.
  EXPECT_THROW(pair.correspondences.name(1), std::out_of_range);
  EXPECT_EQ(pair.correspondences.pointHandler(2), nullptr);
  // Removing a pair takes its point out of both sets: the first goes from two points to one, the
  // second from one to none.
  pair.correspondences.remove(0);
  EXPECT_EQ(pair.first.size(), 1u);
  EXPECT_EQ(pair.second.size(), 0u);
}

TEST(PointCorrespondencesTest, PairwiseDistancesReduceTheSelectedPairsWithWeights) {
  Pair pair;
  // All pairs start at the origin, so moving the second points gives distances of exactly 3, 4 and
  // 100. Deselecting the third keeps the 100 out: (3 + 4) / 2 = 3.5.
  pair.add({{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, Eigen::Matrix4d::Identity());
  pair.second.setPoint({3, 0, 0}, 0);
  pair.second.setPoint({0, 4, 0}, 1);
  pair.second.setPoint({0, 0, 100}, 2);
  pair.correspondences.setSelected(2, false);
  EXPECT_DOUBLE_EQ(pair.correspondences.computePairwiseDistances(PointCorrespondences::Mean), 3.5);
  EXPECT_DOUBLE_EQ(pair.correspondences.computePairwiseDistances(PointCorrespondences::RootMeanSquare),
                   std::sqrt((9.0 + 16.0) / 2.0));
  // Weights are listed per pair, selected or not, so the 50 belongs to the deselected pair and
  // must not count. The weighted mean is (3 * 3 + 1 * 4) / 4 = 3.25.
  const std::vector<double> weights{3.0, 1.0, 50.0};
  EXPECT_DOUBLE_EQ(pair.correspondences.computePairwiseDistances(PointCorrespondences::RootMeanSquare, &weights),
                   std::sqrt((3 * 9.0 + 16.0) / 4.0));
  EXPECT_DOUBLE_EQ(pair.correspondences.computePairwiseDistances(PointCorrespondences::Mean, &weights), (9.0 + 4.0) / 4.0);
  const std::vector<double> none{0.0, 0.0, 0.0}, shortList{1.0}, negative{1.0, -1.0, 1.0};
  // A weight sum of zero yields 0 instead of a division by zero; a list shorter than the pairs or
  // a negative weight throws.
  EXPECT_EQ(pair.correspondences.computePairwiseDistances(PointCorrespondences::Mean, &none), 0.0);
  EXPECT_THROW(pair.correspondences.computePairwiseDistances(PointCorrespondences::Mean, &shortList), std::invalid_argument);
  EXPECT_THROW(pair.correspondences.computePairwiseDistances(PointCorrespondences::Mean, &negative), std::invalid_argument);
  EXPECT_THROW(pair.correspondences.computePairwiseDistances(1), std::invalid_argument);
  for (int i = 0; i < 3; ++i)
    pair.correspondences.setSelected(size_t(i), false);
  EXPECT_EQ(pair.correspondences.computePairwiseDistances(PointCorrespondences::RootMeanSquare), 0.0);
}

TEST(PointCorrespondencesTest, PairsWithCoordinatesThatAreNotFiniteAreLeftOut) {
  Pair pair;
  pair.add({{0, 0, 0}, {40, 0, 0}, {0, 30, 0}, {5, 5, 25}});
  // The pair stays selected, so the fit itself has to skip it. The three pairs left are not on one
  // line and fix the rotation fully, which is why the matrix can be compared directly here.
  pair.first.setPoint({NAN, 0, 0}, 3);
  double residual = -1.0;
  const Eigen::Matrix4d fit = pair.correspondences.fitRigid(nullptr, &residual);
  EXPECT_TRUE(Velkaron::Test::matricesNear(fit, offset, 1e-9));
  EXPECT_NEAR(residual, 0.0, 1e-9);
  EXPECT_TRUE(std::isfinite(pair.correspondences.computePairwiseDistances(PointCorrespondences::Mean)));
}

}  // namespace
}  // namespace Velkaron
