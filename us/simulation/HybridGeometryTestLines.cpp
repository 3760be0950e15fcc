/*
 * Turns scan line segments into line annotations of a main window. The progress sink leads to the
 * window, whose annotation model takes over each line object, and the pointer it returns is then
 * registered with the chosen views.
 */
#include "us/simulation/HybridGeometryTestLines.h"

#include "sdk/gui/AnnotationModel.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/GlLine.h"
#include "sdk/gui/GlView.h"
#include "sdk/gui/InteractiveObject.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/Manipulator.h"

#include <memory>

namespace Velkaron::US {

bool HybridGeometryTestLines::add(const Progress* sink, Data* parent, const std::vector<Segment>& segments) {
  MainWindowBase* window = MainWindowBase::ofProgress(sink);
  if (!window)
    return false;
  DisplayWidgetMulti* display = window->display();
  std::vector<GlView*> views;
  if (display) {
    views = display->dataViews(parent);
    // When no view is reported for the parent, the lines go to all views of the display instead.
    if (views.empty())
      views = display->views();
  }
  for (const Segment& segment : segments) {
    auto* line = new GlLine();
    line->setName("Geometry test scan line");
    line->setColor(Eigen::Vector3d(1.0, 0.8, 0.0));
    line->setPoints({segment.first, segment.second});
    // Shown, not edited: no manipulator.
    InteractiveObject* added =
        window->annotationModel().add(std::make_unique<InteractiveObject>(line, nullptr, true), parent);
    for (GlView* view : views)
      if (view)
        view->addInteractiveObject(added);
  }
  // Without a display the annotations are still added and the result is still true.
  if (display)
    display->updateViews();
  return true;
}

}  // namespace Velkaron::US
