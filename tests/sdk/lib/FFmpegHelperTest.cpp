/*
 * Writes small videos with known pixel values into a temporary folder, reads them back through
 * VideoCapture and compares geometry, frame count and pixels. A read moves the capture forward by
 * one frame, so the tests count their calls to know which frame they hold. The image handed in
 * decides the channels and size of the output, which is how conversion and scaling are requested.
 * Unusable files surface as std::runtime_error, unsuitable target images as std::invalid_argument,
 * and the end of the video as a false return.
 */
#include "sdk/lib/FFmpegHelper.h"
#include "tests/support/FolderTest.h"
#include "tests/support/TestVideoWriter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>

using namespace Velkaron;
using FFmpegHelper::VideoCapture;
using Test::TestVideoWriter;
namespace fs = std::filesystem;

namespace {

class VideoCaptureTest : public Velkaron::Test::FolderTest {
protected:
  VideoCaptureTest() : FolderTest("velkaron-video") {}
};

// A pattern that differs per frame, row, column and channel, so that order, orientation and
// channel mix-ups all show.
uint8_t pattern(int f, int x, int y, int c) { return static_cast<uint8_t>(f * 37 + x * 3 + y * 5 + c * 80); }

}  // namespace

TEST_F(VideoCaptureTest, LosslessFramesComeBackExactlyInOrder) {
  struct Case {
    int channels;
    const char* what;
  } cases[] = {{1, "grey"}, {3, "RGB"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = path(std::string(c.what) + ".avi");
    TestVideoWriter(40, 30, c.channels).write(file, 6, pattern);

    VideoCapture capture(file, true, 0);
    EXPECT_EQ(capture.width(), 40);
    EXPECT_EQ(capture.height(), 30);
    EXPECT_EQ(capture.frameCount(), 6);
    EXPECT_NEAR(capture.frameRate(), 25.0, 1e-9);

    // The target matches the file in size and channels, so nothing is scaled or converted and the
    // comparison can be exact.
    TypedImage<unsigned char> frame(40, 30, 1, c.channels);
    for (int f = 0; f < 6; ++f) {
      ASSERT_TRUE(capture.readNextFrameResized(frame)) << "frame " << f;
      // Mismatches are counted so that a broken frame gives one failure instead of up to 40 * 30 *
      // 3 = 3600. Values wrap at 256: channel 0 of frame 5 at x 39, y 29 sums to 185 + 117 + 145 =
      // 447, stored as 191.
      int wrong = 0;
      for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
          for (int ch = 0; ch < c.channels; ++ch)
            wrong += frame.at(x, y, 0, ch) != pattern(f, x, y, ch);
      EXPECT_EQ(wrong, 0) << "frame " << f;
    }
    // 7 differs from the 185 that frame 5 holds at 0, 0, so a repeated last frame would show as
    // well as a cleared image.
    frame.fill(7);
    EXPECT_FALSE(capture.readNextFrameResized(frame)) << "no seventh frame";
    EXPECT_EQ(frame.at(0, 0), 7) << "the end leaves the frame as it was";
    EXPECT_FALSE(capture.readNextFrameResized(frame)) << "the end stays the end";
  }
}

TEST_F(VideoCaptureTest, ConvertsChannelsAndResizes) {
  const std::string grey = path("grey.avi");
  TestVideoWriter(40, 30, 1).write(grey, 2, pattern);
  const std::string rgb = path("rgb.avi");
  // Frame f: red 200, green 100, blue 10 * f.
  TestVideoWriter(40, 30, 3).write(rgb, 2, [](int f, int, int, int c) { return uint8_t(c == 0 ? 200 : c == 1 ? 100 : 10 * f); });

  {
    SCOPED_TRACE("grey to RGB: every channel the grey value");
    VideoCapture capture(grey);
    TypedImage<unsigned char> frame(40, 30, 1, 3);
    ASSERT_TRUE(capture.readNextFrameResized(frame));
    for (int ch = 0; ch < 3; ++ch) {
      // The expected values are 15 + 35 = 50 here and, wrapped, 117 + 145 - 256 = 6 in the far
      // corner.
      EXPECT_EQ(frame.at(5, 7, 0, ch), pattern(0, 5, 7, 0));
      EXPECT_EQ(frame.at(39, 29, 0, ch), pattern(0, 39, 29, 0));
    }
  }
  {
    SCOPED_TRACE("RGB to grey: the luma");
    VideoCapture capture(rgb);
    TypedImage<unsigned char> frame(40, 30, 1, 1);
    // The first read moves past frame 0; the second gives frame 1, whose blue is 10.
    ASSERT_TRUE(capture.readNextFrameResized(frame));
    ASSERT_TRUE(capture.readNextFrameResized(frame));
    // 59.8 + 58.7 + 1.14 = 119.64. With red and blue swapped it would be 84.49, far outside the
    // tolerance of 2.
    const double luma = 0.299 * 200 + 0.587 * 100 + 0.114 * 10;
    EXPECT_NEAR(frame.at(20, 15), luma, 2.0);
  }
  {
    SCOPED_TRACE("halved on read: each pixel the mean of a 2 x 2 block");
    VideoCapture capture(grey);
    TypedImage<unsigned char> small(20, 15, 1, 1);
    ASSERT_TRUE(capture.readNextFrameResized(small));
    ASSERT_TRUE(capture.readNextFrameResized(small));
    for (int y = 0; y < 15; ++y)
      for (int x = 0; x < 20; ++x) {
        double mean = 0;
        for (int dy = 0; dy < 2; ++dy)
          for (int dx = 0; dx < 2; ++dx)
            mean += pattern(1, 2 * x + dx, 2 * y + dy, 0) / 4.0;
        // Blocks where the pattern wraps past 255 have no meaningful mean.
        bool wraps = pattern(1, 2 * x + 1, 2 * y + 1, 0) < pattern(1, 2 * x, 2 * y, 0);
        // Inside a block the values rise by 3 per column and 5 per row, so the last pixel is 8
        // above the first unless the sum wrapped: 250 gives 258, stored as 2. Block 0, 0 holds 37,
        // 40, 42 and 45, with mean 41.
        if (!wraps) {
          ASSERT_NEAR(small.at(x, y), mean, 1.01) << "pixel " << x << ", " << y;
        }
      }
    EXPECT_FALSE(capture.readNextFrameResized(small));
  }
}

TEST_F(VideoCaptureTest, LossyMotionJpegKeepsGreyLevelsClose) {
  const std::string file = path("mjpeg.avi");
  // The frames are flat, at 20, 70, 120, 170 and 220. Steps of 50 against a tolerance of 3 leave
  // room for coding loss but still expose a skipped or repeated frame.
  TestVideoWriter(64, 48, 1, TestVideoWriter::Codec::MJPEG).write(file, 5, [](int f, int, int, int) { return uint8_t(20 + 50 * f); });
  VideoCapture capture(file);
  EXPECT_EQ(capture.frameCount(), 5);
  TypedImage<unsigned char> frame(64, 48, 1, 1);
  for (int f = 0; f < 5; ++f) {
    ASSERT_TRUE(capture.readNextFrameResized(frame));
    EXPECT_NEAR(frame.at(32, 24), 20 + 50 * f, 3) << "frame " << f;
  }
  EXPECT_FALSE(capture.readNextFrameResized(frame));
}

TEST_F(VideoCaptureTest, BadFilesGiveClearErrors) {
  const std::string missing = path("missing.avi");
  // The message is checked as well as the type, hence the explicit catch. FAIL() returns from the
  // test rather than throwing, so it cannot land in the handler below.
  try {
    VideoCapture capture(missing);
    FAIL() << "a missing file opened";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
  }

  const std::string text = path("notes.avi");
  std::ofstream(text) << "this is not a video\n";
  EXPECT_THROW(VideoCapture capture(text), std::runtime_error);

  const std::string noise = path("noise.avi");
  {
    // The inner scope closes the stream, which puts the bytes on disk before the capture opens the
    // file. The fixed seed makes the noise the same on repeated runs.
    std::ofstream out(noise, std::ios::binary);
    std::mt19937 random(5);
    out << "RIFF";
    for (int i = 0; i < 4096; ++i)
      out.put(static_cast<char>(random()));
  }
  EXPECT_THROW(VideoCapture capture(noise), std::runtime_error);

  const std::string good = path("good.avi");
  TestVideoWriter(16, 16, 1).write(good, 1, pattern);
  // Stream indices count from 0, so 1 is the first index beyond the single stream of this file.
  EXPECT_THROW(VideoCapture capture(good, true, 1), std::runtime_error) << "no second video stream";
  VideoCapture capture(good);
  TypedImage<unsigned char> twoChannels(16, 16, 1, 2);
  EXPECT_THROW(capture.readNextFrameResized(twoChannels), std::invalid_argument);
  TypedImage<unsigned char> volume(16, 16, 2, 1);
  EXPECT_THROW(capture.readNextFrameResized(volume), std::invalid_argument);
}

TEST_F(VideoCaptureTest, TruncatedOrDamagedVideoEndsCleanly) {
  // Noise does not compress, so the frames fill most of the file behind its header.
  auto noise = [](int f, int x, int y, int) { return uint8_t((f * 7919 + x * 104729 + y * 1299709) * 2654435761u >> 24); };
  const std::string full = path("full.avi");
  TestVideoWriter(64, 64, 1).write(full, 10, noise);
  const auto bytes = fs::file_size(full);

  // Cut after about half of the frames, and separately scribble over the middle of the data.
  const std::string cut = path("cut.avi");
  fs::copy_file(full, cut);
  fs::resize_file(cut, bytes * 6 / 10);
  const std::string scribbled = path("scribbled.avi");
  fs::copy_file(full, scribbled);
  {
    // Opening with in as well as out keeps the existing content; out alone would empty the file
    // first.
    std::fstream io(scribbled, std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(static_cast<std::streamoff>(bytes * 6 / 10));
    for (int i = 0; i < 300; ++i)
      io.put(static_cast<char>(0xA5));
  }

  for (const std::string& file : {cut, scribbled}) {
    SCOPED_TRACE(file);
    int read = 0;
    // Starting at -1 makes the cut file fail the comparison below if the capture cannot even be
    // opened, since read would then still be 0.
    int counted = -1;
    try {
      VideoCapture capture(file);
      counted = capture.frameCount();
      TypedImage<unsigned char> frame(64, 64, 1, 1);
      while (capture.readNextFrameResized(frame)) {
        // read is also the index of the frame just decoded, so it must be raised after this
        // comparison.
        EXPECT_EQ(frame.at(3, 4), noise(read, 3, 4, 0)) << "frames before the damage are intact";
        ++read;
      }
    } catch (const std::runtime_error& e) {
      std::cout << "reported: " << e.what() << "\n";
    }
    EXPECT_LE(read, 10);
    if (file == cut) {
      EXPECT_EQ(read, counted) << "a cut file: the count matches the frames that decode";
      EXPECT_LT(counted, 10);
      EXPECT_GT(counted, 0);
    }
  }
}
