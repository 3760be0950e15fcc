#include "sdk/core/Spline.h"
#include "sdk/gui/GlSpline.h"

#include <gtest/gtest.h>

using namespace Velkaron;

// The annotation's points are the control points of its curve, and the curve goes away with it.
TEST(GlSplineTest, CurveFollowsTheAnnotationsPoints) {
  std::weak_ptr<const Spline> held;
  {
    GlSpline annotation;
    held = annotation.spline();
    annotation.setPoints({Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0, 0, 30)});
    ASSERT_EQ(held.lock()->points().size(), 2u);
    EXPECT_DOUBLE_EQ(held.lock()->getCurveLength(0, 1), 30.0);
    annotation.setClosed(true);
    EXPECT_TRUE(held.lock()->closed());
  }
  EXPECT_TRUE(held.expired());
}
