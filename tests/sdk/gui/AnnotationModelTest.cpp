/*
 * Follows two annotations on two data sets through a main window's annotation model, from being
 * added to being removed. Connected handlers record the signals, and the recorded order is
 * compared with the calls made.
 */
#include "sdk/gui/AnnotationModel.h"
#include "sdk/gui/GlLine.h"
#include "sdk/gui/GlPoint.h"
#include "sdk/gui/InteractiveObject.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/Manipulator.h"
#include "tests/sdk/gui/TestAlgorithms.h"
#include "tests/support/gui/GuiTest.h"

#include <gtest/gtest.h>

using namespace Velkaron;

namespace {

using AnnotationModelTest = Velkaron::Testing::GuiTest;

}  // namespace

// Annotations are tied to their data set, announced when added and before they go, and go
// with their data set when it leaves the main window's data model; point changes are signalled.
TEST_F(AnnotationModelTest, AnnotationsFollowTheirDataSet) {
  MainWindowBase window;
  Data* first = window.addData(Velkaron::Testing::makeImageSet("first"));
  Data* second = window.addData(Velkaron::Testing::makeImageSet("second"));
  AnnotationModel& model = window.annotationModel();
  // The handlers append to these, so they show both which objects were announced and in what
  // order.
  std::vector<InteractiveObject*> added, removing;
  model.signalAnnotationAdded.connect([&](InteractiveObject* o) { added.push_back(o); });
  model.signalAnnotationAboutToBeRemoved.connect([&](InteractiveObject* o) { removing.push_back(o); });

  auto* line = new GlLine();
  int pointChanges = 0;
  // Adds 1 only when the signal names this very line as its sender.
  line->signalPointsChanged.connect([&](const GlPointBasedAnnotation* a) { pointChanges += a == line; });
  // The model takes over the object and hands back a plain pointer, which identifies the
  // annotation in later calls.
  InteractiveObject* onFirst = model.add(std::make_unique<InteractiveObject>(line, nullptr, true), first);
  InteractiveObject* onSecond = model.add(std::make_unique<InteractiveObject>(new GlPoint(), nullptr, true), second);
  // Two points set in one call count as one change.
  line->setPoints({Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 2, 0)});
  EXPECT_EQ(pointChanges, 1);
  EXPECT_EQ(added, (std::vector<InteractiveObject*>{onFirst, onSecond}));
  EXPECT_EQ(model.getParentDataset(onFirst), first);
  EXPECT_EQ(model.getAnnotations(second), std::vector<InteractiveObject*>{onSecond});
  // With no data set given, the annotations of both are returned.
  EXPECT_EQ(model.getAnnotations(nullptr, false).size(), 2u);

  EXPECT_TRUE(window.removeData(first));
  // From here on onFirst serves only as a value to compare and must not be dereferenced, as its
  // annotation has left the model.
  EXPECT_EQ(removing, std::vector<InteractiveObject*>{onFirst});
  EXPECT_TRUE(model.getAnnotations(first).empty());
  EXPECT_TRUE(model.remove(onSecond));
  // The model no longer knows this pointer, so a repeated removal reports false.
  EXPECT_FALSE(model.remove(onSecond));
  EXPECT_TRUE(model.getAnnotations(nullptr, false).empty());
}
