/*
 * Writes small DICOM images, loads them again and compares the result with what was put in. A
 * table of cases takes the same round trip through many pixel layouts and transfer syntaxes, each
 * case bringing its own function for the expected values and its own tolerance. The other tests
 * set a few tags by hand and check spacing, poses, frame times and the components attached to the
 * set and its frames. Files live in a folder made before each test and removed after it.
 */
#include "sdk/core/Properties.h"
#include "sdk/dicom/Loader.h"
#include "sdk/dicom/SourceInfoComponent.h"
#include "sdk/dicom/TagStoreDataComponent.h"
#include "sdk/dicom/ImageInfoDataComponent.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/VelkaronFile.h"
#include "tests/sdk/dicom/DicomTestData.h"

#include <dcmtk/dcmdata/dcdeftag.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>

namespace Velkaron::Dicom {
namespace {

namespace fs = std::filesystem;
using namespace Velkaron::Test::DicomTestData;

// Gives each test a folder of its own and a short way to load a file that must hold exactly one
// image set.
class DicomFileTest : public testing::Test {
protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // files.
    folder = fs::temp_directory_path() / ("sdk_dicom_" + std::to_string(::getpid()) + "_" +
                                          testing::UnitTest::GetInstance()->current_test_info()->name());
    // The name of a parameterised test contains a slash, as in "FramesHoldTheStoredValues/Grey8",
    // so the path can have an extra level; create_directories makes the missing parents too.
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder); }
  std::string path(const std::string& name) const { return (folder / name).string(); }

  /// The single image set of a file.
  std::unique_ptr<SharedImageSet> loadSet(const std::string& file) {
    OwningDataList items = Loader().load(file);
    EXPECT_EQ(items.size(), 1u);
    // EXPECT_EQ records a failure but does not stop, so the function has to leave before take(0).
    // Callers check for null with ASSERT_TRUE.
    if (items.size() != 1)
      return nullptr;
    auto data = items.take(0);
    auto* set = dynamic_cast<SharedImageSet*>(data.get());
    // A unique_ptr cannot be cast down to the derived type, so the object is let go here and the
    // cast pointer takes over ownership in the next statement.
    data.release();
    return std::unique_ptr<SharedImageSet>(set);
  }

  fs::path folder;
};

// -- pixel layouts and encodings ------------------------------------------------------------

/// Smooth, so that lossy JPEG stays close, and spanning 0 to 255 in every frame and channel of
/// 16 x 16, since the encoder stretches what it compresses to the full range.
int gradient(int, int x, int y, int c) {
  // In a 16 x 16 image x + y runs from 0 to 30, so the value goes from 0 to 17 * 30 / 2 = 255.
  // Channel 1 runs the other way, from 255 down to 0. The frame number is not used, so all frames
  // are alike.
  return c == 1 ? 255 - 17 * (x + y) / 2 : 17 * (x + y) / 2;
}

// One round trip: the image to make, the encoding to write it in, and how to judge what comes
// back.
struct PixelCase {
  const char* name;
  ImageSpec spec;
  E_TransferSyntax syntax;
  /// The loaded value c of pixel (x, y) of frame f.
  int (*expected)(const ImageSpec& spec, int f, int x, int y, int c);
  // Largest difference allowed for a single sample. Lossless cases use 0; only colour conversion
  // and lossy JPEG need more.
  int tolerance;
};

// GoogleTest finds this through the namespace of PixelCase, so it must stay there; without it a
// failure would print the raw bytes of the struct.
void PrintTo(const PixelCase& c, std::ostream* os) { *os << c.name; }

int asStored(const ImageSpec& spec, int f, int x, int y, int c) { return storedSample(spec, f, x, y, c); }
// MONOCHROME1 stores the brightest pixel as the lowest value, and the loaded image is expected to
// be turned round: a stored 0 reads 255.
int inverted8(const ImageSpec& spec, int f, int x, int y, int c) { return 255 - storedSample(spec, f, x, y, c); }
// Only the low 12 bits are pixel value. With the sample function of the table, frame 1, x 2, y 3
// gives 1000 + 14 + 393 = 1407, stored as 0xF57F and expected back as 0x57F, which is 1407.
int masked12(const ImageSpec& spec, int f, int x, int y, int c) { return storedSample(spec, f, x, y, c) & 0x0FFF; }
// A palette image stores one index per pixel, hence channel 0 for all three colours. The expected
// colours are the index, its complement and a constant: index 10 gives (10, 245, 128).
int palette(const ImageSpec& spec, int f, int x, int y, int c) {
  const int index = storedSample(spec, f, x, y, 0);
  return c == 0 ? index : c == 1 ? 255 - index : 128;
}
/// Colours in YBR_FULL and the RGB they stand for (ITU-R BT.601 full range):
/// white, black, red, green, blue, grey.
constexpr int kYbr[6][3] = {{255, 128, 128}, {0, 128, 128}, {76, 85, 255}, {150, 44, 21}, {29, 255, 107},
                            {128, 128, 128}};
// Must keep the order of kYbr, as both are read with the same index. The rounded YBR values do not
// convert back exactly: for red, 76 + 1.402 * (255 - 128) is about 254.05, not 255, which is why
// the YBR case allows a difference of 1.
constexpr int kRgb[6][3] = {{255, 255, 255}, {0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {128, 128, 128}};
// The colour depends on the column only; a row of 12 pixels shows each of the six colours twice.
int ybrSample(int, int x, int, int c) { return kYbr[x % 6][c]; }
int ybrAsRgb(const ImageSpec&, int, int x, int, int c) { return kRgb[x % 6][c]; }

// Lets the table name only the fields that matter to a case; the rest keep the defaults of
// ImageSpec.
ImageSpec spec(ImageSpec s) { return s; }

class PixelDecodingTest : public DicomFileTest, public testing::WithParamInterface<PixelCase> {};

TEST_P(PixelDecodingTest, FramesHoldTheStoredValues) {
  const PixelCase& c = GetParam();
  auto file = makeImage(c.spec);
  writeFile(*file, path("image.dcm"), c.syntax);

  auto set = loadSet(path("image.dcm"));
  ASSERT_TRUE(set);
  // Stops here on a wrong count, since the expected values below are worked out for the frames
  // that were written.
  ASSERT_EQ(set->size(), c.spec.frames);
  // Everything that is not monochrome is expected as three channels, palette and YBR images
  // included, because they are loaded as RGB.
  const int channels = c.spec.photometric.starts_with("MONO") ? 1 : 3;
  // Keeps the largest difference of all samples, so a broken decoder gives one failure with a
  // telling number instead of one per sample.
  int worst = 0;
  for (int f = 0; f < set->size(); ++f) {
    const MemImage& image = *set->mem(f);
    ASSERT_EQ(image.width(), c.spec.width);
    ASSERT_EQ(image.height(), c.spec.height);
    ASSERT_EQ(image.channels(), channels);
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        for (int ch = 0; ch < channels; ++ch)
          worst = std::max(worst, std::abs(static_cast<int>(image.valueAsDouble(x, y, 0, ch)) -
                                           c.expected(c.spec, f, x, y, ch)));
  }
  EXPECT_LE(worst, c.tolerance);
}

// Each layout is stored uncompressed first, then again as RLE or JPEG where the case asks for it.
// The baseline JPEG cases use the gradient, as their compression loses detail, and have wider
// tolerances; the lossless JPEG cases must match exactly.
INSTANTIATE_TEST_SUITE_P(
  Layouts, PixelDecodingTest,
  testing::Values(
    PixelCase{"Grey8", spec({}), EXS_LittleEndianExplicit, asStored, 0},
    PixelCase{"Grey8ImplicitVr", spec({}), EXS_LittleEndianImplicit, asStored, 0},
    PixelCase{"Grey16BigEndian", spec({.bitsAllocated = 16}), EXS_BigEndianExplicit, asStored, 0},
    PixelCase{"Grey16HighBitsMasked", spec({.bitsAllocated = 16, .bitsStored = 12, .sample = [](int f, int x, int y, int) {
                // Sets the top four bits of each sample, which the loader must remove; if they got
                // through, values would be 61440 too high.
                return 0xF000 | (1000 * f + 7 * x + 131 * y);  // overlay bits above the stored 12
              }}),
              EXS_LittleEndianExplicit, masked12, 0},
    PixelCase{"Monochrome1", spec({.photometric = "MONOCHROME1"}), EXS_LittleEndianExplicit, inverted8, 0},
    PixelCase{"RgbInterleaved", spec({.photometric = "RGB"}), EXS_LittleEndianExplicit, asStored, 0},
    PixelCase{"RgbPlanar", spec({.photometric = "RGB", .planarConfiguration = 1}), EXS_LittleEndianExplicit, asStored, 0},
    PixelCase{"YbrFull", spec({.width = 12, .photometric = "YBR_FULL", .sample = ybrSample}), EXS_LittleEndianExplicit,
              ybrAsRgb, 1},
    PixelCase{"Palette", spec({.photometric = "PALETTE COLOR"}), EXS_LittleEndianExplicit, palette, 0},
    PixelCase{"RleGrey8", spec({}), EXS_RLELossless, asStored, 0},
    PixelCase{"RleGrey16", spec({.bitsAllocated = 16}), EXS_RLELossless, asStored, 0},
    PixelCase{"RleRgb", spec({.photometric = "RGB"}), EXS_RLELossless, asStored, 0},
    PixelCase{"RlePalette", spec({.photometric = "PALETTE COLOR"}), EXS_RLELossless, palette, 0},
    PixelCase{"JpegLosslessGrey8", spec({}), EXS_JPEGProcess14SV1, asStored, 0},
    PixelCase{"JpegLosslessGrey16", spec({.bitsAllocated = 16}), EXS_JPEGProcess14SV1, asStored, 0},
    PixelCase{"JpegBaselineGrey", spec({.frames = 2, .width = 16, .height = 16, .sample = gradient}),
              EXS_JPEGProcess1, asStored, 6},
    PixelCase{"JpegBaselineRgb", spec({.frames = 2, .width = 16, .height = 16, .photometric = "RGB", .sample = gradient}),
              EXS_JPEGProcess1, asStored, 12}),  // chroma halved horizontally
  [](const testing::TestParamInfo<PixelCase>& info) { return std::string(info.param.name); });

// -- what a data set says about its frames ---------------------------------------------------

TEST_F(DicomFileTest, SpacingPoseAndFrameTimesOfAClassicMultiFrameImage) {
  auto file = makeImage({.frames = 4, .width = 8, .height = 6});
  DcmDataset& d = *file->getDataset();
  d.putAndInsertString(DCM_PixelSpacing, "0.5\\0.25");  // rows 0.5 mm apart, columns 0.25 mm
  d.putAndInsertString(DCM_ImagePositionPatient, "10\\20\\30");
  // The first three numbers are the direction along a row, the last three the direction down a
  // column. The image is turned by 90 degrees, so swapped or ignored axes would show in the
  // matrix.
  d.putAndInsertString(DCM_ImageOrientationPatient, "0\\1\\0\\-1\\0\\0");
  d.putAndInsertString(DCM_FrameTime, "40");
  d.putAndInsertString(DCM_SeriesDescription, "cine loop");
  writeFile(*file, path("cine.dcm"));

  auto set = loadSet(path("cine.dcm"));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->name(), "cine loop");
  EXPECT_EQ(set->modality(), Data::Modality::Ultrasound);
  // Pixel Spacing gives the distance between rows first, which is the y spacing, so "0.5\0.25"
  // turns into x 0.25 and y 0.5.
  EXPECT_TRUE(set->descriptor(0).spacing().isApprox(Eigen::Vector3d(0.25, 0.5, 1.0)));
  EXPECT_TRUE(set->descriptor(0).isMetric());
  for (int f = 0; f < 4; ++f)
    EXPECT_DOUBLE_EQ(set->timestamp(f), 0.04 * f) << "Frame Time is in milliseconds, timestamps in seconds";
  // The first pixel's centre lies at the position; rows run along +y of the patient.
  const Eigen::Vector3d firstPixel = set->descriptor(0).pixelToImage(Eigen::Vector3d::Zero());
  // The matrix works on image coordinates, so the pixel index is converted first; the final 1
  // makes the translation count. Frame 2 is used because the data set has one position that must
  // hold for every frame.
  const Eigen::Vector4d world = set->matrix(2) * Eigen::Vector4d(firstPixel.x(), firstPixel.y(), 0, 1);
  EXPECT_TRUE(world.head<3>().isApprox(Eigen::Vector3d(10, 20, 30), 1e-12)) << world.transpose();
  EXPECT_TRUE(set->matrix(0).col(0).head<3>().isApprox(Eigen::Vector3d(0, 1, 0)));

  const auto* info = set->components().get<ImageInfoDataComponent>();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->value("patientName"), "Phantom^Test");
  EXPECT_EQ(info->value("sopInstanceUid"), "1.2.3.4.5.6");
  const auto* tags = set->components().get<TagStoreDataComponent>();
  ASSERT_TRUE(tags);
  ASSERT_EQ(tags->datasets().size(), 1u);
  // The cast is there because tagExists() is not a const member; the lookup changes nothing in the
  // stored data set.
  auto& stored = const_cast<DcmDataset&>(*tags->datasets()[0]);
  EXPECT_TRUE(stored.tagExists(DCM_FrameTime));
  EXPECT_FALSE(stored.tagExists(DCM_PixelData)) << "the pixels live in the frames only";
  const auto* source = set->elementwiseComponents(3).get<SourceInfoComponent>();
  ASSERT_TRUE(source);
  EXPECT_EQ(source->frameNumber(), 3);
  EXPECT_EQ(source->path(), path("cine.dcm"));
  EXPECT_EQ(source->sopInstanceUid(), "1.2.3.4.5.6");
  const auto* first = set->elementwiseComponents(0).get<SourceInfoComponent>();
  // Compares addresses, not text: equal strings would also pass if each frame had its own copy of
  // the path.
  EXPECT_EQ(&first->path(), &source->path()) << "the frames share one record of their file";

  // A configured copy gets a record of its own; the frames' shared one stays as it was.
  const std::unique_ptr<DataComponent> copy = source->clone();
  // Only the path is set, so the frame number must come through configure() unchanged, as checked
  // below.
  Properties changed;
  changed.setParam("path", std::string("elsewhere.dcm"));
  copy->configure(&changed);
  EXPECT_EQ(dynamic_cast<const SourceInfoComponent&>(*copy).path(), "elsewhere.dcm");
  EXPECT_EQ(dynamic_cast<const SourceInfoComponent&>(*copy).frameNumber(), 3);
  EXPECT_EQ(first->path(), path("cine.dcm"));
}

/// A file's own data set becomes the tag store; a data set the caller still holds is copied
/// into it and keeps its pixel data.
TEST_F(DicomFileTest, ADataSetTheCallerHoldsIsCopiedIntoTheTagStoreWithItsPixelsLeftAlone) {
  writeFile(*makeImage({.frames = 2}), path("image.dcm"));
  // This pointer is kept until the end of the test, so the data set has another owner while
  // loadDatasets() runs; that is the case under test.
  const std::shared_ptr<DcmDataset> dataset = Loader::readFile(path("image.dcm"));
  const OwningDataList items = Loader().loadDatasets({dataset}, path("image.dcm"));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(dataset->tagExists(DCM_PixelData));
  const auto* tags = dynamic_cast<const SharedImageSet*>(items[0])->components().get<TagStoreDataComponent>();
  ASSERT_TRUE(tags);
  ASSERT_EQ(tags->datasets().size(), 1u);
  EXPECT_NE(tags->datasets()[0].get(), dataset.get());
  EXPECT_FALSE(const_cast<DcmDataset&>(*tags->datasets()[0]).tagExists(DCM_PixelData));
  // Makes sure that the copy still has its other tags; an empty data set would pass the check for
  // missing pixel data as well.
  EXPECT_TRUE(const_cast<DcmDataset&>(*tags->datasets()[0]).tagExists(DCM_SOPInstanceUID));
}

// A spacing no image can have (its extent, and every pose derived from it, not finite) is
// refused as every image file reader refuses it, naming the file, the set and the frame.
TEST_F(DicomFileTest, ASpacingNoImageCanHaveIsRefused) {
  auto file = makeImage({.frames = 2, .width = 8, .height = 6});
  // 1e308 is itself a finite double, but the six rows would span 6e308, beyond the largest double
  // of about 1.8e308, and so become infinite. As the first value it is the y spacing.
  file->getDataset()->putAndInsertString(DCM_PixelSpacing, "1e308\\0.5");
  writeFile(*file, path("vast.dcm"));
  // ThrowsMessage calls what it is given, so the load is wrapped in a lambda and not run
  // beforehand.
  EXPECT_THAT([&] { Loader().load(path("vast.dcm")); },
              ::testing::ThrowsMessage<std::runtime_error>(::testing::AllOf(
                ::testing::HasSubstr("cannot load DICOM file '" + path("vast.dcm") + "'"),
                ::testing::HasSubstr("frame 0: the y spacing 1e+308 mm makes the 6 pixels span inf mm"))));
}

TEST_F(DicomFileTest, PerFrameGroupsWinOverTheDataSet) {
  auto file = makeImage({.frames = 3, .width = 8, .height = 6});
  DcmDataset& d = *file->getDataset();
  // A value that must not win: if the data set's spacing were used, the check below would see 9 x
  // 9 instead of 0.2 x 0.3.
  d.putAndInsertString(DCM_PixelSpacing, "9\\9");
  addPerFrameGroups(d, {{0, 0, 0}, {0, 0, 1.5}, {0, 0, 3}}, {0.0, 0.125, 0.25});
  writeFile(*file, path("groups.dcm"));

  auto set = loadSet(path("groups.dcm"));
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->descriptor(1).spacing().isApprox(Eigen::Vector3d(0.2, 0.3, 1.0)));
  // The times in the groups are already in seconds and come back as they are, unlike Frame Time,
  // which is divided by 1000.
  EXPECT_DOUBLE_EQ(set->timestamp(2), 0.25);
  EXPECT_NEAR(set->matrix(2)(2, 3), 3.0, 1e-12);
}

TEST_F(DicomFileTest, TheImageInformationAndTheFramesSourcesSurviveANativeFile) {
  writeFile(*makeImage({.frames = 2}), path("image.dcm"));
  auto set = loadSet(path("image.dcm"));
  ASSERT_TRUE(set);
  // save() gets a plain pointer; the set still belongs to this test.
  VelkaronFile(path("image.vkf")).save({set.get()});
  const OwningDataList items = VelkaronFile(path("image.vkf")).load();
  const auto& copy = dynamic_cast<const SharedImageSet&>(*items[0]);
  ASSERT_TRUE(copy.components().get<ImageInfoDataComponent>());
  EXPECT_EQ(copy.components().get<ImageInfoDataComponent>()->value("patientName"), "Phantom^Test");
  ASSERT_TRUE(copy.elementwiseComponents(1).get<SourceInfoComponent>());
  // Frame 1 is checked, not frame 0, since a number lost on the way and read as 0 would go
  // unnoticed there.
  EXPECT_EQ(copy.elementwiseComponents(1).get<SourceInfoComponent>()->frameNumber(), 1);
  // The component itself is expected back from the file, only without data sets.
  EXPECT_TRUE(copy.components().get<TagStoreDataComponent>()->datasets().empty()) << "the tags stay in memory";
}

}  // namespace
}  // namespace Velkaron::Dicom
