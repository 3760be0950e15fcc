/*
 * Checks that the loader answers damaged DICOM files with a std::runtime_error instead of loading
 * them. Each test starts from a valid file made by the shared image builder and then breaks it:
 * the table's cases change attributes through DCMTK and save again, while the other tests cut or
 * patch the raw bytes. The files live in one folder per process, which is created before each test
 * and removed after it.
 */
#include "sdk/dicom/Loader.h"
#include "tests/sdk/dicom/DicomTestData.h"

#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

namespace Velkaron::Dicom {
namespace {

namespace fs = std::filesystem;
using namespace Velkaron::Test::DicomTestData;
using testing::HasSubstr;

struct HostileCase {
  const char* name;
  std::function<void(DcmDataset&)> damage;
  // Used for the first save and for the save after the damage, so the pixel data keeps its
  // encoding.
  E_TransferSyntax syntax;
  const char* message;  ///< part of the one error
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileFileTest : public testing::TestWithParam<HostileCase> {
protected:
  void SetUp() override {
    // Tests in one process share this name and rely on TearDown to clear the folder between them;
    // the process id separates parallel runs.
    folder = fs::temp_directory_path() / ("sdk_dicom_hostile_" + std::to_string(::getpid()));
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder); }
  std::string path(const std::string& name) const { return (folder / name).string(); }
  fs::path folder;
};

/// Each damaged file is refused with one message naming it, before anything the sizes claim
/// is allocated (a frame count of 2^31 - 1 over 48 bytes would otherwise ask for 100 GB).
TEST_P(HostileFileTest, Refused) {
  // Damaged after encoding, as the encoders would refuse the damage.
  writeFile(*makeImage({.frames = 2, .width = 8, .height = 6}), path("hostile.dcm"), GetParam().syntax);
  DcmFileFormat file;
  ASSERT_TRUE(file.loadFile(path("hostile.dcm").c_str()).good());
  GetParam().damage(*file.getDataset());
  ASSERT_TRUE(file.saveFile(path("hostile.dcm").c_str(), GetParam().syntax).good());
  try {
    Loader().load(path("hostile.dcm"));
    FAIL() << "loaded";
  } catch (const std::runtime_error& error) {
    // The message must name the full path, so that a user loading many files can tell which one
    // failed.
    EXPECT_THAT(error.what(), HasSubstr("cannot load DICOM file '" + path("hostile.dcm") + "': "));
    EXPECT_THAT(error.what(), HasSubstr(GetParam().message));
  }
}

// The undamaged image has 2 frames of 8 * 6 = 48 bytes, 96 in all, and RLE stores one fragment per
// frame, hence 2 fragments. The messages follow from that: 2147483647 * 48 = 103079215056 bytes, 3
// * 48 = 144 bytes, and 65535 rows of 8 columns make frames of 524280 bytes.
INSTANTIATE_TEST_SUITE_P(
  Cases, HostileFileTest,
  testing::Values(
    HostileCase{"FramesFarBeyondThePixels",
                [](DcmDataset& d) { d.putAndInsertString(DCM_NumberOfFrames, "2147483647"); }, EXS_LittleEndianExplicit,
                "2147483647 frames of 48 bytes need 103079215056 bytes of pixel data; the file holds 96"},
    HostileCase{"FramesBeyondTheFragments",
                [](DcmDataset& d) { d.putAndInsertString(DCM_NumberOfFrames, "2147483647"); }, EXS_RLELossless,
                "2147483647 frames cannot come from the 2 fragments"},
    HostileCase{"OneFrameMoreThanStored", [](DcmDataset& d) { d.putAndInsertString(DCM_NumberOfFrames, "3"); },
                EXS_LittleEndianExplicit, "3 frames of 48 bytes need 144 bytes"},
    HostileCase{"NegativeFrameCount", [](DcmDataset& d) { d.putAndInsertString(DCM_NumberOfFrames, "-4"); },
                EXS_LittleEndianExplicit, "Number of Frames is -4"},
    HostileCase{"ImageLargerThanItsPixels", [](DcmDataset& d) { d.putAndInsertUint16(DCM_Rows, 65535); },
                EXS_LittleEndianExplicit, "frames of 524280 bytes need"},
    HostileCase{"NoRows", [](DcmDataset& d) { d.findAndDeleteElement(DCM_Rows); }, EXS_LittleEndianExplicit,
                "(0028,0010): Rows is missing"},
    HostileCase{"BitsThatDescribeNoSample", [](DcmDataset& d) { d.putAndInsertUint16(DCM_BitsAllocated, 12); },
                EXS_LittleEndianExplicit, "12 bits allocated per sample are not supported"},
    HostileCase{"FewerPerFrameItems",
                [](DcmDataset& d) { addPerFrameGroups(d, {{0, 0, 0}}); }, EXS_LittleEndianExplicit,
                "the Per-frame Functional Groups Sequence holds 1 items for 2 frames"},
    HostileCase{"ShortPalette",
                [](DcmDataset& d) {
                  // The pixels stay as they are; only their meaning changes to indices. Red tables
                  // are enough, since the error expected here is about the red one.
                  d.putAndInsertString(DCM_PhotometricInterpretation, "PALETTE COLOR");
                  const Uint16 descriptor[3] = {0, 0, 16};  // 0: 65536 entries
                  const Uint16 table[4] = {1, 2, 3, 4};
                  d.putAndInsertUint16Array(DCM_RedPaletteColorLookupTableDescriptor, descriptor, 3);
                  d.putAndInsertUint16Array(DCM_RedPaletteColorLookupTableData, table, 4);
                },
                EXS_LittleEndianExplicit, "the red palette holds 4 values, fewer than its descriptor's 65536"}),
  [](const testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

TEST_F(HostileFileTest, TruncatedFilesAreRefusedWhereverTheyEnd) {
  auto file = makeImage({.frames = 3, .width = 8, .height = 6});
  // The region and the per-frame groups add nested sequences, so the file has more kinds of places
  // where a cut can fall.
  addRegion(*file->getDataset(), {});
  addPerFrameGroups(*file->getDataset(), {{0, 0, 0}, {0, 0, 1}, {0, 0, 2}});
  writeFile(*file, path("whole.dcm"));
  const std::vector<char> bytes = readBytes(path("whole.dcm"));
  // Length 0 is an empty file, 100 ends inside the 128-byte preamble, 132 right after the DICM
  // mark, and 140 after the first element's tag, type and length but before its value. The last
  // two fall in the 144 bytes of pixel data at the end, down to a single missing byte.
  for (const size_t length : {size_t(0), size_t(100), size_t(132), size_t(140), bytes.size() / 3, bytes.size() / 2,
                              bytes.size() - 100, bytes.size() - 1}) {
    writeBytes(path("cut.dcm"), std::vector<char>(bytes.begin(), bytes.begin() + static_cast<long>(length)));
    EXPECT_THROW(Loader().load(path("cut.dcm")), std::runtime_error) << "cut after " << length << " bytes";
  }
}

TEST_F(HostileFileTest, AnElementLengthBeyondTheDataIsRefusedFromFilesAndFromMemory) {
  writeFile(*makeImage({.frames = 2, .width = 8, .height = 6}), path("whole.dcm"));
  std::vector<char> bytes = readBytes(path("whole.dcm"));
  // Pixel Data, explicit VR "OB", two reserved bytes, then the 32-bit length: 4 GB claimed.
  const std::string pixelData("\xe0\x7f\x10\x00OB\0\0", 8);
  // The pattern is built with an explicit length of 8 because it contains zero bytes, at the first
  // of which a plain C string would end.
  const auto at = std::search(bytes.begin(), bytes.end(), pixelData.begin(), pixelData.end());
  ASSERT_NE(at, bytes.end());
  // Just below 0xFFFFFFFF, which would mean an undefined length and take a different path through
  // the parser.
  const uint32_t claimed = 0xFFFFFFF0u;
  // The length field follows the 8 bytes matched; memcpy is used as it need not be aligned for a
  // 32-bit access.
  std::memcpy(&*(at + 8), &claimed, 4);
  writeBytes(path("lying.dcm"), bytes);

  EXPECT_THROW(Loader().load(path("lying.dcm")), std::runtime_error);
  // The same bytes go in without a file, so both ways into the loader are covered.
  EXPECT_THROW(Loader::readBytes(bytes.data(), bytes.size(), "lying bytes"), std::runtime_error);
}

TEST_F(HostileFileTest, AnRleSegmentOutsideItsFragmentIsRefusedBeforeDecoding) {
  writeFile(*makeImage({.frames = 2, .width = 8, .height = 6}), path("rle.dcm"), EXS_RLELossless);
  std::vector<char> bytes = readBytes(path("rle.dcm"));
  // The first frame's fragment: an item tag, its length, then the RLE header of one segment
  // count and 15 offsets; the first offset is moved far beyond the fragment.
  const std::string header("\x01\x00\x00\x00\x40\x00\x00\x00", 8);
  // Matches a segment count of 1 followed by the offset 64, the size of the RLE header itself. The
  // search stops at the first match, which is why the error names frame 0.
  const auto at = std::search(bytes.begin(), bytes.end(), header.begin(), header.end());
  ASSERT_NE(at, bytes.end());
  // Still positive as a signed 32-bit number, so the refusal must come from comparing it with the
  // fragment's size and not from its sign.
  const uint32_t offset = 2113929280u;
  // Skips the 4-byte segment count and overwrites only the first offset.
  std::memcpy(&*(at + 4), &offset, 4);
  writeBytes(path("rle.dcm"), bytes);
  try {
    Loader().load(path("rle.dcm"));
    FAIL() << "loaded";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr("frame 0: RLE segment 1 starts at 2113929280, outside its fragment"));
  }
}

}  // namespace
}  // namespace Velkaron::Dicom
