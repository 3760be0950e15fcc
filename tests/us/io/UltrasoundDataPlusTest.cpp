/*
 * Loads sequence metafiles into UltrasoundDataPlus and checks what the sweep holds afterwards:
 * tracking sequences, frame times, images, calibration and log messages. A typical test builds a
 * header frame by frame with SequenceMetafileWriter, hands it to the fixture's load(), which
 * writes it to a temporary folder and reads it back, and compares the result with the poses it put
 * in. A Log::Capture has to exist before the load whose messages it counts, so it is created just
 * ahead of it. The second fixture reads recordings instead and skips its tests when they are not
 * present.
 */
#include "us/io/UltrasoundDataPlus.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/TestHelpers.h"
#include "tests/us/io/SequenceMetafileWriter.h"

#include <gtest/gtest.h>

#include <Eigen/LU>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace Velkaron::US {
namespace {

namespace fs = std::filesystem;
using Test::SequenceMetafileWriter;

// Gives a different rigid pose for each frame and tracker, so a sample that lands in the wrong
// place shows up in a comparison. With a = 1 and b = 0 the two vectors are (1, 2, -3) and (5, 0,
// 11). The tests pass a from 1 upwards, which keeps the result away from the identity, a value
// that decides whether a tracker is kept.
Eigen::Matrix4d trackerPose(double a, double b = 0.0) {
  return Pose::eulerToMat(Eigen::Vector3d(a, 2 * a + b, -3 * a), Eigen::Vector3d(5 * a, b, 10 + a));
}

// A tracker that holds this pose in all its frames is dropped on loading; one that holds it in
// some frames stays.
const Eigen::Matrix4d kIdentity = Eigen::Matrix4d::Identity();

// Gives a test its own empty folder, so files written by one test cannot be read by another.
class UltrasoundDataPlusTest : public testing::Test {
protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart, the test name keeps
    // tests within one process apart.
    folder = fs::temp_directory_path() /
             ("us_io_plus_" + std::to_string(::getpid()) + "_" +
              testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a run with the same process id may have left behind if it ended before TearDown;
    // a folder that does not exist is no error here.
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder); }

  std::string path(const std::string& name) const { return (folder / name).string(); }

  /// Writes the file and loads it as the freehand import does.
  std::unique_ptr<UltrasoundDataPlus> load(const SequenceMetafileWriter& file, const std::string& name = "seq.mha") {
    // The file has to be on disk before the sweep reads it. Loops over cases use the default name,
    // so their cases share the path seq.mha.
    file.write(path(name));
    auto sweep = std::make_unique<UltrasoundDataPlus>(path(name));
    // Tests that construct the sweep themselves repeat this argument list, so a change here
    // belongs there too.
    sweep->load(0, true, 0, false, true, nullptr);
    return sweep;
  }

  // Keeps the order of the sequences, so comparing the result with a list checks order as well as
  // content. A sequence without a tracker name still adds an entry.
  static std::vector<std::string> trackerNames(const UltrasoundDataPlus& sweep) {
    std::vector<std::string> names;
    for (int i = 0; i < sweep.numTracking(); ++i)
      names.push_back(sweep.tracking(i)->trackerID().name());
    return names;
  }

  // Set in SetUp; path() gives a usable location only after that.
  fs::path folder;
};

// The file is not written, so the expectations rest on the constructor alone. Code that asks for
// tracking(0) can rely on it even before a load.
TEST_F(UltrasoundDataPlusTest, ANewSweepHasOneEmptyTrackingSequenceAndNoFrames) {
  UltrasoundDataPlus sweep(path("never-read.mha"));
  EXPECT_EQ(sweep.path(), path("never-read.mha"));
  EXPECT_EQ(sweep.size(), 0);
  ASSERT_EQ(sweep.numTracking(), 1);
  EXPECT_EQ(sweep.tracking(0)->size(), 0);
  EXPECT_EQ(sweep.tracking(0)->name(), "");
}

TEST_F(UltrasoundDataPlusTest, MatrixFromStringReadsRowByRowAndSaysWhenNumbersAreMissing) {
  bool complete = false;
  // Spaces, a tab and line breaks all separate numbers. Counting from 0, number n goes to row n /
  // 4, column n % 4: the 5 is number 4 and lands at (1, 0), the 12 is number 11 and lands at (2,
  // 3).
  const Eigen::Matrix4d m =
      UltrasoundDataPlus::matrixFromString("1 2 3 4\t5 6 7 8\n9 10 11 12 0 0 0 1", &complete);
  EXPECT_TRUE(complete);
  EXPECT_EQ(m(0, 3), 4.0);
  EXPECT_EQ(m(1, 0), 5.0);
  EXPECT_EQ(m(2, 3), 12.0);

  // Entries that are not there stay those of the identity; nothing beyond the text is read.
  const Eigen::Matrix4d shortMatrix = UltrasoundDataPlus::matrixFromString("2 0 0 7 0 3", &complete);
  // Six of sixteen numbers were given. The 7 is number 3, so (0, 3); the 3 is number 5, so (1, 1).
  // The diagonal entries (2, 2) and (3, 3) are past the end of the text and keep their 1.
  EXPECT_FALSE(complete);
  EXPECT_EQ(shortMatrix(0, 0), 2.0);
  EXPECT_EQ(shortMatrix(0, 3), 7.0);
  EXPECT_EQ(shortMatrix(1, 1), 3.0);
  EXPECT_EQ(shortMatrix(2, 2), 1.0);
  EXPECT_EQ(shortMatrix(3, 3), 1.0);
  UltrasoundDataPlus::matrixFromString("1 0 0 x 0 1 0 0 0 0 1 0 0 0 0 1", &complete);
  EXPECT_FALSE(complete);
}

// Which trackers become tracking sequences, and whether a probe is tracked against a
// reference, over the layouts that decide it.
TEST_F(UltrasoundDataPlusTest, TrackersThatStayAndReferenceTracking) {
  // The vector needs three entries, since the loop below writes three frames and indexes it by
  // frame.
  struct Tracker {
    std::string name;
    std::vector<bool> identity;  // per frame
  };
  // remaining and ids run in parallel. An id is the tracker's position in the header before
  // identity trackers are dropped, so ids can have gaps.
  struct Case {
    const char* what;
    std::vector<Tracker> trackers;
    std::vector<std::string> remaining;  // tracker names, in order
    std::vector<std::string> ids;        // their tracker ids
    bool relative;                       // the first remaining is relative to the second
  };
  // Tracker names are given without the ending "Transform" that the loaded names carry. Reference
  // tracking needs exactly two remaining trackers, the probe first and the reference second:
  // swapping them or adding a stylus turns it off, and so do two trackers with other names. In the
  // last case Idle is dropped before the two are counted, so the pair still qualifies, and the
  // reference keeps id "2".
  const std::vector<Case> cases = {
      {"identity only", {{"ToolToTracker", {true, true, true}}}, {}, {}, false},
      {"mixed",
       {{"A", {true, true, true}}, {"B", {false, false, false}}, {"C", {false, true, false}}},
       {"BTransform", "CTransform"},
       {"1", "2"},
       false},
      {"identity in some frames only", {{"Probe", {true, false, true}}}, {"ProbeTransform"}, {"0"}, false},
      {"probe and reference",
       {{"ProbeToTracker", {false, false, false}}, {"ReferenceToTracker", {false, false, false}}},
       {"ProbeToTrackerTransform", "ReferenceToTrackerTransform"},
       {"0", "1"},
       true},
      {"reference and probe",
       {{"ReferenceToTracker", {false, false, false}}, {"ProbeToTracker", {false, false, false}}},
       {"ReferenceToTrackerTransform", "ProbeToTrackerTransform"},
       {"0", "1"},
       false},
      {"probe, reference and a third",
       {{"ProbeToTracker", {false, false, false}},
        {"ReferenceToTracker", {false, false, false}},
        {"Stylus", {false, false, false}}},
       {"ProbeToTrackerTransform", "ReferenceToTrackerTransform", "StylusTransform"},
       {"0", "1", "2"},
       false},
      {"probe and reference, an identity tracker dropped between them",
       {{"ProbeToTracker", {false, false, false}},
        {"Idle", {true, true, true}},
        {"ReferenceToTracker", {false, false, false}}},
       {"ProbeToTrackerTransform", "ReferenceToTrackerTransform"},
       {"0", "2"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SequenceMetafileWriter file(4, 3);
    for (int f = 0; f < 3; ++f) {
      file.frame();
      // The tracker index goes in as b, so two trackers differ within a frame, while f + 1 makes
      // one tracker differ from frame to frame.
      for (size_t t = 0; t < c.trackers.size(); ++t)
        file.transform(c.trackers[t].name, c.trackers[t].identity[static_cast<size_t>(f)] ? kIdentity : trackerPose(f + 1, t))
            .status(c.trackers[t].name, "OK");
      file.timestamp(0.5 * f);
    }
    Log::Capture log;
    auto sweep = load(file);
    ASSERT_EQ(sweep->size(), 3);
    // With no tracker left, the sweep falls back to the single empty sequence of a new sweep. The
    // checks further down expect named sequences, hence the continue.
    if (c.remaining.empty()) {
      ASSERT_EQ(sweep->numTracking(), 1);
      EXPECT_EQ(sweep->tracking(0)->size(), 0);
      EXPECT_EQ(log.count(Log::Warning, "", "Could not load any tracking sequences"), 1u);
      // The header did carry times, but they reach the frames through the tracking samples, and
      // there are none here.
      EXPECT_FALSE(sweep->useTimestamps());
      continue;
    }
    EXPECT_EQ(trackerNames(*sweep), c.remaining);
    for (int i = 0; i < sweep->numTracking(); ++i) {
      const TrackerID& id = sweep->tracking(i)->trackerID();
      EXPECT_EQ(id.ID(), c.ids[static_cast<size_t>(i)]);
      EXPECT_EQ(id.type(), "PLUS");
      EXPECT_EQ(sweep->tracking(i)->size(), 3) << "identity samples are kept too";
    }
    EXPECT_EQ(sweep->tracking(0)->relativeTracking() != nullptr, c.relative);
    // Compares pointers: the probe has to refer to the sweep's own reference sequence, not to a
    // copy with the same content.
    if (c.relative) {
      EXPECT_EQ(sweep->tracking(0)->relativeTracking(), sweep->tracking(1));
    }
    if (!c.relative) {
      EXPECT_TRUE(sweep->tracking(0)->registration().isIdentity());
    }
    // Rebuilds the message with a separator before each name but the first, for example "Loaded
    // tracking BTransform, CTransform".
    std::string loaded = "Loaded tracking ";
    for (size_t i = 0; i < c.remaining.size(); ++i)
      loaded += (i ? ", " : "") + c.remaining[i];
    EXPECT_EQ(log.count(Log::Info, "", loaded), 1u);
    EXPECT_EQ(log.count(Log::Warning), 0u);
  }
}

TEST_F(UltrasoundDataPlusTest, AProbeTrackedAgainstAReferenceStaysWhereTheTrackerSawItWithTheReferenceMotionRemoved) {
  // The reference (a marker on the patient) moves; the probe moves with it and also on its own.
  std::vector<Eigen::Matrix4d> reference, probe;
  SequenceMetafileWriter file(4, 3);
  for (int f = 0; f < 4; ++f) {
    // Frame 0 is already away from the identity, at (10, 0, 100) in the first vector, so leaving
    // the reference's starting pose out of the result would fail the comparison.
    reference.push_back(Pose::eulerToMat(Eigen::Vector3d(10 + f, -4 * f, 100), Eigen::Vector3d(f, 0, 3 * f)));
    // This is the motion that has to survive. As probe[f] is reference[f] * probeInReference, the
    // expected reference[0] * reference[f]^-1 * probe[f] shrinks to reference[0] *
    // probeInReference, in which the later reference motion no longer appears.
    const Eigen::Matrix4d probeInReference =
        Pose::eulerToMat(Eigen::Vector3d(2 * f, 5, -30), Eigen::Vector3d(0, 4 * f, 0));
    probe.push_back(reference.back() * probeInReference);
    file.frame()
        .transform("ProbeToTracker", probe.back())
        .status("ProbeToTracker", "OK")
        .transform("ReferenceToTracker", reference.back())
        .status("ReferenceToTracker", "OK")
        .timestamp(10.0 + f);
  }
  auto sweep = load(file);
  ASSERT_EQ(sweep->numTracking(), 2);
  ASSERT_EQ(sweep->tracking(0)->relativeTracking(), sweep->tracking(1));
  ASSERT_TRUE(sweep->useTimestamps());
  for (int f = 0; f < 4; ++f) {
    // Placed as the tracker saw the probe at the start, moved as it moved against the patient.
    const Eigen::Matrix4d expected = reference[0] * reference[static_cast<size_t>(f)].inverse() * probe[static_cast<size_t>(f)];
    // The pose asked for by frame and the one asked for by sample must agree. Both are matrix(),
    // which takes the reference into account, unlike rawMatrix(), which gives the pose as it stood
    // in the file.
    EXPECT_TRUE(sweep->matrix(f).isApprox(expected, 1e-9)) << "frame " << f << "\n" << sweep->matrix(f);
    EXPECT_TRUE(sweep->tracking(0)->matrix(f).isApprox(expected, 1e-9));
  }
  // In frame 0 the reference and its inverse cancel, so the probe sits exactly where the tracker
  // reported it.
  EXPECT_TRUE(sweep->matrix(0).isApprox(probe[0], 1e-9));
}

TEST_F(UltrasoundDataPlusTest, StatusesTimestampsAndFrameTimes) {
  struct Case {
    const char* what;
    bool timestamps;
  };
  // The same four frames are written with and without times, because having a time decides whether
  // a sample keeps its quality.
  for (const Case& c : {Case{"with timestamps", true}, Case{"without timestamps", false}}) {
    SCOPED_TRACE(c.what);
    SequenceMetafileWriter file(4, 3);
    // The carriage return must not turn a valid status into an invalid one. Only "OK" gives
    // quality 1; INVALID and a missing status give 0.
    const std::vector<std::string> statuses = {"OK\r", "INVALID", "OK"};
    for (int f = 0; f < 3; ++f) {
      file.frame().transform("Probe", trackerPose(f + 1)).status("Probe", statuses[static_cast<size_t>(f)]);
      if (c.timestamps)
        file.timestamp(100.25 + f);
    }
    file.frame().transform("Probe", trackerPose(9));  // no status: quality 0
    if (c.timestamps)
      file.timestamp(103.25);
    auto sweep = load(file);
    ASSERT_EQ(sweep->size(), 4);
    ASSERT_EQ(sweep->numTracking(), 1);
    const TrackingSequence& t = *sweep->tracking(0);
    ASSERT_EQ(t.size(), 4);
    // The poses are checked in both cases, since they must not depend on times being present.
    for (int f = 0; f < 3; ++f)
      EXPECT_TRUE(t.rawMatrix(f).isApprox(trackerPose(f + 1), 1e-12));
    if (c.timestamps) {
      EXPECT_EQ(t.quality(0), 1.0) << "\"OK\" with a Windows line end";
      EXPECT_EQ(t.quality(1), 0.0);
      EXPECT_EQ(t.quality(2), 1.0);
      EXPECT_EQ(t.quality(3), 0.0);
      EXPECT_TRUE(sweep->useTimestamps());
      for (int f = 0; f < 4; ++f) {
        // Quarters have an exact binary form, so the times can be compared without a tolerance.
        EXPECT_EQ(t.timestamp(f), 100.25 + f);
        EXPECT_EQ(sweep->timestamp(f), 100.25 + f);
      }
    } else {
      // Samples without a time carry no quality either.
      EXPECT_FALSE(t.hasQuality());
      EXPECT_FALSE(t.hasTimestamps());
      EXPECT_FALSE(sweep->useTimestamps());
      EXPECT_TRUE(std::isnan(sweep->timestamp(0)));
      // Poses by frame index.
      EXPECT_TRUE(sweep->matrix(2).isApprox(trackerPose(3), 1e-12));
    }
  }
}

TEST_F(UltrasoundDataPlusTest, AVolumeIsSplitIntoOneFramePerSliceBeforeTheHeaderIsRead) {
  SequenceMetafileWriter file(5, 4);
  // The two spacings differ, so mixing up the axes would be noticed.
  file.setSpacing(0.25, 0.5);
  for (int f = 0; f < 6; ++f)
    file.frame().transform("Probe", trackerPose(f + 1)).status("Probe", "OK").timestamp(f);
  auto sweep = load(file);
  ASSERT_EQ(sweep->size(), 6);
  for (int f = 0; f < 6; ++f) {
    const ImageDescriptor d = sweep->descriptor(f);
    EXPECT_EQ(d.width(), 5);
    EXPECT_EQ(d.height(), 4);
    EXPECT_EQ(d.slices(), 1);
    EXPECT_DOUBLE_EQ(d.spacing()[0], 0.25);
    EXPECT_DOUBLE_EQ(d.spacing()[1], 0.5);
    // The cast gives null if the frames have another pixel type than unsigned char, and the
    // assertion then stops before the pixels are read.
    const auto* image = dynamic_cast<const TypedImage<unsigned char>*>(sweep->mem(f));
    ASSERT_NE(image, nullptr);
    // The first and last pixel of the 5 x 4 frame are compared with the writer's pattern for this
    // frame, which would reveal a slice taken from the wrong offset.
    EXPECT_EQ(image->at(0, 0), SequenceMetafileWriter::pixel(f, 0, 0));
    EXPECT_EQ(image->at(4, 3), SequenceMetafileWriter::pixel(f, 4, 3));
  }
  // Physical width is pixels times spacing: 5 * 0.25 = 1.25.
  EXPECT_DOUBLE_EQ(sweep->sizeX(), 5 * 0.25);
  EXPECT_EQ(sweep->tracking(0)->size(), 6);
}

// Seven header frames meet four images. The surplus at the end is cut without a warning, and as
// the counts then match, the frame times are used.
TEST_F(UltrasoundDataPlusTest, MoreHeaderFramesThanImageFramesGiveOneSamplePerImageFrame) {
  SequenceMetafileWriter file(3, 3);
  for (int f = 0; f < 7; ++f)
    file.frame().transform("Probe", trackerPose(f + 1)).status("Probe", "OK").timestamp(f);
  file.setImageFrames(4);
  Log::Capture log;
  auto sweep = load(file);
  ASSERT_EQ(sweep->size(), 4);
  ASSERT_EQ(sweep->numTracking(), 1);
  EXPECT_EQ(sweep->tracking(0)->size(), 4);
  // The last sample is the fourth pose written, so it is the first four header frames that stay.
  EXPECT_TRUE(sweep->tracking(0)->rawMatrix(3).isApprox(trackerPose(4), 1e-12));
  EXPECT_TRUE(sweep->useTimestamps());
  EXPECT_EQ(log.count(Log::Warning), 0u);
}

// Two samples meet four images. Nothing is invented for the last two frames: the sequence stays at
// two samples, and no frame gets a time, not even those that have a sample.
TEST_F(UltrasoundDataPlusTest, FewerSamplesThanFramesKeepTheSamplesButNotTheFrameTimes) {
  SequenceMetafileWriter file(3, 3);
  for (int f = 0; f < 2; ++f)
    file.frame().transform("Probe", trackerPose(f + 1)).status("Probe", "OK").timestamp(f);
  file.setImageFrames(4);
  Log::Capture log;
  auto sweep = load(file);
  ASSERT_EQ(sweep->size(), 4);
  EXPECT_EQ(sweep->tracking(0)->size(), 2);
  EXPECT_EQ(log.count(Log::Warning, "",
                      "TrackingSequence ProbeTransform does not contain the same number of tracking samples (2) as "
                      "there are images (4)."),
            1u);
  EXPECT_EQ(log.count(Log::Warning, "", "Image timestamps will not be assigned."), 1u);
  EXPECT_FALSE(sweep->useTimestamps());
  EXPECT_TRUE(std::isnan(sweep->timestamp(0)));
}

// Recorders drop a tracker from a frame when it is out of view, and a damaged file may hold a
// short pose. Neither may read beyond what the frame gave: the frame repeats the tracker's
// previous pose with quality 0, with a warning, so samples and frames keep matching.
TEST_F(UltrasoundDataPlusTest, AMissingOrShortTransformRepeatsThePreviousPoseWithQualityZero) {
  // The probe has a usable pose in frames 0 and 1, the stylus in frames 0 and 2. The remaining
  // samples are filled in as pose 2 twice for the probe, and poses 7 and 8 for the stylus.
  SequenceMetafileWriter file(3, 3);
  file.frame().transform("Probe", trackerPose(1)).status("Probe", "OK").transform("Stylus", trackerPose(7)).status("Stylus", "OK")
      .timestamp(0);
  file.frame().transform("Probe", trackerPose(2)).status("Probe", "OK").timestamp(1);  // no stylus
  // Seven numbers are no pose, although the first of them could be parsed; using them would mix a
  // new translation with identity entries.
  file.frame().key("ProbeTransform", "1 0 0 5 0 1 0").status("Probe", "OK")     // short
      .transform("Stylus", trackerPose(8)).status("Stylus", "OK").timestamp(2);
  file.frame().status("Stylus", "OK").timestamp(3);  // status only
  Log::Capture log;
  auto sweep = load(file);
  ASSERT_EQ(sweep->size(), 4);
  ASSERT_EQ(sweep->numTracking(), 2);
  const TrackingSequence& probe = *sweep->tracking(0);
  const TrackingSequence& stylus = *sweep->tracking(1);
  ASSERT_EQ(probe.size(), 4);
  ASSERT_EQ(stylus.size(), 4);
  EXPECT_TRUE(stylus.rawMatrix(1).isApprox(trackerPose(7), 1e-12));
  EXPECT_EQ(stylus.quality(1), 0.0);
  EXPECT_TRUE(probe.rawMatrix(2).isApprox(trackerPose(2), 1e-12));
  // The status of this frame was OK, but it belongs to a pose that could not be used, so the
  // quality is 0 all the same.
  EXPECT_EQ(probe.quality(2), 0.0);
  // The frame before was itself a repeat, so the pose still comes from frame 1, the last one that
  // was valid.
  EXPECT_TRUE(probe.rawMatrix(3).isApprox(trackerPose(2), 1e-12));
  EXPECT_TRUE(stylus.rawMatrix(3).isApprox(trackerPose(8), 1e-12));
  EXPECT_EQ(stylus.quality(3), 0.0) << "the status alone is no pose";
  // A repeated pose keeps the time of its own frame, which is why the frame times stay usable.
  EXPECT_EQ(probe.timestamp(3), 3.0);
  EXPECT_TRUE(sweep->useTimestamps());
  // One warning names the damaged key. The two below sum up per tracker instead of per frame: the
  // probe lacks frames 2 and 3, the stylus frames 1 and 3.
  EXPECT_EQ(log.count(Log::Warning, "", "Seq_Frame0002_ProbeTransform holds fewer than 16 numbers"), 1u);
  EXPECT_EQ(log.count(Log::Warning, "", "Tracker ProbeTransform has no valid transform in 2 frame(s), the first being frame 2"),
            1u);
  EXPECT_EQ(log.count(Log::Warning, "", "Tracker StylusTransform has no valid transform in 2 frame(s), the first being frame 1"),
            1u);
}

TEST_F(UltrasoundDataPlusTest, OddHeaderLayoutsGiveDefinedResults) {
  // Four frames are written, with lines between them that do not fit the usual order. The stray
  // ones may cost a warning, but must not shift a pose to another frame or add a sample.
  SequenceMetafileWriter file(3, 3);
  file.line("Seq_Frame0000_ProbeTransformStatus = OK");  // before its tracker is known
  file.frame().transform("Probe", trackerPose(1)).timestamp(0);
  file.line("Comment = a general key between frames");
  file.frame().transform("Probe", trackerPose(2)).timestamp(1);
  // The reader has moved on to frame 1 by now. Going back to frame 0 would break the order of the
  // samples, so the key is reported and the count stays at four.
  file.line("Seq_Frame0000_ImageStatus = OK");  // out of order
  file.frame();                                                                  // frame 2 has no key
  file.frame().transform("Probe", trackerPose(4)).timestamp(3);
  Log::Capture log;
  auto sweep = load(file);
  ASSERT_EQ(sweep->size(), 4);
  ASSERT_EQ(sweep->numTracking(), 1);
  const TrackingSequence& probe = *sweep->tracking(0);
  ASSERT_EQ(probe.size(), 4);
  EXPECT_TRUE(probe.rawMatrix(0).isApprox(trackerPose(1), 1e-12));
  EXPECT_TRUE(probe.rawMatrix(1).isApprox(trackerPose(2), 1e-12));
  // A frame without keys still counts as a frame and repeats the pose of frame 1; otherwise the
  // fourth pose would move up to index 2.
  EXPECT_TRUE(probe.rawMatrix(2).isApprox(trackerPose(2), 1e-12));
  EXPECT_TRUE(probe.rawMatrix(3).isApprox(trackerPose(4), 1e-12));
  EXPECT_EQ(log.count(Log::Warning, "", "Found transform status for non-existent tracker: ProbeTransform"), 1u);
  EXPECT_EQ(log.count(Log::Warning, "", "Key Seq_Frame0000_ImageStatus comes after the keys of frame 1"), 1u);
  // Frame 2 had no time: the frame times are those of the samples, NaN where there was none.
  EXPECT_TRUE(std::isnan(sweep->timestamp(2)));
  EXPECT_EQ(sweep->timestamp(3), 3.0);
}

TEST_F(UltrasoundDataPlusTest, AHeaderLineBeyondAnyHeaderSizeStopsTheTrackingThere) {
  SequenceMetafileWriter file(3, 3);
  file.frame().transform("Probe", trackerPose(1)).timestamp(0);
  file.frame().transform("Probe", trackerPose(2)).timestamp(1);
  // 2 << 20 is 2097152 characters, twice the limit of 1048576 bytes named in the warning.
  file.line("Comment = " + std::string(2 << 20, 'x'));
  file.frame().transform("Probe", trackerPose(3)).timestamp(2);
  Log::Capture log;
  auto sweep = load(file);
  // The images are not affected by the long line: three frames are there, but only two have
  // tracking. The counts differ, so the frame times are not used.
  ASSERT_EQ(sweep->size(), 3);
  ASSERT_EQ(sweep->numTracking(), 1);
  EXPECT_EQ(sweep->tracking(0)->size(), 2) << "frames up to the line are kept";
  EXPECT_EQ(log.count(Log::Warning, "", "has a line longer than 1048576 bytes; tracking was read for the first 2 frame(s) only"), 1u);
  EXPECT_FALSE(sweep->useTimestamps());
}

TEST_F(UltrasoundDataPlusTest, FramesNumberedBeyondFourDigitsAreRead) {
  SequenceMetafileWriter file(1, 1);
  // Frames 10000 to 10002 need five digits in their keys. The poses repeat in a cycle of five, so
  // the last frame holds trackerPose(1 + 2) = trackerPose(3).
  for (int f = 0; f < 10003; ++f)
    file.frame().transform("Probe", trackerPose(1 + f % 5));
  auto sweep = load(file);
  ASSERT_EQ(sweep->size(), 10003);
  ASSERT_EQ(sweep->tracking(0)->size(), 10003);
  EXPECT_TRUE(sweep->tracking(0)->rawMatrix(10002).isApprox(trackerPose(1 + 10002 % 5), 1e-12));
}

TEST_F(UltrasoundDataPlusTest, FilesThatCannotBeReadGiveNoFramesAndKeepTheEmptyTracking) {
  SequenceMetafileWriter file(4, 4);
  for (int f = 0; f < 3; ++f)
    file.frame().transform("Probe", trackerPose(f + 1));
  file.write(path("whole.mha"));
  const auto bytes = fs::file_size(path("whole.mha"));
  fs::copy_file(path("whole.mha"), path("truncated.mha"));
  // In this format the pixels follow the header, so the cut leaves the header complete, still
  // promising more pixel data than the file holds.
  fs::resize_file(path("truncated.mha"), bytes - 5);

  for (const std::string name : {"missing.mha", "truncated.mha"}) {
    SCOPED_TRACE(name);
    Log::Capture log;
    // The fixture's load() is not used because it would write the file first and so repair the
    // very state under test.
    UltrasoundDataPlus sweep(path(name));
    sweep.load(0, true, 0, false, true, nullptr);
    EXPECT_EQ(sweep.size(), 0);
    ASSERT_EQ(sweep.numTracking(), 1);
    EXPECT_EQ(sweep.tracking(0)->size(), 0);
    EXPECT_EQ(log.count(Log::Error, "", name), 1u) << "the reader says why";
  }
}

// The first load leaves one sample. Reading the tracking again after the file is removed has to
// keep it rather than end with an empty sequence.
TEST_F(UltrasoundDataPlusTest, LoadTrackingLeavesTheTrackingAloneWhenTheFileIsGone) {
  SequenceMetafileWriter file(2, 2);
  file.frame().transform("Probe", trackerPose(1));
  auto sweep = load(file);
  ASSERT_EQ(sweep->numTracking(), 1);
  fs::remove(sweep->path());
  sweep->loadTracking();
  ASSERT_EQ(sweep->numTracking(), 1);
  EXPECT_EQ(sweep->tracking(0)->size(), 1);
}

/// A reader that starts from a scaled calibration, as a recorder that stores the image to
/// probe transform (pixel size included) would give it.
class CalibratedPlus : public UltrasoundDataPlus {
public:
  using UltrasoundDataPlus::normalizeCalibration;
  using UltrasoundDataPlus::UltrasoundDataPlus;
};

// The scale in the calibration's first two columns is the pixel size. It moves into the frame
// size, and what is left is a rigid calibration whose origin has shifted from the image corner to
// its centre.
TEST_F(UltrasoundDataPlusTest, AScaledCalibrationBecomesTheFrameSizeAndARigidCalibrationAtTheImageCentre) {
  SequenceMetafileWriter file(40, 30);
  file.frame().transform("Probe", trackerPose(1));
  file.write(path("cal.mha"));
  CalibratedPlus sweep(path("cal.mha"));
  sweep.load(0, true, 0, false, true, nullptr);
  ASSERT_EQ(sweep.size(), 1);

  const Eigen::Matrix4d rigid = Pose::eulerToMat(Eigen::Vector3d(3, -7, 11), Eigen::Vector3d(20, -10, 45));
  Eigen::Matrix4d scaled = rigid;
  // Scaling a column changes its length but not its direction, so the lengths give back 0.2 and
  // 0.3 and the rigid part can be recovered.
  scaled.col(0) *= 0.2;
  scaled.col(1) *= 0.3;
  // The header written above holds just the probe pose, so the calibration is set by hand, after
  // the load that fills the sequence.
  sweep.tracking(0)->setCalibration(scaled);
  // Created after the load, so the counts cover normalizeCalibration() alone.
  Log::Capture log;
  sweep.normalizeCalibration();

  EXPECT_NEAR(sweep.sizeX(), 40 * 0.2, 1e-9);
  EXPECT_NEAR(sweep.sizeY(), 30 * 0.3, 1e-9);
  Eigen::Matrix4d toCentre = Eigen::Matrix4d::Identity();
  // Half the frame size: 40 * 0.2 / 2 = 4 and 30 * 0.3 / 2 = 4.5. The shift is multiplied on the
  // right, so it is applied in image axes before the rigid part.
  toCentre(0, 3) = 4.0;
  toCentre(1, 3) = 4.5;
  EXPECT_TRUE(sweep.tracking(0)->calibration().isApprox(rigid * toCentre, 1e-9)) << sweep.tracking(0)->calibration();
  EXPECT_EQ(log.count(Log::Info, "", "Extracted pixel size "), 1u);
  EXPECT_EQ(log.count(Log::Info, "", "SVD singular values"), 1u);

  // An identity calibration is left alone.
  sweep.tracking(0)->setCalibration(Eigen::Matrix4d::Identity());
  sweep.normalizeCalibration();
  EXPECT_TRUE(sweep.tracking(0)->calibration().isIdentity());
}

// The recordings of ../shared/data/plus: what their headers state is what the sweep holds.
class RecordedPlusFilesTest : public testing::Test {
protected:
  // One recording stands for the whole set: if it cannot be found, the tests of this fixture are
  // skipped rather than failed.
  void SetUp() override {
    if (Velkaron::Test::recordedFile("NwirePhantomFreehandCropped.igs.mha").empty())
      VELKARON_SKIP_WITHOUT_DEVICE() << Velkaron::Test::kNoRecordings;
  }
  std::unique_ptr<UltrasoundDataPlus> load(const std::string& name) {
    auto sweep = std::make_unique<UltrasoundDataPlus>(Velkaron::Test::recordedFile(name));
    sweep->load(0, true, 0, false, true, nullptr);
    return sweep;
  }
};

// All four trackers stay, in header order. Probe and reference are both among them, yet with four
// trackers the probe is not made relative to the reference.
TEST_F(RecordedPlusFilesTest, FreehandRecordingWithFourTrackers) {
  Log::Capture log;
  auto sweep = load("NwirePhantomFreehandCropped.igs.mha");
  ASSERT_EQ(sweep->size(), 20);
  EXPECT_EQ(sweep->width(), 200);
  EXPECT_EQ(sweep->height(), 150);
  const std::vector<std::string> names = {"ImageToCroppedImageTransform", "ProbeToTrackerTransform",
                                          "ReferenceToTrackerTransform", "StylusToTrackerTransform"};
  std::vector<std::string> loaded;
  for (int i = 0; i < sweep->numTracking(); ++i) {
    loaded.push_back(sweep->tracking(i)->trackerID().name());
    EXPECT_EQ(sweep->tracking(i)->size(), 20);
    EXPECT_TRUE(sweep->tracking(i)->hasTimestamps());
  }
  EXPECT_EQ(loaded, names);
  EXPECT_EQ(sweep->tracking(1)->relativeTracking(), nullptr) << "more than a probe and a reference";
  // Seq_Frame0000_ProbeToTrackerTransform and its time, as written.
  const Eigen::Matrix4d& probe0 = sweep->tracking(1)->rawMatrix(0);
  EXPECT_DOUBLE_EQ(probe0(0, 0), 0.956683);
  EXPECT_DOUBLE_EQ(probe0(0, 3), -190.886);
  EXPECT_DOUBLE_EQ(probe0(2, 3), -1949.07);
  EXPECT_DOUBLE_EQ(sweep->tracking(1)->timestamp(0), 345.627957);
  EXPECT_DOUBLE_EQ(sweep->tracking(1)->timestamp(1), 345.706100);
  EXPECT_EQ(sweep->tracking(1)->quality(0), 1.0);
  EXPECT_EQ(sweep->tracking(3)->quality(0), 0.0) << "the stylus is INVALID";
  EXPECT_TRUE(sweep->useTimestamps());
  EXPECT_DOUBLE_EQ(sweep->timestamp(0), 345.627957);
  // An INVALID status lowers the quality but still comes with a full pose, so it does not count as
  // a missing transform.
  EXPECT_EQ(log.count(Log::Warning), 0u);
}

// Repeats the identity-only case on a recording: images and spacing load as usual, while the
// tracking ends as the one empty sequence with a warning.
TEST_F(RecordedPlusFilesTest, IdentityOnlyRecordingEndsWithOneEmptySequence) {
  Log::Capture log;
  auto sweep = load("SyntheticVideoBuffer20.igs.mha");
  ASSERT_EQ(sweep->size(), 20);
  EXPECT_EQ(sweep->width(), 320);
  EXPECT_EQ(sweep->height(), 240);
  EXPECT_DOUBLE_EQ(sweep->descriptor(0).spacing()[0], 0.3);
  ASSERT_EQ(sweep->numTracking(), 1);
  EXPECT_EQ(sweep->tracking(0)->size(), 0);
  EXPECT_EQ(log.count(Log::Warning, "", "Could not load any tracking sequences"), 1u);
  EXPECT_FALSE(sweep->useTimestamps());
}

// The two blocks give each recording its own log capture, so the warning expected from the second
// cannot be counted against the first.
TEST_F(RecordedPlusFilesTest, SingleFrameRecordings) {
  {
    Log::Capture log;
    auto sweep = load("BkCurvilinearScanConvertedData.igs.mha");
    ASSERT_EQ(sweep->size(), 1);
    EXPECT_EQ(sweep->width(), 600);
    EXPECT_EQ(sweep->height(), 400);
    ASSERT_EQ(sweep->numTracking(), 2);
    EXPECT_EQ(sweep->tracking(0)->trackerID().name(), "ReferenceToTrackerTransform");
    EXPECT_EQ(sweep->tracking(1)->trackerID().name(), "StylusToTrackerTransform");
    // Raw poses come back as the header states them, here the third translation entry of the
    // reference.
    EXPECT_DOUBLE_EQ(sweep->tracking(0)->rawMatrix(0)(2, 3), 700.0);
    EXPECT_DOUBLE_EQ(sweep->timestamp(0), 15.462571);
    EXPECT_EQ(log.count(Log::Warning), 0u);
  }
  {
    Log::Capture log;
    auto sweep = load("UltrasonixLinearScanConvertedData.igs.mha");
    ASSERT_EQ(sweep->size(), 1);
    EXPECT_EQ(sweep->width(), 260);
    EXPECT_EQ(sweep->height(), 400);
    ASSERT_EQ(sweep->numTracking(), 1);
    EXPECT_EQ(sweep->tracking(0)->size(), 0);
    EXPECT_EQ(log.count(Log::Warning, "", "Could not load any tracking sequences"), 1u);
  }
}

}  // namespace
}  // namespace Velkaron::US
