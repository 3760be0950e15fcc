// Data sets whose structure, not their sizes, is hostile: sequences nested thousands deep,
// deflated data that inflates a thousandfold, lists of hundreds of thousands of items, and
// paths that are no files. Each ends in one error naming the file or loads within bounds.
#include "sdk/dicom/DatasetPrescan.h"
#include "sdk/dicom/Loader.h"
#include "sdk/dicom/TagStoreDataComponent.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/sdk/dicom/DicomTestData.h"
#include "tests/support/ResourceBounds.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcvrlo.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>

namespace Velkaron::Dicom {
namespace {

namespace fs = std::filesystem;
using namespace Velkaron::Test::DicomTestData;
using Velkaron::Test::ResourceBounds;
using testing::HasSubstr;

class HostileStructureTest : public testing::Test {
protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("sdk_dicom_structure_" + std::to_string(::getpid()));
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder); }
  std::string path(const std::string& name) const { return (folder / name).string(); }

  fs::path folder;
};

void append16(std::vector<char>& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void append32(std::vector<char>& out, uint32_t v) {
  append16(out, static_cast<uint16_t>(v & 0xFFFF));
  append16(out, static_cast<uint16_t>(v >> 16));
}

/// Content Sequences nested `depth` deep, one item each, encoded as the stream around them.
std::vector<char> nestedSequences(int depth, bool explicitVr, bool definedLengths) {
  const uint32_t sequenceHeader = explicitVr ? 12 : 8, itemHeader = 8;
  std::vector<char> out;
  for (int k = depth; k >= 1; --k) {
    const uint32_t inner = static_cast<uint32_t>(k - 1) * (sequenceHeader + itemHeader);
    append16(out, 0x0040);
    append16(out, 0xA730);
    if (explicitVr) {
      out.insert(out.end(), {'S', 'Q', 0, 0});
    }
    append32(out, definedLengths ? inner + itemHeader : 0xFFFFFFFFu);
    append16(out, 0xFFFE);
    append16(out, 0xE000);
    append32(out, definedLengths ? inner : 0xFFFFFFFFu);
  }
  if (!definedLengths)
    for (int k = 0; k < depth; ++k)
      for (const uint16_t end : {uint16_t(0xE00D), uint16_t(0xE0DD)}) {
        append16(out, 0xFFFE);
        append16(out, end);
        append32(out, 0);
      }
  return out;
}

/// A two-frame image whose pixel data follows `inserted` (elements of group 0040).
std::vector<char> imageWith(const std::string& file, E_TransferSyntax syntax, const std::vector<char>& inserted) {
  writeFile(*makeImage({.frames = 2, .width = 8, .height = 6}), file, syntax);
  std::vector<char> bytes = readBytes(file);
  const std::string pixelData("\xe0\x7f\x10\x00", 4);
  const auto at = std::search(bytes.begin(), bytes.end(), pixelData.begin(), pixelData.end());
  EXPECT_NE(at, bytes.end());
  bytes.insert(at, inserted.begin(), inserted.end());
  return bytes;
}

struct NestingCase {
  const char* name;
  E_TransferSyntax syntax;
  bool definedLengths;
};

// CTest names the case after this, not after the parameter's raw bytes.
void PrintTo(const NestingCase& nestingCase, std::ostream* out) { *out << nestingCase.name; }

class NestingTest : public HostileStructureTest, public testing::WithParamInterface<NestingCase> {};

/// 8,000 levels (288 KB) overflowed the parser's stack; the file is refused before the
/// parser sees it, in every encoding. Nesting within the limit reads as before.
TEST_P(NestingTest, DeepRefusedShallowLoads) {
  const bool explicitVr = GetParam().syntax != EXS_LittleEndianImplicit;
  const std::string deep = path("deep.dcm");
  writeBytes(deep, imageWith(deep, GetParam().syntax, nestedSequences(8000, explicitVr, GetParam().definedLengths)));
  const ResourceBounds bounds;
  const std::string error = loadError(deep);
  EXPECT_THAT(error, HasSubstr("cannot load DICOM file '" + deep + "': sequences are nested deeper than 128 levels"));
  bounds.expectWithin(fs::file_size(deep));

  const std::vector<char> fuzzed = imageWith(deep, GetParam().syntax, nestedSequences(8000, explicitVr, true));
  EXPECT_THROW(Loader::readBytes(fuzzed.data(), fuzzed.size(), "bytes"), std::runtime_error);

  const std::string shallow = path("shallow.dcm");
  writeBytes(shallow, imageWith(shallow, GetParam().syntax,
                                nestedSequences(DatasetPrescan::kMaxSequenceDepth, explicitVr, GetParam().definedLengths)));
  const OwningDataList items = Loader().load(shallow);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(dynamic_cast<const SharedImageSet*>(items[0])->size(), 2);
}

INSTANTIATE_TEST_SUITE_P(Encodings, NestingTest,
                         testing::Values(NestingCase{"ExplicitUndefinedLengths", EXS_LittleEndianExplicit, false},
                                         NestingCase{"ExplicitDefinedLengths", EXS_LittleEndianExplicit, true},
                                         NestingCase{"ImplicitUndefinedLengths", EXS_LittleEndianImplicit, false},
                                         NestingCase{"ImplicitDefinedLengths", EXS_LittleEndianImplicit, true}),
                         [](const testing::TestParamInfo<NestingCase>& info) { return std::string(info.param.name); });

/// The file meta header of a deflated file: its bytes up to the data set.
std::vector<char> deflatedMetaHeader(const std::string& file) {
  writeFile(*makeImage({.frames = 1, .width = 4, .height = 4}), file, EXS_DeflatedLittleEndianExplicit);
  std::vector<char> bytes = readBytes(file);
  // (0002,0000) UL at byte 132 holds the length of the rest of the group.
  uint32_t groupLength = 0;
  std::memcpy(&groupLength, bytes.data() + 140, 4);
  bytes.resize(144 + groupLength);
  return bytes;
}

TEST_F(HostileStructureTest, DeflatedDataInflatingBeyondTheLimitIsRefusedBeforeItIsInflated) {
  // One private OB value of 1.2 * 10^9 zero bytes, deflated at nearly the format's best ratio
  // (1029:1, a 1.2 MB file): beyond 1 GiB and 1024 times the file.
  constexpr uint32_t kZeros = 1200000000u;
  std::vector<char> file = deflatedMetaHeader(path("bomb.dcm"));
  std::vector<char> header;
  append16(header, 0x0011);
  append16(header, 0x1010);
  header.insert(header.end(), {'O', 'B', 0, 0});
  append32(header, kZeros);

  z_stream stream{};
  ASSERT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<unsigned char> zeros(1 << 20, 0), out(1 << 16);
  const auto feed = [&](const unsigned char* in, size_t size, int flush) {
    stream.next_in = const_cast<unsigned char*>(in);
    stream.avail_in = static_cast<uInt>(size);
    do {
      stream.next_out = out.data();
      stream.avail_out = static_cast<uInt>(out.size());
      deflate(&stream, flush);
      file.insert(file.end(), out.begin(), out.end() - stream.avail_out);
    } while (stream.avail_out == 0);
  };
  feed(reinterpret_cast<const unsigned char*>(header.data()), header.size(), Z_NO_FLUSH);
  for (uint32_t left = kZeros; left > 0;) {
    const uint32_t part = std::min<uint32_t>(left, static_cast<uint32_t>(zeros.size()));
    left -= part;
    feed(zeros.data(), part, left == 0 ? Z_FINISH : Z_NO_FLUSH);
  }
  deflateEnd(&stream);
  writeBytes(path("bomb.dcm"), file);

  const ResourceBounds bounds;
  EXPECT_THAT(loadError(path("bomb.dcm")), HasSubstr("the deflated data set inflates to more than"));
  bounds.expectWithin(file.size());
}

/// A deflated stream of a few hundred bytes declaring a value of 900 MB (below the inflation
/// limit) that it does not hold: the parser would allocate the declared length first.
TEST_F(HostileStructureTest, DeflatedDataEndingInsideADeclaredValueIsRefusedBeforeParsing) {
  std::vector<char> file = deflatedMetaHeader(path("short.dcm"));
  std::vector<char> dataset;
  append16(dataset, 0x0011);
  append16(dataset, 0x1010);
  dataset.insert(dataset.end(), {'O', 'B', 0, 0});
  append32(dataset, 900000000u);
  dataset.resize(dataset.size() + 100, 0);
  std::vector<unsigned char> deflated(compressBound(static_cast<uLong>(dataset.size())) + 64);
  z_stream stream{};
  ASSERT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  stream.next_in = reinterpret_cast<unsigned char*>(dataset.data());
  stream.avail_in = static_cast<uInt>(dataset.size());
  stream.next_out = deflated.data();
  stream.avail_out = static_cast<uInt>(deflated.size());
  ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  file.insert(file.end(), deflated.begin(), deflated.begin() + static_cast<long>(stream.total_out));
  deflateEnd(&stream);
  writeBytes(path("short.dcm"), file);

  const ResourceBounds bounds;
  EXPECT_THAT(loadError(path("short.dcm")),
              HasSubstr("the deflated data set ends inside a value of 900000000 bytes, 899999900 bytes short"));
  EXPECT_THROW(Loader::readBytes(file.data(), file.size(), "short bytes"), std::runtime_error);
  bounds.expectWithin(file.size());
}

TEST_F(HostileStructureTest, DeflatedFilesWithinTheLimitLoad) {
  writeFile(*makeImage({.frames = 3, .width = 8, .height = 6}), path("deflated.dcm"), EXS_DeflatedLittleEndianExplicit);
  const OwningDataList items = Loader().load(path("deflated.dcm"));
  ASSERT_EQ(items.size(), 1u);
  const auto* set = dynamic_cast<const SharedImageSet*>(items[0]);
  ASSERT_EQ(set->size(), 3);
  EXPECT_EQ(set->mem(2)->valueAsDouble(1, 1, 0, 0), 20 + 3 + 17);
}

/// Each frame summed the whole vector again: 5,000 frames took minutes.
TEST_F(HostileStructureTest, AFrameTimeVectorOfThousandsOfFramesIsReadOnce) {
  constexpr int kFrames = 5000;
  auto image = makeImage({.frames = kFrames, .width = 1, .height = 1});
  std::string increments = "7";
  for (int i = 1; i < kFrames; ++i)
    increments += "\\2";
  image->getDataset()->putAndInsertString(DCM_FrameTimeVector, increments.c_str());
  writeFile(*image, path("times.dcm"));

  const ResourceBounds bounds;
  const OwningDataList items = Loader().load(path("times.dcm"));
  bounds.expectWithin(fs::file_size(path("times.dcm")));
  const auto* set = dynamic_cast<const SharedImageSet*>(items[0]);
  ASSERT_EQ(set->size(), kFrames);
  EXPECT_DOUBLE_EQ(set->timestamp(0), 0.0);  // the first value is the time before the first frame
  EXPECT_NEAR(set->timestamp(1), 0.002, 1e-12);
  EXPECT_NEAR(set->timestamp(kFrames - 1), 0.002 * (kFrames - 1), 1e-9);
}

/// 200,000 empty per-frame items (1.6 MB) for two frames: the count is refused at once,
/// without an object per item or a walk from the head per item.
TEST_F(HostileStructureTest, PerFrameItemsFarBeyondTheFramesAreRefusedQuickly) {
  auto image = makeImage({.frames = 2, .width = 8, .height = 6});
  auto* groups = new DcmSequenceOfItems(DCM_PerFrameFunctionalGroupsSequence);
  for (int i = 0; i < 200000; ++i)
    groups->append(new DcmItem());
  image->getDataset()->insert(groups);
  writeFile(*image, path("groups.dcm"));

  const ResourceBounds bounds;
  EXPECT_THAT(loadError(path("groups.dcm")),
              HasSubstr("the Per-frame Functional Groups Sequence holds 200000 items for 2 frames"));
  bounds.expectWithin(fs::file_size(path("groups.dcm")));
}

/// A well-formed enhanced file of 100,000 frames, each with its own position and time, loads
/// in linear time within 2 x its size + 64 MiB (about 86 MiB for this file of 12.6 MB). The
/// per-frame groups stay in the file and are read one item at a time (DCMTK's tree of them
/// took 1.7 KB a frame, 166 MiB); what a frame costs now is its descriptor while the file loads
/// (240 bytes) and its image with its source record (about 0.6 KB).
TEST_F(HostileStructureTest, OneHundredThousandFramesWithTheirOwnGroupsLoadInLinearTime) {
  constexpr int kFrames = 100000;
  auto image = makeImage({.frames = kFrames, .width = 2, .height = 2});
  auto* groups = new DcmSequenceOfItems(DCM_PerFrameFunctionalGroupsSequence);
  for (int i = 0; i < kFrames; ++i) {
    auto* frame = new DcmItem();
    DcmItem* sub = nullptr;
    frame->findOrCreateSequenceItem(DCM_PlanePositionSequence, sub, -2);
    sub->putAndInsertString(DCM_ImagePositionPatient, ("0\\0\\" + std::to_string(i)).c_str());
    frame->findOrCreateSequenceItem(DCM_FrameContentSequence, sub, -2);
    sub->putAndInsertFloat64(DCM_TemporalPositionTimeOffset, 0.01 * i);
    groups->append(frame);
  }
  image->getDataset()->insert(groups);
  writeFile(*image, path("frames.dcm"));
  image.reset();
  ::malloc_trim(0);  // the generator's tree goes back to the system and is not reused unseen

  // Half a million objects are made: twice the time of other cases.
  const ResourceBounds bounds;
  const OwningDataList items = Loader().load(path("frames.dcm"));
  EXPECT_LE(bounds.processorSeconds(), 2 * ResourceBounds::slackSeconds());
  // A sanitizer adds its own header and red zone to each of the objects of a frame.
  const uint64_t sanitizerBytesPerFrame = ResourceBounds::underSanitizer() ? 3000 : 0;
  EXPECT_LE(bounds.peakGrowth(),
            2 * fs::file_size(path("frames.dcm")) + kFrames * sanitizerBytesPerFrame + ResourceBounds::slackBytes());
  const auto* set = dynamic_cast<const SharedImageSet*>(items[0]);
  ASSERT_EQ(set->size(), kFrames);
  EXPECT_NEAR(set->timestamp(kFrames - 1), 0.01 * (kFrames - 1), 1e-9);
}

/// 200,000 RLE fragments of two bytes for one frame: refused after one walk of the fragments.
TEST_F(HostileStructureTest, RleFragmentsFarBeyondTheFramesAreRefusedQuickly) {
  auto image = makeImage({.frames = 1, .width = 1, .height = 1});
  auto* fragments = new DcmPixelSequence(DCM_PixelSequenceTag);
  fragments->insert(new DcmPixelItem(DCM_PixelItemTag));  // the offset table
  const Uint8 bytes[2] = {0, 0};
  for (int i = 0; i < 200000; ++i) {
    auto* fragment = new DcmPixelItem(DCM_PixelItemTag);
    fragment->putUint8Array(bytes, 2);
    fragments->insert(fragment);
  }
  auto* pixelData = new DcmPixelData(DCM_PixelData);
  pixelData->putOriginalRepresentation(EXS_RLELossless, nullptr, fragments);
  image->getDataset()->insert(pixelData, true);
  ASSERT_TRUE(image->saveFile(path("rle.dcm").c_str(), EXS_RLELossless).good());

  const ResourceBounds bounds;
  EXPECT_THAT(loadError(path("rle.dcm")), HasSubstr("the RLE pixel data holds 200000 fragments for 1 frames"));
  bounds.expectWithin(fs::file_size(path("rle.dcm")));
}

/// 200,000 top-level elements are kept with the set in one walk.
TEST_F(HostileStructureTest, HundredsOfThousandsOfTopLevelElementsAreStoredInLinearTime) {
  constexpr int kElements = 200000;
  auto image = makeImage({.frames = 1, .width = 8, .height = 6});
  for (int i = 0; i < kElements; ++i) {
    const DcmTag tag(static_cast<Uint16>(0x0009 + 2 * (i / 0xF000)), static_cast<Uint16>(0x1000 + i % 0xF000), EVR_LO);
    image->getDataset()->insert(new DcmLongString(tag));
  }
  writeFile(*image, path("elements.dcm"));

  const ResourceBounds bounds;
  const OwningDataList items = Loader().load(path("elements.dcm"));
  EXPECT_LE(bounds.processorSeconds(), ResourceBounds::slackSeconds());
  const auto* tags = dynamic_cast<const SharedImageSet*>(items[0])->components().get<TagStoreDataComponent>();
  ASSERT_NE(tags, nullptr);
  EXPECT_GT(tags->datasets().at(0)->card(), static_cast<unsigned long>(kElements));
}

TEST_F(HostileStructureTest, AFolderOrFifoIsRefusedAsSuchNotAsMissing) {
  fs::create_directories(path("folder.dcm"));
  ASSERT_EQ(::mkfifo(path("pipe.dcm").c_str(), 0600), 0);
  EXPECT_THAT(loadError(path("folder.dcm")), HasSubstr("'" + path("folder.dcm") + "': it is a folder, not a regular file"));
  EXPECT_THAT(loadError(path("pipe.dcm")), HasSubstr("'" + path("pipe.dcm") + "': it is a FIFO (named pipe)"));
  EXPECT_THAT(loadError(path("missing.dcm")), HasSubstr("'" + path("missing.dcm") + "': no such file"));
}

}  // namespace
}  // namespace Velkaron::Dicom
