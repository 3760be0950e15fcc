/*
 * Tests writing sets of frames to video files and reading them back, and the errors for input that
 * cannot be written or read. One algorithm does both: given a set it writes to the location, given
 * no data it reads from there. The table of unwritable input runs the algorithm directly to see
 * its own status and log, while the other tests go through runVideoIo(), which hands over the
 * location as a setting. Pixels are compared exactly, so only a lossless encoding passes.
 */
#include "sdk/lib/VideoIoAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/AlgorithmUtils.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/FolderTest.h"
#include "tests/support/TestHelpers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace Velkaron {
namespace {

namespace fs = std::filesystem;

class VideoIoAlgorithmTest : public Velkaron::Test::FolderTest {
protected:
  VideoIoAlgorithmTest() : FolderTest("velkaron-video-io") {}
};

/// Four frames of 9 x 7 pixels whose every value differs: frame f, pixel (x, y), channel c
/// holds (61 f + 13 y + 3 x + 101 c) mod 256, so the whole 8-bit range is used.
std::unique_ptr<SharedImageSet> videoTestFrames(int channels) {
  auto set = std::make_unique<SharedImageSet>();
  for (int f = 0; f < 4; ++f) {
    // A row takes 9 bytes in grey and 27 in colour, neither a multiple of 4, so row padding that
    // is mishandled shifts the pixels. As an example of the values, frame 3 at (8, 6) in channel 2
    // holds 183 + 78 + 24 + 202 = 487, reduced to 231.
    auto image = std::make_unique<TypedImage<uint8_t>>(9, 7, 1, channels);
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 9; ++x)
        for (int c = 0; c < channels; ++c)
          image->at(x, y, 0, c) = uint8_t((61 * f + 13 * y + 3 * x + 101 * c) % 256);
    set->add(std::make_shared<SharedImage>(std::move(image)));
  }
  return set;
}

OwningDataList runVideoIo(const DataList& data, const std::string& location, int* status) {
  Properties settings;
  settings.setParam("location", location);
  return AlgorithmUtils::execute<VideoIoAlgorithm>(data, settings, status);
}

TEST_F(VideoIoAlgorithmTest, WrittenVideosReadBackPixelForPixel) {
  // The ending of the name chooses the container and, in this test, its start chooses the
  // channels; AVI in capitals checks that the case of the ending does not matter.
  for (const char* name : {"grey.mkv", "grey.avi", "colour.mkv", "colour.AVI"}) {
    const int channels = std::string(name).starts_with("grey") ? 1 : 3;
    auto frames = videoTestFrames(channels);
    int status = -1;
    EXPECT_TRUE(runVideoIo({frames.get()}, path(name), &status).empty()) << name;
    ASSERT_EQ(status, Algorithm::Success) << name;

    OwningDataList read = runVideoIo({}, path(name), &status);
    ASSERT_EQ(status, Algorithm::Success) << name;
    std::unique_ptr<SharedImageSet> set = read.extractFirstImage();
    ASSERT_NE(set, nullptr) << name;
    ASSERT_EQ(set->size(), 4) << name;
    EXPECT_EQ(set->name(), std::string(name).substr(0, std::string(name).find('.')));
    EXPECT_DOUBLE_EQ(set->timestamp(2), 0.08) << name << ": 25 frames per second, times in seconds";
    for (int f = 0; f < 4; ++f) {
      // Checked before the pixels, because the loop below indexes channels by the expected count.
      ASSERT_EQ(set->descriptor(f).channels(), channels) << name;
      const auto& got = static_cast<const TypedImage<uint8_t>&>(*set->mem(f));
      const auto& want = static_cast<const TypedImage<uint8_t>&>(*frames->mem(f));
      for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 9; ++x)
          for (int c = 0; c < channels; ++c)
            ASSERT_EQ(got.at(x, y, 0, c), want.at(x, y, 0, c)) << name << " frame " << f << " at " << x << ", " << y;
    }
  }
}

TEST_F(VideoIoAlgorithmTest, FramesOrPlacesItCannotWriteFailWithoutAFile) {
  auto frames = videoTestFrames(1);
  auto floats = videoTestFrames(1);
  // Replaces the third frame, which the expected message calls frame 2 as it counts from 0. The
  // frames before it are valid, so a check of the first frame alone would miss it.
  floats->replace(2, std::make_shared<SharedImage>(std::make_unique<TypedImage<float>>(9, 7)));
  auto rgba = videoTestFrames(4);
  auto mixed = videoTestFrames(1);
  mixed->replace(3, std::make_shared<SharedImage>(std::make_unique<TypedImage<uint8_t>>(9, 8)));
  SharedImageSet empty;
  const struct {
    const char* name;
    SharedImageSet* frames;
    std::string location;
    int status;
    const char* message;
  } cases[] = {
      {"float frames", floats.get(), path("a.mkv"), Algorithm::InvalidInput, "8-bit values (frame 2)"},
      {"four channels", rgba.get(), path("a.mkv"), Algorithm::InvalidInput, "1 or 3 channels, not 4"},
      {"frames of two sizes", mixed.get(), path("a.mkv"), Algorithm::InvalidInput, "size and channels of the first"},
      {"another container", frames.get(), path("a.mp4"), Algorithm::InvalidInput, "must end in .mkv or .avi"},
      {"a missing folder", frames.get(), path("none/a.mkv"), Algorithm::Error, "does not exist"},
      {"no frames", &empty, path("a.mkv"), Algorithm::IncompleteInput, "no frames"},
  };
  for (const auto& c : cases) {
    VideoIoAlgorithm writer(c.frames);
    writer.setLocation(c.location);
    Log::Capture log;
    writer.compute();
    EXPECT_EQ(writer.status(), c.status) << c.name;
    EXPECT_EQ(log.count(Log::Error, "VideoIoAlgorithm", c.location), 1u) << c.name;
    EXPECT_TRUE(log.contains(c.message)) << c.name;
    // Four of the cases share a.mkv, so a file left behind by one would be found here before the
    // next case runs.
    EXPECT_FALSE(fs::exists(c.location)) << c.name;
  }
}

TEST_F(VideoIoAlgorithmTest, UnreadableVideosFail) {
  // The ending is an accepted one, so this file is refused for its content, the other for not
  // existing.
  Velkaron::Test::writeTextFile(path("text.avi"), "not a video");
  for (const std::string& file : {path("missing.avi"), path("text.avi")}) {
    Log::Capture log;
    int status = -1;
    EXPECT_TRUE(runVideoIo({}, file, &status).empty()) << file;
    EXPECT_EQ(status, Algorithm::Error) << file;
    EXPECT_EQ(log.count(Log::Error, "VideoIoAlgorithm", file), 1u) << file;
    // This second message comes from the caller of the algorithm, which reports the failed status
    // in addition to the algorithm's own reason.
    EXPECT_EQ(log.count(Log::Error, "AlgorithmUtils", "Velkaron::VideoIoAlgorithm failed with status 1 (Error)"), 1u);
  }
}

TEST_F(VideoIoAlgorithmTest, CompatibleWithNothingOrOneSetOf2dFrames) {
  auto frames = videoTestFrames(1);
  auto other = videoTestFrames(1);
  SharedImageSet volume;
  // Four slices deep, so this single image is a volume and not a 2D frame.
  volume.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<uint8_t>>(4, 4, 4)));
  EXPECT_TRUE(VideoIoAlgorithm::createCompatible({}, nullptr));
  EXPECT_TRUE(VideoIoAlgorithm::createCompatible({frames.get()}, nullptr));
  EXPECT_FALSE(VideoIoAlgorithm::createCompatible({frames.get(), other.get()}, nullptr));
  EXPECT_FALSE(VideoIoAlgorithm::createCompatible({&volume}, nullptr));

  Log::Capture log;
  int status = -1;
  // Through execute() the same refusal arrives as a status and a log message, with an empty
  // result.
  EXPECT_TRUE(runVideoIo({&volume}, path("v.mkv"), &status).empty());
  EXPECT_EQ(status, Algorithm::InvalidInput);
  EXPECT_TRUE(log.contains("Velkaron::VideoIoAlgorithm does not accept the given data"));
}

}  // namespace
}  // namespace Velkaron
