/*
 * Checks Selection as a plain value: a sorted list of frame indices plus a focus index, with -1
 * for no focus. The tests build it from ranges, query it when it is empty, shift it as frames are
 * inserted or removed, and pass it through Properties. The focus is independent of the indices and
 * may lie on a frame that is not selected.
 */
#include "sdk/lib/Selection.h"

#include "sdk/core/Properties.h"

#include <gtest/gtest.h>

using namespace Velkaron;

TEST(Selection, FirstLastSkip) {
  // A skip of 2 means steps of 3: 2, 5, 8. The next would be 11, past the last index of 10, which
  // is inclusive.
  const Selection s = Selection::fromFirstLastSkip(2, 10, 2);
  EXPECT_EQ(s.selectedIndices(), (std::vector<int>{2, 5, 8}));
  EXPECT_EQ(s.size(), 3);
  EXPECT_EQ(s.skip(), 2);
  EXPECT_EQ(s.firstSelected(), 2);
  EXPECT_EQ(s.lastSelected(), 8);
  // The range is the last selected index plus one, not the number of selected frames.
  EXPECT_EQ(s.range(), 9);

  Selection all = Selection::fromAll(4);
  EXPECT_EQ(all.selectedIndices(), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(all.skip(), 0);
  // Raising the skip while keeping first and end thins the selection out.
  all.setFirstLastSkip(all.firstSelected(), all.range() - 1, all.skip() + 1);
  // The call was made with first 0, last 4 - 1 = 3 and skip 1, which leaves 0 and 2.
  EXPECT_EQ(all.selectedIndices(), (std::vector<int>{0, 2}));

  // A first index beyond the last gives an empty selection, not an error.
  EXPECT_TRUE(Selection::fromFirstLastSkip(5, 2, 0).isNone());
  EXPECT_EQ(Selection().firstSelected(), -1);
  EXPECT_EQ(Selection().range(), 0);
}

TEST(Selection, EmptySelectionFollowsThePolicy) {
  Selection s;
  s.setFocus(2);
  EXPECT_TRUE(s.isSelected(0, Selection::NonePolicy::All));
  EXPECT_FALSE(s.isSelected(0, Selection::NonePolicy::Focus));
  EXPECT_TRUE(s.isSelected(2, Selection::NonePolicy::Focus));
  EXPECT_FALSE(s.isSelected(2, Selection::NonePolicy::Empty));
  // Without a policy argument, an empty selection contains nothing, not even the focus.
  EXPECT_FALSE(s.isSelected(2));

  // From here on something is selected, so the policy no longer matters: frame 2 is the focus and
  // still does not count as selected.
  s.setSelected(4, true);
  for (auto policy : {Selection::NonePolicy::All, Selection::NonePolicy::Focus, Selection::NonePolicy::Empty}) {
    EXPECT_TRUE(s.isSelected(4, policy));
    EXPECT_FALSE(s.isSelected(2, policy));
  }
}

TEST(Selection, FollowsInsertedAndRemovedFrames) {
  Selection s({1, 3, 5, 7}, 5);
  // Two frames are inserted at position 2. Index 1 lies before it and stays; 3, 5 and 7 move up by
  // two, and the focus goes from 5 to 7.
  s.framesInserted(2, 2);
  EXPECT_EQ(s.selectedIndices(), (std::vector<int>{1, 5, 7, 9}));
  EXPECT_EQ(s.focus(), 7);

  // Remove frames 5..7 of 10: index 5 and 7 go, 9 moves to 6; the focus was removed and
  // moves to the frame now at the removal position.
  s.framesRemoved(5, 3, 7);
  EXPECT_EQ(s.selectedIndices(), (std::vector<int>{1, 6}));
  EXPECT_EQ(s.focus(), 5);

  Selection last({0}, 3);
  // The arguments are position, count and the number of frames left. Position 3 no longer exists
  // among three frames, so the focus is limited to 2.
  last.framesRemoved(3, 1, 3);
  EXPECT_EQ(last.focus(), 2) << "the focus on a removed last frame moves to the new last frame";
  last.framesRemoved(0, 3, 0);
  EXPECT_EQ(last.focus(), -1);
  EXPECT_TRUE(last.isNone());
}

TEST(Selection, PropertyBlockRoundTripAndPartialBlocks) {
  // The indices are given out of order on purpose; they are read back sorted further down.
  const Selection original(std::vector<int>{7, 1, 3}, 3);
  Properties block("Selection");
  original.configuration(&block);
  Selection copy;
  copy.configure(&block);
  EXPECT_EQ(copy, original);

  // Missing keys keep what is there; unreadable or negative entries do no harm.
  Properties onlyFocus;
  onlyFocus.setParam("focus", 1);
  copy.configure(&onlyFocus);
  EXPECT_EQ(copy.selectedIndices(), (std::vector<int>{1, 3, 7}));
  EXPECT_EQ(copy.focus(), 1);
  Properties odd;
  odd.setParamText("indices", "4 -2 4 0");
  odd.setParamText("focus", "x");
  copy.configure(&odd);
  // The negative entry is dropped, the repeated 4 counts once and the rest is sorted. The
  // unreadable focus leaves the earlier value of 1 in place.
  EXPECT_EQ(copy.selectedIndices(), (std::vector<int>{0, 4}));
  EXPECT_EQ(copy.focus(), 1);
  // A null block changes nothing.
  copy.configure(nullptr);
  EXPECT_EQ(copy.size(), 2);
}
