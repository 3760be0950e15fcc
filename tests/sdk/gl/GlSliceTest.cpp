#include "sdk/core/Slice.h"
#include "sdk/gl/DisplayOptions2d.h"
#include "sdk/gl/GlSlice.h"
#include "sdk/gl/GlSliceRenderer.h"
#include "sdk/gl/GlSliceRendererImage.h"
#include "sdk/gl/RendererFactory.h"
#include "sdk/gl/ViewState.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/FloatDrawTarget.h"
#include "tests/support/GlTestContext.h"

#include <gtest/gtest.h>

using namespace Velkaron;

namespace {

/// A 4 x 4 float image of 2 x 1 x 3 mm pixels filled with `value`, placed by `pose`.
std::unique_ptr<SharedImageSet> constantSliceImage(float value, const Eigen::Matrix4d& pose = Eigen::Matrix4d::Identity()) {
  auto image = std::make_unique<TypedImage<float>>(4, 4);
  image->setSpacing(Eigen::Vector3d(2, 1, 3), true);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      image->at(x, y) = value;
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::move(image)));
  set->setMatrixToWorld(pose);
  return set;
}

Eigen::Vector3d poseTranslation(const Eigen::Matrix4d& pose) {
  return pose.topRightCorner<3, 1>();
}

/// A renderer that takes every data and draws nothing.
class CountingSliceRenderer : public GlSliceRenderer {
public:
  std::string name() const override { return "Counting"; }
  bool accepts(const Data* data) const override { return data != nullptr; }
  void render(const GL::ViewState&, const Slice&, Data&, const DisplayOptions2d&, bool) override {}
};

TEST(RendererFactoryTest, RegisteredCreatorsComeBeforeTheImageRenderer) {
  const auto image = constantSliceImage(1.0f);
  EXPECT_EQ(RendererFactory::createRenderer(*image)->name(), "Image");
  SharedImageSet empty;
  EXPECT_EQ(RendererFactory::createRenderer(empty), nullptr) << "an empty set has nothing to draw";

  std::vector<bool> asked;
  const int refusing = RendererFactory::registerRenderer([&](bool interactive) -> std::unique_ptr<GlSliceRenderer> {
    asked.push_back(interactive);
    return nullptr;
  });
  const int counting = RendererFactory::registerRenderer([](bool) { return std::make_unique<CountingSliceRenderer>(); });
  EXPECT_EQ(RendererFactory::createRenderer(*image)->name(), "Counting");
  EXPECT_EQ(RendererFactory::createRenderer(empty)->name(), "Counting");
  EXPECT_EQ(asked, (std::vector<bool>{true, true}));
  RendererFactory::unregisterRenderer(counting);
  RendererFactory::unregisterRenderer(refusing);
  EXPECT_EQ(RendererFactory::createRenderer(*image)->name(), "Image");
}

TEST(GlSliceTest, ListSkipsNullsAndForgetsDeletedData) {
  GlSlice slice;
  int changes = 0;
  slice.signalChanged.connect([&](GlSlice*) { ++changes; });
  DisplayOptions2d options;
  auto first = constantSliceImage(1.0f);
  auto second = constantSliceImage(2.0f);
  slice.setData({{first.get(), &options}, {nullptr, &options}, {second.get(), nullptr}, {second.get(), &options}});
  ASSERT_EQ(slice.data().size(), 2u);
  EXPECT_EQ(changes, 1);
  slice.setData(slice.data());
  EXPECT_EQ(changes, 1) << "the same list changes nothing";
  EXPECT_EQ(slice.displayOptions(second.get()), &options);

  const std::vector<GlSliceRenderer*> renderers = slice.renderers();
  ASSERT_EQ(renderers.size(), 2u);
  EXPECT_EQ(renderers[0], slice.renderer(*first));
  EXPECT_EQ(renderers[1], slice.renderer(*second));
  SharedImageSet empty;
  slice.setData({{&empty, &options}, {second.get(), &options}});
  EXPECT_EQ(slice.renderers(), std::vector<GlSliceRenderer*>{slice.renderer(*second)}) << "nothing draws an empty set";

  slice.setData({{first.get(), &options}, {second.get(), &options}});
  changes = 1;
  first.reset();
  ASSERT_EQ(slice.data().size(), 1u);
  EXPECT_EQ(slice.data()[0].first, second.get());
  EXPECT_EQ(changes, 2);
}

TEST(GlSliceTest, NextSliceStepsBySmallestSpacingAlongTheNormal) {
  GlSlice slice;
  Eigen::Matrix4d pose = Slice::planePose(Slice::Sagittal);  // normal -x
  pose.block<3, 1>(0, 3) = Eigen::Vector3d(5, 6, 7);
  slice.setMatrix(pose);
  slice.setNextSlice(2);
  EXPECT_TRUE(poseTranslation(slice.matrix()).isApprox(Eigen::Vector3d(3, 6, 7))) << "1 mm without data";

  DisplayOptions2d options;
  const auto image = constantSliceImage(1.0f);
  slice.setData({{image.get(), &options}});
  EXPECT_EQ(slice.sliceDistance(), 1.0);
  slice.setNextSlice(-3);
  EXPECT_TRUE(poseTranslation(slice.matrix()).isApprox(Eigen::Vector3d(6, 6, 7)));
}

TEST(GlSliceTest, DefaultPoseCentresThePlaneOnTheData) {
  Eigen::Matrix4d placed = Eigen::Matrix4d::Identity();
  placed.block<3, 1>(0, 3) = Eigen::Vector3d(10, -20, 30);
  const auto image = constantSliceImage(1.0f, placed);
  GlSlice slice;
  const Eigen::Matrix4d pose = slice.defaultPose(*image, Slice::Coronal);
  const Eigen::Matrix3d rotation = pose.topLeftCorner<3, 3>();
  const Eigen::Matrix3d coronal = Slice::planePose(Slice::Coronal).topLeftCorner<3, 3>();
  EXPECT_TRUE(rotation.isApprox(coronal));
  EXPECT_TRUE(poseTranslation(pose).isApprox(Eigen::Vector3d(10, -20, 30)));
  // Coronal: x along world x (8 mm of image), y along world z (a 2D image has no depth).
  EXPECT_TRUE(slice.renderer(*image)->extent(Slice(pose, 1, 1), *image).isApprox(Eigen::Vector2d(8, 0)));
}

using GlSliceRenderTest = Testing::GlTestContext;

/// The value `slice` draws at the centre of a 4 x 4 float target.
float renderedSliceCentre(GlSlice& slice, double blendFactor, int mode) {
  const auto drawn = Testing::drawIntoFloatTarget(4, 4, 1, [&] {
    const GL::ViewState view(GL::createOrtho(-2, 2, -2, 2, -1, 1), slice.matrix().inverse());
    slice.render(view, blendFactor, mode);
  });
  return static_cast<float>(drawn->valueAsDouble(2, 2));
}

TEST_F(GlSliceRenderTest, SecondDataIsMixedByBlendFactorAndLaterOnesLaidOver) {
  const auto low = constantSliceImage(0.2f);
  const auto high = constantSliceImage(0.6f);
  const auto label = constantSliceImage(1.0f);
  DisplayOptions2d opaque;
  DisplayOptions2d halfTransparent;
  halfTransparent.setAlpha(0.5);
  GlSlice slice;
  slice.setHalfExtents(2, 2);
  slice.setData({{low.get(), &opaque}});
  EXPECT_NEAR(renderedSliceCentre(slice, 0.25, GlSlice::Blend), 0.2, 1e-5);
  slice.setData({{low.get(), &opaque}, {high.get(), &opaque}});
  EXPECT_NEAR(renderedSliceCentre(slice, 0.25, GlSlice::Blend), 0.75 * 0.2 + 0.25 * 0.6, 1e-5);
  EXPECT_NEAR(renderedSliceCentre(slice, 0.0, GlSlice::Blend), 0.2, 1e-5);
  EXPECT_NEAR(renderedSliceCentre(slice, 0.25, GlSlice::Overlay), 0.6, 1e-5);
  slice.setData({{low.get(), &opaque}, {high.get(), &opaque}, {label.get(), &halfTransparent}});
  EXPECT_NEAR(renderedSliceCentre(slice, 0.0, GlSlice::Blend), 0.5 * 0.2 + 0.5 * 1.0, 1e-5);
}

}  // namespace
