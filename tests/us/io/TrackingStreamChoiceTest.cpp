/*
 * Checks which tracking stream is picked from a recording that holds several: automatically when
 * the requested name is empty, by name otherwise. The helper builds an in-memory set from short
 * stream descriptions, so a stream's place in the list is the index the tests expect. A choice is
 * constructed from that set and a name, then read through its index, its reason or its error text.
 */
#include "us/io/TrackingStreamChoice.h"

#include "sdk/core/Pose.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace Velkaron::US {
namespace TrackingStreamChoiceTestFile {

enum class Motion { Constant, Moving };

struct Stream {
  std::string name;
  Motion motion;
  double quality;  // of every sample
};

std::unique_ptr<TrackedSharedImageSet> setWith(const std::vector<Stream>& streams) {
  auto set = std::make_unique<TrackedSharedImageSet>();
  for (const Stream& s : streams) {
    auto sequence = std::make_unique<TrackingSequence>();
    // The count is taken before the stream is added, so the IDs start with "0", "1" and so on in
    // list order.
    sequence->setTrackerID(TrackerID(std::to_string(set->numTracking()), "PLUS", s.name));
    for (int k = 0; k < 5; ++k) {
      const double step = s.motion == Motion::Moving ? k : 0.0;
      // A constant stream repeats one pose five times. A moving one changes with k: at k = 3 the
      // vectors are (3, 6, 7) and (0, 3, 0), at time 0.3.
      sequence->add(Pose::eulerToMat(Eigen::Vector3d(step, 2 * step, 7), Eigen::Vector3d(0, step, 0)), 0.1 * k, s.quality);
    }
    set->addTracking(std::move(sequence));
  }
  return set;
}

TEST(TrackingStreamChoiceTest, TheProbesMovingStreamIsChosen) {
  struct Case {
    const char* what;
    std::vector<Stream> streams;
    int expected;
  };
  const Case cases[] = {
      {"a constant stream first (an image crop) loses to a moving one",
       {{"ImageToCroppedImageTransform", Motion::Constant, 1}, {"ProbeToTrackerTransform", Motion::Moving, 1}}, 1},
      {"a constant stream named after the probe still loses to a moving one",
       {{"ProbeToTrackerTransform", Motion::Constant, 1}, {"StylusToTrackerTransform", Motion::Moving, 1}}, 1},
      {"a stream whose every sample is invalid loses to a valid one",
       {{"StylusToTrackerTransform", Motion::Moving, 0}, {"ReferenceToTrackerTransform", Motion::Moving, 1}}, 1},
      {"among moving valid streams the probe's wins",
       {{"ReferenceToTrackerTransform", Motion::Moving, 1}, {"ProbeToTrackerTransform", Motion::Moving, 1}}, 1},
      {"otherwise the first",
       {{"AToTrackerTransform", Motion::Moving, 1}, {"BToTrackerTransform", Motion::Moving, 1}}, 0},
      {"nothing moves: the first",
       {{"AToTrackerTransform", Motion::Constant, 1}, {"BToTrackerTransform", Motion::Constant, 1}}, 0},
  };
  for (const Case& c : cases) {
    const auto set = setWith(c.streams);
    const TrackingStreamChoice choice(*set, "");
    // Dereferencing the index below needs a value, so a case without one ends the test here.
    ASSERT_TRUE(choice.index()) << c.what;
    EXPECT_EQ(*choice.index(), c.expected) << c.what;
    EXPECT_NE(choice.reason().find(c.streams[static_cast<size_t>(c.expected)].name), std::string::npos) << c.what;
  }
}

TEST(TrackingStreamChoiceTest, AStreamAskedForByNameIsTakenAsItIs) {
  const auto set = setWith({{"ImageToCroppedImageTransform", Motion::Constant, 1},
                                             {"ProbeToTrackerTransform", Motion::Moving, 1}});
  // Both spellings must reach stream 0, although it is constant and the automatic choice above
  // passes over such a stream for a moving one.
  for (const char* name : {"ImageToCroppedImageTransform", "ImageToCroppedImage"}) {
    const TrackingStreamChoice choice(*set, name);
    ASSERT_TRUE(choice.index()) << name;
    EXPECT_EQ(*choice.index(), 0) << name;
  }
  const TrackingStreamChoice missing(*set, "Stylus");
  EXPECT_FALSE(missing.index());
  EXPECT_EQ(missing.error(),
            "The recording has no tracking stream \"Stylus\"; its streams: ImageToCroppedImageTransform, "
            "ProbeToTrackerTransform");
  // A name mistyped, with or without its "Transform", is answered with the stream meant.
  EXPECT_EQ(TrackingStreamChoice(*set, "ProbeToTracker").error(), "");
  // One letter is missing. The suggestion comes without "Transform", as the name was typed, while
  // the list shows full names.
  EXPECT_EQ(TrackingStreamChoice(*set, "ProbToTracker").error(),
            "The recording has no tracking stream \"ProbToTracker\" (did you mean ProbeToTracker?); its streams: "
            "ImageToCroppedImageTransform, ProbeToTrackerTransform");
}

}  // namespace TrackingStreamChoiceTestFile
}  // namespace Velkaron::US
