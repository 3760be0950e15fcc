// The name a mistyped word probably meant: what "(did you mean ...?)" offers on a command line.
#include "sdk/core/NearestName.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Velkaron {
namespace {

const std::vector<std::string> kOptions = {"--raw", "--crossing", "--needle", "--bone",
                                           "--ct",  "--cones",    "--labels", "--clip"};

TEST(NearestNameTest, ASlipOfTheKeysIsAnsweredWithTheNameItCameFromAndAFarWordWithNothing) {
  struct Case {
    const char* given;
    const char* meant;  // "" for no suggestion
  };
  const Case cases[] = {
    {"--crosing", "--crossing"},   // a letter left out
    {"--crossnig", "--crossing"},  // two neighbours swapped
    {"--CROSSING", "--crossing"},  // letter case
    {"--nedle", "--needle"},
    {"--label", "--labels"},
    {"--labelss", "--labels"},     // a letter too many
    {"--cd", "--ct"},              // one slip in a short name
    {"--cross", "--crossing"},     // the start of one name only
    {"--xyz", ""},
    {"--verbose", ""},
    {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(NearestName::suggestion(c.given, kOptions), c.meant);
  }
  EXPECT_EQ(NearestName::suggestion("--crosing", {}), "");
  EXPECT_EQ(NearestName::suggestion("--alpha", {"--alpha-one", "--alpha-two"}), "") << "the start of several names";
}

TEST(NearestNameTest, ASwapOfNeighboursIsOneEdit) {
  EXPECT_EQ(NearestName::editDistance("crossnig", "crossing"), 1u);
  EXPECT_EQ(NearestName::editDistance("ab", "ba"), 1u);
  EXPECT_EQ(NearestName::editDistance("abc", "ca"), 3u);  // no edit may touch a swapped pair again
  EXPECT_EQ(NearestName::editDistance("StopDepht", "stopdepth"), 1u);
  EXPECT_EQ(NearestName::editDistance("", "abc"), 3u);
}

}  // namespace
}  // namespace Velkaron
