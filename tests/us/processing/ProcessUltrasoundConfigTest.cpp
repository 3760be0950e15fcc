/*
 * Checks how ProcessUltrasound reads and writes its settings, how it fits a geometry to a whole
 * image, and how it manages its remover of duplicate frames. configure accepts either a
 * "parameters" block or the older flat keys built by legacyBlock, and the tests cover both,
 * including blocks that cannot be used. everythingOn supplies settings whose loss or reset would
 * be noticed. Round trips write one object's state into a Properties block, read it into a second
 * object and compare the two. Geometry fits are checked against radii and offsets calculated from
 * the image size.
 */
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometrySector.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/processing/ProcessUltrasound.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>

namespace Velkaron::US {
namespace {

// Starting state for tests that must tell "kept" from "reset", and the content for the round trip.
ProcessUltrasoundParameters everythingOn() {
  ProcessUltrasoundParameters p;
  p.applyCrop = p.applyMask = p.applyDepth = p.inpaint = p.extraCropAbsolute = true;
  p.depth = 80.0;
  p.removeColorThreshold = 20;
  p.extraCrop = Eigen::Vector4i(1, 2, 3, 4);
  return p;
}

// Builds the older layout, with flat keys and a "geometry" block beside them. Leaving out the
// height makes the image size incomplete, which configure has to reject as a whole.
Properties legacyBlock(bool crop, bool withHeight) {
  Properties block("Process Ultrasound Stream");
  block.setParam("containingImageWidth", 640);
  if (withHeight)
    block.setParam("containingImageHeight", 480);
  block.setParam("crop", crop);
  block.setParam("mask", true);
  block.setParam("depth", 50.0);
  // The block keeps the sub-block; this pointer is only used to fill it before the block is
  // returned.
  Properties* geometry = block.addSubProperties("geometry");
  geometry->setParam("linear", 1);
  geometry->setParam("centerX", 320.0);
  geometry->setParam("centerY", 470.0);
  geometry->setParam("length1", 300.0);
  geometry->setParam("length2", 400.0);
  geometry->setParam("angle", 0.0);
  return block;
}

// A "parameters" block describes the complete state: keys it lacks go back to their defaults and
// do not keep the earlier values.
TEST(ProcessUltrasoundConfiguration, ParameterBlockResetsMissingKeys) {
  ProcessUltrasound processing;
  processing.setParameters(everythingOn());
  Properties block("Process Ultrasound Stream");
  block.addSubProperties("parameters")->setParam("applyMask", true);
  // A legacy block beside "parameters" is ignored.
  block.addSubProperties("geometry")->setParam("linear", 1);
  processing.configure(&block);
  ProcessUltrasoundParameters expected;
  expected.applyMask = true;
  EXPECT_EQ(processing.parameters(), expected);
  // The block has no frameGeometry of its own, and the legacy geometry beside it must not be
  // picked up instead.
  EXPECT_EQ(processing.frameGeometry(), nullptr);
}

// The older layout has no separate switch for the depth, so "crop" decides both applyCrop and
// applyDepth. The value 50 is stored in either case.
TEST(ProcessUltrasoundConfiguration, LegacyDepthAppliesOnlyWithCropping) {
  for (const bool crop : {false, true}) {
    ProcessUltrasound processing;
    const Properties block = legacyBlock(crop, true);
    processing.configure(&block);
    const ProcessUltrasoundParameters p = processing.parameters();
    EXPECT_EQ(p.depth, 50.0);
    EXPECT_EQ(p.applyDepth, crop);
    EXPECT_EQ(p.applyCrop, crop);
    EXPECT_TRUE(p.applyMask);
    const auto geometry = processing.frameGeometry();
    ASSERT_NE(geometry, nullptr);
    EXPECT_TRUE(geometry->isLinear());
    EXPECT_EQ(geometry->imgDesc().width(), 640);
    EXPECT_EQ(geometry->imgDesc().height(), 480);
  }
}

TEST(ProcessUltrasoundConfiguration, LegacyBlockWithoutImageSizeExplainsAndChangesNothing) {
  ProcessUltrasound processing;
  processing.setParameters(everythingOn());
  int emitted = 0;
  // Connected after the parameters are set, so the setup does not count as a signal.
  processing.signalParametersChanged.connect([&] { ++emitted; });
  const Properties block = legacyBlock(true, false);
  Log::Capture log;
  processing.configure(&block);
  const std::vector<Log::Entry> lines = log.entries();
  // Fatal on purpose, since the checks below index into the lines up to entry 8.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0].category, "ProcessUltrasound");
  EXPECT_EQ(lines[0].message, "The ProcessUltrasoundStream configuration format has changed,");
  EXPECT_EQ(lines[2].message, "Example:");
  EXPECT_EQ(lines[3].message, "<property name=\"Process Ultrasound Stream\">");
  EXPECT_EQ(lines[4].message, "    <param name=\"containingImageWidth\"> ... </param>");
  EXPECT_EQ(lines[8].message,
            "after refining the parameters in the UI, you can save the workspace to copy the updated configuration");
  // Starts at 1 because the first line is logged under the shorter category "ProcessUltrasound",
  // unlike the eight that follow.
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].category, "US.ProcessUltrasound");
    EXPECT_EQ(lines[i].level, Log::Error);
  }
  // The block does contain crop, mask and depth, so equality shows that the image size is checked
  // before those values are applied.
  EXPECT_EQ(processing.parameters(), everythingOn());
  EXPECT_EQ(emitted, 0);
}

TEST(ProcessUltrasoundConfiguration, RoundTripKeepsParametersAndGeometry) {
  ProcessUltrasound written;
  written.setParameters(everythingOn());
  const ImageDescriptor image(PixelType::UByte, 640, 480, 1, 3);
  // The depth argument of -1 leaves the depth parameter at the 80 from everythingOn, since only a
  // positive value replaces it.
  written.updateGeometry(FrameGeometryUtils::createConvex(CoordinateSystem::Pixels, image,
                                                          Eigen::Vector2d(320, 20), 35.0, 60.0, 420.0, true),
                         -1);
  Properties block("Process Ultrasound Stream");
  written.configuration(&block);
  ProcessUltrasound read;
  read.configure(&block);
  EXPECT_EQ(read.parameters(), written.parameters());
  ASSERT_NE(read.frameGeometry(), nullptr);
  // Compares the geometries by value, as each object has its own.
  EXPECT_TRUE(*read.frameGeometry() == *written.frameGeometry());
}

// A "frameGeometry" block without content cannot be turned into a geometry. The error concerns the
// geometry alone: the parameters from the same block still take effect, and the previous geometry
// stays.
TEST(ProcessUltrasoundConfiguration, UnreadableGeometryBlockKeepsTheOldGeometry) {
  ProcessUltrasound processing;
  processing.initGeometry(ImageDescriptor(PixelType::UByte, 64, 48, 1, 1));
  Properties block("Process Ultrasound Stream");
  Properties* parameters = block.addSubProperties("parameters");
  parameters->setParam("applyCrop", true);
  parameters->addSubProperties("frameGeometry");
  Log::Capture log;
  processing.configure(&block);
  EXPECT_EQ(log.count(Log::Error, "ProcessUltrasound",
                      "Found frameGeometry subproperties, but couldn't configure the geometry"),
            1u);
  EXPECT_TRUE(processing.parameters().applyCrop);
  EXPECT_NE(processing.frameGeometry(), nullptr);
}

TEST(ProcessUltrasoundGeometry, UpdateGeometrySetsOnlyAPositiveDepth) {
  const ImageDescriptor image(PixelType::UByte, 64, 48, 1, 1);
  // Depths of -1 and 0 both leave the earlier 30 in place, while 45 replaces it.
  for (const auto& [depth, expected] : {std::pair{-1.0, 30.0}, std::pair{0.0, 30.0}, std::pair{45.0, 45.0}}) {
    ProcessUltrasound processing;
    processing.updateParameters([](ProcessUltrasoundParameters& p) { p.depth = 30.0; });
    int frameSignals = 0, processedSignals = 0;
    processing.signalFrameGeometryChanged.connect([&] { ++frameSignals; });
    processing.signalProcessedGeometryChanged.connect([&] { ++processedSignals; });
    processing.updateGeometry(FrameGeometryUtils::entireImage(image), depth);
    EXPECT_EQ(processing.parameters().depth, expected) << depth;
    // Each signal is expected once for one update, even in the case where the depth changes too.
    EXPECT_EQ(frameSignals, 1);
    EXPECT_EQ(processedSignals, 1);
    ASSERT_NE(processing.frameGeometryProcessed(), nullptr);
  }
}

// Calling an empty std::function throws std::bad_function_call in the middle of the update.
// Reading the parameters afterwards needs the lock again, so a lock still held would show here,
// possibly as a hang.
TEST(ProcessUltrasoundGeometry, EmptyUpdateFunctionThrowsAndReleasesTheLock) {
  ProcessUltrasound processing;
  EXPECT_THROW(processing.updateParameters({}), std::bad_function_call);
  EXPECT_EQ(processing.parameters(), ProcessUltrasoundParameters());
}

// -- fitting the geometry to the whole image ---------------------------------------------

TEST(WholeImageFit, LinearCoversTheImage) {
  // Pixel centres lie on whole numbers, so a 640 x 480 image reaches from -0.5 to 639.5 across and
  // from -0.5 to 479.5 down. That gives a centre of 319.5, a top at -0.5 and a size of exactly 640
  // x 480.
  ProcessUltrasound processing;
  processing.setGeometryToWholeImage(ImageDescriptor(PixelType::UByte, 640, 480, 1, 3));
  const auto geometry = processing.frameGeometry();
  ASSERT_NE(geometry, nullptr);
  const FrameGeometryLinear* linear = geometry->asLinear();
  ASSERT_NE(linear, nullptr);
  EXPECT_EQ(geometry->coordinateSystem(), CoordinateSystem::Pixels);
  EXPECT_EQ(linear->offset(), Eigen::Vector2d(319.5, -0.5));
  EXPECT_EQ(linear->width(), 640.0);
  EXPECT_EQ(linear->depth(), 480.0);
}

// A kind of fan, an image size, and the opening angle before and after the fit. Angles are in
// degrees and measured from the middle line to one side, which is why the radius below uses half
// the width.
struct FanFitCase {
  const char* name;
  bool convex;
  int width, height;
  double angleBefore, angleAfter;
};

void PrintTo(const FanFitCase& c, std::ostream* out) { *out << c.name; }

class WholeImageFanFit : public ::testing::TestWithParam<FanFitCase> {};

// The limit is asin(w / 2h) - 2 degrees: asin(640 / 960) = 41.81 degrees on 640 x 480. An
// image more than twice as wide as high has no limit of its own; 88 degrees is kept.
TEST_P(WholeImageFanFit, SpansTheWidth) {
  const FanFitCase& c = GetParam();
  const ImageDescriptor image(PixelType::UByte, c.width, c.height, 1, 1);
  ProcessUltrasound processing;
  // The offset and radii given here are far from a fit; only the kind of fan and its angle matter
  // for the result.
  if (c.convex)
    processing.updateGeometry(FrameGeometryUtils::createConvex(CoordinateSystem::Pixels, image, {10, 10},
                                                               c.angleBefore, 10.0, 50.0, true), -1);
  else
    processing.updateGeometry(FrameGeometryUtils::createSector(CoordinateSystem::Pixels, image, {10, 10},
                                                               c.angleBefore, 10.0, 50.0, 0.0, true), -1);
  processing.setGeometryToWholeImage(image);
  const auto geometry = processing.frameGeometry();
  const double radians = c.angleAfter * M_PI / 180.0;
  // The ends of the bottom arc lie half the width from the middle line, so R sin(a) = w / 2. For
  // 640 pixels and 30 degrees, R = 320 / 0.5 = 640.
  const double longRadius = 0.5 * c.width / std::sin(radians);
  if (c.convex) {
    const FrameGeometryConvex* convex = geometry->asConvex();
    ASSERT_NE(convex, nullptr);
    EXPECT_NEAR(convex->openingAngle(), c.angleAfter, 1e-9);
    EXPECT_NEAR(convex->longRadius(), longRadius, 1e-9);
    // The ends of the top arc touch row 0 while the deepest point of the bottom arc reaches the
    // image height. With R = 640 and 480 rows, the centre of the arcs is 160 above the image, and
    // the short radius is 160 / cos(30) = 184.75.
    const double shortRadius = (longRadius - c.height) / std::cos(radians);
    EXPECT_NEAR(convex->shortRadius(), shortRadius, 1e-9);
    // Integer division, which loses nothing for the even widths in the table: 640 gives 320.
    EXPECT_NEAR(convex->offset().x(), c.width / 2, 1e-12);
    // The middle of the top arc hangs below its ends by r (1 - cos(a)); for r = 184.75 and 30
    // degrees that is 24.75 rows.
    EXPECT_NEAR(convex->offset().y(), (1.0 - std::cos(radians)) * shortRadius, 1e-9);
  } else {
    const FrameGeometrySector* sector = geometry->asSector();
    ASSERT_NE(sector, nullptr);
    EXPECT_NEAR(sector->openingAngle(), c.angleAfter, 1e-9);
    EXPECT_NEAR(sector->longRadius(), longRadius, 1e-9);
    // A sector's radii differ by the full image height, without the cosine. For 20 degrees on 640
    // x 480 the long radius is 935.62 and the short one 455.62.
    EXPECT_NEAR(sector->shortRadius(), longRadius - c.height, 1e-9);
    EXPECT_EQ(sector->offset(), Eigen::Vector2d(c.width / 2, 0.0));
  }
}

// On 640 x 480 the limit is 41.81 - 2 = 39.81 degrees, so 60 is reduced and 20 is kept, while 3 is
// raised to 30. On 2000 x 100 the ratio w / 2h is 10, for which asin has no value; there 89 is cut
// to 88 and 45 stays.
INSTANTIATE_TEST_SUITE_P(
    Fans, WholeImageFanFit,
    ::testing::Values(FanFitCase{"ConvexNarrowBecomes30", true, 640, 480, 3.0, 30.0},
                      FanFitCase{"ConvexWideAngleLimited", true, 640, 480, 60.0, 41.8103148957786 - 2.0},
                      FanFitCase{"SectorBelowTheLimit", false, 640, 480, 20.0, 20.0},
                      FanFitCase{"ConvexOnAVeryWideImage", true, 2000, 100, 89.0, 88.0},
                      FanFitCase{"SectorOnAVeryWideImage", false, 2000, 100, 45.0, 45.0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Velkaron::US

#include "sdk/core/ParameterBase.h"
#include "us/processing/RemoveDuplicateFrames.h"

namespace Velkaron::US {
namespace {

// The remover's settings travel with the configuration, but the remover itself is not shared:
// reading creates a separate one with the same diffMax.
TEST(ProcessUltrasoundRemover, ConfigurationRoundTripMakesANewRemover) {
  ProcessUltrasound written;
  written.setRemoveDuplicates(true);
  Properties change("change");
  change.setParam("diffMax", 7);
  written.configureRemoveDuplicates(change);
  Properties block("Process Ultrasound Stream");
  written.configuration(&block);
  ProcessUltrasound read;
  read.configure(&block);
  RemoveDuplicateFrames* remover = read.getRemoveDuplicates();
  ASSERT_NE(remover, nullptr);
  EXPECT_NE(remover, written.getRemoveDuplicates());
  EXPECT_EQ(remover->parameter("diffMax")->valueText(), "7");
  // These parameters must still be marked as hidden on a remover that was created by configure.
  for (const char* hidden : {"repairHorizontalTearing", "borderSize", "strictMode"})
    EXPECT_EQ(remover->parameter(hidden)->attribute("hidden"), "true") << hidden;
}

// Switching on while already on is not a no-op: the changed diffMax of 7 is gone and the default 0
// is back. Switching off leaves no remover, and the getter then returns null.
TEST(ProcessUltrasoundRemover, SwitchingOnAgainGivesAFreshRemover) {
  ProcessUltrasound processing;
  processing.setRemoveDuplicates(true);
  Properties change("change");
  change.setParam("diffMax", 7);
  processing.configureRemoveDuplicates(change);
  processing.setRemoveDuplicates(true);
  EXPECT_EQ(processing.getRemoveDuplicates()->parameter("diffMax")->valueText(), "0");
  processing.setRemoveDuplicates(false);
  EXPECT_EQ(processing.getRemoveDuplicates(), nullptr);
}

// The block lacks containingImageHeight, so configure gives up on it as a whole. The remover block
// inside it must not take effect either, although it is complete in itself.
TEST(ProcessUltrasoundRemover, LegacyBlockWithoutImageSizeLeavesTheRemoverAlone) {
  ProcessUltrasound processing;
  Properties block("Process Ultrasound Stream");
  block.setParam("containingImageWidth", 640);
  block.addSubProperties("geometry")->setParam("linear", 1);
  block.addSubProperties("Remove Duplicate Frames")->setParam("diffMax", 3);
  Log::Capture log;
  processing.configure(&block);
  EXPECT_EQ(processing.getRemoveDuplicates(), nullptr);
}

}  // namespace
}  // namespace Velkaron::US
