#include "sdk/core/Properties.h"
#include "sdk/core/Slice.h"
#include "sdk/gl/DisplayOptions2d.h"
#include "sdk/gl/GlSliceRendererImage.h"
#include "sdk/gl/GlUtils.h"
#include "sdk/gl/ViewState.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/FloatDrawTarget.h"
#include "tests/support/GlTestContext.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Velkaron;

namespace {

using GlSliceRendererImageTest = Testing::GlTestContext;

/// An 8 x 6 image of 1 mm pixels holding 10 x + 30 y (float), centred at the world origin.
std::unique_ptr<SharedImageSet> rampImage2d() {
  auto image = std::make_unique<TypedImage<float>>(8, 6);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x)
      image->at(x, y) = static_cast<float>(10 * x + 30 * y);
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::move(image)));
  return set;
}

/// Renders the slice `pose` (half extent 4 x 3 mm) into 8 x 6 float pixels cleared to -1.
std::unique_ptr<MemImage> renderRamp(const SharedImageSet& image, const Eigen::Matrix4d& pose, int interpolation,
                                     const DisplayOptions2d& options) {
  return Testing::drawIntoFloatTarget(8, 6, 1, [&] {
    const GL::ViewState view(GL::createOrtho(-4, 4, -3, 3, -1, 1), pose.inverse());
    GlSliceRendererImage renderer;
    renderer.setInterpolationMode(interpolation);
    renderer.render(view, Slice(pose, 4, 3), image, options, false);
  });
}

TEST_F(GlSliceRendererImageTest, ImageOnItsOwnPlaneAndHalfAPixelAside) {
  const auto image = rampImage2d();
  DisplayOptions2d identity;  // window 1, level 0.5: a float value is drawn as it is
  const auto same = renderRamp(*image, Eigen::Matrix4d::Identity(), GlSliceRendererImage::Nearest, identity);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x)
      EXPECT_FLOAT_EQ(static_cast<float>(same->valueAsDouble(x, y)), 10.0f * x + 30.0f * y) << x << ", " << y;

  // Half a pixel to the right: linear sampling gives the mean of neighbours, nearest one of
  // them; the last column lies beyond the image for neither (clamped), the slab is 1 mm.
  Eigen::Matrix4d shifted = Eigen::Matrix4d::Identity();
  shifted(0, 3) = 0.5;
  const auto linear = renderRamp(*image, shifted, GlSliceRendererImage::Linear, identity);
  const auto nearest = renderRamp(*image, shifted, GlSliceRendererImage::Nearest, identity);
  EXPECT_NEAR(linear->valueAsDouble(3, 2), 35.0 + 60.0, 0.1);
  const double n = nearest->valueAsDouble(3, 2);
  EXPECT_TRUE(n == 90.0 || n == 100.0) << n;

  // Beyond the slab of the 2D image nothing is written.
  Eigen::Matrix4d away = Eigen::Matrix4d::Identity();
  away(2, 3) = 0.8;
  EXPECT_EQ(renderRamp(*image, away, GlSliceRendererImage::Linear, identity)->valueAsDouble(3, 2), -1.0);
}

TEST_F(GlSliceRendererImageTest, WindowLevelMapsValues) {
  const auto image = rampImage2d();
  DisplayOptions2d options;
  options.setWindow(100.0);  // c = (v - 50) / 100 + 0.5 = v / 100
  options.setLevel(50.0);
  const auto drawn = renderRamp(*image, Eigen::Matrix4d::Identity(), GlSliceRendererImage::Nearest, options);
  EXPECT_NEAR(drawn->valueAsDouble(2, 1), 0.5, 1e-6);

  Properties stored;
  options.configuration(&stored);
  DisplayOptions2d restored;
  restored.configure(&stored);
  EXPECT_EQ(restored.window(), 100.0);
  EXPECT_EQ(restored.level(), 50.0);
  EXPECT_EQ(restored.id(), "DisplayOptions2d");
  EXPECT_EQ(dynamic_cast<DisplayOptions2d&>(*options.clone()).window(), 100.0);
}

}  // namespace
