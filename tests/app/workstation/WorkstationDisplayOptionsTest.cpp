// The display options of a volume are reached from the workstation's 3D view: its context menu
// opens them, an edit changes the rendering, and the window goes when the volume does.
#include "app/workstation/WorkstationWindow.h"
#include "sdk/gl/DisplayOptions2d.h"
#include "sdk/gl/DisplayOptions3d.h"
#include "sdk/gui/DisplayOptions3dWidget.h"
#include "sdk/gui/DisplayOptionsDialog.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/ImageView3D.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/sdk/gui/RenderingGuiTestSupport.h"
#include "tests/support/TemporarySettings.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDoubleSpinBox>
#include <QMenu>
#include <QPointer>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace Velkaron::Testing {
namespace {

/// A 32 x 32 x 32 volume of 1 mm voxels: a bright ball (200) in a dim cube (40).
std::unique_ptr<SharedImageSet> ballVolume() {
  auto image = std::make_unique<TypedImage<unsigned char>>(32, 32, 32);
  for (int z = 0; z < 32; ++z)
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x)
        image->at(x, y, z) = std::hypot(x - 15.5, y - 15.5, z - 15.5) < 10 ? 200 : 40;
  image->setSpacing(Eigen::Vector3d::Ones(), true);
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::move(image)));
  set->setName("ball");
  return set;
}

/// The actions of the context menu the view opens where the user right-clicks.
QList<QAction*> contextMenuActions(QWidget& view) {
  QContextMenuEvent click(QContextMenuEvent::Mouse, view.rect().center(), view.mapToGlobal(view.rect().center()));
  QApplication::sendEvent(&view, &click);
  QMenu* menu = view.findChild<QMenu*>();
  return menu ? menu->actions() : QList<QAction*>();
}

class WorkstationDisplayOptionsTest : public RenderingGuiTest {
protected:
  Velkaron::Test::TemporarySettings settings;
  App::WorkstationWindow window;
};

TEST_F(WorkstationDisplayOptionsTest, TheThreeDViewOpensTheVolumesOptionsAndAnEditChangesTheRendering) {
  auto* volume = static_cast<SharedImageSet*>(window.addData(ballVolume()));
  auto* view = qobject_cast<ImageView3D*>(window.display()->view3D());
  ASSERT_NE(view, nullptr);
  view->resize(160, 120);
  ASSERT_EQ(view->volumes().size(), 1u) << "the 3D view ray-casts the volume";

  const QList<QAction*> actions = contextMenuActions(*view);
  ASSERT_EQ(actions.size(), 1);
  EXPECT_EQ(actions[0]->text(), "Display Options...");
  actions[0]->trigger();

  QPointer<DisplayOptionsDialog> dialog = window.display()->findChild<DisplayOptionsDialog*>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->windowTitle(), "Display Options: ball");
  auto* editor = qobject_cast<DisplayOptions3dWidget*>(dialog->optionsWidget());
  ASSERT_NE(editor, nullptr);
  auto* options = volume->components().get<DisplayOptions3d>();
  EXPECT_EQ(editor->dataOptions(), options);
  EXPECT_EQ(editor->rangeText(), "40 .. 200");

  const QImage before = view->render();
  // The window is the first field: narrowed around the ball's value, the dim cube vanishes.
  auto* windowField = editor->findChild<QDoubleSpinBox*>();
  ASSERT_NE(windowField, nullptr);
  windowField->setValue(10.0);
  EXPECT_DOUBLE_EQ(options->window(), 10.0);
  ASSERT_NE(window.display()->displayOptions2d(volume), nullptr);
  EXPECT_DOUBLE_EQ(window.display()->displayOptions2d(volume)->window(), 10.0) << "one window in 2D and 3D";
  // Set in the 2D views (the toolbar, a drag), the window shows in the editor.
  window.display()->setWindowLevel(volume, 30.0, 120.0);
  EXPECT_DOUBLE_EQ(windowField->value(), 30.0);
  EXPECT_DOUBLE_EQ(options->level(), 120.0);
  windowField->setValue(10.0);
  const QImage after = view->render();
  ASSERT_EQ(before.size(), after.size());
  EXPECT_NE(before, after) << "the edit shows in the 3D view";

  // Asked again, the open window comes to the front instead of a second one.
  contextMenuActions(*view).value(0)->trigger();
  EXPECT_EQ(window.display()->findChildren<DisplayOptionsDialog*>().size(), 1);

  window.removeData(volume);
  EXPECT_TRUE(dialog.isNull()) << "the options of a removed volume close";
}

TEST_F(WorkstationDisplayOptionsTest, AnEmptyThreeDViewOffersNothing) {
  QWidget* view = window.display()->view3D();
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(contextMenuActions(*view).isEmpty());
}

}  // namespace
}  // namespace Velkaron::Testing
