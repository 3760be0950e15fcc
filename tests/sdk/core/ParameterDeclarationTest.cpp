#include "sdk/core/ParameterBase.h"
#include "sdk/core/ParameterDeclaration.h"
#include "sdk/core/Properties.h"

#include <gtest/gtest.h>

using namespace Velkaron;

namespace {
Properties choiceBlock(const std::string& values, const std::string& keys, const std::string& value) {
  Properties block;
  block.setParam("medium", std::stoi(value));
  block.setParamAttribute("medium", "kind", std::to_string(ParameterBase::KindEnumeration));
  block.setParamAttribute("medium", "values", values);
  if (!keys.empty())
    block.setParamAttribute("medium", "keys", keys);
  return block;
}
}  // namespace

// Choices are split at commas with the blanks around them trimmed; "keys" gives the number
// each choice is stored as, and everything that reads or writes the value follows it.
TEST(ParameterDeclarationTest, ChoicesAreTrimmedAndStoredUnderTheirKeys) {
  const ParameterDeclaration keyed(choiceBlock(" Water ,Air,  Bone", "4, 17,13", "17"), "medium");
  EXPECT_EQ(keyed.choices(), (std::vector<std::string>{"Water", "Air", "Bone"}));
  EXPECT_EQ(keyed.choiceKeys(), (std::vector<long long>{4, 17, 13}));
  EXPECT_EQ(keyed.choiceIndexOfKey(13), 2);
  EXPECT_EQ(keyed.choiceIndexOfKey(1), -1);
  EXPECT_EQ(keyed.storedForm("bone"), "13");
  EXPECT_EQ(keyed.storedForm("4"), "4");
  EXPECT_EQ(keyed.problemWith("13"), "");
  EXPECT_EQ(keyed.problemWith("Air"), "");
  EXPECT_NE(keyed.problemWith("1"), "");  // an index, not a key
  EXPECT_EQ(keyed.allowedValues(), "one of 4 (Water), 17 (Air), 13 (Bone)");

  const ParameterDeclaration plain(choiceBlock("Center,Direction", "", "0"), "medium");
  EXPECT_EQ(plain.choices(), (std::vector<std::string>{"Center", "Direction"}));
  EXPECT_EQ(plain.choiceKeys(), (std::vector<long long>{0, 1}));
  EXPECT_EQ(plain.storedForm("direction"), "1");

  // Keys that do not name one whole number per choice are not used.
  for (const std::string keys : {"1,2", "1,x,3", "1,2,3,4"}) {
    const ParameterDeclaration broken(choiceBlock("a,b,c", keys, "0"), "medium");
    EXPECT_EQ(broken.choiceKeys(), (std::vector<long long>{0, 1, 2})) << keys;
  }
}
