/*
 * Checks how a sweep's display options get their first values, and how they are copied, compared,
 * assigned, stored and loaded. On the first lookup through the sweep's components, three older
 * property keys and the stored 3D render mode feed into the new options; later lookups return that
 * same component unchanged. The remaining tests work on free-standing options objects, apart from
 * the last, which loads the component by name after the plugin's initialisation.
 */
#include "sdk/core/Properties.h"
#include "sdk/lib/DataComponentFactory.h"
#include "tests/support/TemporarySettings.h"
#include "us/display/SweepDisplayOptions.h"
#include "us/plugin/USPlugin.h"
#include "us/display/USPluginSettings.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace Velkaron::US {
namespace {

using RenderMode3d = SweepDisplayOptions::RenderMode3d;

class SweepDisplayOptionsTest : public testing::Test {
protected:
  // Options created after this call start with the given mode, while existing ones keep theirs, so
  // the place of the call within a test matters.
  static void storeRenderModeSetting(RenderMode3d mode) {
    USPluginSettings settings;
    settings.sweep3dRenderMode = mode;
  }

  Velkaron::Test::TemporarySettings temporary;
};

struct LegacyKeysCase {
  const char* name;
  // Empty means that the key is absent from the sweep, which differs from a key present with the
  // value false.
  std::optional<bool> linkMPR, hide3D, rulerVisible;
  // A single expectation serves both showInMPR and showIn3d, because hide3D decides the two
  // together: true there means false for both.
  bool expectLinkMPR, expectShown, expectRuler;
};

// GoogleTest finds this function by its argument type and prints the case's name on a failure
// instead of the raw bytes of the struct.
void PrintTo(const LegacyKeysCase& c, std::ostream* out) { *out << c.name; }

class SweepDisplayOptionsLegacyKeys : public SweepDisplayOptionsTest,
                                      public testing::WithParamInterface<LegacyKeysCase> {};

TEST_P(SweepDisplayOptionsLegacyKeys, FirstLookupReadsThem) {
  const LegacyKeysCase& c = GetParam();
  storeRenderModeSetting(RenderMode3d::MaskZeroImagePixels);
  UltrasoundSweep sweep;
  // Absent keys are left unset rather than written as false. For rulerVisible this matters:
  // without the key the ruler shows, with false it does not.
  if (c.linkMPR)
    sweep.properties().setParam("linkMPR", *c.linkMPR);
  if (c.hide3D)
    sweep.properties().setParam("hide3D", *c.hide3D);
  if (c.rulerVisible)
    sweep.properties().setParam("rulerVisible", *c.rulerVisible);

  // The setting and the keys must be in place by now, since this lookup creates the component and
  // reads them.
  auto* options = sweep.components().getOrCreate<SweepDisplayOptions>(sweep);
  ASSERT_TRUE(options);
  EXPECT_EQ(options->linkMPR.value(), c.expectLinkMPR);
  EXPECT_EQ(options->showInMPR.value(), c.expectShown);
  EXPECT_EQ(options->showIn3d.value(), c.expectShown);
  EXPECT_EQ(options->rulerVisible.value(), c.expectRuler);
  EXPECT_EQ(options->renderMode3d.value(), RenderMode3d::MaskZeroImagePixels);
  // The setting changes the starting value only; the parameter's default stays Original.
  EXPECT_EQ(options->renderMode3d.defaultValue(), RenderMode3d::Original);
}

// The names become part of the test names, so they must be unique and free of spaces. In "All",
// the three keys set to true give linked, not shown and a visible ruler, as hide3D is the one that
// is inverted.
INSTANTIATE_TEST_SUITE_P(Keys, SweepDisplayOptionsLegacyKeys,
                         testing::Values(LegacyKeysCase{"None", {}, {}, {}, false, true, true},
                                         LegacyKeysCase{"Hidden", {}, true, {}, false, false, true},
                                         LegacyKeysCase{"NotHidden", {}, false, {}, false, true, true},
                                         LegacyKeysCase{"LinkedNoRuler", true, {}, false, true, true, false},
                                         LegacyKeysCase{"All", true, true, true, true, false, true}),
                         [](const testing::TestParamInfo<LegacyKeysCase>& info) { return info.param.name; });

TEST_F(SweepDisplayOptionsTest, SecondLookupReturnsTheSameComponentWithoutRereadingKeys) {
  UltrasoundSweep sweep;
  auto* first = sweep.components().getOrCreate<SweepDisplayOptions>(sweep);
  first->showIn3d = false;
  // Both keys contradict the component's current values. Reading them again would turn showIn3d
  // and linkMPR to true, and the checks below would fail.
  sweep.properties().setParam("hide3D", false);
  sweep.properties().setParam("linkMPR", true);
  EXPECT_EQ(sweep.components().getOrCreate<SweepDisplayOptions>(sweep), first);
  EXPECT_FALSE(first->showIn3d.value());
  EXPECT_FALSE(first->linkMPR.value());
}

TEST_F(SweepDisplayOptionsTest, CopiesKeepTheirModeWhateverTheSetting) {
  SweepDisplayOptions original;
  original.renderMode3d = RenderMode3d::TransferFunction;
  original.rulerVisible = false;
  // Stored between setting up the original and copying it: a copy that started from the setting
  // would come out as Original instead of TransferFunction.
  storeRenderModeSetting(RenderMode3d::Original);

  const SweepDisplayOptions copy(original);
  EXPECT_EQ(copy.renderMode3d.value(), RenderMode3d::TransferFunction);
  EXPECT_TRUE(copy == original);
  const auto clone = original.clone();
  EXPECT_TRUE(clone->equals(original));
  EXPECT_TRUE(original.equals(*clone));
  EXPECT_EQ(clone->id(), "SweepDisplayOptions");
  // Copies register their own parameters, in table order.
  ASSERT_EQ(copy.parameters().size(), 5u);
  // Compares addresses: the entry must point to the copy's own member, not to that of the object
  // it was copied from.
  EXPECT_EQ(copy.parameter("renderMode3d"), &copy.renderMode3d);
}

TEST_F(SweepDisplayOptionsTest, EqualityCoversEveryValue) {
  const SweepDisplayOptions base;
  // A fresh copy per round differs from the base in one value, so a comparison that forgets a
  // value fails with its number. A sixth option needs a new case and a higher limit here.
  for (int changed = 0; changed < 5; ++changed) {
    SweepDisplayOptions other(base);
    switch (changed) {
      case 0: other.linkMPR = true; break;
      case 1: other.showInMPR = false; break;
      case 2: other.showIn3d = false; break;
      case 3: other.renderMode3d = RenderMode3d::TransferFunction; break;
      default: other.rulerVisible = false; break;
    }
    EXPECT_FALSE(other == base) << "value " << changed;
    EXPECT_FALSE(other.equals(base)) << "value " << changed;
  }
}

TEST_F(SweepDisplayOptionsTest, AssignmentSignalsOnlyTheValuesThatChange) {
  SweepDisplayOptions target;
  // Copied from the target, so the first assignment finds no difference and must emit nothing.
  SweepDisplayOptions source(target);
  std::string changes;
  target.linkMPR.signalChanged.connect([&] { changes += "link "; });
  target.showInMPR.signalChanged.connect([&] { changes += "mpr "; });
  target.showIn3d.signalChanged.connect([&] { changes += "3d "; });
  target.renderMode3d.signalChanged.connect([&] { changes += "mode "; });
  target.rulerVisible.signalChanged.connect([&] { changes += "ruler "; });

  target.assign(source);
  EXPECT_EQ(changes, "");
  source.showIn3d = false;
  source.rulerVisible = false;
  target.assign(source);
  // The string also fixes the order of the signals, with showIn3d before rulerVisible.
  EXPECT_EQ(changes, "3d ruler ");
  EXPECT_TRUE(target == source);
}

TEST_F(SweepDisplayOptionsTest, ConfigurationStoresTheFiveKeysAndRestoresThosePresent) {
  SweepDisplayOptions options;
  options.linkMPR = true;
  options.renderMode3d = RenderMode3d::TransferFunction;
  Properties stored("SweepDisplayOptions");
  options.configuration(&stored);
  EXPECT_EQ(stored.paramNames(),
            (std::vector<std::string>{"linkMPR", "showInMPR", "showIn3d", "renderMode3d", "rulerVisible"}));
  // The mode is stored as a number, TransferFunction as 2. The fallback -1 is no mode, so a
  // missing key cannot pass for a stored one.
  EXPECT_EQ(stored.param<int>("renderMode3d", -1), 2);

  Properties partial("SweepDisplayOptions");
  partial.setParam("renderMode3d", 1);
  // Starts with linkMPR true, which the partial configuration does not mention. Falling back to
  // the default for absent keys would make it false.
  SweepDisplayOptions restored(options);
  restored.configure(&partial);
  EXPECT_EQ(restored.renderMode3d.value(), RenderMode3d::MaskZeroImagePixels);
  EXPECT_TRUE(restored.linkMPR.value());
}

TEST_F(SweepDisplayOptionsTest, PluginRegistersTheComponentForLoading) {
  USPlugin plugin;
  // Has to run before the factory is asked, as the test expects the plugin to be what makes the
  // name known there.
  plugin.init();
  auto restored = DataComponentFactory::instance().create("SweepDisplayOptions");
  ASSERT_TRUE(restored);
  EXPECT_TRUE(dynamic_cast<SweepDisplayOptions*>(restored.get()));
}

}  // namespace
}  // namespace Velkaron::US
