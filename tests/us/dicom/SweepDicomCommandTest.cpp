/*
 * Checks that tracked recordings keep their pixels, times and poses when the command line writes
 * them as DICOM, and that `velkaron info` describes good files and refuses damaged ones. A
 * separate process converts the recording, this process imports the same recording again as the
 * reference, and Dicom::Loader reads the DICOM file back for expectSameSweep to compare. SetUp
 * registers the sweep support here, which must happen before the loader runs. The damaged files
 * are derived from a freshly written good one.
 */
#include "sdk/core/Pose.h"
#include "tests/support/TestHelpers.h"
#include "sdk/dicom/IOD_Registry.h"
#include "sdk/dicom/Loader.h"
#include "tests/sdk/dicom/DicomTestData.h"
#include "tests/support/RunProcess.h"
#include "us/dicom/SweepDicomRegistration.h"
#include "us/io/FreehandUSFileIoAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcvrlo.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace Velkaron::US {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using Outcome = Velkaron::Test::ProcessOutcome;
using namespace Velkaron::Test::DicomTestData;

// Width and height differ, so swapped axes show up. InfoRefusesHostileFilesWithOneLine spells the
// five frames out in an expected message, which has to follow a change of kFrames.
constexpr int kFrames = 5, kWidth = 9, kHeight = 7;

// Both vectors depend on f, so the frames differ in pose: the first goes from (0, 10, 33) at frame
// 0 to (8, 6, 33) at frame 4. Frames that stayed in one place would load as a plain image set.
Eigen::Matrix4d probePose(int f) {
  return Pose::eulerToMat(Eigen::Vector3d(2.0 * f, 10.0 - f, 33.0), Eigen::Vector3d(-40.25 + f, 12.5, 1.5 * f));
}

/// A tracked sequence metafile of frames whose values differ along every axis, one pose and
/// time per frame.
template <typename T>
void writeRecording(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out << "ObjectType = Image\nNDims = 3\nBinaryData = True\nBinaryDataByteOrderMSB = False\nCompressedData = False\n"
      << fmt::format("DimSize = {} {} {}\n", kWidth, kHeight, kFrames)
      << "ElementSpacing = 0.3 0.2 1\nElementType = " << (sizeof(T) == 1 ? "MET_UCHAR" : "MET_USHORT") << "\n";
  for (int f = 0; f < kFrames; ++f) {
    const Eigen::Matrix4d pose = probePose(f);
    out << fmt::format("Seq_Frame{:04d}_ProbeToTrackerTransform =", f);
    // Written row by row; Eigen stores the matrix by columns, so dumping its memory would
    // transpose it.
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
        out << fmt::format(" {}", pose(r, c));
    out << fmt::format("\nSeq_Frame{:04d}_ProbeToTrackerTransformStatus = OK\n", f)
        << fmt::format("Seq_Frame{:04d}_Timestamp = {}\n", f, 3.5 + 0.05 * f);
  }
  // LOCAL says that the pixels follow in this same file, so this must be the last header line with
  // nothing between it and the first pixel.
  out << "ElementDataFile = LOCAL\n";
  for (int f = 0; f < kFrames; ++f)
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        // The 8-bit values peak at 80 + 24 + 66 = 170 and the 16-bit ones at 36000 + 328 + 5982 =
        // 42310, so neither wraps. The latter is above 32767 and would turn negative if read as
        // signed.
        const T value = static_cast<T>(sizeof(T) == 1 ? 20 * f + 3 * x + 11 * y : 9000 * f + 41 * x + 997 * y);
        out.write(reinterpret_cast<const char*>(&value), sizeof value);
      }
}

class SweepDicomCommandTest : public testing::Test {
protected:
  void SetUp() override {
    // Process id and test name keep the folders of parallel runs and of different tests apart.
    folder = fs::temp_directory_path() / ("us_dicom_command_" + std::to_string(::getpid()) + "_" +
                                          testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder);
    // The ids are kept for TearDown: a writer left registered would make the next test's
    // registration of the same name be refused.
    registrations = SweepDicomRegistration::registerAll();
  }
  void TearDown() override {
    for (int id : registrations)
      Dicom::IOD_Registry::unregister(id);
    fs::remove_all(folder);
  }
  std::string path(const std::string& name) const { return (folder / name).string(); }
  Outcome run(const std::string& arguments) const {
    return Velkaron::Test::runVelkaron(folder, arguments);
  }

  /// The sweep the import makes of the recording, as `velkaron run` makes it.
  std::unique_ptr<UltrasoundSweep> imported(const std::string& recording) const {
    // Gives null when the import has no output or its first item is not an UltrasoundSweep, so
    // callers assert the result before using it.
    FreehandUSFileIoAlgorithm algorithm;
    algorithm.setLocation(recording);
    algorithm.compute();
    OwningDataList output = algorithm.takeOutput();
    if (output.empty())
      return nullptr;
    return std::unique_ptr<UltrasoundSweep>(dynamic_cast<UltrasoundSweep*>(output.take(0).release()));
  }

  /// Imports the recording with the host's command line and writes it as DICOM.
  void importToDicom(const std::string& recording, const std::string& dicom) const {
    // A failing ASSERT leaves just this helper; the calling test carries on to its own checks.
    const Outcome outcome = run("run US.FreehandUSFileIo --set location='" + recording + "' -o '" + dicom + "'");
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  }

  // Takes the base class for the set read back, so it serves sweeps and plain sets alike. Size and
  // descriptors are asserted, not just expected, because the steps after them index by the frame
  // count of `written` and compare its byte size in both buffers.
  void expectSameSweep(const UltrasoundSweep& written, const SharedImageSet& read) const {
    ASSERT_EQ(read.size(), written.size());
    for (int f = 0; f < written.size(); ++f) {
      ASSERT_TRUE(read.descriptor(f).isApprox(written.descriptor(f))) << "frame " << f;
      EXPECT_EQ(0, std::memcmp(read.mem(f)->data(), written.mem(f)->data(), written.mem(f)->byteSize()));
      EXPECT_DOUBLE_EQ(read.timestamp(f), written.timestamp(f));
      // DICOM keeps an orthonormal orientation: the recording's calibration, once its pixel size
      // is moved into the spacing, is a rotation only to within about 1e-5 and is kept unsnapped.
      EXPECT_LT((read.matrix(f) - written.matrix(f)).cwiseAbs().maxCoeff(), 1e-4) << "frame " << f;
    }
  }

  fs::path folder;
  std::vector<int> registrations;
};

TEST_F(SweepDicomCommandTest, AnEightBitSweepWrittenByRunReadsBackAsTheSameSweep) {
  writeRecording<uint8_t>(path("recording.mha"));
  importToDicom(path("recording.mha"), path("sweep.dcm"));
  const auto written = imported(path("recording.mha"));
  ASSERT_TRUE(written);

  OwningDataList items = Dicom::Loader().load(path("sweep.dcm"));
  ASSERT_EQ(items.size(), 1u);
  const auto* sweep = dynamic_cast<const UltrasoundSweep*>(items[0]);
  ASSERT_TRUE(sweep) << "the sweep test claims the data set";
  EXPECT_EQ(sweep->numTracking(), 1);
  expectSameSweep(*written, *sweep);

  const Outcome info = run("info '" + path("sweep.dcm") + "'");
  ASSERT_EQ(info.exitCode, 0) << info.err;
  EXPECT_THAT(info.out, HasSubstr("item 0: Velkaron::US::UltrasoundSweep"));
  EXPECT_THAT(info.out, HasSubstr(fmt::format("frames: {} of {} x {} x 1, 1 channel, uint8, spacing 0.3 x 0.2 x 1 mm",
                                              kFrames, kWidth, kHeight)));
  EXPECT_THAT(info.out, HasSubstr("tracking sequences: 1"));
  EXPECT_THAT(info.out, HasSubstr("ImageInfoDataComponent"));
  // This UID is Multi-frame Grayscale Byte Secondary Capture, the class for sweeps with one byte
  // per value.
  EXPECT_THAT(info.out, HasSubstr("sopClassUid = 1.2.840.10008.5.1.4.1.1.7.2"));
  // The line break is part of the match, so a value such as 10 would fail.
  EXPECT_THAT(info.out, HasSubstr("    topDown = 1\n"));
  EXPECT_EQ(info.err, "");
}

// Bits Allocated 16 fails the sweep test, so the frames come back as a plain image set; the
// pixels, spacing, times and poses are the same all the same.
TEST_F(SweepDicomCommandTest, ASixteenBitSweepReadsBackWithTheSameFramesAndPoses) {
  writeRecording<uint16_t>(path("recording.mha"));
  importToDicom(path("recording.mha"), path("sweep16.dcm"));
  const auto written = imported(path("recording.mha"));
  ASSERT_TRUE(written);
  // Makes sure the import kept 16 bits; otherwise the test would exercise the 8-bit path.
  ASSERT_EQ(written->descriptor(0).pixelType(), PixelType::UShort);

  OwningDataList items = Dicom::Loader().load(path("sweep16.dcm"));
  ASSERT_EQ(items.size(), 1u);
  const auto* set = dynamic_cast<const SharedImageSet*>(items[0]);
  ASSERT_TRUE(set);
  EXPECT_FALSE(dynamic_cast<const UltrasoundSweep*>(set));
  EXPECT_EQ(set->modality(), Data::Modality::Ultrasound);
  expectSameSweep(*written, *set);
}

TEST_F(SweepDicomCommandTest, ARecordedSweepSurvivesTheRoundTrip) {
  const char* shared = std::getenv("VELKARON_SHARED_DATA");
  const fs::path recording = shared ? fs::path(shared) / "plus" / "NwirePhantomFreehandCropped.igs.mha" : fs::path();
  if (recording.empty() || !fs::exists(recording))
    VELKARON_SKIP_WITHOUT_DEVICE() << "recorded files not available (VELKARON_SHARED_DATA/plus)";
  importToDicom(recording.string(), path("nwire.dcm"));
  const auto written = imported(recording.string());
  ASSERT_TRUE(written);
  OwningDataList items = Dicom::Loader().load(path("nwire.dcm"));
  // The tracker in use holds the probe still, so the frames do not move and the sweep test
  // leaves them a plain image set.
  const auto* set = dynamic_cast<const SharedImageSet*>(items[0]);
  ASSERT_TRUE(set);
  expectSameSweep(*written, *set);
}

/// Damaged files: `velkaron info` prints one line and fails.
TEST_F(SweepDicomCommandTest, InfoRefusesHostileFilesWithOneLine) {
  writeRecording<uint8_t>(path("recording.mha"));
  importToDicom(path("recording.mha"), path("sweep.dcm"));
  const std::vector<char> bytes = readBytes(path("sweep.dcm"));

  std::vector<std::pair<std::string, std::string>> files;  // name, part of the message
  // At 10 bytes the file ends inside the 128-byte preamble, at 300 it ends beyond the preamble and
  // the DICM prefix; the others stop halfway and 7 bytes before the end.
  for (const size_t length : {size_t(10), size_t(300), bytes.size() / 2, bytes.size() - 7}) {
    const std::string name = fmt::format("cut{}.dcm", length);
    writeBytes(path(name), std::vector<char>(bytes.begin(), bytes.begin() + static_cast<long>(length)));
    files.emplace_back(name, "");
  }
  DcmFileFormat file;
  ASSERT_TRUE(file.loadFile(path("sweep.dcm").c_str()).good());
  // The largest signed 32-bit value: at 9 x 7 = 63 bytes per frame, the declared pixel size no
  // longer fits 32 bits.
  file.getDataset()->putAndInsertString(DCM_NumberOfFrames, "2147483647");
  ASSERT_TRUE(file.saveFile(path("frames.dcm").c_str(), EXS_LittleEndianExplicit).good());
  files.emplace_back("frames.dcm", "for 2147483647 frames");
  // The same data set in memory is edited again, so the file now declares six frames while its
  // per-frame sequence still has five items.
  file.getDataset()->putAndInsertString(DCM_NumberOfFrames, "6");
  ASSERT_TRUE(file.saveFile(path("items.dcm").c_str(), EXS_LittleEndianExplicit).good());
  files.emplace_back("items.dcm", "holds 5 items for 6 frames");

  for (const auto& [name, message] : files) {
    const Outcome outcome = run("info '" + path(name) + "'");
    EXPECT_EQ(outcome.exitCode, 1) << name;
    EXPECT_THAT(outcome.err, testing::StartsWith("velkaron: cannot load DICOM file '" + path(name) + "': ")) << name;
    EXPECT_THAT(outcome.err, HasSubstr(message)) << name;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
  }
}

/// Region elements of the wrong type end only the steps that need them: the file loads, and
/// one warning names the element.
TEST_F(SweepDicomCommandTest, InfoWarnsAboutRegionElementsOfTheWrongType) {
  auto image = makeImage({.frames = 2});
  addRegion(*image->getDataset(), {});
  DcmItem* region = nullptr;
  image->getDataset()->findAndGetSequenceItem(DCM_SequenceOfUltrasoundRegions, region, 0);
  // The dictionary types PhysicalDeltaX as FD, so the tag carries LO explicitly to hold text.
  // Passing true replaces the element already there, and the region takes ownership of the new
  // one.
  auto* text = new DcmLongString(DcmTag(DCM_PhysicalDeltaX, EVR_LO));
  text->putString("wide");
  region->insert(text, true);
  writeFile(*image, path("regions.dcm"));

  const Outcome outcome = run("info '" + path("regions.dcm") + "'");
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  // The region bounds come from other elements, so they are still reported although the pixel size
  // is unreadable.
  EXPECT_THAT(outcome.out, HasSubstr("dicomRoi = 10 20 100 200"));
  EXPECT_THAT(outcome.err, HasSubstr("(0018,602C): PhysicalDeltaX (LO) cannot be read as a number"));
  EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
}

}  // namespace
}  // namespace Velkaron::US
