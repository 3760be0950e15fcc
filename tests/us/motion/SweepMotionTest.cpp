/*
 * Checks how SweepMotion combines recorded poses with those of a motion model and writes the
 * result into a tracking stream of the sweep. Construction reuses or adds that stream and keeps
 * the recorded poses; then a model and weights are chosen, and compute() does the writing. Poses
 * are combined either by blending with the replace weights or, with added motion, by multiplying
 * them. The tests read the stream, the recorded matrices and the error fields directly, and
 * compare them with what the sweep reports. Where several streams exist, the recorded ones come
 * first and the written one is last.
 */
#include "us/motion/SweepMotion.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/GatingMetadata.h"
#include "sdk/lib/Selection.h"
#include "tests/support/TestHelpers.h"
#include "tests/us/motion/MotionTestSupport.h"
#include "tests/us/sweep/SyntheticSweep.h"
#include "us/motion/GatingMotionModel.h"
#include "us/motion/ParametricMotionModel.h"
#include "us/motion/SimpleMotionModel.h"

#include <gtest/gtest.h>

#include <Eigen/LU>

#include <numeric>

namespace Velkaron::US {
namespace {

using Test::matricesNear;

constexpr int kSweepMotionFrames = 12;

std::unique_ptr<UltrasoundSweep> sweepWithPoses(const std::vector<Eigen::Matrix4d>& poses) {
  Testing::SyntheticSweepSpec spec;
  spec.width = 8;
  spec.height = 6;
  spec.poses = poses;
  return Testing::makeSyntheticSweep(std::move(spec));
}

std::unique_ptr<UltrasoundSweep> bentSweep(int frames = kSweepMotionFrames) {
  return sweepWithPoses(MotionTest::bentSweepPoses(frames));
}

// Raw matrices leave out the registration of the stream, which is why the blending test multiplies
// recorded world poses by the inverse registration before comparing.
std::vector<Eigen::Matrix4d> rawMatricesOf(const TrackingSequence& stream) {
  std::vector<Eigen::Matrix4d> raw;
  for (int i = 0; i < stream.size(); ++i)
    raw.push_back(stream.rawMatrix(i));
  return raw;
}

// A failed ASSERT_EQ returns from this helper but not from the test that called it, and it
// compiles only while the helper returns void.
void expectPosesNear(const std::vector<Eigen::Matrix4d>& expected, const std::vector<Eigen::Matrix4d>& actual) {
  ASSERT_EQ(expected.size(), actual.size());
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_TRUE(matricesNear(expected[i], actual[i], 1e-9)) << "frame " << i;
}

TEST(SweepMotionTest, RecordedMotionGetsANewStreamAndStillPosesReuseTheirs) {
  struct Case {
    const char* name;
    bool moving;
    int expectedStreams;
    double expectedReplace;
  };
  for (const Case& c : {Case{"moving", true, 2, 0.0}, Case{"still", false, 1, 1.0}}) {
    SCOPED_TRACE(c.name);
    // Six copies of one pose count as no motion. There is then nothing to blend with, so the
    // existing stream is written to, replace starts at 1 and no recorded matrices are kept. A
    // moving sweep starts at replace 0, which leaves its poses as recorded until a weight is set.
    auto sweep = c.moving ? bentSweep() : sweepWithPoses(std::vector<Eigen::Matrix4d>(6, MotionTest::bentSweepPoses(1)[0]));
    SweepMotion motion(*sweep);
    EXPECT_EQ(sweep->numTracking(), c.expectedStreams);
    EXPECT_EQ(sweep->trackingUsed(), c.expectedStreams - 1);
    EXPECT_EQ(motion.motionTracking, sweep->tracking(c.expectedStreams - 1));
    EXPECT_DOUBLE_EQ(motion.replace, c.expectedReplace);
    // One entry per recorded stream; a still stream receives the motion itself.
    EXPECT_EQ(motion.streamUsesTimestamps.size(), c.moving ? 1u : 0u);
    EXPECT_EQ(motion.recordedMatrices.size(), c.moving ? static_cast<size_t>(kSweepMotionFrames) : 0u);
    EXPECT_FALSE(sweep->useTimestamps());
    EXPECT_EQ(motion.motionModel()->name(), "SimpleMotion");
  }
}

TEST(SweepMotionTest, AllZeroTimestampsAreRepairedUnlessOneIsNotZero) {
  for (double stray : {0.0, 2e-6}) {
    SCOPED_TRACE(stray);
    auto sweep = bentSweep(5);
    TrackingSequence* stream = sweep->tracking(0);
    // The frames and the stream carry separate timestamps. Both are cleared here because the
    // repair has to fill both.
    for (int j = 0; j < 5; ++j) {
      sweep->setTimestamp(0.0, j);
      stream->setTimestamp(j, 0.0);
    }
    // One stamp of 2e-6 is enough to count as real timing. The remaining zeros must then stay, so
    // frame 4 reads 0 and not 4.
    stream->setTimestamp(3, stray);
    Log::Capture log;
    SweepMotion motion(*sweep);
    const bool repaired = stray == 0.0;
    EXPECT_EQ(log.count(Log::Warning, "", "Detected that all timestamps were zero, set them to frame indices."),
              repaired ? 1u : 0u);
    EXPECT_DOUBLE_EQ(sweep->timestamp(4), repaired ? 4.0 : 0.0);
    EXPECT_DOUBLE_EQ(stream->timestamp(4), repaired ? 4.0 : 0.0);
  }
}

TEST(SweepMotionTest, ReplaceBlendsRecordedAndModelledPoses) {
  struct Case {
    const char* name;
    double replace;
    double replaceRotation;
  };
  // A negative rotation weight lets the rotation follow replace. The last case takes the whole
  // translation from the model but goes just half of the way in rotation.
  for (const Case& c : {Case{"recorded", 0.0, -1.0}, Case{"model", 1.0, -1.0}, Case{"half rotation", 1.0, 0.5}}) {
    SCOPED_TRACE(c.name);
    auto sweep = bentSweep();
    SweepMotion motion(*sweep);
    motion.setSweepMotion(3.0, 4.0, true);
    motion.setReplace(c.replace, c.replaceRotation);
    motion.compute();
    // The model's poses are in the space of the stream before its registration, so the recorded
    // world poses are brought there first and the interpolation works on like with like.
    const Eigen::Matrix4d inverseRegistration = motion.motionTracking->registration().inverse();
    const std::vector<Eigen::Matrix4d> modelled = motion.motionModel()->defineMotion();
    std::vector<Eigen::Matrix4d> expected;
    for (size_t i = 0; i < modelled.size(); ++i) {
      const Eigen::Matrix4d recorded = inverseRegistration * motion.recordedMatrices[i];
      expected.push_back(Pose::interpolate(Pose::TransformationConvention::SecondToFirst, recorded, modelled[i],
                                           c.replace, c.replaceRotation));
    }
    for (size_t i = 0; i < modelled.size(); ++i) {
      // Checks the expectation itself: at weight 0 the model must drop out completely, although
      // its shift of 3 and rotation of 4 are set.
      if (c.replace == 0.0) {
        EXPECT_TRUE(matricesNear(expected[i], inverseRegistration * motion.recordedMatrices[i], 1e-12));
      }
      // The comparison is exact, so full weight has to hand over the model's matrix without any
      // rounding from an interpolation.
      if (c.replaceRotation < 0.0 && c.replace == 1.0) {
        EXPECT_EQ(motion.motionTracking->rawMatrix(static_cast<int>(i)), modelled[i]);
      }
    }
    expectPosesNear(expected, rawMatricesOf(*motion.motionTracking));
  }
}

TEST(SweepMotionTest, AddedMotionComposesWithTheRecordedPosesInTheModelsOrder) {
  for (bool gated : {false, true}) {
    SCOPED_TRACE(gated ? "gating" : "simple");
    auto sweep = bentSweep();
    if (gated) {
      std::vector<double> phases(kSweepMotionFrames);
      for (int i = 0; i < kSweepMotionFrames; ++i)
        phases[static_cast<size_t>(i)] = i / 5.0;
      // This component is the one difference between the two runs. It makes the same
      // setSweepMotion call below end in mode 6 instead of 0, so it has to be in place by then.
      sweep->components().add(std::make_unique<GatingMetadata>(phases));
    }
    SweepMotion motion(*sweep);
    // Read before setAddMotion, which resets the registration to the identity. The recorded poses
    // then enter the products below without the inverse registration that blending needs.
    const Eigen::Matrix4d registrationBefore = motion.motionTracking->registration();
    motion.setAddMotion(true);
    motion.setReplace(1.0, -1.0);
    motion.setSweepMotion(2.0, 3.0, true);
    EXPECT_EQ(motion.mode(), gated ? 6 : 0);
    EXPECT_TRUE(motion.motionTracking->registration().isIdentity(0.0));
    // The reset shows something only if the registration was not the identity before, which is
    // required here for the simple model.
    if (!gated) {
      EXPECT_FALSE(registrationBefore.isIdentity());
    }
    motion.compute();
    const std::vector<Eigen::Matrix4d> modelled = motion.motionModel()->defineMotion();
    std::vector<Eigen::Matrix4d> expected;
    // Gating motion multiplies from the left and so acts in world space after the recorded pose.
    // Simple motion multiplies from the right and acts in the frame's own coordinates. Swapping
    // the two gives different poses as soon as rotations are involved.
    for (size_t i = 0; i < modelled.size(); ++i)
      expected.push_back(gated ? Eigen::Matrix4d(modelled[i] * motion.recordedMatrices[i])
                               : Eigen::Matrix4d(motion.recordedMatrices[i] * modelled[i]));
    expectPosesNear(expected, rawMatricesOf(*motion.motionTracking));
  }
}

TEST(SweepMotionTest, ErrorsCompareTheWrittenPosesWithTheRecordedOnes) {
  auto sweep = bentSweep();
  SweepMotion motion(*sweep);
  motion.setSweepMotion(5.0, 2.0, true);
  motion.setReplace(1.0, -1.0);
  motion.errorComponent = 11;
  motion.compute();
  ASSERT_TRUE(motion.errorsValid);
  ASSERT_EQ(motion.frameErrors.size(), static_cast<size_t>(kSweepMotionFrames));
  const double sum = std::accumulate(motion.frameErrors.begin(), motion.frameErrors.end(), 0.0);
  EXPECT_NEAR(motion.meanError, sum / kSweepMotionFrames, 1e-12);
  EXPECT_NEAR(motion.maxError, *std::max_element(motion.frameErrors.begin(), motion.frameErrors.end()), 1e-12);
  EXPECT_GT(motion.maxError, 0.1);

  // The signed components of one frame: x of the translation difference.
  motion.errorComponent = 8;
  // The errors are filled by compute(), so it runs again after the component has changed.
  motion.compute();
  const Eigen::Matrix4d written = sweep->matrix(kSweepMotionFrames - 1);
  // The sign is recorded minus written, so a frame moved towards positive x gives a negative
  // error.
  EXPECT_NEAR(motion.frameErrors.back(), motion.recordedMatrices.back()(0, 3) - written(0, 3), 1e-9);
}

TEST(SweepMotionTest, SweepWithoutFramesLeavesTheErrorsInvalid) {
  UltrasoundSweep sweep;
  SweepMotion motion(sweep);
  EXPECT_EQ(sweep.numTracking(), 1);
  // With no frames there is nothing to average. The mean has to stay at 0 instead of becoming a
  // division by the frame count, and errorsValid tells callers not to use it.
  motion.compute();
  EXPECT_FALSE(motion.errorsValid);
  EXPECT_DOUBLE_EQ(motion.meanError, 0.0);
}

TEST(SweepMotionTest, SetParametersRewritesTheStreamAndSignalsOnlyWithAModel) {
  auto sweep = bentSweep();
  SweepMotion motion(*sweep);
  int signals = 0;
  // The counter separates the two calls below: setting parameters signals once while a model
  // exists, and not at all after it is dropped.
  motion.signalParametersChanged.connect(&motion, [&signals] { ++signals; });
  motion.setParameters({4.0, 1.0});
  EXPECT_EQ(signals, 1);
  EXPECT_EQ(motion.motionTracking->size(), kSweepMotionFrames);
  std::vector<double> read;
  motion.parameters(read);
  EXPECT_EQ(read, (std::vector<double>{4.0, 1.0}));

  motion.setTopShift(false);  // drops the model
  const std::vector<Eigen::Matrix4d> before = rawMatricesOf(*motion.motionTracking);
  motion.setParameters({9.0, 9.0});
  EXPECT_EQ(signals, 1);
  EXPECT_EQ(motion.numberOfParameters(), 0);
  // Mode 0 is also what a simple model reports, so the mode alone does not tell whether there is a
  // model.
  EXPECT_EQ(motion.mode(), 0);
  EXPECT_EQ(rawMatricesOf(*motion.motionTracking), before);
  // Without a model the output vector is left untouched. The 4 and 1 compared below are still
  // those from the earlier read, so a caller must not take a filled vector as proof of a model.
  motion.parameters(read);
  EXPECT_EQ(read, (std::vector<double>{4.0, 1.0}));
}

TEST(SweepMotionTest, RegisterFocusAlignsOnlyTheInnerStreams) {
  for (int recorded : {1, 3}) {
    SCOPED_TRACE(recorded);
    auto sweep = bentSweep();
    for (int s = 1; s < recorded; ++s) {
      auto stream = std::make_unique<TrackingSequence>(*sweep->tracking(0));
      // Each copy gets its own registration, (1, 2, 0) with (0, 0, 5) for the first and twice that
      // for the second, so the streams disagree at the focus until they are aligned.
      stream->setRegistration(Pose::eulerToMat(Eigen::Vector3d(s, 2.0 * s, 0), Eigen::Vector3d(0, 0, 5.0 * s)));
      sweep->addTracking(std::move(stream));
    }
    // Frame 3 is the focus, and therefore the frame at which the streams have to meet afterwards.
    sweep->setSelection(Selection(std::vector<int>{2, 3, 4}, 3));
    SweepMotion motion(*sweep);
    ASSERT_EQ(sweep->numTracking(), recorded + 1);
    std::vector<Eigen::Matrix4d> registrations;
    for (int s = 0; s < sweep->numTracking(); ++s)
      registrations.push_back(sweep->tracking(s)->registration());
    motion.registerFocus();
    EXPECT_EQ(sweep->trackingUsed(), recorded);
    // The first stream is the fixed target and the last is the one SweepMotion writes, so neither
    // may move. With one recorded stream there is none in between and no registration changes.
    EXPECT_EQ(sweep->tracking(0)->registration(), registrations[0]);
    EXPECT_EQ(sweep->tracking(recorded)->registration(), registrations[static_cast<size_t>(recorded)]);
    for (int s = 1; s < recorded; ++s)
      EXPECT_TRUE(matricesNear(sweep->tracking(s)->matrix(3), sweep->tracking(0)->matrix(3), 1e-9)) << s;
  }
}

TEST(SweepMotionTest, ConfigurationRoundTripsAndLegacyKeysChooseTheModel) {
  auto sweep = bentSweep();
  SweepMotion motion(*sweep);
  motion.setParametricMotionModel(3, false);
  Properties saved;
  motion.configuration(&saved);
  EXPECT_NE(saved.subProperties("ParametricMotion"), nullptr);
  // The name of the model block carries the choice of model, so the older mode key is read but not
  // written.
  EXPECT_FALSE(saved.hasParam("mode"));

  auto restoredSweep = bentSweep();
  SweepMotion restored(*restoredSweep);
  restored.configure(&saved);
  EXPECT_EQ(restored.motionModel()->name(), "ParametricMotion");

  Properties legacy;
  legacy.setParam("mode", 2);
  legacy.setParam("modelPoints", 4);
  auto legacySweep = bentSweep();
  SweepMotion fromLegacy(*legacySweep);
  // Dropping the model first means that the one found after configure() can come only from the
  // keys.
  fromLegacy.setTopShift(false);  // no model before the legacy keys
  fromLegacy.configure(&legacy);
  auto* parametric = dynamic_cast<ParametricMotionModel*>(fromLegacy.motionModel().get());
  ASSERT_NE(parametric, nullptr);
  EXPECT_EQ(parametric->numberOfControlPoints(), 4);
  // The moving sweep started with replace 0. The legacy keys have to raise it to 1, or the chosen
  // model would have no influence on the poses.
  EXPECT_DOUBLE_EQ(fromLegacy.replace, 1.0);
}

TEST(SweepMotionTest, AddNewPieceStepsTheEveryFrameFocusWithinTheSelection) {
  struct Case {
    const char* name;
    // The step starts from the model's focus, while the focus of the selection decides the
    // direction. From 4 it goes to 5 with a selection focus of 3, and to 3 with a selection focus
    // of 7. From 7 forwards it would reach 8, outside the selection, so the call returns false and
    // the focus stays at 7.
    int modelFocus;
    int selectionFocus;
    bool stepped;
    int newFocus;
  };
  // Selection 3..7: a focus at or after 7 walks backwards, any other forwards.
  for (const Case& c : {Case{"forward", 4, 3, true, 5}, Case{"backward", 4, 7, true, 3},
                        Case{"leaves the selection", 7, 5, false, 7}, Case{"leaves at the start", 3, 7, false, 3}}) {
    SCOPED_TRACE(c.name);
    auto sweep = bentSweep();
    SweepMotion motion(*sweep);
    motion.setEveryFrameModel(EveryFrameModel::FramePose, 1);
    auto* everyFrame = dynamic_cast<EveryFrameModel*>(motion.motionModel().get());
    ASSERT_NE(everyFrame, nullptr);
    everyFrame->setFocus(c.modelFocus);
    const Selection selection = Selection::fromFirstLastSkip(3, 7, 0);
    Selection focused = selection;
    focused.setFocus(c.selectionFocus);
    EXPECT_EQ(motion.addNewPiece(focused, 1), c.stepped);
    EXPECT_EQ(everyFrame->focus(), c.newFocus);
    if (c.stepped) {
      // After a step the sweep's selection is narrowed to the new focus frame alone.
      EXPECT_EQ(sweep->selection(), Selection(std::vector<int>{c.newFocus}, c.newFocus));
    }
  }
}

TEST(SweepMotionTest, AcceptedMotionBecomesTheRecordedPoses) {
  auto sweep = bentSweep();
  SweepMotion motion(*sweep);
  motion.setReplace(1.0, -1.0);
  motion.setSweepMotion(6.0, 0.0, true);
  motion.compute();
  std::vector<Eigen::Matrix4d> accepted;
  for (int i = 0; i < sweep->size(); ++i)
    accepted.push_back(sweep->matrix(i));
  // The pointer is kept because motionTracking refers to a different stream after the next call,
  // while this one stays in the sweep under the model's name.
  TrackingSequence* frozen = motion.motionTracking;
  motion.acceptMotionAndAddNew();
  // The three streams are the recorded one, the accepted one and a fresh one for the next motion.
  EXPECT_EQ(sweep->numTracking(), 3);
  EXPECT_EQ(frozen->trackerID().name(), "SimpleMotion");
  EXPECT_EQ(motion.motionTracking, sweep->tracking(2));
  EXPECT_EQ(motion.motionModel(), nullptr);
  // The next motion builds on the accepted poses. If the old recording were kept, the accepted
  // motion would be lost as soon as a new model is blended in.
  expectPosesNear(accepted, motion.recordedMatrices);
}

// Collects world poses through the stream in use, so a change of stream shows up here even if no
// stream was rewritten.
std::vector<Eigen::Matrix4d> framePoses(const UltrasoundSweep& sweep) {
  std::vector<Eigen::Matrix4d> poses;
  for (int i = 0; i < sweep.size(); ++i)
    poses.push_back(sweep.matrix(i));
  return poses;
}

// A configuration whose motion cannot reach the sweep neither passes silently nor costs the
// sweep its poses: a model block without weight, and added motion without a model.
TEST(SweepMotionTest, ConfigurationsThatCannotMoveTheSweepWarnAndKeepItsPoses) {
  struct Case {
    const char* name;
    bool modelBlock;
    bool addMotion;
    const char* warning;
  };
  for (const Case& c : {Case{"model block, replace 0", true, false, "is given no weight"},
                        Case{"addMotion without a model", false, true, "\"addMotion\" needs a motion model block"}}) {
    SCOPED_TRACE(c.name);
    auto sweep = bentSweep();
    const std::vector<Eigen::Matrix4d> recorded = framePoses(*sweep);
    SweepMotion motion(*sweep);
    Properties p;
    // Both cases have weight 0. In the first it is what keeps the model from the sweep; in the
    // second there is no model to add.
    p.setParam("replace", 0.0);
    p.setParam("addMotion", c.addMotion);
    if (c.modelBlock)
      p.addSubProperties("SimpleMotion")->setParam("parameters", std::vector<double>{5, 3});
    Log::Capture log;
    motion.configure(&p);
    motion.compute();
    EXPECT_EQ(log.count(Log::Warning, "US.SweepMotion", c.warning), 1u);
    expectPosesNear(recorded, framePoses(*sweep));
  }
}

TEST(SweepMotionTest, AddedMotionTakesTheStreamOverOnceAModelIsChosen) {
  auto sweep = bentSweep();
  const std::vector<Eigen::Matrix4d> recorded = framePoses(*sweep);
  SweepMotion motion(*sweep);
  Properties p;
  p.setParam("addMotion", true);
  motion.configure(&p);
  motion.compute();
  EXPECT_EQ(sweep->trackingUsed(), 0) << "the recorded stream stays in use while nothing is written";

  // With a weight and a model there is something to write, so compute() also switches the sweep to
  // the written stream, which index -1 then returns.
  motion.setReplace(1.0, -1.0);
  motion.setSweepMotion(5.0, 3.0, true);
  motion.compute();
  EXPECT_EQ(sweep->tracking(-1), motion.motionTracking);
  EXPECT_FALSE(matricesNear(recorded.back(), sweep->matrix(sweep->size() - 1), 1e-3));
}

}  // namespace
}  // namespace Velkaron::US
