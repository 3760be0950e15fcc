/*
 * Drives the command line on DICOM files with private ultrasound collections and checks its exit
 * code and printed text. Each test writes its input into the fixture's folder, calls run with an
 * info or run command and searches the output for the expected lines. The inputs range from intact
 * raw volumes and a stack of frames to collections whose contents contradict each other.
 */
#include "sdk/core/GlobalSettings.h"
#include "sdk/core/Properties.h"
#include "tests/sdk/dicom/DicomTestData.h"
#include "tests/support/PrivateCollectionFixture.h"
#include "tests/support/CommandFolderTest.h"
#include "tests/support/TestHelpers.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace Velkaron::US {
namespace {

namespace fs = std::filesystem;
namespace Fixture = Test::PrivateCollectionFixture;
using testing::HasSubstr;

// The name passed to the base class is this suite's own; path() gives the file names that the
// tests write and the commands read.
class VendorDicomCommandTest : public Velkaron::Test::CommandFolderTest {
protected:
  VendorDicomCommandTest() : CommandFolderTest("us_vendor_dicom") {}

  /// A secondary capture with raw 3D frames of 64 x 16 x 8 voxels, the fan and an ECG.
  void writeRawVolumeFile(const std::string& file, int frames = 2) const {
    // The host image is only 8 x 6 pixels, so its size cannot be mistaken for that of the 64 x 16
    // x 8 raw volumes.
    auto image = Velkaron::Test::DicomTestData::makeImage({.frames = 1, .width = 8, .height = 6});
    DcmDataset& dataset = *image->getDataset();
    dataset.putAndInsertString(DCM_SeriesDescription, "raw volumes");
    std::vector<Fixture::Bytes> volumes;
    for (int i = 0; i < frames; ++i)
      volumes.push_back(Fixture::scanlineVolume({64, 16, 8}, i));
    Fixture::addCollection(dataset, Fixture::echoCollection(volumes));
    Fixture::addGeometry(dataset, {});
    Fixture::addCollection(dataset, Fixture::steadyEcgCollection(3));
    Velkaron::Test::DicomTestData::writeFile(*image, file);
  }
};

TEST_F(VendorDicomCommandTest, InfoListsTheRawVolumesWithTheirGeometryAndEcg) {
  writeRawVolumeFile(path("raw.dcm"));
  const auto outcome = run("info '" + path("raw.dcm") + "'");
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  // The host image does not count as a second item: the raw volumes are the only result while the
  // handler has its default options.
  EXPECT_THAT(outcome.out, HasSubstr("1 item\n"));
  EXPECT_THAT(outcome.out, HasSubstr("frames: 2 of 64 x 16 x 8, 1 channel, uint8"));
  EXPECT_THAT(outcome.out, HasSubstr("steeringLateralMin = -34.377"));
  EXPECT_THAT(outcome.out, HasSubstr("beamAxialSpan = 100\n"));
  EXPECT_THAT(outcome.out, HasSubstr("VitalsDataComponent"));
  EXPECT_THAT(outcome.out, HasSubstr("TagStoreDataComponent"));
  EXPECT_THAT(outcome.out, HasSubstr("SourceInfoComponent on 2 of 2 frames"));
}

// The handler's options live in the global settings under its display name, which the
// command line reads: with "loadCartesian" on, the file gives the scan-converted volumes too.
TEST_F(VendorDicomCommandTest, TheHandlerOptionsInTheSettingsAreHonoured) {
  writeRawVolumeFile(path("raw.dcm"));
  // The block's name has to equal the handler's display name, or the option would not reach it.
  Properties options("Ultrasound Philips");
  options.setParam("loadCartesian", true);
  // The path must be set before the block so that the option belongs to the settings file in this
  // test's folder, not to another one. It is changed again before the command runs.
  GlobalSettings::setFilePath(path("settings.xml"));
  GlobalSettings::setBlock(options);
  GlobalSettings::setFilePath("");
  const auto outcome = run("info '" + path("raw.dcm") + "'");
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  // The same file gives one item without the option. Items are numbered from 0, so "item 1" below
  // is the added one.
  EXPECT_THAT(outcome.out, HasSubstr("2 items\n"));
  EXPECT_THAT(outcome.out, HasSubstr("item 1: Velkaron::SharedImageSet"));
}

// The scan lines convert into a Cartesian volume with the fan's spacing, written as MetaImage.
TEST_F(VendorDicomCommandTest, RunConvertsTheRawVolumeIntoAMetaImage) {
  // A single frame, so that the conversion has one volume to write.
  writeRawVolumeFile(path("raw.dcm"), 1);
  const auto outcome =
    run("run US.ScanConversion3D '" + path("raw.dcm") + "' --set forceCPU=1 -o '" + path("volume.mha") + "'");
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  // A second command reads the result back, which checks the written file and not just the exit
  // code of the conversion.
  const auto info = run("info '" + path("volume.mha") + "'");
  ASSERT_EQ(info.exitCode, 0) << info.err;
  EXPECT_THAT(info.out, HasSubstr("kind: volume"));
  EXPECT_THAT(info.out, HasSubstr(" mm;")) << "a metric spacing";
  const std::vector<char> bytes = Velkaron::Test::DicomTestData::readBytes(path("volume.mha"));
  // A MetaImage file begins with a text header followed by the voxels, so the first 300 bytes are
  // enough to search. The minimum keeps the range valid for a shorter file.
  EXPECT_THAT(std::string(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 300)), HasSubstr("NDims = 3"));
}

// Five frames 0.5 mm apart become one volume of 0.5 mm voxels.
TEST_F(VendorDicomCommandTest, InfoShowsAStackOfFramesAsOneVolume) {
  auto image = Velkaron::Test::DicomTestData::makeImage({.frames = 5, .width = 8, .height = 6});
  // The tags go in before the file is written, and the distance is passed as text, as DICOM stores
  // decimal values.
  Fixture::addStackTags(*image->getDataset(), "Eigen", "Artemis", "0.5");
  Velkaron::Test::DicomTestData::writeFile(*image, path("stack.dcm"));
  const auto outcome = run("info '" + path("stack.dcm") + "'");
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_THAT(outcome.out, HasSubstr("kind: volume, modality: ultrasound (4)"));
  // The frame count becomes the depth: 5 frames of 8 x 6 are reported as 1 frame of 8 x 6 x 5.
  EXPECT_THAT(outcome.out, HasSubstr("frames: 1 of 8 x 6 x 5, 1 channel, uint8, spacing 0.5 x 0.5 x 0.5 mm"));
}

// Damaged private data leaves the host's ordinary image, with warnings, and no crash.
TEST_F(VendorDicomCommandTest, DamagedRawDataGivesWarningsNotACrash) {
  auto image = Velkaron::Test::DicomTestData::makeImage({.frames = 1, .width = 8, .height = 6});
  Fixture::CollectionSpec lying = Fixture::echoCollection({Fixture::scanlineVolume({64, 16, 8})});
  // The collection holds one volume but claims 40000 entries, a count the reader has to compare
  // with the data it really has. The warning expected at the end quotes this number.
  lying.countText = "40000";
  Fixture::addCollection(*image->getDataset(), lying);
  Fixture::CollectionSpec stray = Fixture::echoCollection({Fixture::scanlineVolume({64, 16, 8})});
  // The second collection carries echo data under a physio type, so the damage also reaches the
  // reader of that type.
  stray.type = "UDM_USD_DATATYPE_DIN_PHYSIO";
  // The entry element is built explicitly so that the next line can overwrite one of its integers
  // with a negative number.
  stray.entryElement = Fixture::entryElement(stray.entries, 32);
  Fixture::putInt32(*stray.entryElement, 8, -7);
  Fixture::addCollection(*image->getDataset(), stray);
  Velkaron::Test::DicomTestData::writeFile(*image, path("damaged.dcm"));
  const auto outcome = run("info '" + path("damaged.dcm") + "'");
  // Damage in private data is not a failed command: the exit code stays 0 and the problem shows up
  // only in the error output.
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_THAT(outcome.out, HasSubstr("0 items"));
  EXPECT_THAT(outcome.err, HasSubstr("too small for 40000 entries"));
}

}  // namespace
}  // namespace Velkaron::US
