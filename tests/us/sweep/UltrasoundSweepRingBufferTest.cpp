/*
 * Exercises UltrasoundSweepRingBuffer in its two modes: frames inserted with a time and matched to
 * tracking by timestamp, and frames inserted with a matrix and matched to samples by index. The
 * helpers encode identity in the data: a frame's name is its number, and a sample's x translation
 * equals its time or its frame number, so a mix-up shows as a wrong number. The single-threaded
 * tests cover capacity, refused calls, trimming of old tracking data, pose queries and signals.
 * The last two run producer threads against a reader that holds the image and tracking locks while
 * it compares the two.
 */
#include "sdk/core/Log.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/sweep/UltrasoundSweepRingBuffer.h"

#include "SyntheticSweep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace Velkaron;
using namespace Velkaron::US;
using namespace Velkaron::US::Testing;

namespace {

// Log counts are filtered by this category, so messages from other classes do not disturb them.
constexpr const char* kCategory = "UltrasoundSweepRingBuffer";

// A small frame named after its number, so that tests can tell frames apart.
std::shared_ptr<SharedImage> frame(int number) {
  auto image = std::make_unique<TypedImage<unsigned char>>(4, 4);
  // The cast wraps at 256, so frame 300 holds 44 just like frame 44. The threaded tests insert
  // more frames than that, which is why frames are told apart by name and not by pixel.
  image->fill(static_cast<unsigned char>(number));
  auto shared = std::make_shared<SharedImage>(std::move(image));
  shared->setName(std::to_string(number));
  return shared;
}

int frameNumber(const SharedImageSet& set, int i) { return std::stoi(set.get(i)->name()); }

Eigen::Matrix4d at(double x) { return pose(Eigen::Matrix3d::Identity(), {x, 0, 0}); }

// A buffer synchronised by timestamps with one (empty) tracking sequence.
void useTimestamps(UltrasoundSweepRingBuffer& ring) {
  ring.setUseTimestamps(true);
  ring.addTracking(std::make_unique<TrackingSequence>("live"));
}

// Tracking samples of the sequence in use every `step` from `from` to `to` (inclusive).
void addSamples(UltrasoundSweepRingBuffer& ring, double from, double to, double step, int index = -1) {
  // The count is rounded because the quotient of two decimals may fall just short of a whole
  // number: -8 to 2 in steps of 0.1 must give n = 100 and so 101 samples. Each time is computed
  // from the start value, so rounding errors do not add up.
  const int n = static_cast<int>(std::lround((to - from) / step));
  for (int j = 0; j <= n; ++j)
    ring.addTrackingMatrix(at(from + j * step), from + j * step, 1.0, index);
}

}  // namespace

// Both the exception type and its full text are checked; an exception of another type would pass
// the handler and fail the test.
TEST(UltrasoundSweepRingBuffer, RefusesANonPositiveSize) {
  for (int size : {0, -3}) {
    try {
      UltrasoundSweepRingBuffer ring(size);
      FAIL() << size;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "UltrasoundSweepRingBuffer: Tried to set ring buffer size to " +
                                           std::to_string(size) + ". Buffer size must be larger than 0.");
    }
  }
}

// Frames 0 to 4 go into three places, so 2, 3 and 4 remain with times 20, 30 and 40. The selection
// belongs to positions, not frames: indices 1 and 2 mean frames 1 and 2 when set, and frames 3 and
// 4 at the end.
TEST(UltrasoundSweepRingBuffer, KeepsTheNewestFramesWithTheirTimesAndSelection) {
  Log::Capture log;
  UltrasoundSweepRingBuffer ring(3);
  useTimestamps(ring);
  int inserted = 0;
  ring.signalFrameInserted.connect([&] { ++inserted; });
  for (int i = 0; i < 3; ++i)
    ring.insert(frame(i), 10.0 * i);
  ring.setFocus(2);
  ring.setSelection(Selection({1, 2}, 2));
  for (int i = 3; i < 5; ++i)
    ring.insert(frame(i), 10.0 * i);

  EXPECT_EQ(inserted, 5);
  ASSERT_EQ(ring.size(), 3);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(frameNumber(ring, k), k + 2);
    EXPECT_EQ(ring.timestamp(k), 10.0 * (k + 2));
  }
  EXPECT_EQ(ring.selection(), Selection({1, 2}, 2)) << "the same indices stay selected and focused";
  EXPECT_EQ(log.count(-1, kCategory, "Buffer size has exceeded the limit!"), 0u);

  // Shrinking drops frames from the front at once, here frame 2. Growing later only raises the
  // limit and brings nothing back.
  ring.setBufferSize(2);
  ASSERT_EQ(ring.size(), 2);
  EXPECT_EQ(ring.bufferSize(), 2);
  EXPECT_EQ(frameNumber(ring, 0), 3);
  EXPECT_EQ(frameNumber(ring, 1), 4);
  ring.setBufferSize(10);
  EXPECT_EQ(ring.size(), 2);
  EXPECT_EQ(ring.bufferSize(), 10);
}

TEST(UltrasoundSweepRingBuffer, SizeOneReplacesItsFrame) {
  UltrasoundSweepRingBuffer ring(1);
  useTimestamps(ring);
  ring.insert(frame(1), 1.0);
  // This pointer is only compared, never followed, since the first frame may be gone after the
  // next insert. The comparison is sound because the second frame is built before insert runs and
  // so cannot reuse the first one's address.
  const SharedImage* first = ring.get(0);
  ring.insert(frame(2), 2.0);
  ASSERT_EQ(ring.size(), 1);
  EXPECT_NE(ring.get(0), first);
  EXPECT_EQ(frameNumber(ring, 0), 2);
  EXPECT_EQ(ring.timestamp(0), 2.0);
}

// Without timestamps, frame k is matched to sample k, so dropping the oldest frame must also drop
// the oldest sample. With capacity 3, frames and samples 3, 4 and 5 remain; if a sample stayed
// behind, each frame would get the pose of an older one.
TEST(UltrasoundSweepRingBuffer, FramesWithMatricesKeepMatchingTheirSamples) {
  for (int capacity : {1, 3}) {
    UltrasoundSweepRingBuffer ring(capacity);
    ring.addTracking(std::make_unique<TrackingSequence>("live"));
    for (int i = 0; i < 6; ++i)
      ring.insert(frame(i), at(i));
    ASSERT_EQ(ring.size(), capacity);
    EXPECT_EQ(ring.tracking(-1)->size(), capacity) << "no sample outlives its frame";
    for (int k = 0; k < capacity; ++k)
      EXPECT_EQ(ring.matrix(k)(0, 3), frameNumber(ring, k)) << "capacity " << capacity << ", frame " << k;
    EXPECT_EQ(ring.lastTrackingMatrix()->coeff(0, 3), 5.0);
  }
}

// The steps build on each other's state: first no tracking and no timestamps, then a tracking
// sequence with timestamps on. Each refusal must log its own warning and leave frames, samples and
// the signal count at zero.
TEST(UltrasoundSweepRingBuffer, TheWrongInsertForTheModeChangesNothing) {
  Log::Capture log;
  UltrasoundSweepRingBuffer ring(3);
  int inserted = 0;
  ring.signalFrameInserted.connect([&] { ++inserted; });

  ring.insert(frame(0), 1.0);
  EXPECT_EQ(log.count(Log::Warning, kCategory,
                      "Method insert(SharedImage* img, double time) cannot be used when tracking's timestamp "
                      "synchronization is not active. Use the insert method with tracking matrix or set the "
                      "useTimestamps flag to true."),
            1u);
  ring.insert(frame(0), at(0));
  EXPECT_EQ(log.count(Log::Warning, kCategory,
                      "Method insert(SharedImage* img, const mat4& m) cannot be used when there is no tracking. Use "
                      "the insert method with timestamp or add at least one tracking sequence."),
            1u);
  useTimestamps(ring);
  ring.insert(frame(0), at(0));
  EXPECT_EQ(log.count(Log::Warning, kCategory,
                      "Method insert(SharedImage* img, const mat4& m) cannot be used when useTimestamps flag is set. "
                      "Use the insert method with timestamp or set the useTimestamps flag to false."),
            1u);
  ring.insert(nullptr, 1.0);
  // This call has two reasons to be refused, a null image and the wrong mode. The count of 2 below
  // requires it to report the null image.
  ring.insert(nullptr, at(0));
  EXPECT_EQ(log.count(Log::Debug, kCategory, "was called with an empty image pointer."), 2u);
  EXPECT_EQ(ring.size(), 0);
  EXPECT_EQ(ring.tracking(-1)->size(), 0);
  EXPECT_EQ(inserted, 0);

  // Refused values leave the old ones in place: the capacity stays 3 and the trim time stays at
  // its initial 5.
  ring.setBufferSize(-1);
  ring.setTrimBufferTime(0);
  EXPECT_EQ(ring.bufferSize(), 3);
  EXPECT_EQ(ring.trimBufferTime(), 5.0);
  EXPECT_EQ(log.count(Log::Warning, kCategory, "Tried to set ring buffer size to -1. Buffer size must be larger than 0."),
            1u);
  EXPECT_EQ(log.count(Log::Warning, kCategory,
                      "Tried to set trim buffer time to 0. Trim buffer time must be greater than 0."),
            1u);
}

TEST(UltrasoundSweepRingBuffer, TrimKeepsTrackingBackToTheTrimTimeBeforeTheOldestFrame) {
  UltrasoundSweepRingBuffer ring(4);
  useTimestamps(ring);
  // Automatic trimming must be off here, or the insert would already shorten the sequence before
  // its size is noted.
  ring.setAutoTrim(false);
  addSamples(ring, -20.0, 10.0, 0.1);  // the first frame comes at 0
  ring.insert(frame(0), 0.0);
  const int before = ring.tracking(-1)->size();
  ring.trimTrackingData();
  const TrackingSequence& t = *ring.tracking(-1);
  const double lead = 0.0 - t.timestamp(0);
  EXPECT_GE(lead, 5.0) << "a sample at least the trim time before the first frame stays";
  // The limit is the trim time of 5 plus ten samples of 0.1, which makes 6, and half a sample of
  // slack.
  EXPECT_LT(lead, 6.05) << "older samples go (give or take the 10-sample search steps)";
  EXPECT_EQ(t.timestamp(t.size() - 1), 10.0);
  // Ties the number of dropped samples to the new start. If the first one kept were at -5.5, then
  // (20 - 5.5) / 0.1 = 145 of the 301 samples must be gone; a larger loss would mean gaps further
  // back.
  EXPECT_EQ(before - t.size(), static_cast<int>(std::lround((20.0 - lead) / 0.1))) << "only the front was dropped";

  // The second trim finds less than twice the trim time before the first frame: nothing to do.
  const int kept = t.size();
  ring.trimTrackingData();
  EXPECT_EQ(ring.tracking(-1)->size(), kept);
}

TEST(UltrasoundSweepRingBuffer, TrimWaitsUntilTwiceTheTrimTimeHasGathered) {
  UltrasoundSweepRingBuffer ring(4);
  useTimestamps(ring);
  // The samples begin 8 before the frame, more than the trim time of 5 but less than twice that,
  // so all 101 must stay.
  addSamples(ring, -8.0, 2.0, 0.1);
  ring.insert(frame(0), 0.0);  // automatic trim
  EXPECT_EQ(ring.tracking(-1)->size(), 101);
  EXPECT_EQ(ring.tracking(-1)->timestamp(0), -8.0);
}

TEST(UltrasoundSweepRingBuffer, TrimNeverReadsPastTheLastSampleNorDividesByZero) {
  struct Case {
    const char* what;
    double from, to, step;
    // Runs of addSamples, each adding one sample when the start and end times are equal; five runs
    // give five samples at the same time.
    int repeats;  // samples per time
    int remaining;
    double firstKept;
  };
  // Every sample far older than the first frame (the estimate points past the end), all
  // samples at one time (no time span), a single sample.
  const Case cases[] = {
      {"all samples old", -30.0, -20.0, 0.1, 1, 1, -20.0},
      {"no time span", -20.0, -20.0, 1.0, 5, 1, -20.0},
      {"one sample", -50.0, -50.0, 1.0, 1, 1, -50.0},
  };
  // In each case the whole sequence is older than the trim time, yet its last sample must survive.
  // For the first case that means 101 samples from -30 to -20 shrink to the one at -20.
  for (const Case& c : cases) {
    UltrasoundSweepRingBuffer ring(2);
    useTimestamps(ring);
    for (int r = 0; r < c.repeats; ++r)
      addSamples(ring, c.from, c.to, c.step);
    ring.insert(frame(0), 0.0);
    const TrackingSequence& t = *ring.tracking(-1);
    ASSERT_EQ(t.size(), c.remaining) << c.what;
    EXPECT_EQ(t.timestamp(0), c.firstKept) << c.what;
    // The query time lies after the last sample, so the answer has to come from the one sample
    // that was kept.
    EXPECT_TRUE(ring.trackingMatrix(0.0).has_value()) << c.what << ": the buffer still has a pose";
  }
}

TEST(UltrasoundSweepRingBuffer, TrimStopsAtSamplesWithoutTimesAndOnlyInTheSequenceInUseWhenAsked) {
  Log::Capture log;
  // Samples without a time give no lead to measure against the frame at 100, so all 50 must stay
  // even though automatic trimming is on.
  UltrasoundSweepRingBuffer untimed(2);
  useTimestamps(untimed);
  for (int j = 0; j < 50; ++j)
    untimed.addTrackingMatrix(at(j), TrackingSequence::kNotGiven);
  untimed.insert(frame(0), 100.0);
  EXPECT_EQ(untimed.tracking(-1)->size(), 50);

  UltrasoundSweepRingBuffer ring(2);
  useTimestamps(ring);
  ring.addTracking(std::make_unique<TrackingSequence>("second"));
  ring.setAutoTrim(false);
  // Both sequences get 61 samples, from -30 to 0 in steps of 0.5, addressed by index because -1
  // would reach only the one in use.
  addSamples(ring, -30.0, 0.0, 0.5, 0);
  addSamples(ring, -30.0, 0.0, 0.5, 1);
  ring.insert(frame(0), 0.0);
  ring.setTrimAllTrackings(false);
  ring.trimTrackingData();
  EXPECT_LT(ring.tracking(0)->size(), 61);
  EXPECT_EQ(ring.tracking(1)->size(), 61);
  // Trimming is widened to all sequences and the one in use is switched as well, so the second
  // sequence, untouched until now, must shrink.
  ring.setTrimAllTrackings(true);
  ring.setUseTracking(1);
  ring.trimTrackingData();
  EXPECT_LT(ring.tracking(1)->size(), 61);

  ring.setUseTimestamps(false);
  ring.trimTrackingData();
  EXPECT_EQ(log.count(Log::Warning, kCategory, "Tried to trim tracking data without timestamps."), 1u);
}

TEST(UltrasoundSweepRingBuffer, TrackingQueriesLockAndAnswerForMissingSequences) {
  Log::Capture log;
  UltrasoundSweepRingBuffer ring(2);
  // There is no sequence at all yet. This query uses the default index -1, and the two calls after
  // it ask for index 3, which explains the warning counts of one and two.
  EXPECT_FALSE(ring.trackingMatrix(0.0).has_value());
  EXPECT_FALSE(ring.lastTrackingMatrix(3).has_value());
  ring.addTrackingMatrix(at(1), 0.0, 1.0, 3);
  EXPECT_EQ(log.count(Log::Warning, kCategory, "No tracking sequence for index -1"), 1u);
  EXPECT_EQ(log.count(Log::Warning, kCategory, "No tracking sequence for index 3"), 2u);

  useTimestamps(ring);
  EXPECT_FALSE(ring.lastTrackingMatrix().has_value()) << "no sample yet";
  ring.addTrackingMatrix(at(0), 0.0, 0.5);
  ring.addTrackingMatrix(at(10), 10.0, 1.0);
  double quality = -1;
  // Time 4 lies between the samples at 0 and 10. The pose is interpolated to x = 4, but the
  // quality is not blended, which would give 0.7: it is taken from the sample at 0, which is 4
  // away instead of 6. The preset -1 would reveal an output that was never written.
  const auto halfway = ring.trackingMatrix(4.0, -1, &quality);
  ASSERT_TRUE(halfway.has_value());
  EXPECT_DOUBLE_EQ(halfway->coeff(0, 3), 4.0);
  EXPECT_EQ(quality, 0.5) << "the nearer sample's quality";
  EXPECT_DOUBLE_EQ(ring.lastTrackingMatrix()->coeff(0, 3), 10.0);
  EXPECT_FALSE(ring.trackingMatrix(std::nan("")).has_value()) << "no pose for no time";
}

// Both listeners are connected before the first insert, since that is the only one expected to
// announce a geometry. The third insert pushes out frame 0 and must still not announce it again.
TEST(UltrasoundSweepRingBuffer, TheFirstFrameAnnouncesTheGeometry) {
  UltrasoundSweepRingBuffer ring(2);
  useTimestamps(ring);
  int componentSignals = 0, sweepSignals = 0;
  getFrameGeometryMetadata(ring).signalGeometryChanged.connect([&](const FrameGeometryMetadata*) {
    ++componentSignals;
  });
  ring.signalFrameGeometryChanged.connect([&](const UltrasoundSweep*) { ++sweepSignals; });
  ring.insert(frame(0), 0.0);
  ring.insert(frame(1), 1.0);
  ring.insert(frame(2), 2.0);
  EXPECT_EQ(componentSignals, 1);
  EXPECT_EQ(sweepSignals, 1);
  EXPECT_NE(ring.frameGeometry().asLinear(), nullptr);
}

// A frame producer and a tracking producer fill the buffer while a reader looks at it. The
// reader must always see a consistent buffer, the frame-inserted signal must have seen
// every frame, and the tracking must end up complete from a point at least the trim time
// before the oldest frame to the last sample.
TEST(UltrasoundSweepRingBuffer, ProducersAndAReaderShareTheBuffer) {
  constexpr int kCapacity = 8;
  constexpr int kFrames = 300;
  constexpr double kFrameInterval = 4.0;
  constexpr double kTrim = 5.0;
  // The last frame comes at 299 * 4 + 0.5 = 1196.5 and waits for 1199 samples. With 1220 produced,
  // the waiting loop in the frame thread always ends.
  constexpr int kSamples = static_cast<int>(kFrames * kFrameInterval) + 20;

  UltrasoundSweepRingBuffer ring(kCapacity);
  useTimestamps(ring);
  ring.setTrimBufferTime(kTrim);
  std::vector<int> seenBySignal;  // written on the frame thread only
  ring.signalFrameInserted.connect([&] { seenBySignal.push_back(frameNumber(ring, ring.size() - 1)); });

  std::atomic<int> samplesAdded{0};
  std::atomic<bool> framesDone{false};
  std::thread tracking([&] {
    for (int j = 0; j < kSamples; ++j) {
      ring.addTrackingMatrix(at(j), j, 1.0);
      // Raised only after the sample is in the buffer, so a thread that reads j + 1 can count on
      // samples 0 to j having been added.
      samplesAdded = j + 1;
    }
  });
  std::thread frames([&] {
    for (int i = 0; i < kFrames; ++i) {
      // The half step puts each frame between two samples, so its pose must be interpolated. Frame
      // 1 at 4.5 waits for at least 7 samples, times 0 to 6, which include its neighbours 4 and 5.
      const double time = i * kFrameInterval + 0.5;
      while (samplesAdded.load() < time + 2)  // a frame arrives once its pose is known
        std::this_thread::yield();
      ring.insert(frame(i), time);
    }
    framesDone = true;
  });

  int consistentReads = 0;
  double lastSeen = -1;
  // Problems are collected and not asserted in the loop: a failing ASSERT returns from the test,
  // and destroying a std::thread that has not been joined ends the program.
  std::vector<std::string> problems;
  // At least one read, also when the producers finish before this thread gets to run.
  do {
    if (auto last = ring.lastTrackingMatrix()) {
      if (last->coeff(0, 3) < lastSeen)
        problems.push_back("the newest sample went back in time");
      lastSeen = last->coeff(0, 3);
    }
    // Both locks are held for the whole pass, so that the size, names, times and poses belong to
    // one state. The two readers take the image lock first and the tracking lock second; keep that
    // order, because threads taking two locks in opposite orders can deadlock.
    auto images = ring.lockImages();
    auto trackingLock = ring.lockTracking();
    const int n = ring.size();
    if (n > kCapacity)
      problems.push_back("more frames than the capacity: " + std::to_string(n));
    for (int k = 0; k < n; ++k) {
      const int number = frameNumber(ring, k);
      if (k > 0 && number != frameNumber(ring, k - 1) + 1)
        problems.push_back("frames not consecutive");
      if (ring.timestamp(k) != number * kFrameInterval + 0.5)
        problems.push_back("frame time does not belong to its frame");
      if (std::abs(ring.matrix(k)(0, 3) - ring.timestamp(k)) > 1e-9)
        problems.push_back("frame pose does not match its time");
    }
    ++consistentReads;
  } while (!framesDone.load());
  // Joining comes before the final checks, which read the buffer and the signal's list without any
  // lock.
  frames.join();
  tracking.join();
  ASSERT_TRUE(problems.empty()) << problems.front() << " (" << problems.size() << " problems)";
  EXPECT_GT(consistentReads, 0);

  ASSERT_EQ(static_cast<int>(seenBySignal.size()), kFrames);
  for (int i = 0; i < kFrames; ++i)
    ASSERT_EQ(seenBySignal[static_cast<size_t>(i)], i) << "every frame was inserted, in order";
  ASSERT_EQ(ring.size(), kCapacity);
  for (int k = 0; k < kCapacity; ++k)
    EXPECT_EQ(frameNumber(ring, k), kFrames - kCapacity + k);

  const TrackingSequence& t = *ring.tracking(-1);
  // Trimming may only cut the front. Sample times are whole numbers, so a step of exactly 1
  // between neighbours shows that none is missing further back.
  for (int j = 1; j < t.size(); ++j)
    ASSERT_EQ(t.timestamp(j), t.timestamp(j - 1) + 1.0) << "no sample lost in between";
  EXPECT_EQ(t.timestamp(t.size() - 1), kSamples - 1.0);
  const double lead = ring.timestamp(0) - t.timestamp(0);
  EXPECT_GE(lead, kTrim) << "kept at least the trim time before the oldest frame";
  // The bound adds up to 24: twice the trim time before trimming sets in (10), ten search steps of
  // samples 1 apart (10) and one frame interval (4).
  EXPECT_LT(lead, 2 * kTrim + 10 + kFrameInterval) << "older samples were trimmed";
}

// Frames with their matrices from one thread while another reads the newest pose: dropping
// the oldest frame drops its sample, which must happen under the tracking lock.
TEST(UltrasoundSweepRingBuffer, MatrixInsertsAndPoseReadersShareTheBuffer) {
  constexpr int kCapacity = 5;
  constexpr int kFrames = 2000;
  UltrasoundSweepRingBuffer ring(kCapacity);
  ring.addTracking(std::make_unique<TrackingSequence>("live"));
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (int i = 0; i < kFrames; ++i)
      ring.insert(frame(i), at(i));
    done = true;
  });
  int reads = 0;
  // Each flag is combined with its old value, so one bad read is remembered, and the check happens
  // only after the producer has been joined.
  bool inOrder = true, matched = true;
  double lastSeen = -1;
  // At least one read, also when the producer is done before this thread first runs.
  do {
    if (auto last = ring.lastTrackingMatrix()) {
      inOrder = inOrder && last->coeff(0, 3) >= lastSeen;
      lastSeen = last->coeff(0, 3);
    }
    auto images = ring.lockImages();
    auto trackingLock = ring.lockTracking();
    // A frame and its matrix must become visible together. If a reader could get in between adding
    // one and the other, or between dropping them, the two sizes would differ here.
    matched = matched && ring.tracking(-1)->size() == ring.size();
    for (int k = 0; k < ring.size(); ++k)
      matched = matched && ring.matrix(k)(0, 3) == frameNumber(ring, k);
    ++reads;
  } while (!done.load());
  producer.join();
  EXPECT_TRUE(inOrder);
  EXPECT_TRUE(matched) << "frames and samples matched by index at every read";
  EXPECT_GT(reads, 0);
  EXPECT_EQ(ring.size(), kCapacity);
  EXPECT_EQ(ring.tracking(-1)->size(), kCapacity);
  // Of frames 0 to 1999 the last five remain, so the oldest is 1995.
  EXPECT_EQ(frameNumber(ring, 0), kFrames - kCapacity);
}
