/*
 * Checks the options for volume display without an OpenGL fixture. One test evaluates the transfer
 * function between and beyond its points. The other writes a full configuration into Properties,
 * lets the factory build a second object and configures that from the stored values, so writer,
 * factory name and reader have to agree.
 */
#include "sdk/core/Properties.h"
#include "sdk/gl/DisplayOptions3d.h"
#include "sdk/lib/DataComponentFactory.h"

#include <gtest/gtest.h>

namespace Velkaron {
namespace {

TEST(DisplayOptions3dTest, TransferFunctionInterpolatesBetweenSortedPoints) {
  DisplayOptions3d options;
  struct Case {
    double c;
    Eigen::Vector4d expected;
  };
  // Default: a grey ramp whose opacity rises with the value.
  for (const Case& c : {Case{-1, {0, 0, 0, 0}}, Case{0.25, {0.25, 0.25, 0.25, 0.25}}, Case{2, {1, 1, 1, 1}}})
    EXPECT_LT((options.transferFunctionAt(c.c) - c.expected).norm(), 1e-12) << c.c;

  // Sorted, the points lie at 0.2 and 0.8. The value 0.5 is halfway, (0.5 - 0.2) / 0.6 = 0.5,
  // which mixes both colours equally; 0.0 and 1.0 lie outside and take the nearest end point.
  options.setTransferFunction({{0.8, {0, 0, 1, 1}}, {0.2, {1, 0, 0, 0}}});  // given out of order
  const Case cases[] = {{0.0, {1, 0, 0, 0}}, {0.2, {1, 0, 0, 0}}, {0.5, {0.5, 0, 0.5, 0.5}}, {1.0, {0, 0, 1, 1}}};
  for (const Case& c : cases)
    EXPECT_LT((options.transferFunctionAt(c.c) - c.expected).norm(), 1e-12) << c.c;
  // An empty list does not leave the function without points.
  options.setTransferFunction({});
  EXPECT_EQ(options.transferFunction().size(), 2u);
}

TEST(DisplayOptions3dTest, ConfigurationRoundTripsThroughTheFactory) {
  DisplayOptions3d options;
  options.setWindow(200);
  options.setLevel(90);
  options.setInvert(true);
  options.setAlpha(0.25);
  options.setMaskingMode(DisplayOptions3d::ColorMasked);
  options.setTransferFunction({{0, {0, 1, 0, 0}}, {0.5, {1, 1, 0, 0.5}}, {1, {1, 0, 0, 1}}});
  Properties stored("DisplayOptions3d");
  options.configuration(&stored);

  auto restored = DataComponentFactory::instance().create("DisplayOptions3d");
  ASSERT_TRUE(restored);
  restored->configure(&stored);
  const auto& copy = dynamic_cast<const DisplayOptions3d&>(*restored);
  EXPECT_EQ(copy.window(), 200);
  EXPECT_EQ(copy.level(), 90);
  EXPECT_TRUE(copy.invert());
  EXPECT_EQ(copy.alpha(), 0.25);
  EXPECT_EQ(copy.maskingMode(), DisplayOptions3d::ColorMasked);
  EXPECT_EQ(copy.transferFunction(), options.transferFunction());

  // A transfer function whose numbers do not come in fives is ignored.
  Properties broken("DisplayOptions3d");
  broken.setParam("transferFunction", std::vector<double>{0, 1, 1, 1});
  // `copy` refers to this same object, so it shows the effect of the second configure().
  restored->configure(&broken);
  EXPECT_EQ(copy.transferFunction(), options.transferFunction());
}

}  // namespace
}  // namespace Velkaron
