// Slice-to-volume registration: which data it takes, its parameter vector in every mode, the
// penalty gate, its keys, and the recovery of a known misplacement of a sweep cut from a CT.
#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/GatingMetadata.h"
#include "sdk/reg/ErrorFunction.h"
#include "sdk/reg/WorstScore.h"
#include "sdk/reg/OptimizerNL.h"
#include "tests/support/PhantomPair.h"
#include "tests/us/compounding/PluginShadersTest.h"
#include "us/motion/SweepMotion.h"
#include "us/registration/GlProbeDeformation.h"
#include "us/registration/SliceToVolumeRegistrationAlgorithm.h"
#include "us/simulation/GlUltrasoundSimulation.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <memory>
#include <numbers>
#include <ostream>

namespace Velkaron::US::Testing {
namespace {

using Velkaron::Testing::makePhantomPair;
using Velkaron::Testing::PhantomPair;

// A fresh phantom pair is built for each test, because the tests move the sweep, attach
// deformations to the volume and overwrite frames; shared data would make them depend on their
// order.
class SliceToVolumeRegistrationTest : public PluginShadersTest {
protected:
  void SetUp() override {
    PluginShadersTest::SetUp();
    pair = makePhantomPair();
  }
  PhantomPair pair;
};

/// A penalty of fixed value: the gate of every evaluation.
class ConstantPenalty : public ErrorFunction {
public:
  explicit ConstantPenalty(double factor) : m_factor(factor) {}
  void evaluateError(std::vector<double>& errors) override { errors = {0.0}; }
  // Scales the score and ignores the errors, so the factor alone decides the outcome: 1.0 lets a
  // score through unchanged, 0 and -1 give a result that is not positive, and a NaN factor makes
  // the product NaN.
  double penalize(double value, const std::vector<double>&) override {
    ++calls;
    return value * m_factor;
  }
  int calls = 0;

private:
  double m_factor;
};

// Builds a one-image set of 8 x 8 x 8 voxels for the input checks, which look at pixel type and
// modality. Float gives a float image; any other type falls through to 16-bit integers. The voxels
// are not filled in here.
std::unique_ptr<SharedImageSet> volumeOf(PixelType type, Data::Modality modality) {
  auto set = std::make_unique<SharedImageSet>();
  std::unique_ptr<MemImage> image;
  if (type == PixelType::Float)
    image = std::make_unique<TypedImage<float>>(8, 8, 8);
  else
    image = std::make_unique<TypedImage<int16_t>>(8, 8, 8);
  set->add(std::make_shared<SharedImage>(std::move(image)));
  set->setModality(modality);
  return set;
}

TEST_F(SliceToVolumeRegistrationTest, TakesASweepAndOneVolumeOrAVolumeAndAFloatDistance) {
  auto shortCt = volumeOf(PixelType::Short, Data::Modality::CT);
  auto otherShort = volumeOf(PixelType::Short, Data::Modality::CT);
  auto distance = volumeOf(PixelType::Float, Data::Modality::None);
  auto usVolume = volumeOf(PixelType::Short, Data::Modality::Ultrasound);

  Algorithm* created = nullptr;
  // With a pointer to fill, createCompatible also builds the algorithm and the caller owns it,
  // hence the unique_ptr that takes it over at once. The refusals further down pass nullptr
  // because they only need the answer.
  ASSERT_TRUE(SliceToVolumeRegistrationAlgorithm::createCompatible(DataList{pair.sweep.get(), pair.volume.get()}, &created));
  std::unique_ptr<Algorithm> ct(created);
  EXPECT_EQ(static_cast<SliceToVolumeRegistrationAlgorithm*>(ct.get())->similarityMeasure(), 4) << "LC2 for CT";

  ASSERT_TRUE(SliceToVolumeRegistrationAlgorithm::createCompatible(DataList{pair.sweep.get(), usVolume.get()}, &created));
  std::unique_ptr<Algorithm> us(created);
  EXPECT_EQ(static_cast<SliceToVolumeRegistrationAlgorithm*>(us.get())->similarityMeasure(), 2) << "NCC for ultrasound";

  // The float one of two volumes is the distance volume, whichever place it has.
  ASSERT_TRUE(SliceToVolumeRegistrationAlgorithm::createCompatible(
      DataList{distance.get(), pair.sweep.get(), shortCt.get()}, &created));
  std::unique_ptr<Algorithm> withDistance(created);
  // The distance volume comes first in the list, so taking volumes in list order would pick the
  // wrong one here; the pixel type has to decide.
  EXPECT_EQ(static_cast<SliceToVolumeRegistrationAlgorithm*>(withDistance.get())->volume(), shortCt.get());

  // Neither of the two 16-bit volumes can be the distance volume, so the roles stay undecided and
  // the list is refused.
  EXPECT_FALSE(SliceToVolumeRegistrationAlgorithm::createCompatible(
      DataList{pair.sweep.get(), shortCt.get(), otherShort.get()}, nullptr));
  EXPECT_FALSE(SliceToVolumeRegistrationAlgorithm::createCompatible(DataList{pair.sweep.get()}, nullptr));
  EXPECT_FALSE(SliceToVolumeRegistrationAlgorithm::createCompatible(DataList{shortCt.get(), otherShort.get()}, nullptr));
}

TEST_F(SliceToVolumeRegistrationTest, DefaultOptimizerHas24ParametersAndFreesTheRigidOnes) {
  SliceToVolumeRegistrationAlgorithm reg(pair.volume.get(), pair.sweep.get());
  std::shared_ptr<Optimizer> optimizer = reg.createDefaultOptimizer();
  // The factory returns the base type; dimension, algorithm number and selection are read from the
  // concrete optimizer, and the assertion below stops the test before a null pointer is used.
  auto* nl = dynamic_cast<OptimizerNL*>(optimizer.get());
  ASSERT_TRUE(nl);
  EXPECT_EQ(nl->dimension(), 24);
  EXPECT_EQ(nl->algorithm(), 34);
  EXPECT_DOUBLE_EQ(nl->tolerance(), 0.01);
  // The selection holds one flag per parameter. Only entries 0 to 5, the rigid pose, are free; the
  // other 18 exist in the vector but stay fixed until someone selects them.
  std::vector<bool> firstSix(24, false);
  std::fill(firstSix.begin(), firstSix.begin() + 6, true);
  EXPECT_EQ(nl->selection(), firstSix);
  // The last three of the 24 entries are deformation, compression and gating offset, so they begin
  // at 24 - 3 = 21.
  EXPECT_EQ(reg.trailingIndex(24), 21);
}

TEST_F(SliceToVolumeRegistrationTest, DefaultVectorMovesTheSweepAndSetsDeformationCompressionAndGating) {
  SliceToVolumeRegistrationAlgorithm reg(pair.volume.get(), pair.sweep.get());
  reg.setOptimizer(reg.createDefaultOptimizer());
  // The reference state has to be recorded while the sweep is still in place: the pose entries act
  // as offsets from it, which is why x[0] = 4 must show up as a 4 mm difference and not as an
  // absolute position.
  reg.defineReferenceState();
  const Eigen::Matrix4d before = pair.sweep->matrix(5);
  std::vector<double> x(24, 0.0);
  x[0] = 4.0;
  // Distinct values in the three trailing entries make a swap visible: 30 must arrive as
  // deformation, 12 as compression and 0.25 as gating offset.
  x[21] = 30.0;
  x[22] = 12.0;
  x[23] = 0.25;
  reg.evaluate(24, x.data(), nullptr);
  EXPECT_NEAR(pair.sweep->matrix(5)(0, 3) - before(0, 3), 4.0, 1e-9);
  EXPECT_EQ(reg.deformation(), 30);
  EXPECT_EQ(reg.compression(), 12);
  // The evaluation itself attaches the gating metadata if the sweep has none, so its presence is
  // asserted before the offset is read through the pointer.
  ASSERT_TRUE(pair.sweep->components().get<GatingMetadata>());
  EXPECT_DOUBLE_EQ(pair.sweep->components().get<GatingMetadata>()->offset(), 0.25);
}

TEST_F(SliceToVolumeRegistrationTest, OtherModesReadTheirGroupsFromTheStart) {
  // Mode 32 with a 6-parameter motion and n = 8: the motion, then deformation and compression.
  SweepMotion motion(*pair.sweep);
  motion.setRigidMotion(true);
  // The layout below rests on this count: with 6 motion parameters, entries 6 and 7 of the 8 are
  // deformation and compression. Another count would shift both.
  ASSERT_EQ(motion.numberOfParameters(), 6);
  SliceToVolumeRegistrationAlgorithm reg(pair.volume.get(), pair.sweep.get());
  reg.setMotion(&motion);
  reg.defineReferenceState();
  reg.setOptimizationMode(SliceToVolumeRegistrationAlgorithm::SweepMotion);
  // Copied before the evaluation, since the motion parameters are checked as changes against this
  // reference: entry 0 must grow by 1 and entry 2 by 3.
  const std::vector<double> motionStart = reg.refMotionParameters;
  std::vector<double> x{1, 2, 3, 0, 0, 0, 40, 20};
  reg.evaluate(8, x.data(), nullptr);
  std::vector<double> after;
  motion.parameters(after);
  EXPECT_NEAR(after[0] - motionStart[0], 1.0, 1e-9);
  EXPECT_NEAR(after[2] - motionStart[2], 3.0, 1e-9);
  EXPECT_EQ(reg.deformation(), 40);
  EXPECT_EQ(reg.compression(), 20);
  EXPECT_FALSE(pair.sweep->components().get<GatingMetadata>()) << "no gating entry with n = 8";

  // Mode 1 with n = 5: too short for the rigid block; the trailing entries start at 0.
  SliceToVolumeRegistrationAlgorithm rigid(pair.volume.get(), pair.sweep.get());
  rigid.defineReferenceState();
  rigid.setOptimizationMode(SliceToVolumeRegistrationAlgorithm::Rigid);
  const Eigen::Matrix4d before = pair.sweep->matrix(0);
  // Five entries cannot hold the six rigid ones, so the pose is left alone and the trailing group
  // is read from index 0, not from 5 - 3 = 2. Deformation is therefore 10, compression 5 and the
  // gating offset 0.5.
  std::vector<double> y{10, 5, 0.5, 0, 0};
  rigid.evaluate(5, y.data(), nullptr);
  // Compared exactly, without a tolerance, because the pose must not have been written at all.
  EXPECT_EQ(pair.sweep->matrix(0), before);
  EXPECT_EQ(rigid.deformation(), 10);
  EXPECT_EQ(rigid.compression(), 5);
  EXPECT_DOUBLE_EQ(pair.sweep->components().get<GatingMetadata>()->offset(), 0.5);
}

TEST_F(SliceToVolumeRegistrationTest, RunStartsDeformationAndCompressionWhereTheCostReadsThem) {
  // A parametric deformation of the sweep adds its entries before the trailing ones; a run that
  // moves nothing must leave every state as it was: the sweep deformation's offsets start at 0.
  auto sweepDeformation = std::make_shared<GlProbeDeformation>();
  // One deformation object is shared by all frames, so its parameters enter the vector once and
  // not once per frame.
  for (int i = 0; i < pair.sweep->size(); ++i)
    pair.sweep->setDeformation(sweepDeformation, i);
  std::vector<double> sweepBefore;
  sweepDeformation->parameters(sweepBefore);
  SliceToVolumeRegistrationAlgorithm reg(pair.volume.get(), pair.sweep.get());
  // The volume's own probe compression carries the trailing entries.
  pair.volume->setDeformation(std::make_shared<GlProbeDeformation>(), -1);
  // The trailing deformation and compression must belong to the volume's probe, not to the one on
  // the sweep; otherwise the final comparison could not tell the two groups apart.
  ASSERT_NE(reg.defInstance(), sweepDeformation.get());
  reg.setDeformation(35);
  reg.setCompression(7);
  reg.defineReferenceState();
  // The sweep deformation contributes d entries, which lengthen the vector to 24 + d and push the
  // trailing group from 21 to 21 + d. The assertion makes sure there is a shift to test.
  const int d = static_cast<int>(reg.refDeformationParameters.size());
  ASSERT_GT(d, 0);
  auto optimizer = std::make_shared<OptimizerNL>(24 + d, 34);
  // With no parameter free, the run can only write back its own start vector. If 35 and 7 were
  // placed at the old index 21, the first of them would land in the sweep deformation's entries
  // and change it.
  optimizer->setSelection(std::vector<bool>(static_cast<size_t>(24 + d), false));  // nothing moves
  reg.setOptimizer(optimizer);
  EXPECT_EQ(reg.trailingIndex(24 + d), 21 + d);
  reg.compute();
  EXPECT_EQ(reg.status(), 0);
  EXPECT_EQ(reg.deformation(), 35);
  EXPECT_EQ(reg.compression(), 7);
  std::vector<double> sweepAfter;
  sweepDeformation->parameters(sweepAfter);
  // Exact equality is intended: the offsets start at 0 and nothing was free to move, so even a
  // small difference means a foreign value was written here.
  EXPECT_EQ(sweepAfter, sweepBefore);
}

TEST_F(SliceToVolumeRegistrationTest, PenaltyGateSkipsTheRenderingAndIsTheWorstScoreEitherWay) {
  SliceToVolumeRegistrationAlgorithm reg(pair.volume.get(), pair.sweep.get());
  reg.setOptimizer(reg.createDefaultOptimizer());
  std::vector<double> x(24, 0.0);
  // A ruled-out pose (a factor of 0 or below, or a landmark error that is no number) must rank
  // below every real score: below a negative NCC when maximised, above any SSD when minimised.
  for (const double factor : {-1.0, 0.0, std::nan("")}) {
    // Each factor is tried in both directions, since the worst score is a different value when
    // maximising and when minimising.
    for (const bool minimised : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "factor " << factor << (minimised ? ", SSD" : ", NCC"));
      ConstantPenalty gate(factor);
      reg.setPenalty(&gate);
      reg.setSimilarityMeasure(minimised ? 1 : 2);
      // The direction is set on the optimizer separately from the measure, and the two must agree:
      // measure 1 (SSD) is minimised, measure 2 (NCC) maximised.
      reg.optimizer()->setMinimize(minimised);
      const ScoreDirection direction = minimised ? ScoreDirection::Minimised : ScoreDirection::Maximised;
      // The equality also covers the NaN factor: NaN compares unequal to everything, so the gate
      // has to turn it into a proper number before it reaches the optimizer.
      EXPECT_EQ(reg.evaluate(24, x.data(), nullptr), WorstScore::in(direction));
      EXPECT_EQ(reg.lastValue, WorstScore::in(direction));
      // The registration lives through all six passes, so a single rendering in any earlier one
      // could leave a program behind; a null pointer here shows the gate acted before the
      // simulation.
      EXPECT_EQ(reg.simulation().currentProgram(), nullptr) << "nothing rendered";
      EXPECT_TRUE(WorstScore::ranksAbove(minimised ? 1e6 : -0.9, reg.lastValue, direction));
      // Detached by hand because the gate dies at the end of this pass. Release by destruction is
      // checked on its own below.
      reg.setPenalty(nullptr);
    }
  }

  {
    // This penalty goes out of scope while still attached, and the registration must drop its
    // pointer without being told to.
    ConstantPenalty dying(1.0);
    reg.setPenalty(&dying);
  }
  EXPECT_EQ(reg.penalty(), nullptr) << "a penalty that dies is forgotten";
}

TEST_F(SliceToVolumeRegistrationTest, MissingOptimizerFailsTheEvaluation) {
  SliceToVolumeRegistrationAlgorithm reg(pair.volume.get(), pair.sweep.get());
  // Capturing starts before the call, so the error message is recorded. The call is expected to
  // return 0.0 and set status 1 instead of dereferencing the absent optimizer.
  Log::Capture log;
  std::vector<double> x(24, 0.0);
  EXPECT_EQ(reg.evaluate(24, x.data(), nullptr), 0.0);
  EXPECT_EQ(reg.status(), 1);
  EXPECT_EQ(log.count(Log::Error, "", "Missing optimizer."), 1u);
}

TEST_F(SliceToVolumeRegistrationTest, ElevenKeysRoundTripAndCompressionAttachesAProbeDeformation) {
  SliceToVolumeRegistrationAlgorithm reg(pair.volume.get(), pair.sweep.get());
  Properties defaults;
  reg.configuration(&defaults);
  EXPECT_EQ(defaults.paramCount(), 11u);
  EXPECT_EQ(defaults.param<bool>("similarityGPU"), true);
  EXPECT_EQ(defaults.param<int>("similarityMeasure"), 4);
  EXPECT_EQ(defaults.param<int>("patchSize"), 9);
  EXPECT_EQ(defaults.param<int>("downsampling"), 2);
  EXPECT_EQ(defaults.param<bool>("singleFrame"), false) << "11 frames: below 80";
  EXPECT_FLOAT_EQ(defaults.param<float>("gain"), 0.5f);
  EXPECT_FLOAT_EQ(defaults.param<float>("deformation"), 0.5f);

  Properties changed;
  // All eleven keys get a value, most of them unlike the defaults checked above, so a key that is
  // not read back stands out.
  changed.setParam("similarityGPU", false);
  changed.setParam("similarityMeasure", 2);
  changed.setParam("patchSize", 5);
  changed.setParam("downsampling", 3);
  changed.setParam("debugOut", true);
  changed.setParam("singleFrame", true);
  changed.setParam("attenuation", 0.3f);
  changed.setParam("gain", 0.7f);
  changed.setParam("deformation", 0.4f);
  changed.setParam("compression", 0.2f);
  changed.setParam("mLModelFilePath", std::string("/models/sim.yaml"));
  // Precondition for the check below: the volume carries no deformation yet, so a probe found
  // afterwards was attached by configure.
  ASSERT_FALSE(pair.volume->deformation(-1));
  reg.configure(&changed);
  auto* probe = dynamic_cast<GlProbeDeformation*>(pair.volume->deformation(-1).get());
  ASSERT_TRUE(probe) << "\"compression\" 0.2 attaches a probe deformation to the volume";
  std::vector<double> p;
  probe->parameters(p);
  // The keys hold fractions and the probe holds percentages: "compression" 0.2 becomes p[0] = 20
  // and "deformation" 0.4 becomes p[1] = 40. The tolerance absorbs the rounding of the float
  // values.
  EXPECT_NEAR(p[0], 20.0, 1e-4);
  EXPECT_NEAR(p[1], 40.0, 1e-4);

  Properties written;
  reg.configuration(&written);
  // A second object reads what the first one wrote and writes it again, so a key lost in either
  // direction shows up as a difference.
  SliceToVolumeRegistrationAlgorithm fresh(pair.volume.get(), pair.sweep.get());
  fresh.configure(&written);
  Properties again;
  fresh.configuration(&again);
  // Comparing the text lets one loop handle bool, int, float and string keys alike.
  for (const std::string& key : changed.paramNames())
    EXPECT_EQ(again.paramText(key), written.paramText(key)) << key;
  // Equal texts would also result if both objects ignored their input, so a few values are checked
  // against what was set; the attenuation key 0.3 must read back as 30.
  EXPECT_EQ(written.param<int>("downsampling"), 3);
  EXPECT_EQ(fresh.mLModelFilePath(), "/models/sim.yaml");
  EXPECT_TRUE(fresh.singleFrame());
  EXPECT_EQ(fresh.attenuation(), 30);
}

// -- recovery ------------------------------------------------------------------------------------

struct RecoveryCase {
  // Becomes the last part of the test's name through the generator at the end, so it must be
  // unique and hold only letters and digits or GoogleTest rejects it.
  const char* name;
  int measure;
  bool gpu;
};

// GoogleTest finds this by argument type and prints the case's name in failures instead of the raw
// bytes of the struct.
void PrintTo(const RecoveryCase& c, std::ostream* out) { *out << c.name; }

class SliceToVolumeRecoveryTest : public SliceToVolumeRegistrationTest,
                                  public ::testing::WithParamInterface<RecoveryCase> {};

/// Blobs of different strength spread over the region the phantom sweep covers (x within
/// 20 mm, y from -60 to 0, z within 10 mm): every pose of the sweep sees a pattern of its own.
double blobPhantom(const Eigen::Vector3d& p) {
  struct Blob {
    Eigen::Vector3d centre;
    double amplitude;
  };
  static const Blob blobs[] = {{{-12, -45, -5}, 90}, {{10, -40, 4}, 60}, {{0, -20, -8}, 120},
                               {{15, -15, 6}, 70}, {{-15, -25, 8}, 100}, {{5, -52, 0}, 80}};
  double value = 20.0;
  // Each blob is a Gaussian with a standard deviation of 6 mm (36 is its square). The strongest
  // adds 120 at its centre and about 73 at 6 mm distance, on top of the constant background of 20.
  for (const Blob& blob : blobs)
    value += blob.amplitude * std::exp(-(p - blob.centre).squaredNorm() / (2.0 * 36.0));
  return value;
}

/// Replaces every frame of the sweep by what the simulation extracts from the volume in its
/// plane for `measure`: the sweep as that measure sees the volume at the true poses.
void renderFramesFromVolume(SharedImageSet& volume, UltrasoundSweep& sweep, int measure) {
  GlUltrasoundSimulation simulation(&volume, &sweep);
  simulation.setSimilarityMeasure(measure);
  // No downsampling, so the rendered image has the frame's size and can be copied pixel by pixel;
  // the size assertions below guard that copy.
  simulation.setDownsampling(1);
  simulation.multiFrame = false;
  for (int i = 0; i < sweep.size(); ++i) {
    // In single-frame mode the simulation renders the frame in focus, so the focus has to move
    // before each compute.
    sweep.setFocus(i);
    simulation.compute();
    const MemImage* rendered = simulation.resultImage()->mem();
    auto* frame = dynamic_cast<TypedImage<float>*>(sweep.get(i)->mem());
    // A failed assertion leaves only this helper, which must return void for that; the calling
    // test is marked as failed but goes on.
    ASSERT_TRUE(rendered && frame);
    ASSERT_EQ(rendered->width(), frame->width());
    ASSERT_EQ(rendered->height(), frame->height());
    for (int y = 0; y < frame->height(); ++y)
      for (int x = 0; x < frame->width(); ++x)
        frame->at(x, y) = static_cast<float>(rendered->valueAsDouble(x, y));
    // The pixels were changed directly in memory, so the image must be told that its other copies
    // are out of date.
    sweep.get(i)->setDirtyMem();
  }
  sweep.setFocus(0);
}

/// The blob phantom as a 1 mm CT volume about the origin, and the pair's sweep showing it.
void drawBlobPhantom(PhantomPair& pair) {
  auto image = std::make_unique<TypedImage<float>>(100, 140, 60);
  // With 1 mm voxels the volume spans 100 x 140 x 60 mm, so the blob centres, at most 15, 52 and 8
  // mm from the origin along the axes, lie well inside.
  image->setSpacing(Eigen::Vector3d(1, 1, 1), true);
  for (int z = 0; z < image->slices(); ++z)
    for (int y = 0; y < image->height(); ++y)
      for (int x = 0; x < image->width(); ++x)
        image->at(x, y, z) =
            static_cast<float>(blobPhantom(image->descriptor().pixelToImage(Eigen::Vector3d(x, y, z))));
  pair.volume->replace(0, std::make_shared<SharedImage>(std::move(image)));
  for (int i = 0; i < pair.sweep->size(); ++i) {
    auto* frame = dynamic_cast<TypedImage<float>*>(pair.sweep->get(i)->mem());
    const Eigen::Matrix4d pose = pair.sweep->matrix(i);
    for (int y = 0; y < frame->height(); ++y)
      for (int x = 0; x < frame->width(); ++x) {
        // The pixel goes to millimetres in the frame and then through the frame's pose into the
        // world, where the phantom is defined. The volume above is sampled at its own image
        // coordinates.
        const Eigen::Vector3d p = frame->descriptor().pixelToImage(Eigen::Vector3d(x, y, 0));
        frame->at(x, y) = static_cast<float>(blobPhantom((pose * p.homogeneous()).head<3>()));
      }
    pair.sweep->get(i)->setDirtyMem();
  }
}

TEST_P(SliceToVolumeRecoveryTest, BobyqaRecoversFiveMillimetresAndThreeDegrees) {
  const RecoveryCase& c = GetParam();
  // The order matters: the phantom is drawn and the frames are rendered at the true poses before
  // the sweep is misplaced. Rendering after the shift would make the wrong pose the best match.
  drawBlobPhantom(pair);
  // The frames as the simulation extracts them from the CT (extraction mode).
  renderFramesFromVolume(*pair.volume, *pair.sweep, c.measure);
  UltrasoundSweep& sweep = *pair.sweep;
  const Eigen::Matrix4d truth = sweep.registration();
  // Misplace the sweep about its middle frame: 5 mm and 3 degrees.
  const Eigen::Vector3d centre = sweep.matrix(5).block<3, 1>(0, 3);
  Eigen::Matrix4d offset = Eigen::Matrix4d::Identity();
  offset.block<3, 3>(0, 0) = Eigen::AngleAxisd(3.0 * std::numbers::pi / 180.0, Eigen::Vector3d(1, 1, 0).normalized())
                                 .toRotationMatrix();
  // Subtracting the rotated centre makes the rotation turn about the middle frame, so that point
  // moves by the shift alone. Its length is sqrt(9 + 9 + 7) = 5 mm. Rotating about the origin
  // would add a further displacement.
  offset.block<3, 1>(0, 3) = centre - offset.block<3, 3>(0, 0) * centre + Eigen::Vector3d(3.0, -3.0, 2.6458);
  sweep.setRegistration(offset * truth);

  SliceToVolumeRegistrationAlgorithm reg(pair.volume.get(), &sweep);
  reg.setSimilarityMeasure(c.measure);
  reg.setSimGPU(c.gpu);
  reg.setDownsampling(1);
  reg.setSingleFrame(false);
  auto optimizer = reg.createDefaultOptimizer();
  optimizer->setStepSize(2.0);
  optimizer->setTolerance(0.01);
  optimizer->setMaxEval(600);
  reg.setOptimizer(optimizer);
  reg.compute();
  ASSERT_EQ(reg.status(), 0);

  // The transform left over between found and true registration; it is the identity for a perfect
  // recovery.
  const Eigen::Matrix4d error = sweep.registration() * truth.inverse();
  double maxDistance = 0.0;
  for (int i = 0; i < sweep.size(); ++i) {
    const Eigen::Matrix4d pose = sweep.matrix(i);
    for (const Eigen::Vector3d& corner : {Eigen::Vector3d(-20, -30, 0), Eigen::Vector3d(20, 30, 0)}) {
      const Eigen::Vector3d placed = (pose * corner.homogeneous()).head<3>();
      // Undoing the leftover transform takes the corner to where the true registration would put
      // it, so the distance measures translation and rotation together at the points where a
      // rotation shows most.
      const Eigen::Vector3d right = (error.inverse() * placed.homogeneous()).head<3>();
      maxDistance = std::max(maxDistance, (placed - right).norm());
    }
  }
  // Eigen returns this angle without a sign, between 0 and pi, so one upper bound is enough.
  const double angle = Eigen::AngleAxisd(Eigen::Matrix3d(error.block<3, 3>(0, 0))).angle() * 180.0 / std::numbers::pi;
  EXPECT_LT(maxDistance, 0.5) << "mm at the frame corners";
  EXPECT_LT(angle, 0.5) << "degrees";
}

// LC2 runs on both the GPU and the CPU path, which must meet the same limits; NCC runs on the GPU
// path only.
INSTANTIATE_TEST_SUITE_P(Measures, SliceToVolumeRecoveryTest,
                         ::testing::Values(RecoveryCase{"Lc2Gpu", 4, true}, RecoveryCase{"Lc2Cpu", 4, false},
                                           RecoveryCase{"Ncc", 2, true}),
                         [](const ::testing::TestParamInfo<RecoveryCase>& info) { return info.param.name; });

}  // namespace
}  // namespace Velkaron::US::Testing
