#include "app/workstation/HostAlgorithmFactory.h"
#include "app/workstation/HostControllerFactory.h"
#include "app/workstation/WorkstationWindow.h"
#include "sdk/gui/DataController.h"
#include "sdk/gui/Dialogs.h"
#include "sdk/gui/SettingsDialogWidget.h"
#include "sdk/gui/TrackedSharedImageSetProperties.h"
#include "sdk/lib/AlgorithmControllerFactory.h"
#include "sdk/lib/AlgorithmFactory.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/PointCloud.h"
#include "tests/support/TestHelpers.h"
#include "sdk/lib/MetaImageWriter.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gl/DisplayOptions2d.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/WindowLevelWidget.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/VelkaronFile.h"
#include "tests/support/TemporarySettings.h"
#include "tests/support/gui/GuiTest.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>

#include <filesystem>

namespace Velkaron::Testing {
namespace {

// One 8 x 8 frame under the given name. An empty name is allowed: the list test uses it to get an
// item that is named after its file.
std::unique_ptr<SharedImageSet> imageSet(const std::string& name) {
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::make_unique<TypedImage<unsigned char>>(8, 8)));
  set->setName(name);
  return set;
}

/// Accepts any data holding an image set.
class ImageAlgorithm : public Algorithm {
public:
  static bool createCompatible(const DataList& data, Algorithm** out) {
    if (data.getImages().empty())
      return false;
    // With a null `out` the caller only asks whether the data fit, so nothing may be created; the
    // answer is the same either way.
    if (out)
      *out = new ImageAlgorithm;
    return true;
  }
  // Empty because these tests only look at menus and open panels; none of them runs the algorithm.
  void compute() override {}
};

class ImagePanel : public DataController {
public:
  using DataController::DataController;
  static bool createCompatible(const DataList& data, DataController** out) {
    if (data.getImages().empty())
      return false;
    // Unlike the algorithm above, the panel is built on the data it was asked about.
    if (out)
      *out = new ImagePanel(data);
    return true;
  }
};

class PanelFactory : public AlgorithmControllerFactory {
public:
  // The path puts the entry into the same "Testing" menu as the algorithms. Its last part, "Image
  // Panel", is also the name by which the tests find the opened panel.
  PanelFactory() : AlgorithmControllerFactory("Test") { registerDataController<ImagePanel>("Testing;Image Panel"); }
};

class WorkstationWindowTest : public GuiTest {
protected:
  void SetUp() override {
    auto algorithms = std::make_unique<AlgorithmFactory>("Test");
    // All four entries share one class, so they differ only in name, path and attribute. The
    // factory's name and the entry's name make up the id: "Test" and "Tool" give "Test.Tool".
    algorithms->registerAlgorithm<ImageAlgorithm>("Reader", "IO;Testing;Reader");
    algorithms->registerAlgorithm<ImageAlgorithm>("Tool", "Testing;Tool");
    algorithms->registerAlgorithm<ImageAlgorithm>("Base", "Testing;Base", AlgorithmFactory::Attribute::Hidden);
    algorithms->registerAlgorithm<ImageAlgorithm>("New", "Testing;New", AlgorithmFactory::Attribute::Experimental);
    // Passing `this` marks the fixture as the owner. The four factories share that owner, so a
    // single call in TearDown removes them.
    FactoryRegistry::instance().addAlgorithmFactory(std::move(algorithms), this);
    FactoryRegistry::instance().addControllerFactory(std::make_unique<PanelFactory>(), this);
    FactoryRegistry::instance().addAlgorithmFactory(std::make_unique<App::HostAlgorithmFactory>(), this);
    FactoryRegistry::instance().addControllerFactory(std::make_unique<App::HostControllerFactory>(), this);
    // The window is a member and was constructed before SetUp ran, so its menus have to be built
    // again to include the factories added above.
    window.rebuildMenus();
  }
  void TearDown() override {
    // The registry is shared beyond this fixture; factories left in it would turn up in the menus
    // of the next test. The window still exists here, as members are destroyed only after
    // TearDown.
    FactoryRegistry::instance().removeFactoriesOf(this);
    GuiTest::TearDown();
  }

  // Compares the title literally, mnemonic included, so the file menu is asked for as "&File".
  // Gives null when no top menu has that title.
  QMenu* topMenu(const QString& title) {
    for (QAction* action : window.menuBar()->actions())
      if (action->menu() && action->menu()->title() == title)
        return action->menu();
    return nullptr;
  }

  // Declared before the window so that the temporary settings are in place when the window is
  // constructed and outlast it on destruction.
  Velkaron::Test::TemporarySettings settings;
  App::WorkstationWindow window;
};

TEST_F(WorkstationWindowTest, MenusFollowTheMenuPaths) {
  QAction* reader = window.menuAction("IO;Testing;Reader");
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->text(), "Reader");
  QMenu* io = topMenu("IO");
  ASSERT_NE(io, nullptr);
  QMenu* nested = window.menuOf({"IO", "Testing"});
  // A submenu appears in its parent as an action, so the nesting is checked through menuAction()
  // and not through the menu itself.
  EXPECT_TRUE(io->actions().contains(nested->menuAction()));
  EXPECT_TRUE(nested->actions().contains(reader));
  EXPECT_TRUE(window.menuOf({"Testing"})->actions().contains(window.menuAction("Testing;Tool")));

  EXPECT_EQ(window.menuAction("Testing;Base"), nullptr);  // hidden
  ASSERT_NE(window.menuAction("Testing;New"), nullptr);
  // The suffix is added to the shown text only; the entry is still looked up by its plain path.
  EXPECT_EQ(window.menuAction("Testing;New")->text(), "New (experimental)");
  ASSERT_NE(window.menuAction("Testing;Image Panel"), nullptr);  // data controllers too
  ASSERT_NE(window.menuAction("Tracking;Tracking Properties"), nullptr);

  // Building again replaces the menus rather than adding to them.
  const int menus = window.menuBar()->actions().size();
  // The action and menu pointers fetched above are not used after this call, because rebuilding
  // replaces the menus.
  window.rebuildMenus();
  EXPECT_EQ(window.menuBar()->actions().size(), menus);
  // "Reader" is the one entry on this path; a rebuild that appended to the old menu would give 2.
  EXPECT_EQ(window.menuOf({"IO", "Testing"})->actions().size(), 1);
}

TEST_F(WorkstationWindowTest, EntriesAreEnabledForTheDataTheyAcceptAndOpenTheirPanels) {
  // The actions are fetched once, before there are data. The later checks use the same pointers,
  // so they also show that adding data switches existing entries without a rebuild.
  QAction* tool = window.menuAction("Testing;Tool");
  QAction* panel = window.menuAction("Testing;Image Panel");
  QAction* tracking = window.menuAction("Tracking;Tracking Properties");
  EXPECT_FALSE(tool->isEnabled());
  EXPECT_FALSE(panel->isEnabled());

  window.addData(imageSet("frames"));
  EXPECT_TRUE(tool->isEnabled());
  EXPECT_TRUE(panel->isEnabled());
  EXPECT_FALSE(tracking->isEnabled());  // not a tracked set

  tool->trigger();
  EXPECT_NE(window.controller("Test.Tool"), nullptr);
  panel->trigger();
  EXPECT_NE(window.controller("Image Panel"), nullptr);

  auto tracked = std::make_unique<TrackedSharedImageSet>();
  tracked->add(std::make_shared<SharedImage>(std::make_unique<TypedImage<unsigned char>>(4, 4)));
  tracked->addTracking(std::make_unique<TrackingSequence>("t"));
  window.addData(std::move(tracked));
  // The tracked set was added last and is therefore the selected one, which is what turns this
  // entry on.
  EXPECT_TRUE(tracking->isEnabled());
  tracking->trigger();
  EXPECT_NE(dynamic_cast<TrackedSharedImageSetProperties*>(window.controller("Base.TrackedSharedImageSetProperties")),
            nullptr);
}

// A panel asked for by name opens on the data given, in their order (the command line's files);
// one that cannot open says why, in the message box a menu entry shows or to the caller.
TEST_F(WorkstationWindowTest, PanelsOpenOnTheDataGivenOrSayWhyNot) {
  Data* first = window.addData(imageSet("first"));
  Data* second = window.addData(imageSet("second"));
  // Given in the reverse of the order they were added in, so that a panel opened in list order
  // would fail the next check.
  ASSERT_NE(window.openAlgorithmOn("Test.Tool", {second, first}), nullptr);
  EXPECT_EQ(std::vector<Data*>(window.selectedData().begin(), window.selectedData().end()),
            (std::vector<Data*>{second, first}));
  EXPECT_NE(window.openDataControllerOn("Image Panel", {first}), nullptr);

  // Dismisses whatever is asked and records it, so the number of requests tells how many message
  // boxes appeared.
  Dialogs::ScopedResponder responder([](const Dialogs::Request&) { return std::nullopt; });
  // Without an error string to fill, the refusal goes to a message box. The calls further down
  // pass one and get the text there instead.
  EXPECT_EQ(window.openAlgorithmOn("Test.Tool", {}), nullptr);
  ASSERT_EQ(responder.requests().size(), 1u);
  EXPECT_EQ(responder.requests()[0].kind, Dialogs::Kind::Critical);
  EXPECT_EQ(responder.requests()[0].text, "Test.Tool does not accept no data.");

  QString error;
  EXPECT_EQ(window.openAlgorithmOn("Test.Missing", {first}, &error), nullptr);
  EXPECT_EQ(error, "There is no algorithm Test.Missing.");
  // A mistyped id or panel name is answered with the one meant, as on the command line.
  EXPECT_EQ(window.openAlgorithmOn("Test.Tol", {first}, &error), nullptr);
  EXPECT_EQ(error, "There is no algorithm Test.Tol (did you mean Test.Tool?).");
  EXPECT_EQ(window.openDataControllerOn("Image Panle", {first}, &error), nullptr);
  EXPECT_EQ(error, "There is no panel Image Panle (did you mean Image Panel?).");
  EXPECT_EQ(window.openDataControllerOn("Image Panel", {}, &error), nullptr);
  EXPECT_EQ(error, "No panel Image Panel takes no data.");
  // Still the one box from the call without an error string; the four failures after it added
  // none.
  EXPECT_EQ(responder.requests().size(), 1u) << "the caller says it";
}

TEST_F(WorkstationWindowTest, DataListAndSelectionFollowEachOther) {
  Data* first = window.addData(imageSet("first"));
  Data* second = window.addData(imageSet("second"));
  QListWidget* list = window.dataListWidget();
  ASSERT_EQ(list->count(), 2);
  EXPECT_TRUE(list->item(0)->text().startsWith("first"));
  EXPECT_FALSE(list->item(0)->isSelected());
  EXPECT_TRUE(list->item(1)->isSelected());  // what was added last is selected

  // The first item is selected before the second is cleared, so the selection passes through both
  // and is not empty in between.
  list->item(0)->setSelected(true);
  list->item(1)->setSelected(false);
  ASSERT_EQ(window.selectedData().size(), 1u);
  EXPECT_EQ(window.selectedData()[0], first);

  window.setSelectedData({first, second});
  EXPECT_TRUE(list->item(0)->isSelected());
  EXPECT_TRUE(list->item(1)->isSelected());
  window.removeData(first);
  // The remaining item moves up to row 0. `first` must not be used after its removal.
  ASSERT_EQ(list->count(), 1);
  EXPECT_TRUE(list->item(0)->text().startsWith("second"));
}

TEST_F(WorkstationWindowTest, OpeningFilesDirectlyAndThroughTheFileDialog) {
  const std::string path = settings.folder() + "/two.vkf";
  {
    // save() is given plain pointers, so the sets stay owned by this block and are gone before the
    // file is opened.
    auto a = imageSet("a");
    auto b = imageSet("b");
    VelkaronFile(path).save({a.get(), b.get()});
  }
  EXPECT_TRUE(window.openFile(QString::fromStdString(path)));
  ASSERT_EQ(window.data().size(), 2u);
  // The file's second item is the selected one, in line with selecting what was added last.
  EXPECT_EQ(window.selectedData()[0], window.data()[1]);

  QString error;
  // Three ways to fail, each with its own message: a missing file, a file of an unsupported
  // format, and a folder.
  EXPECT_FALSE(window.openFile("/no/such/file.vkf", &error));
  EXPECT_EQ(error, "cannot read '/no/such/file.vkf': no such file");
  const std::string notes = settings.folder() + "/notes.txt";
  Velkaron::Test::writeTextFile(notes, "a note");
  EXPECT_FALSE(window.openFile(QString::fromStdString(notes), &error));
  EXPECT_TRUE(error.contains("unsupported input format"));
  EXPECT_FALSE(window.openFile(QString::fromStdString(settings.folder()), &error));
  EXPECT_TRUE(error.endsWith("': it is a folder, not a data file")) << error.toStdString();

  Dialogs::ScopedResponder responder([&](const Dialogs::Request& request) -> std::optional<Dialogs::Answer> {
    if (request.kind == Dialogs::Kind::OpenFile)
      return QString::fromStdString(path);
    return std::nullopt;
  });
  window.openFileDialog();
  ASSERT_EQ(responder.requests().size(), 1u);
  EXPECT_TRUE(responder.requests()[0].filter.contains("*.vkf"));
  // Opening the same file again adds its items a second time: 2 + 2 = 4.
  EXPECT_EQ(window.data().size(), 4u);
  EXPECT_FALSE(window.openFile("/no/such/file.vkf"));  // reported in a message box
  ASSERT_EQ(responder.requests().size(), 2u);
  EXPECT_EQ(responder.requests()[1].kind, Dialogs::Kind::Critical);
}

// An unnamed volume. Callers pass three different sizes, so that mixed-up axes show in the list
// text or in a file read back.
std::unique_ptr<SharedImageSet> volume(int width, int height, int slices) {
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::make_unique<TypedImage<unsigned char>>(width, height, slices)));
  return set;
}

TEST_F(WorkstationWindowTest, ListNamesItemsAfterTheirFileAndVolumesBySize) {
  const std::string path = settings.folder() + "/liver.vkf";
  {
    // Two frames and no name: the list has to take the name from the file and count the frames.
    auto frames = imageSet("");
    frames->add(std::make_shared<SharedImage>(std::make_unique<TypedImage<unsigned char>>(8, 8)));
    auto named = volume(12, 10, 7);
    named->setName("phantom");
    auto single = imageSet("still");
    // The unnamed volume is a temporary. It lives until the end of this whole statement, so its
    // pointer stays valid while save() runs.
    VelkaronFile(path).save({frames.get(), volume(4, 5, 6).get(), named.get(), single.get()});
  }
  ASSERT_TRUE(window.openFile(QString::fromStdString(path)));
  QListWidget* list = window.dataListWidget();
  ASSERT_EQ(list->count(), 4);
  EXPECT_EQ(list->item(0)->text(), "liver  [2 frames]");
  // Both unnamed items fall back to "liver", and the second gets a number to tell them apart.
  // Named items keep their own name.
  EXPECT_EQ(list->item(1)->text(), "liver (2)  [4 x 5 x 6]");
  EXPECT_EQ(list->item(2)->text(), "phantom  [12 x 10 x 7]");
  EXPECT_EQ(list->item(3)->text(), "still  [1 frame]");
  auto cloud = std::make_unique<PointCloud>(std::vector<Eigen::Vector3d>(3, Eigen::Vector3d::Zero()));
  cloud->setName("bone points");
  window.addData(std::move(cloud));
  ASSERT_EQ(list->count(), 5);
  EXPECT_EQ(list->item(4)->text(), "bone points  [3 points]");
}

// A CT in HU written without a Modality line opens as an image of no modality, over its whole
// range; the data list's "Modality" menu makes it a CT, and the views show it in the
// soft-tissue window from then on.
TEST_F(WorkstationWindowTest, TheDataListsMenuGivesAnImageItsModality) {
  const std::string path = settings.folder() + "/abdomen.mha";
  {
    auto image = std::make_unique<TypedImage<int16_t>>(6, 4, 3);
    for (int z = 0; z < 3; ++z)
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x)
          image->at(x, y, z) = x < 2 ? -1000 : 60;
    // No modality is set on this set, which is the case the test needs: the file must read back as
    // None.
    SharedImageSet untold;
    untold.add(std::make_shared<SharedImage>(std::move(image)));
    MetaImageWriter(path).write(untold);
  }
  ASSERT_TRUE(window.openFile(QString::fromStdString(path)));
  auto* ct = window.data().getImage();
  ASSERT_NE(ct, nullptr);
  EXPECT_EQ(ct->modality(), Data::Modality::None);
  window.setSelectedData({ct});
  ImageView2D* axial = window.display()->viewSlice(0);
  ASSERT_NE(axial, nullptr);
  // The voxels are -1000 or 60, so the whole range is 60 - (-1000) = 1060 wide.
  EXPECT_DOUBLE_EQ(axial->displayOptions(ct).window(), 1060.0);

  auto modalityAction = [&](const QString& name) -> QAction* {
    // A new menu is built on each call and destroyed on return, so its check marks show the
    // modality at the time of the call. Null comes back when there is no menu or no such entry.
    std::unique_ptr<QMenu> menu(window.createDataMenu(ct));
    for (QAction* entry : menu ? menu->actions() : QList<QAction*>())
      if (entry->menu() && entry->text() == "Modality")
        for (QAction* action : entry->menu()->actions())
          if (action->text() == name) {
            action->setParent(&window);  // outlives the menu for the test to look at
            return action;
          }
    return nullptr;
  };
  QAction* none = modalityAction("None");
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(none->isChecked());
  QAction* asCt = modalityAction("CT");
  ASSERT_NE(asCt, nullptr);
  asCt->trigger();
  EXPECT_EQ(ct->modality(), Data::Modality::CT);
  for (int i = 0; i < 3; ++i) {
    // Window 400 around level 40 spans -160 to 240: the voxels of 60 lie inside it, those of -1000
    // below.
    EXPECT_DOUBLE_EQ(window.display()->viewSlice(i)->displayOptions(ct).window(), 400.0);
    EXPECT_DOUBLE_EQ(window.display()->viewSlice(i)->displayOptions(ct).level(), 40.0);
  }
  EXPECT_EQ(window.windowLevelWidget()->presets()->currentText(), "Soft tissue (W 400, L 40)");
  // Asked for again instead of reusing `asCt`, which belongs to a menu built while the modality
  // was still None.
  EXPECT_TRUE(modalityAction("CT")->isChecked());
  // Only images have a modality to give.
  EXPECT_FALSE(window.setModality(nullptr, Data::Modality::CT));
}

// A file the session loaded is replaced only by a selection holding data loaded from it (its
// save in place); other data saved onto it would lose what it held.
TEST_F(WorkstationWindowTest, SaveAsReplacesALoadedFileOnlyWithItsOwnData) {
  const std::string first = settings.folder() + "/first.mha", second = settings.folder() + "/second.mha";
  window.addData(volume(9, 8, 7));
  QString error;
  // Neither file has been loaded yet, so both saves go through; the rule applies only from the
  // openFile calls on.
  ASSERT_TRUE(window.saveSelection(QString::fromStdString(first), &error)) << error.toStdString();
  ASSERT_TRUE(window.saveSelection(QString::fromStdString(second), &error)) << error.toStdString();
  ASSERT_TRUE(window.openFile(QString::fromStdString(first)));
  // Newly opened data are appended, so the last item is the one read from the first file.
  Data* loaded = window.data()[window.data().size() - 1];
  ASSERT_TRUE(window.openFile(QString::fromStdString(second)));
  const std::string secondBefore = Velkaron::Test::readTextFile(second);

  // The selection comes from the first file only. Saving it onto the second is refused although
  // both files were written from the same volume.
  window.setSelectedData(DataList({loaded}));
  EXPECT_FALSE(window.saveSelection(QString::fromStdString(second), &error));
  EXPECT_TRUE(error.contains("it is a file this session loaded (named by Save As)")) << error.toStdString();
  // The refusal must come before anything is written, so the content is compared and not just the
  // return value.
  EXPECT_EQ(Velkaron::Test::readTextFile(second), secondBefore);
  EXPECT_TRUE(window.saveSelection(QString::fromStdString(first), &error)) << error.toStdString();
}

TEST_F(WorkstationWindowTest, SaveAsWritesTheSelectionAsTheCommandLineDoes) {
  QAction* saveAs = nullptr;
  // Found by its shown text, ampersand included, since this entry belongs to the window's own
  // "File" menu and has no registered path.
  for (QAction* action : topMenu("&File")->actions())
    if (action->text() == "Save &As...")
      saveAs = action;
  ASSERT_NE(saveAs, nullptr);
  EXPECT_FALSE(saveAs->isEnabled()) << "nothing selected";
  QString error;
  EXPECT_FALSE(window.saveSelection(QString::fromStdString(settings.folder() + "/none.vkf"), &error));
  EXPECT_TRUE(error.contains("Select")) << error.toStdString();

  window.addData(volume(9, 8, 7));
  EXPECT_TRUE(saveAs->isEnabled());
  const std::string mha = settings.folder() + "/out.mha";
  EXPECT_TRUE(window.saveSelection(QString::fromStdString(mha), &error)) << error.toStdString();
  ASSERT_TRUE(window.openFile(QString::fromStdString(mha)));
  const auto* reread = dynamic_cast<SharedImageSet*>(window.data()[window.data().size() - 1]);
  ASSERT_NE(reread, nullptr);
  EXPECT_EQ(reread->get(0)->descriptor().dimensions(), Eigen::Vector3i(9, 8, 7));

  // The command line's refusals reach the user as they are.
  EXPECT_FALSE(window.saveSelection(QString::fromStdString(settings.folder() + "/out.txt"), &error));
  EXPECT_TRUE(error.contains("unsupported output format")) << error.toStdString();
  // The selection is now the volume just read back, which is an image and no mesh.
  EXPECT_FALSE(window.saveSelection(QString::fromStdString(settings.folder() + "/out.obj"), &error));
  EXPECT_TRUE(error.contains("an OBJ file holds one mesh")) << error.toStdString();

  // Through the menu: the dialog offers the writable types and the file is written.
  const std::string vkf = settings.folder() + "/chosen.vkf";
  Dialogs::ScopedResponder responder([&](const Dialogs::Request& request) -> std::optional<Dialogs::Answer> {
    if (request.kind == Dialogs::Kind::SaveFile)
      return QString::fromStdString(vkf);
    return std::nullopt;
  });
  saveAs->trigger();
  // Exactly one request also means that the save succeeded quietly; an error box would have been a
  // second one.
  ASSERT_EQ(responder.requests().size(), 1u);
  for (const char* type : {"*.vkf", "*.mha", "*.dcm", "*.obj"})
    EXPECT_TRUE(responder.requests()[0].filter.contains(type)) << type;
  EXPECT_TRUE(std::filesystem::exists(vkf));
}

TEST_F(WorkstationWindowTest, APanelTallerThanTheWindowScrollsInsteadOfGrowingIt) {
  window.addData(imageSet("frames"));
  window.resize(1600, 1000);
  window.show();
  window.menuAction("Testing;Image Panel")->trigger();
  auto* panel = window.controller("Image Panel");
  ASSERT_NE(panel, nullptr);
  // Three times the window's height, so the panel cannot fit without scrolling.
  panel->setMinimumHeight(3000);
  // Layout changes are delivered as posted events; without this the sizes below would still be the
  // old ones.
  QApplication::processEvents();
  // The minimum is checked as well as the height, because a minimum above 1000 would force the
  // window to grow.
  EXPECT_LT(window.minimumSizeHint().height(), 1000);
  EXPECT_LE(window.height(), 1000);
  // A scroll area puts its widget inside a viewport, so the area is the panel's grandparent.
  auto* scroller = qobject_cast<QScrollArea*>(panel->parentWidget()->parentWidget());
  ASSERT_NE(scroller, nullptr) << "the panel sits in a scroll area";
  EXPECT_TRUE(scroller->verticalScrollBar()->maximum() > 0);
}

TEST_F(WorkstationWindowTest, SettingsOpenTheSettingsDialog) {
  // Set inside the responder while the dialog exists and checked after showSettings() has
  // returned.
  bool isSettingsDialog = false;
  Dialogs::ScopedResponder responder([&](const Dialogs::Request& request) -> std::optional<Dialogs::Answer> {
    // The dialog lives only while it is asked about.
    isSettingsDialog = qobject_cast<SettingsDialogWidget*>(request.dialog) != nullptr;
    return std::nullopt;
  });
  window.showSettings();
  ASSERT_EQ(responder.requests().size(), 1u);
  EXPECT_EQ(responder.requests()[0].kind, Dialogs::Kind::Dialog);
  EXPECT_TRUE(isSettingsDialog);
}

}  // namespace
}  // namespace Velkaron::Testing
