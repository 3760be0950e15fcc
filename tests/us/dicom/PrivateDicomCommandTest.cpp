/*
 * Runs the command line on small DICOM files with private layouts and checks its exit code and
 * output. Three writers build the files: a screen capture with a prescan movie tree behind it, a
 * beam-space movie without a normal image, and a volume group. Each test writes its file into the
 * test's folder, calls the info command on it and looks for the expected parts in the printed
 * text. The beam-space test goes on to run a scan conversion and reads the header of the file it
 * exports.
 */
#include "sdk/dicom/IOD_Registry.h"
#include "tests/sdk/dicom/DicomTestData.h"
#include "tests/support/CommandFolderTest.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/dicom/MovieTreeFixture.h"

#include <dcmtk/dcmdata/dcdeftag.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace Velkaron::US {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using Velkaron::Test::MovieTree::byteMovie;
using Velkaron::Test::MovieTree::Movie;
using Velkaron::Test::MovieTree::MovieGroup;
using Velkaron::Test::MovieTree::Param;
using Velkaron::Test::MovieTree::SimplexMovie;
using namespace Velkaron::Test::DicomTestData;

/// Files with private layouts, described and exported by the host's command line.
class PrivateDicomCommandTest : public Velkaron::Test::CommandFolderTest {
protected:
  PrivateDicomCommandTest() : CommandFolderTest("us_private_dicom") {}
};

/// A 400 x 400 screen capture of 0.5 mm pixels with one ultrasound region and, behind it, a
/// linear prescan movie of tissue and IQ frames.
void writeCaptureWithPrescan(const std::string& file) {
  ImageSpec spec;
  spec.frames = 1;
  spec.width = 400;
  spec.height = 400;
  spec.sample = [](int, int x, int y, int) { return (x + y) % 200; };
  auto image = makeImage(spec);
  Region region;
  // These deltas are in centimetres, so 0.05 is the pixel of 0.5 mm that the info command has to
  // print.
  region.deltaX = region.deltaY = 0.05;
  region.x0 = 100, region.y0 = 50, region.x1 = 399, region.y1 = 349;
  region.referenceX = 250, region.referenceY = 0;
  addRegion(*image->getDataset(), region);
  std::vector<SimplexMovie> prescans;
  // The two movies differ in their sample type alone, so one simplex movie list holds both a
  // tissue and an IQ recording of the same geometry.
  for (const char* type : {"Tissue", "IQ"}) {
    SimplexMovie movie = byteMovie({512, 128}, 1, 2);
    // Lengths are in metres and the tilt is in radians: the sector is 40 mm wide and 160 mm deep,
    // and 0.2618 rad is the 15 degrees expected in the listing.
    movie.params.insert(movie.params.end(), {Param::real("Width", 0.04), Param::real("DepthStart", 0.0),
                                             Param::real("DepthEnd", 0.16), Param::real("Tilt", 0.2618),
                                             Param::text("SampleType", type)});
    prescans.push_back(movie);
  }
  MovieGroup group;
  group.movies = {Movie{{}, prescans}};
  Velkaron::Test::MovieTree::addMovieTree(*image->getDataset(), {group});
  writeFile(*image, file);
}

/// One beam-space volume of 24 samples x 8 x 6 beams, 70 x 60 degrees, 10 to 40 mm deep.
void writeBeamSpace(const std::string& file) {
  DcmFileFormat format;
  // The file has no ordinary pixel data. The image can come from the private movie tree alone,
  // next to the few tags set here.
  DcmDataset& dataset = *format.getDataset();
  dataset.putAndInsertString(DCM_Modality, "US");
  dataset.putAndInsertString(DCM_SOPClassUID, "1.2.840.10008.5.1.4.1.1.6.1");
  dataset.putAndInsertString(DCM_SOPInstanceUID, "1.2.3.4.5.6.7");
  SimplexMovie movie = byteMovie({24, 8, 6}, 1, 1);
  // Both widths are angles in radians here, unlike the 0.04 m of the linear movie above. The
  // depths remain in metres, so 0.01 to 0.04 are 10 to 40 mm.
  movie.params.insert(movie.params.end(), {Param::real("Width", 70 * M_PI / 180),
                                           Param::real("ElevationWidth", 60 * M_PI / 180),
                                           Param::real("DepthStart", 0.01), Param::real("DepthEnd", 0.04)});
  MovieGroup group;
  group.movies = {Movie{{}, {movie}}};
  Velkaron::Test::MovieTree::addMovieTree(dataset, {group});
  writeFile(format, file);
}

/// Two volumes of 4 x 3 x 2 voxels of 0.5 x 0.5 x 0.7 mm in a volume group.
void writeVolumeGroup(const std::string& file) {
  DcmFileFormat format;
  DcmDataset& dataset = *format.getDataset();
  dataset.putAndInsertString(DCM_Modality, "US");
  dataset.putAndInsertString(DCM_SOPClassUID, "1.2.840.10008.5.1.4.1.1.6.1");
  dataset.putAndInsertString(DCM_SOPInstanceUID, "1.2.3.4.5.6.8");
  Velkaron::Test::MovieTree::VolumeGroup group;
  group.dimensions = {4, 3, 2};
  // The spacing is stored in metres and printed in millimetres, so 0.0007 must come out as 0.7.
  // The third value differs from the others to show that the axes keep their order.
  group.spacingMetres = {0.0005, 0.0005, 0.0007};
  // Each volume needs 4 * 3 * 2 = 24 voxels of one byte. The first argument differs to give the
  // two volumes their own index.
  group.volumes = {Velkaron::Test::MovieTree::volumeVoxels(0, 24), Velkaron::Test::MovieTree::volumeVoxels(1, 24)};
  Velkaron::Test::MovieTree::addVolumeGroup(dataset, group);
  writeFile(format, file);
}

TEST_F(PrivateDicomCommandTest, InfoListsTheRawDataAndFanBehindAScreenCapture) {
  writeCaptureWithPrescan(path("capture.dcm"));
  const auto info = run("info '" + path("capture.dcm") + "'");
  ASSERT_EQ(info.exitCode, 0) << info.err;
  EXPECT_THAT(info.out, HasSubstr("frames: 1 of 400 x 400 x 1, 1 channel, uint8, spacing 0.5 x 0.5 x 1 mm"));
  EXPECT_THAT(info.out, HasSubstr("RawDataComponent"));
  EXPECT_THAT(info.out, HasSubstr("FrameGeometryMetadata"));
  // Joins the sample type and the tilt of the first prescan movie, with 0.2618 rad turned into
  // degrees.
  EXPECT_THAT(info.out, HasSubstr("Tissue 15 deg"));
  // Private parts that are understood must not leave messages on the error stream.
  EXPECT_EQ(info.err, "");
}

TEST_F(PrivateDicomCommandTest, BeamSpaceVolumesAreListedAndExportedScanConverted) {
  writeBeamSpace(path("beams.dcm"));
  const auto info = run("info '" + path("beams.dcm") + "'");
  ASSERT_EQ(info.exitCode, 0) << info.err;
  // The listing shows the volume as stored, samples by beams by beams, since no scan conversion
  // has taken place yet.
  EXPECT_THAT(info.out, HasSubstr("frames: 1 of 24 x 8 x 6, 1 channel, uint8"));
  EXPECT_THAT(info.out, HasSubstr("FrameGeometry3D"));
  EXPECT_THAT(info.out, HasSubstr("TagStoreDataComponent"));

  const auto converted = run("run US.ScanConversion3D '" + path("beams.dcm") + "' -o '" + path("vol.mha") + "'");
  ASSERT_EQ(converted.exitCode, 0) << converted.err;
  // The exported header is text, so it can be searched directly. The test asks for three
  // dimensions and a spacing entry and leaves the converted size and voxels open.
  const std::string header = Velkaron::Test::readTextFile(path("vol.mha"));
  EXPECT_THAT(header, HasSubstr("NDims = 3"));
  EXPECT_THAT(header, HasSubstr("ElementSpacing = "));
}

TEST_F(PrivateDicomCommandTest, VolumeGroupsAreListedWithTheirSpacingInMillimetres) {
  writeVolumeGroup(path("volumes.dcm"));
  const auto info = run("info '" + path("volumes.dcm") + "'");
  ASSERT_EQ(info.exitCode, 0) << info.err;
  EXPECT_THAT(info.out, HasSubstr("item 1:"));
  // The two volumes are not joined into one set of two frames: the listing must show a set with a
  // single frame of 4 x 3 x 2.
  EXPECT_THAT(info.out, HasSubstr("frames: 1 of 4 x 3 x 2, 1 channel, uint8, spacing 0.5 x 0.5 x 0.7 mm"));
}

}  // namespace
}  // namespace Velkaron::US
