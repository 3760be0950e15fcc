/*
 * Checks the conversion of typed values to text and back, and the property block that holds named
 * parameters, attributes and nested blocks. Conversion has to be lossless, and text that does not
 * fit the type yields an empty result, not a partial value. The block tests build on this: a
 * parameter can be read as another type only if its text converts. They also fix the order of
 * entries, the ownership of sub-blocks and the independence of copies.
 */
#include "sdk/core/Properties.h"

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <cmath>
#include <cstring>
#include <limits>

using namespace Velkaron;

TEST(PropertyValue, DoublesReadBackExactly) {
  // The extremes of the type: the largest and smallest finite values, the smallest subnormal, both
  // infinities, and fractions with no exact binary form.
  const double values[] = {0.1,
                           1.0 / 3.0,
                           1e-300,
                           -0.0,
                           std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::lowest(),
                           std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::epsilon(),
                           123456789.123456789,
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  for (double v : values) {
    std::string text = PropertyValue<double>::toText(v);
    auto back = PropertyValue<double>::fromText(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(std::memcmp(&v, &*back, sizeof v), 0) << text;  // bit-exact, so -0.0 keeps its sign
  }
  EXPECT_EQ(PropertyValue<double>::toText(0.1), "0.1");  // shortest form, not 0.10000000000000001
  // NaN compares unequal even to itself and may change its bits, so it is tested apart from the
  // list.
  EXPECT_TRUE(std::isnan(*PropertyValue<double>::fromText(PropertyValue<double>::toText(std::nan("")))));
  EXPECT_EQ(*PropertyValue<float>::fromText(PropertyValue<float>::toText(0.1f)), 0.1f);
}

TEST(PropertyValue, NumberTextIsParsedStrictly) {
  // Blanks around the number and a single plus sign are accepted.
  EXPECT_EQ(PropertyValue<int>::fromText(" 42 "), 42);
  EXPECT_EQ(PropertyValue<int>::fromText("+7"), 7);
  EXPECT_EQ(PropertyValue<double>::fromText("1e3"), 1000.0);
  // The whole text must be a number of the requested type: "1e3" is refused for an int although a
  // double reads it as 1000, and "4x" does not give 4.
  for (const char* bad : {"", " ", "4x", "1.5", "1e3", "--1", "+-1", "0x10"})
    EXPECT_FALSE(PropertyValue<int>::fromText(bad)) << bad;
  EXPECT_FALSE(PropertyValue<double>::fromText("1.5.2"));
  EXPECT_FALSE(PropertyValue<unsigned>::fromText("-1"));  // no wrap-around
  EXPECT_FALSE(PropertyValue<short>::fromText("70000"));  // out of range for the type
  EXPECT_FALSE(PropertyValue<unsigned char>::fromText("256"));
}

TEST(PropertyValue, BooleansReadDigitsAndWords) {
  EXPECT_EQ(PropertyValue<bool>::toText(true), "1");
  EXPECT_EQ(PropertyValue<bool>::fromText("true"), true);
  EXPECT_EQ(PropertyValue<bool>::fromText("false"), false);
  EXPECT_EQ(PropertyValue<bool>::fromText("0"), false);
  EXPECT_FALSE(PropertyValue<bool>::fromText("2"));
  EXPECT_FALSE(PropertyValue<bool>::fromText("yes"));
}

TEST(PropertyValue, StringListsKeepEveryElement) {
  using L = std::vector<std::string>;
  // The pairs that are easily confused: no element against one empty element, which becomes a lone
  // line break, and a real line break against a backslash followed by n. The latter needs the
  // backslash itself to be escaped.
  const L cases[] = {{}, {""}, {"", ""}, {"a", "b c"}, {"two\nlines", "back\\slash", "\\n literal"}, {"x", ""}};
  for (const L& list : cases) {
    auto back = PropertyValue<L>::fromText(PropertyValue<L>::toText(list));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, list) << PropertyValue<L>::toText(list);
  }
  EXPECT_EQ(PropertyValue<L>::toText({"a", "b"}), "a\nb\n");  // one element per line
  EXPECT_EQ(*PropertyValue<L>::fromText("a\nb"), (L{"a", "b"}));  // last line without a break
}

TEST(PropertyValue, VectorsAndMatrices) {
  Eigen::Matrix<double, 2, 3> m;
  m << 1, 2, 3, 4, 5, 0.1;
  // Eigen stores this matrix column by column, so writing its memory in order would give 1 4 2 5 3
  // 0.1.
  EXPECT_EQ(PropertyValue<decltype(m)>::toText(m), "1 2 3 4 5 0.1");  // row by row
  // A line break separates numbers just as a blank does.
  EXPECT_EQ(*PropertyValue<decltype(m)>::fromText("1 2 3\n4 5 0.1"), m);
  // A fixed-size type needs exactly its number of values, while the vector of int below takes as
  // many as there are.
  EXPECT_FALSE(PropertyValue<Eigen::Vector3d>::fromText("1 2"));
  EXPECT_FALSE(PropertyValue<Eigen::Vector3d>::fromText("1 2 x"));
  EXPECT_EQ(*PropertyValue<std::vector<int>>::fromText(" 3  -4 "), (std::vector<int>{3, -4}));
}

TEST(Properties, ParametersKeepOrderAndReplaceInPlace) {
  Properties p("Block");
  p.setParam("b", 1);
  p.setParam("a", 2.5);
  // Setting b again changes its value but not its place, so the names stay b, a.
  p.setParam("b", 3);
  EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(p.param<int>("b"), 3);
  EXPECT_EQ(p.paramType("a"), "double");

  // The 7 is a marker: both failing reads below, of a missing name and of text that is no number,
  // must leave it alone.
  int value = 7;
  EXPECT_FALSE(p.getParam("missing", value));
  p.setParam("text", std::string("not a number"));
  EXPECT_FALSE(p.getParam("text", value));
  EXPECT_EQ(value, 7);  // unchanged on failure
  EXPECT_EQ(p.param<int>("text", -1), -1);

  p.removeParam("b");
  EXPECT_FALSE(p.hasParam("b"));
  // What remains is a and text; the failed read of "missing" did not create it.
  EXPECT_EQ(p.paramCount(), 2u);
}

TEST(Properties, AttributesOfParametersAndBlocks) {
  Properties p;
  p.setParam("mode", 0);
  p.setParamAttribute("mode", "label", "Mode");
  p.setParamAttribute("mode", "values", "A, B");
  // The second label replaces the first in its place, ahead of values.
  p.setParamAttribute("mode", "label", "Render Mode");
  EXPECT_EQ(p.paramAttributes("mode"), (AttributeList{{"label", "Render Mode"}, {"values", "A, B"}}));
  // An attribute needs an existing parameter; a mistyped name is reported and not silently added.
  EXPECT_THROW(p.setParamAttribute("absent", "label", "x"), std::logic_error);

  p.setAttribute("label", "Page");
  p.setAttribute("order", "2");
  p.removeAttribute("order");
  EXPECT_EQ(p.attributes(), (AttributeList{{"label", "Page"}}));
}

TEST(Properties, SubBlocksShareNamesAndCopyDeeply) {
  Properties root("Root");
  // The block belongs to root and the pointer only refers to it. It must stay valid while further
  // blocks are added, as first is used again below.
  Properties* first = root.addSubProperties("Calibration");
  first->setParam("probe", std::string("C5"));
  root.addSubProperties("Other");
  Properties* second = root.addSubProperties("Calibration");
  second->setParam("probe", std::string("L12"));

  // Names may repeat: the single lookup gives the first block of that name, the other gives all of
  // them in the order added.
  EXPECT_EQ(root.subProperties("Calibration"), first);
  EXPECT_EQ(root.subPropertiesAll("Calibration"), (std::vector<Properties*>{first, second}));
  // Adding a null block is allowed and returns null.
  EXPECT_EQ(root.addSubProperties(std::unique_ptr<Properties>()), nullptr);

  Properties copy = root;
  EXPECT_EQ(copy, root);
  // Changes the copy's second Calibration block, found by position because the name alone would
  // give the first.
  copy.subPropertiesAll("Calibration")[1]->setParam("probe", std::string("changed"));
  EXPECT_NE(copy, root);
  EXPECT_EQ(second->param<std::string>("probe"), "L12");  // the copy shares nothing

  // Taking a block hands its ownership to the caller without copying, so first stays valid as long
  // as taken lives, and the lookup by name moves on to second.
  auto taken = root.takeSubProperties(first);
  EXPECT_EQ(taken.get(), first);
  EXPECT_EQ(root.subProperties("Calibration"), second);
  // Removal looks among root's own children, so a block already taken gives false and is not
  // deleted a second time.
  EXPECT_FALSE(root.removeSubProperties(first));  // no longer a child
}
