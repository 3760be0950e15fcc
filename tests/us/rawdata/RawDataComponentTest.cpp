#include "tests/us/rawdata/RawDataTestSupport.h"

#include "sdk/core/Properties.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/VelkaronFile.h"
#include "tests/support/TestHelpers.h"
#include "us/rawdata/RawDataComponent.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

using namespace Velkaron;
using namespace Velkaron::US;
using Velkaron::US::Testing::patternedRawSet;

namespace {

/// A component with a 16-bit raw set "A" (type Raw) and a 2-channel float set "B" (type IQ).
RawDataComponent twoSetComponent() {
  RawDataComponent component;
  component.addRawData(patternedRawSet<uint16_t>("A", 3, 8, 6), RawDataComponent::Raw);
  component.addRawData(patternedRawSet<float>("B", 2, 5, 4, 2), RawDataComponent::IQ);
  return component;
}

void expectSameSets(const RawDataComponent& read, const RawDataComponent& written) {
  ASSERT_EQ(read.images.size(), written.images.size());
  EXPECT_EQ(read.types, written.types);
  EXPECT_EQ(read.getNames(), written.getNames());
  EXPECT_TRUE(read == written);
}

}  // namespace

// Writing then reading gives the sets in order with their types, frames and pixels; an empty
// component writes nothing and an empty block reads nothing; sub-block names play no part;
// an undecodable or empty serialization is skipped, and a missing "type" reads as Raw.
TEST(RawDataComponentTest, PropertyBlockRoundTrip) {
  const RawDataComponent written = twoSetComponent();
  Properties block;
  written.configuration(&block);
  ASSERT_EQ(block.allSubProperties().size(), 2u);
  EXPECT_EQ(block.allSubProperties()[0]->name(), "A");

  RawDataComponent read;
  read.configure(&block);
  expectSameSets(read, written);

  block.allSubProperties()[0]->setName("renamed");
  RawDataComponent readRenamed;
  readRenamed.configure(&block);
  expectSameSets(readRenamed, written);

  // Three blocks, the middle one empty, the last without "type", one that is not base64 and
  // one that is base64 but no file.
  Properties damaged;
  written.configuration(&damaged);
  damaged.allSubProperties()[1]->setParam("type", 5);
  Properties* emptyBlock = damaged.addSubProperties("empty");
  emptyBlock->setParam("imageSerialization", std::string());
  damaged.addSubProperties("garbage")->setParam("imageSerialization", std::string("not base64 !"));
  damaged.addSubProperties("notAFile")->setParam("imageSerialization", std::string("Zm9vYmFy"));
  Properties* untyped = damaged.addSubProperties("untyped");
  untyped->setParam("imageSerialization", block.allSubProperties()[1]->param<std::string>("imageSerialization"));
  RawDataComponent partial;
  partial.configure(&damaged);
  ASSERT_EQ(partial.images.size(), 3u);
  EXPECT_EQ(partial.types, (std::vector<RawDataComponent::Type>{RawDataComponent::Raw, RawDataComponent::IQPhase,
                                                                RawDataComponent::Raw}));
  EXPECT_EQ(partial.getNames(), (std::vector<std::string>{"A", "B", "B"}));

  // Reading appends behind what the component holds.
  partial.configure(&block);
  EXPECT_EQ(partial.images.size(), 5u);

  Properties nothing;
  RawDataComponent().configuration(&nothing);
  EXPECT_TRUE(nothing.allSubProperties().empty());
  RawDataComponent stillEmpty;
  stillEmpty.configure(&nothing);
  stillEmpty.configure(nullptr);
  EXPECT_TRUE(stillEmpty.images.empty());
}

// A B-mode set carrying the component goes through a ".vkf" file with its raw sets.
TEST(RawDataComponentTest, TravelsWithItsImageSetThroughAFile) {
  auto& factory = DataComponentFactory::instance();
  const bool registered = factory.registerComponent<RawDataComponent>(RawDataComponent::kId);
  const std::filesystem::path path = std::filesystem::temp_directory_path() / "raw-data-component-test.vkf";
  {
    auto bmode = patternedRawSet<uint8_t>("B-mode", 2, 16, 12);
    bmode->components().add(std::make_unique<RawDataComponent>(twoSetComponent()));
    DataList list;
    list.add(bmode.get());
    VelkaronFile(path.string()).save(list);
  }
  OwningDataList loaded = VelkaronFile(path.string()).load();
  std::filesystem::remove(path);
  if (registered)
    factory.unregisterComponent(RawDataComponent::kId);
  auto bmode = loaded.extractFirstImage();
  ASSERT_TRUE(bmode);
  const auto* component = bmode->components().get<RawDataComponent>();
  ASSERT_TRUE(component);
  expectSameSets(*component, twoSetComponent());
}

// Equality compares frames and pixels, not type codes; the last pixel of the last frame of a
// 16-bit set counts.
TEST(RawDataComponentTest, EqualityTable) {
  const RawDataComponent base = twoSetComponent();
  RawDataComponent otherType = twoSetComponent();
  otherType.types[1] = RawDataComponent::IQPhase;
  RawDataComponent lastPixel = twoSetComponent();
  auto& image = static_cast<TypedImage<uint16_t>&>(*lastPixel.images[0]->mem(2));
  image.at(7, 5) += 1;
  RawDataComponent fewerFrames = twoSetComponent();
  fewerFrames.images[0]->remove(2, 1);
  RawDataComponent oneSet;
  oneSet.addRawData(patternedRawSet<uint16_t>("A", 3, 8, 6), RawDataComponent::Raw);
  RawDataComponent otherSize = oneSet;
  otherSize.addRawData(patternedRawSet<float>("B", 2, 4, 5, 2), RawDataComponent::IQ);

  struct EqualityCase {
    const char* what;
    const RawDataComponent* other;
    bool equal;
  };
  for (const EqualityCase& c : {EqualityCase{"itself", &base, true}, EqualityCase{"type code", &otherType, true},
                                EqualityCase{"last pixel", &lastPixel, false},
                                EqualityCase{"frame count", &fewerFrames, false},
                                EqualityCase{"set count", &oneSet, false},
                                EqualityCase{"descriptor", &otherSize, false}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(base == *c.other, c.equal);
  }
}

// Copies own new sets; self-assignment keeps the sets; addRawData marks the set top-down;
// getImage finds the first of a name.
TEST(RawDataComponentTest, CopiesAreIndependent) {
  auto source = std::make_unique<RawDataComponent>(twoSetComponent());
  const std::unique_ptr<DataComponent> cloned = source->clone();
  const RawDataComponent copied(*source);
  RawDataComponent assigned;
  assigned = *source;
  const SharedImageSet* original = source->images[0].get();
  source.reset();
  for (const RawDataComponent* copy : {static_cast<const RawDataComponent*>(cloned.get()), &copied,
                                       static_cast<const RawDataComponent*>(&assigned)}) {
    ASSERT_EQ(copy->images.size(), 2u);
    EXPECT_NE(copy->images[0].get(), original);
    EXPECT_TRUE(*copy == twoSetComponent());
  }

  RawDataComponent self = twoSetComponent();
  RawDataComponent& alias = self;
  self = alias;
  EXPECT_TRUE(self == twoSetComponent());

  self.addRawData(patternedRawSet<float>("IQ Phase", 1, 3, 3), RawDataComponent::IQPhase);
  self.addRawData(patternedRawSet<float>("IQ Phase", 2, 3, 3), RawDataComponent::IQ);
  EXPECT_EQ(self.types.back(), RawDataComponent::IQ);
  EXPECT_TRUE(self.images.back()->properties().param<bool>("topDown"));
  ASSERT_TRUE(self.getImage("IQ Phase"));
  EXPECT_EQ(self.getImage("IQ Phase")->size(), 1);
  EXPECT_EQ(self.getImage("missing"), nullptr);
  EXPECT_EQ(self.id(), "RawDataComponent");
}
