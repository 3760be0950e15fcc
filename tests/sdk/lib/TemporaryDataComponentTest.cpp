#include "sdk/core/ByteBuffer.h"
#include "sdk/core/Log.h"
#include "sdk/lib/DataComponentList.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TemporaryDataComponent.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/VelkaronFile.h"

#include <gtest/gtest.h>

using namespace Velkaron;

namespace {

class CacheOfTheSet : public TemporaryDataComponent {
public:
  int value = 7;
};

TEST(TemporaryDataComponentTest, IsNeitherCopiedNorStored) {
  SharedImageSet set;
  set.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<unsigned char>>(4, 3)));
  set.components().getOrCreate<CacheOfTheSet>()->value = 9;
  EXPECT_EQ(set.components().get<CacheOfTheSet>()->id(), "(anonymous namespace)::CacheOfTheSet");

  // Copies of the list, and of the set, go without it.
  const DataComponentList copy = set.components();
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(set.clone()->components().get<CacheOfTheSet>(), nullptr);

  // A saved set holds no block for it: loading it back finds nothing unknown to skip.
  ByteBuffer memory;
  VelkaronFile(memory).save({&set});
  Log::Capture capture;
  OwningDataList loaded = VelkaronFile::load(memory);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(capture.count(Log::Warning), 0u);
  const auto* back = dynamic_cast<const SharedImageSet*>(loaded.asDataList()[0]);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->components().empty());
  EXPECT_EQ(set.components().get<CacheOfTheSet>()->value, 9);
}

}  // namespace
