/*
 * Checks the freehand ultrasound import from file to sweep: which files it claims, how it picks a
 * reader, how settings reach the frames and tracking streams, and which recordings it refuses.
 * Many tests write a tiny recording into a folder of their own, pass it through the fixture's
 * import(), and compare the returned sweep, the status kept in lastStatus and the captured log
 * messages. The command tests run the host program in a separate process instead, then load the
 * native file it saved, so they also cover what survives saving and loading.
 */
#include "us/io/FreehandUSFileIoAlgorithm.h"
#include "tests/support/TestHelpers.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/VelkaronFile.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TemporarySettings.h"
#include "tests/support/TestVideoWriter.h"
#include "tests/us/io/SequenceMetafileWriter.h"
#include "us/geometry/FrameGeometry.h"
#include "us/io/UltrasoundDataAVI.h"
#include "us/io/UltrasoundDataPlus.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <Eigen/LU>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace Velkaron::US {
namespace {

namespace fs = std::filesystem;
using Test::SequenceMetafileWriter;

// A rigid pose whose translation and angles all depend on `a`, so that different arguments give
// clearly different matrices and a mixed-up frame shows. For example pose(1) moves by (1, 2, -3)
// and turns by (5, -1, 11) degrees.
Eigen::Matrix4d pose(double a) {
  return Pose::eulerToMat(Eigen::Vector3d(a, 2 * a, -3 * a), Eigen::Vector3d(5 * a, -a, 10 + a));
}

// A pure shift, with its offset in the last column. Comparing an import's calibration with it
// shows whether 16 values were read row by row or ended up transposed.
Eigen::Matrix4d translation(double x, double y, double z) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topRightCorner<3, 1>() = Eigen::Vector3d(x, y, z);
  return m;
}

// Gives each test an empty folder and a one-call import. The import's status is kept in a member
// because a failed import returns null and has no other way to hand it back.
class FreehandUSFileIoTest : public testing::Test {
protected:
  void SetUp() override {
    // The process id and the test's name together keep tests apart that run at the same time, in
    // one process or in several.
    folder = fs::temp_directory_path() /
             ("us_io_freehand_" + std::to_string(::getpid()) + "_" +
              testing::UnitTest::GetInstance()->current_test_info()->name());
    // An interrupted run may have left a folder of the same name, since process ids are reused.
    // Clearing it matters to the tests that need a file such as "missing.mha" to be absent.
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder); }

  std::string path(const std::string& name) const { return (folder / name).string(); }

  /// Three frames of one tracker "Probe" with times 1000, 2000, 3000.
  std::string writeSequence(const std::string& name, const std::vector<std::string>& trackers = {"Probe"}) {
    // Frames of 8 x 6 pixels keep the files tiny. The frame size test relies on these numbers when
    // it works out the spacing.
    SequenceMetafileWriter file(8, 6);
    for (int f = 0; f < 3; ++f) {
      file.frame();
      // Tracker t gets pose(f + 1 + 10 t) in frame f: the first tracker has pose(1) to pose(3),
      // the second pose(11) to pose(13), so no two streams or frames share a pose.
      for (size_t t = 0; t < trackers.size(); ++t)
        file.transform(trackers[t], pose(f + 1 + 10 * static_cast<double>(t))).status(trackers[t], "OK");
      // The file holds plain 1000, 2000 and 3000. Only the "timestampsInMs" setting makes an
      // import treat them as milliseconds.
      file.timestamp(1000.0 * (f + 1));
    }
    // The name may include a subfolder, which has to exist before the file can be written.
    fs::create_directories(fs::path(path(name)).parent_path());
    file.write(path(name));
    return path(name);
  }

  /// The sweep of one import with the given settings (null when there was none).
  std::unique_ptr<UltrasoundSweep> import(const std::string& location, const Properties& settings = Properties()) {
    // A new algorithm for every call, so no setting or result of an earlier import carries over.
    // The location is set after configure(), which makes the argument the one that counts whatever
    // the settings hold.
    FreehandUSFileIoAlgorithm algorithm;
    algorithm.configure(&settings);
    algorithm.setLocation(location);
    algorithm.compute();
    OwningDataList output = algorithm.takeOutput();
    // Stored before the early returns below, so that a test can check the status of an import that
    // gave nothing.
    lastStatus = algorithm.status();
    if (output.empty())
      return nullptr;
    // The item is owned by `data` until the cast has succeeded. Releasing it earlier would leak an
    // item that is not a sweep, as the cast would then leave no pointer to delete.
    std::unique_ptr<Data> data = output.take(0);
    auto* sweep = dynamic_cast<UltrasoundSweep*>(data.get());
    if (!sweep)
      return nullptr;
    // Ownership passes to the returned pointer. Without the release both pointers would delete the
    // same sweep.
    data.release();
    return std::unique_ptr<UltrasoundSweep>(sweep);
  }

  fs::path folder;
  // Starts at a value that is neither the 0 of a success nor the 1 of a failure, so a check made
  // before any import cannot pass by accident.
  int lastStatus = -1;
};

// The answers come from canLoad() alone, without an import. A video needs only its extension and
// to be a regular file, while a metafile must also have a transform in its header.
TEST_F(FreehandUSFileIoTest, ClaimsVideosAndOnlyMetafilesWithPerFrameTransforms) {
  const std::string tracked = writeSequence("tracked.mha");
  std::ofstream(path("plain.mha")) << "ObjectType = Image\nNDims = 2\nDimSize = 2 2\nElementType = MET_UCHAR\n"
                                      "ElementDataFile = LOCAL\nabcd";
  // "ElementDataFile" first: the transform line after it is pixel data, not header.
  std::ofstream(path("late.mha")) << "NDims = 2\nElementDataFile = LOCAL\nSeq_Frame0000_ProbeTransform = 1\n";
  // The only key here is a transform's status. It begins like a transform key but holds no matrix,
  // so a search for the bare prefix would claim this file wrongly.
  std::ofstream(path("statusonly.mhd")) << "Seq_Frame0000_ProbeTransformStatus = OK\nElementDataFile = x.raw\n";
  // Covers two things at once: the extension is compared without regard to case, and the key alone
  // is enough. Its four numbers are no full matrix, yet the file is claimed.
  std::ofstream(path("UPPER.MHA")) << "Seq_Frame0000_ProbeTransform = 1 0 0 0\nElementDataFile = LOCAL\n";
  // A video is taken on its extension; its content is the video reader's business.
  std::ofstream(path("scan.AVI")) << "not opened";
  // The header line would qualify, but the extension does not, so the content alone never wins a
  // file.
  std::ofstream(path("notes.txt")) << "Seq_Frame0000_ProbeTransform = 1\n";
  // A directory with a video's extension must be turned down, although videos are otherwise
  // claimed without being opened.
  fs::create_directories(path("folder.avi"));

  FreehandUSFileIoAlgorithm algorithm;
  EXPECT_EQ(algorithm.supportedFileExtensions(), (std::vector<std::string>{"mha", "mhd", "avi"}));
  const std::vector<std::pair<std::string, bool>> cases = {
      {tracked, true},          {path("plain.mha"), false}, {path("late.mha"), false},
      {path("statusonly.mhd"), false}, {path("UPPER.MHA"), true}, {path("scan.AVI"), true},
      {path("notes.txt"), false}, {path("missing.mha"), false}, {path("folder.avi"), false},
  };
  for (const auto& [file, expected] : cases)
    EXPECT_EQ(algorithm.canLoad(file), expected) << file;
}

TEST_F(FreehandUSFileIoTest, TheReaderIsChosenByTheExtensionNotByAnywhereInThePath) {
  // A metafile in a folder whose name holds ".avi" is still a metafile.
  SequenceMetafileWriter file(8, 6);
  // Times 0, 1 and 2 and three distinct poses make a complete recording, so the import below can
  // fail only through the choice of reader.
  for (int f = 0; f < 3; ++f)
    file.frame().transform("Probe", pose(f + 1)).status("Probe", "OK").timestamp(f);
  fs::create_directories(path("a.avi.d"));
  file.write(path("a.avi.d/scan.mhd"));
  Log::Capture log;
  auto sweep = import(path("a.avi.d/scan.mhd"));
  ASSERT_NE(sweep, nullptr);
  EXPECT_EQ(lastStatus, 0);
  // The sweep's dynamic type tells which reader made it, which the frame count alone would not.
  EXPECT_NE(dynamic_cast<UltrasoundDataPlus*>(sweep.get()), nullptr);
  EXPECT_EQ(sweep->size(), 3);
  EXPECT_EQ(log.count(-1, nullptr, "video"), 0u);

  // An upper-case ".AVI" goes to the video reader, which says why it cannot read this one.
  std::ofstream(path("scan.AVI")) << "not a video";
  // Drops the messages of the import before, so the count below belongs to the next import alone.
  log.clear();
  EXPECT_EQ(import(path("scan.AVI")), nullptr);
  EXPECT_EQ(lastStatus, 1);
  EXPECT_EQ(log.count(Log::Error, nullptr, "Failed to create video capture"), 1u);

  // Other extensions are read by no reader.
  std::ofstream(path("scan.txt")) << "x";
  log.clear();
  EXPECT_EQ(import(path("scan.txt")), nullptr);
  EXPECT_EQ(lastStatus, 1);
  // The message gives the extension without its dot. The refusal comes from the import itself,
  // whereas the unreadable video above was reported under a category this test leaves open.
  EXPECT_EQ(log.count(Log::Error, "US.FreehandUSFileIo", "files of type 'txt' are not read"), 1u);
}

TEST_F(FreehandUSFileIoTest, AnImportedSweepIsNamedAfterItsFileWithAllFramesSelected) {
  // Two extensions on purpose: the sweep's name ends at the first dot, giving "Ultrasound run1"
  // and not "Ultrasound run1.igs".
  const std::string file = writeSequence("run1.igs.mha");
  auto sweep = import(file);
  ASSERT_NE(sweep, nullptr);
  EXPECT_EQ(sweep->properties().param<std::string>("name"), "Ultrasound run1");
  EXPECT_EQ(sweep->name(), "Ultrasound run1");
  EXPECT_EQ(sweep->properties().param<std::string>("filename"), fs::absolute(file).lexically_normal().string());
  EXPECT_EQ(sweep->selection().selectedIndices(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(sweep->focus(), 0);
  EXPECT_EQ(sweep->modality(), Data::Modality::Ultrasound);

  // A relative location is stored as the absolute path.
  const fs::path previous = fs::current_path();
  // The working directory belongs to the whole process. It is put back right after the import and
  // before the assertion, because a failing ASSERT leaves the test at once and later tests would
  // then run in a folder that TearDown() has removed.
  fs::current_path(folder);
  auto relative = import("run1.igs.mha");
  fs::current_path(previous);
  ASSERT_NE(relative, nullptr);
  EXPECT_EQ(relative->properties().param<std::string>("filename"), fs::absolute(file).lexically_normal().string());
}

// Reading and writing are not symmetric: configure() accepts frame size, tracking file,
// calibration and cropping, but configuration() writes none of them back.
TEST_F(FreehandUSFileIoTest, ConfigurationWritesFiveKeysAndConfigureReadsAll) {
  FreehandUSFileIoAlgorithm algorithm;
  Properties settings;
  settings.setParam("skip", -3);
  settings.setParam("sizeX", 40.0);
  settings.setParam("trackingFile", std::string("a.txt?b.txt"));
  settings.setParam("calibration", std::vector<double>{1, 2, 3, 4, 5, 6});
  settings.setParam("cropping", Eigen::Vector4i(1, 2, 3, 4));
  settings.setParam("crop", false);
  // Given here only to show below that the block is not written out again.
  settings.addSubProperties("Geometry")->setParam("geometry", 0);
  algorithm.configure(&settings);
  EXPECT_EQ(algorithm.skip.value(), 0) << "a negative skip count is stored as 0";
  EXPECT_EQ(algorithm.sizeX.value(), 40.0);
  EXPECT_EQ(algorithm.trackingFile.value(), "a.txt?b.txt");
  EXPECT_EQ(algorithm.calibration.value().size(), 6u);
  EXPECT_EQ(algorithm.cropping.value(), Eigen::Vector4i(1, 2, 3, 4));
  EXPECT_FALSE(algorithm.crop.value());

  Properties written;
  algorithm.setLocation("/data/x.mha");
  algorithm.configuration(&written);
  // Besides the location exactly five keys appear, and the comparison fixes their order too. A
  // setting added to the written configuration must be added here.
  EXPECT_EQ(written.paramNames(),
            (std::vector<std::string>{"location", "skip", "downsample", "flip", "crop", "timestampsInMs"}));
  EXPECT_EQ(written.param<std::string>("location"), "/data/x.mha");
  EXPECT_EQ(written.paramAttribute("skip", "label"), "Number of Frames to skip");
  EXPECT_EQ(written.paramAttribute("skip", "max"), "999");
  EXPECT_EQ(written.paramAttribute("flip", "label"), "Flip images vertically");
  EXPECT_EQ(written.paramType("crop"), "bool");
  EXPECT_EQ(written.subProperties("Geometry"), nullptr);

  // A new algorithm starts with crop and flip on.
  FreehandUSFileIoAlgorithm fresh;
  EXPECT_TRUE(fresh.crop.value());
  EXPECT_TRUE(fresh.flip.value());
  EXPECT_FALSE(fresh.downsample.value());
}

// The flag permits a correction but does not force one: values that are already row by row pass
// unchanged and without a warning even when it is set.
TEST_F(FreehandUSFileIoTest, ReadMatrixTakesSixOrSixteenValuesAndMendsTransposedOnesOnRequest) {
  const std::vector<double> transposed = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10, 20, 30, 1};
  const std::vector<double> rowWise = {1, 0, 0, 10, 0, 1, 0, 20, 0, 0, 1, 30, 0, 0, 0, 1};
  // What the same 16 values give when taken literally: the offset (10, 20, 30) lands in the bottom
  // row and the last column stays (0, 0, 0, 1).
  Eigen::Matrix4d transposedAsWritten = Eigen::Matrix4d::Identity();
  transposedAsWritten.row(3) << 10, 20, 30, 1;
  struct Case {
    const char* what;
    std::vector<double> values;
    bool correct;
    Eigen::Matrix4d expected;
    size_t warnings;
  };
  // Six values are a translation followed by Euler angles in degrees, so {1, 2, 3, 0, 0, 90} is a
  // shift by (1, 2, 3) with a quarter turn. Any count such as three gives the identity, silently.
  const std::vector<Case> cases = {
      {"transposed, corrected", transposed, true, translation(10, 20, 30), 1},
      {"transposed, as written", transposed, false, transposedAsWritten, 0},
      {"row by row", rowWise, true, translation(10, 20, 30), 0},
      {"six values", {1, 2, 3, 0, 0, 90}, false, Pose::eulerToMat(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(0, 0, 90)), 0},
      {"another count", {1, 2, 3}, true, Eigen::Matrix4d::Identity(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Log::Capture log;
    EXPECT_TRUE(FreehandUSFileIoAlgorithm::readMatrix(c.values, c.correct).isApprox(c.expected, 1e-12));
    EXPECT_EQ(log.count(Log::Warning, "US.FreehandUSFileIo", "Corrected transposed matrix format in workspace file"),
              c.warnings);
  }
}

// Two trackers are recorded so that the test can tell settings applied to every stream from
// settings applied only to the one in use.
TEST_F(FreehandUSFileIoTest, TrackingSetUpAppliesToEverySequence) {
  const std::string file = writeSequence("two.mha", {"Probe", "Stylus"});
  Properties settings;
  settings.setParam("temporal", 12.5);
  // Written column by column: a sequence file's import takes it row by row as it stands.
  settings.setParam("calibration", std::vector<double>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10, 20, 30, 1});
  settings.setParam("registration", std::vector<double>{0, 0, 0, 0, 0, 90});
  settings.setParam("timestampsInMs", true);
  Log::Capture log;
  auto sweep = import(file, settings);
  ASSERT_NE(sweep, nullptr);
  ASSERT_EQ(sweep->numTracking(), 2);
  // The expected matrix keeps the offset in its bottom row, just as the values were given. The
  // video import further down gets the same 16 values and corrects them.
  Eigen::Matrix4d calibration = Eigen::Matrix4d::Identity();
  calibration.row(3) << 10, 20, 30, 1;
  const Eigen::Matrix4d registration = Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 90));
  for (int i = 0; i < 2; ++i) {
    const TrackingSequence& t = *sweep->tracking(i);
    // The offset stays 12.5 although "timestampsInMs" is on: the conversion divides the recorded
    // times but leaves this setting alone.
    EXPECT_EQ(t.temporalOffset(), 12.5);
    EXPECT_TRUE(t.calibration().isApprox(calibration, 1e-12)) << t.calibration();
    EXPECT_TRUE(t.registration().isApprox(registration, 1e-12));
  }
  // Also proves that the column-wise calibration was neither corrected nor reported.
  EXPECT_EQ(log.count(Log::Warning, "US.FreehandUSFileIo"), 0u);

  // Milliseconds become seconds: the frames and every sequence, so that no stream is left in
  // another unit than the frames it tracks.
  EXPECT_EQ(sweep->timestamp(0), 1.0);
  EXPECT_EQ(sweep->timestamp(2), 3.0);
  EXPECT_EQ(sweep->tracking(-1)->timestamp(1), 2.0);
  EXPECT_EQ(sweep->tracking(1)->timestamp(1), 2.0);
}

// A temporal offset, calibration or registration that is not finite would go into every pose
// (a NaN offset leaves no pose to look up by frame time) and no reader takes the saved sweep
// back: the import is refused, naming the setting.
TEST_F(FreehandUSFileIoTest, TrackingSettingsThatAreNotFiniteAreRefused) {
  const std::string file = writeSequence("one.mha");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> calibration(16, 0.0);
  // One bad entry among 16 is enough for a refusal. The rest are zeros, which are finite, so the
  // message can only be about this one.
  calibration[5] = std::numeric_limits<double>::infinity();
  // The settings have different types, a number and lists of numbers, so each case carries a
  // function that stores its own value.
  const struct {
    const char* key;
    std::function<void(Properties&)> set;
    const char* problem;
  } cases[] = {
      {"temporal", [&](Properties& p) { p.setParam("temporal", nan); }, "the temporal offset is not finite (nan)"},
      {"calibration", [&](Properties& p) { p.setParam("calibration", calibration); },
       "the calibration holds numbers that are not finite"},
      {"registration", [&](Properties& p) { p.setParam("registration", std::vector<double>{0, 0, 0, nan, 0, 0}); },
       "the registration holds numbers that are not finite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Fresh settings for each case, so each import has one bad value and the message must name
    // that one.
    Properties settings;
    c.set(settings);
    Log::Capture log;
    EXPECT_EQ(import(file, settings), nullptr);
    EXPECT_EQ(lastStatus, 1);
    EXPECT_EQ(log.count(Log::Error, "US.FreehandUSFileIo", "Cannot import '" + file + "': " + c.problem), 1u);
  }
}

// The geometry is given in pixels and the frame size in millimetres, and the test makes sure that
// applying one does not distort the other.
TEST_F(FreehandUSFileIoTest, GeometryBlockAndFrameSizeOfASequenceFile) {
  const std::string file = writeSequence("geo.mha");
  Properties settings;
  Properties* geometry = settings.addSubProperties("Geometry");
  geometry->setParam("geometry", 0);  // linear
  geometry->setParam("centerX", 4.0);
  geometry->setParam("centerY", 0.0);
  geometry->setParam("length1", 6.0);
  geometry->setParam("length2", 5.0);
  geometry->setParam("angle", 0.0);
  settings.setParam("sizeX", 16.0);
  settings.setParam("sizeY", 18.0);
  auto sweep = import(file, settings);
  ASSERT_NE(sweep, nullptr);
  EXPECT_DOUBLE_EQ(sweep->sizeX(), 16.0);
  EXPECT_DOUBLE_EQ(sweep->sizeY(), 18.0);
  // 16 mm over 8 pixels is 2 mm per pixel. The height gives 18 / 6 = 3 mm, so the two axes end up
  // with different spacings.
  EXPECT_DOUBLE_EQ(sweep->descriptor(0).spacing()[0], 2.0);
  const FrameGeometry& g = sweep->frameGeometry();
  EXPECT_TRUE(g.isLinear());
  // The geometry stays on its pixels while the spacing changes.
  const auto pixels = g.convertTo(CoordinateSystem::Pixels);
  EXPECT_NEAR(pixels->offset()[0], 4.0, 1e-9);
  EXPECT_NEAR(pixels->depth(), 5.0, 1e-9);
}

TEST_F(FreehandUSFileIoTest, FilesWithoutFramesGiveNoOutputAndStatusOne) {
  Log::Capture log;
  EXPECT_EQ(import(path("missing.mha")), nullptr);
  EXPECT_EQ(lastStatus, 1);
  EXPECT_EQ(log.count(Log::Error, "US.FreehandUSFileIo", "Cannot configure an empty sweep"), 1u);

  // compute() again after a success hands out only the new result.
  FreehandUSFileIoAlgorithm algorithm;
  // The first result is deliberately not taken. The failing second compute() has to discard it, or
  // takeOutput() below would hand out the sweep of the wrong file.
  algorithm.setLocation(writeSequence("ok.mha"));
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), 0);
  algorithm.setLocation(path("missing.mha"));
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), 1);
  EXPECT_TRUE(algorithm.takeOutput().empty());
}

TEST_F(FreehandUSFileIoTest, AVideoImportGetsItsSideFilesAndTheTransposedCalibrationMended) {
  // The brightest pixel is 2 * 40 + 15 + 11 = 106, so no value wraps around in the 8-bit cast.
  Velkaron::Test::TestVideoWriter(16, 12, 1).write(path("run1.avi"), 3, [](int f, int x, int y, int) {
    return static_cast<uint8_t>(f * 40 + x + y);
  });
  // Both side files are found through the video's base name "run1", as no setting mentions them.
  // Renaming the video here means renaming them as well.
  std::ofstream(path("run1-VT.txt")) << "1000 2000 3000\n";
  {
    std::ofstream tracking(path("run1.txt"));
    for (int f = 0; f < 3; ++f) {
      const Eigen::Matrix4d m = pose(f + 1);
      // One matrix per frame, written as four lines of four numbers, row by row.
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
          tracking << m(r, c) << (c == 3 ? "\n" : " ");
    }
  }
  Properties settings;
  settings.setParam("calibration", std::vector<double>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10, 20, 30, 1});
  settings.setParam("flip", false);
  Log::Capture log;
  auto sweep = import(path("run1.avi"), settings);
  ASSERT_NE(sweep, nullptr) << "status " << lastStatus;
  EXPECT_NE(dynamic_cast<UltrasoundDataAVI*>(sweep.get()), nullptr);
  EXPECT_EQ(sweep->size(), 3);
  EXPECT_EQ(sweep->properties().param<std::string>("name"), "Ultrasound run1");
  ASSERT_NE(sweep->tracking(-1), nullptr);
  // The offset from the bottom row has moved to the last column, without any setting asking for
  // it: the video import turns the correction on by itself.
  EXPECT_TRUE(sweep->tracking(-1)->calibration().isApprox(translation(10, 20, 30), 1e-12));
  EXPECT_EQ(log.count(Log::Warning, "US.FreehandUSFileIo", "Corrected transposed matrix format in workspace file"), 1u);
}

TEST_F(FreehandUSFileIoTest, TheFactoryOffersTheImportUnderItsIdForNoInput) {
  // Declared before the factory and therefore destroyed after it, so these settings are in place
  // for the factory's whole life.
  Velkaron::Test::TemporarySettings settings;
  USAlgorithmFactory factory;
  const AlgorithmFactory::Descriptor* descriptor = factory.algorithmDescriptor("US.FreehandUSFileIo");
  ASSERT_NE(descriptor, nullptr);
  EXPECT_EQ(descriptor->menuPath, "IO;Ultrasound;Freehand Ultrasound File");
  EXPECT_TRUE(descriptor->attributes.test(AlgorithmFactory::Attribute::QuickAccess));
  EXPECT_EQ(descriptor->attributes.value(), 4u);
  // The import reads from a file, so it is offered when nothing is selected and not when a sweep
  // is.
  EXPECT_TRUE(descriptor->isCompatible({}));
  UltrasoundSweep some;
  EXPECT_FALSE(descriptor->isCompatible({&some}));
  const std::unique_ptr<Algorithm> algorithm = factory.instantiateAlgorithm("US.FreehandUSFileIo", {});
  ASSERT_NE(dynamic_cast<FreehandUSFileIoAlgorithm*>(algorithm.get()), nullptr);
  EXPECT_EQ(algorithm->factoryInfo().name, "Freehand Ultrasound File");
}

/// Twelve frames 0.1 s apart with frame 11 at frame `sharedWith`'s time, each with its own pose of
/// "ProbeToTracker" (and of "ReferenceToTracker" when `withReference`).
std::string writeFramesAtOneTime(const std::string& path, bool withReference, int sharedWith = 10) {
  SequenceMetafileWriter file(8, 6);
  for (int f = 0; f < 12; ++f) {
    file.frame().transform("ProbeToTracker", pose(f + 1)).status("ProbeToTracker", "OK");
    if (withReference)
      file.transform("ReferenceToTracker", translation(f, 0, 50)).status("ReferenceToTracker", "OK");
    // Frame 11 uses the same expression as the frame it shares its time with, so both times are
    // identical and not merely close. With 10 both are 1 s; with 9 frame 11 goes back to 0.9 s.
    file.timestamp(0.1 * (f == 11 ? sharedWith : f));
  }
  file.write(path);
  return path;
}

// Two frames recorded at one time cannot be told apart by time: a sequence file stores a pose
// per frame, so each frame takes its own (by frame, with a warning naming them); where the
// pose must be found by time (a temporal offset, a reference tracker matched by time) the
// import is refused naming the frames and the time.
TEST_F(FreehandUSFileIoTest, FramesRecordedAtOneTimeKeepTheirOwnPosesOrAreRefused) {
  const std::string file = writeFramesAtOneTime(path("one-time.mha"), false);
  {
    Log::Capture log;
    auto sweep = import(file);
    ASSERT_NE(sweep, nullptr);
    // No calibration, reference or offset is involved, so each matrix must equal the recorded
    // pose. Frame 11 has to give pose(12); a lookup by time could return pose(11) for it.
    for (int f = 0; f < 12; ++f)
      EXPECT_TRUE(sweep->matrix(f).isApprox(pose(f + 1), 1e-9)) << "frame " << f << "\n" << sweep->matrix(f);
    EXPECT_EQ(sweep->timestamp(11), sweep->timestamp(10));
    EXPECT_EQ(log.count(Log::Warning, "US.FreehandUSFileIo", "frames 10 and 11 (counted from 0) share the time 1 s: each frame takes"),
              1u);
  }
  // Each case has a single reason to need a lookup by time: the first an offset without a
  // reference, the second a reference with an offset of zero.
  const struct {
    const char* name;
    bool withReference;
    double temporal;
    const char* problem;
  } refused[] = {
    {"temporal offset", false, 0.02, "frames 10 and 11 (counted from 0) share the time 1 s, and the temporal offset of 0.02 s"},
    {"reference", true, 0.0, "frames 10 and 11 (counted from 0) share the time 1 s, and the reference tracker ReferenceToTrackerTransform"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Properties settings;
    settings.setParam("temporal", c.temporal);
    Log::Capture log;
    EXPECT_EQ(import(writeFramesAtOneTime(path(std::string(c.name) + ".mha"), c.withReference), settings), nullptr);
    EXPECT_EQ(lastStatus, 1);
    EXPECT_EQ(log.count(Log::Error, "US.FreehandUSFileIo", c.problem), 1u);
  }
}

// Frame 11 at frame 9's time both shares a time and lies before frame 10: every frame then takes
// its pose by frame, and one warning names both and says so, never "at its own time" beside it.
TEST_F(FreehandUSFileIoTest, FramesAtOneTimeAndOutOfOrderGetOneWarningAboutTheirPoses) {
  Log::Capture log;
  auto sweep = import(writeFramesAtOneTime(path("out-of-order.mha"), false, 9));
  ASSERT_NE(sweep, nullptr);
  for (int f = 0; f < 12; ++f)
    EXPECT_TRUE(sweep->matrix(f).isApprox(pose(f + 1), 1e-9)) << "frame " << f;
  // Counts every warning that mentions a pose, whatever its wording, so a second message beside
  // the combined one would fail here. The check below then fixes the exact text.
  EXPECT_EQ(log.count(Log::Warning, "US.FreehandUSFileIo", "pose"), 1u);
  EXPECT_EQ(log.count(Log::Warning, "US.FreehandUSFileIo",
                      "frames 9 and 11 (counted from 0) share the time 0.9 s, and frame 11 (counted from 0) has the "
                      "time 0.9 s, before frame 10's 1 s: each frame takes the pose the file stores for it, by frame "
                      "rather than by time"),
            1u);
}

// A tracked pose only turns and moves: one that scales, shears or mirrors (frame 5 scaled by
// 1.5) is refused naming the stream, the frames and the figure; rounding of the file's numbers
// is not.
TEST_F(FreehandUSFileIoTest, ATrackedPoseThatIsNotRigidIsRefusedNamingTheFrameAndFigure) {
  // Its singular values are about 1.105, 1 and 0.905. The expected message ends after "1.1", which
  // leaves the number of printed digits open.
  Eigen::Matrix4d sheared = Eigen::Matrix4d::Identity();
  sheared(0, 1) = 0.2;
  // One axis is flipped while all lengths stay 1, so checking the scale would not notice it. Only
  // the negative determinant gives it away.
  const Eigen::Matrix4d mirrored = Eigen::Vector4d(1, -1, 1, 1).asDiagonal();
  Eigen::Matrix4d rounded = pose(6);
  // Lengths off by one part in a million, as rounded numbers in a file may be, which the import
  // has to tolerate.
  rounded.topLeftCorner<3, 3>() *= 1.0 + 1e-6;
  // Multiplied from the right, this stretches the pose's axes by 1.5 and leaves its translation
  // where it was, so only the rotation block is at fault.
  const Eigen::Matrix4d scaled = Eigen::Vector4d(1.5, 1.5, 1.5, 1).asDiagonal();
  const struct {
    const char* name;
    Eigen::Matrix4d frame5;
    const char* problem;  // empty: imported
  } cases[] = {
    {"scaled", pose(6) * scaled,
     "the tracked pose of ProbeToTrackerTransform is not rigid in 1 of 8 frame(s) (5): frame 5: it scales its axes by "
     "1.5, 1.5 and 1.5"},
    {"sheared", pose(6) * sheared, "not rigid in 1 of 8 frame(s) (5): frame 5: it scales its axes by 1.1"},
    {"mirrored", pose(6) * mirrored, "not rigid in 1 of 8 frame(s) (5): frame 5: it mirrors"},
    {"rounded", rounded, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SequenceMetafileWriter file(8, 6);
    // Only frame 5, counted from 0, is replaced. Its usual pose would be pose(6), which the cases
    // start from, so the message must say 1 of 8 frames.
    for (int f = 0; f < 8; ++f)
      file.frame().transform("ProbeToTracker", f == 5 ? c.frame5 : pose(f + 1)).timestamp(0.1 * f);
    file.write(path(std::string(c.name) + ".mha"));
    Log::Capture log;
    auto sweep = import(path(std::string(c.name) + ".mha"));
    // The one case that should import: it expects a sweep and no error, then skips the checks
    // meant for refusals.
    if (std::string(c.problem).empty()) {
      EXPECT_NE(sweep, nullptr);
      EXPECT_EQ(log.count(Log::Error, "US.FreehandUSFileIo"), 0u);
      continue;
    }
    EXPECT_EQ(sweep, nullptr);
    EXPECT_EQ(lastStatus, 1);
    EXPECT_EQ(log.count(Log::Error, "US.FreehandUSFileIo", c.problem), 1u) << c.problem;
  }
}

// The host's command line imports a recording and saves the sweep in the native file.
class FreehandUSFileIoCommandTest : public FreehandUSFileIoTest {
protected:
  using Outcome = Velkaron::Test::ProcessOutcome;
  // The arguments go over as one string, so the callers put paths and values that contain spaces
  // in single quotes.
  Outcome run(const std::string& arguments) {
    return Velkaron::Test::runVelkaron(folder, arguments);
  }

  /// The one sweep of a .vkf file (read with the plug-in's sweep support registered).
  std::unique_ptr<UltrasoundSweep> loadSweep(const std::string& file) {
    Velkaron::Test::TemporarySettings settings;
    // Must exist before the file is loaded; a sweep's blocks would otherwise not be known to the
    // reader.
    USAlgorithmFactory factory;  // registers the sweep blocks of the native file
    OwningDataList data = VelkaronFile(file).load();
    EXPECT_EQ(data.size(), 1u);
    if (data.empty())
      return nullptr;
    std::unique_ptr<Data> item = data.take(0);
    // As in import(), the item is released only once the cast has shown it to be a sweep, so
    // anything else is still deleted.
    auto* sweep = dynamic_cast<UltrasoundSweep*>(item.get());
    if (!sweep)
      return nullptr;
    item.release();
    return std::unique_ptr<UltrasoundSweep>(sweep);
  }
};

TEST_F(FreehandUSFileIoCommandTest, RunImportsAProbeTrackedAgainstAReference) {
  std::vector<Eigen::Matrix4d> reference, probe;
  SequenceMetafileWriter file(8, 6);
  for (int f = 0; f < 3; ++f) {
    // The reference itself drifts by 1 along x and turns by 2 degrees per frame, as a patient
    // might move. A sweep that ignored it would be off from frame 1 on.
    reference.push_back(Pose::eulerToMat(Eigen::Vector3d(f, 0, 50), Eigen::Vector3d(0, 2 * f, 0)));
    // The probe's pose relative to the reference is pose(f + 1), which is what has to remain once
    // the reference's motion is removed.
    probe.push_back(reference.back() * pose(f + 1));
    file.frame()
        .transform("ProbeToTracker", probe.back())
        .status("ProbeToTracker", "OK")
        .transform("ReferenceToTracker", reference.back())
        .status("ReferenceToTracker", "OK")
        .timestamp(f * 0.05);
  }
  file.write(path("recording.mha"));

  const Outcome outcome = run("run US.FreehandUSFileIo --set location='" + path("recording.mha") +
                              "' --set calibration='1 0 0 5 0 1 0 6 0 0 1 7 0 0 0 1' -o '" + path("sweep.vkf") + "'");
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  auto sweep = loadSweep(path("sweep.vkf"));
  ASSERT_NE(sweep, nullptr);
  EXPECT_EQ(sweep->size(), 3);
  EXPECT_EQ(sweep->name(), "Ultrasound recording");
  for (int f = 0; f < 3; ++f) {
    // The reference's motion since frame 0 is undone and the calibration applied last. With the
    // poses above this reduces to reference[0] * pose(f + 1) * translation(5, 6, 7), so only the
    // first reference pose is left in the result.
    const Eigen::Matrix4d expected = reference[0] * reference[static_cast<size_t>(f)].inverse() *
                                     probe[static_cast<size_t>(f)] * translation(5, 6, 7);
    EXPECT_TRUE(sweep->matrix(f).isApprox(expected, 1e-9)) << "frame " << f << "\n" << sweep->matrix(f);
  }
}

TEST_F(FreehandUSFileIoCommandTest, RunImportsARecordedFile) {
  // The recording is not written by the test. Where it is unavailable the path is empty and the
  // test is skipped instead of failing.
  const fs::path recording = Velkaron::Test::recordedFile("NwirePhantomFreehandCropped.igs.mha");
  if (recording.empty())
    VELKARON_SKIP_WITHOUT_DEVICE() << Velkaron::Test::kNoRecordings;
  const Outcome outcome =
      run("run US.FreehandUSFileIo --set location='" + recording.string() + "' -o '" + path("nwire.vkf") + "'");
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  auto sweep = loadSweep(path("nwire.vkf"));
  ASSERT_NE(sweep, nullptr);
  EXPECT_EQ(sweep->size(), 20);
  EXPECT_EQ(sweep->width(), 200);
  EXPECT_EQ(sweep->numTracking(), 4);
  EXPECT_TRUE(sweep->useTimestamps());
  EXPECT_DOUBLE_EQ(sweep->timestamp(0), 345.627957);
  EXPECT_EQ(sweep->properties().param<std::string>("filename"), recording.lexically_normal().string());
  // Of its four streams the first is a constant image crop; the probe's moving stream is used,
  // and the sweep compounds (with the crop in use every frame had one pose: degenerate).
  EXPECT_EQ(sweep->tracking(-1)->trackerID().name(), "ProbeToTrackerTransform");
  // Compares the positions of the first and last frame. With a constant stream in use the distance
  // would be 0.
  EXPECT_GT((sweep->matrix(0).col(3) - sweep->matrix(19).col(3)).norm(), 1.0);
  // A second process reads the file the first one saved, so this also shows that the saved sweep
  // is complete enough to compound.
  const Outcome compounded = run("run US.GlSweepCompounding '" + path("nwire.vkf") + "' -o '" + path("nwire.mha") + "'");
  EXPECT_EQ(compounded.exitCode, 0) << compounded.err;
  EXPECT_TRUE(fs::exists(path("nwire.mha")));
}

// Times are seconds everywhere: the demo sweep written natively and as a recording, the
// recording imported, give the same times (25 frames a second: 0.04 s apart), so that sweeps
// of both kinds merge and compare.
TEST_F(FreehandUSFileIoCommandTest, NativeAndRecordedSweepsShareTheUnitOfTime) {
  const std::string demo = Velkaron::Test::buildPath("DEMO_SWEEP_EXECUTABLE");
  // The same program writes both files with six frames each, so any difference in time comes from
  // the formats or the import.
  for (const char* file : {"demo.vkf", "demo.mha"})
    ASSERT_EQ(Velkaron::Test::runProcess("'" + demo + "' '" + path(file) + "' 6").exitCode, 0) << file;
  const Outcome imported = run("run US.FreehandUSFileIo --set location='" + path("demo.mha") + "' -o '" +
                               path("imported.vkf") + "'");
  ASSERT_EQ(imported.exitCode, 0) << imported.err;
  auto native = loadSweep(path("demo.vkf"));
  auto recorded = loadSweep(path("imported.vkf"));
  ASSERT_TRUE(native && recorded);
  ASSERT_EQ(native->size(), 6);
  ASSERT_EQ(recorded->size(), 6);
  for (int f = 0; f < 6; ++f) {
    // Frame 5, the last, is expected at 5 * 0.04 = 0.2 s. If the import had taken seconds for
    // milliseconds, or the reverse, the times would differ by a factor of 1000.
    EXPECT_NEAR(native->timestamp(f), 0.04 * f, 1e-12) << "frame " << f;
    // A wider tolerance than for the native file, as these times have also passed through the
    // recording and its import.
    EXPECT_NEAR(recorded->timestamp(f), native->timestamp(f), 1e-6) << "frame " << f;
    EXPECT_NEAR(native->tracking(0)->timestamp(f), native->timestamp(f), 1e-12) << "frame " << f;
  }
}

// A named stream is used as it is; a name the recording does not hold fails the import with
// the names it does hold.
TEST_F(FreehandUSFileIoTest, TheTrackingStreamKeyNamesTheStreamInUse) {
  const fs::path recording = Velkaron::Test::recordedFile("NwirePhantomFreehandCropped.igs.mha");
  if (recording.empty())
    VELKARON_SKIP_WITHOUT_DEVICE() << Velkaron::Test::kNoRecordings;
  FreehandUSFileIoAlgorithm algorithm;
  algorithm.setLocation(recording.string());
  // Given without the "Transform" ending that the stream's full name has, and still found.
  algorithm.trackingStream = "ReferenceToTracker";
  algorithm.compute();
  OwningDataList output = algorithm.takeOutput();
  ASSERT_EQ(output.size(), 1u);
  // Only borrowed: `output` keeps ownership, so it has to outlive every use of this pointer.
  auto* sweep = dynamic_cast<UltrasoundSweep*>(output.asDataList()[0]);
  ASSERT_NE(sweep, nullptr);
  EXPECT_EQ(sweep->tracking(-1)->trackerID().name(), "ReferenceToTrackerTransform");

  // The same algorithm runs again with its location unchanged, so the unknown name is the only
  // difference from the import that succeeded.
  algorithm.trackingStream = "Needle";
  // Starts after the first import, so the error counted below can only come from the second.
  Log::Capture log;
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), Algorithm::Error);
  EXPECT_TRUE(algorithm.takeOutput().empty());
  EXPECT_EQ(log.count(Log::Error, "US.FreehandUSFileIo",
                      "no tracking stream \"Needle\"; its streams: ImageToCroppedImageTransform, "
                      "ProbeToTrackerTransform, ReferenceToTrackerTransform, StylusToTrackerTransform"),
            1u);
}

}  // namespace
}  // namespace Velkaron::US
