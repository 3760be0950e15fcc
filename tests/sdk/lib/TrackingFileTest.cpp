/*
 * Checks how tracking sequences travel to and from text files: the exact round trip of the native
 * format, the errors for damaged or non-finite input, and the import of poses from CSV tables with
 * named columns. The tests write a small file into the scratch folder, run the loader or writer on
 * it, and compare either the resulting sequence or the text of the runtime error. Failure cases
 * sit in tables that pair a file's text with the message expected, so an edit to such a text can
 * shift the line number its message names. File names are reused within a test, each case
 * overwriting the one before.
 */
#include "sdk/core/Pose.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TrackingSequenceIO.h"
#include "tests/support/FolderTest.h"
#include "tests/support/TestHelpers.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <filesystem>
#include <limits>
#include <numbers>
#include <string>

namespace Velkaron {
namespace {

namespace fs = std::filesystem;
using Velkaron::Test::runtimeErrorMessage;
using Velkaron::Test::writeTextFile;

/// The tracking file's and the pose CSV's tests share a scratch folder.
class TrackingFileTest : public Velkaron::Test::FolderTest {
protected:
  TrackingFileTest() : FolderTest("velkaron-tracking-file") {}
};

/// A pose with a turn about a slanted axis, so that rows and columns cannot be confused.
Eigen::Matrix4d slantedPose(double a) {
  // The numbers are picked to be hard to print: 1e-300 vanishes in fixed-point notation, and a /
  // 3.0 has no short decimal form. A writer that rounds or drops digits therefore fails the exact
  // comparisons.
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(a, Eigen::Vector3d(1, -2, 0.5).normalized()).toRotationMatrix();
  m.topRightCorner<3, 1>() = Eigen::Vector3d(0.1 * a, 1e-300, -7 - a / 3.0);
  return m;
}

// NaN compares unequal to itself, so a plain == would reject a time that is missing on both sides.
bool sameNumber(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

TEST_F(TrackingFileTest, SavedSequencesReadBackExactly) {
  // The format keeps one field per line, so a name with a line break has to be escaped when
  // written, and the backslash too, or the two could not be told apart on reading.
  TrackingSequence sequence("probe\nleft \\ right");
  sequence.setTrackerID(TrackerID("3", "EM", "Needle"));
  sequence.setCalibration(slantedPose(0.3));
  sequence.setRegistration(slantedPose(-1.1));
  sequence.setTemporalOffset(-12.5);
  sequence.add(slantedPose(0.1), 0.1, 0.25);
  // This sample has a quality but no time and the next a time but no quality, so each value has to
  // survive without the other.
  sequence.add(slantedPose(0.2), TrackingSequence::kNotGiven, 1.0 / 3.0);
  sequence.add(slantedPose(2.0 / 3.0), 1e6 / 7.0);
  // A default sequence covers the edge of no samples at all; the loop over samples below then does
  // nothing.
  TrackingSequence empty;

  for (const TrackingSequence* written : {&sequence, &empty}) {
    const std::string file = path("tracking.txt");
    TrackingSequenceIO::save(*written, file);
    const auto read = TrackingSequenceIO::loadSequence(file);
    SCOPED_TRACE(written->name());
    EXPECT_EQ(read->name(), written->name());
    EXPECT_EQ(read->trackerID(), written->trackerID());
    // Matrices are compared without tolerance here and below: the text has to carry enough digits
    // to give back the very same doubles.
    EXPECT_EQ(read->calibration(), written->calibration());
    EXPECT_EQ(read->registration(), written->registration());
    EXPECT_EQ(read->temporalOffset(), written->temporalOffset());
    EXPECT_EQ(read->hasQuality(), written->hasQuality());
    // Stops the test on a mismatch, since the loop indexes the sequence read by the size of the
    // one written.
    ASSERT_EQ(read->size(), written->size());
    for (int i = 0; i < written->size(); ++i) {
      EXPECT_EQ(read->rawMatrix(i), written->rawMatrix(i)) << i;
      EXPECT_EQ(read->matrix(i), written->matrix(i)) << i;
      EXPECT_TRUE(sameNumber(read->timestamp(i), written->timestamp(i))) << i;
      EXPECT_EQ(read->quality(i), written->quality(i)) << i;
    }
  }
}

TEST_F(TrackingFileTest, DamagedTrackingFilesNameFileAndLine) {
  const std::string header = "VelkaronTrackingSequence 1\nname a\ntrackerId \ntrackerType \ntrackerName \n"
                             "calibration 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1\n"
                             "registration 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1\ntemporalOffset 0\n";
  // Time first, then quality, then the 16 numbers of the pose.
  const std::string sample = "5 nan 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1\n";
  const struct {
    const char* name;
    std::string text;
    const char* message;
  } cases[] = {
      {"another format", "1 0 0 0\n", "line 1: expected \"VelkaronTrackingSequence\""},
      {"a later version", "VelkaronTrackingSequence 2\n", "line 1: not a tracking file of version 1"},
      {"a calibration of 15 numbers", "VelkaronTrackingSequence 1\nname a\ntrackerId \ntrackerType \ntrackerName \n"
                                      "calibration 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0\n",
       "line 6: 16 numbers expected, 15 found"},
      {"a word for a number", header + "samples 1\n5 nan 1 0 0 0 0 one 0 0 0 0 1 0 0 0 0 1\n",
       "line 10: \"one\" is not a number"},
      {"more samples announced than written", header + "samples 3\n" + sample + sample, "line 12: the file ends early"},
      {"a negative count", header + "samples -1\n", "line 9: \"-1\" is no sample count"},
      {"a huge count", header + "samples 99999999999999\n" + sample, "line 11: the file ends early"},
  };
  for (const auto& c : cases) {
    const std::string file = path("damaged.txt");
    writeTextFile(file, c.text);
    const std::string message = runtimeErrorMessage([&] { TrackingSequenceIO::loadSequence(file); });
    EXPECT_NE(message.find("Tracking file '" + file + "', " + c.message), std::string::npos) << c.name << ": " << message;
  }
  // Nothing was read yet, so this message names the file but no line.
  EXPECT_EQ(runtimeErrorMessage([&] { TrackingSequenceIO::loadSequence(path("missing.txt")); }),
            "Cannot open tracking file '" + path("missing.txt") + "'");
  // The writer is expected to fail on a missing folder, not to create it.
  const std::string unwritable = path("no-such-folder/tracking.txt");
  EXPECT_NE(runtimeErrorMessage([&] { TrackingSequenceIO::save(TrackingSequence(), unwritable); })
                .find("Cannot write tracking file '" + unwritable + "'"),
            std::string::npos);
}

// A calibration, registration, temporal offset or sample pose that is not finite is refused
// with its line; a sample's time or quality may be "nan" (not given) but not infinite.
TEST_F(TrackingFileTest, ValuesThatAreNotFiniteAreRefused) {
  const std::string identity = "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1";
  const auto file = [&](const std::string& calibration, const std::string& offset, const std::string& sample) {
    return "VelkaronTrackingSequence 1\nname a\ntrackerId \ntrackerType \ntrackerName \ncalibration " + calibration +
           "\nregistration " + identity + "\ntemporalOffset " + offset + "\nsamples 2\n0 nan " + identity + "\n" +
           sample + "\n";
  };
  const std::string sound = "1 nan " + identity;
  const struct {
    const char* name;
    std::string text;
    const char* message;
  } cases[] = {
      {"a NaN offset", file(identity, "nan", sound), "line 8: the temporal offset is not finite (nan)"},
      {"an infinite offset", file(identity, "-inf", sound), "line 8: the temporal offset is not finite (-inf)"},
      {"an infinite calibration", file("1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 inf", "0", sound),
       "line 6: the calibration holds numbers that are not finite"},
      {"a NaN sample pose", file(identity, "0", "1 nan 1 0 0 nan 0 1 0 0 0 0 1 0 0 0 0 1"),
       "line 11: the pose holds numbers that are not finite"},
      {"an infinite sample time", file(identity, "0", "inf 1 " + identity), "line 11: the time is infinite"},
      {"an infinite quality", file(identity, "0", "1 -inf " + identity), "line 11: the quality is infinite"},
  };
  for (const auto& c : cases) {
    // The local name hides the fixture's path() already within its own initializer, hence the
    // explicit this->.
    const std::string path = this->path("not-finite.txt");
    writeTextFile(path, c.text);
    const std::string message = runtimeErrorMessage([&] { TrackingSequenceIO::loadSequence(path); });
    EXPECT_NE(message.find("Tracking file '" + path + "', " + c.message), std::string::npos) << c.name << ": " << message;
  }
  // The counterpart to the refusals: the same layout with finite values loads, and a quality of
  // "nan" in both samples leaves the sequence without quality.
  writeTextFile(path("sound.txt"), file(identity, "0.5", sound));
  const auto read = TrackingSequenceIO::loadSequence(path("sound.txt"));
  EXPECT_EQ(read->temporalOffset(), 0.5);
  EXPECT_EQ(read->timestamp(1), 1.0);
  EXPECT_FALSE(read->hasQuality());
}

// The writer refuses what the reader refuses, by the same rule and in the same words, and
// leaves the file it would have replaced as it was.
TEST_F(TrackingFileTest, TheWriterRefusesWhatTheReaderRefusesAndKeepsTheFile) {
  const std::string file = path("tracking.txt");
  TrackingSequence sound("probe");
  sound.add(Eigen::Matrix4d::Identity(), 0.0, 1.0);
  TrackingSequenceIO::save(sound, file);
  // The content before the refused saves, against which the file is compared after each of them.
  const std::string before = Velkaron::Test::readTextFile(file);

  TrackingSequence uncalibrated = sound;
  uncalibrated.setCalibration(Eigen::Matrix4d::Constant(std::numeric_limits<double>::quiet_NaN()));
  TrackingSequence endless = sound;
  // Sample 0 is the valid one copied from the sound sequence, so the message has to name sample 1,
  // counted from zero.
  endless.add(Eigen::Matrix4d::Identity(), std::numeric_limits<double>::infinity(), 1.0);
  const struct {
    const TrackingSequence* sequence;
    const char* message;
  } cases[] = {
      {&uncalibrated, "the calibration holds numbers that are not finite"},
      {&endless, "sample 1: the time is infinite"},
  };
  for (const auto& c : cases) {
    const std::string message = runtimeErrorMessage([&] { TrackingSequenceIO::save(*c.sequence, file); });
    EXPECT_NE(message.find("Cannot write tracking file '" + file + "': " + c.message), std::string::npos) << message;
    // Holds only if the values are checked before the target file is opened for writing, or if the
    // text goes elsewhere first; opening it directly would already have emptied it.
    EXPECT_EQ(Velkaron::Test::readTextFile(file), before);
  }
}

TEST_F(TrackingFileTest, PoseCsvColumnsByName) {
  // The order matters to the loader: three position columns, then three rotation columns. The
  // files may hold them in any order.
  const std::vector<std::string> columns = {"x", "y", "z", "rx", "ry", "rz"};
  const double quarter = std::numbers::pi / 2;
  Eigen::Matrix4d turnAboutZ = Eigen::Matrix4d::Identity();
  turnAboutZ.topLeftCorner<3, 3>() << 0, -1, 0, 1, 0, 0, 0, 0, 1;
  const struct {
    const char* name;
    std::string text;
    int headerLine;
    bool degrees;
    double scale;
    bool rotationVector;
    Eigen::Matrix4d expected;
  } cases[] = {
      {"metres and a rotation vector", "t,x,y,z,rx,ry,rz\n7,0.1,0.2,0.3,0,0," + std::to_string(quarter) + "\n", 0, false,
       1000.0, true, Velkaron::Test::translationMatrix(100, 200, 300) * turnAboutZ},
      {"a rotation vector in degrees, columns shuffled", "rz,ry,rx,z,y,x,t\n90,0,0,3,2,1,7\n", 0, true, 1.0, true,
       Velkaron::Test::translationMatrix(1, 2, 3) * turnAboutZ},
      {"fixed-axis angles in degrees", "x,y,z,rx,ry,rz,t\n1,2,3,10,20,30,7\n", 0, true, 1.0, false,
       Pose::eulerToMat(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(10, 20, 30))},
      {"fixed-axis angles in radians", "x,y,z,rx,ry,rz,t\n1,2,3,0,0," + std::to_string(quarter) + ",7\n", 0, false,
       1.0, false, Velkaron::Test::translationMatrix(1, 2, 3) * turnAboutZ},
      {"a preamble, quotes, blanks, blank lines, more columns",
       "recorded by a robot\n\"x\",y,z,rx,ry,rz,t,note\n\n \"1\" , 2,3,0,0,0,7,\"a, b\"\n", 1, false, 1.0, true,
       Velkaron::Test::translationMatrix(1, 2, 3)},
  };
  // The scale applies to positions only: 0.1 times 1000 gives 100, while the quarter turn stays as
  // it is. A turn about z alone is the same matrix as a rotation vector or as fixed-axis angles,
  // so the case with 10, 20 and 30 degrees is the one that tells the two readings apart. The
  // header line counts from zero: 1 skips the preamble.
  for (const auto& c : cases) {
    const std::string file = path("poses.csv");
    writeTextFile(file, c.text);
    TrackingSequence sequence;
    // Exactly one pose must be loaded before index 0 is read; in the preamble case this also shows
    // that blank lines are not taken for rows.
    ASSERT_EQ(TrackingSequenceIO::load(sequence, file, columns, "t", "", c.headerLine, c.degrees, c.scale,
                                       c.rotationVector),
              1)
        << c.name;
    // The tolerance is needed because std::to_string writes six decimals: pi / 2 becomes 1.570796,
    // about 3e-7 short.
    EXPECT_TRUE(sequence.rawMatrix(0).isApprox(c.expected, 1e-6)) << c.name << "\n" << sequence.rawMatrix(0);
    EXPECT_EQ(sequence.timestamp(0), 7.0) << c.name;
    EXPECT_FALSE(sequence.hasQuality()) << c.name;
  }

  const std::string file = path("quality.csv");
  writeTextFile(file, "x,y,z,rx,ry,rz,q\n1,2,3,0,0,0,0.5\n4,5,6,0,0,0,0.75\n");
  TrackingSequence sequence;
  ASSERT_EQ(TrackingSequenceIO::load(sequence, file, columns, "", "q", 0, false, 1.0, true), 2);
  // The file has no time column, so the time is NaN rather than zero or a row number.
  EXPECT_TRUE(std::isnan(sequence.timestamp(1)));
  EXPECT_EQ(sequence.quality(1), 0.75);
}

TEST_F(TrackingFileTest, DamagedPoseCsvFilesNameTheFile) {
  const std::vector<std::string> columns = {"x", "y", "z", "rx", "ry", "rz"};
  const struct {
    const char* name;
    const char* text;
    const char* message;
  } cases[] = {
      {"a missing pose column", "x,y,z,rx,ry,t\n1,2,3,0,0,7\n", "has no column \"rz\""},
      {"a missing time column", "x,y,z,rx,ry,rz\n1,2,3,0,0,0\n", "has no column \"t\""},
      {"a word for a number", "x,y,z,rx,ry,rz,t\n1,2,3,0,0,0,7\n1,two,3,0,0,0,8\n", "line 3: \"two\" is not a number"},
      {"an empty field", "x,y,z,rx,ry,rz,t\n1,,3,0,0,0,7\n", "line 2: \"\" is not a number"},
      {"too few fields", "x,y,z,rx,ry,rz,t\n1,2,3\n", "poses.csv"},
      {"too many fields", "x,y,z,rx,ry,rz,t\n1,2,3,4,5,6,7,8\n", "poses.csv"},
      {"an open quote", "x,y,z,rx,ry,rz,t\n\"1,2,3,4,5,6,7\n", "poses.csv"},
  };
  for (const auto& c : cases) {
    const std::string file = path("poses.csv");
    writeTextFile(file, c.text);
    TrackingSequence sequence;
    const std::string message = runtimeErrorMessage(
        [&] { TrackingSequenceIO::load(sequence, file, columns, "t", "", 0, false, 1.0, true); });
    EXPECT_NE(message.find("Pose file '" + file + "'"), std::string::npos) << c.name << ": " << message;
    EXPECT_NE(message.find(c.message), std::string::npos) << c.name << ": " << message;
  }
  TrackingSequence sequence;
  EXPECT_NE(runtimeErrorMessage([&] {
              TrackingSequenceIO::load(sequence, path("missing.csv"), columns, "t", "", 0, false, 1.0, true);
            }).find("missing.csv"),
            std::string::npos);
}

}  // namespace
}  // namespace Velkaron
