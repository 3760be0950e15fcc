/*
 * These tests load the ultrasound plug-in object, run init() and check what appears in the
 * process-wide registries: factories, resource repositories, data components, renderers, display
 * handlers and the settings dialog. Destroying the object must take its registrations out again,
 * so many tests put it in an inner block and look at the registries before and after. The
 * migration tests write old values through QSettings, run init() and read the converted render
 * mode from the global settings. Because the registries outlive a single test, the fixture clears
 * the settings page before and after each one.
 */
#include "sdk/core/Log.h"
#include "sdk/core/GlobalSettings.h"
#include "sdk/core/Properties.h"
#include "sdk/core/ResourceRepository.h"
#include "sdk/core/SettingsMigration.h"
#include "sdk/lib/DataComponent.h"
#include "sdk/gl/GlSliceRenderer.h"
#include "sdk/gl/RendererFactory.h"
#include "sdk/gui/DataDisplayHandler.h"
#include "sdk/gui/DataDisplayHandlerFactory.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/PluginAutoRegistrationGuard.h"
#include "sdk/lib/SettingsDialog.h"
#include "tests/support/TemporarySettings.h"
#include "us/plugin/USPlugin.h"
#include "us/display/USPluginSettings.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSettings>
#include <QVariant>

#include <dlfcn.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>

namespace Velkaron::US {
namespace {

// Serves as the name of the dialog page, of the global settings block and of the migration
// version, so all three are looked up with the same string.
const std::string settingsName = "Velkaron::US::USPluginSettings";

// Counts all pages under the name, so a page added twice shows up as 2 instead of hiding behind
// the first match.
size_t settingsPages() {
  return SettingsDialog::m_customSettingsSchema.subPropertiesAll(settingsName).size();
}

// Takes away one page per round until the lookup returns null, which also clears duplicates.
void removeSettingsPages() {
  while (const Properties* page = SettingsDialog::m_customSettingsSchema.subProperties(settingsName))
    SettingsDialog::m_customSettingsSchema.removeSubProperties(page);
}

// Returns nullopt when the block or the parameter is missing, so a mode that was never stored
// can't be mistaken for a stored 0.
std::optional<int> storedRenderMode() {
  auto block = GlobalSettings::block(settingsName);
  int mode = -1;
  if (!block || !block->getParam("sweep3dRenderMode", mode))
    return std::nullopt;
  return mode;
}

// Compares addresses without touching the object, so it may be asked about a repository that has
// already been destroyed.
bool listed(const Resource::Repository* repository) {
  const auto all = Resource::repositories();
  return std::find(all.begin(), all.end(), repository) != all.end();
}

// Isolated global settings and QSettings, and a settings dialog without our page.
class USPluginTest : public testing::Test {
protected:
  // A default-constructed QSettings picks its storage from the organization and application names,
  // so both must be set before a test body creates one. The settings member is constructed before
  // SetUp and destroyed after TearDown, so it covers both.
  void SetUp() override {
    QCoreApplication::setOrganizationName("VelkaronTest");
    QCoreApplication::setApplicationName("USPluginTest");
    removeSettingsPages();
  }
  void TearDown() override { removeSettingsPages(); }

  Velkaron::Test::TemporarySettings settings;
};

TEST_F(USPluginTest, IdentityAndEntryPoints) {
  EXPECT_EQ(velkaronPluginId(), USPlugin::id());
  EXPECT_STREQ(velkaronPluginId(), "Velkaron.US");

  // The entry point returns a raw pointer, and the caller owns the object.
  std::unique_ptr<PluginBase> plugin(velkaronCreatePlugin());
  ASSERT_NE(dynamic_cast<USPlugin*>(plugin.get()), nullptr);
  EXPECT_EQ(plugin->description(), "Plugin for working with 2D and 3D ultrasound images");
  // Compared as a vector, so the order of the dependencies counts too.
  const std::vector<std::string> dependencies = {"Velkaron.Dicom", "Velkaron.Reg", "Velkaron.Seg", "Velkaron.ML"};
  EXPECT_EQ(plugin->dependencies(), dependencies);
  EXPECT_FALSE(plugin->author().empty());

  // The library registered itself when it was loaded.
  const auto ids = PluginAutoRegistrationGuard::loadedPluginIds();
  EXPECT_NE(std::find(ids.begin(), ids.end(), "Velkaron.US"), ids.end());
}

TEST_F(USPluginTest, LibraryKeepsTheMarkerString) {
  Dl_info info{};
  // dladdr reports which binary on disk contains the function's address; that file is then
  // searched for the marker.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&velkaronPluginId), &info), 0);
  std::ifstream file(info.dli_fname, std::ios::binary);
  ASSERT_TRUE(file) << info.dli_fname;
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());

  // The build flags and plug-in version fields are empty, which is why "buildflags=" is followed
  // directly by "|" and the string ends in "=". The length check guards this literal against
  // accidental edits.
  const std::string marker = "__VELKARON_PLUGIN_V2_MAGIC_STRING__|hostversion=4.5.0|buildflags=|pluginversion=";
  ASSERT_EQ(marker.size(), 80u);
  const size_t at = bytes.find(marker);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(bytes[at + marker.size()], '\0');  // nothing after the last "="
}

TEST_F(USPluginTest, InitRegistersFactoryRepositoriesAndOneSettingsPage) {
  auto plugin = std::make_unique<USPlugin>();
  ASSERT_EQ(plugin->init(), 0);

  const auto factories = FactoryRegistry::instance().algorithmFactories();
  EXPECT_EQ(std::count_if(factories.begin(), factories.end(), [](auto* f) { return f->name() == "US"; }), 1);

  // The list is held in a local variable so that the iterators found below belong to the same
  // container and can be compared by position.
  auto repositories = Resource::repositories();
  auto shaders = std::find_if(repositories.begin(), repositories.end(),
                              [](auto* r) { return r->name() == "VelkaronUS"; });
  auto models = std::find_if(repositories.begin(), repositories.end(),
                             [](auto* r) { return r->name() == "VelkaronUSModels"; });
  ASSERT_NE(shaders, repositories.end());
  ASSERT_NE(models, repositories.end());
  EXPECT_LT(shaders, models);  // shaders added first
  // Saved for the checks after the plug-in is gone, when only the addresses may be used.
  const Resource::Repository* shaderRepository = *shaders;
  const Resource::Repository* modelRepository = *models;

  ASSERT_EQ(settingsPages(), 1u);
  const Properties* page = SettingsDialog::m_customSettingsSchema.subProperties(settingsName);
  EXPECT_EQ(page->attributes(), (AttributeList{{"label", "Ultrasound"}}));
  EXPECT_EQ(page->paramNames(),
            (std::vector<std::string>{"sweep3dRenderMode", "mprLinkMode", "enableScanlineScrolling", "rulerOnRightSide"}));

  // A second plug-in object (or a second init) finds the page and adds none.
  {
    // The second object is destroyed at the end of this block while the first is still alive, so
    // its own removals are over before the log capture starts.
    USPlugin second;
    ASSERT_EQ(second.init(), 0);
    EXPECT_EQ(settingsPages(), 1u);
  }

  Log::Capture capture;
  plugin.reset();
  // Collects the last word of each removal message: "Removed resource repository VelkaronUS" gives
  // "VelkaronUS". The log is the evidence for the order, since the list itself shows only the
  // final state.
  std::vector<std::string> removals;
  for (const Log::Entry& e : capture.entries())
    if (e.category == "Core.Resource" && e.message.starts_with("Removed resource repository "))
      removals.push_back(e.message.substr(e.message.rfind(' ') + 1));
  EXPECT_EQ(removals, (std::vector<std::string>{"VelkaronUSModels", "VelkaronUS"}))  // models first
      << "tear-down order";
  EXPECT_FALSE(listed(shaderRepository));
  EXPECT_FALSE(listed(modelRepository));
  const auto remaining = FactoryRegistry::instance().algorithmFactories();
  EXPECT_EQ(std::count_if(remaining.begin(), remaining.end(), [](auto* f) { return f->name() == "US"; }), 0);
}

TEST_F(USPluginTest, InitRegistersTheComponentIdsForTheLifetimeOfThePlugin) {
  // The factory is a singleton, so the reference stays valid after the plug-in in the inner block
  // is destroyed.
  auto& factory = DataComponentFactory::instance();
  {
    USPlugin plugin;
    ASSERT_EQ(plugin.init(), 0);
    for (const char* id : {"UltrasoundMetadata", "FrameGeometryMetadata"}) {
      std::unique_ptr<DataComponent> component = factory.create(id);
      ASSERT_TRUE(component) << id;
      EXPECT_EQ(component->id(), id);
    }
    // Raw data under its id and its older alias: both make the one component.
    for (const char* id : {"RawDataComponent", "UltrasoundRawDataComponent"}) {
      std::unique_ptr<DataComponent> component = factory.create(id);
      ASSERT_TRUE(component) << id;
      // Whichever id was asked for, the component reports the current one.
      EXPECT_EQ(component->id(), "RawDataComponent");
    }
  }
  // The creators live in the plug-in's library: gone with the plug-in.
  EXPECT_FALSE(factory.create("UltrasoundMetadata"));
  EXPECT_FALSE(factory.create("FrameGeometryMetadata"));
  EXPECT_FALSE(factory.create("UltrasoundRawDataComponent"));
}

TEST_F(USPluginTest, InitRegistersTheSweepSliceRendererAndDisplayHandler) {
  // Lives outside the block so that the same sweep can be offered again once the plug-in is gone.
  UltrasoundSweep sweep;
  {
    USPlugin plugin;
    ASSERT_EQ(plugin.init(), 0);
    // Renderer and handlers are declared after the plug-in and so are destroyed before it, while
    // its library objects are still registered.
    const auto renderer = RendererFactory::createRenderer(sweep, true);
    ASSERT_TRUE(renderer);
    EXPECT_EQ(renderer->name(), "Ultrasound Sweep Rendering");
    EXPECT_FALSE(RendererFactory::createRenderer(sweep, false)) << "no renderer off-screen; the image one needs frames";
    EXPECT_EQ(DataDisplayHandlerFactory::ids(), std::vector<std::string>{"Velkaron.SweepDisplayHandler"});
    const auto first = DataDisplayHandlerFactory::create("Velkaron.SweepDisplayHandler");
    const auto second = DataDisplayHandlerFactory::create("Velkaron.SweepDisplayHandler");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get()) << "a new handler each time";
  }
  EXPECT_FALSE(RendererFactory::createRenderer(sweep, true));
  EXPECT_TRUE(DataDisplayHandlerFactory::ids().empty());
}

// Teardown must undo just what init() did. Without init(), entries registered by others have to
// stay, in the same order.
TEST_F(USPluginTest, DestroyWithoutInitTouchesNothing) {
  const auto before = Resource::repositories();
  const size_t factories = FactoryRegistry::instance().algorithmFactories().size();
  { USPlugin plugin; }
  EXPECT_EQ(Resource::repositories(), before);
  EXPECT_EQ(FactoryRegistry::instance().algorithmFactories().size(), factories);
  EXPECT_EQ(settingsPages(), 0u);
}

// An empty optional means that the key is not written at all, which is different from writing 0 or
// false.
struct MigrationCase {
  const char* name;
  std::optional<QVariant> oldMode;  // "Ultrasound/sweep3dRenderMode"
  std::optional<QVariant> mask;     // "Ultrasound/maskZeroPixels"
  int expected;                     // stored sweep3dRenderMode afterwards
};

// GoogleTest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const MigrationCase& c, std::ostream* out) {
  *out << c.name;
}

class USPluginMigrationTest : public USPluginTest, public testing::WithParamInterface<MigrationCase> {};

TEST_P(USPluginMigrationTest, OldRenderSettingsBecomeTheNewRenderMode) {
  const MigrationCase& c = GetParam();
  {
    // The inner block destroys the QSettings object, which writes out pending changes, before
    // init() reads the old values.
    QSettings qt;
    if (c.oldMode)
      qt.setValue("Ultrasound/sweep3dRenderMode", *c.oldMode);
    if (c.mask)
      qt.setValue("Ultrasound/maskZeroPixels", *c.mask);
  }
  USPlugin plugin;
  ASSERT_EQ(plugin.init(), 0);
  // Compared as an optional, so a missing value fails even where 0 is expected.
  EXPECT_EQ(storedRenderMode(), c.expected);
}

// The mask is combined with the mode only when both are usable: mode 0 with the mask on gives 1,
// and mode 1 gives 2 with either mask. Otherwise the old mode is carried over as it is, so 1
// without a mask stays 1 and 5 stays 5. The text "true" counts as a boolean because INI files
// return strings; "maybe" does not.
INSTANTIATE_TEST_SUITE_P(Table, USPluginMigrationTest,
                         testing::Values(MigrationCase{"Mode1MaskOn", 1, true, 2},
                                         MigrationCase{"Mode1MaskOff", 1, false, 2},
                                         MigrationCase{"Mode0MaskOn", 0, true, 1},
                                         MigrationCase{"Mode0MaskOff", 0, false, 0},
                                         MigrationCase{"Mode0MaskOnAsIniText", 0, "true", 1},
                                         MigrationCase{"UnknownModeKeepsMigratedValue", 5, true, 5},
                                         MigrationCase{"OnlyModeKeepsMigratedValue", 1, std::nullopt, 1},
                                         MigrationCase{"MaskNotBooleanKeepsMigratedValue", 0, "maybe", 0},
                                         MigrationCase{"OnlyMaskMigratesNothing", std::nullopt, true, 0}));

TEST_F(USPluginTest, MigrationRunsOnlyOnce) {
  // This object lives through the whole test, so the values have to be flushed with sync() before
  // each init().
  QSettings qt;
  qt.setValue("Ultrasound/sweep3dRenderMode", 0);
  qt.setValue("Ultrasound/maskZeroPixels", true);
  qt.sync();
  {
    USPlugin plugin;
    plugin.init();
  }
  ASSERT_EQ(storedRenderMode(), 1);
  EXPECT_GT(SettingsMigration::version(settingsName), 0);

  // Changed old values are not read again.
  qt.setValue("Ultrasound/sweep3dRenderMode", 1);
  qt.sync();
  // The second run starts without a page, as a fresh process would, so an existing page can't be
  // what holds the migration back.
  removeSettingsPages();
  {
    USPlugin plugin;
    plugin.init();
  }
  EXPECT_EQ(storedRenderMode(), 1);
}

}  // namespace
}  // namespace Velkaron::US
