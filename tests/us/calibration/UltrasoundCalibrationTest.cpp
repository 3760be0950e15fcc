/*
 * Checks the calibration algorithm on synthetic phantom sweeps recorded with a known calibration,
 * so that untouched sweeps already hold the right answer. A test builds the sweeps, hands raw
 * pointers to the algorithm, changes the first sweep or passes parameters, and then reads the
 * result and the state left on the sweeps. Evaluating without parameters takes the first sweep as
 * the master and carries its state to the others. Mode -2 yields a geometric cost, where lower is
 * better; the modes from -1 up yield an image similarity, where higher is better, and are
 * evaluated in the GPU fixture. Sweeps must outlive the algorithm, and a log capture must exist
 * before the call whose messages it checks.
 */
#include "us/calibration/UltrasoundCalibration.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesXml.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/reg/OptimizerNL.h"
#include "sdk/reg/SimilarityMeasureWrapper.h"
#include "tests/support/ResourceBounds.h"
#include "tests/us/compounding/PluginShadersTest.h"
#include "tests/us/calibration/CalibrationPhantom.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace Velkaron::US {
namespace {

using CalibrationTest::Fan;
using CalibrationTest::SweepLayout;

// The first vector is the translation and the second holds the Euler angles in degrees.
const Eigen::Matrix4d kCalibration = Pose::eulerToMat(Eigen::Vector3d(3, -2, 15), Eigen::Vector3d(4, -6, 3));

/// Small crossing sweeps of the blob phantom.
struct SweepPair {
  // Headings advance by 90 degrees, so two sweeps cross at a right angle, and with four the sweeps
  // 0 and 2 run in opposite directions. All are made with the same calibration, which is what the
  // similarity tests rely on for agreement.
  explicit SweepPair(Fan fan = Fan::Convex, int frames = 9, int count = 2) {
    for (int i = 0; i < count; ++i) {
      SweepLayout layout;
      layout.frames = frames;
      layout.width = 48;
      layout.height = 40;
      layout.spacing = 1.0;
      layout.fan = fan;
      layout.heading = 90.0 * i;
      sweeps.push_back(CalibrationTest::phantomSweep(phantom, layout, kCalibration));
      sweeps.back()->setName("Sweep " + std::to_string(i));
    }
  }
  // The pointers do not own anything. Declare the pair before the calibration in a test, so that
  // the calibration is destroyed first.
  std::vector<UltrasoundSweep*> list() const {
    std::vector<UltrasoundSweep*> result;
    for (const auto& s : sweeps)
      result.push_back(s.get());
    return result;
  }
  UltrasoundSweep& operator[](size_t i) { return *sweeps[i]; }

  CalibrationTest::BlobPhantom phantom{40};
  std::vector<std::unique_ptr<UltrasoundSweep>> sweeps;
};

/// The messages of one category logged while it lives.
class LogCapture {
public:
  // Recording starts at construction. Messages from other categories are captured as well and
  // dropped only in lines(), so counts there are not disturbed by them.
  explicit LogCapture(std::string category) : m_category(std::move(category)) {}
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    for (const Log::Entry& e : m_capture.entries())
      if (e.category == m_category)
        result.push_back(e.message);
    return result;
  }

private:
  std::string m_category;
  Log::Capture m_capture;
};

TEST(UltrasoundCalibrationTest, SetModeClampsToTheSweeps) {
  SweepPair pair;
  UltrasoundCalibration calibration(pair.list());
  struct Case {
    int requested, expected;
  };
  // The range is -2 up to the last sweep index, here 1. From 0 up the mode names the one sweep
  // that is compared, -1 compares all of them, and -2 is the geometric cost; values outside move
  // to the nearest end, such as -7 to -2.
  for (const Case& c : {Case{5, 1}, Case{1, 1}, Case{0, 0}, Case{-1, -1}, Case{-2, -2}, Case{-7, -2}}) {
    calibration.setMode(c.requested);
    EXPECT_EQ(calibration.mode(), c.expected) << c.requested;
  }
  EXPECT_EQ(calibration.sweep(1), &pair[1]);
  EXPECT_EQ(calibration.sweep(2), nullptr);
  EXPECT_EQ(calibration.sweep(-1), nullptr);
}

TEST(UltrasoundCalibrationTest, FramesPerPassAndOverlapFade) {
  // A pass holds at most 20 frames, and the frames are shared among as many passes as that needs:
  // 50 frames take 3 passes and 50 / 3 gives 16, while 21 take 2 passes of 10. Zero gives the full
  // 20.
  for (auto [maxFrames, perPass] : {std::pair{0, 20}, {20, 20}, {30, 15}, {50, 16}, {100, 20}, {21, 10}})
    EXPECT_EQ(UltrasoundCalibration::framesPerPass(maxFrames), perPass) << maxFrames;
  struct Case {
    double overlap;
    int minOverlap;
    double factor;
  };
  // The overlap is a fraction and the minimum a percentage. Below the minimum the factor falls
  // linearly to 0 over a width of 0.1, or over the whole minimum if that is smaller: for 50 % the
  // ramp runs from 0.4 to 0.5, so 0.45 gives 0.5; for 5 % it runs from 0 to 0.05. A minimum of 0
  // gives 1 even without overlap.
  for (const Case& c : {Case{0.0, 0, 1.0}, Case{0.5, 50, 1.0}, Case{0.9, 50, 1.0}, Case{0.45, 50, 0.5},
                        Case{0.4, 50, 0.0}, Case{0.1, 50, 0.0}, Case{0.0, 5, 0.0}, Case{0.025, 5, 0.5},
                        Case{0.05, 5, 1.0}})
    EXPECT_NEAR(UltrasoundCalibration::overlapFactor(c.overlap, c.minOverlap), c.factor, 1e-12)
        << c.overlap << " against " << c.minOverlap << " %";
}

TEST(UltrasoundCalibrationTest, OnlyFannedSweepsWithoutMasksGetIntensityMasks) {
  {
    SweepPair convex(Fan::Convex);
    // The capture comes before the algorithm because the constructor attaches the masks and logs
    // it. One message is expected for both sweeps together.
    LogCapture log("UltrasoundCalibration");
    UltrasoundCalibration calibration(convex.list());
    for (UltrasoundSweep* s : convex.list())
      for (int f = 0; f < s->size(); ++f)
        EXPECT_NE(s->mask(f), nullptr);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Intensity masks are attached to sweeps"});
  }
  SweepPair linear(Fan::Linear);
  UltrasoundCalibration onLinear(linear.list());
  EXPECT_EQ(linear[0].mask(0), nullptr);
  SweepPair mixed(Fan::Convex);
  SweepPair other(Fan::Linear);
  // Swaps a linear sweep in beside a convex one. This empties the slot in `other`, so its second
  // sweep must not be used afterwards.
  mixed.sweeps[1] = std::move(other.sweeps[1]);
  UltrasoundCalibration onMixed(mixed.list());
  EXPECT_EQ(mixed[0].mask(0), nullptr) << "one linear sweep keeps all unmasked";
}

TEST(UltrasoundCalibrationTest, CompatibleWithAnEvenNumberOfSweeps) {
  // Three frames are enough, since only the number of sweeps matters here. An even count above
  // zero is accepted.
  SweepPair four(Fan::Convex, 3, 4);
  DataList two{four.sweeps[0].get(), four.sweeps[1].get()};
  DataList three{four.sweeps[0].get(), four.sweeps[1].get(), four.sweeps[2].get()};
  DataList all{four.sweeps[0].get(), four.sweeps[1].get(), four.sweeps[2].get(), four.sweeps[3].get()};
  EXPECT_TRUE(UltrasoundCalibration::createCompatible(two, nullptr));
  EXPECT_TRUE(UltrasoundCalibration::createCompatible(all, nullptr));
  EXPECT_FALSE(UltrasoundCalibration::createCompatible(three, nullptr));
  EXPECT_FALSE(UltrasoundCalibration::createCompatible(DataList(), nullptr));
  Algorithm* made = nullptr;
  ASSERT_TRUE(UltrasoundCalibration::createCompatible(all, &made));
  // The created algorithm belongs to the caller. Passing a null pointer instead of an address only
  // asks whether the data fit and creates nothing to release.
  std::unique_ptr<Algorithm> owned(made);
  EXPECT_EQ(static_cast<UltrasoundCalibration*>(made)->numSweeps(), 4);
}

TEST(UltrasoundCalibrationTest, ConfigurationKeys) {
  SweepPair pair;
  UltrasoundCalibration calibration(pair.list());
  Properties fresh;
  calibration.configuration(&fresh);
  // Every key and both blocks, the latter as the defaults a run makes, so that hosts can show them.
  EXPECT_EQ(fresh.paramNames(),
            (std::vector<std::string>{"mode", "maxFrames", "minOverlap", "multiMode", "zeroMask"}));
  ASSERT_NE(fresh.subProperties("SimilarityMeasure"), nullptr);
  EXPECT_EQ(fresh.subProperties("SimilarityMeasure")->param<int>("patchSize"), 9);
  ASSERT_NE(fresh.subProperties("Optimizer"), nullptr);
  EXPECT_EQ(calibration.similarityMeasure(), nullptr) << "writing the defaults makes nothing";

  // The values differ from the defaults, so a key that is not read shows up. The two blocks name
  // one setting each, which tests that their presence creates the measure and the optimiser and
  // that unnamed settings keep their defaults.
  Properties p;
  p.setParam("mode", 0);
  p.setParam("maxFrames", 30);
  p.setParam("minOverlap", 40);
  p.setParam("multiMode", 1);
  p.setParam("zeroMask", false);
  p.addSubProperties("SimilarityMeasure")->setParam("mode", 3);
  p.addSubProperties("Optimizer")->setParam("maxEval", 77);
  calibration.configure(&p);
  EXPECT_EQ(calibration.mode(), 0);
  EXPECT_EQ(calibration.maxFrames(), 30);
  EXPECT_EQ(calibration.minOverlap(), 40);
  EXPECT_EQ(calibration.multiMode(), 1);
  EXPECT_FALSE(calibration.zeroMask());
  ASSERT_NE(calibration.similarityMeasure(), nullptr);
  EXPECT_EQ(calibration.similarityMeasure()->mode(), 3);
  EXPECT_EQ(calibration.similarityMeasure()->patchSize(), 9) << "the measure is made with its defaults first";
  ASSERT_NE(calibration.optimizer(), nullptr);
  EXPECT_EQ(calibration.optimizer()->maxEval(), 77);
  // Six rigid parameters, one temporal offset and two image sizes make 9.
  EXPECT_EQ(calibration.optimizer()->dimension(), 9);

  Properties written;
  calibration.configuration(&written);
  EXPECT_EQ(written.param<int>("multiMode"), 1);
  EXPECT_NE(written.subProperties("SimilarityMeasure"), nullptr);
  EXPECT_NE(written.subProperties("Optimizer"), nullptr);

  Properties hostile;
  hostile.setParam("mode", 99);
  calibration.configure(&hostile);
  EXPECT_EQ(calibration.mode(), 1) << "a mode past the sweeps names the last one";
  // No expectation follows: a null configuration only has to return without harm.
  calibration.configure(nullptr);
}

TEST(UltrasoundCalibrationTest, HostileConfigurationFilesAreRefusedWithinBounds) {
  // Each file ends in one exception with a message, within memory bounded by its size, and
  // the algorithm keeps its settings.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("us-calibration-config-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // The valid maxFrames of 12 comes ahead of the bad part on purpose. If settings were applied one
  // by one as they are read, maxFrames() would be 12 after the exception instead of 0.
  const auto block = [](const std::string& inside) {
    return R"(<block name="UltrasoundCalibration"><param name="maxFrames" value="12"/>)" + inside + "</block>";
  };
  struct Case {
    const char* what;
    std::string text;
    /// Grown to this size (sparse, so the test writes nothing) when not 0.
    std::uintmax_t size = 0;
  };
  // The cases fail at different stages: the truncated text is not well-formed, others hold text
  // that is no usable number, and the measure mode 7 is a readable number that names nothing. The
  // last one has valid text followed by zero bytes up to 4 GiB.
  const std::vector<Case> cases = {
      {"truncated", R"(<block name="UltrasoundCalibration"><param name="maxFrames" value="12")"},
      {"NaN count", block(R"(<param name="minOverlap" value="nan"/>)")},
      {"count beyond int", block(R"(<param name="mode" value="99999999999999999999"/>)")},
      {"NaN tolerance", block(R"(<block name="Optimizer"><param name="tolerance" value="nan"/></block>)")},
      {"infinite step", block(R"(<block name="Optimizer"><param name="step" value="inf"/></block>)")},
      {"NaN bound", block(R"(<block name="Optimizer"><param name="lowerBounds" value="0 nan 0"/></block>)")},
      {"unknown measure", block(R"(<block name="SimilarityMeasure"><param name="mode" value="7"/></block>)")},
      {"NaN patch", block(R"(<block name="SimilarityMeasure"><param name="patchSize" value="nan"/></block>)")},
      {"huge", block(""), std::uintmax_t{4} << 30},
  };
  SweepPair pair;
  // One algorithm serves all cases, so a setting that slipped through in one would also show in
  // those after it.
  UltrasoundCalibration calibration(pair.list());
  for (const Case& c : cases) {
    const std::filesystem::path file = folder / "calib.xml";
    {
      // Truncating removes what the previous case left in the same file. The inner scope closes
      // the stream, so the text is on disk before the file is grown or loaded.
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << c.text;
    }
    if (c.size > 0)
      std::filesystem::resize_file(file, c.size);
    // Must start before loading so that it covers both the parser and configure(), either of which
    // may be the one to throw.
    const Velkaron::Test::ResourceBounds bounds;
    try {
      const std::unique_ptr<Properties> configuration = PropertiesXml::loadFile(file.string());
      calibration.configure(configuration.get());
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()), "") << c.what;
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << c.what << ": " << e.what();
    }
    // The huge file passes 0 as its size: a limit that grew with 4 GiB would accept reading the
    // whole file into memory.
    bounds.expectWithin(c.size > 0 ? 0 : c.text.size());
    EXPECT_EQ(calibration.maxFrames(), 0) << c.what << ": nothing of a refused file is applied";
    EXPECT_EQ(calibration.optimizer(), nullptr) << c.what;
    EXPECT_EQ(calibration.similarityMeasure(), nullptr) << c.what;
  }
  const std::filesystem::path fifo = folder / "fifo.xml";
  // Nothing ever writes to this FIFO, so a loader that simply opened it for reading would block
  // and the test would hang rather than fail.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THROW(PropertiesXml::loadFile(fifo.string()), std::exception) << "a FIFO is never waited on";
  std::filesystem::remove_all(folder);
}

TEST(UltrasoundCalibrationTest, DefaultOptimizerFreesTheRigidParameters) {
  SweepPair pair;
  UltrasoundCalibration calibration(pair.list());
  // The order of the names is the layout of the parameter vector in evaluate(): translation at 0
  // to 2, rotation at 3 to 5, temporal offset at 6, image size at 7 and 8. The creator only
  // returns the optimiser; it takes effect once setOptimizer() is called.
  const std::shared_ptr<Optimizer> optimizer = calibration.createDefaultOptimizer();
  EXPECT_EQ(optimizer->names(), (std::vector<std::string>{"Translation X", "Translation Y", "Translation Z",
                                                          "Rotation X", "Rotation Y", "Rotation Z", "Temporal Offset",
                                                          "Image Size X", "Image Size Y"}));
  EXPECT_EQ(optimizer->selection(), (std::vector<bool>{true, true, true, true, true, true, false, false, false}));
  EXPECT_EQ(dynamic_cast<OptimizerNL*>(optimizer.get())->algorithm(), 34);
  EXPECT_EQ(calibration.optimizer(), nullptr) << "not installed";
}

// The copy rules of an evaluation without parameters, checked in the pose-only mode.
TEST(UltrasoundCalibrationTest, EvaluatingTheCurrentStateCopiesTheFirstSweepsCalibration) {
  SweepPair pair;
  UltrasoundCalibration calibration(pair.list());
  calibration.setMode(-2);
  const Eigen::Matrix4d changed = Pose::eulerToMat(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(10, 0, 0));
  // Taken before anything changes, as both halves of the test measure the second sweep against it.
  const double sizeX1 = pair[1].sizeX();

  // Without optimiser: calibration, size ratio and temporal offset.
  pair[0].tracking(-1)->setCalibration(changed);
  pair[0].tracking(-1)->setTemporalOffset(7.0);
  // What reaches the second sweep is the ratio 1.1, not the width itself, so sweeps of different
  // widths would each keep their own proportion.
  pair[0].setSize(pair[0].sizeX() * 1.1, pair[0].sizeY(), true);
  calibration.evaluate(0, nullptr, nullptr);
  EXPECT_NEAR(pair[1].sizeX(), sizeX1 * 1.1, 1e-9);
  EXPECT_EQ(pair[1].tracking(-1)->temporalOffset(), 7.0);
  // The product with the image transformation moves the comparison from the image's own origin to
  // the probe tip. By default the sweeps share the calibration there, so comparing the bare
  // calibration matrices would be the wrong check once image sizes differ.
  const Eigen::Matrix4d tip0 = pair[0].tracking(-1)->calibration() *
                               pair[0].frameGeometry().convertTo(CoordinateSystem::Image)->transformation();
  const Eigen::Matrix4d tip1 = pair[1].tracking(-1)->calibration() *
                               pair[1].frameGeometry().convertTo(CoordinateSystem::Image)->transformation();
  EXPECT_TRUE(tip0.isApprox(tip1, 1e-12)) << "one calibration at the probe tip";

  // With the default optimiser: the calibration alone.
  calibration.resetToOriginalState();
  // The reset just before is needed because the first half left an offset of 7 and a scaled width
  // on the second sweep. The default optimiser selects neither offset nor size, and that selection
  // is what now holds both back.
  calibration.setOptimizer(calibration.createDefaultOptimizer());
  // With the flag off the calibration matrix itself is copied, which is why the check below
  // compares the matrices directly.
  calibration.setOptRelativeToProbeTip(false);
  pair[0].tracking(-1)->setCalibration(changed);
  pair[0].tracking(-1)->setTemporalOffset(7.0);
  pair[0].setSize(pair[0].sizeX() * 1.1, pair[0].sizeY(), true);
  calibration.evaluate(0, nullptr, nullptr);
  EXPECT_TRUE(pair[1].tracking(-1)->calibration().isApprox(changed, 1e-12));
  EXPECT_EQ(pair[1].tracking(-1)->temporalOffset(), 0.0);
  EXPECT_EQ(pair[1].sizeX(), sizeX1);
}

TEST(UltrasoundCalibrationTest, EightParametersApplyNoSizeButTheTransferScales) {
  SweepPair pair;
  UltrasoundCalibration calibration(pair.list());
  calibration.setMode(-2);
  auto optimizer = std::make_shared<OptimizerNL>(8, 34);
  std::vector<bool> selection(8, false);
  // Index 7 is the image width. Selecting it turns on the transfer of the size ratio between
  // sweeps, although 8 parameters are too few for the size values themselves to be applied.
  selection[7] = true;
  optimizer->setSelection(selection);
  calibration.setOptimizer(optimizer);
  const double sizeX0 = pair[0].sizeX(), sizeX1 = pair[1].sizeX();
  pair[0].setSize(sizeX0 * 1.2, pair[0].sizeY(), true);
  std::vector<double> x(8, 0.0);
  // A value large enough to be noticed if it were used: the first sweep must keep the factor 1.2
  // set by hand, and the second must receive that same factor.
  x[7] = 30.0;
  calibration.evaluate(8, x.data(), nullptr);
  EXPECT_NEAR(pair[0].sizeX(), sizeX0 * 1.2, 1e-9) << "the size block needs 9 parameters";
  EXPECT_NEAR(pair[1].sizeX(), sizeX1 * 1.2, 1e-9);
}

TEST(UltrasoundCalibrationTest, CalibrationParametersMoveAllSweepsTogether) {
  SweepPair pair;
  UltrasoundCalibration calibration(pair.list());
  calibration.setMode(-2);
  calibration.setOptimizer(calibration.createDefaultOptimizer());
  int signals = 0;
  SignalReceiver receiver;
  // Watches the second sweep only, since the first is the master. Several properties may change in
  // an evaluation, yet listeners should be told once.
  pair[1].tracking(-1)->signalTrackingChanged.connect(&receiver, [&]() { ++signals; });
  // A shift of 1 along x and a turn of 2 about z.
  const std::vector<double> x{1, 0, 0, 0, 0, 2, 0, 0, 0};
  calibration.evaluate(9, x.data(), nullptr);
  EXPECT_FALSE(pair[0].tracking(-1)->calibration().isApprox(kCalibration, 1e-9));
  EXPECT_TRUE(pair[0].tracking(-1)->calibration().isApprox(pair[1].tracking(-1)->calibration(), 1e-12));
  EXPECT_EQ(signals, 1) << "each other sweep is notified once per evaluation";
  // If parameters were added to the current state, a zero vector would leave the previous change
  // in place. Returning to the starting calibration shows that they count from the recorded
  // reference, so an optimiser may try points in any order.
  const std::vector<double> zero(9, 0.0);
  calibration.evaluate(9, zero.data(), nullptr);
  EXPECT_TRUE(pair[1].tracking(-1)->calibration().isApprox(kCalibration, 1e-12)) << "offsets from the reference";
}

TEST(UltrasoundCalibrationTest, GeometricCostOfIdenticalSingleFrameSweeps) {
  // One frame each, at the same pose: the centres and edges coincide (D1 = D2 = 0), the
  // chords vanish (O = h) and each sweep travels 0 instead of the other's width.
  SweepPair pair(Fan::Linear, 1);
  // The two sweeps have headings 90 degrees apart, so the pose must be copied to make the frames
  // coincide.
  pair[1].tracking(-1)->setRawMatrix(0, pair[0].tracking(-1)->rawMatrix(0));
  UltrasoundCalibration calibration(pair.list());
  calibration.setMode(-2);
  const double h = pair[0].sizeY() / 2;
  // Two terms are 0, and the rest are added up and divided by 6. With a width of 48 and a height
  // of 40, h is 20 and the cost is (28.28 + 20 + 48 + 48) / 6 = 24.05.
  const double expected = (std::sqrt(2.0) * h + h + pair[0].sizeX() + pair[1].sizeX()) / 6;
  EXPECT_NEAR(calibration.evaluate(0, nullptr, nullptr), expected, 1e-9);
}

TEST(UltrasoundCalibrationTest, GeometricCostPrefersSweepsThatCross) {
  SweepPair pair;
  UltrasoundCalibration calibration(pair.list());
  calibration.setMode(-2);
  const double crossing = calibration.evaluate(0, nullptr, nullptr);
  pair[1].setRegistration(Pose::eulerToMat(Eigen::Vector3d(30, 0, 0), Eigen::Vector3d::Zero()));
  // The bound asks for a rise of more than 30 / 6 = 5, the share of a single distance term that
  // grows by the full shift. It leaves room for the other terms to change.
  EXPECT_GT(calibration.evaluate(0, nullptr, nullptr), crossing + 30.0 / 6) << "D1 and D2 grow with the shift";
}

TEST(UltrasoundCalibrationTest, CenterSweepsMovesBothToTheOrigin) {
  SweepPair pair;
  // Gives the first sweep a registration of its own before the algorithm is built, so that ending
  // with equal registrations is a real change and not the starting state.
  pair[0].setRegistration(Pose::eulerToMat(Eigen::Vector3d(5, 5, 5), Eigen::Vector3d(0, 0, 10)));
  UltrasoundCalibration calibration(pair.list());
  calibration.centerSweeps();
  EXPECT_EQ(pair[0].registration(), pair[1].registration());
  const Eigen::Vector3d middle = (pair[0].tracking(-1)->center() + pair[1].tracking(-1)->center()) / 2;
  EXPECT_LT(middle.norm(), 1e-9);
  EXPECT_EQ(calibration.refRegistration, pair[0].registration()) << "the reference is re-recorded";
  // Centring twice must not drift: the second call finds the middle at the origin already and may
  // change nothing beyond rounding.
  const Eigen::Matrix4d before = pair[0].registration();
  calibration.centerSweeps();
  EXPECT_TRUE(pair[0].registration().isApprox(before, 1e-12)) << "centred sweeps stay";
}

TEST(UltrasoundCalibrationTest, KroneckerProduct) {
  Eigen::MatrixXd a(2, 3), b(2, 1);
  a << 1, 2, 3, 4, 5, 6;
  b << 10, -1;
  Eigen::MatrixXd expected(4, 3);
  // Each row of `a` gives one row for each entry of `b`: the row 1 2 3 becomes 10 20 30 and then
  // -1 -2 -3.
  expected << 10, 20, 30, -1, -2, -3, 40, 50, 60, -4, -5, -6;
  EXPECT_EQ(kroneckerProduct(a, b), expected);
  EXPECT_EQ(kroneckerProduct(Eigen::MatrixXd(0, 2), b).rows(), 0);
  // 2^32 rows times 2^32 rows do not fit: refused before anything is allocated.
  const Eigen::MatrixXd tall(Eigen::Index{1} << 32, 0);
  // With no columns the input needs no storage, so building it is cheap. The product would have
  // 2^64 rows, more than a 64-bit index can hold, and the size must be checked before it wraps
  // round.
  EXPECT_THROW(kroneckerProduct(tall, tall), std::bad_alloc);
}

/// Tracker poses of a sweep: rotations about the given axes by angles spread over the frames.
void setRawMotion(UltrasoundSweep& sweep, const std::vector<Eigen::Vector3d>& axes, double degrees, const Eigen::Vector3d& travel) {
  TrackingSequence& tracking = *sweep.tracking(-1);
  for (int k = 0; k < tracking.size(); ++k) {
    // Runs from -0.5 at the first frame to 0.5 at the last, so 40 degrees means -20 to 20 and
    // `travel` is the whole distance covered. The cast avoids integer division, and a single frame
    // takes 0 instead of dividing by zero.
    const double s = tracking.size() > 1 ? static_cast<double>(k) / (tracking.size() - 1) - 0.5 : 0.0;
    // Several axes add up to one set of Euler angles, so they turn at the same time and not one
    // after another.
    Eigen::Vector3d angles = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3d& axis : axes)
      angles += axis * degrees * s;
    tracking.setRawMatrix(k, Pose::eulerToMat(travel * s, angles));
  }
}

TEST(UltrasoundCalibrationTest, SolvabilityOfDesignedMotions) {
  struct Case {
    const char* what;
    std::vector<Eigen::Vector3d> axes0, axes1;
    int expected;
  };
  const Eigen::Vector3d x(1, 0, 0), y(0, 1, 0), z(0, 0, 1);
  // The lower the result, the better: 0 means the motion determines the calibration, 1 that
  // rotation about a single axis leaves part of it open, and 2 that there is no rotation at all.
  // In the third case neither sweep is enough alone; their axes x and y count together.
  const std::vector<Case> cases = {
      {"translation only", {}, {}, 2},
      {"rotations about one common axis", {x}, {x}, 1},
      {"rotations about two axes", {x}, {y}, 0},
      {"rotations about every axis", {x, z}, {y, z}, 0},
  };
  for (const Case& c : cases) {
    // A new pair for each case, because setRawMotion() overwrites the poses. Linear sweeps keep
    // intensity masks out of it.
    SweepPair pair(Fan::Linear, 12);
    setRawMotion(pair[0], c.axes0, 40.0, Eigen::Vector3d(0, 20, 0));
    setRawMotion(pair[1], c.axes1, 40.0, Eigen::Vector3d(20, 0, 5));
    UltrasoundCalibration calibration(pair.list());
    EXPECT_EQ(calibration.solvability(0.12, 20), c.expected) << c.what;
  }
}

TEST(UltrasoundCalibrationTest, FlipVectorIsRepeatableAndFlipNegatesItsMultiples) {
  SweepPair pair(Fan::Linear, 20);
  UltrasoundCalibration calibration(pair.list());
  // Called twice on unchanged sweeps and compared exactly: flipping has to give the same result
  // each time, so the search may not depend on a varying order or on random numbers.
  const auto first = calibration.computeFlipVector(20);
  const auto second = calibration.computeFlipVector(20);
  ASSERT_EQ(first.first.size(), 9u);
  EXPECT_EQ(first.first, second.first);
  EXPECT_EQ(first.second, second.second);
  ASSERT_EQ(first.second.size(), 9u);
  EXPECT_LE(first.second.front(), 1.0);

  // The flip reflects x, y and the offset along v, keeps z = x cross y, and with the probe-tip
  // flag gives every sweep the same calibration at the tip.
  calibration.flip(20);
  const Eigen::Matrix4d flipped = pair[0].tracking(-1)->calibration();
  EXPECT_TRUE(flipped.allFinite());
  EXPECT_FALSE(flipped.isApprox(kCalibration, 1e-6));
  const Eigen::Vector3d x = flipped.col(0).head<3>(), y = flipped.col(1).head<3>();
  const Eigen::Vector3d z = flipped.col(2).head<3>();
  // Reflecting x and y together leaves their cross product alone, since (-x) cross (-y) equals x
  // cross y. Keeping z is thus what keeps the matrix right-handed.
  EXPECT_TRUE(z.isApprox(x.cross(y), 1e-12));
  const auto tip = [](const UltrasoundSweep& s) {
    return Eigen::Matrix4d(s.tracking(-1)->calibration() * s.frameGeometry().convertTo(CoordinateSystem::Image)->transformation());
  };
  EXPECT_TRUE(tip(pair[0]).isApprox(tip(pair[1]), 1e-9));
}

TEST(UltrasoundCalibrationTest, FlippedCalibrationReflectsAlongTheFlipVector) {
  // A calibration whose x axis, y axis and offset are k times (a, b, c) turns into -k times
  // them; z = x cross y stays.
  struct Case {
    const char* what;
    std::vector<double> v;
    double k;
  };
  // In the first case x is (1.2, 0, 0), y is (0, 0.6, 0.2) and z is (0, -0.24, 0.72). The flip
  // gives (-1.2, 0, 0) and (0, -0.6, -0.2), and the offset (0.4, -1, 0.8) becomes (-0.4, 1, -0.8).
  // The second case has the longer b and a negative factor, so the result may not hang on which
  // axis dominates or on the sign of the vector.
  const std::vector<Case> cases = {
      {"a longer than b", {0.6, 0.0, 0.0, 0.0, 0.3, 0.1, 0.2, -0.5, 0.4}, 2.0},
      {"b longer than a", {0.1, 0.2, 0.0, 0.0, 0.0, -0.7, 0.3, 0.3, -0.1}, -0.5},
  };
  for (const Case& c : cases) {
    const Eigen::Vector3d a(c.v[0], c.v[1], c.v[2]), b(c.v[3], c.v[4], c.v[5]), t(c.v[6], c.v[7], c.v[8]);
    Eigen::Matrix4d calibration = Eigen::Matrix4d::Identity();
    calibration.block<3, 1>(0, 0) = c.k * a;
    calibration.block<3, 1>(0, 1) = c.k * b;
    calibration.block<3, 1>(0, 2) = (c.k * a).cross(c.k * b);
    calibration.block<3, 1>(0, 3) = c.k * t;
    const std::optional<Eigen::Matrix4d> flipped = UltrasoundCalibration::flippedCalibration(calibration, c.v);
    ASSERT_TRUE(flipped) << c.what;
    EXPECT_TRUE((flipped->block<3, 1>(0, 0).isApprox(-c.k * a, 1e-12))) << c.what;
    EXPECT_TRUE((flipped->block<3, 1>(0, 1).isApprox(-c.k * b, 1e-12))) << c.what;
    EXPECT_TRUE((flipped->block<3, 1>(0, 3).isApprox(-c.k * t, 1e-12))) << c.what;
    EXPECT_TRUE((flipped->block<3, 1>(0, 2).isApprox(calibration.block<3, 1>(0, 2), 1e-12))) << c.what;
    EXPECT_EQ(flipped->row(3), calibration.row(3)) << c.what;
  }
  // No direction, a vector of another length, or a reflection that leaves the numbers.
  EXPECT_FALSE(UltrasoundCalibration::flippedCalibration(kCalibration, std::vector<double>(9, 0.0)));
  EXPECT_FALSE(UltrasoundCalibration::flippedCalibration(kCalibration, {1.0, 0.0, 0.0}));
  // The numbers are finite but the result is not: scaling by about 1 / 1e-160 and then by 1e200
  // reaches 1e360, beyond the largest double of about 1.8e308. The answer must be empty instead of
  // a matrix with infinities.
  EXPECT_FALSE(UltrasoundCalibration::flippedCalibration(kCalibration, {1e-160, 0, 0, 0, 0, 0, 1e200, 0, 0}));
}

TEST(UltrasoundCalibrationTest, FlipWithoutPointsChangesNothing) {
  // Frames that are all parallel: no two image planes meet in a line.
  SweepPair pair(Fan::Linear, 6);
  for (int i = 0; i < 2; ++i)
    setRawMotion(pair[static_cast<size_t>(i)], {}, 0.0, Eigen::Vector3d(0, 0, 10));
  // Parallel frames within each sweep are not enough. Both sweeps also need the same calibration,
  // or the planes of one could still cut those of the other.
  pair[1].tracking(-1)->setCalibration(pair[0].tracking(-1)->calibration());
  UltrasoundCalibration calibration(pair.list());
  // Nine zeros with an empty list of values is the way of saying that no direction was found;
  // flippedCalibration() refuses such a vector.
  const auto [v, values] = calibration.computeFlipVector(20);
  EXPECT_EQ(v, std::vector<double>(9, 0.0));
  EXPECT_TRUE(values.empty());
  const Eigen::Matrix4d before = pair[0].tracking(-1)->calibration();
  // Opened after computeFlipVector(), so the single expected message is the one from flip().
  LogCapture log("UltrasoundCalibration");
  calibration.flip(20);
  EXPECT_EQ(pair[0].tracking(-1)->calibration(), before);
  EXPECT_TRUE(pair[0].tracking(-1)->calibration().allFinite());
  ASSERT_EQ(log.lines().size(), 1u);
}

TEST(UltrasoundCalibrationTest, ComputeReportsFailureWhenNoCostIsFinite) {
  SweepPair pair(Fan::Linear, 5);
  // A tracker sample without a number: every geometric cost is NaN.
  Eigen::Matrix4d broken = pair[0].tracking(-1)->rawMatrix(2);
  // One bad sample is enough, because NaN spreads through sums and every ordered comparison with
  // it is false: no candidate can ever count as better than another.
  broken(0, 3) = std::numeric_limits<double>::quiet_NaN();
  pair[0].tracking(-1)->setRawMatrix(2, broken);
  UltrasoundCalibration calibration(pair.list());
  calibration.setMode(-2);
  LogCapture log("UltrasoundCalibration");
  calibration.compute();
  EXPECT_EQ(calibration.status(), 1);
  // Failure must not leave a NaN calibration behind on the sweep.
  EXPECT_TRUE(pair[0].tracking(-1)->calibration().allFinite());
  EXPECT_FALSE(log.lines().empty());
}

TEST(UltrasoundCalibrationTest, GeometricInitialisationRunsAndCentres) {
  SweepPair pair(Fan::Linear, 9);
  UltrasoundCalibration calibration(pair.list());
  calibration.setMode(-2);
  // Has to be taken before compute(), which changes the sweeps in place.
  const double before = calibration.evaluate(0, nullptr, nullptr);
  calibration.compute();
  EXPECT_EQ(calibration.status(), 0);
  EXPECT_LE(calibration.evaluate(0, nullptr, nullptr), before + 1e-9);
  const Eigen::Vector3d middle = (pair[0].tracking(-1)->center() + pair[1].tracking(-1)->center()) / 2;
  EXPECT_LT(middle.norm(), 1e-6);
}

// -- similarity on the GPU ------------------------------------------------------------------

using UltrasoundCalibrationGlTest = US::Testing::PluginShadersTest;

TEST_F(UltrasoundCalibrationGlTest, PairingsDecideWhichFramesAreCompared) {
  SweepPair pair(Fan::Convex, 9);
  UltrasoundCalibration calibration(pair.list());
  // The mode has not been set, so all sweeps are compared: 9 frames of each against the other
  // sweep, 18 together.
  const double both = calibration.evaluate(0, nullptr, nullptr);
  EXPECT_EQ(calibration.frameCount(), 18);
  EXPECT_GT(both, 0.5) << "the true calibration makes the sweeps agree";
  EXPECT_GT(calibration.averageOverlap, 0.0);
  calibration.setMode(1);
  calibration.evaluate(0, nullptr, nullptr);
  EXPECT_EQ(calibration.frameCount(), 9) << "only the second sweep is compared";

  // A wrong calibration makes them disagree.
  calibration.setMode(-1);
  // Only the first sweep is spoiled. The evaluation copies its calibration to the second one, so
  // both end up wrong in the same way, and the images disagree because the sweeps cross at
  // different headings.
  pair[0].tracking(-1)->setCalibration(kCalibration * Pose::eulerToMat(Eigen::Vector3d(4, 4, 0), Eigen::Vector3d(0, 0, 8)));
  EXPECT_LT(calibration.evaluate(0, nullptr, nullptr), both - 0.1);
}

TEST_F(UltrasoundCalibrationGlTest, ThinningKeepsTheSweepSelection) {
  SweepPair pair(Fan::Linear, 100);
  UltrasoundCalibration calibration(pair.list());
  // Thinning may restrict the frames only while evaluating; the user's selection on the sweep has
  // to be back afterwards.
  const Selection before = pair[0].selection();
  calibration.setMaxFrames(30);
  calibration.setMode(0);
  calibration.evaluate(0, nullptr, nullptr);
  // The range leaves room for a whole-number step through the 100 frames: taking every fourth, for
  // example, gives 25.
  EXPECT_LE(calibration.frameCount(), 30);
  EXPECT_GE(calibration.frameCount(), 20);
  EXPECT_EQ(pair[0].selection(), before);
}

TEST_F(UltrasoundCalibrationGlTest, SuccessivePairsWithAnOddCountComparesTheLastSweepWithItsPredecessor) {
  SweepPair three(Fan::Convex, 9, 3);
  three[2].tracking(-1)->setCalibration(kCalibration);
  UltrasoundCalibration calibration(three.list());
  calibration.setMultiMode(1);
  // Sweep 2 has no successor to pair with, so it is compared with sweep 1. Without that rule its
  // frames would be missing and the total over all sweeps would be 18, not 27.
  calibration.setMode(2);
  const double last = calibration.evaluate(0, nullptr, nullptr);
  EXPECT_EQ(calibration.frameCount(), 9);
  EXPECT_GT(last, 0.0);
  calibration.setMode(-1);
  calibration.evaluate(0, nullptr, nullptr);
  EXPECT_EQ(calibration.frameCount(), 27);
}

TEST_F(UltrasoundCalibrationGlTest, FourSweepsInBothPairings) {
  SweepPair four(Fan::Convex, 6, 4);
  UltrasoundCalibration calibration(four.list());
  // Both pairings compare each of the four sweeps once, so the count is 4 * 6 = 24 either way;
  // only the partners differ.
  for (int multiMode : {0, 1}) {
    calibration.setMultiMode(multiMode);
    EXPECT_GT(calibration.evaluate(0, nullptr, nullptr), 0.3) << multiMode;
    EXPECT_EQ(calibration.frameCount(), 24);
  }
}

TEST_F(UltrasoundCalibrationGlTest, PairingsOfFourSweeps) {
  // A sweep moved away by its registration no longer agrees with the others: the similarity
  // of the compared sweep drops exactly when the moved sweep is among its partners.
  // Concatenate: sweeps 0 and 1 against 2 + 3 and back; Successive Pairs: (0, 1), (2, 3).
  struct Case {
    int multiMode;
    int mode;
    int moved;
    bool partner;
  };
  // The moved sweep is never the compared one, so a drop can come only from its role as a partner.
  // In {0, 0, 3, true}, sweep 0 is compared with 2 and 3 joined, and moving 3 matters; in {1, 0,
  // 3, false} its only partner is 1, and moving 3 does not.
  const Case cases[] = {{0, 0, 1, false}, {0, 0, 3, true}, {0, 2, 3, false}, {0, 2, 1, true},
                        {1, 0, 1, true},  {1, 0, 3, false}, {1, 2, 1, false}, {1, 2, 3, true}};
  for (const Case& c : cases) {
    // Built anew for each case, since the registration set below stays on the sweep.
    SweepPair four(Fan::Convex, 9, 4);
    UltrasoundCalibration calibration(four.list());
    calibration.setMultiMode(c.multiMode);
    calibration.setMode(c.mode);
    const double aligned = calibration.evaluate(0, nullptr, nullptr);
    four[static_cast<size_t>(c.moved)].setRegistration(
        Pose::eulerToMat(Eigen::Vector3d(6, -5, 3), Eigen::Vector3d(0, 0, 12)));
    const double moved = calibration.evaluate(0, nullptr, nullptr);
    const std::string what = std::string(c.multiMode == 0 ? "Concatenate" : "Successive Pairs") + ", sweep " +
                             std::to_string(c.mode) + ", sweep " + std::to_string(c.moved) + " moved";
    EXPECT_EQ(calibration.frameCount(), 9) << what;
    // A partner must cost a clear margin. Otherwise the two values must be equal to the last bit,
    // because a sweep outside the pairing takes no part in the computation.
    if (c.partner)
      EXPECT_LT(moved, aligned - 0.05) << what;
    else
      EXPECT_EQ(moved, aligned) << what;
  }
}

TEST_F(UltrasoundCalibrationGlTest, PreviewAndZeroMask) {
  SweepPair pair(Fan::Convex, 9);
  UltrasoundCalibration calibration(pair.list());
  calibration.evaluate(0, nullptr, nullptr);
  const int frames = calibration.frameCount();
  // The preview is made for the focused frame, so the focus is set first.
  pair[0].setFocus(4);
  SharedImage* preview = calibration.previewImage(0);
  ASSERT_NE(preview, nullptr);
  EXPECT_EQ(calibration.frameCount(), frames) << "previews do not count";
  EXPECT_EQ(preview->width(), pair[0].get(0)->width());
  EXPECT_NE(preview->mask(), nullptr);
  // The image is already in the test's hands at this point: switching the mask off has to remove
  // it from the existing preview, and the similarity measure is given up too.
  calibration.setZeroMask(false);
  EXPECT_EQ(preview->mask(), nullptr);
  EXPECT_EQ(calibration.similarityMeasure(), nullptr) << "made again on the next evaluation";
  // The reslice shows the partner's content where it cuts the frame.
  const MemImage& pixels = *preview->mem();
  // Pixels the partner does not reach are 0, so counting positive ones measures the cut. For 48 by
  // 40 pixels more than 192 must be covered, which rules out an empty image or a stray line.
  int covered = 0;
  for (int y = 0; y < pixels.height(); ++y)
    for (int x = 0; x < pixels.width(); ++x)
      covered += pixels.valueAsDouble(x, y) > 0 ? 1 : 0;
  EXPECT_GT(covered, pixels.width() * pixels.height() / 10);
}

TEST_F(UltrasoundCalibrationGlTest, ConcatenateWithoutPartnerGroupReturnsZero) {
  SweepPair pair(Fan::Convex, 4);
  // One sweep leaves the second half of the Concatenate grouping empty. The result is then 0, the
  // value of no similarity, and not an exception.
  UltrasoundCalibration single(std::vector<UltrasoundSweep*>{pair.sweeps[0].get()});
  // Placed after the constructor on purpose: the sweep is convex, so building the algorithm logs
  // the mask message, which would otherwise appear in the exact list below.
  LogCapture log("UltrasoundCalibration");
  EXPECT_EQ(single.evaluate(0, nullptr, nullptr), 0.0);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Second sweep is empty in Concatenate mode"});
}

}  // namespace
}  // namespace Velkaron::US
