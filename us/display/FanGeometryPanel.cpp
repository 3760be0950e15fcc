/*
 * Keeps the fan of one image set the same in three places: the editor widget, a draggable fan in a
 * 2D view and an outline in a 3D view. createDrawings() builds both drawings from the set's
 * geometry, the show functions put them into the views or take them out, and updateGeometry()
 * copies a changed geometry into whatever exists. The views are given plain pointers to drawings
 * owned here, so a drawing has to leave its view before it is replaced or destroyed; the two shown
 * flags record whether a view holds it.
 */
#include "us/display/FanGeometryPanel.h"

#include "us/display/FrameGeometryWidget.h"
#include "us/display/SweepDisplayDataController.h"
#include "us/display/ui_SweepProperties.h"
#include "us/geometry/FrameGeometry.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/scanconversion/GlFanGeometry.h"
#include "us/scanconversion/InteractiveFanAnnotation.h"

#include "sdk/gui/Controller.h"
#include "sdk/gui/Dialogs.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/SharedImageSet.h"

#include <QMenu>
#include <QPushButton>
#include <QSignalBlocker>

#include <exception>

namespace Velkaron::US {

FanGeometryPanel::FanGeometryPanel(Controller& panel, ManipulatorListener& listener, FrameGeometryWidget& editor,
                                       SharedImageSet& set)
  : m_panel(panel), m_listener(listener), m_editor(editor), m_set(set) {}

// The drawings are taken out while the members that own them still exist; otherwise the views
// would keep pointers to deleted objects. The redraw then clears the fan from the screen.
FanGeometryPanel::~FanGeometryPanel() {
  showAnnotation(false);
  showOutline3D(false);
  m_panel.updateDisplay();
}

FrameGeometry* FanGeometryPanel::geometry() const { return getFrameGeometryMetadata(m_set).frameGeometry(); }

// Looked up again on each call and null without a main window or display, so callers have to check
// the result.
ImageView2D* FanGeometryPanel::view2D() const {
  const MainWindowBase* window = m_panel.mainWindowBase();
  return window && window->display() ? window->display()->view2D(0) : nullptr;
}

GlView* FanGeometryPanel::view3D() const {
  const MainWindowBase* window = m_panel.mainWindowBase();
  return window && window->display() ? window->display()->view3D(0) : nullptr;
}

void FanGeometryPanel::createDrawings() {
  const FrameGeometry* current = geometry();
  if (!current)
    return;
  // Read before hiding, because hiding clears both flags and the new drawings are to be as visible
  // as the old ones.
  const bool annotationWasShown = m_annotationShown;
  const bool outlineWasShown = m_outlineShown;
  showAnnotation(false);
  showOutline3D(false);
  m_annotation = std::make_unique<InteractiveFanAnnotation>(new GlFanGeometry(*current));
  m_outline3D = std::make_unique<GlFanGeometry>(*current);
  // Only the outline is placed at the set's pose; the 2D fan gets no matrix.
  m_outline3D->setMatrix(m_set.matrix());
  showAnnotation(annotationWasShown);
  showOutline3D(outlineWasShown);
}

void FanGeometryPanel::showAnnotation(bool show) {
  if (!m_annotation)
    return;
  // The listener follows `show` before the view is looked up, so it is attached or detached even
  // when there is no 2D view.
  if (show)
    m_annotation->typedManipulator()->addListener(&m_listener);
  else
    m_annotation->typedManipulator()->removeListener(&m_listener);
  ImageView2D* view = view2D();
  // Without a view the flag stays as it is, so a later call with the same value can still take
  // effect.
  if (!view || show == m_annotationShown)
    return;
  if (show)
    view->addInteractiveObject(m_annotation.get());
  else
    view->removeInteractiveObject(m_annotation.get());
  m_annotationShown = show;
}

void FanGeometryPanel::showOutline3D(bool show) {
  GlView* view = view3D();
  if (!m_outline3D || !view || show == m_outlineShown)
    return;
  if (show)
    view->addObject(m_outline3D.get());
  else
    view->removeObject(m_outline3D.get());
  m_outlineShown = show;
}

void FanGeometryPanel::followFramePose() {
  if (m_outline3D) {
    m_outline3D->setMatrix(m_set.matrix());
    m_panel.updateDisplay();
  }
}

void FanGeometryPanel::updateGeometry() {
  if (const FrameGeometry* current = geometry()) {
    if (m_annotation)
      m_annotation->typedObject()->updatePoints(*current);
    if (m_outline3D)
      m_outline3D->updatePoints(*current);
    // Setting the geometry could make the editor signal a change, which would come back as if the
    // user had edited it. The editor gets its own copy.
    const QSignalBlocker blocker(&m_editor);
    m_editor.setFrameGeometry(current->clone());
  }
  // Runs even when the set has no geometry; the drawings then keep their last points.
  refreshSweepDisplay();
  m_panel.updateDisplay();
}

void FanGeometryPanel::refreshSweepDisplay() const {
  if (!m_panel.mainWindowBase())
    return;
  // The cast gives null both for a panel that is not open and for a controller of another type.
  if (auto* display =
        dynamic_cast<SweepDisplayDataController*>(m_panel.mainWindowBase()->controller("Ultrasound;Sweep Display")))
    display->onSelectionChanged();
}

void FanGeometryPanel::buildForm(QWidget& widget, const std::function<void()>& maskFan,
                                 const std::function<void()>& maskZero) {
  // A second call changes nothing: the first widget and the first callbacks stay in use.
  if (m_form)
    return;
  m_form = std::make_unique<Ui_SweepProperties>();
  m_form->setupUi(&widget);
  // The menu is a child of `widget`, which deletes it; m_maskMenu only refers to it.
  m_maskMenu = new QMenu(&widget);
  m_maskMenu->setToolTipsVisible(true);
  QAction* mask = m_maskMenu->addAction(QObject::tr("Add/Remove Fan Mask"), &m_panel, maskFan);
  mask->setToolTip(QObject::tr("Add dedicated fan mask to sweep"));
  QAction* zero = m_maskMenu->addAction(QObject::tr("Set Outside Pixels to Zero"), &m_panel, maskZero);
  zero->setToolTip(QObject::tr("Set all pixels outside the fan to 0, and ensure that all inside pixels are at least 1"));
  m_form->pushButtonFanMask->setMenu(m_maskMenu);
}

QPushButton* FanGeometryPanel::initializeButton() const { return m_form ? m_form->pushButtonInitialize : nullptr; }

QPushButton* FanGeometryPanel::cropButton() const { return m_form ? m_form->pushButtonFanCrop : nullptr; }

bool FanGeometryPanel::guarded(const char* logCategory, const QString& what, const std::function<void()>& step,
                                 GeometryOnFailure onFailure) {
  FrameGeometryMetadata& metadata = getFrameGeometryMetadata(m_set);
  const FrameGeometry* before = metadata.frameGeometry();
  // Copied before the step runs, as the step may replace the geometry or change it in place.
  std::unique_ptr<FrameGeometry> saved = before && onFailure == RestoreGeometry ? before->clone() : nullptr;
  const auto stepPuttingTheGeometryBack = [&] {
    try {
      step();
    } catch (const std::exception&) {
      if (saved) {
        // Put the geometry back without its change signal: refreshing the drawings is what
        // may have failed, and they still show the geometry they had. The editor is told.
        metadata.signalGeometryChanged.block();
        // The set gets a second copy because `saved` itself is handed to the editor below.
        metadata.setFrameGeometry(saved->clone());
        metadata.signalGeometryChanged.unblock();
        const QSignalBlocker blocker(&m_editor);
        m_editor.setFrameGeometry(std::move(saved));
      }
      // Thrown on so that runReportingErrors() can report the failure; the restoring above happens
      // first.
      throw;
    }
  };
  return Dialogs::runReportingErrors(&m_panel, m_panel.title(), logCategory, stepPuttingTheGeometryBack, what);
}

}  // namespace Velkaron::US
