/*
 * Runs the AVI sweep reader on small videos and side files written for each test, and compares
 * frames, times, poses and log messages with values worked out from how the files were made.
 * Pixels follow from frame and row (or channel) and text poses from the record index, so a lost,
 * shifted or flipped frame gives a wrong number. Side files are found by name beside the video, so
 * they are written before load runs, and options are set before it too. The later tests use a
 * second tracking format with a header, named targets and separate video times, built by their own
 * helpers.
 */
#include "us/io/UltrasoundDataAVI.h"

#include "sdk/core/Log.h"
#include "sdk/core/Progress.h"
#include "sdk/lib/TrackingSequence.h"
#include "tests/support/TestVideoWriter.h"
#include "tests/support/TestHelpers.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

using Velkaron::Test::matricesNear;
using namespace Velkaron;
using namespace Velkaron::US;
using Test::TestVideoWriter;
namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 40;
constexpr int kHeight = 30;
// The largest pixel value is 10 * 9 + 29 = 119, so frameValue fits in 8 bits. More than 22 frames
// of 30 rows would wrap around. Values repeat between frames (frame 0, row 10 equals frame 1, row
// 0), so a check must also fix the row.
constexpr int kFrames = 10;

// Frame f is 10 * f + y on row y: the frame index shows in the first row, the orientation
// in the rows.
uint8_t frameValue(int f, int, int y, int) { return static_cast<uint8_t>(10 * f + y); }

/// The pose of text tracking record r: a translation that identifies the record and a turn.
Eigen::Matrix4d recordPose(int r) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  // The angle is in radians: record 3 turns by 0.3 about z and sits at (3, 6, -9). Record 0 is the
  // identity, so it cannot tell a pose that was read from a default one; the later records do.
  m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.1 * r, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  m.topRightCorner<3, 1>() = Eigen::Vector3d(r, 2.0 * r, -3.0 * r);
  return m;
}

/// Counts cancel at a step: the user presses "cancel" when frame `cancelAt` starts.
class CancellingProgress : public Progress {
public:
  explicit CancellingProgress(int cancelAt) : m_cancelAt(cancelAt) {}
  std::unique_ptr<ProgressTask> addTask(int steps, std::string description) override {
    // The title is copied before description is moved into the task; the other way round it could
    // be empty.
    lastTitle = description;
    lastSteps = steps;
    return std::make_unique<Task>(steps, std::move(description), m_cancelAt);
  }
  // These hold the values of the latest addTask call, so a test that reads them relies on the
  // loading task being the last one added.
  std::string lastTitle;
  int lastSteps = 0;

private:
  struct Task : ProgressTask {
    Task(int steps, std::string d, int at) : ProgressTask(steps, std::move(d)), cancelAt(at) {}
    void changed() override {
      // The comparison is "at least", so a progress that jumps past cancelAt still cancels. With
      // cancelAt 4, steps 0 to 3 pass.
      if (progress() >= cancelAt)
        cancel();
    }
    int cancelAt;
  };
  int m_cancelAt;
};

// Gives each test a folder of its own and writes the videos and side files into it. File names
// passed to the helpers are relative to that folder, while video() returns the full path that the
// reader needs.
class UltrasoundDataAVITest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process number and the test name keep apart tests that run at the same time, in one
    // process or in several.
    m_folder = fs::temp_directory_path() / ("velkaron-avi-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that ended before TearDown may have left a folder of the same name. Its side files
    // would be picked up beside a new video, so it is emptied first.
    fs::remove_all(m_folder);
    fs::create_directories(m_folder);
  }
  void TearDown() override { fs::remove_all(m_folder); }

  std::string path(const std::string& name) const { return (m_folder / name).string(); }
  std::string video(const std::string& name, int channels = 1, int frames = kFrames) const {
    const std::string file = path(name);
    TestVideoWriter(kWidth, kHeight, channels).write(file, frames, frameValue);
    return file;
  }
  // The stream is a temporary: it is flushed and closed at the end of the statement, so a reader
  // opened next sees the whole text.
  void writeText(const std::string& name, const std::string& text) const { std::ofstream(path(name)) << text; }
  /// `count` numbers first, first + step, ... one per line.
  void writeTimes(const std::string& name, int count, double first, double step) const {
    // The stream keeps its default of six significant digits. That is exact for the whole numbers
    // used here, but a time such as 1000.125 would be rounded.
    std::ostringstream out;
    for (int i = 0; i < count; ++i)
      out << first + step * i << "\n";
    writeText(name, out.str());
  }
  void writeTracking(const std::string& name, int records) const {
    std::ostringstream out;
    // 17 significant digits bring a double back unchanged from text, which the comparison to 1e-12
    // depends on.
    out.precision(17);
    for (int r = 0; r < records; ++r) {
      const Eigen::Matrix4d m = recordPose(r);
      // Each record is a full 4 x 4 matrix, one row per line, with the last row 0 0 0 1 included:
      // 16 numbers and no separator between records.
      for (int i = 0; i < 4; ++i)
        out << m(i, 0) << " " << m(i, 1) << " " << m(i, 2) << " " << m(i, 3) << "\n";
    }
    writeText(name, out.str());
  }

  fs::path m_folder;
};

}  // namespace

// The combinations of side files: none, frame times only, tracking only, and frame times
// with tracking, with and without tracking times (poses then by time or by index).
TEST_F(UltrasoundDataAVITest, SideFileCombinations) {
  struct Case {
    const char* name;
    bool frameTimes;
    bool trackingFile;
    bool trackingTimes;
    const char* loadedMessage;
  } cases[] = {
      {"neither", false, false, false, "Loaded 10 video frames"},
      {"frame times", true, false, false, "Loaded 10 video frames with timestamps"},
      {"tracking", false, true, false, "Loaded 10 video frames"},
      {"both", true, true, true, "Loaded 10 video frames with timestamps"},
      {"both, tracking without times", true, true, false, "Loaded 10 video frames with timestamps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one folder, so each needs a stem of its own ("scan-", "scan-v", "scan-t",
    // "scan-vtt", "scan-vt"). Otherwise a case would find the side files of an earlier one.
    const std::string stem = std::string("scan-") + (c.frameTimes ? "v" : "") + (c.trackingFile ? "t" : "") +
                             (c.trackingTimes ? "t" : "");
    const std::string file = video(stem + ".avi");
    if (c.frameTimes)
      writeTimes(stem + "-VT.txt", kFrames, 1000.0, 40.0);  // 1000, 1040, ...
    if (c.trackingFile)
      writeTracking(stem + ".txt", kFrames);
    if (c.trackingTimes)
      writeTimes(stem + "-TT.txt", kFrames, 1000.0, 40.0);

    Log::Capture log;
    UltrasoundDataAVI sweep(file);
    sweep.load(0, false, false, 0, 0, nullptr);

    ASSERT_EQ(sweep.size(), kFrames);
    EXPECT_EQ(sweep.modality(), Data::Modality::Ultrasound);
    for (int f = 0; f < kFrames; ++f) {
      const auto* frame = sweep.typed(f);
      ASSERT_NE(frame, nullptr);
      EXPECT_EQ(frame->channels(), 1);
      EXPECT_EQ(frame->at(0, 0), 10 * f) << "frame " << f << " in order";
      EXPECT_EQ(frame->at(5, 29), 10 * f + 29) << "not flipped";
      EXPECT_TRUE(frame->descriptor().spacing().isApprox(Eigen::Vector3d(0.342, 0.342, 1.0)));
      EXPECT_TRUE(frame->descriptor().isMetric());
    }
    // The message is matched as a part of the text, so "Loaded 10 video frames" also fits the
    // longer form with timestamps. The next count tells them apart: the video and the tracking
    // each add one such message when they have times, two in the case "both".
    EXPECT_EQ(log.count(Log::Info, "", c.loadedMessage), 1u) << c.loadedMessage;
    EXPECT_EQ(log.count(Log::Info, "", "with timestamps"), (c.frameTimes ? 1u : 0u) + (c.trackingTimes ? 1u : 0u));

    EXPECT_EQ(sweep.hasTimestamps(), c.frameTimes);
    for (int f = 0; c.frameTimes && f < kFrames; ++f)
      EXPECT_DOUBLE_EQ(sweep.timestamp(f), 1000.0 + 40.0 * f);

    ASSERT_EQ(sweep.numTracking(), c.trackingFile ? 1 : 0);
    // Pairing by time needs times on both sides; with only one of them the poses go by index.
    EXPECT_EQ(sweep.useTimestamps(), c.frameTimes && c.trackingTimes);
    if (!c.trackingFile)
      continue;
    const TrackingSequence& tracking = *sweep.tracking(-1);
    ASSERT_EQ(tracking.size(), kFrames);
    for (int r = 0; r < kFrames; ++r) {
      EXPECT_TRUE(matricesNear(tracking.rawMatrix(r), recordPose(r), 1e-12)) << "record " << r;
      EXPECT_DOUBLE_EQ(tracking.quality(r), 1.0);
      // Without a times file the samples are spaced 0.1 apart from zero, so record 3 is at 0.3.
      // With one, record 3 is at 1120.
      EXPECT_NEAR(tracking.timestamp(r), c.trackingTimes ? 1000.0 + 40.0 * r : 0.1 * r, 1e-9);
      // By time or by index, frame r sits where record r puts it.
      EXPECT_TRUE(matricesNear(sweep.matrix(r), recordPose(r), 1e-9)) << "frame " << r;
    }
  }
}

TEST_F(UltrasoundDataAVITest, SkipKeepsEveryNthFrameWithItsTime) {
  const std::string file = video("skip.avi");
  writeTimes("skip-VT.txt", kFrames, 1.0, 1.0);  // line l holds l

  UltrasoundDataAVI sweep(file);
  // A skip of 2 passes over two frames after each one kept, a stride of 3: frames 0, 3, 6 and 9 of
  // the ten.
  sweep.load(2, false, false, 0, 0, nullptr);
  ASSERT_EQ(sweep.size(), 4);
  const int kept[] = {0, 3, 6, 9};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(sweep.typed(k)->at(0, 0), 10 * kept[k]);
    EXPECT_DOUBLE_EQ(sweep.timestamp(k), kept[k] + 1.0) << "the time of line " << kept[k] + 1;
  }

  // Without tracking times frames pair with records by index: kept frame k is video frame
  // 3k and keeps record 3k.
  writeTracking("skip.txt", kFrames);
  UltrasoundDataAVI tracked(file);
  tracked.load(2, false, false, 0, 0, nullptr);
  ASSERT_EQ(tracked.numTracking(), 1);
  // The records are thinned along with the frames, so that index k means the same moment in both.
  EXPECT_EQ(tracked.tracking(0)->size(), 4);
  EXPECT_FALSE(tracked.useTimestamps());
  for (int k = 0; k < 4; ++k)
    EXPECT_TRUE(matricesNear(tracked.matrix(k), recordPose(kept[k]))) << "frame " << k;

  // With times on both sides frames find their poses by time: nothing is dropped.
  writeTimes("skip-TT.txt", kFrames, 1.0, 1.0);
  UltrasoundDataAVI timed(file);
  timed.load(2, false, false, 0, 0, nullptr);
  EXPECT_TRUE(timed.useTimestamps());
  // All ten records stay: the lookup by time finds the right one, and kept frame 1 at time 4 still
  // gets record 3.
  EXPECT_EQ(timed.tracking(0)->size(), kFrames);
  for (int k = 0; k < 4; ++k)
    EXPECT_TRUE(matricesNear(timed.matrix(k), recordPose(kept[k]))) << "frame " << k;

  // A negative skip reads every frame rather than dividing by zero.
  UltrasoundDataAVI all(file);
  all.load(-3, false, false, 0, 0, nullptr);
  EXPECT_EQ(all.size(), kFrames);
}

TEST_F(UltrasoundDataAVITest, SpacingCroppingDownsamplingAndFlip) {
  const std::string file = video("geometry.avi");
  // Sizes are the physical extent of the whole frame, so 20 over 40 columns gives a spacing of
  // 0.5. Unless both sizes are positive, both axes fall back to 0.342. The first row tells what
  // was done to the rows: in frame 1, source row y holds 10 + y, so a flip shows 39 and a crop of
  // 6 rows shows 16. Halving averages rows 0 and 1 to 10.5, rounded up to 11.
  struct Case {
    const char* name;
    double sizeX, sizeY;
    bool downsample, flip;
    std::array<int, 4> cropping;
    int width, height;
    double spacingX, spacingY;
    int firstRowValue;  // row 0 of frame 1
  } cases[] = {
      {"no size", 0, 0, false, false, {0, 0, 0, 0}, 40, 30, 0.342, 0.342, 10},
      {"one size only", 40, 0, false, false, {0, 0, 0, 0}, 40, 30, 0.342, 0.342, 10},
      {"both sizes", 20, 15, false, false, {0, 0, 0, 0}, 40, 30, 0.5, 0.5, 10},
      {"negative size", -20, 15, false, false, {0, 0, 0, 0}, 40, 30, 0.342, 0.342, 10},
      // Halved frames keep their physical size: each pixel covers twice as much.
      {"downsampled", 20, 15, true, false, {0, 0, 0, 0}, 20, 15, 1.0, 1.0, 11},
      {"flipped", 20, 15, false, true, {0, 0, 0, 0}, 40, 30, 0.5, 0.5, 39},
      // c0 columns and c2 rows are cut away; c1 and c3 only switch cropping on.
      {"cropped", 20, 15, false, false, {4, 1, 6, 1}, 36, 24, 0.5, 0.5, 16},
      {"cropping switched on by c3", 20, 15, false, false, {0, 0, 0, 9}, 40, 30, 0.5, 0.5, 10},
      // Row 0 is then the mean of source rows 28 and 29: 10 + 28.5, rounded up.
      {"cropped, halved, flipped", 20, 15, true, true, {4, 0, 6, 0}, 18, 12, 1.0, 1.0, 39},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UltrasoundDataAVI sweep(file);
    // Cropping leaves the spacing alone: 36 columns remain, yet it stays 20 / 40 = 0.5 and does
    // not become 20 / 36. Halving then doubles it to 1.0.
    sweep.setCropping(c.cropping);
    sweep.load(0, c.downsample, c.flip, c.sizeX, c.sizeY, nullptr);
    ASSERT_EQ(sweep.size(), kFrames);
    const auto& d = sweep.get(1)->descriptor();
    EXPECT_EQ(d.width(), c.width);
    EXPECT_EQ(d.height(), c.height);
    EXPECT_NEAR(d.spacing().x(), c.spacingX, 1e-12);
    EXPECT_NEAR(d.spacing().y(), c.spacingY, 1e-12);
    EXPECT_EQ(d.spacing().z(), 1.0);
    EXPECT_EQ(sweep.typed(1)->at(0, 0), c.firstRowValue);
  }
}

TEST_F(UltrasoundDataAVITest, ColourFramesHaveThreeChannels) {
  const std::string file = path("colour.avi");
  // Each channel is a flat plane with its own offset, so frame 2 holds 2, 52 and 102. Swapped
  // channels, or a conversion to grey, would show at any pixel.
  TestVideoWriter(kWidth, kHeight, 3).write(file, 3, [](int f, int, int, int c) { return uint8_t(50 * c + f); });
  UltrasoundDataAVI sweep(file);
  sweep.setColor(true);
  sweep.load(0, false, false, 0, 0, nullptr);
  ASSERT_EQ(sweep.size(), 3);
  const auto* frame = sweep.typed(2);
  ASSERT_EQ(frame->channels(), 3);
  EXPECT_EQ(frame->at(7, 7, 0, 0), 2);
  EXPECT_EQ(frame->at(7, 7, 0, 1), 52);
  EXPECT_EQ(frame->at(7, 7, 0, 2), 102);
}

TEST_F(UltrasoundDataAVITest, FrameTimesAreAllOrNothing) {
  const std::string file = video("short.avi");
  // Five times cannot cover ten frames. Giving them to the first five would leave a sweep with
  // times for only some of its frames, so none are used.
  writeTimes("short-VT.txt", 5, 0.0, 1.0);
  {
    Log::Capture log;
    UltrasoundDataAVI sweep(file);
    sweep.load(0, false, false, 0, 0, nullptr);
    EXPECT_EQ(sweep.size(), kFrames);
    EXPECT_FALSE(sweep.hasTimestamps());
    EXPECT_TRUE(std::isnan(sweep.timestamp(0))) << "five times for ten frames are all dropped";
    EXPECT_EQ(log.count(Log::Info, "", "Loaded 10 video frames"), 1u);
    EXPECT_EQ(log.count(Log::Info, "", "with timestamps"), 0u);
  }
  // A word in the middle ends the numbers there: again too few.
  writeText("short-VT.txt", "0 1 2 3 oops 5 6 7 8 9\n");
  {
    // Only the four numbers before the word count, although nine numbers stand in the file.
    Log::Capture log;
    UltrasoundDataAVI sweep(file);
    sweep.load(0, false, false, 0, 0, nullptr);
    EXPECT_FALSE(sweep.hasTimestamps());
    EXPECT_EQ(log.count(Log::Warning, nullptr, "oops"), 1u);
  }
}

TEST_F(UltrasoundDataAVITest, CancelKeepsTheFramesReadSoFar) {
  const std::string file = video("cancel.avi");
  writeTimes("cancel-VT.txt", kFrames, 0.0, 1.0);
  writeTracking("cancel.txt", kFrames);
  // The cancel comes at progress 4, when frames 0 to 3 have been read.
  CancellingProgress progress(4);
  UltrasoundDataAVI sweep(file);
  sweep.load(0, false, false, 0, 0, &progress);
  EXPECT_EQ(progress.lastTitle, "Loading...");
  // The task is sized for the whole video, not for the frames that remain after the cancel.
  EXPECT_EQ(progress.lastSteps, kFrames);
  // Ten times and ten records are on disk for four frames. The surplus must not count as a
  // mismatch, so the frames keep times 0 to 3.
  ASSERT_EQ(sweep.size(), 4);
  EXPECT_TRUE(sweep.hasTimestamps()) << "the kept frames still get their times";
  EXPECT_DOUBLE_EQ(sweep.timestamp(3), 3.0);
  EXPECT_EQ(sweep.numTracking(), 1) << "tracking is read as usual";
}

TEST_F(UltrasoundDataAVITest, UnreadableVideoLoadsNothing) {
  struct Case {
    const char* name;
    bool create;
  } cases[] = {{"missing.avi", false}, {"garbage.avi", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.create)
      writeText(c.name, "RIFF but nothing that a decoder could read");
    // A readable tracking file lies beside each broken video ("missing.txt", "garbage.txt"). This
    // way the zero sequences below show that a failed video also stops the tracking from being
    // read.
    writeTracking(fs::path(c.name).stem().string() + ".txt", 3);
    Log::Capture log;
    UltrasoundDataAVI sweep(path(c.name));
    sweep.load(0, false, true, 0, 0, nullptr);
    // The load reports the failure through the log and leaves the sweep empty; the caller gets no
    // exception.
    EXPECT_EQ(sweep.size(), 0);
    EXPECT_EQ(sweep.numTracking(), 0);
    EXPECT_EQ(log.count(Log::Error, "", "Failed to create video capture: "), 1u);
  }
}

TEST_F(UltrasoundDataAVITest, TextTrackingFiles) {
  const std::string file = video("multi.avi");
  writeTracking("a.txt", 3);
  writeTracking("b.txt", 5);
  writeTimes("b-TT.txt", 5, 0.0, 10.0);

  {
    SCOPED_TRACE("two listed files: two sequences");
    Log::Capture log;
    UltrasoundDataAVI sweep(file);
    sweep.setTrackingMode(UltrasoundDataAVI::TrackingText);
    // A question mark separates the paths in the list, and the sequences come out in list order.
    sweep.setTrackingFiles(path("a.txt") + "?" + path("b.txt"));
    sweep.load(0, false, false, 0, 0, nullptr);
    ASSERT_EQ(sweep.numTracking(), 2);
    EXPECT_EQ(sweep.tracking(0)->size(), 3);
    // Times are looked up for each tracking file on its own: a.txt has none and gets steps of 0.1,
    // so sample 2 is at 0.2, while b.txt takes 0, 10, ... 40 from b-TT.txt.
    EXPECT_NEAR(sweep.tracking(0)->timestamp(2), 0.2, 1e-12);
    EXPECT_EQ(sweep.tracking(1)->size(), 5);
    EXPECT_DOUBLE_EQ(sweep.tracking(1)->timestamp(4), 40.0);
    EXPECT_FALSE(sweep.useTimestamps()) << "the video has no frame times";
    EXPECT_EQ(log.count(Log::Info, "", "Loaded 3 tracking samples"), 1u);
    EXPECT_EQ(log.count(Log::Info, "", "Loaded 5 tracking samples with timestamps"), 1u);
  }
  {
    SCOPED_TRACE("a missing first file stops the reading");
    Log::Capture log;
    UltrasoundDataAVI sweep(file);
    sweep.setTrackingFiles(path("gone.txt") + "?" + path("b.txt"));
    // The tracking reader is called directly, without load, so no video frames are involved in
    // this check or the next.
    sweep.loadTrackingText();
    // The second file exists and is readable, but it is not reached: the result is no sequence at
    // all, not one.
    EXPECT_EQ(sweep.numTracking(), 0);
    EXPECT_EQ(log.count(Log::Warning, "", "gone.txt"), 1u);
  }
  {
    SCOPED_TRACE("a record cut short is dropped with a warning");
    std::ostringstream text;
    // Here a whole record stands on one line, while writeTracking spreads it over four. Only the
    // sequence of numbers matters: 27 in all make one record of 16 and a rest of 11.
    text << "1 0 0 5  0 1 0 6  0 0 1 7  0 0 0 1\n";
    text << "1 0 0 8  0 1 0 9  0 0 1\n";  // 11 numbers
    writeText("cut.txt", text.str());
    Log::Capture log;
    UltrasoundDataAVI sweep(file);
    sweep.setTrackingFiles(path("cut.txt"));
    sweep.loadTrackingText();
    ASSERT_EQ(sweep.numTracking(), 1);
    ASSERT_EQ(sweep.tracking(0)->size(), 1);
    EXPECT_EQ(sweep.tracking(0)->rawMatrix(0)(1, 3), 6.0);
    EXPECT_EQ(log.count(Log::Warning, nullptr, "only 11 of 16 numbers"), 1u);
  }
}

TEST_F(UltrasoundDataAVITest, AutomaticChoiceReadsListedFiles) {
  // The import lists tracking files and leaves the choice automatic; the default file
  // base + ".txt" does not exist.
  const std::string file = video("listed.avi");
  // The name shares nothing with "listed.avi", so the four samples can only come from the list.
  writeTracking("elsewhere.txt", 4);
  UltrasoundDataAVI sweep(file);
  sweep.setTrackingFiles(path("elsewhere.txt"));
  sweep.load(0, false, false, 0, 0, nullptr);
  ASSERT_EQ(sweep.numTracking(), 1);
  EXPECT_EQ(sweep.tracking(0)->size(), 4);
}

TEST_F(UltrasoundDataAVITest, AutomaticChoiceFollowsTheFirstLine) {
  const std::string file = video("auto.avi");
  // The video times file adds ".ts" to the full video name, extension included: "auto.avi.ts", not
  // "auto.ts".
  writeTimes("auto.avi.ts", kFrames, 0.0, 1.0);
  struct Case {
    const char* firstLine;
    bool camp;
  } cases[] = {
      {"/* Tracking data of the run */", true},
      {"# recorded with the Tracking tool", true},
      {"1 0 0 0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firstLine);
    // The same file is rewritten for each case, so the first line alone decides which reader runs.
    // What the reader makes of the numbers after it is not checked here.
    writeText("auto.txt", std::string(c.firstLine) + "\n0 1 0 0 0 1 0 0 0 0 0 0 0 1\n");
    Log::Capture log;
    UltrasoundDataAVI sweep(file);
    sweep.load(0, false, false, 0, 0, nullptr);
    // A message about video timestamps comes from the CAMP reader only, so its count shows which
    // of the two was taken.
    EXPECT_EQ(log.count(Log::Info, "", "video timestamps"), c.camp ? 1u : 0u) << "the CAMP reader reads the .ts file";
  }
}

namespace {

// One target's entry in a CAMP record. The defaults describe a usable entry, so a test sets
// quality or valid only where it matters.
struct CampTarget {
  std::string name;
  Eigen::Vector3d t;
  Eigen::Quaterniond q;
  double quality = 0.9;
  int valid = 1;
};

// Writes an entry as one line: name, translation, quaternion with w first, three filler numbers,
// quality and the valid flag. Target A at the origin without rotation becomes "A 0 0 0 1 0 0 0 7 7
// 7 0.9 1". Changing the order here would break the agreement with the reader.
std::string campEntry(const CampTarget& e) {
  std::ostringstream out;
  out.precision(17);
  out << e.name << " " << e.t.x() << " " << e.t.y() << " " << e.t.z() << " " << e.q.w() << " " << e.q.x() << " "
      << e.q.y() << " " << e.q.z() << " 7 7 7 " << e.quality << " " << e.valid << "\n";
  return out.str();
}

// Writes a record: a line with the time, the number of entries and a zero, then the entries. Two
// entries at time 100 start with "100 2 0". The count always matches the entries given, so tests
// of cut or wrong records write that line by hand.
std::string campRecord(double time, const std::vector<CampTarget>& entries) {
  std::ostringstream out;
  out << time << " " << entries.size() << " 0\n";
  for (const auto& e : entries)
    out << campEntry(e);
  return out.str();
}

// Builds the matrix expected for an entry. The quaternion is normalized first, so its length does
// not matter, but it must not be zero.
Eigen::Matrix4d poseOf(const CampTarget& e) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = e.q.normalized().toRotationMatrix();
  m.topRightCorner<3, 1>() = e.t;
  return m;
}

}  // namespace

TEST_F(UltrasoundDataAVITest, CampTrackingRelativeToTheReference) {
  const std::string file = video("camp.avi");
  writeTimes("camp-VT.txt", kFrames, 5000.0, 1.0);  // frame times already present ...
  writeTimes("camp.avi.ts", kFrames, 100.0, 100.0);  // ... are replaced by the video times

  // Reference Probe moves along x; the tracked target turns about z. Record 3 lacks the
  // target, record 5 has it invalid, record 7 holds Reference twice (the later one counts).
  const Eigen::Quaterniond turn(Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ()));
  std::string text = "/* CAMP Tracking\n * targets: Probe, Reference */\n";
  std::vector<Eigen::Matrix4d> expected;
  std::vector<double> expectedTimes;
  for (int r = 0; r < kFrames; ++r) {
    CampTarget probe{"Probe", {10.0 * r, 0, 0}, Eigen::Quaterniond::Identity()};
    CampTarget reference{"Reference", {1, 2, 3.0 + r}, turn};
    std::vector<CampTarget> entries{probe};
    // The flag has to change before reference is added further down, because push_back stores a
    // copy.
    if (r == 5)
      reference.valid = 0;
    // The decoy goes in ahead of the real entry. If the first of the two were used, sample
    // positions near 99 would give it away.
    if (r == 7)
      entries.push_back(CampTarget{"Reference", {99, 99, 99}, turn});
    if (r != 3)
      entries.push_back(reference);
    text += campRecord(100.0 * (r + 1), entries);
    if (r != 3 && r != 5) {
      // This is the pose of Reference seen from Probe. In record 2, Probe is at (20, 0, 0) without
      // rotation and Reference at (1, 2, 5), so the result sits at (-19, 2, 5). The factors in the
      // other order would give the inverse motion.
      expected.push_back(poseOf(probe).inverse() * poseOf(reference));
      expectedTimes.push_back(100.0 * (r + 1));
    }
  }
  writeText("camp.txt", text);

  Log::Capture log;
  UltrasoundDataAVI sweep(file);
  sweep.setTrackingMode(UltrasoundDataAVI::TrackingCAMP);
  sweep.load(0, false, false, 20, 15, nullptr);
  ASSERT_EQ(sweep.size(), kFrames);
  for (int f = 0; f < kFrames; ++f)
    EXPECT_DOUBLE_EQ(sweep.timestamp(f), 100.0 * (f + 1)) << "one time per frame, from the .ts file";
  EXPECT_TRUE(sweep.useTimestamps());
  EXPECT_EQ(log.count(Log::Info, "", "Read 10 video timestamps"), 1u);
  // Targets are named in the order of their entries, each followed by a space, the last one too.
  EXPECT_EQ(log.count(Log::Info, "", "Tracking target names: Probe Reference "), 1u);
  EXPECT_EQ(log.count(Log::Warning, "", "2 of 10 tracking records have no valid pose of both Reference and Probe"), 1u);

  ASSERT_EQ(sweep.numTracking(), 1);
  const TrackingSequence& seq = *sweep.tracking(-1);
  // Ten records less 3 and 5 leave eight samples. They keep their own times, so the gaps do not
  // shift the later ones.
  ASSERT_EQ(seq.size(), static_cast<int>(expected.size()));
  for (int i = 0; i < seq.size(); ++i) {
    EXPECT_TRUE(matricesNear(seq.rawMatrix(i), expected[static_cast<size_t>(i)], 1e-9)) << "sample " << i;
    EXPECT_DOUBLE_EQ(seq.timestamp(i), expectedTimes[static_cast<size_t>(i)]);
    EXPECT_DOUBLE_EQ(seq.quality(i), 0.9);
  }
  Eigen::Matrix4d k;
  k << -0.0870601, 0.989322, -0.116886, 85.7687, 0.987989, 0.0707096, -0.137397, -110.014, -0.127665, -0.127444,
      -0.983595, -31.524, 0, 0, 0, 1;
  // Moves the origin from the frame centre to a corner by half the size, 20 / 2 = 10 and 15 / 2 =
  // 7.5, and reverses y and z. It stands to the right of k, so it acts on a point first. The
  // numbers hold only for the sizes 20 and 15 passed to load above.
  Eigen::Matrix4d flipToCorner;
  flipToCorner << 1, 0, 0, 10, 0, -1, 0, 7.5, 0, 0, -1, 0, 0, 0, 0, 1;  // frame 20 x 15 mm
  EXPECT_TRUE(matricesNear(seq.calibration(), k * flipToCorner));
  EXPECT_DOUBLE_EQ(seq.registration()(0, 3), -156.9327);
  EXPECT_DOUBLE_EQ(seq.registration()(2, 1), 0.9863);
}

TEST_F(UltrasoundDataAVITest, CampTrackingPerTarget) {
  const std::string file = video("three.avi");
  std::string text = "header without a star-slash first */";
  for (int r = 0; r < 4; ++r)
    text += campRecord(r, {{"A", {1.0 * r, 0, 0}, Eigen::Quaterniond::Identity(), 0.5},
                           {"B", {0, 1.0 * r, 0}, Eigen::Quaterniond::Identity(), 0.5, r == 2 ? 0 : 1},
                           {"C", {0, 0, 1}, Eigen::Quaterniond(0, 0, 0, 0)}});  // no rotation: unusable
  // A record cut short after its first entry ends the file.
  text += "4 3 0\n" + campEntry({"A", {4, 0, 0}, Eigen::Quaterniond::Identity(), 0.5}) + "B 1 2 3\n";
  writeText("three.txt", text);

  UltrasoundDataAVI sweep(file);
  std::vector<std::string> names;
  EXPECT_TRUE(sweep.getTargetNamesFromFile(path("three.txt"), names));
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "C"}));

  // The capture starts after the names have been read, so the warnings counted below belong to the
  // three data reads: each one meets the cut record.
  Log::Capture log;
  TrackingSequence a, b, c;
  EXPECT_TRUE(sweep.getTrackingDataFromFile(path("three.txt"), "A", a));
  EXPECT_TRUE(sweep.getTrackingDataFromFile(path("three.txt"), "B", b));
  EXPECT_TRUE(sweep.getTrackingDataFromFile(path("three.txt"), "C", c));
  // A has entries in records 0 to 3 and a complete one in the cut record at time 4. B loses record
  // 2 to its flag and the cut record to its missing numbers, which leaves three.
  ASSERT_EQ(a.size(), 5) << "four records and the first entry of the cut one";
  EXPECT_DOUBLE_EQ(a.rawMatrix(4)(0, 3), 4.0);
  EXPECT_DOUBLE_EQ(a.timestamp(4), 4.0);
  EXPECT_EQ(b.size(), 3) << "the invalid entry gives nothing";
  // Reading C still returned true: a target without usable samples is not a failed read, so a
  // caller has to look at the size as well.
  EXPECT_EQ(c.size(), 0);
  EXPECT_EQ(log.count(Log::Warning, "", "entry 2 of 3 does not read"), 3u);

  // Through load: C is dropped with a message; A and B make two sequences, B in use.
  writeTimes("three.avi.ts", kFrames, 0.0, 1.0);
  // Clears the messages of the direct reads, so that the next count covers load alone.
  log.clear();
  sweep.setTrackingMode(UltrasoundDataAVI::TrackingCAMP);
  sweep.load(0, false, false, 0, 0, nullptr);
  EXPECT_EQ(log.count(Log::Warning, "", "Error reading tracking sequence C"), 1u);
  ASSERT_EQ(sweep.numTracking(), 2);
  EXPECT_EQ(sweep.trackingUsed(), 1);
  // Only the sequence in use, B, receives the calibration; A keeps the identity.
  EXPECT_FALSE(sweep.tracking(1)->calibration().isIdentity());
  EXPECT_TRUE(sweep.tracking(0)->calibration().isIdentity());
}

// The blocks share "bad.avi" and build on each other: the first needs the .ts file to be absent,
// the second writes one that is too short, and the third replaces it with a full one. Reordering
// them changes what they test.
TEST_F(UltrasoundDataAVITest, CampFailuresAreReported) {
  const std::string file = video("bad.avi");
  {
    SCOPED_TRACE("no video times");
    writeText("bad.txt", "/* Tracking */ 0 1 0 " + campEntry({"A", {0, 0, 0}, Eigen::Quaterniond::Identity()}));
    Log::Capture log;
    UltrasoundDataAVI sweep(file);
    sweep.setTrackingMode(UltrasoundDataAVI::TrackingCAMP);
    sweep.load(0, false, false, 0, 0, nullptr);
    EXPECT_EQ(log.count(Log::Warning, "", "Could not read video timestamps from file " + file + ".ts"), 1u);
    // The tracking file itself is well formed; without video times it gives no sequence.
    EXPECT_EQ(sweep.numTracking(), 0);
  }
  {
    SCOPED_TRACE("too few video times for the frames");
    writeTimes("bad.avi.ts", 4, 0.0, 1.0);
    Log::Capture log;
    UltrasoundDataAVI sweep(file);
    sweep.setTrackingMode(UltrasoundDataAVI::TrackingCAMP);
    sweep.load(0, false, false, 0, 0, nullptr);
    EXPECT_FALSE(sweep.hasTimestamps());
    EXPECT_EQ(log.count(Log::Warning, "", "4 video timestamps are too few for 10 frames"), 1u);
  }
  {
    SCOPED_TRACE("no header end: no names");
    // Ten times for ten frames rule out the earlier failures, so what goes wrong now comes from
    // the tracking file.
    writeTimes("bad.avi.ts", kFrames, 0.0, 1.0);
    // The second line would be a valid record, but with no end mark the header never ends and the
    // record is not reached.
    writeText("bad.txt", "/* Tracking, never closed\n0 1 0 A 0 0 0 1 0 0 0 0 0 0 1 1\n");
    Log::Capture log;
    UltrasoundDataAVI sweep(file);
    sweep.setTrackingMode(UltrasoundDataAVI::TrackingCAMP);
    sweep.load(0, false, false, 0, 0, nullptr);
    EXPECT_EQ(log.count(Log::Warning, "", "Could not read tracking target names"), 1u);
    EXPECT_EQ(sweep.numTracking(), 0);
  }
  {
    SCOPED_TRACE("a negative entry count");
    writeText("bad.txt", "/* Tracking */ 0 -5 0 " + campEntry({"A", {0, 0, 0}, Eigen::Quaterniond::Identity()}));
    Log::Capture log;
    UltrasoundDataAVI sweep(file);
    std::vector<std::string> names;
    // A bad count ends the reading but is no failure of the names call: it returns true with an
    // empty list.
    EXPECT_TRUE(sweep.getTargetNamesFromFile(path("bad.txt"), names));
    EXPECT_TRUE(names.empty());
    TrackingSequence seq;
    sweep.getTrackingDataFromFile(path("bad.txt"), "A", seq);
    EXPECT_EQ(seq.size(), 0);
    // The names read and the data read both meet the bad count, yet it is reported once in total.
    EXPECT_EQ(log.count(Log::Warning, "", "entry count"), 1u);
  }
}
