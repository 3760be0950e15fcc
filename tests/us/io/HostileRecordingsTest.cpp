// Hand-made hostile recordings for the plug-in's readers: sequence metafiles whose header
// asks for more tracking than it holds, videos that decode to more than memory, counts near
// INT_MAX, and special files in the place of videos and side files. Each ends in one clear
// message within bounded memory and time.
#include "sdk/core/Log.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TrackingSequenceIO.h"
#include "sdk/lib/VideoWriter.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/ResourceBounds.h"
#include "tests/support/TestVideoWriter.h"
#include "us/io/FreehandUSFileIoAlgorithm.h"
#include "us/io/FreehandUSFolderIoAlgorithm.h"
#include "us/io/UltrasoundDataAVI.h"
#include "us/io/UltrasoundDataPlus.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>

using namespace Velkaron;
using namespace Velkaron::US;
using Velkaron::Test::ResourceBounds;
using Velkaron::Test::TestVideoWriter;
namespace fs = std::filesystem;

namespace HostileRecordingsTest {

class Recordings : public ::testing::Test {
protected:
  void SetUp() override {
    m_folder = fs::temp_directory_path() / ("velkaron-hostile-us-" + std::to_string(::getpid()));
    fs::remove_all(m_folder);
    fs::create_directories(m_folder);
  }
  void TearDown() override { fs::remove_all(m_folder); }
  std::string path(const std::string& name) const { return (m_folder / name).string(); }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary) << text;
    return path(name);
  }
  std::string fifo(const std::string& name) const {
    ::mkfifo(path(name).c_str(), 0600);
    return path(name);
  }

  fs::path m_folder;
};

std::string identityValues() { return "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1"; }

/// Black frames, each coded once and written again: a file of a few hundred KB.
void writeBlackVideo(const std::string& path, int width, int height, int channels, int frames) {
  TypedImage<uint8_t> black(width, height, 1, channels);
  black.fill(0);
  FFmpegHelper::VideoWriter writer(path, width, height, channels, 25, FFmpegHelper::VideoWriter::Codec::MotionJpeg);
  for (int f = 0; f < frames; ++f)
    writer.write(black);
  writer.finish();
}

}  // namespace HostileRecordingsTest

using namespace HostileRecordingsTest;

TEST_F(Recordings, SequenceTrackingNeverOutnumbersTheTransformLines) {
  // 500 trackers named in frame 0 and a key of the last of 20000 frames: repeating every
  // tracker's pose in every frame would take 10 million samples (1.4 GB) from a 45 KB header.
  constexpr int kTrackers = 500;
  constexpr int kFrames = 20000;
  std::string header = "ObjectType = Image\n";
  for (int t = 0; t < kTrackers; ++t)
    header += "Seq_Frame0000_T" + std::to_string(t) + "Transform = 1 0 0 " + std::to_string(t + 1) +
              " 0 1 0 0 0 0 1 0 0 0 0 1\n";
  header += "Seq_Frame" + std::to_string(kFrames - 1) + "_Timestamp = 1\nElementDataFile = LOCAL\n";
  const std::string file = write("many-trackers.mha", header);

  UltrasoundDataPlus sweep(file);
  for (int i = 0; i < kFrames; ++i)
    sweep.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<uint8_t>>(1, 1)));
  const Log::Capture log;
  const ResourceBounds bounds;
  sweep.loadTracking();
  bounds.expectWithin(header.size());
  EXPECT_EQ(log.count(Log::Warning, "", "more samples than the 500 transform line(s) present; tracking was read for "
                                        "the first 2 frame(s) only"),
            1u);
  ASSERT_EQ(sweep.numTracking(), kTrackers);
  for (int t = 0; t < sweep.numTracking(); ++t)
    EXPECT_EQ(sweep.tracking(t)->size(), 2) << "tracker " << t << ": its line and one repeat";
}

TEST_F(Recordings, SequenceTrackingKeepsTheRepeatsARealRecordingNeeds) {
  // The reference tracker misses half of the frames: its pose is repeated there.
  std::string header = "ObjectType = Image\n";
  for (int f = 0; f < 6; ++f) {
    const std::string frame = "Seq_Frame000" + std::to_string(f) + "_";
    header += frame + "ProbeToTrackerTransform = 1 0 0 " + std::to_string(f) + " 0 1 0 0 0 0 1 0 0 0 0 1\n";
    if (f < 3)
      header += frame + "ReferenceToTrackerTransform = 1 0 0 0 0 1 0 5 0 0 1 0 0 0 0 1\n";
    header += frame + "Timestamp = " + std::to_string(6 - f) + "\n";  // decreasing times
  }
  const std::string file = write("gaps.mha", header + "ElementDataFile = LOCAL\n");
  UltrasoundDataPlus sweep(file);
  for (int i = 0; i < 6; ++i)
    sweep.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<uint8_t>>(1, 1)));
  const Log::Capture log;
  sweep.loadTracking();
  ASSERT_EQ(sweep.numTracking(), 2);
  EXPECT_EQ(sweep.tracking(1)->size(), 6);
  EXPECT_DOUBLE_EQ(sweep.tracking(1)->quality(5), 0.0) << "a repeated pose has quality 0";
  EXPECT_EQ(log.count(Log::Warning, "", "has no valid transform in 3 frame(s), the first being frame 3"), 1u);
  EXPECT_EQ(log.count(Log::Warning, "", "tracking was read for"), 0u);
}

TEST_F(Recordings, SpecialFilesAreRefusedBeforeTheyAreOpened) {
  const std::string pipe = fifo("pipe.mha");
  const ResourceBounds bounds;
  {
    const Log::Capture log;
    UltrasoundDataPlus sweep(pipe);
    sweep.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<uint8_t>>(1, 1)));
    sweep.loadTracking();
    EXPECT_EQ(log.count(Log::Warning, "", "pipe.mha is a FIFO (named pipe), not a regular file; its tracking is not read"), 1u);
  }
  {
    FreehandUSFileIoAlgorithm io;
    EXPECT_FALSE(io.canLoad(pipe));
    EXPECT_FALSE(io.canLoad("/dev/zero.mha")) << "a missing file is not claimed either";
  }
  {
    const Log::Capture log;
    UltrasoundDataAVI video(fifo("pipe.avi"));
    video.load(0, false, false, 0, 0);
    EXPECT_EQ(log.count(Log::Error, "", "Failed to create video capture: cannot open video file"), 1u);
    EXPECT_EQ(log.count(Log::Error, "", "is a FIFO (named pipe), not a regular file"), 1u);
    EXPECT_EQ(video.size(), 0);
  }
  {
    // The side files of a video: a device as text tracking file, a FIFO as times.
    TestVideoWriter(8, 6, 1).write(path("clip.avi"), 2, [](int f, int, int, int) { return uint8_t(f); });
    fs::create_symlink("/dev/zero", path("clip.txt"));
    fifo("clip-VT.txt");
    const Log::Capture log;
    UltrasoundDataAVI video(path("clip.avi"));
    video.setTrackingMode(UltrasoundDataAVI::TrackingText);
    video.load(0, false, false, 0, 0);
    EXPECT_EQ(video.size(), 2);
    EXPECT_EQ(video.numTracking(), 0);
    EXPECT_EQ(log.count(Log::Warning, "TrackingSequenceIO", "clip.txt is a device, not a regular file"), 1u);
    EXPECT_EQ(log.count(Log::Warning, "TrackingSequenceIO", "clip-VT.txt is a FIFO"), 1u);
  }
  bounds.expectWithin(0);
}

TEST_F(Recordings, SkipNearIntMaxKeepsTheFirstFrameAndItsRecord) {
  TestVideoWriter(8, 6, 1).write(path("skip.avi"), 3, [](int f, int, int, int) { return uint8_t(10 * f); });
  std::string records;
  for (int r = 0; r < 3; ++r)
    records += "1 0 0 " + std::to_string(r) + " 0 1 0 0 0 0 1 0 0 0 0 1\n";
  write("skip.txt", records);
  for (const int skip : {INT_MAX, INT_MAX - 1}) {
    SCOPED_TRACE(skip);
    UltrasoundDataAVI video(path("skip.avi"));
    video.setTrackingMode(UltrasoundDataAVI::TrackingText);
    video.load(skip, false, false, 0, 0);
    ASSERT_EQ(video.size(), 1);
    ASSERT_EQ(video.numTracking(), 1);
    ASSERT_EQ(video.tracking(0)->size(), 1);
    EXPECT_DOUBLE_EQ(video.tracking(0)->rawMatrix(0)(0, 3), 0.0);
  }
}

TEST_F(Recordings, VideoFramesBeyondTheMemoryLimitsAreRefusedBeforeDecoding) {
  // One frame of 8192 x 8193 pixels: beyond the decoded size allowed per frame.
  writeBlackVideo(path("wide.avi"), 8192, 8193, 1, 1);
  // 43 colour frames of 4096 x 4096: 2064 MiB once loaded.
  writeBlackVideo(path("long.avi"), 4096, 4096, 3, 43);
  const struct {
    std::string file;
    bool color;
    std::string error;
  } cases[] = {
    {"wide.avi", false, "states a frame size of 8192 x 8193, which is impossible or beyond the limit of 256 MiB"},
    {"long.avi", true, "43 frames of 4096 x 4096 pixels would take 2064 MiB, more than the 2048 MiB a video is "
                       "loaded into"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Log::Capture log;
    const ResourceBounds bounds;
    UltrasoundDataAVI video(path(c.file));
    video.setColor(c.color);
    video.load(0, false, false, 0, 0);
    EXPECT_EQ(video.size(), 0);
    EXPECT_EQ(log.count(Log::Error, "", c.error), 1u);
    bounds.expectWithin(fs::file_size(path(c.file)));
  }
}

TEST_F(Recordings, RecordingFoldersRefuseSpecialFilesEndlessLinesAndOversizedVideos) {
  const auto importFolder = [&](const std::string& folder) {
    FreehandUSFolderIoAlgorithm io;
    io.setLocation(folder);
    io.compute();
    return io.status();
  };
  const fs::path folder = m_folder / "recording";
  fs::create_directories(folder);
  TestVideoWriter(8, 6, 1).write((folder / "data.avi").string(), 3, [](int f, int, int, int) { return uint8_t(f); });
  std::ofstream(folder / "scan_geometry.txt") << "StopDepth=0.05\n";
  {
    // The frame-time file a link to a FIFO: read as an empty file, with a warning.
    fifo("pipe");
    fs::create_symlink(path("pipe"), folder / "timestamps.csv");
    const Log::Capture log;
    const ResourceBounds bounds;
    EXPECT_EQ(importFolder(folder.string()), Algorithm::Success);
    EXPECT_EQ(log.count(Log::Warning, "US.FreehandUSFolderIo", "timestamps.csv' is a FIFO (named pipe)"), 1u);
    bounds.expectWithin(0);
  }
  {
    // One frame-time line of 250 MB: refused after its first characters.
    fs::remove(folder / "timestamps.csv");
    std::ofstream(folder / "timestamps.csv") << "0.5\n";
    fs::resize_file(folder / "timestamps.csv", 250'000'000);
    const Log::Capture log;
    const ResourceBounds bounds;
    EXPECT_EQ(importFolder(folder.string()), Algorithm::Error);
    EXPECT_EQ(log.count(Log::Error, "US.FreehandUSFolderIo",
                        "timestamps.csv', line 2: the line is longer than the 4096 characters read of one line"),
              1u);
    bounds.expectWithin(0);
    fs::remove(folder / "timestamps.csv");
  }
  {
    // A scan geometry that is a FIFO fails the import naming it.
    fs::remove(folder / "scan_geometry.txt");
    fs::create_symlink(path("pipe"), folder / "scan_geometry.txt");
    const Log::Capture log;
    EXPECT_EQ(importFolder(folder.string()), Algorithm::Error);
    EXPECT_EQ(log.count(Log::Error, "US.FreehandUSFolderIo", "scan_geometry.txt' is a FIFO (named pipe)"), 1u);
    fs::remove(folder / "scan_geometry.txt");
    std::ofstream(folder / "scan_geometry.txt") << "StopDepth=0.05\n";
  }
  {
    // The video of the folder: 43 colour frames of 4096 x 4096 from a few hundred KB, refused
    // as the file import refuses them.
    writeBlackVideo((folder / "data.avi").string(), 4096, 4096, 3, 43);
    const Log::Capture log;
    const ResourceBounds bounds;
    EXPECT_EQ(importFolder(folder.string()), Algorithm::Error);
    EXPECT_EQ(log.count(Log::Error, "VideoIoAlgorithm",
                        "43 frames of 4096 x 4096 pixels would take 2064 MiB, more than the 2048 MiB a video is "
                        "loaded into"),
              1u);
    bounds.expectWithin(fs::file_size(folder / "data.avi"));
  }
}

TEST_F(Recordings, TrackingFilesOfOneEndlessWordOrLineStayBounded) {
  // 250 MB without a blank or a line break, as a text tracking file and in a tracking file.
  const std::string word = write("word.txt", "1 0 0 ");
  fs::resize_file(word, 250'000'000);
  const std::string line = write("line.txt", "VelkaronTrackingSequence 1\nname ");
  fs::resize_file(line, 250'000'000);
  const Log::Capture log;
  const ResourceBounds bounds;
  TrackingSequence sequence;
  EXPECT_EQ(TrackingSequenceIO::loadText(word, "", sequence).records, 0);
  EXPECT_EQ(log.count(Log::Warning, "TrackingSequenceIO", "is not a number; that record and the rest of the file"), 1u);
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_LT(log.entries()[0].message.size(), 1000u);
  try {
    TrackingSequenceIO::loadSequence(line);
    ADD_FAILURE() << "a line of 250 MB read";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("line 2: the line is longer than the 65536 characters"), std::string::npos)
        << e.what();
  }
  bounds.expectWithin(0);
}
