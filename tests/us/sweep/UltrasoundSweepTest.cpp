/*
 * Checks UltrasoundSweep against values worked out by hand: its fan geometry, bounding boxes, main
 * axes, resizing, slicing of volumes, 8-bit access and cloning. Most tests start from one known
 * sweep of five upright frames with a linear fan given in pixels, then change the selection,
 * registration, spacing or geometry and compare the results in world millimetres. Geometry reaches
 * a sweep in two ways, through its own setter or through its metadata component, and both must
 * refresh the bounds and emit the sweep's signal. Bounds are often read before a change as well,
 * so that a stale result would be noticed.
 */
#include "sdk/core/Log.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/sweep/UltrasoundMetadata.h"
#include "us/sweep/UltrasoundSweep.h"
#include "us/sweep/UltrasoundSweepRingBuffer.h"

#include "SyntheticSweep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <typeinfo>

using namespace Velkaron;
using namespace Velkaron::US;
using namespace Velkaron::US::Testing;

namespace {

// Fan outlines sit a hair (1e-7) inside their nominal edges; poses are exact.
constexpr double kTol = 1e-6;

// Eigen's isApprox compares relative to the vectors' length and so is useless near zero, where it
// asks for an exact match. The absolute distance covers that case.
void expectVector(const Eigen::Vector3d& actual, const Eigen::Vector3d& expected, const char* what) {
  EXPECT_TRUE(actual.isApprox(expected, kTol) || (actual - expected).norm() < kTol)
      << what << ": got " << actual.transpose() << ", expected " << expected.transpose();
}

void expectMatrix(const Eigen::Matrix4d& actual, const Eigen::Matrix4d& expected, const char* what) {
  EXPECT_LT((actual - expected).cwiseAbs().maxCoeff(), kTol) << what << ":\n" << actual << "\nexpected\n" << expected;
}

void expectBox(const Geometry::AlignedBox& box, const Eigen::Vector3d& min, const Eigen::Vector3d& max,
               const char* what) {
  // A failing ASSERT leaves only this helper, not the calling test. It keeps the corners of an
  // empty box, which mean nothing, from being compared.
  ASSERT_FALSE(box.isEmpty()) << what;
  expectVector(box.min(), min, what);
  expectVector(box.max(), max, what);
}

// The fan used throughout, in pixels of a 100 x 80 frame: offset (49.5, 9.5), 60 wide and
// 50 deep. At 0.5 mm per pixel that is a fan 30 mm wide and 25 mm deep whose top centre lies
// at (0, -15) mm from the image centre: its box spans x -15 .. 15 and y -15 .. 10 mm
// (centre (0, -2.5), extent (30, 25)).
std::unique_ptr<FrameGeometryLinear> knownFan() {
  // No image descriptor is set here. The sweep's own setter supplies one, but a test that hands
  // the fan straight to the metadata component must set it first, or the fan cannot be converted
  // to millimetres.
  auto fan = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixels);
  fan->setOffset({49.5, 9.5});
  fan->setWidth(60);
  fan->setDepth(50);
  return fan;
}

// Five upright frames (frame x = world x, frame y = world z, normal = world -y) stepping
// 2 mm along their normal: origins (10, 20 - 2i, 5). A fan point (x, y) of frame i lies at
// world (10 + x, 20 - 2i, 5 + y).
std::unique_ptr<UltrasoundSweep> knownSweep() {
  SyntheticSweepSpec spec;
  for (int i = 0; i < 5; ++i)
    spec.poses.push_back(pose(uprightRotation(), Eigen::Vector3d(10, 20 - 2 * i, 5)));
  spec.fan = knownFan();
  return makeSyntheticSweep(std::move(spec));
}

Eigen::Matrix4d translation(const Eigen::Vector3d& t) { return pose(Eigen::Matrix3d::Identity(), t); }

// The comparisons are exact on purpose: the pixel values must come through a change of spacing
// without rounding.
void expectKnownFanInPixels(const FrameGeometry& g) {
  ASSERT_NE(g.asLinear(), nullptr);
  EXPECT_EQ(g.coordinateSystem(), CoordinateSystem::Pixels);
  EXPECT_EQ(g.offset(), Eigen::Vector2d(49.5, 9.5));
  EXPECT_EQ(g.asLinear()->width(), 60);
  EXPECT_EQ(g.asLinear()->depth(), 50);
}

}  // namespace

TEST(UltrasoundSweep, EmptySweepHasNoGeometryNoBoxAndIdentityFrames) {
  UltrasoundSweep sweep;
  EXPECT_EQ(sweep.modality(), Data::Modality::Ultrasound);
  EXPECT_TRUE(hasFrameGeometryMetadata(sweep));
  // The component is there from the start and only the geometry inside it is missing. Asking the
  // sweep itself for a geometry tries to create one, which throws as long as there is no frame to
  // take the size from.
  EXPECT_EQ(getFrameGeometryMetadata(sweep).frameGeometry(), nullptr);
  EXPECT_TRUE(sweep.bounds().isEmpty());
  EXPECT_TRUE(sweep.boundingBox(false, true).isEmpty());
  EXPECT_TRUE(sweep.boundingBox(false, false).isEmpty());
  EXPECT_EQ(sweep.mainAxisTransformation(false, true), Eigen::Matrix4d::Identity());
  EXPECT_EQ(sweep.transformationForAxisAlignment(), Eigen::Matrix4d::Identity());
  try {
    sweep.frameGeometry();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot create frame geometry on empty UltrasoundSweep");
  }
  EXPECT_EQ(sweep.typed(-1), nullptr);
}

TEST(UltrasoundSweep, FirstUseCreatesAWholeFrameGeometrySilently) {
  SyntheticSweepSpec spec;
  spec.poses = {translation({10, 20, 5})};
  auto sweep = makeSyntheticSweep(std::move(spec));
  int emitted = 0;
  sweep->signalFrameGeometryChanged.connect([&](const UltrasoundSweep* s) {
    EXPECT_EQ(s, sweep.get());
    ++emitted;
  });
  // Read before any geometry has been requested. The frame of 100 x 80 pixels at 0.5 mm measures
  // 50 x 40 mm, and centred on (10, 20) it spans x -15 to 35 and y 0 to 40.
  const Geometry::AlignedBox before = sweep->bounds();  // computed with the default geometry

  const auto* linear = sweep->frameGeometry().asLinear();
  ASSERT_NE(linear, nullptr);
  EXPECT_EQ(linear->coordinateSystem(), CoordinateSystem::Pixels);
  // In x this is the middle of pixel columns 0 to 99. In y it is the upper edge of the first row,
  // half a pixel above that row's centre.
  EXPECT_EQ(linear->offset(), Eigen::Vector2d(49.5, -0.5));
  EXPECT_EQ(linear->width(), 100);
  EXPECT_EQ(linear->depth(), 80);
  EXPECT_EQ(linear->imgDesc(), sweep->descriptor(-1));
  // Addresses are compared, so an equal geometry built anew on each call would fail.
  EXPECT_EQ(&sweep->frameGeometry(), getFrameGeometryMetadata(*sweep).frameGeometry()) << "stored, not rebuilt";
  EXPECT_EQ(emitted, 0);
  expectBox(before, {-15, 0, 5}, {35, 40, 5}, "whole-frame fan");

  sweep->setFrameGeometry(knownFan());
  EXPECT_EQ(emitted, 1);
  // The fan's top lies 15 mm above the frame centre at y = 20 and its end 10 mm below it, hence 5
  // to 30.
  expectBox(sweep->bounds(), {-5, 5, 5}, {25, 30, 5}, "bounds after the new geometry");

  sweep->setFrameGeometry(nullptr);
  EXPECT_EQ(emitted, 1) << "null is ignored";
  EXPECT_NE(sweep->frameGeometry().asLinear(), nullptr);
}

TEST(UltrasoundSweep, SetFrameGeometryTakesTheFocusDescriptorAsTheMetadataSays) {
  SyntheticSweepSpec spec;
  spec.poses = {translation({0, 0, 0}), translation({0, 0, 1})};
  auto sweep = makeSyntheticSweep(std::move(spec));
  const ImageDescriptor frameDesc = sweep->descriptor(-1);
  // A size that no frame has, so it is clear below whether the fan kept its own descriptor or took
  // the frame's.
  ImageDescriptor other(PixelType::UByte, 7, 9);

  auto fan = knownFan();
  fan->setImgDesc(other);
  sweep->setFrameGeometry(*fan);
  EXPECT_EQ(sweep->frameGeometry().imgDesc(), frameDesc) << "scan-converted without metadata";

  // Prescan frames, told by the metadata of frame 0.
  auto metadata = std::make_unique<UltrasoundMetadata>();
  metadata->scanConverted = false;
  // Attached to frame 0 alone. The fan now keeps its own descriptor, and the frame's goes into the
  // prescan descriptor instead.
  sweep->elementwiseComponents(0).add(std::move(metadata));
  sweep->setFrameGeometry(*fan);
  EXPECT_EQ(sweep->frameGeometry().imgDesc(), other) << "frame descriptor left as it was";
  EXPECT_EQ(sweep->frameGeometry().imgDescPrescan(), frameDesc);

  // The set's own metadata is asked first.
  sweep->components().add(std::make_unique<UltrasoundMetadata>());
  sweep->setFrameGeometry(*fan);
  EXPECT_EQ(sweep->frameGeometry().imgDesc(), frameDesc);
}

TEST(UltrasoundSweep, BoundingBoxesOfFansAndFramesMatchHandComputedCorners) {
  auto sweep = knownSweep();
  // Origins are (10, 20 - 2i, 5). The fan's x -15 to 15 becomes -5 to 25, its y -15 to 10 becomes
  // world z -10 to 15, and the five frames cover y 12 to 20.
  expectBox(sweep->boundingBox(false, true), {-5, 12, -10}, {25, 20, 15}, "fans of all frames");
  expectBox(sweep->boundingBox(false, false), {-15, 12, -15}, {35, 20, 25}, "whole frames");
  expectBox(sweep->bounds(), {-5, 12, -10}, {25, 20, 15}, "bounds");
  expectBox(sweep->boundingBox(false, true, translation({1, 2, 3})), {-4, 14, -7}, {26, 22, 18}, "moved by m");

  // Frames 1 and 2 lie at y = 18 and 16, so only the y range narrows.
  sweep->setSelection(Selection({1, 2}, 0));
  expectBox(sweep->boundingBox(true, true), {-5, 16, -10}, {25, 18, 15}, "selected fans");
  expectBox(sweep->boundingBox(true, false), {-15, 16, -15}, {35, 18, 25}, "selected frames");
  expectBox(sweep->bounds(), {-5, 12, -10}, {25, 20, 15}, "bounds ignore the selection");
  // An empty selection does not fall back to all frames when a box of the selected ones is
  // requested.
  sweep->setSelection(Selection({}, 0));
  EXPECT_TRUE(sweep->boundingBox(true, true).isEmpty()) << "nothing selected, nothing boxed";

  Eigen::Vector3d center, extent;
  sweep->globalBoundingBox(false, true, center, extent);
  expectVector(center, {10, 16, 2.5}, "global centre");
  expectVector(extent, {30, 8, 25}, "global extent");
}

TEST(UltrasoundSweep, BoundsFollowTrackingAndGeometryChanges) {
  auto sweep = knownSweep();
  expectBox(sweep->bounds(), {-5, 12, -10}, {25, 20, 15}, "initial");

  // Changing the tracking sequence directly must invalidate the bounds read just before; z moves
  // by 100 and nothing else does.
  sweep->tracking(-1)->setRegistration(translation({0, 0, 100}));
  expectBox(sweep->bounds(), {-5, 12, 90}, {25, 20, 115}, "after a new registration");

  // A geometry set on the component directly reaches the sweep as well.
  int emitted = 0;
  sweep->signalFrameGeometryChanged.connect([&](const UltrasoundSweep*) { ++emitted; });
  auto narrow = knownFan();
  narrow->setWidth(20);
  // Needed because this path bypasses the sweep's setter. The 20 pixels then become 10 mm, which
  // gives x 5 to 15 around the origin.
  narrow->setImgDesc(sweep->descriptor(-1));
  getFrameGeometryMetadata(*sweep).setFrameGeometry(std::move(narrow));
  EXPECT_EQ(emitted, 1);
  expectBox(sweep->bounds(), {5, 12, 90}, {15, 20, 115}, "after a narrower fan");

  // A geometry that cannot be converted counts as an empty fan: the frame origins remain.
  getFrameGeometryMetadata(*sweep).setFrameGeometry(knownFan());  // no descriptor
  // The box shrinks to the line of origins, x = 10 and z = 5 + 100, with y still running from 12
  // to 20.
  expectBox(sweep->bounds(), {10, 12, 105}, {10, 20, 105}, "unconvertible fan");
}

TEST(UltrasoundSweep, FramesSharingARotationGiveThatRotationAsMainAxes) {
  auto sweep = knownSweep();
  // The centre is the mean of the fan centres: y is the mean of 20, 18, 16, 14 and 12, and z is 5
  // - 2.5 because the fan's middle lies 2.5 mm above the image centre. Without the fan, z stays at
  // 5.
  Eigen::Matrix4d expected = pose(uprightRotation(), {10, 16, 2.5});
  expectMatrix(sweep->mainAxisTransformation(false, true), expected, "fan centres");
  expected = pose(uprightRotation(), {10, 16, 5});
  expectMatrix(sweep->mainAxisTransformation(false, false), expected, "frame origins");
  sweep->setSelection(Selection({0, 1}, 0));
  expected = pose(uprightRotation(), {10, 19, 2.5});
  expectMatrix(sweep->mainAxisTransformation(true, true), expected, "selected frames");

  // In the main-axis frame the fans are centred: 30 x 25 mm, and 8 mm from first to last.
  sweep->setSelection(Selection({}, 0));
  Eigen::Matrix4d local;
  Eigen::Vector3d extent;
  sweep->localBoundingBox(false, true, local, extent);
  expectMatrix(local, pose(uprightRotation(), {10, 16, 2.5}), "local box pose");
  // The extent follows the frame axes, so the 8 mm along the normal come last; the world-aligned
  // box of the same sweep lists them second.
  expectVector(extent, {30, 25, 8}, "local box extent");
  // Asking for the selected frames while none is selected gives identity, whereas asking for all
  // frames with the same empty selection worked above.
  EXPECT_EQ(sweep->mainAxisTransformation(true, true), Eigen::Matrix4d::Identity()) << "no frame selected";
}

TEST(UltrasoundSweep, MainAxisLeansTowardsTheSpreadOfTheFrameCentres) {
  // Frames step 3 mm along their x axis and 3 mm along their normal. The fan centres then
  // vary along (x + z) / sqrt(2) with variance 36 (steps of 3 sqrt(2) at -2 .. 2), so the
  // tilt is tau = 36 / (30 * 25 / 4) = 0.192 and the z axis becomes, in frame axes,
  // (q, 0, 1 + q) normalised with q = tau / sqrt(2): a turn by atan2(q, 1 + q) about y.
  SyntheticSweepSpec spec;
  for (int i = 0; i < 5; ++i)
    spec.poses.push_back(pose(uprightRotation(), Eigen::Vector3d(10 + 3 * i, 20 - 3 * i, 5)));
  spec.fan = knownFan();
  auto sweep = makeSyntheticSweep(std::move(spec));

  const double q = 0.192 / std::sqrt(2.0);
  const auto turnedBy = [](double theta) {
    Eigen::Matrix3d turn;
    turn << std::cos(theta), 0, std::sin(theta),  //
        0, 1, 0,                                  //
        -std::sin(theta), 0, std::cos(theta);
    // The centre is the mean position: x = 10 + 3 * 2 = 16, y = 20 - 3 * 2 = 14 and z = 5 - 2.5.
    return pose(uprightRotation() * turn, {16, 14, 2.5});
  };
  struct Case {
    const char* name;
    std::vector<int> selection;
    double normalWeight;  // the summed normals over the selection's size
  };
  // Over all frames the normal sum still counts against the selection: two selected frames
  // weigh the five normals 5 / 2, so the axis leans less. No selection: the five frames.
  for (const Case& c : {Case{"all selected", {0, 1, 2, 3, 4}, 1.0}, Case{"two selected", {0, 1}, 2.5},
                        Case{"none selected", {}, 1.0}}) {
    sweep->setSelection(Selection(c.selection, 0));
    // With q about 0.136 the axis turns by atan2(0.136, 1.136), some 6.8 degrees; with two frames
    // selected it is atan2(0.136, 2.636), some 3 degrees. The first argument is false, so the
    // centre is the same in all three cases.
    expectMatrix(sweep->mainAxisTransformation(false, true), turnedBy(std::atan2(q, c.normalWeight + q)), c.name);
  }
}

TEST(UltrasoundSweep, AxisAlignmentUsesTheSelectedFramesOrAll) {
  auto sweep = knownSweep();
  expectMatrix(sweep->transformationForAxisAlignment(), pose(uprightRotation(), {10, 16, 5}), "all frames");
  sweep->setSelection(Selection({0, 1}, 0));
  expectMatrix(sweep->transformationForAxisAlignment(), pose(uprightRotation(), {10, 19, 5}), "frames 0 and 1");
  // Frames 2 and 4 lie at y = 16 and 12 with mean 14. Frame 3 sits at 14 itself, so the result is
  // the same whether or not it is counted.
  sweep->setSelection(Selection({2, 4}, 0));
  expectMatrix(sweep->transformationForAxisAlignment(), pose(uprightRotation(), {10, 14, 5}), "frames 2 to 4");
}

TEST(UltrasoundSweep, SetSizeKeepsTheFanOnItsPixels) {
  auto sweep = knownSweep();
  int emitted = 0;
  sweep->signalFrameGeometryChanged.connect([&](const UltrasoundSweep*) { ++emitted; });
  // The size is that of the whole frame in millimetres: 100 / 100 pixels gives 1.0 and 40 / 80
  // gives 0.5. The fan keeps its 60 pixels, so its width doubles to 60 mm while its depth stays 25
  // mm.
  sweep->setSize(100, 40, true);  // 1.0 x 0.5 mm per pixel
  EXPECT_EQ(emitted, 1);
  EXPECT_DOUBLE_EQ(sweep->sizeX(), 100);
  EXPECT_DOUBLE_EQ(sweep->sizeY(), 40);

  const auto pixels = sweep->frameGeometry(CoordinateSystem::Pixels);
  expectKnownFanInPixels(*pixels);
  EXPECT_EQ(pixels->imgDesc().spacing(), Eigen::Vector3d(1.0, 0.5, 1.0));
  const auto mm = sweep->frameGeometry(CoordinateSystem::Image);
  ASSERT_NE(mm->asLinear(), nullptr);
  EXPECT_NEAR(mm->offset().x(), 0.0, kTol);
  EXPECT_NEAR(mm->offset().y(), -15.0, kTol);
  EXPECT_NEAR(mm->asLinear()->width(), 60.0, kTol);
  EXPECT_NEAR(mm->asLinear()->depth(), 25.0, kTol);
  expectBox(sweep->bounds(), {-20, 12, -10}, {40, 20, 15}, "bounds at the new spacing");

  // A second resize starts from the first one's result. The offset becomes (9.5 - 39.5) * 0.25 =
  // -7.5 mm, and the pixel values must still be the original ones.
  sweep->setSize(25, 20, true);  // 0.25 mm per pixel
  const auto small = sweep->frameGeometry(CoordinateSystem::Image);
  EXPECT_NEAR(small->offset().y(), -7.5, kTol);
  EXPECT_NEAR(small->asLinear()->width(), 15.0, kTol);
  EXPECT_NEAR(small->asLinear()->depth(), 12.5, kTol);
  expectKnownFanInPixels(*sweep->frameGeometry(CoordinateSystem::Pixels));
}

TEST(UltrasoundSweep, SetSizeOnAnEmptySweepLogsAndGoesOn) {
  Log::Capture log;
  UltrasoundSweep sweep;
  // Resizing needs a geometry, which an empty sweep cannot create. The error that frameGeometry()
  // throws must end up in the log here, while an invalid size still throws.
  EXPECT_NO_THROW(sweep.setSize(10, 10, true));
  EXPECT_EQ(log.count(Log::Error, "", "Cannot create frame geometry on empty UltrasoundSweep"), 1u);
  EXPECT_THROW(sweep.setSize(-1, 10, true), std::invalid_argument) << "a bad size is no geometry problem";
}

TEST(UltrasoundSweep, FromVolumeSlicesAlongZ) {
  TypedImage<unsigned char> volume(4, 3, 4);
  volume.setSpacing(Eigen::Vector3d(1, 1, 2), true);
  for (int z = 0; z < 4; ++z)
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x)
        volume.at(x, y, z) = static_cast<unsigned char>(10 * z + x + 1);

  UltrasoundSweep sweep;
  int emitted = 0;
  sweep.signalFrameGeometryChanged.connect([&](const UltrasoundSweep*) { ++emitted; });
  sweep.fromVolume(volume, 2);
  ASSERT_EQ(sweep.size(), 4);
  EXPECT_EQ(sweep.numTracking(), 1);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(sweep.descriptor(k).dimensions(), Eigen::Vector3i(4, 3, 1));
    // The volume's spacing of 2 mm along z shows only in the distance between poses; a slice's own
    // third spacing is 1.
    EXPECT_EQ(sweep.descriptor(k).spacing(), Eigen::Vector3d(1, 1, 1));
    EXPECT_TRUE(sweep.descriptor(k).isMetric());
    // Four slices of 2 mm make 8 mm, and the poses start at minus half of that: -4, -2, 0 and 2.
    expectMatrix(sweep.matrix(k), translation({0, 0, -4.0 + 2 * k}), "slice pose");
    EXPECT_EQ(sweep.typed(k)->at(2, 1), 10 * k + 3);
  }
  // One signal for the whole conversion, not one per slice added.
  EXPECT_EQ(emitted, 1);
  EXPECT_TRUE(*sweep.frameGeometry(CoordinateSystem::Pixels) == *FrameGeometryUtils::entireImage(sweep.descriptor(0)));

  // An empty slice yields neither a frame nor a sample.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x)
      volume.at(x, y, 1) = 0;
  UltrasoundSweep gappy;
  gappy.fromVolume(volume, 2);
  ASSERT_EQ(gappy.size(), 3);
  EXPECT_EQ(gappy.tracking(-1)->size(), 3);
  // The slice at -2 is gone and the others keep their places, so the poses have a gap instead of
  // closing up.
  const double expectedZ[] = {-4, 0, 2};
  for (int k = 0; k < 3; ++k)
    EXPECT_DOUBLE_EQ(gappy.matrix(k)(2, 3), expectedZ[k]);

  UltrasoundSweep untouched;
  // Slicing along axis 0 adds nothing at all, not even the empty tracking sequence that a volume
  // without content leaves behind.
  untouched.fromVolume(volume, 0);
  EXPECT_EQ(untouched.size(), 0);
  EXPECT_EQ(untouched.numTracking(), 0);
}

TEST(UltrasoundSweep, FromVolumeSlicesAlongYFromTheLastSlice) {
  TypedImage<unsigned char> volume(4, 3, 4);
  volume.setSpacing(Eigen::Vector3d(1, 1, 2), false);
  for (int z = 0; z < 4; ++z)
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x)
        volume.at(x, y, z) = static_cast<unsigned char>(100 * y + 10 * z + x + 1);

  UltrasoundSweep sweep;
  sweep.fromVolume(volume, 1);
  ASSERT_EQ(sweep.size(), 3);
  Eigen::Matrix3d rotation;
  rotation.col(0) = Eigen::Vector3d(1, 0, 0);
  rotation.col(1) = Eigen::Vector3d(0, 0, 1);
  rotation.col(2) = Eigen::Vector3d(0, -1, 0);
  for (int k = 0; k < 3; ++k) {
    // Frame 0 is the slice y = 2, so the poses run 0.5, -0.5, -1.5. The frames' normal is world
    // -y, which means the sweep advances along its normal.
    const int y = 2 - k;
    EXPECT_EQ(sweep.descriptor(k).dimensions(), Eigen::Vector3i(4, 4, 1));
    EXPECT_EQ(sweep.descriptor(k).spacing(), Eigen::Vector3d(1, 2, 1));
    EXPECT_FALSE(sweep.descriptor(k).isMetric());
    expectMatrix(sweep.matrix(k), pose(rotation, {0, -1.5 + y, 0}), "slice pose");
    // Pixel (3, 2) is x = 3 and z = 2, so it holds 100y + 24. The largest value in the volume,
    // 234, still fits into a byte.
    EXPECT_EQ(sweep.typed(k)->at(3, 2), 100 * y + 10 * 2 + 3 + 1) << "column x, row z";
  }
}

TEST(UltrasoundSweep, FromVolumeOfNothingAddsOnlyAnEmptySequence) {
  // Nothing is written into this volume, so each slice counts as empty and is skipped.
  TypedImage<float> volume(3, 3, 2);
  UltrasoundSweep sweep;
  sweep.fromVolume(volume, 2);
  EXPECT_EQ(sweep.size(), 0);
  ASSERT_EQ(sweep.numTracking(), 1);
  EXPECT_EQ(sweep.tracking(0)->size(), 0);
  EXPECT_EQ(getFrameGeometryMetadata(sweep).frameGeometry(), nullptr);

  TypedImage<unsigned char> twoChannels(2, 2, 2, 2);
  EXPECT_THROW(sweep.fromVolume(twoChannels, 2), std::invalid_argument);
}

TEST(UltrasoundSweep, FromFloatVolumeKeepsTheLowByteOfTheTruncatedValue) {
  const float values[] = {255.9f, 256.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), 1e12f, -1e12f, 0.0f, 7.99f};
  // 256 wraps to 0 and -1 to 255. The large values show a clamp before the low byte is taken: 1e12
  // gives 255 like the largest 32-bit int, 0x7FFFFFFF, although its own low byte would be 0, and
  // -1e12 gives 0 like the smallest, 0x80000000.
  const int expected[] = {255, 0, 255, 0, 255, 0, 0, 7};
  TypedImage<float> volume(8, 1, 1);
  for (int x = 0; x < 8; ++x)
    volume.at(x, 0, 0) = values[x];
  UltrasoundSweep sweep;
  sweep.fromVolume(volume, 2);
  ASSERT_EQ(sweep.size(), 1);
  for (int x = 0; x < 8; ++x)
    EXPECT_EQ(sweep.typed(0)->at(x, 0), expected[x]) << values[x];
}

TEST(UltrasoundSweep, TypedGivesOnlyExistingEightBitFrames) {
  auto sweep = knownSweep();
  sweep->setFocus(3);
  ASSERT_NE(sweep->typed(-1), nullptr);
  EXPECT_EQ(sweep->typed(-1), sweep->mem(3));
  // Index -1 stands for the focused frame, here 3, whose pixels hold 3 + 1. Other negative indices
  // are refused.
  EXPECT_EQ(sweep->typed(-1)->at(0, 0), 4);
  EXPECT_EQ(sweep->typed(sweep->size()), nullptr);
  EXPECT_EQ(sweep->typed(-2), nullptr);
  // This becomes frame 5. It exists, but its pixels are floats, so the 8-bit accessor has to
  // return null.
  sweep->add(std::make_shared<SharedImage>(std::make_unique<TypedImage<float>>(100, 80)));
  EXPECT_EQ(sweep->typed(5), nullptr);
}

TEST(UltrasoundSweep, CloneCopiesFramesTrackingAndAFollowedGeometry) {
  auto sweep = knownSweep();
  sweep->setName("original");
  auto copy = sweep->clone();
  EXPECT_EQ(typeid(*copy), typeid(UltrasoundSweep));
  EXPECT_EQ(copy->name(), "original");
  ASSERT_EQ(copy->size(), 5);
  // The frames are separate objects, so the copy does not share them with the original.
  EXPECT_NE(copy->get(0), sweep->get(0));
  EXPECT_EQ(copy->numTracking(), 1);
  EXPECT_TRUE(copy->frameGeometry() == sweep->frameGeometry());
  expectBox(copy->bounds(), {-5, 12, -10}, {25, 20, 15}, "clone bounds");

  int copyEmitted = 0, originalEmitted = 0;
  copy->signalFrameGeometryChanged.connect([&](const UltrasoundSweep* s) {
    EXPECT_EQ(s, copy.get());
    ++copyEmitted;
  });
  sweep->signalFrameGeometryChanged.connect([&](const UltrasoundSweep*) { ++originalEmitted; });
  auto narrow = knownFan();
  narrow->setWidth(20);
  narrow->setImgDesc(copy->descriptor(-1));
  // Set on the copy's component, not through its sweep, to show that the copy listens to its own
  // component. Had the connection been left with the original, the wrong counter would rise.
  getFrameGeometryMetadata(*copy).setFrameGeometry(std::move(narrow));
  EXPECT_EQ(copyEmitted, 1);
  EXPECT_EQ(originalEmitted, 0);
  expectBox(copy->bounds(), {5, 12, -10}, {15, 20, 15}, "clone bounds after its own change");

  auto bare = sweep->clone(SharedImageSet::CloneOptions::NoFrames);
  EXPECT_EQ(bare->size(), 0);
  // With no frames a geometry cannot be created on demand, so this one can only have been copied.
  EXPECT_TRUE(bare->frameGeometry() == sweep->frameGeometry()) << "components travel without frames";

  UltrasoundSweepRingBuffer ring(3);
  EXPECT_EQ(typeid(*ring.clone()), typeid(UltrasoundSweep)) << "a live buffer clones to a plain sweep";
}
