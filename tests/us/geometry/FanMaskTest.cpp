/*
 * Checks the mask that decides for each pixel whether it lies inside an ultrasound fan. A FanMask
 * takes a geometry by reference or by ownership, converts it to image millimetres and then answers
 * maskValue() for single pixels or fills a whole mask image. Small geometries are drawn as text
 * patterns so that edges can be compared pixel by pixel. Further tests cover what the constructors
 * refuse, which images fit a mask, and storing and restoring a mask through Properties, where a
 * failed configure() must leave the old mask in place.
 */
#include "sdk/core/Properties.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TypedImage.h"
#include "us/geometry/ConversionUtils.h"
#include "us/geometry/FanMask.h"
#include "us/geometry/FrameGeometryCircular.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryConvexSteered.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometrySector.h"

#include "GeometryTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace Velkaron;
using namespace Velkaron::US;
using Velkaron::US::Testing::frameDescriptor;

namespace {

// 4 x 3 pixels of a 10 x 6 image with spacing (0.5, 0.25), given in pixel coordinates.
std::unique_ptr<FrameGeometryLinear> pixelLinear() {
  // Pixel centres lie at whole numbers, so 4.5 is the middle of the 10 columns. The width of 4
  // spans x = 2.5 to 6.5 and covers columns 3 to 6; the depth of 3 spans y = 0 to 3.
  auto g = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixels);
  g->setOffset({4.5, 0});
  g->setWidth(4);
  g->setDepth(3);
  g->setImgDesc(frameDescriptor(10, 6, 0.5, 0.25));
  return g;
}

// Draws the mask as one string per image row, '#' for inside and '.' for outside, using the size
// of the mask's own descriptor.
std::vector<std::string> pattern(const FanMask& mask) {
  const ImageDescriptor& d = mask.frameGeometry().imgDesc();
  std::vector<std::string> rows;
  for (int y = 0; y < d.height(); ++y) {
    std::string row;
    for (int x = 0; x < d.width(); ++x)
      row += mask.maskValue({x, y, 0}, Eigen::Vector4f::Zero()) ? '#' : '.';
    rows.push_back(row);
  }
  return rows;
}

// Four rows for a depth of 3, because the centres of rows 0 and 3 both lie exactly on an edge and
// edges count as inside.
const std::vector<std::string> pixelLinearPattern = {
    "...####...",  // the top edge runs through these pixel centres: inside
    "...####...",
    "...####...",
    "...####...",  // the bottom edge too
    "..........",
    "..........",
};

// Works for kinds that have two radii and an opening angle. Linear and circular geometries lack
// some of these setters and are built separately.
template <typename G>
std::unique_ptr<G> fan(double r, double R, double a, const ImageDescriptor& d) {
  auto g = std::make_unique<G>(CoordinateSystem::Image);
  g->setOffset({0.5, -8});
  g->setShortRadius(r);
  g->setLongRadius(R);
  g->setOpeningAngle(a);
  g->setImgDesc(d);
  return g;
}

// The kind that the FanMask constructors refuse although its descriptor is valid; configure()
// accepts it.
std::unique_ptr<FrameGeometryConvexSteered> steered(const ImageDescriptor& d) {
  auto g = fan<FrameGeometryConvexSteered>(10, 30, 30, d);
  g->setSteeringAngle(10);
  return g;
}

std::unique_ptr<FrameGeometryCircular> ring(double r, double R, const ImageDescriptor& d) {
  auto g = std::make_unique<FrameGeometryCircular>(CoordinateSystem::Image);
  g->setOffset({1, -1});
  g->setShortRadius(r);
  g->setLongRadius(R);
  g->setImgDesc(d);
  return g;
}

// Returns the message of a std::runtime_error, or a fixed text when nothing is thrown, so both
// outcomes can be compared as strings. Exceptions of another type pass through and fail the test.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no exception";
}

}  // namespace

TEST(FanMaskTest, PixelGeometryBecomesAMaskInImageMillimetres) {
  const auto geometry = pixelLinear();
  // The reference constructor converts a copy, so the caller's geometry stays in pixels; the other
  // constructor takes the geometry over.
  const FanMask byReference(*geometry);
  EXPECT_EQ(geometry->coordinateSystem(), CoordinateSystem::Pixels) << "the argument is not changed";
  const FanMask byOwnership(pixelLinear());
  for (const FanMask* mask : {&byReference, &byOwnership}) {
    const auto* g = mask->frameGeometry().asLinear();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->coordinateSystem(), CoordinateSystem::Image);
    // Pixel row 0 of 6 lies at 0.25 * (0.5 - 3) = -0.625 mm, and column 4.5 is the image centre, x
    // = 0. The width becomes 4 * 0.5 = 2 mm and the depth 3 * 0.25 = 0.75 mm.
    EXPECT_EQ(g->offset(), Eigen::Vector2d(0, -0.625));
    EXPECT_DOUBLE_EQ(g->width(), 2.0);
    EXPECT_DOUBLE_EQ(g->depth(), 0.75);
    EXPECT_EQ(pattern(*mask), pixelLinearPattern);
    EXPECT_FALSE(mask->requiresPixelValue());
  }
}

TEST(FanMaskTest, PixelZeroIsTestedAtItsCentre) {
  // Pixel (0, 0) of a W x H image stands for (sx * (0.5 - W/2), sy * (0.5 - H/2)); a tiny
  // ring around that point holds it and no other pixel.
  auto g = ring(0, 0.01, frameDescriptor(10, 8, 0.5, 0.25));
  // Gives (-2.25, -0.875). The nearest other pixel centre is 0.25 mm away, far beyond the radius
  // of 0.01, so an error of half a pixel in the mapping would leave the pattern empty.
  g->setOffset({0.5 * (0.5 - 5), 0.25 * (0.5 - 4)});
  const FanMask mask(std::move(g));
  const std::vector<std::string> rows = pattern(mask);
  EXPECT_EQ(rows[0], "#.........");
  for (size_t y = 1; y < rows.size(); ++y)
    EXPECT_EQ(rows[y], "..........");
}

TEST(FanMaskTest, SliceAndValueDoNotMatter) {
  const FanMask mask(fan<FrameGeometryConvex>(5, 25, 40, frameDescriptor(64, 48, 0.6, 0.7)));
  for (int y = 0; y < 48; y += 3)
    for (int x = 0; x < 64; x += 3)
      ASSERT_EQ(mask.maskValue({x, y, 0}, Eigen::Vector4f::Zero()),
                mask.maskValue({x, y, 5}, Eigen::Vector4f(200, -1, 7, 3)));
}

TEST(FanMaskTest, ConstructorsRefuseWhatTheyCannotMask) {
  const ImageDescriptor valid = frameDescriptor(32, 32, 0.5, 0.5);
  auto pixelsWithoutDescriptor = [] {
    auto g = pixelLinear();
    g->setImgDesc(ImageDescriptor());
    return g;
  };
  // Returns an owning temporary. Where a case dereferences it, it lives until the constructor call
  // has finished.
  auto imageWithoutDescriptor = [] { return fan<FrameGeometrySector>(2, 20, 30, ImageDescriptor()); };
  const std::string noDescriptor = "FanMask: FrameGeometry must contain a valid image descriptor";
  const std::string unsupported = "FanMask: FrameGeometry type not supported";
  struct Case {
    const char* name;
    std::function<void()> construct;
    std::string message;
  };
  // The owned steered geometry without a descriptor shows the order of the checks: the missing
  // descriptor is reported before the unsupported kind.
  const std::vector<Case> cases = {
      {"null", [] { const FanMask m{std::unique_ptr<FrameGeometry>()}; }, "FanMask: FrameGeometry must not be nullptr"},
      {"steered, reference", [&] { const FanMask m(*steered(valid)); }, unsupported},
      {"steered, owned", [&] { const FanMask m(steered(valid)); }, unsupported},
      {"steered without descriptor, owned", [] { const FanMask m(steered(ImageDescriptor())); }, noDescriptor},
      {"mm without descriptor, reference", [&] { const FanMask m(*imageWithoutDescriptor()); }, noDescriptor},
      {"mm without descriptor, owned", [&] { const FanMask m(imageWithoutDescriptor()); }, noDescriptor},
      // The reference constructor converts first, so the conversion reports the problem.
      {"pixels without descriptor, reference", [&] { const FanMask m(*pixelsWithoutDescriptor()); },
       "FrameGeometry::convertTo: Invalid image descriptor."},
      {"pixels without descriptor, owned", [&] { const FanMask m(pixelsWithoutDescriptor()); }, noDescriptor},
  };
  for (const Case& c : cases)
    EXPECT_EQ(errorOf(c.construct), c.message) << c.name;
  // Counterpart to the table: a supported kind with a valid descriptor must be accepted.
  EXPECT_EQ(errorOf([&] { const FanMask m(ring(1, 5, valid)); }), "no exception");
}

TEST(FanMaskTest, CompatibleWithImagesOfTheSameSizeAndSpacing) {
  const FanMask mask(ring(2, 8, frameDescriptor(20, 10, 0.5, 0.4)));
  auto image = [](ImageDescriptor d) { return std::make_unique<SharedImage>(MemImage::create(d)); };
  ImageDescriptor rgbFloat = frameDescriptor(20, 10, 0.5, 0.4);
  rgbFloat.setPixelType(PixelType::Float);
  rgbFloat.setChannels(3);
  EXPECT_TRUE(mask.isCompatible(image(rgbFloat).get())) << "type and channels do not matter";
  EXPECT_FALSE(mask.isCompatible(image(frameDescriptor(21, 10, 0.5, 0.4)).get()));
  EXPECT_FALSE(mask.isCompatible(image(frameDescriptor(20, 10, 0.5, 0.41)).get()));
  // Size and spacing values match here; the descriptors differ just in the last argument of
  // frameDescriptor(), and that is enough to be incompatible.
  EXPECT_FALSE(mask.isCompatible(image(frameDescriptor(20, 10, 0.5, 0.4, false)).get()));
  ImageDescriptor slices = frameDescriptor(20, 10, 0.5, 0.4);
  slices.setDimensions({20, 10, 2});
  EXPECT_FALSE(mask.isCompatible(image(slices).get()));
  EXPECT_FALSE(mask.isCompatible(nullptr));
}

TEST(FanMaskTest, ExplicitMaskOnTheCpu) {
  const FanMask mask(fan<FrameGeometrySector>(3, 30, 35, frameDescriptor(50, 40, 0.8, 0.9)));
  ImageDescriptor d = frameDescriptor(50, 40, 0.8, 0.9);
  d.setPixelType(PixelType::Float);
  d.setChannels(2);
  const SharedImage image(MemImage::create(d));
  const auto explicitMask = mask.createExplicitMask(image);
  ASSERT_EQ(explicitMask->width(), 50);
  ASSERT_EQ(explicitMask->height(), 40);
  // The image has two float channels, but the mask has one channel whatever the image holds.
  EXPECT_EQ(explicitMask->channels(), 1);
  int inside = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 50; ++x) {
      ASSERT_EQ(explicitMask->at(x, y), mask.maskValue({x, y, 0}, Eigen::Vector4f::Zero()));
      inside += explicitMask->at(x, y);
    }
  // Without this the comparison above would also hold for a mask that is zero everywhere.
  EXPECT_GT(inside, 100);
  // One row more than the mask's 40. Here a mismatch throws, whereas isCompatible() reports it as
  // false.
  const SharedImage other(MemImage::create(frameDescriptor(50, 41, 0.8, 0.9)));
  EXPECT_THROW(mask.createExplicitMask(other), std::invalid_argument);
}

TEST(FanMaskTest, ConfigurationRoundTripsEveryKind) {
  const ImageDescriptor d = frameDescriptor(40, 30, 0.7, 0.6);
  auto linear = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image);
  linear->setWidth(12);
  linear->setDepth(14);
  linear->setSteeringAngle(-7);
  linear->setTopDown(false);
  linear->setImgDesc(d);
  auto sector = fan<FrameGeometrySector>(2, 15, 35, d);
  sector->setBottomCurvature(0.5);
  // The steered kind is left out because the FanMask constructor below would refuse it.
  std::vector<std::unique_ptr<FrameGeometry>> geometries;
  geometries.push_back(std::move(linear));
  geometries.push_back(std::move(sector));
  geometries.push_back(fan<FrameGeometryConvex>(4, 16, 30, d));
  geometries.push_back(ring(1, 9, d));
  for (const auto& g : geometries) {
    const FanMask original(*g);
    Properties p;
    original.configuration(&p);
    // The geometry is written directly into p, so configure() must also work without a "Geometry"
    // sub-block.
    EXPECT_EQ(p.subProperties("Geometry"), nullptr);
    // Starts from a ring of another size, so the comparison passes only if configure() replaces
    // both geometry and descriptor.
    FanMask restored(ring(0, 1, frameDescriptor(8, 8, 1, 1)));
    restored.configure(&p);
    EXPECT_TRUE(restored.frameGeometry() == original.frameGeometry()) << original.frameGeometry().asLinear();
    EXPECT_EQ(restored.frameGeometry().imgDesc(), d);
  }
}

TEST(FanMaskTest, ConfigurePrefersTheGeometrySubBlockAndConvertsToMillimetres) {
  Properties p;
  // A competing ring directly in p, which has to lose against the linear geometry in the
  // "Geometry" sub-block.
  ConversionUtils::writeToProperties(*ring(1, 9, frameDescriptor(8, 8, 1, 1)), &p);
  frameDescriptor(10, 6, 0.5, 0.25).configuration(&p);
  ConversionUtils::writeToProperties(*pixelLinear(), p.addSubProperties("Geometry"));
  FanMask mask(ring(0, 1, frameDescriptor(8, 8, 1, 1)));
  mask.configure(&p);
  ASSERT_TRUE(mask.frameGeometry().isLinear());
  EXPECT_EQ(pattern(mask), pixelLinearPattern) << "the descriptor comes from the block's own keys";

  // Any kind is accepted here, the steered one too.
  Properties steeredBlock;
  ConversionUtils::writeToProperties(*steered(frameDescriptor(8, 8, 1, 1)), &steeredBlock);
  frameDescriptor(40, 40, 1, 1).configuration(&steeredBlock);
  mask.configure(&steeredBlock);
  EXPECT_NE(mask.frameGeometry().asConvexSteered(), nullptr);
  // Null is ignored and the steered geometry set just before stays.
  mask.configure(nullptr);
  EXPECT_NE(mask.frameGeometry().asConvexSteered(), nullptr);
}

TEST(FanMaskTest, ConfigureThatCannotMakeAGeometryKeepsTheMask) {
  FanMask mask(pixelLinear());
  // No geometry block and no legacy keys: the mask would be left without a geometry.
  Properties empty;
  frameDescriptor(10, 6, 0.5, 0.25).configuration(&empty);
  EXPECT_EQ(errorOf([&] { mask.configure(&empty); }), "FanMask::configure: the properties describe no FrameGeometry");
  EXPECT_EQ(pattern(mask), pixelLinearPattern);

  // A geometry in pixels without descriptor keys cannot be converted to millimetres.
  Properties noDescriptor;
  // pixelLinear() has a descriptor and it is stored inside the geometry block, yet the conversion
  // still finds none: configure() takes the descriptor from the keys of the Properties it is
  // given.
  ConversionUtils::writeToProperties(*pixelLinear(), &noDescriptor);
  EXPECT_EQ(errorOf([&] { mask.configure(&noDescriptor); }), "FrameGeometry::convertTo: Invalid image descriptor.");
  // The exception leaves the geometry and its descriptor as they were, so a caller can go on using
  // the mask after a failed configure().
  EXPECT_EQ(pattern(mask), pixelLinearPattern);
  EXPECT_EQ(mask.frameGeometry().imgDesc(), frameDescriptor(10, 6, 0.5, 0.25));
}
