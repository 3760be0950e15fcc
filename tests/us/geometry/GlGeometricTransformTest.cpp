/*
 * Checks which scan conversion transform each frame geometry hands out for the GPU, and the
 * include and define names that go with it. A geometry needs a valid prescan descriptor before it
 * is asked for its transform; without one, the four kinds that have a transform return null and
 * log an error. A ring returns null silently, because it has none to offer.
 */
#include "sdk/core/Log.h"
#include "us/geometry/FrameGeometryCircular.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryConvexSteered.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometrySector.h"
#include "us/geometry/GlScanConversionConvexGeometricTransform.h"
#include "us/geometry/GlScanConversionLinearGeometricTransform.h"
#include "us/geometry/GlScanConversionSectorGeometricTransform.h"

#include "GeometryTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace Velkaron;
using namespace Velkaron::US;
using Velkaron::US::Testing::frameDescriptor;

TEST(GlGeometricTransformTest, DefineNames) {
  EXPECT_EQ(GlGeometricTransform::defineName(), "IMAGE_TRANSFORM");
  EXPECT_EQ(GlGeometricTransform::defineSuffix(), "TRANSFORM");
  EXPECT_EQ(GlGeometricTransform::multiIncludeDefine("transform"), "IMAGE_TRANSFORM");
  EXPECT_EQ(GlGeometricTransform::multiIncludeDefine("second2"), "IMAGE_SECOND2");
  const GlScanConversionSectorGeometricTransform t(true, 30, {0, 0}, 10, 2, {4, 4});
  EXPECT_EQ(t.multiIncludeName(), "transform");
  // The qualified call reaches the AbstractInclude member, which the static defineName of
  // GlGeometricTransform hides. Both must give the same name.
  EXPECT_EQ(t.AbstractInclude::defineName(), "IMAGE_TRANSFORM");
}

TEST(GlGeometricTransformTest, EachKindMakesItsTransform) {
  // Takes the geometry by value and hands it back, so ownership passes through and the calls can
  // be nested in the case list.
  auto withPrescan = [](auto g) {
    g->setImgDesc(frameDescriptor(100, 100, 0.5, 0.5));
    g->setImgDescPrescan(ImageDescriptor(PixelType::UByte, 64, 128));
    return g;
  };
  struct Case {
    std::unique_ptr<FrameGeometry> geometry;
    std::function<bool(const GlGeometricTransform*)> isExpectedClass;
    std::string includeName;
  };
  // The argument is a null pointer that serves only to carry a type. The inner lambda uses that
  // type for a dynamic_cast, which gives null for any other class.
  auto is = [](auto* typed) {
    return [](const GlGeometricTransform* t) { return dynamic_cast<decltype(typed)>(t) != nullptr; };
  };
  // Filled with push_back because the cases hold unique_ptrs, which cannot be copied out of an
  // initializer list.
  std::vector<Case> cases;
  cases.push_back({withPrescan(std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image)),
                   is(static_cast<const GlScanConversionLinearGeometricTransform*>(nullptr)),
                   "VelkaronUS/ScanConversionLinearGeometricTransform.glh"});
  cases.push_back({withPrescan(std::make_unique<FrameGeometryConvex>(CoordinateSystem::Image)),
                   is(static_cast<const GlScanConversionConvexGeometricTransform*>(nullptr)),
                   "VelkaronUS/ScanConversionConvexGeometricTransform.glh"});
  // The steered fan shares class and include with the plain convex fan.
  cases.push_back({withPrescan(std::make_unique<FrameGeometryConvexSteered>(CoordinateSystem::Pixels)),
                   is(static_cast<const GlScanConversionConvexGeometricTransform*>(nullptr)),
                   "VelkaronUS/ScanConversionConvexGeometricTransform.glh"});
  cases.push_back({withPrescan(std::make_unique<FrameGeometrySector>(CoordinateSystem::Image)),
                   is(static_cast<const GlScanConversionSectorGeometricTransform*>(nullptr)),
                   "VelkaronUS/ScanConversionSectorGeometricTransform.glh"});
  for (const Case& c : cases) {
    const auto transform = c.geometry->glGeometricTransform();
    ASSERT_NE(transform, nullptr) << c.includeName;
    EXPECT_TRUE(c.isExpectedClass(transform.get())) << c.includeName;
    EXPECT_EQ(transform->includeName(), c.includeName);
  }

  // Started after the loop, so that only messages from the ring can appear in it.
  Log::Capture capture;
  EXPECT_EQ(withPrescan(std::make_unique<FrameGeometryCircular>(CoordinateSystem::Image))->glGeometricTransform(),
            nullptr);
  EXPECT_TRUE(capture.entries().empty()) << "a ring simply has no transform";
}

TEST(GlGeometricTransformTest, InvalidPrescanDescriptorGivesNoTransform) {
  std::vector<std::pair<std::unique_ptr<FrameGeometry>, std::string>> cases;
  cases.emplace_back(std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image), "FrameGeometryLinear");
  cases.emplace_back(std::make_unique<FrameGeometryConvex>(CoordinateSystem::Image), "FrameGeometryConvex");
  cases.emplace_back(std::make_unique<FrameGeometryConvexSteered>(CoordinateSystem::Image),
                     "FrameGeometryConvexSteered");
  cases.emplace_back(std::make_unique<FrameGeometrySector>(CoordinateSystem::Image), "FrameGeometrySector");
  for (auto& [geometry, kind] : cases) {
    geometry->setImgDesc(frameDescriptor(100, 100, 0.5, 0.5));  // only the prescan one counts
    Log::Capture capture;
    EXPECT_EQ(geometry->glGeometricTransform(), nullptr) << kind;
    // Counting all entries as well as the expected one rules out any extra message. The expected
    // text starts with the concrete class name, so an error logged under another kind's name would
    // fail.
    EXPECT_EQ(capture.entries().size(), 1u) << kind;
    EXPECT_EQ(capture.count(Log::Error, "", kind + "::glGeometricTransform: invalid prescan image descriptor"), 1u)
        << kind;
  }
}
