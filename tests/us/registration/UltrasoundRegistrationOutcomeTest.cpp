// How an ultrasound registration run ends: a run that ended worse than it began puts back all it
// changed, its report measures what the user sees move, and a caller that fails an implausible
// result gets no result file either. A penalty steers the runs (PenaltyConsumer), so that the
// small phantom ends where each case needs it.
#include "us/registration/UltrasoundRegistrationAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/Deformation.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/reg/ErrorFunction.h"
#include "sdk/reg/RegistrationReport.h"
#include "tests/support/PhantomPair.h"
#include "tests/support/TestHelpers.h"
#include "tests/us/compounding/PluginShadersTest.h"
#include "us/registration/GlProbeDeformation.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

using namespace Velkaron;
using namespace Velkaron::US;

namespace {

using Algo = UltrasoundRegistrationAlgorithm;

/// Leaves the first score it is asked about (the run's measure at its start) as it is and halves
/// every later one: the run then ends below its start by its own measure, wherever it goes.
class HalvingAfterTheStart : public ErrorFunction {
public:
  void evaluateError(std::vector<double>& errors) override { errors.clear(); }
  double penalize(double value, const std::vector<double>&) override { return value * (m_calls++ == 0 ? 1.0 : 0.5); }

private:
  int m_calls = 0;
};

/// Draws the watched set towards a goal pose: the factor is 1 there and falls with the distance
/// (15 mm or 5 degrees halve it), so that it outweighs the flat LC2 of the phantom's ramp.
class TowardsAPose : public ErrorFunction {
public:
  TowardsAPose(const SharedImageSet& watched, const Eigen::Matrix4d& goal) : m_watched(watched), m_goal(goal) {}
  void evaluateError(std::vector<double>& errors) override { errors.clear(); }
  double penalize(double value, const std::vector<double>&) override {
    double translation = 0.0, rotation = 0.0;
    Pose::distance(m_goal, m_watched.matrix(m_watched.size() / 2), translation, rotation, nullptr, true);
    const double d = translation / 15.0 * translation / 15.0 + rotation / 5.0 * rotation / 5.0;
    return value / (1.0 + d);
  }

private:
  const SharedImageSet& m_watched;
  Eigen::Matrix4d m_goal;
};

/// The measure a report line gives and its value before the run ("LC2 over the frames at 1/2
/// resolution 0.98396"): the text between the first "; " and " ->".
std::string measureAtStart(const std::string& report) {
  const size_t from = report.find("; ") + 2;
  return report.substr(from, report.find(" ->") - from);
}

class UltrasoundRegistrationOutcome : public Velkaron::US::Testing::PluginShadersTest {
protected:
  void SetUp() override {
    PluginShadersTest::SetUp();
    pair = Velkaron::Testing::makePhantomPair(false, 3);
  }
  Velkaron::Testing::PhantomPair pair;
};

}  // namespace

// The passes optimise the CT's probe compression with the pose: a run that ended worse puts the
// compression back with the poses, not only the poses, and leaves an earlier result table as it
// was (a row would stand for a registration that changed nothing).
TEST_F(UltrasoundRegistrationOutcome, ARunThatEndedWorseRestoresTheCompressionWithThePoses) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("us_registration_kept_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string table = (folder / "row.csv").string();
  const std::string earlier = "Case;RelTrans\nearlier;1.5\n";
  Velkaron::Test::writeTextFile(table, earlier);
  Algo reg(*pair.sweep, *pair.volume, nullptr);
  reg.targetVolumeSpacing = 2.0;
  reg.transformationMode = 2;
  reg.probeCompression = true;
  reg.resultFilename = table;
  auto* compression = dynamic_cast<GlProbeDeformation*>(reg.deformation());
  ASSERT_NE(compression, nullptr);
  compression->setDeformationParameters(0.3, 0.0);  // the frames show none: the pass moves it
  std::vector<double> before;
  compression->parameters(before);
  const Eigen::Matrix4d ctBefore = pair.volume->matrix(-1);
  const Eigen::Matrix4d sweepBefore = pair.sweep->matrix(1);
  HalvingAfterTheStart penalty;
  reg.setPenalty(&penalty);
  Log::Capture log;
  reg.compute();
  ASSERT_EQ(reg.status(), Algorithm::Success);
  ASSERT_EQ(log.count(Log::Warning, Algo::logCategory, "ended at a lower LC2 than the start"), 1u);
  std::vector<double> after;
  compression->parameters(after);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i)
    EXPECT_NEAR(after[i], before[i], 1e-9) << "compression parameter " << i;
  EXPECT_TRUE(pair.volume->matrix(-1).isApprox(ctBefore, 1e-12));
  EXPECT_TRUE(pair.sweep->matrix(1).isApprox(sweepBefore, 1e-12));
  EXPECT_EQ(Velkaron::Test::readTextFile(table), earlier);
  std::filesystem::remove_all(folder);
}

// With the ultrasound moving, the passes move the compounded volume and the sweep follows: the
// report measures the sweep's frames, as every other registration's does.
TEST_F(UltrasoundRegistrationOutcome, WithTheUltrasoundMovingTheReportMeasuresTheSweepsFrames) {
  Algo reg(*pair.sweep, *pair.volume, nullptr);
  reg.targetVolumeSpacing = 2.0;
  reg.transformationMode = 2;
  reg.usIsMoving = true;
  const std::vector<Eigen::Matrix4d> framesBefore = RegistrationReport::framePoses(*pair.sweep);
  // Tilted 10 degrees about the probe's line on the skin, 30 mm above the frames' centres: the
  // frames before and behind the middle one move apart from it.
  const Eigen::Vector3d probe(0, Velkaron::Testing::PhantomPair::skinY, 0);
  TowardsAPose penalty(*pair.sweep, Pose::aboutCentre(Eigen::Vector3d::Zero(), Eigen::Vector3d(10, 0, 0), probe) *
                                        pair.sweep->matrix(1));
  reg.setPenalty(&penalty);
  reg.compute();
  ASSERT_EQ(reg.status(), Algorithm::Success);
  ASSERT_NE(reg.lastRegistration(), nullptr);
  const RegistrationReport::Movement frames =
      RegistrationReport::movement(framesBefore, RegistrationReport::framePoses(*pair.sweep));
  EXPECT_GT(frames.largestRotation, 3.0) << "the run turned the sweep";
  const RegistrationReport::Movement& reported = reg.lastRegistration()->movement;
  EXPECT_NEAR(reported.meanDisplacement, frames.meanDisplacement, 1e-6);
  EXPECT_NEAR((reported.meanShift - frames.meanShift).norm(), 0.0, 1e-6);
  EXPECT_NEAR(reported.largestRotation, frames.largestRotation, 1e-6);
}

// The command line's --fail-implausible writes nothing of a run it fails: the run writes no result
// table of its own either, and a plausible run still does.
TEST_F(UltrasoundRegistrationOutcome, ARunWhoseImplausibleResultIsFailedWritesNoResultTable) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("us_registration_outcome_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string table = (folder / "row.csv").string();
  Algo reg(*pair.sweep, *pair.volume, nullptr);
  reg.targetVolumeSpacing = 2.0;
  reg.transformationMode = 2;
  reg.resultFilename = table;
  reg.setFailsImplausible(true);
  // Drawn 45 mm aside: beyond the 30 mm bound.
  Eigen::Matrix4d aside = Eigen::Matrix4d::Identity();
  aside(0, 3) = 45.0;
  TowardsAPose penalty(*pair.volume, aside * pair.volume->matrix(-1));
  reg.setPenalty(&penalty);
  reg.compute();
  ASSERT_EQ(reg.status(), Algorithm::Success);
  ASSERT_NE(reg.lastRegistration(), nullptr);
  EXPECT_FALSE(reg.lastRegistration()->plausible);
  EXPECT_FALSE(std::filesystem::exists(table));
  // From there the same run moves little: plausible, its row is written.
  reg.compute();
  ASSERT_EQ(reg.status(), Algorithm::Success);
  EXPECT_TRUE(reg.lastRegistration()->plausible);
  EXPECT_TRUE(std::filesystem::exists(table));
  std::filesystem::remove_all(folder);
}

// A slice-based run tells its passes under its own name, and its report and its pass's give the
// same measure, named with what it is measured over, and the same value at the same start.
TEST_F(UltrasoundRegistrationOutcome, ASliceBasedRunReportsItsPassesUnderItsNameWithOneMeasure) {
  Algo reg(*pair.sweep, *pair.volume, nullptr);
  reg.targetVolumeSpacing = 2.0;
  reg.transformationMode = 2;
  reg.sliceBased = true;
  Log::Capture log;
  reg.compute();
  ASSERT_EQ(reg.status(), Algorithm::Success);
  EXPECT_EQ(log.count(-1, nullptr, "Slice to volume registration result"), 0u);
  const std::vector<Log::Entry> entries = log.entries();
  const auto line = [&entries](const std::string& start) {
    const auto found = std::find_if(entries.begin(), entries.end(),
                                    [&start](const Log::Entry& e) { return e.message.starts_with(start); });
    return found == entries.end() ? std::string() : found->message;
  };
  const std::string pass = line("Ultrasound registration, pass 2 (Local Rigid) result");
  const std::string run = line("Ultrasound registration result");
  ASSERT_FALSE(pass.empty());
  ASSERT_FALSE(run.empty());
  EXPECT_TRUE(measureAtStart(run).starts_with("LC2 over the frames at 1/2 resolution ")) << run;
  EXPECT_EQ(measureAtStart(pass), measureAtStart(run));
}
