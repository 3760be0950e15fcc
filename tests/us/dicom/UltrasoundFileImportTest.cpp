/*
 * Builds ultrasound files in several pixel layouts and transfer syntaxes, loads them through
 * Dicom::Loader and checks size, channels, spacing, region of interest and frame times. The
 * parameterised test derives its expectations from the same ImportCase that shaped the file. A
 * separate test covers segmented palettes and several regions, decoding chosen pixels by hand. The
 * fixture registers the ultrasound support before loading and removes it afterwards.
 */
#include "sdk/core/Properties.h"
#include "sdk/dicom/IOD_Registry.h"
#include "sdk/dicom/Loader.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/sdk/dicom/DicomTestData.h"
#include "us/dicom/SweepDicomRegistration.h"

#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <tuple>
#include <vector>

namespace Velkaron::US {
namespace {

namespace fs = std::filesystem;
using namespace Velkaron::Test::DicomTestData;

/// Multi-frame ultrasound in the layouts public DICOM test sets hold (palette colour echo loops
/// in RLE, JPEG colour cine loops, plain grey loops), with or without regions.
struct ImportCase {
  // Serves as file name and as test name suffix, so it must consist of letters and digits.
  const char* name;
  ImageSpec spec;
  E_TransferSyntax syntax;
  bool withRegion;
  const char* frameTime;  ///< (0018,1063) in ms, or null
  const char* cineRate;   ///< (0018,0040), or null
  // Expected time of frame 1 in seconds: 33.3 ms gives 0.0333, and a cine rate of 25 per second
  // gives 1/25 = 0.04. Without a value the set must have no timestamps.
  std::optional<double> secondFrameTime;
};

void PrintTo(const ImportCase& c, std::ostream* os) { *os << c.name; }

// TEST_F uses this fixture too; such tests have no parameter and must not call GetParam().
class UltrasoundFileImportTest : public testing::TestWithParam<ImportCase> {
protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("us_dicom_import_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    registrations = SweepDicomRegistration::registerAll();
  }
  void TearDown() override {
    for (int id : registrations)
      Dicom::IOD_Registry::unregister(id);
    fs::remove_all(folder);
  }
  fs::path folder;
  std::vector<int> registrations;
};

TEST_P(UltrasoundFileImportTest, Imports) {
  const ImportCase& c = GetParam();
  auto file = makeImage(c.spec);
  DcmDataset& d = *file->getDataset();
  if (c.withRegion)
    addRegion(d, {.deltaX = 0.015, .deltaY = 0.025, .x0 = 2, .y0 = 1, .x1 = 13, .y1 = 9});
  if (c.frameTime)
    d.putAndInsertString(DCM_FrameTime, c.frameTime);
  if (c.cineRate)
    d.putAndInsertString(DCM_CineRate, c.cineRate);
  const std::string path = (folder / (std::string(c.name) + ".dcm")).string();
  writeFile(*file, path, c.syntax);

  const OwningDataList items = Dicom::Loader().load(path);
  ASSERT_EQ(items.size(), 1u);
  // Casting to a reference throws for another type, which GoogleTest reports as a failure.
  const auto& set = dynamic_cast<const SharedImageSet&>(*items[0]);
  EXPECT_EQ(set.modality(), Data::Modality::Ultrasound);
  ASSERT_EQ(set.size(), c.spec.frames);
  EXPECT_EQ(set.descriptor(0).width(), c.spec.width);
  EXPECT_EQ(set.descriptor(0).height(), c.spec.height);
  EXPECT_EQ(set.descriptor(0).channels(), c.spec.photometric.starts_with("MONO") ? 1 : 3);
  // Centimetres become millimetres, a factor of ten. The last frame is checked, so spacing applied
  // to the first frame alone would fail.
  if (c.withRegion) {
    // 0.015 cm and 0.025 cm per pixel.
    EXPECT_TRUE(set.descriptor(c.spec.frames - 1).spacing().isApprox(Eigen::Vector3d(0.15, 0.25, 1.0)));
    EXPECT_EQ(set.properties().param<Eigen::Vector4i>("dicomRoi"), Eigen::Vector4i(2, 1, 13, 9));
  } else {
    EXPECT_FALSE(set.descriptor(0).isMetric());
    EXPECT_FALSE(set.properties().hasParam("dicomRoi"));
  }
  if (c.secondFrameTime)
    EXPECT_DOUBLE_EQ(set.timestamp(1), *c.secondFrameTime);
  else
    EXPECT_FALSE(set.hasTimestamps());
  EXPECT_EQ(set.properties().param<int>("topDown"), 1);
}

// The JPEG case uses a smooth ramp from 0 at (0, 0) to 17 * 30 / 2 = 255 at (15, 15), with green
// running the other way.
INSTANTIATE_TEST_SUITE_P(
  Layouts, UltrasoundFileImportTest,
  testing::Values(
    ImportCase{"PaletteEchoLoopRle", {.frames = 10, .width = 16, .height = 12, .photometric = "PALETTE COLOR"},
               EXS_RLELossless, true, "33.3", nullptr, 0.0333},
    ImportCase{"ColourCineLoopJpeg",
               {.frames = 4, .width = 16, .height = 16, .photometric = "RGB",
                .sample = [](int, int x, int y, int c) { return c == 1 ? 255 - 17 * (x + y) / 2 : 17 * (x + y) / 2; }},
               EXS_JPEGProcess1, true, nullptr, "25", 0.04},
    ImportCase{"GreyLoopWithoutRegion", {.frames = 6, .width = 16, .height = 12}, EXS_LittleEndianExplicit, false,
               "40", nullptr, 0.04},
    ImportCase{"GreyLoopWithoutTimes", {.frames = 3, .width = 16, .height = 12}, EXS_LittleEndianImplicit, true,
               nullptr, nullptr, std::nullopt}),
  [](const testing::TestParamInfo<ImportCase>& info) { return std::string(info.param.name); });

/// A single-frame palette colour image as public ultrasound files hold it: segmented lookup
/// tables (discrete, linear and indirect segments) and three ultrasound regions.
TEST_F(UltrasoundFileImportTest, SegmentedPaletteWithThreeRegionsLoadsAsOneColourFrame) {
  const ImageSpec spec{.frames = 1, .width = 640, .height = 480, .photometric = "PALETTE COLOR",
                       .sample = [](int, int x, int y, int) { return (x + 3 * y) % 256; }};
  auto file = makeImage(spec);
  DcmDataset& d = *file->getDataset();
  d.putAndInsertString(DCM_SOPClassUID, "1.2.840.10008.5.1.4.1.1.6.1");
  // Ultrasound Image Storage is a single-frame class, so the count is removed and the loader has
  // to assume one frame.
  d.findAndDeleteElement(DCM_NumberOfFrames);
  // Red rises 0 .. 255, green falls 255 .. 0, blue stays at 128 (a flat ramp copied once
  // by an indirect segment).
  const std::vector<Uint16> red{0, 1, 0, 1, 255, 65535};
  const std::vector<Uint16> green{0, 1, 65535, 1, 255, 0};
  // One discrete entry and 127 linear ones make 128. The indirect segment (2, count, low and high
  // word of a byte offset) repeats one segment from byte 6, the fourth word, which is the linear
  // one: 127 more. A last discrete entry completes 256. The high byte of 32896 is 128.
  const std::vector<Uint16> blue{0, 1, 32896, 1, 127, 32896, 2, 1, 6, 0, 0, 1, 32896};
  for (const auto& [plain, segmented, words] :
       {std::tuple{DCM_RedPaletteColorLookupTableData, DCM_SegmentedRedPaletteColorLookupTableData, &red},
        std::tuple{DCM_GreenPaletteColorLookupTableData, DCM_SegmentedGreenPaletteColorLookupTableData, &green},
        std::tuple{DCM_BluePaletteColorLookupTableData, DCM_SegmentedBluePaletteColorLookupTableData, &blue}}) {
    // With the plain tables gone, the colours have to come from the segmented ones.
    d.findAndDeleteElement(plain);
    ASSERT_TRUE(d.putAndInsertUint16Array(segmented, words->data(), static_cast<unsigned long>(words->size())).good());
  }
  // The regions span columns 10 to 190, 210 to 390 and 410 to 590, side by side within the 640
  // columns.
  for (int region = 0; region < 3; ++region)
    addRegion(d, {.x0 = static_cast<uint32_t>(10 + 200 * region), .x1 = static_cast<uint32_t>(190 + 200 * region)});
  const std::string path = (folder / "segmented-palette.dcm").string();
  writeFile(*file, path);

  const OwningDataList items = Dicom::Loader().load(path);
  ASSERT_EQ(items.size(), 1u);
  const auto& set = dynamic_cast<const SharedImageSet&>(*items[0]);
  ASSERT_EQ(set.size(), 1);
  const ImageDescriptor frame = set.descriptor(0);
  EXPECT_EQ(Eigen::Vector3i(frame.width(), frame.height(), frame.channels()), Eigen::Vector3i(640, 480, 3));
  EXPECT_FALSE(frame.isMetric()) << "three regions give no spacing";
  EXPECT_FALSE(set.properties().hasParam("dicomRoi"));
  const auto* pixels = static_cast<const uint8_t*>(set.mem(0)->data());
  // The palette indices are 0, 250, 2076 % 256 = 28 and 255, which covers both ends of the table.
  for (const auto& [x, y] : {std::pair{0, 0}, std::pair{100, 50}, std::pair{639, 479}, std::pair{255, 0}}) {
    const int index = (x + 3 * y) % 256;
    const uint8_t* rgb = pixels + 3 * (static_cast<size_t>(y) * 640 + x);
    EXPECT_EQ(std::vector<int>(rgb, rgb + 3), (std::vector<int>{index, 255 - index, 128})) << x << ", " << y;
  }
}

}  // namespace
}  // namespace Velkaron::US
