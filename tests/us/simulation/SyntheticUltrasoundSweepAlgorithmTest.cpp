/*
 * Checks the sweep generated from a transducer spline and a direction spline: frame poses, frame
 * shape, refused input, the configuration round trip and the volume compounded from the frames. A
 * test attaches the splines, sets public fields, calls compute() and moves the result out with
 * takeOutput(). Attaching does not keep a spline alive, so the test has to hold its shared pointer
 * until compute() has returned. Expected numbers rest on the algorithm's defaults: ten frames, and
 * a probe 50 mm wide that images 50 mm deep.
 */
#include "us/simulation/SyntheticUltrasoundSweepAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/Spline.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "tests/us/compounding/PluginShadersTest.h"
#include "us/compounding/GlSweepCompounding.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

namespace Velkaron::US {
namespace {

using Eigen::Vector3d;

std::shared_ptr<Spline> spline(std::vector<Vector3d> points) { return std::make_shared<Spline>(std::move(points)); }

/// Transducer along x from 0 to 100 mm, direction spline 30 mm deeper along z.
struct ParallelSplines {
  // Tests change the points through these pointers after attaching them, and the next compute()
  // works with the changed points. An instance therefore serves one case and is built afresh for
  // the next.
  std::shared_ptr<Spline> transducer = spline({Vector3d(0, 0, 0), Vector3d(100, 0, 0)});
  std::shared_ptr<Spline> direction = spline({Vector3d(0, 0, 30), Vector3d(100, 0, 30)});
  void attachTo(SyntheticUltrasoundSweepAlgorithm& algorithm) const {
    algorithm.attachTransducerSpline(transducer);
    algorithm.attachDirectionSpline(direction);
  }
};

// Gives null unless the run left exactly one output that is a sweep, so a failed run shows up as a
// null pointer while the reason stays in algorithm.status(). Taking the output also empties the
// algorithm.
std::unique_ptr<UltrasoundSweep> computeSweep(SyntheticUltrasoundSweepAlgorithm& algorithm) {
  algorithm.compute();
  OwningDataList output = algorithm.takeOutput();
  if (output.size() != 1)
    return nullptr;
  return std::unique_ptr<UltrasoundSweep>(dynamic_cast<UltrasoundSweep*>(output.take(0).release()));
}

// Compares by the length of the difference, so one tolerance covers all three components, for
// positions in millimetres as for unit axes.
void expectNear(const Vector3d& actual, const Vector3d& expected, const char* what) {
  EXPECT_LT((actual - expected).norm(), 1e-6) << what << ": " << actual.transpose() << " expected "
                                              << expected.transpose();
}

TEST(SyntheticUltrasoundSweep, ParallelSplinesGiveFramesAlongThePath) {
  // The flag turns the image about its depth axis, so origins and depth axes are expected to be
  // the same in both passes, and just the normal and the image's x axis differ.
  for (const bool perpendicular : {true, false}) {
    SCOPED_TRACE(perpendicular);
    ParallelSplines splines;
    SyntheticUltrasoundSweepAlgorithm algorithm;
    splines.attachTo(algorithm);
    algorithm.slicesPerpendicular = perpendicular;
    const auto sweep = computeSweep(algorithm);
    ASSERT_EQ(algorithm.status(), Algorithm::Success);
    ASSERT_NE(sweep, nullptr);
    ASSERT_EQ(sweep->size(), 10);
    EXPECT_EQ(sweep->name(), "Synthetic sweep");  // listed by name, not as "(unnamed)"
    const TrackingSequence* tracking = sweep->tracking(-1);
    ASSERT_NE(tracking, nullptr);
    ASSERT_EQ(tracking->size(), 10);
    EXPECT_TRUE(sweep->useTimestamps());
    EXPECT_TRUE(sweep->properties().param<bool>("topDown"));
    for (int k = 0; k < 10; ++k) {
      // Ten frames have nine gaps, spread over 2 seconds: frame 0 is at 0 s, frame 1 at 0.222 s
      // and frame 9 at 2 s.
      EXPECT_NEAR(sweep->timestamp(k), k * 2.0 / 9.0, 1e-12);
      const Eigen::Matrix4d pose = sweep->matrix(k);
      EXPECT_TRUE(pose.isApprox(tracking->matrix(k), 1e-12));
      // The pose's origin is the image's centre, so it lies half the 50 mm depth below the
      // transducer, at z = 25. Along x the frames are 100 / 9 = 11.11 mm apart, and the last one
      // reaches the spline's end at 100.
      expectNear(pose.block<3, 1>(0, 3), Vector3d(100.0 / 9.0 * k, 0, 25), "origin");
      expectNear(pose.block<3, 1>(0, 1), Vector3d(0, 0, 1), "depth axis");
      // Perpendicular slices have the path as their normal; otherwise the path runs along the
      // image's x axis. In both cases x cross depth gives the normal, so the pose stays
      // right-handed: (1, 0, 0) x (0, 0, 1) = (0, -1, 0).
      expectNear(pose.block<3, 1>(0, 2), perpendicular ? Vector3d(1, 0, 0) : Vector3d(0, -1, 0), "normal");
      expectNear(pose.block<3, 1>(0, 0), perpendicular ? Vector3d(0, 1, 0) : Vector3d(1, 0, 0), "image x axis");
    }
    // Linear, 50 mm wide and deep: the frame covers it exactly; every frame is the first's copy.
    const ImageDescriptor& frame = sweep->get(0)->descriptor();
    EXPECT_EQ(frame.width(), 128);
    EXPECT_EQ(frame.height(), 150);
    // The pixel counts are fixed and the spacing follows from the size: 50 / 128 = 0.390625 mm
    // across and 50 / 150 = 0.3333 mm down.
    EXPECT_NEAR(frame.width() * frame.spacing().x(), 50.0, 1e-9);
    EXPECT_NEAR(frame.height() * frame.spacing().y(), 50.0, 1e-9);
    EXPECT_TRUE(sweep->frameGeometry().isLinear());
    const auto& first = dynamic_cast<const TypedImage<uint8_t>&>(*sweep->mem(0));
    EXPECT_EQ(first.at(64, 75), 1);
    for (int k = 1; k < 10; ++k) {
      ASSERT_NE(sweep->get(k)->mask(), nullptr);
      const auto& other = dynamic_cast<const TypedImage<uint8_t>&>(*sweep->mem(k));
      // The frames are compared byte for byte, so a difference in a single pixel fails.
      EXPECT_EQ(std::memcmp(other.data(), first.data(), first.byteSize()), 0) << k;
    }
  }
}

// A direction spline of one point: every frame looks at it.
TEST(SyntheticUltrasoundSweep, SinglePointDirectionSplineIsAimedAt) {
  // The point is off the transducer's line in y as well, so the aim must be right in all three
  // axes. Frame 0 stands at the origin, 64.81 mm from the focus, and its depth axis is (0.772,
  // 0.154, 0.617).
  const Vector3d focus(50, 10, 40);
  SyntheticUltrasoundSweepAlgorithm algorithm;
  const auto transducer = spline({Vector3d(0, 0, 0), Vector3d(100, 0, 0)});
  const auto direction = spline({focus});
  algorithm.attachTransducerSpline(transducer);
  algorithm.attachDirectionSpline(direction);
  algorithm.frameCount = 7;
  const auto sweep = computeSweep(algorithm);
  ASSERT_NE(sweep, nullptr);
  for (int k = 0; k < 7; ++k) {
    const Eigen::Matrix4d pose = sweep->matrix(k);
    // Goes back from the image's centre to the transducer by half the 50 mm depth. The aim is
    // measured from that point, not from the image's centre.
    const Vector3d centre = pose.block<3, 1>(0, 3) - 25.0 * pose.block<3, 1>(0, 1);
    expectNear(centre, Vector3d(100.0 / 6.0 * k, 0, 0), "transducer centre");
    expectNear(pose.block<3, 1>(0, 1), (focus - centre).normalized(), "depth axis");
  }
}

TEST(SyntheticUltrasoundSweep, ConvexFanHasTheProbeWidthAsChord) {
  ParallelSplines splines;
  SyntheticUltrasoundSweepAlgorithm algorithm;
  splines.attachTo(algorithm);
  algorithm.frameGeometry = SyntheticUltrasoundSweepAlgorithm::Convex;
  const auto sweep = computeSweep(algorithm);
  ASSERT_NE(sweep, nullptr);
  const FrameGeometryConvex* convex = sweep->frameGeometry().asConvex();
  ASSERT_NE(convex, nullptr);
  // Half the fan's opening angle. The chord between the ends of the top arc is the probe's width,
  // 50 = 2 r sin 40°, so the short radius is 25 / 0.6428 = 38.89 mm, and the long radius is 50 mm
  // more, 88.89 mm.
  const double a = 40.0 * M_PI / 180.0;
  EXPECT_NEAR(convex->shortRadius(), 38.89, 0.005);
  EXPECT_NEAR(convex->shortRadius(), 50.0 / (2.0 * std::sin(a)), 1e-9);
  EXPECT_NEAR(convex->longRadius() - convex->shortRadius(), 50.0, 1e-9);
  const ImageDescriptor& frame = sweep->get(0)->descriptor();
  // The image is the fan's bounding box. Its width is the chord of the bottom arc, 2 * 88.89 *
  // 0.6428 = 114.28 mm. Its height runs from the ends of the top arc to the lowest point of the
  // bottom arc, 88.89 - 29.79 = 59.10 mm.
  EXPECT_NEAR(frame.width() * frame.spacing().x(), 2.0 * convex->longRadius() * std::sin(a), 1e-9);
  EXPECT_NEAR(frame.height() * frame.spacing().y(), convex->longRadius() - convex->shortRadius() * std::cos(a), 1e-9);
  // The ends of the top arc lie on the image's top edge, so the arc's middle lies
  // shortRadius (1 - cos 40°) below it; the bottom of the fan is the image's bottom edge.
  const auto& first = dynamic_cast<const TypedImage<uint8_t>&>(*sweep->mem(0));
  int firstInside = 0;
  // The bound of 150 rows is tested before the pixel is read, so a column without any fan pixel
  // ends the loop at 150 and fails the comparison below.
  while (firstInside < 150 && first.at(64, firstInside) == 0)
    ++firstInside;
  // In numbers: 38.89 * (1 - 0.7660) = 9.10 mm, and at 59.10 / 150 = 0.394 mm a row that is row
  // 23.1.
  const double arcMiddle = convex->shortRadius() * (1.0 - std::cos(a)) / frame.spacing().y();
  EXPECT_NEAR(firstInside, arcMiddle, 1.0);
  EXPECT_EQ(first.at(64, 148), 1);
  EXPECT_EQ(first.at(1, 1), 0);
}

// One way to spoil a working setup. setUp runs after a first successful compute() and may change
// the algorithm's fields, the attached splines or their points. In the table, status 3 goes with a
// spline that is missing and status 2 with one that is there but unusable, or with settings that
// are.
struct ValidationCase {
  const char* name;
  std::function<void(SyntheticUltrasoundSweepAlgorithm&, ParallelSplines&)> setUp;
  int status;
  const char* message;
};

TEST(SyntheticUltrasoundSweep, InvalidInputIsRefusedWithItsReason) {
  using A = SyntheticUltrasoundSweepAlgorithm;
  const std::vector<ValidationCase> cases{
    {"no transducer spline", [](A& a, ParallelSplines&) { a.attachTransducerSpline({}); }, 3,
     "Transducer center spline is not defined yet."},
    {"one transducer point", [](A&, ParallelSplines& s) { s.transducer->setPoints({Vector3d(0, 0, 0)}); }, 2,
     "Transducer center spline is not correctly defined. At least two points are required."},
    {"transducer without length",
     [](A&, ParallelSplines& s) { s.transducer->setPoints({Vector3d(1, 1, 1), Vector3d(1, 1, 1)}); }, 2,
     "Transducer center spline is too short."},
    {"no direction spline", [](A& a, ParallelSplines&) { a.attachDirectionSpline({}); }, 3,
     "Direction spline is not defined yet."},
    {"one direction point as reference",
     [](A& a, ParallelSplines& s) {
       // Two points are demanded of the direction spline because it is the slice reference here;
       // as a mere direction, one point is enough and is aimed at.
       a.sliceReference = A::Direction;
       s.direction->setPoints({Vector3d(0, 0, 30)});
     },
     2, "Direction spline is not correctly defined. At least two points are required."},
    {"direction without length as reference",
     [](A& a, ParallelSplines& s) {
       // Two equal points pass the count but give a path of length 0, along which no frames can be
       // spread.
       a.sliceReference = A::Direction;
       s.direction->setPoints({Vector3d(0, 0, 30), Vector3d(0, 0, 30)});
     },
     2, "Direction spline is too short."},
    {"one frame", [](A& a, ParallelSplines&) { a.frameCount = 1; }, 2, "Number of frames must be at least two."},
    {"direction spline without points", [](A&, ParallelSplines& s) { s.direction->setPoints({}); }, 2,
     "Direction spline has no points yet. At least one point is required."},
    {"too many frames", [](A& a, ParallelSplines&) { a.frameCount = 2000000000; }, 2, "Sweep settings out of range"},
    {"depth not a number", [](A& a, ParallelSplines&) { a.depth = std::nan(""); }, 2, "Sweep settings out of range"},
    {"huge frame", [](A& a, ParallelSplines&) { a.pixelsX = 100000; }, 2, "Sweep settings out of range"},
    {"flat convex fan",
     [](A& a, ParallelSplines&) {
       a.frameGeometry = A::Convex;
       // The short radius is the probe's width divided by twice the sine of the half angle, so an
       // angle of 0 has no finite radius.
       a.angle = 0.0;
     },
     2, "Sweep settings out of range"},
    // Depth along the path: the tangent, of length 100 here, must be compared as a direction.
    {"tangent along the depth axis",
     [](A&, ParallelSplines& s) {
       // The tangent is (0, 0, 100) and the depth direction (0, 0, 30), so as unit vectors their
       // dot product is 1. The next case turns the depth direction round to (0, 0, -30), where it
       // is -1, and expects a message of its own.
       s.transducer->setPoints({Vector3d(0, 0, 0), Vector3d(0, 0, 100)});
       s.direction->setPoints({Vector3d(0, 0, 30), Vector3d(0, 0, 130)});
     },
     2, "Spline tangent and depth direction for frame 0 are almost identical, rendering image orientation unstable."},
    // Pointing back along the path leaves no normal: refused, never a degenerate pose.
    {"tangent against the depth axis",
     [](A&, ParallelSplines& s) {
       s.transducer->setPoints({Vector3d(0, 0, 0), Vector3d(0, 0, 100)});
       s.direction->setPoints({Vector3d(0, 0, -30), Vector3d(0, 0, 70)});
     },
     2, "Spline tangent and depth direction for frame 0 are parallel, leaving the image plane undefined."},
    {"direction on the transducer",
     [](A&, ParallelSplines& s) { s.direction->setPoints({Vector3d(0, 0, 0), Vector3d(100, 0, 0)}); }, 2,
     "Depth direction for frame 0 is numerically unstable. Try increasing the distance between the center and "
     "direction spline."},
  };
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(c.name);
    ParallelSplines splines;
    SyntheticUltrasoundSweepAlgorithm algorithm;
    splines.attachTo(algorithm);
    algorithm.compute();  // a first sweep, to see what a failure does to it
    ASSERT_EQ(algorithm.status(), Algorithm::Success);
    c.setUp(algorithm, splines);
    // The capture starts after the first compute() and the change, so what it counts comes from
    // the failing run alone.
    Log::Capture capture;
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), c.status);
    // The first count proves that there is one error and no follow-up messages; the second proves
    // that this error is the expected one.
    ASSERT_EQ(capture.count(Log::Error, "SyntheticUltrasoundSweepAlgorithm"), 1u);
    EXPECT_EQ(capture.count(Log::Error, "SyntheticUltrasoundSweepAlgorithm", c.message), 1u);
    // Checks before building keep the earlier sweep; a frame that fails discards it.
    const bool failedInTheFrameLoop = std::string(c.message).find("frame 0") != std::string::npos;
    EXPECT_EQ(algorithm.takeOutput().size(), failedInTheFrameLoop ? 0u : 1u);
  }
}

// Computing again replaces the first sweep by the second; the configuration carries the splines
// and the settings to another algorithm, which builds the same sweep.
TEST(SyntheticUltrasoundSweep, ConfigurationCarriesSplinesAndSettings) {
  ParallelSplines splines;
  SyntheticUltrasoundSweepAlgorithm algorithm;
  splines.attachTo(algorithm);
  algorithm.frameGeometry = SyntheticUltrasoundSweepAlgorithm::Convex;
  algorithm.frameCount = 5;
  // This output is not taken. computeSweep() below insists on exactly one item, so it would return
  // null if the second run added its sweep to the first instead of replacing it.
  algorithm.compute();
  algorithm.frameCount = 6;
  const auto second = computeSweep(algorithm);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->size(), 6);

  Properties block;
  algorithm.configuration(&block);
  ASSERT_NE(block.subProperties("transducerSpline"), nullptr);
  EXPECT_EQ(block.subProperties("transducerSpline")->attribute("hidden"), std::optional<std::string>("true"));
  // Points are stored as one flat list, x, y, z in turn, so the two direction points become six
  // numbers.
  EXPECT_EQ(block.subProperties("directionSpline")->param<std::vector<double>>("points"),
            (std::vector<double>{0, 0, 30, 100, 0, 30}));
  // The angle has a meaning for the convex frame alone, so its hidden attribute follows
  // frameGeometry: false here, and true once the geometry is set to linear at the end of the test.
  EXPECT_EQ(block.paramAttribute("angle", "hidden"), std::optional<std::string>("false"));
  EXPECT_EQ(block.paramAttribute("sliceReference", "values"), std::optional<std::string>("Center,Direction"));

  SyntheticUltrasoundSweepAlgorithm restored;
  restored.configure(&block);
  // Nothing was attached to `restored`, so the spline it returns is one that it made from the
  // configuration and keeps itself, unlike an attached spline.
  EXPECT_EQ(restored.getTransducerSpline()->points(), splines.transducer->points());
  const auto again = computeSweep(restored);
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(again->size(), 6);
  for (int k = 0; k < 6; ++k)
    EXPECT_TRUE(again->matrix(k).isApprox(second->matrix(k), 1e-12)) << k;

  // An empty list or a missing key leaves the stored spline; a broken list is refused aloud.
  Properties partial;
  partial.addSubProperties("transducerSpline")->setParam("points", std::vector<double>{});
  // Four numbers do not divide into points of three. Setting the text directly puts this list in
  // the block as a file would, without passing through a vector.
  partial.addSubProperties("directionSpline")->setParamText("points", "1 2 3 4", "list");
  Log::Capture capture;
  restored.configure(&partial);
  EXPECT_EQ(restored.getTransducerSpline()->points().size(), 2u);
  EXPECT_EQ(restored.getDirectionSpline()->points().size(), 2u);
  // One error in all: the broken direction list is reported, while the empty transducer list is
  // passed over in silence. Both splines still have their two points.
  EXPECT_EQ(capture.count(Log::Error, "SyntheticUltrasoundSweepAlgorithm"), 1u);
  restored.frameGeometry = SyntheticUltrasoundSweepAlgorithm::Linear;
  Properties linear;
  restored.configuration(&linear);
  EXPECT_EQ(linear.paramAttribute("angle", "hidden"), std::optional<std::string>("true"));
}

// The spline of an annotation that is gone is never read: the stored one (or none) is used.
TEST(SyntheticUltrasoundSweep, SplineOfADeletedAnnotationIsNotUsed) {
  SyntheticUltrasoundSweepAlgorithm algorithm;
  auto transducer = spline({Vector3d(0, 0, 0), Vector3d(100, 0, 0)});
  auto direction = spline({Vector3d(0, 0, 30)});
  algorithm.attachTransducerSpline(transducer);
  algorithm.attachDirectionSpline(direction);
  // The returned pointer is a temporary that ends with this statement. Keeping it in a variable
  // would hold the spline alive and defeat the reset() that follows.
  EXPECT_EQ(algorithm.getTransducerSpline(), transducer);
  // Drops the last owner. The algorithm does not share ownership, so its getter turns null, and
  // compute() reports a missing spline rather than using the old points.
  transducer.reset();
  EXPECT_EQ(algorithm.getTransducerSpline(), nullptr);
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), Algorithm::IncompleteInput);
}

TEST(SyntheticUltrasoundSweep, TakesNothingOrOneImageSet) {
  // The caller owns what createCompatible() puts here and deletes it. The null passed in the last
  // call asks for the answer without making an algorithm.
  Algorithm* created = nullptr;
  EXPECT_TRUE(SyntheticUltrasoundSweepAlgorithm::createCompatible(DataList(), &created));
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(static_cast<SyntheticUltrasoundSweepAlgorithm*>(created)->referenceData(), nullptr);
  delete created;
  UltrasoundSweep reference;
  EXPECT_TRUE(SyntheticUltrasoundSweepAlgorithm::createCompatible(DataList({&reference}), &created));
  // The algorithm refers to the very object it was given, not to a copy, so the reference has to
  // outlive it.
  EXPECT_EQ(static_cast<SyntheticUltrasoundSweepAlgorithm*>(created)->referenceData(), &reference);
  delete created;
  EXPECT_FALSE(SyntheticUltrasoundSweepAlgorithm::createCompatible(DataList({&reference, &reference}), nullptr));
}

class SyntheticSweepCompounding : public Testing::PluginShadersTest {};

// The sweep compounds into the slab its splines describe: 100 mm along x, the probe's 50 mm
// across, 50 mm deep from the transducer; the fan is filled with 1.
TEST_F(SyntheticSweepCompounding, SweepCompoundsIntoTheSlabOfItsSplines) {
  ParallelSplines splines;
  SyntheticUltrasoundSweepAlgorithm algorithm;
  splines.attachTo(algorithm);
  // Forty frames over 100 mm are 100 / 39 = 2.56 mm apart, against 11.1 mm with the default ten,
  // which leaves far smaller gaps to fill in a volume of 1 mm voxels.
  algorithm.frameCount = 40;
  const auto sweep = computeSweep(algorithm);
  ASSERT_NE(sweep, nullptr);
  GlSweepCompounding compounding(*sweep);
  compounding.boundingBoxMode = GlSweepCompounding::WorldCoordinates;
  compounding.spacing = 1.0;
  compounding.compute();
  ASSERT_EQ(compounding.status(), Algorithm::Success);
  OwningDataList output = compounding.takeOutput();
  ASSERT_EQ(output.size(), 1u);
  const auto* volume = dynamic_cast<const SharedImageSet*>(output.asDataList()[0]);
  ASSERT_NE(volume, nullptr);
  const Geometry::AlignedBox box = volume->bounds();
  // The box may be off by one voxel of 1 mm on any side; the extra 0.01 is for rounding.
  EXPECT_LT((box.min() - Vector3d(0, -25, 0)).cwiseAbs().maxCoeff(), 1.01);
  EXPECT_LT((box.max() - Vector3d(100, 25, 50)).cwiseAbs().maxCoeff(), 1.01);
  const auto* image = dynamic_cast<const TypedImage<uint8_t>*>(volume->get(0)->mem());
  ASSERT_NE(image, nullptr);
  size_t ones = 0, voxels = 0;
  // Leaves out the outermost layer of voxels, which the frames may cover just in part. `voxels`
  // counts in step with x, so it ends as the number of voxels looked at.
  for (int z = 1; z + 1 < image->slices(); ++z)
    for (int y = 1; y + 1 < image->height(); ++y)
      for (int x = 1; x + 1 < image->width(); ++x, ++voxels)
        ones += image->at(x, y, z) == 1;
  // Multiplying before dividing keeps the integer arithmetic from rounding 9 / 10 to 0. A volume
  // too thin to have inner voxels fails as well, because 0 is not greater than 0.
  EXPECT_GT(ones, voxels * 9 / 10);
}

}  // namespace
}  // namespace Velkaron::US
