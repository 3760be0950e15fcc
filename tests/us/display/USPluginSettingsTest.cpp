/*
 * Checks how the four ultrasound display settings live between objects. A USPluginSettings object
 * starts from the stored block or from defaults, and its destructor writes the values back to
 * GlobalSettings under the class's settings name. The tests therefore end an object's scope before
 * they look at the block or build the next object. The last test covers the labels and choices
 * that configuration() hands to a settings page.
 */
#include "sdk/core/GlobalSettings.h"
#include "sdk/core/ParameterBase.h"
#include "sdk/core/Properties.h"
#include "tests/support/TemporarySettings.h"
#include "us/display/USPluginSettings.h"

#include <gtest/gtest.h>

namespace Velkaron::US {
namespace {

class USPluginSettingsTest : public testing::Test {
protected:
  // Must outlive the settings objects of a test, since their destructors still write to the global
  // settings.
  Velkaron::Test::TemporarySettings temporary;
};

TEST_F(USPluginSettingsTest, DefaultsAreStoredOnDestruction) {
  EXPECT_EQ(USPluginSettings::settingsName(), "Velkaron::US::USPluginSettings");
  {
    USPluginSettings settings;
    EXPECT_EQ(settings.sweep3dRenderMode.value(), SweepDisplayOptions::RenderMode3d::Original);
    EXPECT_EQ(settings.mprLinkMode.value(), 0);
    EXPECT_TRUE(settings.enableScanlineScrolling.value());
    EXPECT_FALSE(settings.rulerOnRightSide.value());
    // Construction alone stores nothing; the block appears when the scope ends.
    EXPECT_FALSE(GlobalSettings::block("Velkaron::US::USPluginSettings"));
  }
  auto block = GlobalSettings::block("Velkaron::US::USPluginSettings");
  ASSERT_TRUE(block);
  EXPECT_EQ(block->paramNames(),
            (std::vector<std::string>{"sweep3dRenderMode", "mprLinkMode", "enableScanlineScrolling", "rulerOnRightSide"}));
  // The fallbacks passed here and below differ from the expected values, so a missing key fails
  // instead of looking like a stored default.
  EXPECT_EQ(block->param<int>("sweep3dRenderMode", -1), 0);
  EXPECT_EQ(block->param<int>("mprLinkMode", -1), 0);
  EXPECT_EQ(block->param<bool>("enableScanlineScrolling", false), true);
  EXPECT_EQ(block->param<bool>("rulerOnRightSide", true), false);
}

TEST_F(USPluginSettingsTest, ChangeSurvivesIntoTheNextObjectAndPartialBlocksKeepDefaults) {
  {
    USPluginSettings settings;
    settings.rulerOnRightSide = true;
  }
  // The temporary reads the stored true and writes it back when it is destroyed at the end of this
  // statement.
  EXPECT_TRUE(USPluginSettings().rulerOnRightSide.value());

  Properties partial("Velkaron::US::USPluginSettings");
  partial.setParam("mprLinkMode", 1);
  // Replaces the stored block as a whole. The earlier rulerOnRightSide = true is gone afterwards,
  // so the new object falls back to false for it.
  GlobalSettings::setBlock(partial);
  USPluginSettings settings;
  EXPECT_EQ(settings.mprLinkMode.value(), 1);
  EXPECT_FALSE(settings.rulerOnRightSide.value());
  EXPECT_TRUE(settings.enableScanlineScrolling.value());
}

TEST_F(USPluginSettingsTest, ConfigurationCarriesLabelsChoicesAndThePageTitle) {
  USPluginSettings settings;
  settings.configuration(nullptr);  // does nothing

  Properties p("page");
  // An attribute already on the page must disappear: configuration() replaces the attribute list
  // rather than adding to it.
  p.setAttribute("stale", "x");
  settings.configuration(&p);
  EXPECT_EQ(p.attributes(), (AttributeList{{"label", "Ultrasound"}}));
  EXPECT_EQ(p.paramCount(), 4u);
  EXPECT_EQ(p.paramAttribute("sweep3dRenderMode", "values"), "Simple, Mask Zero Pixels, Transfer Function");
  EXPECT_EQ(p.paramAttribute("mprLinkMode", "values"), "US Sweep-Centered, Anatomical Plane-Centered");
  EXPECT_EQ(p.paramAttribute("sweep3dRenderMode", "label"), "Sweep Render Mode in 3D View");
  EXPECT_EQ(p.paramAttribute("mprLinkMode", "label"), "Sweep MPR Link Mode");
  EXPECT_EQ(p.paramAttribute("enableScanlineScrolling", "label"), "Enable Scan-line Scrolling");
  EXPECT_EQ(p.paramAttribute("rulerOnRightSide", "label"), "Draw ruler on Right Side");

  // The two settings that offer a list of choices are enumerations; the two booleans keep the
  // default kind.
  EXPECT_EQ(settings.sweep3dRenderMode.kind(), ParameterBase::KindEnumeration);
  EXPECT_EQ(settings.mprLinkMode.kind(), ParameterBase::KindEnumeration);
  EXPECT_EQ(settings.enableScanlineScrolling.kind(), ParameterBase::KindDefault);
  EXPECT_EQ(settings.rulerOnRightSide.kind(), ParameterBase::KindDefault);
}

}  // namespace
}  // namespace Velkaron::US
