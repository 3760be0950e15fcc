/*
 * Checks that Flags combines, masks, tests and clears the bits of an enum, including the top bit
 * of its unsigned type and a flag of value zero.
 */
#include "sdk/core/Flags.h"

#include <gtest/gtest.h>

using namespace Velkaron;

namespace {
enum class Option : unsigned { None = 0, Copy = 1, Deep = 2, Share = 4, High = 1u << 31 };
}

TEST(Flags, CombineTestAndSet) {
  Flags<Option> f;
  EXPECT_EQ(f.value(), 0u);
  EXPECT_FALSE(f);
  f |= Option::Copy;
  Flags<Option> g = f | Option::Share | Option::High;
  // Copy, Share and High are 1 + 4 + 2^31.
  EXPECT_EQ(g.value(), 0x80000005u);
  EXPECT_TRUE(g.test(Option::Share));
  EXPECT_FALSE(g.test(Option::Deep));
  EXPECT_TRUE(bool(g & Option::High));
  EXPECT_FALSE(bool(g & Option::Deep));
  // The mask is 1 | 2, and of these two bits `g` has just the 1.
  EXPECT_EQ(g & (Flags<Option>(Option::Copy) | Option::Deep), Option::Copy);
  g.set(Option::Share, false);
  g.set(Option::Deep);
  EXPECT_EQ(g, Flags<Option>(Option::Copy) | Option::Deep | Option::High);
  EXPECT_TRUE(Flags<Option>().test(Option::None));
  EXPECT_FALSE(g.test(Option::None));  // a zero flag means "nothing set"
}
