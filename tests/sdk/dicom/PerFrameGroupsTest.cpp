// Files whose frames carry their own functional groups: the loader reads the Per-frame
// Functional Groups Sequence itself, item by item, and must see what DCMTK's tree of it shows.
#include "sdk/dicom/Element.h"
#include "sdk/dicom/Extension.h"
#include "sdk/dicom/IOD_Registry.h"
#include "sdk/dicom/Loader.h"
#include "sdk/dicom/ModuleList.h"
#include "sdk/dicom/PerFrameGroups.h"
#include "sdk/dicom/TagStoreDataComponent.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/sdk/dicom/DicomTestData.h"
#include "tests/support/ResourceBounds.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

namespace Velkaron::Dicom {
namespace {

namespace fs = std::filesystem;
using namespace Velkaron::Test::DicomTestData;
using Velkaron::Test::ResourceBounds;
using testing::HasSubstr;

/// Notes, for the first frame of a data set, the position its module list finds.
class PositionExtension : public Extension {
public:
  explicit PositionExtension(std::vector<std::string>* seen) : m_seen(seen) {}
  std::unique_ptr<Extension> clone() const override { return std::make_unique<PositionExtension>(*this); }
  std::string name() const override { return "position"; }
  std::vector<std::unique_ptr<SharedImageSet>> load(const FrameDescriptor& frame, SharedImageSet&) override {
    if (const std::shared_ptr<ModuleList> modules = frame.isFirstFrameOfDataset() ? frame.modules() : nullptr)
      m_seen->push_back(Element<std::string>(*modules, {0x0020, 0x0032}, Optional, false).value("none"));
    return {};
  }

private:
  std::vector<std::string>* m_seen;
};

struct EncodingCase {
  const char* name;
  E_TransferSyntax syntax;
  E_EncodingType lengths;
};

void PrintTo(const EncodingCase& encoding, std::ostream* out) { *out << encoding.name; }

class PerFrameGroupsTest : public RegistryFolderTest {
protected:
  PerFrameGroupsTest() : RegistryFolderTest("sdk_dicom_per_frame_") {}
  std::string path(const std::string& name) const { return (folder / name).string(); }

  /// Three frames whose groups place them 1.5 mm apart, 0.125 s apart.
  void writeFrames(const std::string& file, E_TransferSyntax syntax, E_EncodingType lengths) {
    auto image = makeImage({.frames = 3, .width = 8, .height = 6});
    addPerFrameGroups(*image->getDataset(), {{1, 2, 0}, {1, 2, 1.5}, {1, 2, 3}}, {0.0, 0.125, 0.25});
    image->getDataset()->putAndInsertString(DCM_SeriesDescription, "after the groups");
    ASSERT_TRUE(image->saveFile(file.c_str(), syntax, lengths).good());
  }
};

class PerFrameEncodingTest : public PerFrameGroupsTest, public testing::WithParamInterface<EncodingCase> {};

/// The loader's own reading of the groups gives what the reading through DCMTK's tree gives:
/// poses, times, spacing, the elements after the sequence, the first frame's module list and
/// the tag store's elements, in every encoding and with defined and undefined lengths.
TEST_P(PerFrameEncodingTest, LoadsLikeTheFullTree) {
  const std::string file = path("frames.dcm");
  writeFrames(file, GetParam().syntax, GetParam().lengths);
  std::vector<std::string> seen;
  ids.push_back(IOD_Registry::registerDefaultExtension(std::make_unique<PositionExtension>(&seen)));

  Loader loader;
  const OwningDataList kept = loader.load(file);
  EXPECT_FALSE(loader.errors().hasErrors());
  const OwningDataList tree = Loader().loadDatasets({Loader::readFile(file)}, file);
  ASSERT_EQ(kept.size(), 1u);
  ASSERT_EQ(tree.size(), 1u);
  const auto& a = dynamic_cast<const SharedImageSet&>(*kept[0]);
  const auto& b = dynamic_cast<const SharedImageSet&>(*tree[0]);
  EXPECT_EQ(a.name(), "after the groups");
  ASSERT_EQ(a.size(), 3);
  ASSERT_EQ(b.size(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a.matrix(i), b.matrix(i)) << "frame " << i;
    EXPECT_EQ(a.timestamp(i), b.timestamp(i)) << "frame " << i;
    EXPECT_EQ(a.descriptor(i).spacing(), b.descriptor(i).spacing()) << "frame " << i;
    EXPECT_EQ(a.mem(i)->valueAsDouble(2, 3, 0, 0), b.mem(i)->valueAsDouble(2, 3, 0, 0)) << "frame " << i;
  }
  EXPECT_DOUBLE_EQ(a.matrix(2)(2, 3) - a.matrix(0)(2, 3), 3.0);
  EXPECT_DOUBLE_EQ(a.timestamp(2), 0.25);
  EXPECT_EQ(a.descriptor(1).spacing().x(), 0.2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_THAT(seen[0], HasSubstr("1.0"));

  // The tag store holds the sequence, whose items are read from the file.
  DcmDataset& keptTags = const_cast<DcmDataset&>(*a.components().get<TagStoreDataComponent>()->datasets().at(0));
  const DcmDataset& treeTags = *b.components().get<TagStoreDataComponent>()->datasets().at(0);
  EXPECT_EQ(keptTags.card(), treeTags.card());
  const PerFrameGroups groups(keptTags);
  ASSERT_EQ(groups.size(), 3u);
  DcmItem* plane = nullptr;
  const std::shared_ptr<DcmItem> last = groups.item(2);
  ASSERT_TRUE(last->findAndGetSequenceItem(DCM_PlanePositionSequence, plane, 0).good());
  EXPECT_EQ(Element<std::vector<double>>(*plane, {0x0020, 0x0032}, Optional, false).value({}),
            (std::vector<double>{1, 2, 3}));
}

INSTANTIATE_TEST_SUITE_P(
  Encodings, PerFrameEncodingTest,
  testing::Values(EncodingCase{"ExplicitUndefinedLengths", EXS_LittleEndianExplicit, EET_UndefinedLength},
                  EncodingCase{"ExplicitDefinedLengths", EXS_LittleEndianExplicit, EET_ExplicitLength},
                  EncodingCase{"ImplicitUndefinedLengths", EXS_LittleEndianImplicit, EET_UndefinedLength},
                  EncodingCase{"ImplicitDefinedLengths", EXS_LittleEndianImplicit, EET_ExplicitLength},
                  EncodingCase{"BigEndianDefinedLengths", EXS_BigEndianExplicit, EET_ExplicitLength},
                  EncodingCase{"Deflated", EXS_DeflatedLittleEndianExplicit, EET_UndefinedLength}),
  [](const testing::TestParamInfo<EncodingCase>& info) { return std::string(info.param.name); });

void put32(std::vector<char>& bytes, size_t at, uint32_t value) {
  for (int k = 0; k < 4; ++k)
    bytes[at + static_cast<size_t>(k)] = static_cast<char>((value >> (8 * k)) & 0xFF);
}

size_t find(const std::vector<char>& bytes, const std::string& pattern, size_t from = 0) {
  const auto at = std::search(bytes.begin() + static_cast<long>(from), bytes.end(), pattern.begin(), pattern.end());
  EXPECT_NE(at, bytes.end()) << "pattern not found";
  return static_cast<size_t>(at - bytes.begin());
}

/// Content Sequences nested `depth` deep, each of undefined length with one item.
std::vector<char> nestedUndefined(int depth) {
  std::vector<char> out;
  const auto add = [&](uint16_t group, uint16_t element) {
    for (uint16_t v : {group, element})
      out.insert(out.end(), {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)});
  };
  for (int k = 0; k < depth; ++k) {
    add(0x0040, 0xA730);
    out.insert(out.end(), {'S', 'Q', 0, 0, '\xff', '\xff', '\xff', '\xff'});
    add(0xFFFE, 0xE000);
    out.insert(out.end(), {'\xff', '\xff', '\xff', '\xff'});
  }
  return out;
}

struct DamageCase {
  const char* name;
  /// Damages the bytes of a file with defined lengths, explicit little endian.
  void (*damage)(std::vector<char>& bytes);
  const char* error;
};

void PrintTo(const DamageCase& damage, std::ostream* out) { *out << damage.name; }

const std::string kSequenceTag("\x00\x52\x30\x92", 4);
const std::string kItemTag("\xfe\xff\x00\xe0", 4);

class PerFrameDamageTest : public PerFrameGroupsTest, public testing::WithParamInterface<DamageCase> {};

/// A sequence the file does not hold whole ends in one error naming the file, within bounds.
TEST_P(PerFrameDamageTest, EndsInOneClearError) {
  const std::string file = path("damaged.dcm");
  writeFrames(file, EXS_LittleEndianExplicit, EET_ExplicitLength);
  std::vector<char> bytes = readBytes(file);
  GetParam().damage(bytes);
  writeBytes(file, bytes);

  const ResourceBounds bounds;
  EXPECT_THAT(loadError(file), HasSubstr("cannot load DICOM file '" + file + "': " + GetParam().error));
  bounds.expectWithin(bytes.size());
}

INSTANTIATE_TEST_SUITE_P(
  Damages, PerFrameDamageTest,
  testing::Values(
    DamageCase{"CutInsideTheSequence",
               [](std::vector<char>& bytes) { bytes.resize(find(bytes, kSequenceTag) + 60); },
               "the Per-frame Functional Groups Sequence runs past the end of the file"},
    DamageCase{"ItemLengthBeyondTheFile",
               [](std::vector<char>& bytes) {
                 put32(bytes, find(bytes, kItemTag, find(bytes, kSequenceTag)) + 4, 0x7FFFFFF0u);
               },
               "the Per-frame Functional Groups Sequence runs past the end of the file"},
    DamageCase{"ItemBeyondTheSequencesEnd",
               [](std::vector<char>& bytes) {
                 // The sequence claims less than its first item.
                 put32(bytes, find(bytes, kSequenceTag) + 8, 16);
               },
               "an item of the Per-frame Functional Groups Sequence runs past the sequence's end"},
    DamageCase{"UndefinedLengthsNestedDeeply",
               [](std::vector<char>& bytes) {
                 // Inside the first item: thousands of sequences, none of them ended.
                 const size_t item = find(bytes, kItemTag, find(bytes, kSequenceTag));
                 put32(bytes, item + 4, 0xFFFFFFFFu);
                 const std::vector<char> nested = nestedUndefined(8000);
                 bytes.insert(bytes.begin() + static_cast<long>(item + 8), nested.begin(), nested.end());
               },
               "sequences are nested deeper than 128 levels"}),
  [](const testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Velkaron::Dicom
