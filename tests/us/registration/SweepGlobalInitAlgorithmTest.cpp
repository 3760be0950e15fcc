/*
 * Checks the coarse placement of an ultrasound sweep on a volume and the five error terms the same
 * object then lends to a later registration as its penalty. The first tests drive settings, choice
 * of inputs and error terms on small synthetic data; compute() builds the landmark distance map
 * those terms read, and takeOutput() removes it again. Further tests plug in outside steps and end
 * either partner of an attached pair first. The last group displaces a phantom sweep by a known
 * shift and lets the GPU-based prediction-map step bring it back.
 */
#include "us/registration/SweepGlobalInitAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/reg/RegistrationFromPredictionMapAlgorithm.h"
#include "tests/us/compounding/PluginShadersTest.h"
#include "tests/us/registration/FinalTaskLines.h"
#include "tests/us/registration/ProbeDeformationTestSupport.h"
#include "tests/us/registration/SweepGlobalInitTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace Velkaron::US {
namespace {

using GlobalInit = SweepGlobalInitAlgorithm;
using Testing::translationMatrix;

/// Turns the sweep (about the world origin) so that its image axes take the rotation `r`.
void orientSweep(UltrasoundSweep& sweep, const Eigen::Matrix3d& r) {
  Eigen::Matrix4d delta = Eigen::Matrix4d::Identity();
  // The transpose undoes the present rotation before r is applied, so the result is r whatever the
  // sweep's orientation was. Repeated calls therefore replace each other and do not add up.
  delta.block<3, 3>(0, 0) = r * sweep.matrix().block<3, 3>(0, 0).transpose();
  sweep.setRegistration(delta * sweep.registration());
}

/// An 8-bit label sphere of radius `radius` (mm) in a 41^3 volume of 1 mm voxels centred at `centre`.
std::unique_ptr<SharedImageSet> labelSphere(const Eigen::Vector3d& centre, double radius, int channels = 1) {
  auto labels = std::make_unique<TypedImage<unsigned char>>(41, 41, 41, channels);
  labels->setSpacing(Eigen::Vector3d::Ones(), true);
  // Voxel 20 is the middle of 41, and at 1 mm spacing the index offset is the distance in
  // millimetres. A radius of 12 fills indices 8 to 32 along each axis; beyond 20 the sphere would
  // be cut off.
  for (int z = 0; z < 41; ++z)
    for (int y = 0; y < 41; ++y)
      for (int x = 0; x < 41; ++x)
        labels->at(x, y, z) = Eigen::Vector3d(x - 20, y - 20, z - 20).norm() <= radius ? 1 : 0;
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::move(labels)));
  // The modality is what makes this a label map: the same 8-bit pixels marked as CT are refused as
  // third input further down.
  set->setModality(DataModality::Label);
  set->setMatrix(translationMatrix(centre.x(), centre.y(), centre.z()));
  return set;
}

// Extent in millimetres of the CT that the settings tests share. Together with a convex sweep it
// passes the abdominal test; with a linear one it does not.
const Eigen::Vector3d abdomen(300, 250, 200);

TEST(SweepGlobalInitAlgorithmTest, PenaltiesAtConstructionFollowTheAbdominalTest) {
  auto ct = Testing::volumeOfExtent(abdomen, DataModality::CT);
  auto convex = Testing::convexSweep(3);
  auto linear = Testing::linearSweep(40, 60, 3);
  const GlobalInit onConvex(*convex, *ct, nullptr);
  // The CT is the same in both halves, so the difference in the beam-angle default comes from the
  // sweep geometry alone.
  EXPECT_TRUE(onConvex.penaltyEnabled(GlobalInit::BeamAngle));
  EXPECT_FALSE(onConvex.penaltyEnabled(GlobalInit::LandmarkDistance));
  for (auto p : {GlobalInit::SkinDistance, GlobalInit::SkinAngle, GlobalInit::PredictionMap})
    EXPECT_TRUE(onConvex.penaltyEnabled(p));
  const GlobalInit onLinear(*linear, *ct, nullptr);
  EXPECT_FALSE(onLinear.penaltyEnabled(GlobalInit::BeamAngle));
  EXPECT_FALSE(onLinear.penaltyEnabled(GlobalInit::LandmarkDistance));
  // A range is filled in even for a penalty that starts disabled, so enabling it later needs no
  // further setting.
  EXPECT_EQ(onLinear.penaltyRange(GlobalInit::BeamAngle), 45.0);
  EXPECT_EQ(onLinear.penaltyRange(GlobalInit::SkinAngle), 50.0);
  EXPECT_EQ(onLinear.sweepPoints(), nullptr) << "points only with a third input";

  // A sweep without frames is turned away by the constructor itself, so no half-built object
  // exists that later calls would have to guard against.
  UltrasoundSweep empty;
  EXPECT_THROW(GlobalInit(empty, *ct, nullptr), std::runtime_error);
}

TEST(SweepGlobalInitAlgorithmTest, BeamAngleIsTheAngleOfTheImageYAxisToTheWorldYAxis) {
  auto ct = Testing::volumeOfExtent(abdomen, DataModality::CT);
  auto sweep = Testing::convexSweep(3);
  GlobalInit algorithm(*sweep, *ct, nullptr);
  std::vector<double> errors;
  // The rotations put the image y axis along world y (0 degrees), against it (180, a half turn
  // about x) and across it (90, once by the upright pose and once by a quarter turn about z that
  // takes y to x). The angle carries no sign.
  const struct {
    Eigen::Matrix3d rotation;
    double angle;
  } cases[] = {{Eigen::Matrix3d::Identity(), 0.0},
               {Eigen::Vector3d(1, -1, -1).asDiagonal().toDenseMatrix(), 180.0},
               {Testing::uprightRotation(), 90.0},
               {Eigen::AngleAxisd(-std::numbers::pi / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix(), 90.0}};
  for (const auto& c : cases) {
    orientSweep(*sweep, c.rotation);
    algorithm.evaluateError(errors);
    // The vector has one entry for each penalty and is indexed by the enum, so its size is
    // asserted before an element is read.
    ASSERT_EQ(errors.size(), 5u);
    EXPECT_NEAR(errors[GlobalInit::BeamAngle], c.angle, 1e-6);
  }

  // Nothing enabled (or available): five zeros.
  algorithm.setPenaltyEnabled(GlobalInit::BeamAngle, false);
  algorithm.evaluateError(errors);
  // A term that is switched off or has no source still keeps its place as a zero, so the indices
  // of the others stay valid.
  EXPECT_EQ(errors, std::vector<double>(5, 0.0));
}

TEST(SweepGlobalInitAlgorithmTest, PenalizeEvaluatesOnceAndHandsThoseErrorsOut) {
  auto ct = Testing::volumeOfExtent(abdomen, DataModality::CT);
  auto sweep = Testing::convexSweep(3);
  GlobalInit algorithm(*sweep, *ct, nullptr);
  orientSweep(*sweep, Eigen::Matrix3d::Identity());

  // The error of 500 is far out of range, yet a negative value passes through unchanged; dividing
  // it would bring a failed similarity closer to zero and make it look better.
  EXPECT_EQ(algorithm.penalize(-1.0, {0, 500, 0, 0, 0}), -1.0) << "a failed similarity stays what it is";
  EXPECT_EQ(algorithm.penalize(2.0, {0, 10, 0, 0, 0}), 2.0) << "within range, no penalty";
  // The range for this entry is 45 degrees. An error of 10 stays below it and costs nothing; 90 is
  // 90 / 45 = 2 times the range, so 2.0 becomes 1.0.
  EXPECT_NEAR(algorithm.penalize(2.0, {0, 90, 0, 0, 0}), 1.0, 1e-12) << "twice the range halves the value";

  // penalize(v, {}) evaluates now (beam angle 0) ...
  EXPECT_EQ(algorithm.penalize(2.0, {}), 2.0);
  // The sweep is turned between penalize and the next evaluation, so old and new errors differ (0
  // against 90 degrees) and the test can tell which ones are handed out.
  orientSweep(*sweep, Testing::uprightRotation());
  std::vector<double> errors;
  algorithm.evaluateError(errors);
  EXPECT_EQ(errors[GlobalInit::BeamAngle], 0.0) << "the next evaluation hands out the errors penalize used";
  // The stored errors are good for one reading. This second call has nothing stored left and
  // measures the present pose.
  algorithm.evaluateError(errors);
  EXPECT_NEAR(errors[GlobalInit::BeamAngle], 90.0, 1e-6) << "the one after that measures again";
  EXPECT_EQ(algorithm.lastErrors(), errors);
}

TEST(SweepGlobalInitAlgorithmTest, PenaltySettingsRefuseBadIndicesAndNegativeRanges) {
  auto ct = Testing::volumeOfExtent(abdomen, DataModality::CT);
  auto sweep = Testing::convexSweep(3);
  GlobalInit algorithm(*sweep, *ct, nullptr);
  Log::Capture log;
  // A refused range leaves the old one in place: the beam angle keeps its 45.
  algorithm.setPenaltyRange(GlobalInit::BeamAngle, -5);
  algorithm.setPenaltyRange(static_cast<GlobalInit::Penalty>(7), 5);
  algorithm.setPenaltyEnabled(static_cast<GlobalInit::Penalty>(-1), true);
  EXPECT_EQ(algorithm.penaltyRange(GlobalInit::BeamAngle), 45.0);
  EXPECT_EQ(log.count(Log::Warning, GlobalInit::logCategory, "Negative penalty range provided, ignoring"), 1u);
  EXPECT_EQ(log.count(Log::Warning, GlobalInit::logCategory, "Could not set range for penalty 7, invalid index"), 1u);
  EXPECT_EQ(log.count(Log::Warning, GlobalInit::logCategory, "Could not toggle penalty -1, invalid index"), 1u);
  // The getters take the same bad index and answer with false and 0.0 instead of reaching past the
  // end of the settings.
  EXPECT_FALSE(algorithm.penaltyEnabled(static_cast<GlobalInit::Penalty>(7)));
  EXPECT_EQ(algorithm.penaltyRange(static_cast<GlobalInit::Penalty>(7)), 0.0);
  // A valid range set after the refusals must still get through.
  algorithm.setPenaltyRange(GlobalInit::SkinDistance, 12);
  EXPECT_EQ(algorithm.penaltyRange(GlobalInit::SkinDistance), 12.0);

  // After a prediction-map run the range is the cost plus the cost clamped to 1..10.
  EXPECT_NEAR(GlobalInit::predictionMapRange(0.4), 1.4, 1e-12);
  // The cost added on top is raised to at least 1 and cut at 10: 0.4 + 1 = 1.4, 3 + 3 = 6 and 25 +
  // 10 = 35. The range is thus larger than the cost itself, so the pose just found is not
  // penalised by its own term.
  EXPECT_NEAR(GlobalInit::predictionMapRange(3), 6.0, 1e-12);
  EXPECT_NEAR(GlobalInit::predictionMapRange(25), 35.0, 1e-12);
}

TEST(SweepGlobalInitAlgorithmTest, ChoosesItsInputs) {
  auto ct = Testing::volumeOfExtent(abdomen, DataModality::CT);
  auto sweep = Testing::linearSweep(40, 60, 3);
  auto labels = labelSphere(Eigen::Vector3d::Zero(), 10);
  // Same pixels as the label map, but marked as CT, so only the modality can separate the two.
  auto byteCt = labelSphere(Eigen::Vector3d::Zero(), 10);
  byteCt->setModality(DataModality::CT);
  auto floatMap = Testing::volumeOfExtent(Eigen::Vector3d(40, 40, 40), DataModality::None);
  // The helper's image is swapped for a float one because a third input without the label modality
  // counts as a distance map only with float pixels.
  floatMap->replace(0, std::make_shared<SharedImage>(std::make_unique<TypedImage<float>>(4, 4, 4)));
  auto us = Testing::volumeOfExtent(Eigen::Vector3d(40, 40, 40), DataModality::Ultrasound);

  EXPECT_TRUE(GlobalInit::createCompatible(DataList{sweep.get(), ct.get()}, nullptr));
  EXPECT_TRUE(GlobalInit::createCompatible(DataList{sweep.get(), us.get()}, nullptr));
  EXPECT_TRUE(GlobalInit::createCompatible(DataList{sweep.get(), ct.get(), labels.get()}, nullptr));
  EXPECT_TRUE(GlobalInit::createCompatible(DataList{floatMap.get(), sweep.get(), ct.get()}, nullptr));
  EXPECT_FALSE(GlobalInit::createCompatible(DataList{sweep.get(), ct.get(), byteCt.get()}, nullptr))
      << "a UBYTE CT volume is no label map";
  EXPECT_FALSE(GlobalInit::createCompatible(DataList{sweep.get()}, nullptr));
  EXPECT_FALSE(GlobalInit::createCompatible(DataList{ct.get(), labels.get()}, nullptr)) << "no sweep";

  Algorithm* created = nullptr;
  // The label map stands before the CT in the list, so the checks below show that the roles come
  // from the data and not from the position.
  ASSERT_TRUE(GlobalInit::createCompatible(DataList{sweep.get(), labels.get(), ct.get()}, &created));
  std::unique_ptr<Algorithm> owned(created);
  auto* algorithm = dynamic_cast<GlobalInit*>(created);
  ASSERT_NE(algorithm, nullptr);
  EXPECT_EQ(&algorithm->volume(), ct.get());
  EXPECT_EQ(algorithm->thirdImageSet(), labels.get());
  ASSERT_NE(algorithm->sweepPoints(), nullptr);
  // The points are kept with the sweep under this name, so asking the sweep for them gives the
  // very same object, and points placed there reach the algorithm.
  EXPECT_EQ(algorithm->sweepPoints(), &PointsOnImage::getOrCreate(*sweep, "SweepGlobalInit"));
}

TEST(SweepGlobalInitAlgorithmTest, PointsOnALabelSphereAreAtLandmarkDistanceNearZero) {
  // Upright frames 1 mm apart along world y: frame 2 cuts the sphere about (0, 2, 0) through its centre.
  auto sweep = Testing::linearSweep(40, 60, 5);
  auto ct = Testing::volumeOfExtent(Eigen::Vector3d(100, 100, 100), DataModality::CT);
  // Centred at y = 2, the sphere is met by frame 2 in its largest circle, of radius 12. Any other
  // frame would cut a smaller circle and the distances below would not hold.
  auto labels = labelSphere(Eigen::Vector3d(0, 2, 0), 12);
  GlobalInit algorithm(*sweep, *ct, labels.get());
  EXPECT_FALSE(algorithm.penaltyAvailable(GlobalInit::LandmarkDistance)) << "no map before the first computation";
  // The landmark term is off by default and has to be enabled by hand; compute() then turns the
  // labels into the distance map it reads.
  algorithm.setPenaltyEnabled(GlobalInit::LandmarkDistance, true);
  algorithm.compute();
  ASSERT_EQ(algorithm.status(), 0);
  EXPECT_TRUE(algorithm.penaltyAvailable(GlobalInit::LandmarkDistance));

  PointsOnImage& points = *algorithm.sweepPoints();
  // Nine points about 40 degrees apart on the circle of radius 12 in frame 2, all on the sphere's
  // surface. The labels are sampled at 1 mm, which is why the distance is near zero and not
  // exactly zero.
  for (double angle = 0; angle < 6.2; angle += 0.7)
    points.addImagePoint(Eigen::Vector3d(12 * std::cos(angle), 12 * std::sin(angle), 0), 2);
  EXPECT_LT(algorithm.computeErrors()[GlobalInit::LandmarkDistance], 1.0) << "within a voxel of the surface";

  // 5 mm outside the sphere.
  points.clear();
  // The point lies 17 mm from the centre of a sphere of radius 12, hence 17 - 12 = 5 mm outside,
  // give or take a voxel.
  points.addImagePoint(Eigen::Vector3d(17, 0, 0), 2);
  EXPECT_NEAR(algorithm.computeErrors()[GlobalInit::LandmarkDistance], 5.0, 1.0);

  // The distance map goes out with takeOutput; then the landmark term has no source.
  OwningDataList out = algorithm.takeOutput();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(algorithm.penaltyAvailable(GlobalInit::LandmarkDistance));
  bool called = false;
  // The callback writes to a local variable through a reference, so it must not be called after
  // this test ends. Its value of 3.5 is passed on as it is, without any scaling.
  algorithm.setLandmarkSource([&called] {
    called = true;
    return 3.5;
  });
  EXPECT_EQ(algorithm.computeErrors()[GlobalInit::LandmarkDistance], 3.5) << "the point correspondences take over";
  EXPECT_TRUE(called);
}

TEST(SweepGlobalInitAlgorithmTest, AMultiChannelLabelMapIsRefused) {
  auto sweep = Testing::linearSweep(40, 60, 5);
  auto ct = Testing::volumeOfExtent(Eigen::Vector3d(100, 100, 100), DataModality::CT);
  // Three channels leave open which one holds the labels, so the run has to stop with an input
  // error and leave no map behind.
  auto labels = labelSphere(Eigen::Vector3d(0, 2, 0), 12, 3);
  GlobalInit algorithm(*sweep, *ct, labels.get());
  Log::Capture log;
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
  EXPECT_EQ(log.count(Log::Error, GlobalInit::logCategory, "The label map must have exactly one channel"), 1u);
  EXPECT_FALSE(algorithm.penaltyAvailable(GlobalInit::LandmarkDistance));
}

TEST(SweepGlobalInitAlgorithmTest, AFloatDistanceMapIsUsedAsItIsUnlessItHoldsNoNumbers) {
  auto sweep = Testing::linearSweep(40, 60, 5);
  auto ct = Testing::volumeOfExtent(Eigen::Vector3d(100, 100, 100), DataModality::CT);
  auto image = std::make_unique<TypedImage<float>>(20, 20, 20);
  image->setSpacing(Eigen::Vector3d::Ones(), true);
  // A constant map makes the expected value independent of where the point falls and of the
  // interpolation: the mean distance is 7 anywhere inside. A map recomputed from these pixels
  // would give something else.
  image->fill(7.0f);
  auto map = std::make_unique<SharedImageSet>();
  map->add(std::make_shared<SharedImage>(std::move(image)));
  GlobalInit algorithm(*sweep, *ct, map.get());
  algorithm.setPenaltyEnabled(GlobalInit::LandmarkDistance, true);
  algorithm.sweepPoints()->addImagePoint(Eigen::Vector3d(1, 1, 0), 2);
  algorithm.compute();
  ASSERT_EQ(algorithm.status(), 0);
  EXPECT_NEAR(algorithm.computeErrors()[GlobalInit::LandmarkDistance], 7.0, 1e-6);

  // One bad voxel out of 8000 is enough for a refusal. The map is changed after a successful run,
  // so the second compute must look at the pixels again and not rely on the first check.
  static_cast<TypedImage<float>*>(map->mem(0))->at(3, 4, 5) = std::numeric_limits<float>::quiet_NaN();
  Log::Capture log;
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
  EXPECT_TRUE(log.contains("The distance map must have one channel of finite distances"));
}

TEST(SweepGlobalInitAlgorithmTest, MissingOutsidePluginsFailTheirStep) {
  auto ct = Testing::volumeOfExtent(abdomen, DataModality::CT);
  auto sweep = Testing::convexSweep(3);
  GlobalInit algorithm(*sweep, *ct, nullptr);
  EXPECT_FALSE(algorithm.hasKeypointsRegistration());
  EXPECT_FALSE(algorithm.hasSliceOrientationEstimation());
  Log::Capture log;
  // The switch can be set without the plugin; the missing step is noticed in compute(), which
  // fails instead of skipping it silently.
  algorithm.useKeypoints.setValue(true);
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), Algorithm::Error);
  EXPECT_TRUE(log.contains(
      "The necessary plugin for keypoint registration is unavailable. No global registration was deployed."));
  // Keypoints must go off before the second half, because that step runs alone and would fail
  // first with its own message.
  algorithm.useKeypoints.setValue(false);
  algorithm.useSliceOrientation.setValue(true);
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), Algorithm::Error);
  EXPECT_TRUE(log.contains("The necessary plugin for slice orientation estimation is unavailable. No global "
                           "registration was deployed."));
}

TEST(SweepGlobalInitAlgorithmTest, OutsideStepsRunWhereThePluginsAreInstalled) {
  // Installs outside algorithms that move the sweep by 5 mm along x, for as long as this object
  // lives.
  Testing::WithOutsidePlugins plugins(5.0);
  auto ct = Testing::volumeOfExtent(abdomen, DataModality::CT);
  auto sweep = Testing::convexSweep(3);
  GlobalInit algorithm(*sweep, *ct, nullptr);
  EXPECT_TRUE(algorithm.hasKeypointsRegistration());
  int announced = 0;
  // The counter is captured by reference and the connection is not undone here; the sweep is
  // declared after it in this test's scope only in use, so keep both in the same scope.
  sweep->signalTransformationChanged.connect([&announced](Data*) { ++announced; });

  // Keypoints run alone: the prediction-map switch has no effect.
  const double x0 = sweep->matrix(0)(0, 3);
  algorithm.useKeypoints.setValue(true);
  algorithm.usePredMap.setValue(true);
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), 0);
  EXPECT_NEAR(sweep->matrix(0)(0, 3), x0 + 5.0, 1e-9);
  // The null pointer shows that the prediction-map step was not even started, although its switch
  // is on.
  EXPECT_EQ(algorithm.predictionMapRegistration(), nullptr);
  EXPECT_GT(announced, 0) << "observers learn of the new pose";

  // The outside algorithms' settings travel in their sub-blocks.
  Properties saved;
  algorithm.configuration(&saved);
  EXPECT_NE(saved.subProperties("Keypoints Algorithm"), nullptr);
  // Only the keypoint step has been used so far, so the slice orientation has no settings to save
  // and gets no block.
  EXPECT_EQ(saved.subProperties("Slice Orientation Algorithm"), nullptr);
  EXPECT_TRUE(saved.param<bool>("useKeypoints"));

  // The prediction-map switch goes off as well: it had no effect beside keypoints, but here the
  // orientation step is to be tested by itself.
  algorithm.useKeypoints.setValue(false);
  algorithm.usePredMap.setValue(false);
  algorithm.useSliceOrientation.setValue(true);
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), 0);
  // The second step starts from the pose the first one left, so the shifts add up: 5 + 5 = 10 mm.
  EXPECT_NEAR(sweep->matrix(0)(0, 3), x0 + 10.0, 1e-9);

  // A second set of plugins is installed while the first is still alive, so two factories can now
  // answer.
  Testing::WithOutsidePlugins failing(0.0, 7);
  GlobalInit another(*sweep, *ct, nullptr);
  Properties withBlock;
  withBlock.addSubProperties("Slice Orientation Algorithm");
  another.configure(&withBlock);  // the first factory answers: the working stand-in
  another.useSliceOrientation.setValue(true);
  another.compute();
  EXPECT_EQ(another.status(), 0);
}

TEST(SweepGlobalInitAlgorithmTest, AttachesToARegistrationAsItsPenaltyAndLetsGoWhenGone) {
  auto ct = Testing::volumeOfExtent(abdomen, DataModality::CT);
  auto sweep = Testing::convexSweep(3);
  // Declared outside the block so that it outlives the algorithm attached to it, and its pointer
  // can be checked after the algorithm is gone.
  Testing::PenalizedRegistration registration;
  {
    GlobalInit algorithm(*sweep, *ct, nullptr);
    algorithm.setRegistrationAlgorithm(&registration);
    EXPECT_EQ(registration.penalty(), &algorithm);
    // The registration's latest evaluation is what computeErrors reports.
    registration.penalty()->penalize(1.0, {});
    const std::vector<double> seen = algorithm.lastErrors();
    // The sweep is turned without another evaluation, so equal errors mean they are those of the
    // registration's last evaluation and not a new measurement.
    orientSweep(*sweep, Eigen::Matrix3d::Identity());
    EXPECT_EQ(algorithm.computeErrors(), seen);
    algorithm.setRegistrationAlgorithm(nullptr);
    EXPECT_EQ(registration.penalty(), nullptr);
    // Attached again so that the destructor at the end of the block has a link to cut.
    algorithm.setRegistrationAlgorithm(&registration);
  }
  EXPECT_EQ(registration.penalty(), nullptr) << "a dead penalty is never consulted";

  // Now the other way round: the algorithm outlives the registration, must forget it, and answers
  // computeErrors by itself with the usual five terms.
  GlobalInit algorithm(*sweep, *ct, nullptr);
  {
    Testing::PenalizedRegistration shortLived;
    algorithm.setRegistrationAlgorithm(&shortLived);
  }
  EXPECT_EQ(algorithm.computeErrors().size(), 5u) << "a dead registration is never asked";
}

}  // namespace
}  // namespace Velkaron::US

namespace Velkaron::US {
namespace {

using Testing::PhantomPair;

/// The phantom sweep cut 15 mm deeper (clear of the skin, whose edge the ultrasound does not
/// show here), then moved by (3, 0, -2) mm off the CT it was cut from.
struct ShiftedPhantom {
  Testing::PhantomPair pair = Testing::makePhantomPair(false, 21);
  Eigen::Matrix4d truth;
  ShiftedPhantom() {
    UltrasoundSweep& sweep = *pair.sweep;
    // Moving the sweep leaves its pixels as they were, so the loop below draws each frame anew
    // from the phantom at its deeper pose.
    sweep.setRegistration(translationMatrix(0, 15, 0) * sweep.registration());
    for (int f = 0; f < sweep.size(); ++f) {
      auto& frame = static_cast<TypedImage<float>&>(*sweep.get(f)->mem());
      for (int y = 0; y < frame.height(); ++y)
        for (int x = 0; x < frame.width(); ++x) {
          const Eigen::Vector3d p = frame.descriptor().pixelToImage(Eigen::Vector3d(x, y, 0));
          frame.at(x, y) = static_cast<float>(PhantomPair::value((sweep.matrix(f) * p.homogeneous()).head<3>()));
        }
    }
    // Recorded after the redraw and before the shift: this is the pose at which frame 0 matches
    // the CT.
    truth = sweep.matrix(0);
    // The shift is sqrt(9 + 4) = 3.6 mm long, more than the 2 mm the recovery test allows, so a
    // sweep that is left where it is cannot pass.
    sweep.setRegistration(translationMatrix(3, 0, -2) * sweep.registration());
  }
};

/// The prediction-map step compounds the sweep on the GPU.
class SweepGlobalInitPredictionMapTest : public Testing::PluginShadersTest {};

TEST_F(SweepGlobalInitPredictionMapTest, PutsTheSweepBackOnTheVolume) {
  for (bool usIsMoving : {true, false}) {
    SCOPED_TRACE(usIsMoving ? "the sweep moves" : "the volume moves");
    // Built anew in each pass, since the run changes the pose of either the sweep or the volume.
    ShiftedPhantom phantom;
    UltrasoundSweep& sweep = *phantom.pair.sweep;
    SharedImageSet& ct = *phantom.pair.volume;
    const Eigen::Matrix4d shifted = sweep.matrix(0);
    GlobalInit algorithm(sweep, ct, nullptr);
    algorithm.usePredMap.setValue(true);
    algorithm.usIsMoving.setValue(usIsMoving);
    algorithm.usePredMapTranslationOnly.setValue(true);  // the phantom holds too little to fix rotations
    algorithm.compute();
    ASSERT_EQ(algorithm.status(), 0);
    ASSERT_NE(algorithm.predictionMapRegistration(), nullptr);
    EXPECT_TRUE(algorithm.penaltyAvailable(GlobalInit::PredictionMap));

    // Where the sweep now lies relative to the CT.
    const Eigen::Matrix4d relative = ct.matrixFromWorld(0) * sweep.matrix(0);
    EXPECT_LT((relative.block<3, 1>(0, 3) - phantom.truth.block<3, 1>(0, 3)).norm(), 2.0) << relative;
    if (!usIsMoving) {
      // When the volume moves, the sweep must still have its shifted pose; the correction then has
      // to sit in the volume's matrix.
      EXPECT_TRUE(Velkaron::Test::matricesNear(sweep.matrix(0), shifted, 1e-6)) << "the sweep keeps its pose";
    }
    // Called without parameters, this gives the cost at the pose the search ended with, from which
    // both the range and the current error term are checked.
    const double cost = algorithm.predictionMapRegistration()->evaluate(0, nullptr, nullptr);
    EXPECT_NEAR(algorithm.penaltyRange(GlobalInit::PredictionMap), GlobalInit::predictionMapRange(cost), 1e-9);
    EXPECT_NEAR(algorithm.computeErrors()[GlobalInit::PredictionMap], cost, 1e-9);

    // The step runs once; the maps go out with takeOutput.
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), 0);
    EXPECT_EQ(algorithm.takeOutput().size(), 2u);
  }
}

TEST_F(SweepGlobalInitPredictionMapTest, TheReportCountsTheEvaluationsTheProgressLineEndedWith) {
  ShiftedPhantom phantom;
  GlobalInit algorithm(*phantom.pair.sweep, *phantom.pair.volume, nullptr);
  algorithm.usePredMap.setValue(true);
  algorithm.usePredMapTranslationOnly.setValue(true);
  Testing::FinalTaskLines progress;
  // Both listeners are set up before compute(): one collects the final progress lines, the other
  // the log, and the test compares the figures in the two.
  algorithm.setProgress(&progress);
  Log::Capture log;
  algorithm.compute();
  ASSERT_EQ(algorithm.status(), 0);

  std::vector<std::string> logged;
  for (const Log::Entry& entry : log.entries())
    logged.push_back(entry.message);
  const int shown = Testing::evaluationsIn(progress.lines, "Registering prediction maps");
  const int reported = Testing::evaluationsIn(logged, "Global initialization result");
  // Guards the comparison: if neither text held a count, both figures could agree without saying
  // anything.
  ASSERT_GT(shown, 0) << ::testing::PrintToString(progress.lines);
  EXPECT_EQ(reported, shown);
  EXPECT_EQ(algorithm.predictionMapRegistration()->evaluations(), shown);
  // The line's time is the search's, which the report gives beside the whole run's (the
  // compounding and the prediction maps before it).
  const std::string seconds = Testing::figureIn(progress.lines, "Registering prediction maps", ", ([0-9.]+ s)$");
  // For the same reason as the count above, since two empty strings would be equal too.
  EXPECT_FALSE(seconds.empty()) << ::testing::PrintToString(progress.lines);
  // The times are compared as text, so both places must show the same measured time with the same
  // rounding.
  EXPECT_EQ(Testing::figureIn(logged, "Global initialization result", "evaluations in ([0-9.]+ s);"), seconds);
}

TEST_F(SweepGlobalInitPredictionMapTest, FailsWithoutCompoundedSweep) {
  auto pair = Testing::makePhantomPair();
  // Selects frame 0 alone. Compounding then has too few frames, which makes the step fail before
  // any registration is created.
  Selection one;
  one.setSelected(0, true);
  pair.sweep->setSelection(one);  // compounding needs two frames
  GlobalInit algorithm(*pair.sweep, *pair.volume, nullptr);
  algorithm.usePredMap.setValue(true);
  Log::Capture log;
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), Algorithm::Error);
  EXPECT_EQ(log.count(Log::Error, GlobalInit::logCategory,
                      "The sweep could not be compounded for the prediction-map registration"),
            1u);
  // A failed step must not leave a registration object behind, because callers take a non-null
  // pointer as a sign that the step has run.
  EXPECT_EQ(algorithm.predictionMapRegistration(), nullptr);
}

}  // namespace
}  // namespace Velkaron::US
