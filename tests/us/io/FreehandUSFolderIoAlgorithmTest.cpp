#include "us/io/FreehandUSFolderIoAlgorithm.h"

#include "sdk/core/write/CommitRecord.h"
#include "sdk/core/write/FileReplacement.h"
#include "sdk/core/Log.h"
#include "sdk/core/NumberText.h"
#include "sdk/core/write/OutputGate.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/FFmpegHelper.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TrackingSequenceIO.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/VelkaronFile.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TemporarySettings.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/TestVideoWriter.h"
#include "tests/us/io/SequenceMetafileWriter.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/io/FreehandUSFileIoAlgorithm.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/plugin/USPlugin.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <fmt/format.h>

#include <QImage>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace Velkaron::US {
namespace {

namespace fs = std::filesystem;
using Velkaron::Test::readTextFile;
using Velkaron::Test::writeTextFile;

/// The loader's warning when a folder lacks one of its CSV files.
constexpr const char* kMissingCsvWarning = "FreehandUSFolderIoAlgorithm: Could not find timestamps and/or tracking CSV file.";

/// 5.5 times the first axis value, so that frames, pixels and poses all differ.
Eigen::Matrix4d folderTestPose(double a) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.1 * a, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
  m.topRightCorner<3, 1>() = Eigen::Vector3d(5.5 * a, -2 * a, 30 + a);
  return m;
}

/// Grey frames of 8 x 6 pixels; frame f, pixel (x, y) holds 40 f + 5 y + x.
std::shared_ptr<SharedImage> folderTestFrame(int f, int width = 8, int height = 6) {
  auto image = std::make_unique<TypedImage<uint8_t>>(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      image->at(x, y) = static_cast<uint8_t>(40 * f + 5 * y + x);
  return std::make_shared<SharedImage>(std::move(image));
}

/// A sweep of three frames at times 100, 200, 300 with two tracking sequences; the second
/// one's tracker is named `secondTracker`.
std::unique_ptr<UltrasoundSweep> folderTestSweep(const std::string& secondTracker = "EM") {
  auto sweep = std::make_unique<UltrasoundSweep>();
  for (int f = 0; f < 3; ++f) {
    sweep->add(folderTestFrame(f));
    sweep->setTimestamp(100.0 * (f + 1), f);
  }
  for (int k = 0; k < 2; ++k) {
    auto sequence = std::make_unique<TrackingSequence>();
    for (int s = 0; s < 4; ++s)
      sequence->add(folderTestPose(s + 10 * k), 80.0 * s + k, 0.5 + 0.1 * s);
    sequence->setCalibration(Velkaron::Test::translationMatrix(1, 2, 3 + k));
    if (k == 1)
      sequence->setTrackerID(TrackerID("7", "EM tracker", secondTracker));
    sweep->addTracking(std::move(sequence));
  }
  sweep->setUseTimestamps(true);
  return sweep;
}

class FreehandUSFolderIoTest : public testing::Test {
protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("us_io_folder_" + std::to_string(::getpid()) + "_" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "rec");
  }
  void TearDown() override {
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root);
  }

  std::string recording(const std::string& name = {}) const {
    return name.empty() ? (root / "rec").string() : (root / "rec" / name).string();
  }

  /// PNG frames "frame_<i>.png" of `width` x `height`; pixel (x, y) of frame i holds
  /// 30 i + 2 y + x in every channel, or, with `colour`, that value scaled by 1, 2 and 3 in
  /// red, green and blue (mean: twice the value).
  void writePngFrames(int frames, int width, int height, bool colour = false, const std::string& folder = {}) const {
    for (int i = 0; i < frames; ++i) {
      QImage image(width, height, colour ? QImage::Format_RGB888 : QImage::Format_Grayscale8);
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
          const int v = 30 * i + 2 * y + x;
          if (colour)
            image.setPixel(x, y, qRgb(v, 2 * v, 3 * v));
          else
            image.scanLine(y)[x] = static_cast<uchar>(v);
        }
      const std::string name = (folder.empty() ? recording() : folder) + "/frame_" + std::to_string(i) + ".png";
      ASSERT_TRUE(image.save(QString::fromStdString(name), "PNG")) << name;
    }
  }

  void writeScanGeometry(const std::string& text, const std::string& folder = {}) const {
    writeTextFile((folder.empty() ? recording() : folder) + "/scan_geometry.txt", text);
  }

  /// A recording of three 6 x 4 PNG frames with a scan geometry that changes nothing.
  void writePlainRecording() const {
    writePngFrames(3, 6, 4);
    writeScanGeometry("StartDepth=0\n");
  }

  /// Imports `folder` with the given settings; returns the status.
  int import(const std::string& folder, const Properties& settings = Properties()) {
    FreehandUSFolderIoAlgorithm algorithm;
    algorithm.configure(&settings);
    algorithm.setLocation(folder);
    algorithm.compute();
    OwningDataList output = algorithm.takeOutput();
    imported.reset();
    if (!output.empty()) {
      std::unique_ptr<Data> item = output.take(0);
      imported.reset(dynamic_cast<UltrasoundSweep*>(item.release()));
    }
    return algorithm.status();
  }

  int exportSweep(UltrasoundSweep& sweep, const std::string& folder) {
    FreehandUSFolderIoAlgorithm algorithm(&sweep);
    algorithm.setLocation(folder);
    algorithm.compute();
    EXPECT_TRUE(algorithm.takeOutput().empty());
    return algorithm.status();
  }

  std::set<std::string> filesIn(const fs::path& folder) const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
      names.insert(entry.path().filename().string());
    return names;
  }

  fs::path root;
  std::unique_ptr<UltrasoundSweep> imported;
};

void expectSequencesEqual(const TrackingSequence& read, const TrackingSequence& written, const std::string& what) {
  ASSERT_EQ(read.size(), written.size()) << what;
  for (int i = 0; i < written.size(); ++i) {
    EXPECT_EQ(read.matrix(i), written.matrix(i)) << what << " sample " << i;
    EXPECT_EQ(read.timestamp(i), written.timestamp(i)) << what << " sample " << i;
  }
  EXPECT_EQ(read.calibration(), written.calibration()) << what;
}

// -- export ----------------------------------------------------------------------------------

TEST_F(FreehandUSFolderIoTest, ExportWritesTrackingFilesFramePosesAndALosslessVideo) {
  auto sweep = folderTestSweep();
  const fs::path out = root / "export";
  ASSERT_EQ(exportSweep(*sweep, out.string()), Algorithm::Success);
  EXPECT_EQ(filesIn(out), (std::set<std::string>{"Tracking1.txt", "Tracking2-EM.txt", "Tracking-Sweep.txt", "Sweep.mkv",
                                                  "scan_geometry.txt", "timestamps.csv", "poses.csv"}));

  expectSequencesEqual(*TrackingSequenceIO::loadSequence((out / "Tracking1.txt").string()), *sweep->tracking(0),
                       "Tracking1.txt");
  auto second = TrackingSequenceIO::loadSequence((out / "Tracking2-EM.txt").string());
  expectSequencesEqual(*second, *sweep->tracking(1), "Tracking2-EM.txt");
  EXPECT_EQ(second->trackerID().name(), "EM");

  auto framePoses = TrackingSequenceIO::loadSequence((out / "Tracking-Sweep.txt").string());
  ASSERT_EQ(framePoses->size(), sweep->size());
  EXPECT_EQ(framePoses->name(), "");
  for (int i = 0; i < sweep->size(); ++i) {
    EXPECT_EQ(framePoses->matrix(i), sweep->matrix(i)) << "frame " << i;
    EXPECT_EQ(framePoses->timestamp(i), sweep->timestamp(i)) << "frame " << i;
  }

  FFmpegHelper::VideoCapture video((out / "Sweep.mkv").string());
  ASSERT_EQ(video.channels(), 1);
  TypedImage<unsigned char> frame(8, 6);
  for (int f = 0; f < sweep->size(); ++f) {
    ASSERT_TRUE(video.readNextFrameResized(frame)) << "frame " << f;
    const auto& written = static_cast<const TypedImage<uint8_t>&>(*sweep->mem(f));
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 8; ++x)
        ASSERT_EQ(frame.at(x, y), written.at(x, y)) << "frame " << f << " pixel " << x << ", " << y;
  }
  EXPECT_FALSE(video.readNextFrameResized(frame));
}

// Every sweep's frame poses are exported as they are, with their times: whether the sweep
// finds them by time or by frame, and with or without tracking.
TEST_F(FreehandUSFolderIoTest, FramePoseFileForEverySweep) {
  struct Case {
    const char* name;
    void (*change)(UltrasoundSweep&);
  };
  const Case cases[] = {
      {"frames and tracking with times", [](UltrasoundSweep&) {}},
      {"a frame without time", [](UltrasoundSweep& s) { s.setTimestamp(TrackingSequence::kNotGiven, 1); }},
      {"poses by frame", [](UltrasoundSweep& s) { s.setUseTimestamps(false); }},
      {"tracking without times",
       [](UltrasoundSweep& s) { s.tracking(0)->setTimestamp(2, TrackingSequence::kNotGiven); }},
      {"no tracking", [](UltrasoundSweep& s) {
         while (s.numTracking() > 0)
           s.removeTracking(0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sweep = folderTestSweep();
    c.change(*sweep);
    const fs::path out = root / "export";
    fs::remove_all(out);
    ASSERT_EQ(exportSweep(*sweep, out.string()), Algorithm::Success);
    const auto framePoses = TrackingSequenceIO::loadSequence((out / "Tracking-Sweep.txt").string());
    ASSERT_EQ(framePoses->size(), sweep->size());
    for (int i = 0; i < sweep->size(); ++i) {
      EXPECT_EQ(framePoses->matrix(i), sweep->matrix(i)) << "frame " << i;
      EXPECT_EQ(std::isnan(framePoses->timestamp(i)), std::isnan(sweep->timestamp(i))) << "frame " << i;
    }
  }
}

/// Every frame's pose of `again` is that of `original`, within 1e-6.
void expectSameFramePoses(const UltrasoundSweep& again, const UltrasoundSweep& original) {
  ASSERT_EQ(again.size(), original.size());
  for (int f = 0; f < original.size(); ++f)
    EXPECT_LT((again.matrix(f) - original.matrix(f)).cwiseAbs().maxCoeff(), 1e-6)
        << "frame " << f << "\n" << again.matrix(f) << "\nwhere it was\n" << original.matrix(f);
}

// A folder round trip gives every frame its own pose again, also where the frame times cannot
// tell the frames apart (frames at one time, found by frame) or the frames find their poses
// by frame index; the times come back as they were. One warning says how the frames at one
// time find their poses.
TEST_F(FreehandUSFolderIoTest, AFolderRoundTripKeepsEveryFramesPose) {
  // A tracked sequence whose frames 1 and 2 share a time: its import takes each frame's pose by frame.
  const std::string sequenceFile = (root / "one-time.mha").string();
  Velkaron::Test::SequenceMetafileWriter sequence(8, 6);
  const double sequenceTimes[] = {0.0, 0.5, 0.5, 1.0};
  for (int f = 0; f < 4; ++f)
    sequence.frame().transform("ProbeToTracker", folderTestPose(f)).status("ProbeToTracker", "OK").timestamp(sequenceTimes[f]);
  sequence.write(sequenceFile);
  const auto fromSequence = [&] {
    FreehandUSFileIoAlgorithm sequenceImport;
    sequenceImport.setLocation(sequenceFile);
    sequenceImport.compute();
    std::unique_ptr<Data> item = sequenceImport.takeOutput().take(0);
    return std::unique_ptr<UltrasoundSweep>(dynamic_cast<UltrasoundSweep*>(item.release()));
  };
  // Under a convex fan the tool poses differ from the frame poses by the calibration.
  const auto underAFan = [](UltrasoundSweep& sweep) {
    sweep.setFrameGeometry(FrameGeometryUtils::createConvex(CoordinateSystem::Image, sweep.descriptor(0),
                                                            Eigen::Vector2d(0, -2), 20.0, 10.0, 14.0, true));
  };
  const struct {
    const char* name;
    std::function<std::unique_ptr<UltrasoundSweep>()> make;
    size_t poseWarnings;  ///< warnings of the import about how frames find their poses
  } cases[] = {
      {"frames at one time, by frame", fromSequence, 1},
      {"frames at one time and a frame timed before the previous, by frame, under a fan",
       [&] {
         auto sweep = folderTestSweep();
         sweep->setTimestamp(100.0, 2);
         sweep->setUseTimestamps(false);
         underAFan(*sweep);
         return sweep;
       },
       1},
      {"by frame index, frame times between the samples' (as the demo sweep)",
       [&] {
         auto sweep = folderTestSweep();
         sweep->setUseTimestamps(false);
         underAFan(*sweep);
         return sweep;
       },
       0},
      {"frames without times", [] {
         auto sweep = folderTestSweep();
         sweep->setTimestamp(TrackingSequence::kNotGiven, 1);
         return sweep;
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto original = c.make();
    ASSERT_TRUE(original);
    const fs::path out = root / "export";
    fs::remove_all(out);
    ASSERT_EQ(exportSweep(*original, out.string()), Algorithm::Success);
    Log::Capture log;
    ASSERT_EQ(import(out.string()), Algorithm::Success);
    expectSameFramePoses(*imported, *original);
    for (int f = 0; original->hasTimestamps() && f < original->size(); ++f)
      EXPECT_EQ(imported->timestamp(f), original->timestamp(f)) << "frame " << f;
    EXPECT_EQ(log.count(Log::Warning, "US.FreehandUSFolderIo", "pose"), c.poseWarnings);
    EXPECT_EQ(log.count(Log::Warning, "US.FreehandUSFolderIo", "by frame rather than by time"), c.poseWarnings);
  }
}

/// A sweep of `frames` grey frames under a convex fan, 0.04 s apart, with one tracking sequence
/// of one pose per frame and a calibration: what a robot recording exports.
std::unique_ptr<UltrasoundSweep> fannedSweep(int frames) {
  auto sweep = std::make_unique<UltrasoundSweep>();
  auto sequence = std::make_unique<TrackingSequence>();
  for (int f = 0; f < frames; ++f) {
    sweep->add(folderTestFrame(f % 6));
    sweep->setTimestamp(0.04 * f, f);
    sequence->add(folderTestPose(f), 0.04 * f);
  }
  sequence->setCalibration(Velkaron::Test::translationMatrix(1, 2, 3));
  sweep->addTracking(std::move(sequence));
  sweep->setUseTimestamps(true);
  sweep->setFrameGeometry(FrameGeometryUtils::createConvex(CoordinateSystem::Image, sweep->descriptor(0),
                                                          Eigen::Vector2d(0, -2), 20.0, 10.0, 14.0, true));
  return sweep;
}

/// Rewrites the rows of the pose CSV `path` (its header kept): `edit` gets each row's number
/// and its values (time, x, y, z in metres, rx, ry, rz).
void editPoseRows(const std::string& path, const std::function<void(int, std::vector<double>&)>& edit) {
  std::istringstream in(readTextFile(path));
  std::string line;
  std::getline(in, line);
  std::string text = line + "\n";
  for (int row = 0; std::getline(in, line); ++row) {
    std::vector<double> values;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, ',');)
      values.push_back(*NumberText::parseDouble(field));
    edit(row, values);
    std::vector<std::string> texts;
    for (const double value : values)
      texts.push_back(NumberText::format(value));
    text += fmt::format("{}\n", fmt::join(texts, ","));
  }
  writeTextFile(path, text);
}

// A pose corrected by hand in poses.csv (a robot recording's users edit that file) was dropped in
// silence: the import took the frame poses of Tracking-Sweep.txt. Where the two differ beyond
// rounding, the frames take the tool poses, and one warning names both files, the frames and
// how to take the other; moving poses.csv away, as it says, gives the stored poses back. A pose
// file that cannot be used leaves the stored poses, with a warning.
TEST_F(FreehandUSFolderIoTest, AnEditedPoseFileWinsOverTheStoredFramePosesWithAWarning) {
  const Eigen::Vector3d none = Eigen::Vector3d::Zero();
  const struct {
    const char* name;
    std::function<void(int, std::vector<double>&)> edit;  ///< null: poses.csv as exported
    std::function<Eigen::Vector3d(int)> shiftMm;           ///< where each frame goes
    std::vector<std::string> said;                         ///< in one warning
  } cases[] = {
      {"as exported", nullptr, [&](int) { return none; }, {}},
      {"frame 10's y made 3 mm more",
       [](int row, std::vector<double>& v) { v[2] += row == 10 ? 0.003 : 0.0; },
       [&](int f) { return f == 10 ? Eigen::Vector3d(0, 3, 0) : none; },
       {"and '", "/Tracking-Sweep.txt' give frame 10 (counted from 0) other poses, up to 3 mm and 0 degrees apart: the "
                 "frames take those of '",
        "/poses.csv' (a row for each frame), the file a user edits; to take those '",
        "/poses.csv' out of the folder"}},
      {"10 mm more x on every row", [](int, std::vector<double>& v) { v[1] += 0.01; },
       [](int) { return Eigen::Vector3d(10, 0, 0); },
       {"give frames 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 and 2 more (counted from 0) other poses, up to 10 mm"}},
      {"moved 10 mm and re-timed a frame later: found by time",
       [](int, std::vector<double>& v) {
         v[0] += 0.04;
         v[1] += 0.01;
       },
       nullptr, {"(found at the frames' times)"}},
  };
  const auto original = fannedSweep(12);
  const fs::path out = root / "export";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out);
    ASSERT_EQ(exportSweep(*original, out.string()), Algorithm::Success);
    if (c.edit)
      editPoseRows((out / "poses.csv").string(), c.edit);
    Log::Capture log;
    ASSERT_EQ(import(out.string()), Algorithm::Success);
    ASSERT_EQ(imported->size(), original->size());
    for (int f = 0; f < original->size(); ++f) {
      // Re-timed a frame later, each frame finds the pose of the frame before it (the first
      // frame, before every pose, the first).
      Eigen::Matrix4d expected = original->matrix(c.shiftMm ? f : std::max(f - 1, 0));
      expected.topRightCorner<3, 1>() += c.shiftMm ? c.shiftMm(f) : Eigen::Vector3d(10, 0, 0);
      EXPECT_LT((imported->matrix(f) - expected).cwiseAbs().maxCoeff(), 1e-6)
          << "frame " << f << "\n" << imported->matrix(f) << "\nexpected\n" << expected;
    }
    if (c.said.empty()) {
      EXPECT_EQ(log.count(Log::Warning, "US.FreehandUSFolderIo", "poses.csv"), 0u);
      continue;
    }
    EXPECT_EQ(log.count(Log::Warning, "US.FreehandUSFolderIo", "'" + (out / "poses.csv").string() + "' and '"), 1u);
    for (const std::string& words : c.said)
      EXPECT_EQ(log.count(Log::Warning, "US.FreehandUSFolderIo", words), 1u) << words;
  }

  // As the warning says: without poses.csv the frames take the stored poses, without a word.
  fs::create_directories(root / "aside");
  fs::rename(out / "poses.csv", root / "aside" / "poses.csv");
  {
    Log::Capture log;
    ASSERT_EQ(import(out.string()), Algorithm::Success);
    expectSameFramePoses(*imported, *original);
    EXPECT_EQ(log.count(Log::Warning, nullptr, ""), 0u);
  }

  // A pose file that does not read leaves the stored poses.
  writeTextFile((out / "poses.csv").string(), "pc_timestamp,actual_TCP_pose_x\n0,zero\n");
  Log::Capture log;
  ASSERT_EQ(import(out.string()), Algorithm::Success);
  expectSameFramePoses(*imported, *original);
  EXPECT_EQ(log.count(Log::Warning, "US.FreehandUSFolderIo", "; the frames take the poses '"), 1u);
}

// Stored frame poses that do not read, or not one per frame, are passed over with a warning
// naming the file: the frames take the tool poses, as from a folder without them.
TEST_F(FreehandUSFolderIoTest, FramePosesThatCannotBeUsedGiveWayToTheToolPoses) {
  const struct {
    const char* name;
    std::string text;
    const char* warning;
  } cases[] = {
      {"no tracking file", "VelkaronTrackingSequence 2\n", "not a tracking file of version 1"},
      {"two poses for three frames", "", "holds 2 pose(s) for the recording's 3 frame(s)"},
  };
  auto sweep = folderTestSweep();
  const fs::path out = root / "export";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out);
    ASSERT_EQ(exportSweep(*sweep, out.string()), Algorithm::Success);
    const std::string framePoses = (out / "Tracking-Sweep.txt").string();
    if (c.text.empty()) {
      auto twoPoses = TrackingSequenceIO::loadSequence(framePoses);
      twoPoses->remove(2);
      TrackingSequenceIO::save(*twoPoses, framePoses);
    } else {
      writeTextFile(framePoses, c.text);
    }
    Log::Capture log;
    ASSERT_EQ(import(out.string()), Algorithm::Success);
    expectSameFramePoses(*imported, *sweep);
    EXPECT_EQ(log.count(Log::Warning, "US.FreehandUSFolderIo", c.warning), 1u);
    EXPECT_EQ(log.count(Log::Warning, "US.FreehandUSFolderIo", "the frames take the tool poses"), 1u);
  }
}

TEST_F(FreehandUSFolderIoTest, TrackerNamesNeverLeadOutOfTheFolder) {
  const struct {
    const char* tracker;
    const char* file;
  } cases[] = {
      {"../x", "Tracking2-.._x.txt"},
      {"/etc/passwd", "Tracking2-_etc_passwd.txt"},
      {"a\\b:c*d?e\"f<g>h|i\nj", "Tracking2-a_b_c_d_e_f_g_h_i_j.txt"},
      {"Probe 2 (left)", "Tracking2-Probe 2 (left).txt"},
  };
  for (const auto& c : cases) {
    auto sweep = folderTestSweep(c.tracker);
    const fs::path out = root / "deep" / "export";
    fs::remove_all(root / "deep");
    ASSERT_EQ(exportSweep(*sweep, out.string()), Algorithm::Success) << c.tracker;
    EXPECT_TRUE(fs::exists(out / c.file)) << c.tracker;
    EXPECT_EQ(filesIn(out).size(), 7u) << c.tracker;
    EXPECT_EQ(filesIn(root / "deep"), std::set<std::string>{"export"}) << c.tracker;
    expectSequencesEqual(*TrackingSequenceIO::loadSequence((out / c.file).string()), *sweep->tracking(1), c.file);
  }
}

TEST_F(FreehandUSFolderIoTest, FailedWritesReportFailureNamingTheFile) {
  auto sweep = folderTestSweep();
  const fs::path blocker = root / "blocker";
  writeTextFile(blocker.string(), "a file where the folder should be");
  {
    Log::Capture log;
    EXPECT_EQ(exportSweep(*sweep, blocker.string()), Algorithm::Error);
    EXPECT_EQ(log.count(Log::Error, nullptr,
                        "cannot write '" + blocker.string() + "': it is a file, not a folder (named by the setting location)"),
              1u);
    EXPECT_EQ(exportSweep(*sweep, (blocker / "deeper").string()), Algorithm::Error);
    EXPECT_EQ(log.count(Log::Error, nullptr, "'" + blocker.string() + "' is a file, not a folder"), 1u);
  }
  EXPECT_EQ(readTextFile(blocker.string()), "a file where the folder should be");

  if (::geteuid() != 0) {  // permissions do not hold back the superuser
    const fs::path readOnly = root / "readonly";
    fs::create_directories(readOnly);
    fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
    Log::Capture log;
    EXPECT_EQ(exportSweep(*sweep, readOnly.string()), Algorithm::Error);
    EXPECT_EQ(log.count(Log::Error, nullptr, (readOnly / "Sweep.mkv").string()), 1u);
    fs::permissions(readOnly, fs::perms::owner_all);
    EXPECT_TRUE(filesIn(readOnly).empty());
  }

}

// An export that fails, on its own or inside a run that fails after it, leaves none of its files
// and none of the folders it made; the folders that were there stay.
TEST_F(FreehandUSFolderIoTest, AFailedExportLeavesNoFolderItMade) {
  // Frames the video cannot hold fail the export at its last file.
  auto floats = folderTestSweep();
  floats->replace(1, std::make_shared<SharedImage>(std::make_unique<TypedImage<float>>(8, 6)));
  {
    Log::Capture log;
    EXPECT_EQ(exportSweep(*floats, (root / "new" / "deeper" / "rec").string()), Algorithm::Error);
    EXPECT_EQ(log.count(Log::Error, nullptr, (root / "new" / "deeper" / "rec" / "Sweep.mkv").string()), 1u);
  }
  EXPECT_FALSE(fs::exists(root / "new"));
  fs::create_directories(root / "kept");
  EXPECT_EQ(exportSweep(*floats, (root / "kept" / "rec").string()), Algorithm::Error);
  EXPECT_TRUE(fs::exists(root / "kept"));
  EXPECT_FALSE(fs::exists(root / "kept" / "rec"));

  // An export that succeeds inside a host's run waits for the run: a run that fails afterwards
  // (a later step, a logged error) leaves nothing of it.
  auto sweep = folderTestSweep();
  for (const bool runSucceeds : {false, true}) {
    SCOPED_TRACE(runSucceeds ? "the run succeeds" : "the run fails");
    const fs::path out = root / "later" / "rec";
    {
      FreehandUSFolderIoAlgorithm algorithm(sweep.get());
      algorithm.setLocation(out.string());
      OutputGate run;
      for (OutputGate::Target& target : algorithm.filesToWrite())
        run.addOutput(std::move(target));
      run.check();
      run.open();
      algorithm.compute();
      ASSERT_EQ(algorithm.status(), Algorithm::Success);
      for (const char* file : {"Tracking1.txt", "scan_geometry.txt", "Sweep.mkv"})
        EXPECT_FALSE(fs::exists(out / file)) << file << " waits for the run";
      if (runSucceeds)
        run.commit();
    }
    EXPECT_EQ(fs::exists(root / "later"), runSucceeds);
  }
  EXPECT_EQ(filesIn(root / "later" / "rec").size(), 7u);
}

TEST_F(FreehandUSFolderIoTest, ReExportKeepsTheOldFilesUnlessEveryNewOneIsWritten) {
  const fs::path out = root / "export";
  auto first = folderTestSweep();
  ASSERT_EQ(exportSweep(*first, out.string()), Algorithm::Success);
  const std::string oldVideo = readTextFile((out / "Sweep.mkv").string());
  const std::string oldTracking = readTextFile((out / "Tracking1.txt").string());

  // Another sweep: different frames and poses.
  auto second = folderTestSweep();
  for (int f = 0; f < second->size(); ++f)
    second->replace(f, folderTestFrame(f + 3));
  second->tracking(0)->setCalibration(Velkaron::Test::translationMatrix(9, 9, 9));

  // A file named like a temporary of an export whose process has ended is no proof that an
  // export made it (a user's copy): it stays, byte for byte.
  const Velkaron::Test::ProcessOutcome ended = Velkaron::Test::runProcess("echo $$");
  const std::string stray = (out / ("Sweep.mkv.tmp-" + std::to_string(std::stoi(ended.out)) + "-0")).string();
  writeTextFile(stray, "half a video");

  if (::geteuid() != 0) {  // permissions do not hold back the superuser
    for (const char* readOnly : {"Tracking1.txt", "Sweep.mkv"}) {
      SCOPED_TRACE(readOnly);
      fs::permissions(out / readOnly, fs::perms::owner_read);
      Log::Capture log;
      EXPECT_EQ(exportSweep(*second, out.string()), Algorithm::Error);
      EXPECT_EQ(log.count(Log::Error, nullptr, (out / readOnly).string() + "': it is read-only"), 1u);
      EXPECT_EQ(readTextFile((out / "Sweep.mkv").string()), oldVideo) << "the video stays as it was";
      EXPECT_EQ(readTextFile((out / "Tracking1.txt").string()), oldTracking);
      fs::permissions(out / readOnly, fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  ASSERT_EQ(exportSweep(*second, out.string()), Algorithm::Success);
  EXPECT_EQ(readTextFile(stray), "half a video");
  EXPECT_NE(readTextFile((out / "Sweep.mkv").string()), oldVideo);
  EXPECT_EQ(TrackingSequenceIO::loadSequence((out / "Tracking1.txt").string())->calibration(),
            Velkaron::Test::translationMatrix(9, 9, 9));
  EXPECT_EQ(filesIn(out).size(), 8u) << "no temporaries of its own are left behind";
}

// An export into a folder that held an export of a three-stream recording left that export's
// tracking files of the other streams, and its frame times, beside the new export's files: the
// folder was no longer one export. They go in the commit that puts the new files in place, and
// only they: a user's notes and a file named like a tracking file that is none stay. An export
// that fails, or waits for a host's run that fails, leaves the earlier export whole.
TEST_F(FreehandUSFolderIoTest, AnExportReplacesTheEarlierExportWhole) {
  auto threeStreams = folderTestSweep("ReferenceToTrackerTransform");
  threeStreams->tracking(0)->setTrackerID(TrackerID("1", "optical", "ProbeToTrackerTransform"));
  auto stylus = std::make_unique<TrackingSequence>(*threeStreams->tracking(0));
  stylus->setTrackerID(TrackerID("3", "optical", "StylusToTrackerTransform"));
  threeStreams->addTracking(std::move(stylus));
  const fs::path out = root / "export";
  ASSERT_EQ(exportSweep(*threeStreams, out.string()), Algorithm::Success);
  writeTextFile((out / "notes.txt").string(), "my notes");
  writeTextFile((out / "Tracking4-notes.txt").string(), "not a tracking file");
  std::map<std::string, std::string> earlier;
  for (const std::string& name : filesIn(out))
    earlier[name] = readTextFile((out / name).string());
  ASSERT_EQ(earlier.size(), 10u);
  const auto expectEarlierWhole = [&] {
    EXPECT_EQ(filesIn(out).size(), earlier.size());
    for (const auto& [name, content] : earlier)
      EXPECT_TRUE(fs::exists(out / name) && readTextFile((out / name).string()) == content) << name << " as it was";
  };

  // One stream, frames without times: no frame-time file either.
  auto oneStream = fannedSweep(4);
  oneStream->setTimestamp(TrackingSequence::kNotGiven, 1);
  {
    auto failing = fannedSweep(4);
    failing->replace(1, std::make_shared<SharedImage>(std::make_unique<TypedImage<float>>(8, 6)));
    Log::Capture log;
    EXPECT_EQ(exportSweep(*failing, out.string()), Algorithm::Error);
    expectEarlierWhole();
  }
  {
    FreehandUSFolderIoAlgorithm algorithm(oneStream.get());
    algorithm.setLocation(out.string());
    OutputGate run;
    for (OutputGate::Target& target : algorithm.filesToWrite())
      run.addOutput(std::move(target));
    run.check();
    run.open();
    algorithm.compute();
    ASSERT_EQ(algorithm.status(), Algorithm::Success);
    // The run fails after the export (a later step): nothing of it happens.
  }
  expectEarlierWhole();

  ASSERT_EQ(exportSweep(*oneStream, out.string()), Algorithm::Success);
  EXPECT_EQ(filesIn(out), (std::set<std::string>{"Tracking1.txt", "Tracking-Sweep.txt", "scan_geometry.txt", "poses.csv",
                                                  "Sweep.mkv", "notes.txt", "Tracking4-notes.txt"}));
  EXPECT_EQ(readTextFile((out / "notes.txt").string()), "my notes");
  ASSERT_EQ(import(out.string()), Algorithm::Success);
  expectSameFramePoses(*imported, *oneStream);
}

// "scan_geometry.txt" holds a convex fan opening downwards, where it sits; the depth and width
// of other fans are no fan to the import. An export whose fan cannot come back as it is says so,
// naming the file and how far the fan moves; a fan that comes back as it was is not warned about.
TEST_F(FreehandUSFolderIoTest, AnExportSaysWhereAFanTheFolderCannotHoldComesBack) {
  const struct {
    const char* name;
    std::function<std::unique_ptr<FrameGeometry>(const ImageDescriptor&)> fan;  ///< null: none set
    const char* said;  ///< "": no warning
  } cases[] = {
      {"no fan: the whole frame", nullptr, ""},
      {"a convex fan opening downwards",
       [](const ImageDescriptor& frame) -> std::unique_ptr<FrameGeometry> {
         return FrameGeometryUtils::createConvex(CoordinateSystem::Image, frame, {1, -2}, 20.0, 10.0, 14.0, true);
       },
       ""},
      {"a convex fan opening upwards",
       [](const ImageDescriptor& frame) -> std::unique_ptr<FrameGeometry> {
         return FrameGeometryUtils::createConvex(CoordinateSystem::Image, frame, {1, 2}, 20.0, 10.0, 14.0, false);
       },
       "cannot hold the sweep's fan as it is, a convex fan opening upwards 4 mm deep at (1, 2) mm: an import of "
       "the folder gives the frames a convex fan 4 mm deep at (1, 2) mm"},
      {"a linear field narrower than the frame",
       [](const ImageDescriptor& frame) -> std::unique_ptr<FrameGeometry> {
         return FrameGeometryUtils::createLinear(CoordinateSystem::Image, frame, {0, -3}, 4.0, 6.0, 0.0, true);
       },
       "cannot hold the sweep's fan as it is, a linear field 4 mm wide and 6 mm deep at (0, -3) mm: an import of "
       "the folder gives the frames a linear field 8 mm wide and 6 mm deep at (0, -3) mm"},
      {"a linear field lower in the frame",
       [](const ImageDescriptor& frame) -> std::unique_ptr<FrameGeometry> {
         return FrameGeometryUtils::createLinear(CoordinateSystem::Image, frame, {0, -1}, 8.0, 4.0, 0.0, true);
       },
       "cannot hold the sweep's fan as it is, a linear field 8 mm wide and 4 mm deep at (0, -1) mm: an import of the folder gives the frames a linear "
       "field 8 mm wide and 6 mm deep at (0, -3) mm, 2 mm away"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sweep = folderTestSweep();
    if (c.fan)
      sweep->setFrameGeometry(c.fan(sweep->descriptor(0)));
    const fs::path out = root / "export";
    fs::remove_all(out);
    Log::Capture log;
    ASSERT_EQ(exportSweep(*sweep, out.string()), Algorithm::Success);
    EXPECT_EQ(log.count(Log::Warning, "US.FreehandUSFolderIo", "cannot hold the sweep's fan"), *c.said ? 1u : 0u);
    if (*c.said) {
      const std::string warning = "'" + (out / "scan_geometry.txt").string() + "' " + c.said;
      EXPECT_EQ(log.count(Log::Warning, "US.FreehandUSFolderIo", warning), 1u);
    }
  }
}

// The import reads every CSV file of a folder, a recording's "data.avi" before the export's
// video, and image frames: left beside an export, another recording's pose file was read back
// for the sweep's poses (50 mm off). A folder holding such files is refused, naming them, and
// left as it was; the export's own files of an earlier export are replaced (above).
TEST_F(FreehandUSFolderIoTest, ExportRefusesAFolderHoldingRecordingFilesItWouldNotReplace) {
  const struct {
    const char* file;
    bool sweepHasTimes;
  } cases[] = {
      {"robot_poses.csv", true},  // another recording's poses
      {"data.avi", true},         // its video
      {"frame_0.png", true},      // its frames
      {"timestamps.csv", false},  // frame times of an earlier export, which this sweep lacks
  };
  const fs::path out = root / "export";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove_all(out);
    fs::create_directories(out);
    writeTextFile((out / c.file).string(), "another recording");
    auto sweep = folderTestSweep();
    if (!c.sweepHasTimes)
      sweep->setTimestamp(TrackingSequence::kNotGiven, 1);
    // Refused at the host's gate, before the work.
    FreehandUSFolderIoAlgorithm algorithm(sweep.get());
    algorithm.setLocation(out.string());
    OutputGate run;
    for (OutputGate::Target& target : algorithm.filesToWrite())
      run.addOutput(std::move(target));
    EXPECT_THAT(Velkaron::Test::runtimeErrorMessage([&] { run.check(); }),
                ::testing::StartsWith("cannot write '" + out.string() + "': it holds recording files the export would "
                                      "not replace, which an import of the folder would read with the sweep's: '" +
                                      (out / c.file).string() + "'"));
    // And by the export's own, without a host.
    Log::Capture log;
    EXPECT_EQ(exportSweep(*sweep, out.string()), Algorithm::Error);
    EXPECT_EQ(log.count(Log::Error, nullptr, "holds recording files the export would not replace"), 1u);
    EXPECT_EQ(log.count(Log::Error, nullptr, "'" + (out / c.file).string() + "'"), 1u);
    EXPECT_EQ(filesIn(out), std::set<std::string>{c.file});
    EXPECT_EQ(readTextFile((out / c.file).string()), "another recording");
  }
}

// -- creation and settings -------------------------------------------------------------------

TEST_F(FreehandUSFolderIoTest, CompatibleWithNothingOrExactlyOneSweep) {
  auto sweep = folderTestSweep();
  auto other = folderTestSweep();
  SharedImageSet plain;
  plain.add(folderTestFrame(0));
  plain.setModality(Data::Modality::Ultrasound);
  UltrasoundSweep volume;
  volume.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<uint8_t>>(4, 4, 3)));

  Algorithm* created = nullptr;
  ASSERT_TRUE(FreehandUSFolderIoAlgorithm::createCompatible({}, &created));
  std::unique_ptr<Algorithm> importer(created);
  EXPECT_EQ(dynamic_cast<IoAlgorithm&>(*importer).ioMode(), IoAlgorithm::IoMode::Read);
  ASSERT_TRUE(FreehandUSFolderIoAlgorithm::createCompatible({sweep.get()}, &created));
  std::unique_ptr<Algorithm> exporter(created);
  EXPECT_EQ(dynamic_cast<IoAlgorithm&>(*exporter).ioMode(), IoAlgorithm::IoMode::Write);
  EXPECT_EQ(dynamic_cast<IoAlgorithm&>(*exporter).supportedLocations(), IoAlgorithm::Folder);

  EXPECT_FALSE(FreehandUSFolderIoAlgorithm::createCompatible({sweep.get(), other.get()}, nullptr));
  EXPECT_FALSE(FreehandUSFolderIoAlgorithm::createCompatible({&plain}, nullptr));
  EXPECT_FALSE(FreehandUSFolderIoAlgorithm::createCompatible({&volume}, nullptr));
}

TEST_F(FreehandUSFolderIoTest, RegisteredAsFolderImportAndExport) {
  Velkaron::Test::TemporarySettings settings;
  USAlgorithmFactory factory;
  const AlgorithmFactory::Descriptor* descriptor = factory.algorithmDescriptor("US.FreehandUSFolderIo");
  ASSERT_NE(descriptor, nullptr);
  EXPECT_EQ(descriptor->menuPath, "IO;Ultrasound;Freehand Ultrasound Folder");
  EXPECT_EQ(descriptor->attributes.value(), 0u);
  auto sweep = folderTestSweep();
  EXPECT_TRUE(descriptor->isCompatible({}));
  EXPECT_TRUE(descriptor->isCompatible({sweep.get()}));
}

TEST_F(FreehandUSFolderIoTest, ConfigurationWritesTheFourSettingsAfterTheLocation) {
  FreehandUSFolderIoAlgorithm algorithm;
  Properties in;
  in.setParam("skip", -3);
  in.setParam("crop", false);
  algorithm.configure(&in);
  EXPECT_EQ(algorithm.skip.value(), 0);
  EXPECT_FALSE(algorithm.crop.value());

  Properties out;
  algorithm.configuration(&out);
  EXPECT_EQ(out.paramNames(), (std::vector<std::string>{"location", "skip", "downsample", "flip", "crop"}));
  EXPECT_EQ(out.paramAttribute("skip", "label"), "Number of Frames to skip");
  EXPECT_EQ(out.paramAttribute("skip", "max"), "999");
  EXPECT_EQ(out.paramAttribute("flip", "label"), "Flip images vertically");
}

// -- import ----------------------------------------------------------------------------------

TEST_F(FreehandUSFolderIoTest, ScanGeometryGivesSpacingConvexFanAndCalibration) {
  writePngFrames(2, 300, 400);
  writeScanGeometry("StartDepth=0.01\nStopDepth=0.07\nStartLineX=-0.02\nStopLineX=0.02\n"
                    "StartLineAngle=-0.5\nStopDepthAngle=0.5\nFrequency = 5e6\n");
  ASSERT_EQ(import(recording()), Algorithm::Success);
  const auto* convex = dynamic_cast<const FrameGeometryConvex*>(&imported->frameGeometry());
  ASSERT_NE(convex, nullptr);
  ASSERT_EQ(convex->coordinateSystem(), CoordinateSystem::Pixels);

  // a = 0.5, r = 20 / sin a, s = (60 + r (1 - cos a)) / 400.
  const double r = 20.0 / std::sin(0.5);
  const double s = (60.0 + r * (1.0 - std::cos(0.5))) / 400.0;
  const double apexY = FrameGeometryUtils::apex(*convex)->y();
  const struct {
    const char* quantity;
    double value;
    double expected;
  } rows[] = {
      {"radius r (mm)", convex->shortRadius() * s, 41.717},
      {"spacing s (mm)", imported->descriptor(0).spacing().x(), 0.16277},
      {"spacing y (mm)", imported->descriptor(1).spacing().y(), 0.16277},
      {"short radius (px)", convex->shortRadius(), 256.30},
      {"long radius (px)", convex->longRadius(), 624.92},
      {"half opening angle (deg)", convex->openingAngle(), 28.648},
      {"offset x (px)", convex->offset().x(), 150.0},
      {"offset y (px)", convex->offset().y(), 31.37},
      {"apex y (px)", apexY, -224.92},
      {"inner corners y (px)", apexY + convex->shortRadius() * std::cos(0.5), 0.0},
      {"fan top y (px)", convex->bounds().min().y(), 0.0},
      {"lowest outer point y (px)", apexY + convex->longRadius(), 400.0},
      {"drawn fan's lowest point y (px)", convex->bounds().max().y(), 399.99},
  };
  for (const auto& row : rows)
    EXPECT_NEAR(row.value, row.expected, 0.01) << row.quantity;
  EXPECT_NEAR(s, 0.16277, 1e-5);
  EXPECT_TRUE(convex->isTopDown());

  Eigen::Matrix4d calibration;
  calibration << 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 60.0 - 400.0 * s / 2.0, 0, 0, 0, 1;
  EXPECT_TRUE(imported->tracking(-1)->calibration().isApprox(calibration, 1e-12)) << imported->tracking(-1)->calibration();
}

TEST_F(FreehandUSFolderIoTest, ScanGeometriesThatDescribeNoFanChangeNothing) {
  const struct {
    const char* name;
    const char* text;
    bool warned;
  } cases[] = {
      {"equal start and stop line", "StartDepth=0.01\nStopDepth=0.07\nStartLineX=0.02\nStopLineX=0.02\n"
                                    "StartLineAngle=-0.5\nStopDepthAngle=0.5\n", false},
      {"no angle span", "StopDepth=0.07\nStopLineX=0.02\n", false},
      {"negative depth", "StartDepth=0.07\nStopDepth=0.01\nStopLineX=0.02\nStopDepthAngle=1\n", false},
      {"a half angle of pi", "StopDepth=0.07\nStopLineX=0.02\nStopDepthAngle=6.283185307179586\n", true},
      {"a half angle beyond pi", "StopDepth=0.07\nStopLineX=0.02\nStopDepthAngle=7\n", true},
  };
  writePngFrames(2, 30, 40);
  for (const auto& c : cases) {
    writeScanGeometry(c.text);
    Log::Capture log;
    ASSERT_EQ(import(recording()), Algorithm::Success) << c.name;
    EXPECT_EQ(imported->descriptor(0).spacing(), Eigen::Vector3d::Ones()) << c.name;
    EXPECT_TRUE(imported->frameGeometry().isLinear()) << c.name;
    EXPECT_EQ(imported->tracking(-1)->calibration(), Eigen::Matrix4d::Identity()) << c.name;
    EXPECT_EQ(log.count(Log::Warning, nullptr, "gives no positive radius"), c.warned ? 1u : 0u) << c.name;
  }
}

// The fan's offset an export writes places the fan beside the pixel size it writes too; a
// recording's scan geometry without a pixel size fills the frame's height whatever it says, and
// the offset given is warned about.
TEST_F(FreehandUSFolderIoTest, AFanOffsetPlacesTheFanOnlyBesideAPixelSize) {
  writePngFrames(2, 30, 40);
  const std::string fan = "StopDepth=0.004\nStartLineX=-0.001\nStopLineX=0.001\nStartLineAngle=-0.5\n"
                          "StopDepthAngle=0.5\nFanOffsetX=0.001\nFanOffsetY=-0.025\n";
  writeScanGeometry(fan + "PixelSizeX=0.0002\nPixelSizeY=0.0002\n");
  ASSERT_EQ(import(recording()), Algorithm::Success);
  const auto placed = imported->frameGeometry().convertTo(CoordinateSystem::Image);
  EXPECT_TRUE(placed->offset().isApprox(Eigen::Vector2d(1, -25), 1e-12)) << placed->offset().transpose();

  writeScanGeometry(fan);
  Log::Capture log;
  ASSERT_EQ(import(recording()), Algorithm::Success);
  EXPECT_EQ(log.count(Log::Warning, "US.FreehandUSFolderIo",
                      "FanOffsetX and FanOffsetY place the fan only beside PixelSizeX and PixelSizeY"),
            1u);
  const auto* filled = imported->frameGeometry().asConvex();
  ASSERT_NE(filled, nullptr);
  EXPECT_NEAR(filled->bounds().min().y(), 0.0, 0.01) << "its inner corners on the upper edge";
}

/// The category of the folder import's messages.
constexpr const char* kFolderIo = "US.FreehandUSFolderIo";

// "scan_geometry.txt" is read as its format defines (a name given twice counts each time, the
// pixel size's last line counts, other names are ignored), and the import says what it did:
// one warning per kind, naming the lines, the sum used and the nearest name read.
TEST_F(FreehandUSFolderIoTest, ScanGeometryNamesGivenTwiceOrUnknownAreReadAsDefinedAndWarnedAbout) {
  const std::string fan = "StartDepth=0.01\nStopDepth=0.07\nStartLineX=-0.02\nStopLineX=0.02\n"
                          "StartLineAngle=-0.5\nStopDepthAngle=0.5\n";
  const std::string pixels = "PixelSizeX=0.5\nPixelSizeY=0.5\n";
  const struct {
    const char* name;
    std::string text;
    std::string readAs;  ///< each name once, reading the same
    std::vector<std::string> warnings;
  } cases[] = {
      {"each name once", fan, fan, {}},
      {"a name given twice counts twice",
       "StartDepth=0.01\nStopDepth=0.035\nStartLineX=-0.02\nStopLineX=0.02\nStartLineAngle=-0.5\n"
       "StopDepthAngle=0.5\nStopDepth=0.035\n",
       fan,
       {"StopDepth is given twice, by line 2 and line 7, each counts: 0.035 + 0.035 = 0.07"}},
      {"a name given three times", fan + "StartLineX=0\nStartLineX=-0.01\n", fan + "StartLineX=-0.01\n",
       {"StartLineX is given 3 times, by line 3, line 7 and line 8, each counts: -0.02 + 0 + -0.01 = -0.03"}},
      {"a sum given for a person, without rounding noise", fan + "StopDepth=0.0262\n", fan + "StopDepth=0.0262\n",
       {"StopDepth is given twice, by line 2 and line 7, each counts: 0.07 + 0.0262 = 0.0962"}},
      {"the pixel size given twice: the last counts", fan + "PixelSizeX=0.25\n" + pixels, fan + pixels,
       {"PixelSizeX is given twice, by line 7 and line 8, the last counts: 0.5"}},
      {"a misspelt name", fan + "StopDepht=0.065\n", fan,
       {"StopDepht (line 7) is ignored: no such name is read (did you mean StopDepth?)"}},
      {"a name far from those read", fan + "Frequency=5e6\n", fan, {"Frequency (line 7) is ignored: no such name is read"}},
      {"an unknown name on two lines", fan + "Gain=1\nGain=2\n", fan,
       {"2 lines naming Gain (lines 7 and 8) are ignored: no such name is read"}},
      {"a value without a name", fan + "=0.065\n", fan, {"a value without a name (line 7) is ignored"}},
      {"a doubled and an unknown name: one warning each", fan + "StopDepth=0\nStopDepht=1\n", fan,
       {"StopDepth is given twice, by line 2 and line 7, each counts: 0.07 + 0 = 0.07",
        "StopDepht (line 8) is ignored: no such name is read (did you mean StopDepth?)"}},
  };
  writePngFrames(2, 30, 40);
  const auto importedGeometry = [&](const std::string& text) {
    writeScanGeometry(text);
    EXPECT_EQ(import(recording()), Algorithm::Success);
    const FrameGeometry& geometry = imported->frameGeometry();
    return fmt::format("spacing {}, radii {} {}, calibration {}", imported->descriptor(0).spacing().x(),
                       geometry.asConvex() ? geometry.asConvex()->shortRadius() : 0.0,
                       geometry.asConvex() ? geometry.asConvex()->longRadius() : 0.0,
                       imported->tracking(-1)->calibration()(2, 3));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = importedGeometry(c.readAs);
    Log::Capture log;
    EXPECT_EQ(importedGeometry(c.text), expected);
    EXPECT_EQ(log.count(Log::Warning, kFolderIo), c.warnings.size());
    for (const std::string& warning : c.warnings)
      EXPECT_EQ(log.count(Log::Warning, kFolderIo, "'" + recording("scan_geometry.txt") + "': " + warning), 1u)
          << warning;
    const size_t suggestions = std::count_if(c.warnings.begin(), c.warnings.end(), [](const std::string& warning) {
      return warning.find("did you mean") != std::string::npos;
    });
    EXPECT_EQ(log.count(Log::Warning, kFolderIo, "did you mean"), suggestions) << "only a near name is suggested";
  }
}

// Frame-time rows are read as the format defines (rows naming no frame and lines beyond the
// frames are ignored, the last row of a frame sets its time), with one warning per kind; a
// byte-order mark reads alike in both forms.
TEST_F(FreehandUSFolderIoTest, FrameTimeRowsGivenTwiceOrBeyondTheFramesAreReadAsDefinedAndWarnedAbout) {
  const auto repeated = [](const std::string& row, int times) {
    std::string text;
    for (int i = 0; i < times; ++i)
      text += row;
    return text;
  };
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> warnings;
  } cases[] = {
      {"one time per line", "0\n0.5\n1\n", {}},
      {"rows id,ts", "1,0\n2,0.5\n3,1\n", {}},
      {"a byte-order mark before one time per line", "\xEF\xBB\xBF" "0\n0.5\n1\n", {}},
      {"a byte-order mark before rows id,ts", "\xEF\xBB\xBF" "1,0\n2,0.5\n3,1\n", {}},
      {"blank lines between rows", "1,0\n\n2,0.5\n \n3,1\n", {}},
      {"a frame given two times: the last row sets its time", "1,0.25\n2,0.5\n3,1\n1,0\n",
       {"frame id 1 is given twice, by line 1 and line 4, the last sets its time: 0 s"}},
      {"rows naming no frame", "1,0\n0,9\n2,0.5\n4,7\n3,1\n-1,3\n",
       {"3 frame-time row(s) (lines 2, 4 and 6) are ignored: frame ids outside 1..3"}},
      {"lines beyond the frames", "0\n0.5\n1\n1.5\n",
       {"1 frame-time row(s) (line 4) is ignored: the recording has 3 frame(s)"}},
      {"many rows: ten lines are listed, the rest counted",
       repeated("1,7\n", 24) + "1,0\n2,0.5\n3,1\n" + repeated("9,9\n", 12),
       {"frame id 1 is given 25 times, by line 1, line 2, line 3, line 4, line 5, line 6, line 7, line 8, line 9, "
        "line 10 and 15 more, the last sets its time: 0 s",
        "12 frame-time row(s) (lines 28, 29, 30, 31, 32, 33, 34, 35, 36, 37 and 2 more) are ignored"}},
  };
  writePngFrames(3, 6, 4);
  writeScanGeometry("StartDepth=0\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeTextFile(recording("timestamps.csv"), c.text);
    Log::Capture log;
    EXPECT_EQ(import(recording()), Algorithm::Success);
    if (!imported)
      continue;
    for (int f = 0; f < 3; ++f)
      EXPECT_EQ(imported->timestamp(f), 0.5 * f) << "frame " << f;
    EXPECT_EQ(log.count(Log::Warning, kFolderIo), c.warnings.size());
    for (const std::string& warning : c.warnings)
      EXPECT_EQ(log.count(Log::Warning, kFolderIo, "'" + recording("timestamps.csv") + "': " + warning), 1u) << warning;
  }
}

// Times that contradict each other are warned about in a recording folder as in a tracked
// sequence, in the same words, naming the frames (or poses) and the time; the folder keeps
// the times as written.
TEST_F(FreehandUSFolderIoTest, ContradictingTimesAreWarnedAboutInTheSequenceImportsWords) {
  const struct {
    const char* name;
    std::vector<double> frameTimes;
    std::vector<double> poseTimes;
    std::vector<double> sequenceTimes;  ///< a tracked sequence's frames carry its poses' times
    const char* words;
  } cases[] = {
      {"two frames at one time", {0, 0.5, 0.5}, {0, 0.5, 1}, {0, 0.5, 0.5}, "frames 1 and 2 (counted from 0) share the time 0.5 s"},
      {"a time before the previous frame's", {0, 0.5, 0.25}, {0, 0.5, 1}, {0, 0.5, 0.25},
       "frame 2 (counted from 0) has the time 0.25 s, before frame 1's 0.5 s: each frame takes the pose at its own time"},
      {"two poses at one time", {0, 0.25, 0.5}, {0, 0.5, 0.5}, {0, 0.5, 0.5}, " 1 and 2 (counted from 0) share the time 0.5 s"},
  };
  writePngFrames(3, 8, 6);
  writeScanGeometry("StartDepth=0\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string frameTimes;
    std::string poses = "pc_timestamp,actual_TCP_pose_x,actual_TCP_pose_y,actual_TCP_pose_z,actual_TCP_pose_rx,"
                        "actual_TCP_pose_ry,actual_TCP_pose_rz\n";
    for (int i = 0; i < 3; ++i) {
      frameTimes += fmt::format("{}\n", c.frameTimes[i]);
      poses += fmt::format("{},{},0,0,0,0,0\n", c.poseTimes[i], 0.001 * i);
    }
    writeTextFile(recording("timestamps.csv"), frameTimes);
    writeTextFile(recording("poses.csv"), poses);
    {
      Log::Capture log;
      EXPECT_EQ(import(recording()), Algorithm::Success);
      for (int f = 0; imported && f < 3; ++f)
        EXPECT_EQ(imported->timestamp(f), c.frameTimes[f]);
      EXPECT_EQ(log.count(Log::Warning, kFolderIo, c.words), 1u) << "the folder import";
    }
    Velkaron::Test::SequenceMetafileWriter sequence(8, 6);
    for (int f = 0; f < 3; ++f)
      sequence.frame()
          .transform("ProbeToTracker", Velkaron::Test::translationMatrix(f, 0, 0))
          .status("ProbeToTracker", "OK")
          .timestamp(c.sequenceTimes[f]);
    const std::string file = (root / (std::string(c.name) + ".mha")).string();
    sequence.write(file);
    FreehandUSFileIoAlgorithm sequenceImport;
    sequenceImport.setLocation(file);
    Log::Capture log;
    sequenceImport.compute();
    EXPECT_EQ(sequenceImport.status(), Algorithm::Success);
    EXPECT_EQ(log.count(Log::Warning, "US.FreehandUSFileIo", c.words), 1u) << "the tracked-sequence import";
  }
}

TEST_F(FreehandUSFolderIoTest, VideoComesBeforeImagesAndFramesBecomeGrey) {
  writePngFrames(2, 6, 4, true);
  writeScanGeometry("");
  ASSERT_EQ(import(recording()), Algorithm::Success);
  ASSERT_EQ(imported->size(), 2);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(imported->descriptor(i).channels(), 1);
    EXPECT_EQ(imported->mem(i)->valueAsDouble(5, 3), 2 * (30 * i + 2 * 3 + 5)) << "the mean of R, G and B";
  }

  Velkaron::Test::TestVideoWriter(10, 8, 3).write(recording("data.avi"), 3,
                                        [](int f, int x, int y, int c) { return uint8_t(10 * f + x + y + 3 * c); });
  ASSERT_EQ(import(recording()), Algorithm::Success);
  ASSERT_EQ(imported->size(), 3);
  EXPECT_EQ(imported->width(), 10);
  for (int f = 0; f < 3; ++f)
    EXPECT_EQ(imported->mem(f)->valueAsDouble(4, 2), 10 * f + 4 + 2 + 3) << "frame " << f;
}

TEST_F(FreehandUSFolderIoTest, CsvFilesByLowerCasedNameGiveTimesAndPoses) {
  writePlainRecording();
  writeTextFile(recording("Timestamps.CSV"), "0.5\n1.5\n2.5\n3.5\n4.5\n");
  writeTextFile(recording("poses.csv"),
                "pc_timestamp,actual_TCP_pose_x,actual_TCP_pose_y,actual_TCP_pose_z,actual_TCP_pose_rx,"
                "actual_TCP_pose_ry,actual_TCP_pose_rz,other\n"
                "0.5,0.1,0.2,0.3,0,0,1.5707963267948966,x\n"
                "2.5,0.1,0.2,0.4,0,0,1.5707963267948966,y\n");
  Log::Capture log;
  ASSERT_EQ(import(recording()), Algorithm::Success);
  EXPECT_FALSE(log.contains(kMissingCsvWarning));
  EXPECT_TRUE(imported->useTimestamps());
  for (int f = 0; f < 3; ++f)
    EXPECT_EQ(imported->timestamp(f), 0.5 + f) << "lines beyond the frames are ignored";

  const TrackingSequence& tracking = *imported->tracking(-1);
  ASSERT_EQ(tracking.size(), 2);
  EXPECT_EQ(tracking.timestamp(1), 2.5);
  Eigen::Matrix4d expected = Eigen::Matrix4d::Identity();
  expected.topLeftCorner<3, 3>() << 0, -1, 0, 1, 0, 0, 0, 0, 1;  // 90 degrees about z
  expected.topRightCorner<3, 1>() = Eigen::Vector3d(100, 200, 400);
  EXPECT_TRUE(tracking.rawMatrix(1).isApprox(expected, 1e-12)) << tracking.rawMatrix(1);
  expected.topRightCorner<3, 1>() = Eigen::Vector3d(100, 200, 350);
  EXPECT_TRUE(imported->matrix(1).isApprox(expected, 1e-12))
      << "frame 1 at time 1.5 lies halfway between the poses\n"
      << imported->matrix(1);
}

TEST_F(FreehandUSFolderIoTest, CommaFormFrameTimesByOneBasedId) {
  writePlainRecording();
  writeTextFile(recording("timestamps.csv"), "1,0.25\n0,9\n3,1.5\n4,7\n\"2\", 0.75\n");
  ASSERT_EQ(import(recording()), Algorithm::Success);
  EXPECT_EQ(imported->timestamp(0), 0.25);
  EXPECT_EQ(imported->timestamp(1), 0.75);
  EXPECT_EQ(imported->timestamp(2), 1.5);
  EXPECT_TRUE(imported->useTimestamps());
}

TEST_F(FreehandUSFolderIoTest, WithoutCsvFilesFramesGetTheirIndexAndIdentityPoses) {
  writePlainRecording();
  writeTextFile(recording("timestamps.csv"), "1\n2\n3\n");
  for (const bool withTimes : {false, true}) {
    if (!withTimes)
      fs::rename(recording("timestamps.csv"), root / "elsewhere.csv");
    else
      fs::rename(root / "elsewhere.csv", recording("timestamps.csv"));
    Log::Capture log;
    ASSERT_EQ(import(recording()), Algorithm::Success) << withTimes;
    EXPECT_EQ(log.count(Log::Warning, "", kMissingCsvWarning), 1u) << withTimes;
    EXPECT_EQ(imported->useTimestamps(), withTimes);
    const TrackingSequence& tracking = *imported->tracking(-1);
    ASSERT_EQ(tracking.size(), 3) << withTimes;
    for (int f = 0; f < 3; ++f) {
      EXPECT_EQ(imported->timestamp(f), withTimes ? f + 1 : f) << withTimes;
      EXPECT_EQ(tracking.rawMatrix(f), Eigen::Matrix4d::Identity()) << withTimes;
    }
  }
}

TEST_F(FreehandUSFolderIoTest, FolderNamesTheSweepAndSettingsChangeOnlyTopDown) {
  const std::string folder = (root / "scan_07").string();
  fs::create_directories(folder);
  writePngFrames(3, 6, 4, false, folder);
  writeScanGeometry("StartDepth=0.01\nStopDepth=0.03\nStopLineX=0.01\nStopDepthAngle=0.8\n", folder);

  ASSERT_EQ(import(folder + "/"), Algorithm::Success);
  auto defaults = std::move(imported);
  EXPECT_EQ(defaults->name(), "scan_07");
  EXPECT_EQ(defaults->properties().param<std::string>("name"), "scan_07");
  EXPECT_EQ(defaults->selection().size(), 3);
  EXPECT_EQ(defaults->properties().param<bool>("topDown"), true);

  Properties skipping;
  skipping.setParam("skip", 5);
  skipping.setParam("downsample", true);
  skipping.setParam("crop", false);
  ASSERT_EQ(import(folder, skipping), Algorithm::Success);
  ASSERT_EQ(imported->size(), defaults->size());
  for (int f = 0; f < 3; ++f) {
    EXPECT_EQ(imported->descriptor(f).dimensions(), defaults->descriptor(f).dimensions());
    EXPECT_EQ(imported->descriptor(f).spacing(), defaults->descriptor(f).spacing());
    EXPECT_EQ(imported->mem(f)->valueAsDouble(3, 2), defaults->mem(f)->valueAsDouble(3, 2));
    EXPECT_EQ(imported->matrix(f), defaults->matrix(f));
    EXPECT_EQ(imported->timestamp(f), defaults->timestamp(f));
  }
  EXPECT_TRUE(imported->frameGeometry() == defaults->frameGeometry());

  Properties noFlip;
  noFlip.setParam("flip", false);
  ASSERT_EQ(import(folder, noFlip), Algorithm::Success);
  EXPECT_EQ(imported->properties().param<bool>("topDown"), false);
}

TEST_F(FreehandUSFolderIoTest, FolderWithoutScanGeometryFailsNamingIt) {
  writePngFrames(2, 6, 4);
  writeTextFile(recording("US-Acq_01.mhd"), "ObjectType = Image\n");
  Log::Capture log;
  EXPECT_EQ(import(recording()), Algorithm::Error);
  EXPECT_EQ(imported, nullptr);
  ASSERT_EQ(log.entries().size(), 2u);
  EXPECT_EQ(log.entries()[0].message, "Sintef format detected, use SintefSweepIoAlgorithm instead!");
  EXPECT_EQ(log.entries()[0].level, Log::Error);
  EXPECT_EQ(log.entries()[0].category, "");
  EXPECT_EQ(log.entries()[1].message,
            "Cannot import the recording '" + recording() + "': '" + recording("scan_geometry.txt") + "' is missing");
  EXPECT_EQ(log.entries()[1].level, Log::Error);

  writeScanGeometry("");
  log.clear();
  EXPECT_EQ(import(recording()), Algorithm::Success) << "the other format's files do not stop an import";
  EXPECT_EQ(log.count(Log::Error, "", "Sintef format detected"), 1u);
}

TEST_F(FreehandUSFolderIoTest, MalformedFilesFailTheImportNamingTheFile) {
  const struct {
    const char* name;
    const char* file;
    std::string text;
  } cases[] = {
      {"a frame time that is no number", "timestamps.csv", "0.1\nabc\n"},
      {"an empty frame time line", "timestamps.csv", "0.1\n\n0.3\n"},
      {"a comma-form time that is no number", "timestamps.csv", "1,0.1\n2,fast\n"},
      {"a comma-form id that is no integer", "timestamps.csv", "1,0.1\n2.5,0.2\n"},
      {"a comma-form row with three fields", "timestamps.csv", "1,0.1\n2,0.2,9\n"},
      {"a scan geometry value that is no number", "scan_geometry.txt", "StartDepth=0.01\nStopDepth=deep\n"},
      {"an empty scan geometry value", "scan_geometry.txt", "StartDepth=0.01\nStopDepth=\n"},
      {"a comma-form row without an id", "timestamps.csv", "1,0.1\n,0.2\n"},
      {"a comma-form row without a time", "timestamps.csv", "1,0.1\n2,\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(recording());
    fs::create_directories(recording());
    writePlainRecording();
    writeTextFile(recording(c.file), c.text);
    Log::Capture log;
    EXPECT_EQ(import(recording()), Algorithm::Error) << c.name;
    EXPECT_EQ(log.count(Log::Error, nullptr, recording(c.file)), 1u) << c.name;
  }
}

TEST_F(FreehandUSFolderIoTest, PoseFilesThatCannotBeUsedCostOnlyThePoses) {
  const std::string poseHeader =
      "actual_TCP_pose_x,actual_TCP_pose_y,actual_TCP_pose_z,actual_TCP_pose_rx,actual_TCP_pose_ry,"
      "actual_TCP_pose_rz,pc_timestamp\n";
  const struct {
    const char* name;
    std::string text;
    int poses;
    const char* warning;
  } cases[] = {
      {"a stray CSV without pose columns", "x,y,z\n1,2,3\n", 0, "has no column \"actual_TCP_pose_x\""},
      {"a pose that is no number", poseHeader + "0.1,0.2,0.3,0,0,0,1\n0.1,0.2,x,0,0,0,2\n", 1, "is not a number"},
      {"a pose file holding only its header", poseHeader, 0, "holds no pose, only its header; every frame takes the identity pose"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(recording());
    fs::create_directories(recording());
    writePlainRecording();
    writeTextFile(recording("timestamps.csv"), "1\n2\n3\n");
    writeTextFile(recording("stray.csv"), c.text);
    Log::Capture log;
    ASSERT_EQ(import(recording()), Algorithm::Success);
    EXPECT_EQ(imported->size(), 3);
    EXPECT_EQ(imported->timestamp(2), 3.0);
    ASSERT_EQ(imported->numTracking(), 1);
    EXPECT_EQ(imported->tracking(-1)->size(), c.poses);
    EXPECT_EQ(log.count(Log::Warning, "US.FreehandUSFolderIo", recording("stray.csv")), 1u);
    EXPECT_EQ(log.count(Log::Warning, "US.FreehandUSFolderIo", c.warning), 1u);
    EXPECT_EQ(log.count(Log::Error, nullptr, ""), 0u);
  }
}

TEST_F(FreehandUSFolderIoTest, UnreadableFramesFailTheImport) {
  const struct {
    const char* name;
    void (*write)(const std::string& folder);
    const char* named;
  } cases[] = {
      {"no frames at all", [](const std::string&) {}, "holds no image files"},
      {"a damaged image", [](const std::string& f) { writeTextFile(f + "/frame_9.png", "not a picture"); }, "frame_9.png"},
      {"a damaged video", [](const std::string& f) { writeTextFile(f + "/data.avi", "RIFF but not really"); }, "data.avi"},
  };
  for (const auto& c : cases) {
    fs::remove_all(recording());
    fs::create_directories(recording());
    writeScanGeometry("StopDepth=0.05\n");
    if (std::string(c.name) != "no frames at all")
      writePngFrames(2, 6, 4);
    c.write(recording());
    Log::Capture log;
    EXPECT_EQ(import(recording()), Algorithm::Error) << c.name;
    EXPECT_EQ(imported, nullptr) << c.name;
    EXPECT_GE(log.count(Log::Error, nullptr, c.named), 1u) << c.name;
  }
}

// -- the host's command line -----------------------------------------------------------------

class FreehandUSFolderCommandTest : public FreehandUSFolderIoTest {
protected:
  Velkaron::Test::ProcessOutcome runVelkaron(const std::string& arguments) {
    return Velkaron::Test::runVelkaron(root, arguments);
  }
};

TEST_F(FreehandUSFolderCommandTest, RunImportsAFolderAndExportsASweep) {
  writePngFrames(3, 6, 4);
  writeScanGeometry("StartDepth=0.01\nStopDepth=0.03\nStopLineX=0.01\nStopDepthAngle=0.8\n");
  writeTextFile(recording("timestamps.csv"), "10\n20\n30\n");
  const std::string sweepFile = (root / "sweep.vkf").string();
  const auto imported = runVelkaron("run US.FreehandUSFolderIo --set location='" + recording() + "' -o '" + sweepFile + "'");
  ASSERT_EQ(imported.exitCode, 0) << imported.err;
  ASSERT_TRUE(fs::exists(sweepFile));

  const fs::path out = root / "out";
  const auto exported = runVelkaron("run US.FreehandUSFolderIo '" + sweepFile + "' --set location='" + out.string() + "'");
  ASSERT_EQ(exported.exitCode, 0) << exported.err;
  EXPECT_NE(exported.out.find(out.string()), std::string::npos) << exported.out;
  EXPECT_TRUE(fs::exists(out / "Tracking1.txt"));
  EXPECT_TRUE(fs::exists(out / "Sweep.mkv"));
  auto tracking = TrackingSequenceIO::loadSequence((out / "Tracking1.txt").string());
  EXPECT_EQ(tracking->size(), 3);

  const auto failing = runVelkaron("run US.FreehandUSFolderIo --set location='" + (root / "nothing").string() + "' -o '" +
                                   (root / "nothing.vkf").string() + "'");
  EXPECT_NE(failing.exitCode, 0);
  EXPECT_NE(failing.err.find("scan_geometry.txt' is missing"), std::string::npos) << failing.err;
}

// An export killed outright (SIGKILL: kill -9, the out-of-memory killer) at any step of
// replacing an earlier export's files (and removing the one it does not write again) leaves the
// folder mixed. The next import, a fresh `velkaron run`, puts it back first: it reads the
// earlier export whole, or, once the commit point was passed, the new one; never a mix of both,
// and nothing of the killed run stays.
TEST_F(FreehandUSFolderCommandTest, AnExportKilledAtAnyStepIsImportedWhole) {
  const fs::path out = root / "export";
  auto first = folderTestSweep();
  ASSERT_EQ(exportSweep(*first, out.string()), Algorithm::Success);
  auto second = folderTestSweep();
  for (int f = 0; f < second->size(); ++f)
    second->replace(f, folderTestFrame(f + 3));
  second->tracking(0)->setCalibration(Velkaron::Test::translationMatrix(9, 9, 9));
  second->removeTracking(1);  // the earlier export's "Tracking2-EM.txt" goes
  // Exported whole into a folder of the same name (the import names the sweep after it).
  const fs::path newer = root / "newer" / "export";
  ASSERT_EQ(exportSweep(*second, newer.string()), Algorithm::Success);
  std::map<std::string, std::string> earlier;
  for (const std::string& name : filesIn(out))
    earlier[name] = readTextFile((out / name).string());
  const auto importOf = [&](const fs::path& folder) {
    const std::string sweep = (root / "imported.vkf").string();
    const auto imported = runVelkaron("run US.FreehandUSFolderIo --set location='" + folder.string() + "' -o '" + sweep + "'");
    EXPECT_EQ(imported.exitCode, 0) << imported.err;
    return std::make_pair(readTextFile(sweep), imported.err);
  };
  const std::string earlierSweep = importOf(out).first;
  const std::string newerSweep = importOf(newer).first;
  ASSERT_TRUE(earlierSweep != newerSweep);

  std::set<std::string> newerNames = filesIn(newer);
  // The commit renames each of its files once and then removes the one it does not write; the
  // kill comes before or after a rename, at the commit point, or as the commit lets go of the
  // earlier content.
  const int renames = static_cast<int>(newerNames.size());
  ASSERT_EQ(earlier.size(), newerNames.size() + 1);
  for (int kill = 0; kill <= 2 * renames + 1; ++kill) {
    SCOPED_TRACE(::testing::Message() << "killed at step " << kill);
    for (const auto& entry : fs::directory_iterator(out))
      fs::remove(entry.path());
    for (const auto& [name, content] : earlier)
      writeTextFile((out / name).string(), content);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int step = 0;
      const auto maybeKill = [&] {
        if (step++ == kill)
          ::kill(::getpid(), SIGKILL);
      };
      FileReplacement::setRenameForTesting([&](const std::string& from, const std::string& to) {
        maybeKill();
        const int result = ::rename(from.c_str(), to.c_str());
        maybeKill();
        return result;
      });
      CommitRecord::setCommitPointForTesting(maybeKill);
      FileReplacement::setReleaseForTesting([&](const std::string&) { maybeKill(); });
      exportSweep(*second, out.string());
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    const auto [sweep, said] = importOf(out);
    const bool committed = kill > 2 * renames;
    EXPECT_TRUE(sweep == (committed ? newerSweep : earlierSweep)) << "the sweep of neither export whole";
    EXPECT_THAT(said, ::testing::HasSubstr("killed"));
    std::set<std::string> names;
    for (const auto& [name, content] : earlier)
      names.insert(name);
    EXPECT_EQ(filesIn(out), committed ? newerNames : names) << "nothing of the killed export stays";
  }
}

// The demo sweep and a crossing sweep of the calibration demo come back from a folder as they
// were: frames, spacing, times, poses and the fan where it sat. The fan used to be put on the
// frame's upper edge (the demo's 1.2 mm lower, the crossing sweep's 10 mm higher), and a
// compounding of the re-imported sweep was centred elsewhere; now it is the same volume, byte
// for byte. "scan_geometry.txt" holds plain decimals, none of them "-0".
TEST_F(FreehandUSFolderCommandTest, ExportedFolderImportsAsTheSameSweep) {
  USPlugin plugin;  // reads sweeps and their components in this process too
  ASSERT_EQ(plugin.init(), 0);
  const std::string demoSweep = Velkaron::Test::buildPath("DEMO_SWEEP_EXECUTABLE");
  const struct {
    const char* name;
    const char* arguments;  ///< of velkaron-demo-sweep, after the output
    const char* sweep;      ///< the file of the one sweep it writes that is exported
  } cases[] = {
      {"the demo sweep, fan offset (0, -23) mm", "", "demo.vkf"},
      {"a crossing sweep, fan offset (0, -31.6) mm, its arc above the frame", "--crossing", "demo-a.vkf"},
  };
  const auto load = [](const std::string& path) {
    OwningDataList data = VelkaronFile(path).load();
    std::unique_ptr<Data> item = data.empty() ? nullptr : data.take(0);
    return std::unique_ptr<UltrasoundSweep>(dynamic_cast<UltrasoundSweep*>(item.release()));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path run = root / (c.arguments[0] ? "crossing" : "plain");
    fs::create_directories(run);
    const auto written =
        Velkaron::Test::runProcess("'" + demoSweep + "' '" + (run / "demo.vkf").string() + "' " + c.arguments);
    ASSERT_EQ(written.exitCode, 0) << written.err;
    const std::string sweepFile = (run / c.sweep).string();
    const fs::path out = run / "exported";
    const std::string back = (run / "back.vkf").string();
    const auto exported = runVelkaron("run US.FreehandUSFolderIo '" + sweepFile + "' --set location='" + out.string() + "'");
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    EXPECT_THAT(exported.err, ::testing::Not(::testing::HasSubstr("cannot hold the sweep's fan")));
    // The demo sweep finds its poses by frame index; its frames' own poses are written all the same.
    EXPECT_TRUE(fs::exists(out / "Tracking-Sweep.txt"));
    const std::string scanGeometry = readTextFile((out / "scan_geometry.txt").string());
    EXPECT_THAT(scanGeometry, ::testing::Not(::testing::HasSubstr("=-0\n")));
    EXPECT_THAT(scanGeometry, ::testing::Not(::testing::HasSubstr("e-")));
    EXPECT_THAT(scanGeometry, ::testing::HasSubstr("FanOffsetX=0\n"));
    const auto imported = runVelkaron("run US.FreehandUSFolderIo --set location='" + out.string() + "' -o '" + back + "'");
    ASSERT_EQ(imported.exitCode, 0) << imported.err;

    const auto original = load(sweepFile);
    const auto again = load(back);
    ASSERT_TRUE(original && again);
    ASSERT_EQ(again->size(), original->size());
    for (int f = 0; f < original->size(); ++f) {
      SCOPED_TRACE(f);
      EXPECT_EQ(again->descriptor(f).dimensions(), original->descriptor(f).dimensions());
      EXPECT_EQ(again->descriptor(f).spacing(), original->descriptor(f).spacing()) << "not as the fan would give it";
      const auto& a = static_cast<const TypedImage<uint8_t>&>(*again->mem(f));
      const auto& o = static_cast<const TypedImage<uint8_t>&>(*original->mem(f));
      // Row by row: the video is not read upside down.
      for (int y = 0; y < o.height(); y += 17)
        for (int x = 0; x < o.width(); ++x)
          ASSERT_EQ(a.at(x, y), o.at(x, y)) << "pixel " << x << ", " << y;
      EXPECT_EQ(again->timestamp(f), original->timestamp(f));
      EXPECT_TRUE(again->matrix(f).isApprox(original->matrix(f), 1e-9)) << again->matrix(f) << "\n" << original->matrix(f);
    }
    // The fan comes back with its radii and opening, where it was.
    const auto againFan = again->frameGeometry().convertTo(CoordinateSystem::Image);
    const auto* fan = againFan->asConvex();
    const auto expected = original->frameGeometry().convertTo(CoordinateSystem::Image);
    ASSERT_TRUE(fan && expected->asConvex());
    EXPECT_NEAR(fan->shortRadius(), expected->asConvex()->shortRadius(), 1e-9);
    EXPECT_NEAR(fan->longRadius(), expected->asConvex()->longRadius(), 1e-9);
    EXPECT_NEAR(fan->openingAngle(), expected->asConvex()->openingAngle(), 1e-9);
    EXPECT_LT((fan->offset() - expected->offset()).norm(), 1e-9) << fan->offset().transpose() << " where it was "
                                                                 << expected->offset().transpose();
    EXPECT_EQ(fan->isTopDown(), expected->isTopDown());

    // A compounding of the sweep that came back is the compounding of the sweep exported.
    std::string volumes[2];
    for (const int k : {0, 1}) {
      const std::string volume = (run / fmt::format("volume{}.mha", k)).string();
      const auto compounded = runVelkaron("run US.GlSweepCompounding '" + (k == 0 ? sweepFile : back) +
                                          "' --set spacing=0.5 -o '" + volume + "'");
      ASSERT_EQ(compounded.exitCode, 0) << compounded.err;
      volumes[k] = readTextFile(volume);
    }
    EXPECT_TRUE(volumes[0] == volumes[1]) << "the volumes differ";
  }
}

}  // namespace
}  // namespace Velkaron::US
