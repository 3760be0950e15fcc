/*
 * Checks that the settings dialog shows the plug-in's preferences page with the stored values and
 * writes edits back on apply. Values travel through the settings store: one USPluginSettings
 * object fills it, the page reads it, and a fresh object reads what apply() wrote. The page schema
 * sits in a static member that outlives a test, so the fixture clears this page from it before and
 * after each one.
 */
#include "sdk/gui/PropertiesWidget.h"
#include "sdk/gui/SettingsDialogWidget.h"
#include "sdk/lib/SettingsDialog.h"
#include "tests/support/TemporarySettings.h"
#include "us/plugin/USPlugin.h"
#include "us/display/USPluginSettings.h"

#include "tests/support/gui/GuiTest.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>

namespace Velkaron::US {
namespace {

void removeSettingsPages() {
  // Looks the name up again after each removal, so several registrations of the same page all go;
  // a null result ends the loop.
  while (const Properties* page = SettingsDialog::m_customSettingsSchema.subProperties(USPluginSettings::settingsName()))
    SettingsDialog::m_customSettingsSchema.removeSubProperties(page);
}

class SettingsPageTest : public Velkaron::Testing::GuiTest {
protected:
  void SetUp() override { removeSettingsPages(); }
  void TearDown() override {
    removeSettingsPages();
    GuiTest::TearDown();
  }
  Velkaron::Test::TemporarySettings settings;
};

int pageIndex(const SettingsDialogWidget& dialog, const std::string& name) {
  for (int i = 0; i < dialog.pageCount(); ++i)
    if (dialog.pageName(i) == name)
      return i;
  return -1;
}

TEST_F(SettingsPageTest, ShowsTheFourPreferencesAndWritesThemBack) {
  {
    // Stored values the page must start from.
    USPluginSettings stored;
    stored.sweep3dRenderMode = SweepDisplayOptions::RenderMode3d::MaskZeroImagePixels;
    stored.rulerOnRightSide = true;
  }
  USPlugin plugin;
  ASSERT_EQ(plugin.init(), 0);

  SettingsDialogWidget dialog;
  const int index = pageIndex(dialog, USPluginSettings::settingsName());
  ASSERT_GE(index, 0);
  EXPECT_EQ(dialog.pageTitle(index), "Ultrasound");
  PropertiesWidget* page = dialog.page(index);
  ASSERT_NE(page, nullptr);

  auto* renderMode = qobject_cast<QComboBox*>(page->control("sweep3dRenderMode"));
  auto* linkMode = qobject_cast<QComboBox*>(page->control("mprLinkMode"));
  auto* scrolling = qobject_cast<QCheckBox*>(page->control("enableScanlineScrolling"));
  auto* ruler = qobject_cast<QCheckBox*>(page->control("rulerOnRightSide"));
  ASSERT_TRUE(renderMode && linkMode && scrolling && ruler);
  EXPECT_EQ(renderMode->count(), 3);
  EXPECT_EQ(renderMode->itemText(2), "Transfer Function");
  EXPECT_EQ(linkMode->itemText(1), "Anatomical Plane-Centered");
  // Position 1 is the stored MaskZeroImagePixels; link mode and scrolling were not stored above,
  // so 0 and checked are their defaults.
  EXPECT_EQ(renderMode->currentIndex(), 1);
  EXPECT_EQ(linkMode->currentIndex(), 0);
  EXPECT_TRUE(scrolling->isChecked());
  EXPECT_TRUE(ruler->isChecked());

  renderMode->setCurrentIndex(2);
  linkMode->setCurrentIndex(1);
  scrolling->setChecked(false);
  ruler->setChecked(false);
  dialog.apply();

  // Built after apply(), so it shows what was stored and not just what the widgets hold.
  const USPluginSettings after;
  EXPECT_EQ(after.sweep3dRenderMode.value(), SweepDisplayOptions::RenderMode3d::TransferFunction);
  EXPECT_EQ(after.mprLinkMode.value(), 1);
  EXPECT_FALSE(after.enableScanlineScrolling.value());
  EXPECT_FALSE(after.rulerOnRightSide.value());
}

}  // namespace
}  // namespace Velkaron::US
