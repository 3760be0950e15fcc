/*
 * Exercises typed parameters alone and then as members of an owner that loads and saves them
 * through a Properties block. Attribute text is parsed first, since labels, kinds and ranges reach
 * a parameter that way. A parameter announces changes through a typed and an untyped signal, and
 * it converts itself to and from text in the block. The owner keeps a list of registered
 * parameters, which configuration() writes out and configure() reads back. The later tests cover
 * that list while parameters come and go, and the refusal of values outside a declared range.
 */
#include "sdk/core/Configurable.h"
#include "sdk/core/Log.h"
#include "sdk/core/Parameter.h"

#include <gtest/gtest.h>

#include <Eigen/Core>

using namespace Velkaron;

TEST(AttributeString, ParsesPairsQuotesAndOddInput) {
  struct Case {
    const char* text;
    AttributeList expected;
  };
  // The comparison covers the order of the pairs as well as their content. A comma inside quotes
  // does not split, a key without a colon gets an empty value, and a repeated key leaves one entry
  // with the last value.
  const Case cases[] = {
    {"label: 'Number of Frames to skip', useroption: r, min: 0, max: 999",
     {{"label", "Number of Frames to skip"}, {"useroption", "r"}, {"min", "0"}, {"max", "999"}}},
    {"values: \"Simple, Mask Zero Pixels, Transfer Function\"",
     {{"values", "Simple, Mask Zero Pixels, Transfer Function"}}},
    {"label: \"It's here\", tip: 'say \"hi\"'", {{"label", "It's here"}, {"tip", "say \"hi\""}}},
    {"label: Don't skip, min: 1", {{"label", "Don't skip"}, {"min", "1"}}},  // apostrophe inside a word
    {"path: C:/data, label: a: b", {{"path", "C:/data"}, {"label", "a: b"}}},  // split at the first colon
    {"  readonly ,, min:0  ", {{"readonly", ""}, {"min", "0"}}},
    {"label: '  padded  '", {{"label", "  padded  "}}},  // quotes keep blanks
    {"label: 'unterminated, still one value", {{"label", "unterminated, still one value"}}},
    {"min: 1, min: 2", {{"min", "2"}}},
    {"", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parseAttributeString(c.text), c.expected) << c.text;
}

TEST(Parameter, EmitsOnlyOnChange) {
  Parameter<double> p("spacing", 1.0);
  int typed = 0, untyped = 0;
  double seen = 0;
  p.signalValueChanged.connect([&](const double& v) {
    ++typed;
    seen = v;
  });
  p.signalChanged.connect([&] { ++untyped; });
  // Setting the value already held is silent, so both counters are still 0 here.
  p.setValue(1.0);
  EXPECT_EQ(typed, 0);
  // Assignment notifies just as setValue() does. Going from 1.0 to 2.5 emits once, and the
  // repeated 2.5 on the next line adds nothing, so the count stays at 1.
  p = 2.5;
  p.setValue(2.5);
  EXPECT_EQ(typed, 1);
  EXPECT_EQ(untyped, 1);
  EXPECT_EQ(seen, 2.5);
  // A reset that alters the value counts as a change: 2.5 goes back to 1.0 and the typed count
  // reaches 2.
  p.resetToDefault();
  EXPECT_EQ(p.value(), 1.0);
  EXPECT_EQ(typed, 2);

  Properties block;
  block.setParam("spacing", 1.0);
  EXPECT_TRUE(p.readFrom(block));  // same value: read, but no change
  EXPECT_EQ(typed, 2);
  // Text that does not convert to a double makes readFrom() return false, and the old value must
  // survive the failed read.
  block.setParam("spacing", std::string("wide"));
  EXPECT_FALSE(p.readFrom(block));
  EXPECT_EQ(p.value(), 1.0);
}

TEST(Parameter, WritesValueLabelKindAndAttributesInOrder) {
  Parameter<int> mode("sweep3dRenderMode", 0);
  mode.setLabel("Sweep Render Mode in 3D View");
  mode.setAttributes("values: 'Simple, Mask Zero Pixels, Transfer Function'");
  mode.setKind(ParameterBase::KindEnumeration);  // set last, still written before "values"
  Properties p;
  mode.writeTo(p);
  EXPECT_EQ(p.paramText("sweep3dRenderMode"), "0");
  EXPECT_EQ(p.paramAttributes("sweep3dRenderMode"),
            (AttributeList{{"label", "Sweep Render Mode in 3D View"},
                           {"kind", "8"},
                           {"values", "Simple, Mask Zero Pixels, Transfer Function"}}));

  Parameter<bool> flag("enable", true);
  // A label or kind given in the attribute string goes to its own field, so attributes() stays
  // empty, while attribute("label") still finds it.
  flag.setAttributes("label: 'Enable it', kind: 8");
  EXPECT_EQ(flag.label(), "Enable it");
  EXPECT_EQ(flag.kind(), 8);
  EXPECT_TRUE(flag.attributes().empty());
  EXPECT_EQ(flag.attribute("label"), "Enable it");
  Properties q;
  Parameter<bool> plain("plain", false);
  plain.writeTo(q);
  EXPECT_TRUE(q.paramAttributes("plain").empty());  // default kind and no label: nothing written
}

namespace {

// Passing "this" registers each member while Settings is being constructed, after its Configurable
// base exists. Members initialize in declaration order, which is the order paramNames() is
// expected to show, so reordering them changes the result.
struct Settings : Configurable {
  enum class Method { Nearest = 0, Linear = 1, Cubic = 2 };
  Parameter<int> frames{"frames", 10, this};
  Parameter<double> spacing{"spacing", 0.5, this};
  Parameter<std::string> name{"name", "sweep", this};
  Parameter<Method> method{"method", Method::Linear, this};
  Parameter<Eigen::Vector3d> offset{"offset", Eigen::Vector3d(1, 2, 3), this};
};

}  // namespace

TEST(Configurable, ConfigurationConfigureAndDefaults) {
  Settings s;
  EXPECT_EQ(s.parameters().size(), 5u);
  EXPECT_EQ(s.parameter("spacing"), &s.spacing);
  EXPECT_EQ(s.parameter("nope"), nullptr);

  s.frames = 3;
  s.method = Settings::Method::Cubic;
  // The vector is later compared exactly after a trip through text. 0.1 would show lost digits,
  // and 1e-300 would become 0 if written with a fixed number of decimals.
  s.offset = Eigen::Vector3d(0.1, -0.0, 1e-300);
  Properties written("S");
  s.configuration(&written);
  EXPECT_EQ(written.paramNames(), (std::vector<std::string>{"frames", "spacing", "name", "method", "offset"}));
  EXPECT_EQ(written.paramText("method"), "2");

  Settings t;
  t.configure(&written);
  EXPECT_EQ(t.frames.value(), 3);
  EXPECT_EQ(t.method.value(), Settings::Method::Cubic);
  EXPECT_EQ(t.offset.value(), s.offset.value());

  // Missing keys and values of the wrong type leave parameters as they are.
  Properties partial;
  partial.setParam("spacing", 2.0);
  partial.setParam("frames", std::string("many"));
  t.configure(&partial);
  EXPECT_EQ(t.spacing.value(), 2.0);
  EXPECT_EQ(t.frames.value(), 3);
  EXPECT_EQ(t.name.value(), "sweep");

  // Both calls must accept a null block without crashing.
  t.configure(nullptr);
  t.configuration(nullptr);
  // Defaults are the values given at construction, so frames goes from 3 to 10 and method from
  // Cubic to Linear.
  t.configureDefaults();
  EXPECT_EQ(t.frames.value(), 10);
  EXPECT_EQ(t.spacing.value(), 0.5);
  EXPECT_EQ(t.method.value(), Settings::Method::Linear);
}

TEST(Configurable, ParametersLeaveTheirOwner) {
  Settings s;
  {
    // The destructor at the end of this block has to take the parameter off the owner's list,
    // which goes from 6 entries back to 5; otherwise the owner would keep a dangling pointer.
    Parameter<int> extra("extra", 1, &s);
    EXPECT_EQ(s.parameters().size(), 6u);
  }
  EXPECT_EQ(s.parameters().size(), 5u);
  EXPECT_EQ(s.parameter("extra"), nullptr);

  // Registered after construction, and outliving its owner.
  auto late = std::make_unique<Parameter<int>>("late", 1);
  {
    Settings owner;
    owner.registerParameter(late.get());
    // Registering the same parameter twice must list it once: 5 members plus this one make 6.
    owner.registerParameter(late.get());
    EXPECT_EQ(owner.parameters().size(), 6u);
  }
  late.reset();  // must not reach the dead owner
}

TEST(Configurable, SlotMayChangeParametersDuringConfigure) {
  Settings s;
  // Declared after s, so it is destroyed first and can still leave the owner's list.
  std::unique_ptr<Parameter<int>> added;
  s.frames.signalChanged.connect([&] {
    // Creating the parameter registers it with s while configure() is still at work, so the list
    // grows during the pass. The check keeps a second signal from replacing it.
    if (!added)
      added = std::make_unique<Parameter<int>>("added", 0, &s);
  });
  Properties p;
  // 4 differs from the default 10, which is what makes the slot run. Spacing is declared after
  // frames and must still be read afterwards.
  p.setParam("frames", 4);
  p.setParam("spacing", 1.5);
  s.configure(&p);
  EXPECT_EQ(s.spacing.value(), 1.5);
  EXPECT_EQ(s.parameters().size(), 6u);
}

// A value outside the declared range never reaches the parameter through configure(): the old
// value stays and one error names the key and the range. Hand-written configure() overrides
// read through acceptedValues() to the same effect.
TEST(Configurable, ConfigureRefusesValuesOutsideTheDeclaredRange) {
  struct Owner : Configurable {
    Parameter<double> spacing{"spacing", 1.0, this};
    Parameter<int> runs{"runs", 2, this};
    Parameter<double> free{"free", 0.0, this};
  } owner;
  owner.spacing.setAttributes("min: 0.25, max: 20");
  owner.runs.setAttributes("min: 0, max: 64");
  const struct {
    const char* key;
    const char* value;
    const char* error;
  } refused[] = {
    {"spacing", "0.02", "'0.02' is not allowed for 'spacing': it takes a number from 0.25 to 20"},
    {"spacing", "nan", "'nan' is not allowed for 'spacing'"},
    {"spacing", "1e308", "'1e308' is not allowed for 'spacing'"},
    {"runs", "2147483647", "'2147483647' is not allowed for 'runs': it takes a whole number from 0 to 64"},
    {"runs", "-1", "'-1' is not allowed for 'runs'"},
  };
  // One owner serves all passes, so a refused value that slipped in would also fail the checks of
  // later passes.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.value);
    Properties p;
    p.setParamText(c.key, c.value);
    p.setParamText("free", "1e308");  // no range declared: taken as it is
    // A new capture for each pass keeps the count at exactly one error per refused value.
    Log::Capture log;
    owner.configure(&p);
    EXPECT_EQ(owner.spacing.value(), 1.0);
    EXPECT_EQ(owner.runs.value(), 2);
    EXPECT_EQ(owner.free.value(), 1e308);
    EXPECT_EQ(log.count(Log::Error), 1u);
    EXPECT_TRUE(log.contains(c.error));
  }
  // Both limits belong to the range: 0.25 is the minimum of spacing and 64 the maximum of runs,
  // and neither logs an error.
  Properties within;
  within.setParamText("spacing", "0.25");
  within.setParamText("runs", "64");
  Log::Capture log;
  owner.configure(&within);
  EXPECT_EQ(owner.spacing.value(), 0.25);
  EXPECT_EQ(owner.runs.value(), 64);
  EXPECT_EQ(log.count(Log::Error), 0u);
}
