#include "sdk/lib/TrackingSequence.h"
#include "tests/support/TestHelpers.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using Velkaron::Test::matricesNear;
using namespace Velkaron;

namespace {

constexpr double kPi = 3.141592653589793;

Eigen::Matrix4d pose(double angleDeg, Eigen::Vector3d axis, Eigen::Vector3d t) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angleDeg * kPi / 180.0, axis.normalized()).toRotationMatrix();
  m.topRightCorner<3, 1>() = t;
  return m;
}

Eigen::Matrix4d aboutZ(double angleDeg, Eigen::Vector3d t) { return pose(angleDeg, Eigen::Vector3d::UnitZ(), t); }

}  // namespace

TEST(TrackingSequence, InterpolatesBetweenSamples) {
  // Two samples 10 ms apart: 0 deg at the origin, 90 deg about z at (10, 20, 0).
  TrackingSequence seq("probe");
  seq.add(aboutZ(0, {0, 0, 0}), 0.0);
  seq.add(aboutZ(90, {10, 20, 0}), 10.0);

  struct Case {
    double time;
    Eigen::Matrix4d expected;
  } cases[] = {
      {-5.0, aboutZ(0, {0, 0, 0})},       // before the first sample: clamped
      {0.0, aboutZ(0, {0, 0, 0})},        // exactly on a sample
      {2.5, aboutZ(22.5, {2.5, 5, 0})},   // a quarter of the way
      {5.0, aboutZ(45, {5, 10, 0})},      // half way: slerp and linear translation
      {10.0, aboutZ(90, {10, 20, 0})},    // the last sample
      {1e9, aboutZ(90, {10, 20, 0})},     // after the last sample: clamped
  };
  for (const Case& c : cases)
    EXPECT_TRUE(matricesNear(seq.matrixAt(c.time), c.expected)) << "time " << c.time;
}

TEST(TrackingSequence, InterpolationEdges) {
  TrackingSequence empty;
  EXPECT_TRUE(empty.matrixAt(3.0).isIdentity()) << "an empty sequence gives the identity";

  TrackingSequence single;
  single.add(aboutZ(30, {1, 2, 3}), 50.0);
  EXPECT_TRUE(matricesNear(single.matrixAt(-100.0), aboutZ(30, {1, 2, 3})));
  EXPECT_TRUE(matricesNear(single.matrixAt(100.0), aboutZ(30, {1, 2, 3})));

  // Rotation takes the short way across +-180 deg: 170 and -170 meet at 180.
  TrackingSequence wrap;
  wrap.add(aboutZ(170, {0, 0, 0}), 0.0);
  wrap.add(aboutZ(-170, {0, 0, 0}), 2.0);
  EXPECT_TRUE(matricesNear(wrap.matrixAt(1.0), aboutZ(180, {0, 0, 0})));

  // Samples added out of time order and a repeated time interpolate like sorted ones.
  TrackingSequence unsorted;
  unsorted.add(aboutZ(0, {10, 0, 0}), 10.0);
  unsorted.add(aboutZ(0, {0, 0, 0}), 0.0);
  unsorted.add(aboutZ(0, {4, 0, 0}), 4.0);
  unsorted.add(aboutZ(0, {4, 0, 0}), 4.0);
  EXPECT_TRUE(matricesNear(unsorted.matrixAt(2.0), aboutZ(0, {2, 0, 0})));
  EXPECT_TRUE(matricesNear(unsorted.matrixAt(4.0), aboutZ(0, {4, 0, 0})));
  EXPECT_TRUE(matricesNear(unsorted.matrixAt(7.0), aboutZ(0, {7, 0, 0})));

  TrackingSequence untimed;
  untimed.add(aboutZ(0, {1, 0, 0}));
  EXPECT_FALSE(untimed.hasTimestamps());
  EXPECT_THROW(untimed.matrixAt(0.0), std::logic_error);
  EXPECT_THROW(single.matrixAt(std::nan("")), std::invalid_argument);
}

TEST(TrackingSequence, CalibrationRegistrationAndTemporalOffset) {
  const Eigen::Matrix4d raw0 = aboutZ(0, {0, 0, 0});
  const Eigen::Matrix4d raw1 = aboutZ(0, {10, 0, 0});
  const Eigen::Matrix4d calibration = aboutZ(90, {1, 0, 0});
  const Eigen::Matrix4d registration = pose(0, Eigen::Vector3d::UnitX(), {0, 0, 100});

  TrackingSequence seq;
  seq.add(raw0, 0.0);
  seq.add(raw1, 10.0);
  seq.setCalibration(calibration);
  seq.setRegistration(registration);
  EXPECT_TRUE(matricesNear(seq.matrix(1), registration * raw1 * calibration));
  EXPECT_TRUE(matricesNear(seq.rawMatrix(1), raw1));

  // Raw pose at 5 ms is a translation by 5 along x; the calibration turns by 90 deg and moves
  // the image centre 1 mm along the sensor's x; the registration lifts everything by 100 mm.
  Eigen::Matrix4d expected;
  expected << 0, -1, 0, 6,  //
      1, 0, 0, 0,           //
      0, 0, 1, 100,         //
      0, 0, 0, 1;
  EXPECT_TRUE(matricesNear(seq.matrixAt(5.0), expected));

  // The tracker clock runs 3 ms ahead: image time 2 reads the tracker at 5.
  seq.setTemporalOffset(3.0);
  EXPECT_TRUE(matricesNear(seq.matrixAt(2.0), expected));
}

// A temporal offset that is not a number makes every tracker time NaN, which no sample brackets:
// the lookup is refused instead of reading past the last sample. Offsets of any finite or
// infinite size clamp to the first or last sample.
TEST(TrackingSequence, TimeLookupsAreSafeForAnyTemporalOffset) {
  TrackingSequence seq("probe");
  seq.add({{aboutZ(0, {0, 0, 0}), 0.0, 0.2}, {aboutZ(0, {10, 0, 0}), 1.0, 0.6}, {aboutZ(0, {20, 0, 0}), 2.0, 1.0}});
  for (const double offset : {std::nan(""), -std::nan("")}) {
    seq.setTemporalOffset(offset);
    EXPECT_THROW(seq.matrixAt(0.5), std::invalid_argument);
    EXPECT_THROW(seq.rawMatrixAt(0.5), std::invalid_argument);
    EXPECT_THROW(seq.qualityAt(0.5), std::invalid_argument);
  }
  const double infinity = std::numeric_limits<double>::infinity();
  seq.setTemporalOffset(infinity);
  EXPECT_TRUE(matricesNear(seq.matrixAt(0.5), aboutZ(0, {20, 0, 0})));
  EXPECT_DOUBLE_EQ(seq.qualityAt(0.5), 1.0);
  seq.setTemporalOffset(-infinity);
  EXPECT_TRUE(matricesNear(seq.matrixAt(0.5), aboutZ(0, {0, 0, 0})));
  EXPECT_DOUBLE_EQ(seq.qualityAt(0.5), 0.2);
  // Infinite image times with an infinite offset of the other sign give NaN too.
  EXPECT_THROW(seq.matrixAt(infinity), std::invalid_argument);

  // A sample at minus infinity: times after it take the next sample's pose.
  TrackingSequence open;
  open.add({{aboutZ(0, {5, 0, 0}), -infinity, 1.0}, {aboutZ(0, {10, 0, 0}), 1.0, 1.0}, {aboutZ(0, {20, 0, 0}), 2.0, 1.0}});
  EXPECT_TRUE(matricesNear(open.matrixAt(0.0), aboutZ(0, {10, 0, 0})));
  EXPECT_TRUE(matricesNear(open.matrixAt(1.5), aboutZ(0, {15, 0, 0})));
}

TEST(TrackingSequence, Quality) {
  TrackingSequence seq;
  seq.add(aboutZ(0, {0, 0, 0}), 0.0);
  EXPECT_FALSE(seq.hasQuality());
  EXPECT_EQ(seq.quality(0), 1.0) << "a sample without quality counts as fully good";
  seq.add(aboutZ(0, {0, 0, 0}), 10.0, 0.5);
  seq.add(aboutZ(0, {0, 0, 0}), 20.0, 0.0);
  EXPECT_TRUE(seq.hasQuality());

  struct Case {
    double time;
    bool interpolate;
    double expected;
  } cases[] = {
      {-1.0, true, 1.0}, {2.5, true, 0.875}, {2.5, false, 1.0}, {7.5, false, 0.5},
      {15.0, true, 0.25}, {15.0, false, 0.5}, {30.0, true, 0.0},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(seq.qualityAt(c.time, c.interpolate), c.expected)
        << "time " << c.time << (c.interpolate ? " interpolated" : " nearest");
  EXPECT_EQ(TrackingSequence().qualityAt(1.0), 1.0);
}

TEST(TrackingSequence, SamplesAndIndexErrors) {
  TrackingSequence seq;
  for (int i = 0; i < 5; ++i)
    seq.add(aboutZ(0, {double(i), 0, 0}), 10.0 * i, 0.1 * i);
  seq.remove(1, 2);
  ASSERT_EQ(seq.size(), 3);
  EXPECT_EQ(seq.timestamps(), (std::vector<double>{0.0, 30.0, 40.0}));
  EXPECT_TRUE(matricesNear(seq.matrixAt(35.0), aboutZ(0, {3.5, 0, 0})));

  seq.setTimestamp(0, 35.0);  // now out of order: sample 0 lies between the others
  EXPECT_TRUE(matricesNear(seq.matrixAt(32.5), aboutZ(0, {1.5, 0, 0})));
  seq.setRawMatrix(2, aboutZ(0, {8, 0, 0}));
  EXPECT_TRUE(matricesNear(seq.matrixAt(40.0), aboutZ(0, {8, 0, 0})));

  try {
    seq.rawMatrix(3);
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "TrackingSequence::rawMatrix: sample 3 out of range (3 samples)");
  }
  EXPECT_THROW(seq.matrix(-1), std::out_of_range);
  EXPECT_THROW(seq.timestamp(3), std::out_of_range);
  EXPECT_THROW(seq.quality(3), std::out_of_range);
  EXPECT_THROW(seq.setTimestamp(-1, 0.0), std::out_of_range);
  EXPECT_THROW(seq.remove(2, 2), std::out_of_range);
  EXPECT_THROW(seq.remove(0, -1), std::out_of_range);
  EXPECT_EQ(seq.size(), 3);
  seq.clear();
  EXPECT_EQ(seq.size(), 0);
  EXPECT_FALSE(seq.hasTimestamps());
}

TEST(TrackingSequence, ChangeSignalAndCopies) {
  TrackingSequence seq("stream");
  seq.setTrackerID(TrackerID("3", "PLUS", "Probe"));
  int changes = 0;
  seq.signalTrackingChanged.connect([&] { ++changes; });
  seq.add(Eigen::Matrix4d::Identity(), 0.0);
  seq.setCalibration(aboutZ(10, {0, 0, 0}));
  seq.setRegistration(aboutZ(20, {0, 0, 0}));
  seq.setTemporalOffset(4.0);
  EXPECT_EQ(changes, 4);

  {
    // Batch several changes and report them once.
    SignalBlocker blocker(seq.signalTrackingChanged);
    seq.setCalibration(Eigen::Matrix4d::Identity());
    seq.setTemporalOffset(0.0);
  }
  seq.emitTrackingChanged();
  EXPECT_EQ(changes, 5);

  TrackingSequence copy(seq);
  EXPECT_EQ(copy.name(), "stream");
  EXPECT_EQ(copy.trackerID().ID(), "3");
  EXPECT_EQ(copy.trackerID().name(), "Probe");
  EXPECT_TRUE(matricesNear(copy.registration(), aboutZ(20, {0, 0, 0})));
  EXPECT_EQ(copy.size(), 1);
  copy.add(Eigen::Matrix4d::Identity(), 1.0);
  EXPECT_EQ(changes, 5) << "a copy does not share the original's connections";
  EXPECT_EQ(seq.size(), 1);
  EXPECT_EQ(TrackerID("7").name(), "7") << "without a name the id serves";
}
