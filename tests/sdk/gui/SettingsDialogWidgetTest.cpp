/*
 * Checks that the settings dialog builds its pages from the shared schema, fills them from the
 * stored settings, and writes them back on OK or Apply but not on Cancel. The fixture describes a
 * sample page with a Configurable and adds it to the schema before a test creates its dialog. The
 * tests then work the page's controls and load the stored block into a fresh object to see what
 * was written. Parameter names tie it together: they name the controls and the stored values
 * alike.
 */
#include "sdk/core/Configurable.h"
#include "sdk/core/GlobalSettings.h"
#include "sdk/core/Parameter.h"
#include "sdk/gui/Dialogs.h"
#include "sdk/gui/PropertiesWidget.h"
#include "sdk/gui/SettingsDialogWidget.h"
#include "sdk/lib/SettingsDialog.h"
#include "tests/support/TemporarySettings.h"
#include "tests/support/gui/GuiTest.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QAbstractButton>

namespace Velkaron::Testing {
namespace {

// Serves both as the page's name in the dialog and as the name of its block in GlobalSettings.
const char* const pageName = "Testing::PageSettings";

/// A settings object shaped like a plug-in's: a choice, a number and two switches.
class PageSettings : public Configurable {
public:
  Parameter<int> renderMode{"renderMode", 0, this};
  Parameter<int> linkMode{"linkMode", 0, this};
  Parameter<bool> scrolling{"scrolling", true, this};
  Parameter<bool> rightSide{"rightSide", false, this};

  PageSettings() {
    renderMode.setLabel("Render Mode");
    renderMode.setKind(8);
    // Split at the commas into the entries of the combo box, without the blanks after them: three
    // entries, with "Mask Zero Pixels" at index 1.
    renderMode.setAttribute("values", "Simple, Mask Zero Pixels, Transfer Function");
    linkMode.setLabel("Link Mode");
    linkMode.setKind(8);
    linkMode.setAttribute("values", "Centred, Anatomical");
    scrolling.setLabel("Scrolling");
    rightSide.setLabel("Right Side");
  }
  // Accepts null and then does nothing. The base writes the parameters, and the label added after
  // it becomes the page's title.
  void configuration(Properties* p) const override {
    if (!p)
      return;
    Configurable::configuration(p);
    p->setAttributes({{"label", "Testing"}});
  }
};

class SettingsDialogWidgetTest : public GuiTest {
protected:
  void SetUp() override {
    // The schema takes ownership of the page; m_page is only a plain pointer, kept so that
    // TearDown can remove it. The PageSettings is a temporary, which is enough because its
    // description is written into the page.
    auto page = std::make_unique<Properties>(pageName);
    PageSettings().configuration(page.get());
    m_page = SettingsDialog::m_customSettingsSchema.addSubProperties(std::move(page));
  }
  void TearDown() override {
    // The schema is static, so a page left in it would show up in the dialogs of later tests.
    SettingsDialog::m_customSettingsSchema.removeSubProperties(m_page);
    GuiTest::TearDown();
  }

  // Searches by name because the schema may hold other pages, so the position is not fixed. Gives
  // -1 if the page is not there.
  int pageIndex(const SettingsDialogWidget& dialog) const {
    for (int i = 0; i < dialog.pageCount(); ++i)
      if (dialog.pageName(i) == pageName)
        return i;
    return -1;
  }

  // As a member it is made before SetUp and destroyed after TearDown, so it spans every settings
  // call of a test.
  Velkaron::Test::TemporarySettings settings;
  Properties* m_page = nullptr;
};

TEST_F(SettingsDialogWidgetTest, PagesComeFromTheSchemaWithTheirControls) {
  SettingsDialogWidget dialog;
  const int index = pageIndex(dialog);
  ASSERT_GE(index, 0);
  EXPECT_EQ(dialog.pageTitle(index), "Testing");
  PropertiesWidget* page = dialog.page(pageName);
  // Looking up by name and by index must lead to the same widget, not to two copies.
  ASSERT_EQ(page, dialog.page(index));
  auto* render = qobject_cast<QComboBox*>(page->control("renderMode"));
  ASSERT_NE(render, nullptr);
  EXPECT_EQ(render->count(), 3);
  EXPECT_EQ(render->itemText(1), "Mask Zero Pixels");
  ASSERT_NE(qobject_cast<QComboBox*>(page->control("linkMode")), nullptr);
  auto* scrolling = qobject_cast<QCheckBox*>(page->control("scrolling"));
  ASSERT_NE(scrolling, nullptr);
  EXPECT_TRUE(scrolling->isChecked());
  ASSERT_NE(qobject_cast<QCheckBox*>(page->control("rightSide")), nullptr);
}

TEST_F(SettingsDialogWidgetTest, StartsFromTheStoredValues) {
  PageSettings stored;
  stored.renderMode = 2;
  stored.scrolling = false;
  // Stored before the dialog is made, because the controls take their values when it is built.
  GlobalSettings::store(pageName, stored);

  SettingsDialogWidget dialog;
  PropertiesWidget* page = dialog.page(pageName);
  EXPECT_EQ(qobject_cast<QComboBox*>(page->control("renderMode"))->currentIndex(), 2);
  EXPECT_FALSE(qobject_cast<QCheckBox*>(page->control("scrolling"))->isChecked());
}

TEST_F(SettingsDialogWidgetTest, OkWritesTheValuesBackAndCancelWritesNothing) {
  Properties extra(pageName);
  // A value the page has no parameter for. OK must merge into the stored block rather than replace
  // it, or this 42 would be lost.
  extra.setParam("newerSetting", 42);
  GlobalSettings::setBlock(extra);
  {
    SettingsDialogWidget dialog;
    qobject_cast<QComboBox*>(dialog.page(pageName)->control("renderMode"))->setCurrentIndex(1);
    qobject_cast<QAbstractButton*>(dialog.page(pageName)->control("rightSide"))->click();
    // Answers in the user's place, so that Dialogs::exec returns without waiting for input. It
    // stops answering at the end of the block, before the second responder is set up.
    Dialogs::ScopedResponder cancel([](const Dialogs::Request&) { return Dialogs::Answer(int(QDialog::Rejected)); });
    EXPECT_EQ(Dialogs::exec(dialog), QDialog::Rejected);
  }
  PageSettings afterCancel;
  GlobalSettings::load(pageName, afterCancel);
  // These are the defaults of a fresh PageSettings: the block holds only the extra value, so load
  // finds nothing to change.
  EXPECT_EQ(afterCancel.renderMode.value(), 0);
  EXPECT_FALSE(afterCancel.rightSide.value());

  SettingsDialogWidget dialog;
  // Makes its changes while exec is running, as a user would. The cast relies on this dialog being
  // the only one executed while the responder is in place.
  Dialogs::ScopedResponder ok([](const Dialogs::Request& request) -> std::optional<Dialogs::Answer> {
    // The test plays the user: choose, tick, press OK.
    auto* settingsDialog = static_cast<SettingsDialogWidget*>(request.dialog);
    qobject_cast<QComboBox*>(settingsDialog->page(pageName)->control("renderMode"))->setCurrentIndex(1);
    qobject_cast<QAbstractButton*>(settingsDialog->page(pageName)->control("rightSide"))->click();
    return Dialogs::Answer(int(QDialog::Accepted));
  });
  EXPECT_EQ(Dialogs::exec(dialog), QDialog::Accepted);
  ASSERT_EQ(ok.requests().size(), 1u);
  EXPECT_EQ(ok.requests()[0].kind, Dialogs::Kind::Dialog);

  PageSettings afterOk;
  GlobalSettings::load(pageName, afterOk);
  EXPECT_EQ(afterOk.renderMode.value(), 1);
  EXPECT_TRUE(afterOk.rightSide.value());
  EXPECT_TRUE(afterOk.scrolling.value());
  EXPECT_EQ(GlobalSettings::block(pageName)->param<int>("newerSetting"), 42);  // kept
}

TEST_F(SettingsDialogWidgetTest, ApplyWritesWithoutClosing) {
  SettingsDialogWidget dialog;
  // Scrolling starts out true, so one click switches it off.
  qobject_cast<QAbstractButton*>(dialog.page(pageName)->control("scrolling"))->click();
  auto* buttons = dialog.findChild<QDialogButtonBox*>();
  qobject_cast<QAbstractButton*>(buttons->button(QDialogButtonBox::Apply))->click();
  PageSettings applied;
  GlobalSettings::load(pageName, applied);
  EXPECT_FALSE(applied.scrolling.value());
  // A QDialog's result starts at 0, and accepting it would have set 1.
  EXPECT_EQ(dialog.result(), 0);
}

}  // namespace
}  // namespace Velkaron::Testing

namespace Velkaron::Testing {
namespace {

/// Options of one loader, shown as a group on a shared page.
class LoaderOptions : public Configurable {
public:
  Parameter<bool> loadExtra{"loadExtra", false, this};
  LoaderOptions() { loadExtra.setLabel("Load Extra"); }
};

TEST_F(SettingsDialogWidgetTest, SubBlocksAreGroupsStoredUnderTheirOwnNames) {
  auto page = std::make_unique<Properties>("Testing::GroupedPage");
  page->setAttribute("label", "Grouped");
  // Each group is filled by its own temporary object, so both have a loadExtra parameter, told
  // apart only by the group's name.
  for (const char* group : {"Loader A", "Loader B"})
    LoaderOptions().configuration(page->addSubProperties(group));
  Properties* added = SettingsDialog::m_customSettingsSchema.addSubProperties(std::move(page));
  LoaderOptions storedB;
  storedB.loadExtra = true;
  // Stored under the group's name, not the page's, which is where the dialog has to look for it.
  GlobalSettings::store("Loader B", storedB);

  {
    SettingsDialogWidget dialog;
    int index = -1;
    for (int i = 0; i < dialog.pageCount(); ++i)
      if (dialog.pageName(i) == "Testing::GroupedPage")
        index = i;
    ASSERT_GE(index, 0);
    EXPECT_EQ(dialog.pageTitle(index), "Grouped");
    EXPECT_EQ(dialog.groupNames(index), (std::vector<std::string>{"Loader A", "Loader B"}));
    // page() also finds a group by its name, so the two equally named controls can be reached
    // separately.
    auto* boxA = qobject_cast<QCheckBox*>(dialog.page("Loader A")->control("loadExtra"));
    auto* boxB = qobject_cast<QCheckBox*>(dialog.page("Loader B")->control("loadExtra"));
    ASSERT_TRUE(boxA && boxB);
    EXPECT_FALSE(boxA->isChecked());
    EXPECT_TRUE(boxB->isChecked()) << "a group starts from its stored block";
    boxA->click();
    dialog.apply();
  }
  // TearDown knows only m_page, so this test takes out its own page.
  SettingsDialog::m_customSettingsSchema.removeSubProperties(added);

  LoaderOptions a, b;
  GlobalSettings::load("Loader A", a);
  GlobalSettings::load("Loader B", b);
  // A was clicked from false to true; B was left alone and must come back from apply with its
  // stored true.
  EXPECT_TRUE(a.loadExtra.value());
  EXPECT_TRUE(b.loadExtra.value());
  EXPECT_FALSE(GlobalSettings::block("Testing::GroupedPage")) << "a page of groups only stores nothing itself";
}

}  // namespace
}  // namespace Velkaron::Testing
