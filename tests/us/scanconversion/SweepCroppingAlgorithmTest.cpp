/*
 * Runs SweepCroppingAlgorithm on small synthetic sweeps and checks that images, poses, calibration
 * and fan geometry stay consistent with each other. The test frames store their own pixel
 * coordinates, so after binning, cropping or flipping a pixel's value tells which old position it
 * stands for. Helpers build a tracked sweep, run one crop and map pixels to world space through
 * the frame's descriptor and matrix. Because the algorithm changes its input unless told to create
 * new sets, reference values have to be taken or cloned before it is computed. Further tests cover
 * separate output, refused parameters, configuration and the plug-in registry.
 */
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/scanconversion/SweepCroppingAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace Velkaron;
using namespace Velkaron::US;

namespace {

// Frames whose two float channels hold each pixel's own column and row: after binning a pixel
// holds the centre of its block, so every pixel says where it came from.
std::unique_ptr<SharedImage> positionFrame(int w, int h, Eigen::Vector2d spacing) {
  // Float rather than an integer type, because block centres can fall between pixels: a 2 x 2
  // block starting at (0, 0) averages to (0.5, 0.5).
  auto image = std::make_unique<TypedImage<float>>(w, h, 1, 2);
  image->setSpacing(Eigen::Vector3d(spacing.x(), spacing.y(), 1.0), true);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      image->at(x, y, 0, 0) = static_cast<float>(x);
      image->at(x, y, 0, 1) = static_cast<float>(y);
    }
  return std::make_unique<SharedImage>(std::move(image));
}

// The cast is unchecked, so the frame must have the two-channel float layout that positionFrame
// creates.
Eigen::Vector2d sourcePixel(const SharedImage& frame, int x, int y) {
  const auto& image = static_cast<const TypedImage<float>&>(*frame.mem());
  return {image.at(x, y, 0, 0), image.at(x, y, 0, 1)};
}

// Rotates first and then translates by t. The axis is normalised here because AngleAxisd requires
// a unit vector, so callers may pass any non-zero axis.
Eigen::Matrix4d rigid(double angleDeg, Eigen::Vector3d axis, Eigen::Vector3d t) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.block<3, 3>(0, 0) = Eigen::AngleAxisd(angleDeg * M_PI / 180, axis.normalized()).toRotationMatrix();
  m.block<3, 1>(0, 3) = t;
  return m;
}

// An oblique axis and a non-zero translation make the order of matrix products matter: a
// correction multiplied on the wrong side of this matrix would shift the results.
const Eigen::Matrix4d kCalibration = rigid(20, {1, 2, 3}, {4, -5, 6});

/// A tracked sweep of two frames with distinct poses, a calibration and a fan in pixels.
std::unique_ptr<UltrasoundSweep> trackedSweep(int w, int h, Eigen::Vector2d spacing,
                                              std::unique_ptr<FrameGeometry> fan = nullptr) {
  auto sweep = std::make_unique<UltrasoundSweep>();
  auto tracking = std::make_unique<TrackingSequence>("probe");
  for (int f = 0; f < 2; ++f) {
    sweep->add(positionFrame(w, h, spacing));
    // One pose per frame: frame 0 is turned by 5 degrees and moved by (0, 1, -3), frame 1 by 15
    // degrees and (2, 1, -3). Mixing up the frames' poses would therefore show in world positions.
    tracking->add(rigid(10.0 * f + 5, {0, 1, 1}, {f * 2.0, 1.0, -3.0}));
  }
  tracking->setCalibration(kCalibration);
  sweep->addTracking(std::move(tracking));
  // The default fan reads the descriptor of frame 0, so the frames must have been added by now.
  // For 60 x 48 frames it is placed at (31.5, 3) with radii 20 and 58.4, off the horizontal
  // centre.
  if (!fan)
    fan = FrameGeometryUtils::createConvex(CoordinateSystem::Pixels, sweep->descriptor(0), {w / 2.0 + 1.5, 3.0}, 30,
                                           20, 20 + 0.8 * h, true);
  sweep->setFrameGeometry(std::move(fan));
  return sweep;
}

// Goes from pixel to image coordinates with the frame's own descriptor, then to world with its
// matrix. Cropping alters both, and the two changes have to cancel out for a position to be kept.
Eigen::Vector3d world(const SharedImageSet& set, int frame, const Eigen::Vector2d& pixel) {
  const Eigen::Vector3d image = set.descriptor(frame).pixelToImage(Eigen::Vector3d(pixel.x(), pixel.y(), 0));
  return (set.matrix(frame) * image.homogeneous()).head<3>();
}

// Asks for the geometry in pixels because world() expects a pixel position. The apex is
// dereferenced without a check, so the sweep needs a fan that has one.
Eigen::Vector3d apexInWorld(const UltrasoundSweep& sweep, int frame) {
  const std::unique_ptr<FrameGeometry> g = sweep.frameGeometry(CoordinateSystem::Pixels);
  return world(sweep, frame, *FrameGeometryUtils::apex(*g));
}

// Margins count old, unbinned pixels, and each is divided by the binning with rounding down: a
// margin of 7 under binning 2 removes 3 new pixels. The tests fill this by position, so the order
// of the fields matters.
struct Crop {
  Eigen::Vector2i binning, lower, upper;
  bool flip;
};

std::string describe(const Crop& c) {
  return "binning " + std::to_string(c.binning.x()) + "x" + std::to_string(c.binning.y()) + ", lower (" +
         std::to_string(c.lower.x()) + ", " + std::to_string(c.lower.y()) + "), upper (" + std::to_string(c.upper.x()) +
         ", " + std::to_string(c.upper.y()) + ")" + (c.flip ? ", flipped" : "");
}

// Changes the given set itself unless createNew is true. The algorithm is local to this call, so a
// caller that wants its output must drive the algorithm directly.
int runCrop(SharedImageSet& set, const Crop& c, bool createNew = false) {
  SweepCroppingAlgorithm algorithm(set);
  algorithm.setBinning(c.binning);
  algorithm.setCropLower(c.lower);
  algorithm.setCropUpper(c.upper);
  algorithm.setFlip(c.flip);
  algorithm.setCreateNew(createNew);
  algorithm.compute();
  return algorithm.status();
}

// Needs a sweep with a linear geometry, as the result of asLinear() is dereferenced unchecked. A
// reference is returned, so the sweep must outlive its use.
const FrameGeometryLinear& linearGeometry(const UltrasoundSweep& sweep) {
  return *sweep.frameGeometry().asLinear();
}

}  // namespace

// Every combination of binning, margins and flip: each remaining pixel (its frame's pose applied
// to its image position) lies where the pixel it was made of lay, and so does the fan's apex.
// Sizes divide by every binning, so each new pixel is the centre of a whole block.
TEST(SweepCroppingAlgorithm, EveryRemainingPixelKeepsItsWorldPosition) {
  const std::vector<Eigen::Vector2i> binnings = {{1, 1}, {2, 2}, {3, 2}};
  // The last pair is not a multiple of the binnings: under 2 x 2, the margins 7 and 5 round down
  // to 3 columns and 2 rows.
  const std::vector<std::pair<Eigen::Vector2i, Eigen::Vector2i>> margins = {
    {{0, 0}, {0, 0}}, {{6, 4}, {3, 9}}, {{7, 0}, {0, 5}}};
  for (const Eigen::Vector2i& binning : binnings)
    for (const auto& [lower, upper] : margins)
      for (const bool flip : {false, true}) {
        const Crop crop{binning, lower, upper, flip};
        // This combination would change nothing, and the algorithm refuses it as invalid input.
        if (binning == Eigen::Vector2i(1, 1) && lower.isZero() && upper.isZero() && !flip)
          continue;
        SCOPED_TRACE(describe(crop));
        const auto sweep = trackedSweep(60, 48, {0.3, 0.4});
        // The crop works in place, so the old descriptors and matrices must be kept in a copy for
        // the comparison below.
        const auto before = sweep->clone();
        const Eigen::Vector3d apexBefore = apexInWorld(*sweep, 1);
        ASSERT_EQ(runCrop(*sweep, crop), Algorithm::Success);
        // Each margin is rounded on its own. With binning 2 and margins 6 and 3 the width is 30 -
        // 3 - 1 = 26, whereas (60 - 6 - 3) / 2 would give 25.
        const Eigen::Vector2i size(60 / binning.x() - lower.x() / binning.x() - upper.x() / binning.x(),
                                   48 / binning.y() - lower.y() / binning.y() - upper.y() / binning.y());
        ASSERT_EQ(sweep->descriptor(0).width(), size.x());
        ASSERT_EQ(sweep->descriptor(0).height(), size.y());
        for (int f = 0; f < 2; ++f)
          for (int y = 0; y < size.y(); ++y)
            for (int x = 0; x < size.x(); ++x) {
              // The pixel's value is its position in the old frame, so flips and offsets need no
              // separate formula here. With a flip alone, new row 0 holds 47.
              const Eigen::Vector2d source = sourcePixel(*sweep->get(f), x, y);
              ASSERT_LT((world(*sweep, f, Eigen::Vector2d(x, y)) - world(*before, f, source)).norm(), 1e-9)
                << "frame " << f << " pixel " << x << ", " << y;
            }
        EXPECT_LT((apexInWorld(*sweep, 1) - apexBefore).norm(), 1e-9);
        // The geometry carries its own frame descriptor, which must follow the new size and
        // spacing of the images.
        EXPECT_EQ(sweep->frameGeometry().imgDesc(), sweep->descriptor(0));
      }
}

// The 640 x 480 cases: sizes, where the new first pixel came from, the calibration's
// translation (new image centre in old millimetres) and the linear geometry in pixels. A
// geometry offset follows pixel centres: under 2 x 2 binning old pixel 319.5 (the image centre)
// becomes 159.5, so the offset (320, 0) becomes (159.75, -0.25).
TEST(SweepCroppingAlgorithm, Frames640x480) {
  const Eigen::Vector2d spacing(0.1, 0.2);
  // In the third case the margin 3 under binning 2 drops one new column, leaving 319. The first
  // pixel then covers old columns 2 and 3, hence 2.5, and the centre moves by half a new pixel,
  // 0.5 * 0.2 = 0.1 mm.
  const struct {
    Crop crop;
    Eigen::Vector2i size;
    Eigen::Vector2d firstPixelFrom;
    Eigen::Vector2d translation;
    Eigen::Vector2d offset;
    // The fan's extent scales with the binning but is not cut by margins: in the second case it
    // stays 640 wide although the frame shrinks to 600.
    double width, depth;
  } cases[] = {
    {{{2, 2}, {0, 0}, {0, 0}, false}, {320, 240}, {0.5, 0.5}, {0, 0}, {159.75, -0.25}, 320, 240},
    {{{1, 1}, {10, 20}, {30, 0}, false}, {600, 460}, {10, 20}, {0.5 * 0.1 * (10 - 30), 0.5 * 0.2 * 20}, {310, -20},
     640, 480},
    {{{2, 1}, {3, 0}, {0, 0}, false}, {319, 480}, {2.5, 0}, {0.5 * 0.2 * 1, 0}, {159.75 - 1, 0}, 320, 480},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.crop));
    auto fan = FrameGeometryUtils::createLinear(CoordinateSystem::Pixels, ImageDescriptor(), {320, 0}, 640, 480, 0, true);
    const auto sweep = trackedSweep(640, 480, spacing, std::move(fan));
    ASSERT_EQ(runCrop(*sweep, c.crop), Algorithm::Success);
    EXPECT_EQ(sweep->descriptor(1).width(), c.size.x());
    EXPECT_EQ(sweep->descriptor(1).height(), c.size.y());
    EXPECT_TRUE(sourcePixel(*sweep->get(1), 0, 0).isApprox(c.firstPixelFrom)) << sourcePixel(*sweep->get(1), 0, 0);
    // The new calibration is the old one times the change, so multiplying by the inverse from the
    // left isolates the change in old image coordinates. For margins 10 and 30 it is (10 - 30) / 2
    // * 0.1 = -1 mm in x.
    const Eigen::Matrix4d calibrationChange = kCalibration.inverse() * sweep->tracking(-1)->calibration();
    EXPECT_LT((calibrationChange.block<2, 1>(0, 3) - c.translation).norm(), 1e-9) << calibrationChange;
    const FrameGeometryLinear& g = linearGeometry(*sweep);
    EXPECT_EQ(g.coordinateSystem(), CoordinateSystem::Pixels);
    EXPECT_LT((g.offset() - c.offset).norm(), 1e-9) << g.offset().transpose();
    EXPECT_NEAR(g.width(), c.width, 1e-9);
    EXPECT_NEAR(g.depth(), c.depth, 1e-9);
  }
}

TEST(SweepCroppingAlgorithm, FlipTurnsFramesCalibrationGeometryAndTopDownFlag) {
  auto fan = FrameGeometryUtils::createLinear(CoordinateSystem::Pixels, ImageDescriptor(), {30, 2}, 40, 30, 0, true);
  const auto sweep = trackedSweep(60, 48, {0.3, 0.4}, std::move(fan));
  sweep->properties().setParam("topDown", true);
  // A flip alone counts as a change, so zero margins and binning 1 are accepted here.
  ASSERT_EQ(runCrop(*sweep, {{1, 1}, {0, 0}, {0, 0}, true}), Algorithm::Success);
  EXPECT_TRUE(sourcePixel(*sweep->get(0), 5, 0).isApprox(Eigen::Vector2d(5, 47)));
  Eigen::Matrix4d flipped = Eigen::Matrix4d::Identity();
  // Negating y and z together is a half turn about the x axis. It keeps the matrix a proper
  // rotation, which negating y alone would not.
  flipped.diagonal() << 1, -1, -1, 1;
  EXPECT_TRUE(sweep->tracking(-1)->calibration().isApprox(kCalibration * flipped));
  const FrameGeometryLinear& g = linearGeometry(*sweep);
  EXPECT_FALSE(g.isTopDown());
  // The row is mirrored about the frame's centre: 47 - 2 = 45. The column stays 30.
  EXPECT_TRUE(g.offset().isApprox(Eigen::Vector2d(30, 45)));
  // The fallback is true, so a missing parameter fails this check just like an unchanged one.
  EXPECT_FALSE(sweep->properties().param<bool>("topDown", true));
}

TEST(SweepCroppingAlgorithm, CreateNewLeavesTheInputsByteIdentical) {
  const auto a = trackedSweep(60, 48, {0.3, 0.4});
  // Size and spacing differ from the first sweep, so the two inputs cannot share one precomputed
  // result.
  const auto b = trackedSweep(30, 20, {0.5, 0.5});
  const auto aBefore = a->clone();
  SweepCroppingAlgorithm algorithm({a.get(), b.get()});
  algorithm.setBinning({2, 2});
  algorithm.setCropLower({2, 2});
  algorithm.setFlip(true);
  algorithm.setCreateNew(true);
  algorithm.compute();
  ASSERT_EQ(algorithm.status(), Algorithm::Success);
  OwningDataList outputs = algorithm.takeOutput();
  ASSERT_EQ(outputs.size(), 2u);
  // 60 / 2 columns less a margin of 2 / 2 gives 29.
  EXPECT_EQ(outputs.asDataList().getImage()->descriptor(0).width(), 29);
  for (int f = 0; f < a->size(); ++f) {
    // Equal descriptors are asserted before memcmp, since it reads as many bytes from the copy as
    // the input frame holds.
    ASSERT_EQ(a->descriptor(f), aBefore->descriptor(f));
    EXPECT_EQ(std::memcmp(a->mem(f)->data(), aBefore->mem(f)->data(), a->mem(f)->byteSize()), 0);
  }
  EXPECT_EQ(a->tracking(-1)->calibration(), kCalibration);
  EXPECT_EQ(a->frameGeometry(), static_cast<UltrasoundSweep&>(*aBefore).frameGeometry());
  EXPECT_FALSE(a->properties().hasParam("topDown"));

  // In place: the set itself changes and nothing is handed out.
  SweepCroppingAlgorithm inPlace(*a);
  // The input is still 60 wide after the first run, so binning by 2 gives 30 below. createNew is
  // left at its default, which is in place.
  inPlace.setBinning({2, 2});
  inPlace.compute();
  EXPECT_EQ(inPlace.takeOutput().size(), 0u);
  EXPECT_EQ(a->descriptor(0).width(), 30);
}

// Parameters that cannot apply are refused before any set changes; a failure while preparing
// the second set (its geometry cannot be converted) leaves the first as it was too.
TEST(SweepCroppingAlgorithm, RefusalsAndFailuresChangeNothing) {
  // The messages are matched as parts of the log. In the fourth case margins 40 and 30 become 20
  // and 15 binned columns, more than the 30 available; in the fifth 20 + 28 uses up exactly the 48
  // rows. The last crop is valid in itself and fails on the second set's geometry.
  const struct {
    Crop crop;
    int status;
    std::string message;
  } cases[] = {
    {{{1, 1}, {0, 0}, {0, 0}, false}, Algorithm::InvalidInput, "Either the cropping must be different than zero"},
    {{{0, 2}, {0, 0}, {0, 0}, false}, Algorithm::InvalidInput, "binning (0, 2) must be at least 1"},
    {{{1, 1}, {-2, 0}, {0, 0}, false}, Algorithm::InvalidInput, "margins lower (-2, 0), upper (0, 0) at least 0"},
    {{{2, 1}, {40, 0}, {30, 0}, false}, Algorithm::InvalidInput, "leave no pixel of frames of 60 x 48 (binned 30 x 48)"},
    {{{1, 1}, {0, 20}, {0, 28}, true}, Algorithm::InvalidInput, "leave no pixel"},
    {{{1, 1}, {2, 0}, {0, 0}, false}, Algorithm::Error, "Sweep cropping failed; nothing was changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto sweep = trackedSweep(60, 48, {0.3, 0.4});
    // A second set whose geometry is in millimetres without a frame descriptor.
    SharedImageSet broken;
    broken.add(positionFrame(60, 48, {0.3, 0.4}));
    auto unconvertible = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Image);
    unconvertible->setLongRadius(10);
    broken.components().getOrCreate<FrameGeometryMetadata>()->setFrameGeometry(std::move(unconvertible));
    // The sweep comes first on purpose: the failure arises at the second set, so the test shows
    // that the first is not modified ahead of it.
    SweepCroppingAlgorithm algorithm(std::vector<SharedImageSet*>{sweep.get(), &broken});
    algorithm.setBinning(c.crop.binning);
    algorithm.setCropLower(c.crop.lower);
    algorithm.setCropUpper(c.crop.upper);
    algorithm.setFlip(c.crop.flip);
    // Created before compute() so that the messages logged during the run are captured.
    Log::Capture log;
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), c.status);
    EXPECT_TRUE(log.contains(c.message));
    EXPECT_EQ(sweep->descriptor(0).width(), 60);
    // isApprox compares relative to the magnitude of its operands and is unsuitable against zero,
    // so isZero with its absolute tolerance is used.
    EXPECT_TRUE(sourcePixel(*sweep->get(0), 0, 0).isZero());
    EXPECT_EQ(sweep->tracking(-1)->calibration(), kCalibration);
    EXPECT_EQ(sweep->frameGeometry().imgDesc().width(), 60);
  }
}

TEST(SweepCroppingAlgorithm, CropBoundsOfAWholeImageFan) {
  ImageDescriptor desc(PixelType::UByte, 640, 480);
  desc.setSpacing({0.15, 0.25, 1.0}, true);
  // Bounds are in pixels with centres at whole numbers, so the image reaches half a pixel past the
  // outer centres: 640 columns span -0.5 to 639.5, whatever the spacing.
  const Geometry::AlignedBox box = SweepCroppingAlgorithm::cropBounds(*FrameGeometryUtils::entireImage(desc));
  EXPECT_LT((box.min().head<2>() - Eigen::Vector2d(-0.5, -0.5)).norm(), 1e-6) << box.min();
  EXPECT_LT((box.max().head<2>() - Eigen::Vector2d(639.5, 479.5)).norm(), 1e-6) << box.max();
}

TEST(SweepCroppingAlgorithm, CompatibleOnlyWhenEverySetCarriesAGeometry) {
  const auto sweep = trackedSweep(20, 10, {1, 1});
  SharedImageSet plain;
  plain.add(positionFrame(20, 10, {1, 1}));
  EXPECT_TRUE(SweepCroppingAlgorithm::createCompatible(DataList({sweep.get()}), nullptr));
  EXPECT_FALSE(SweepCroppingAlgorithm::createCompatible(DataList({sweep.get(), &plain}), nullptr));
  // An empty list is rejected, although no set in it lacks a geometry.
  EXPECT_FALSE(SweepCroppingAlgorithm::createCompatible(DataList(), nullptr));

  Properties p;
  p.setParam("cropLower", Eigen::Vector2i(10, 20));
  p.setParam("binning", Eigen::Vector2i(2, 2));
  SweepCroppingAlgorithm algorithm(*sweep);
  algorithm.configure(&p);
  Properties written;
  // cropUpper was not configured, so it must be written back with its default of zero. For
  // createNew the fallback is true, which makes a missing entry fail.
  algorithm.configuration(&written);
  EXPECT_EQ(written.param<Eigen::Vector2i>("cropLower"), Eigen::Vector2i(10, 20));
  EXPECT_EQ(written.param<Eigen::Vector2i>("cropUpper"), Eigen::Vector2i(0, 0));
  EXPECT_EQ(written.param<Eigen::Vector2i>("binning"), Eigen::Vector2i(2, 2));
  EXPECT_FALSE(written.param<bool>("createNew", true));
}

// Both algorithms in the plug-in's registry: full ids, menu paths, no attributes, and the
// order of the menus (scan conversion before cropping).
TEST(SweepCroppingAlgorithm, RegisteredWithScanConversion) {
  USAlgorithmFactory factory;
  const AlgorithmFactory::Descriptor* scan = factory.algorithmDescriptor("US.ScanConversion");
  const AlgorithmFactory::Descriptor* crop = factory.algorithmDescriptor("US.SweepCropping");
  // Asserted rather than expected, because both pointers are dereferenced below.
  ASSERT_TRUE(scan && crop);
  EXPECT_EQ(scan->menuPath, "Ultrasound;Advanced;Scan-conversion");
  EXPECT_EQ(crop->menuPath, "Ultrasound;Sweep Cropping");
  EXPECT_EQ(scan->attributes.value(), 0u);
  EXPECT_EQ(crop->attributes.value(), 0u);
  const std::vector<const AlgorithmFactory::Descriptor*> all = factory.algorithmDescriptors();
  // The search compares addresses, so the list must hold the same descriptor objects that the
  // lookup by id returned.
  EXPECT_LT(std::find(all.begin(), all.end(), scan), std::find(all.begin(), all.end(), crop));
  const auto sweep = trackedSweep(20, 10, {1, 1});
  EXPECT_TRUE(crop->isCompatible(DataList({sweep.get()})));
}
