/*
 * Covers two lists of data items: one that only points at its items, and one that owns them. The
 * first drops nulls on construction, keeps the order and duplicates, and selects images by kind,
 * modality or class. The second can hand over a single item or all of them, and its items must
 * survive the transfer. In the tests of the first list, the sets are owned by local unique
 * pointers that outlive it.
 */
#include "sdk/lib/DataList.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <gtest/gtest.h>

using namespace Velkaron;

namespace {
// Takes the set as a base pointer so that a tracked set can be filled the same way, then adds
// `frames` images of 2 x 2 x `slices` pixels.
std::unique_ptr<SharedImageSet> makeSet(std::unique_ptr<SharedImageSet> set, Data::Modality modality, int slices,
                                        int frames = 1) {
  set->setModality(modality);
  for (int i = 0; i < frames; ++i)
    set->add(std::make_shared<SharedImage>(std::make_unique<TypedImage<uint8_t>>(2, 2, slices)));
  return set;
}
}  // namespace

TEST(DataList, FiltersImagesByKindAndModality) {
  auto ct = makeSet(std::make_unique<SharedImageSet>(), Data::Modality::CT, 4);
  auto label = makeSet(std::make_unique<SharedImageSet>(), Data::Modality::Label, 4);
  auto sweep = makeSet(std::make_unique<TrackedSharedImageSet>(), Data::Modality::Ultrasound, 1, 3);
  // Two frames of four slices each make this a VolumeSet, so the searches for a single Volume must
  // pass over it.
  auto series = makeSet(std::make_unique<SharedImageSet>(), Data::Modality::None, 4, 2);
  DataList list{ct.get(), nullptr, sweep.get(), label.get(), series.get()};
  ASSERT_EQ(list.size(), 4u) << "null items are not taken";

  using K = Data::Kind;
  using M = Data::Modality;
  EXPECT_EQ(list.getImages().size(), 4u);
  EXPECT_EQ(list.getImages(K::Volume), (std::vector<SharedImageSet*>{ct.get(), label.get()}));
  EXPECT_EQ(list.getImages(K::Volume, M::Label), (std::vector<SharedImageSet*>{label.get()}));
  EXPECT_EQ(list.getImages(K::Any, M::Ultrasound), (std::vector<SharedImageSet*>{sweep.get()}));
  EXPECT_EQ(list.getImage(K::VolumeSet), series.get());
  EXPECT_EQ(list.getImage(K::Volume, M::MRI), nullptr);
  // The numeric values of the enumerators are checked as well: kind 3 with modality 4 has to pick
  // out the sweep.
  EXPECT_EQ(list.getImage(static_cast<K>(3), static_cast<M>(4)), sweep.get());

  EXPECT_EQ(list.getAll<TrackedSharedImageSet>(),
            (std::vector<TrackedSharedImageSet*>{static_cast<TrackedSharedImageSet*>(sweep.get())}));
  EXPECT_EQ(list.getFirst<SharedImageSet>(), ct.get());
  // The null at position 1 was dropped, so the sweep moves up to index 1 and index 4 is past the
  // end.
  EXPECT_EQ(list[1], sweep.get());
  EXPECT_THROW(list[4], std::out_of_range);
}

TEST(DataList, ContainsAndWithoutAnItem) {
  auto a = makeSet(std::make_unique<SharedImageSet>(), Data::Modality::CT, 1);
  auto b = makeSet(std::make_unique<SharedImageSet>(), Data::Modality::CT, 1);
  auto c = makeSet(std::make_unique<SharedImageSet>(), Data::Modality::CT, 1);
  const DataList list{a.get(), b.get(), a.get(), c.get()};
  EXPECT_TRUE(list.contains(b.get()));
  EXPECT_FALSE(list.contains(nullptr));
  const DataList rest = list.without(a.get());
  EXPECT_EQ(std::vector<Data*>(rest.begin(), rest.end()), (std::vector<Data*>{b.get(), c.get()}))
      << "every occurrence goes, the order stays";
  EXPECT_FALSE(rest.contains(a.get()));
  // Nothing matches null, so all four entries remain, the repeated one included.
  EXPECT_EQ(list.without(nullptr).size(), 4u);
}

TEST(OwningDataList, HandsItsItemsOver) {
  OwningDataList owned;
  owned.add(std::make_unique<SharedImageSet>());
  owned.add(nullptr);
  owned.add(std::make_unique<TrackedSharedImageSet>());
  ASSERT_EQ(owned.size(), 2u);
  Data* second = owned[1];
  EXPECT_EQ(owned.asDataList()[1], second);

  bool deleted = false;
  // The signal reports the item's destruction, which tells a real transfer from one that deletes
  // the item on the way.
  second->signalDeleted.connect([&](Data*) { deleted = true; });
  std::unique_ptr<Data> taken = owned.take(1);
  EXPECT_EQ(taken.get(), second);
  EXPECT_EQ(owned.size(), 1u);
  // Only one item is left, so index 1 is now out of range.
  EXPECT_THROW(owned.take(1), std::out_of_range);
  EXPECT_FALSE(deleted);
  // The taken pointer is the sole owner by now, so resetting it destroys the item and fires the
  // signal.
  taken.reset();
  EXPECT_TRUE(deleted);

  auto all = owned.release();
  EXPECT_EQ(all.size(), 1u);
  EXPECT_TRUE(owned.empty());
}
