/*
 * Opens the settings dialog with the ultrasound plug-in loaded and checks that its page shows,
 * stores and reloads four preferences. The controls are checked as first shown, then changed while
 * the dialog is being answered as accepted. What was stored is read from the global settings under
 * the page's own name, and a second dialog must start from those values.
 */
#include "sdk/core/GlobalSettings.h"
#include "sdk/gui/Dialogs.h"
#include "sdk/gui/PropertiesWidget.h"
#include "sdk/gui/SettingsDialogWidget.h"
#include "tests/app/workstation/LoadedPluginTest.h"

#include <QCheckBox>
#include <QComboBox>

namespace Velkaron::Testing {
namespace {

const char* const ultrasoundPage = "Velkaron::US::USPluginSettings";

/// The page the ultrasound plug-in adds when the host loads it, in the real dialog.
class PluginSettingsPageTest : public LoadedPluginTest {};

TEST_F(PluginSettingsPageTest, UltrasoundPageShowsTheFourPreferencesAndWritesThemBack) {
  SettingsDialogWidget dialog;
  PropertiesWidget* page = dialog.page(ultrasoundPage);
  ASSERT_NE(page, nullptr);
  int index = -1;
  for (int i = 0; i < dialog.pageCount(); ++i)
    if (dialog.pageName(i) == ultrasoundPage)
      index = i;
  EXPECT_EQ(dialog.pageTitle(index), "Ultrasound");

  auto* renderMode = qobject_cast<QComboBox*>(page->control("sweep3dRenderMode"));
  auto* linkMode = qobject_cast<QComboBox*>(page->control("mprLinkMode"));
  auto* scrolling = qobject_cast<QCheckBox*>(page->control("enableScanlineScrolling"));
  auto* rightSide = qobject_cast<QCheckBox*>(page->control("rulerOnRightSide"));
  ASSERT_TRUE(renderMode && linkMode && scrolling && rightSide);
  EXPECT_EQ(renderMode->count(), 3);
  EXPECT_EQ(renderMode->itemText(2), "Transfer Function");
  EXPECT_EQ(linkMode->itemText(1), "Anatomical Plane-Centered");
  EXPECT_TRUE(scrolling->isChecked());
  EXPECT_FALSE(rightSide->isChecked());

  // The responder has to be in place before the dialog is executed, because it stands in for the
  // user: it edits the controls and then accepts. The two clicks flip the states checked above, so
  // scrolling goes from on to off and the ruler from off to on.
  Dialogs::ScopedResponder user([&](const Dialogs::Request&) -> std::optional<Dialogs::Answer> {
    renderMode->setCurrentIndex(2);
    linkMode->setCurrentIndex(1);
    scrolling->click();
    rightSide->click();
    return Dialogs::Answer(int(QDialog::Accepted));
  });
  ASSERT_EQ(Dialogs::exec(dialog), QDialog::Accepted);
  const auto stored = GlobalSettings::block(ultrasoundPage);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->param<int>("sweep3dRenderMode"), 2);
  EXPECT_EQ(stored->param<int>("mprLinkMode"), 1);
  // The fallback is true, so a preference that was never stored fails here instead of passing as
  // false.
  EXPECT_FALSE(stored->param<bool>("enableScanlineScrolling", true));
  EXPECT_TRUE(stored->param<bool>("rulerOnRightSide"));

  // The next dialog starts from what was stored.
  SettingsDialogWidget again;
  EXPECT_EQ(qobject_cast<QComboBox*>(again.page(ultrasoundPage)->control("sweep3dRenderMode"))->currentIndex(), 2);
  EXPECT_TRUE(qobject_cast<QCheckBox*>(again.page(ultrasoundPage)->control("rulerOnRightSide"))->isChecked());
}

}  // namespace
}  // namespace Velkaron::Testing
