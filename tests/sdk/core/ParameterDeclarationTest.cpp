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

  // A choice mistyped by name is answered with the nearest one, as every mistyped name is; a
  // number or a word far from all gets the list alone.
  EXPECT_EQ(keyed.problemWith("Bnoe"), "'Bnoe' is not allowed for 'medium' (did you mean Bone?): it takes one of 4 "
                                       "(Water), 17 (Air), 13 (Bone)");
  EXPECT_EQ(keyed.problemWith("Kidney"), "'Kidney' is not allowed for 'medium': it takes one of 4 (Water), 17 (Air), "
                                         "13 (Bone)");

  // Keys that do not name one whole number per choice are not used.
  for (const std::string keys : {"1,2", "1,x,3", "1,2,3,4"}) {
    const ParameterDeclaration broken(choiceBlock("a,b,c", keys, "0"), "medium");
    EXPECT_EQ(broken.choiceKeys(), (std::vector<long long>{0, 1, 2})) << keys;
  }
}

// Numbers are finite unless the declaration says what infinity or NaN means there ("inf",
// "nan"); a declared meaning is listed with what the parameter takes, and a declared NaN stands
// outside the range. Integers and text hold no such numbers.
TEST(ParameterDeclarationTest, NumbersAreFiniteUnlessTheDeclarationGivesInfinityOrNanAMeaning) {
  const auto declared = [](const std::string& type, const std::string& value, const AttributeList& attributes) {
    Properties block;
    block.setParamText("limit", value, type);
    block.setParamAttributes("limit", attributes);
    return ParameterDeclaration(block, "limit");
  };
  const struct {
    const char* type;
    AttributeList attributes;
    const char* text;
    const char* problem;  // empty: taken
  } cases[] = {
    {"double", {}, "nan", "'nan' is not allowed for 'limit': limit must be a finite number"},
    {"double", {{"min", "0"}}, "inf", "'inf' is not allowed for 'limit': limit must be a finite number of at least 0"},
    {"double", {{"min", "0"}, {"max", "9"}}, "nan", "'nan' is not allowed for 'limit': it takes a number from 0 to 9"},
    {"float", {}, "1e39", "'1e39' is not allowed for 'limit': limit must be a finite number"},
    {"float", {}, "1e-50", ""},
    {"vec3", {}, "1 -inf 2", "'1 -inf 2' is not allowed for 'limit': limit must be 3 finite numbers"},
    {"list", {}, "1 nan", "'1 nan' is not allowed for 'limit': limit must be finite numbers separated by blanks"},
    {"double", {{"min", "0"}, {"inf", "no limit"}}, "inf", ""},
    {"double", {{"min", "0"}, {"inf", "no limit"}}, "-inf", "it takes a number of at least 0, or inf (no limit)"},
    {"double", {{"min", "0"}, {"inf", "no limit"}}, "nan", "it takes a number of at least 0, or inf (no limit)"},
    {"double", {{"min", "0"}, {"nan", "automatic"}}, "nan", ""},
    {"double", {}, "1e308", ""},
    {"int", {}, "7", ""},
    {"string", {}, "nan", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.text);
    const std::string problem = declared(c.type, "0", c.attributes).problemWith(c.text);
    if (std::string(c.problem).empty())
      EXPECT_EQ(problem, "");
    else
      EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
  }
  EXPECT_EQ(declared("double", "0", {{"min", "0"}, {"inf", "no limit"}, {"nan", "automatic"}}).allowedValues(),
            "a number of at least 0, or inf (no limit), or nan (automatic)");
}
