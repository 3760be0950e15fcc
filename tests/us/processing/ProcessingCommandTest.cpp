// Clips in native data files taken through the host's command line: duplicate frames removed in
// place, a clip converted into a sweep.
#include "tests/support/RunProcess.h"
#include "tests/support/TemporarySettings.h"
#include "tests/support/TestHelpers.h"
#include "tests/us/processing/ProcessingTestSupport.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/sweep/UltrasoundSweep.h"

#include "sdk/lib/VelkaronFile.h"

#include <gmock/gmock.h>

#include <string>
#include <vector>

using namespace Velkaron;
using namespace Velkaron::US;
using namespace Velkaron::US::Testing;
using ::testing::HasSubstr;

namespace {

// Shared ground for the tests: a temporary folder in which this process writes the input, the host
// is run, and this process loads the result. The tests talk to the host through files, exit code
// and error text alone.
class ProcessingCommandTest : public ::testing::Test {
protected:
  /// Six frames showing A, B, B, C, C, C, at times 0, 40, ..., 200.
  void writeClip() {
    auto clip = uniformFrameSet(8, 6, {10, 20, 20, 30, 30, 30});
    for (int i = 0; i < clip->size(); ++i)
      clip->setTimestamp(40.0 * i, i);
    VelkaronFile(path("clip.vkf")).save(DataList{clip.get()});
  }
  std::string path(const std::string& name) const { return settings.folder() + "/" + name; }
  // Changes into the temporary folder first, so that bare names such as clip.vkf in the arguments
  // mean the same files as path() does.
  Velkaron::Test::ProcessOutcome velkaron(const std::string& arguments) {
    return Velkaron::Test::runProcess("cd '" + settings.folder() + "' && '" +
                                      Velkaron::Test::buildPath("VELKARON_EXECUTABLE") + "' " + arguments);
  }
  OwningDataList load(const std::string& name) { return VelkaronFile(path(name)).load(); }

  Velkaron::Test::TemporarySettings settings;
  USAlgorithmFactory factory;  // reads sweeps in this process too
};

}  // namespace

TEST_F(ProcessingCommandTest, DuplicatesAreRemovedInPlace) {
  writeClip();
  // The algorithm edits its input and hands out no data of its own, so cleaned.vkf has to receive
  // the edited clip.
  const auto r = velkaron("run US.RemoveDuplicateFrames clip.vkf --set equalizeTs=1 --in-place -o cleaned.vkf");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  OwningDataList cleaned = load("cleaned.vkf");
  ASSERT_EQ(cleaned.size(), 1u);
  const auto* set = dynamic_cast<SharedImageSet*>(cleaned[0]);
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(set->size(), 3);
  // Frames 0, 1 and 3 stay, with times 0, 40 and 120. First and last time hold, and the step
  // between becomes 120 / 2 = 60.
  EXPECT_EQ(set->timestamp(1), 60.0);  // 0, 40, 120 spread evenly over 0..120
  EXPECT_EQ(static_cast<const Frame8&>(*set->mem(2)).at(0, 0), 30);
}

TEST_F(ProcessingCommandTest, ClipBecomesASweep) {
  writeClip();
  auto r = velkaron("run US.ConvertToSweep clip.vkf -o sweep.vkf");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  OwningDataList converted = load("sweep.vkf");
  ASSERT_EQ(converted.size(), 1u);
  const auto* sweep = dynamic_cast<UltrasoundSweep*>(converted[0]);
  ASSERT_NE(sweep, nullptr);
  EXPECT_EQ(sweep->size(), 6);
  // writeClip sets images and times but no tracking, so the six entries counted here must come
  // from the conversion.
  EXPECT_EQ(sweep->tracking(-1)->size(), 6);
  EXPECT_TRUE(sweep->useTimestamps());

  // A sweep is no input for the conversion: refused before anything is written.
  r = velkaron("run US.ConvertToSweep sweep.vkf -o again.vkf");
  EXPECT_NE(r.exitCode, 0);
  EXPECT_THAT(r.err, HasSubstr("ConvertToSweep"));
}

TEST_F(ProcessingCommandTest, ColourDopplerSweepIsSplit) {
  auto sweep = std::make_unique<UltrasoundSweep>();
  for (int i = 0; i < 2; ++i) {
    auto frame = uniformFrame(4, 2, 100, 3);
    // The other values are 100 in all three channels, hence grey. Pixel (1, 0) becomes (200, 100,
    // 100), the one coloured spot per frame.
    frame->at(1, 0, 0, 0) = 200;  // one red pixel
    sweep->add(std::make_shared<SharedImage>(std::move(frame)));
  }
  VelkaronFile(path("doppler.vkf")).save(DataList{sweep.get()});
  const auto r = velkaron("run US.ExtractDoppler doppler.vkf --set limitColors=0 -o split.vkf");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  OwningDataList split = load("split.vkf");
  ASSERT_EQ(split.size(), 2u);
  // The order of the output matters: the Doppler sweep comes first, the B-mode sweep second.
  const auto* doppler = dynamic_cast<UltrasoundSweep*>(split[0]);
  const auto* bmode = dynamic_cast<UltrasoundSweep*>(split[1]);
  ASSERT_TRUE(doppler && bmode);
  // Looks at the last frame, so a split that handled just frame 0 would fail.
  EXPECT_EQ(static_cast<const Frame8&>(*doppler->mem(1)).at(1, 0, 0, 0), 200);
  EXPECT_EQ(static_cast<const Frame8&>(*bmode->mem(1)).at(0, 0), 100);
}
