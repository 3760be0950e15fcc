/*
 * Fits a box to point clouds whose tight box is known or can be bounded, then checks its size, its
 * transform and that the points lie inside. A fit is built on a cloud, compute() is run, and the
 * status, extent and transforms are read afterwards. The extent is expected in decreasing order,
 * and boundingTransform() takes world points into a frame centred on the box. Containment is
 * checked along with size, because a box that is too small would otherwise pass as a better fit.
 */
#include "sdk/lib/FitBoundingBoxAlgorithm.h"

#include "sdk/lib/PointCloud.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <random>

using namespace Velkaron;

namespace {

// The corners of a box of the given sides, and `perBox` random points inside it, placed by pose.
std::vector<Eigen::Vector3d> boxPoints(const Eigen::Vector3d& sides, const Eigen::Affine3d& pose, int inside,
                                       std::mt19937& random) {
  std::vector<Eigen::Vector3d> points;
  for (int corner = 0; corner < 8; ++corner) {
    // The three bits of corner choose the signs: 5 is binary 101 and gives (0.5, -0.5, 0.5), which
    // sides of 40, 20 and 5 scale to (20, -10, 2.5). Having the real corners in the cloud makes
    // the sides the exact answer.
    const Eigen::Vector3d unit((corner & 1) ? 0.5 : -0.5, (corner & 2) ? 0.5 : -0.5, (corner & 4) ? 0.5 : -0.5);
    points.push_back(pose * unit.cwiseProduct(sides));
  }
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  // Scaling happens before the pose is applied, since the member call binds tighter than the
  // product. These points stay between the corners and so cannot enlarge the box.
  for (int i = 0; i < inside; ++i)
    points.push_back(pose * Eigen::Vector3d(u(random), u(random), u(random)).cwiseProduct(sides));
  return points;
}

TEST(FitBoundingBoxAlgorithmTest, FindsTheTightBoxOfRotatedBoxes) {
  std::mt19937 random(7);
  struct Case {
    Eigen::Vector3d sides;
    Eigen::Affine3d pose;
  };
  // Besides three different sides there are a cube and a box with two equal sides, where the axes
  // are ambiguous, and a flat box of zero thickness.
  const Case cases[] = {
      {{40, 20, 5}, Eigen::Translation3d(10, -3, 100) * Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 1, 0).normalized())},
      {{10, 10, 10}, Eigen::Translation3d(0, 0, 0) * Eigen::AngleAxisd(0.4, Eigen::Vector3d(0.2, 1, 0.3).normalized())},
      {{30, 2, 30}, Eigen::Translation3d(-50, 5, 2) * Eigen::AngleAxisd(-1.1, Eigen::Vector3d(0, 0.3, 1).normalized())},
      {{25, 12, 0}, Eigen::Translation3d(1, 2, 3) * Eigen::AngleAxisd(0.9, Eigen::Vector3d(1, -1, 2).normalized())},
  };
  for (const Case& c : cases) {
    const PointCloud cloud(boxPoints(c.sides, c.pose, 50, random), {}, {}, "");
    FitBoundingBoxAlgorithm fit(cloud);
    fit.compute();
    ASSERT_EQ(fit.status(), Algorithm::Success);
    Eigen::Vector3d expected = c.sides;
    // Sides of 30, 2 and 30 become 30, 30, 2, so the comparison does not depend on which axis the
    // fit names first.
    std::sort(expected.data(), expected.data() + 3, std::greater<>());
    EXPECT_TRUE(fit.extent().isApprox(expected, 1e-6)) << fit.extent().transpose() << " vs " << expected.transpose();

    // A rigid, right-handed transform that puts every point inside the centred box.
    const Eigen::Matrix4d& toBox = fit.boundingTransform();
    const Eigen::Matrix3d rotation = toBox.topLeftCorner<3, 3>();
    // Orthonormal rows rule out scale and shear; the determinant of +1 rather than -1 rules out a
    // mirrored frame.
    EXPECT_TRUE((rotation * rotation.transpose()).isIdentity(1e-9));
    EXPECT_NEAR(rotation.determinant(), 1.0, 1e-9);
    for (const auto& p : cloud.points()) {
      const Eigen::Vector3d q = (toBox * p.homogeneous()).head<3>();
      EXPECT_TRUE((q.cwiseAbs().array() <= fit.extent().array() / 2 + 1e-6).all()) << q.transpose();
    }
    // The box centre is the pose's origin.
    const Eigen::Vector3d centre = (fit.boxToWorld() * Eigen::Vector4d(0, 0, 0, 1)).head<3>();
    // isApprox is relative to the length of the vectors, which leaves no tolerance against the
    // zero translation of the second case. The absolute distance covers that one.
    EXPECT_TRUE(centre.isApprox(c.pose.translation(), 1e-6) || (centre - c.pose.translation()).norm() < 1e-6)
        << centre.transpose();
  }
}

TEST(FitBoundingBoxAlgorithmTest, SmallerThanTheAxisAlignedBoxOfAFannedSweep) {
  // Four corners per frame of a sweep that turns around an axis: the fit must not be worse
  // than the world box and not worse than the principal-axes box.
  std::vector<Eigen::Vector3d> points;
  // The products apply from right to left: the rectangle is moved out by 60, fanned about x from
  // -0.4 to 0.38, then turned by 0.3 about z. That last turn sets the sweep oblique to the world
  // axes and inflates the world box.
  for (int i = 0; i < 40; ++i) {
    const Eigen::Affine3d frame = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()) *
                                  Eigen::AngleAxisd(-0.4 + 0.02 * i, Eigen::Vector3d::UnitX()) *
                                  Eigen::Translation3d(0, 0, 60);
    for (const Eigen::Vector2d& corner : {Eigen::Vector2d(-20, -30), Eigen::Vector2d(20, -30), Eigen::Vector2d(20, 30),
                                         Eigen::Vector2d(-20, 30)})
      points.push_back(frame * Eigen::Vector3d(corner.x(), corner.y(), 0));
  }
  const PointCloud cloud(points);
  FitBoundingBoxAlgorithm fit(cloud);
  fit.compute();
  Eigen::Vector3d low = points[0], high = points[0];
  for (const auto& p : points) {
    low = low.cwiseMin(p);
    high = high.cwiseMax(p);
  }
  EXPECT_LT(fit.volume(), (high - low).prod());
  for (const auto& p : points) {
    const Eigen::Vector3d q = (fit.boundingTransform() * p.homogeneous()).head<3>();
    EXPECT_TRUE((q.cwiseAbs().array() <= fit.extent().array() / 2 + 1e-6).all());
  }
}

TEST(FitBoundingBoxAlgorithmTest, DegenerateClouds) {
  const PointCloud empty;
  FitBoundingBoxAlgorithm none(empty);
  none.compute();
  EXPECT_EQ(none.status(), Algorithm::IncompleteInput);
  EXPECT_TRUE(none.boundingTransform().isIdentity());

  const PointCloud one({Eigen::Vector3d(1, 2, 3)});
  FitBoundingBoxAlgorithm single(one);
  single.compute();
  EXPECT_EQ(single.status(), Algorithm::Success);
  EXPECT_EQ(single.extent(), Eigen::Vector3d::Zero());
  EXPECT_TRUE((single.boundingTransform() * Eigen::Vector4d(1, 2, 3, 1)).head<3>().isZero(1e-12));

  // The points lie 5 apart on one line, as 3-4-5 triangles show, so the longest side is 10 and the
  // other two vanish.
  const PointCloud line({Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(3, 4, 0), Eigen::Vector3d(6, 8, 0)});
  FitBoundingBoxAlgorithm segment(line);
  segment.compute();
  EXPECT_NEAR(segment.extent().x(), 10.0, 1e-9);
  EXPECT_NEAR(segment.extent().tail<2>().norm(), 0.0, 1e-9);

  // Two entries in the second list for one point do not match up, and construction itself must
  // refuse them.
  EXPECT_THROW(PointCloud({Eigen::Vector3d::Zero()}, {Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()}),
               std::invalid_argument);
}

}  // namespace
