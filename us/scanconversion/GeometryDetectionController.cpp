/*
 * Shows the result of a geometry detection in the main window and lets the user hand it to a
 * sweep. A finished run reaches onAlgorithmOutputChanged(), which queues updateFan(); that draws a
 * clone of the detected geometry and shows the debug image. Fan and debug view are created on
 * first need and reused by later runs. Assigning is a separate path that starts at the button and
 * reads the algorithm's latest status and geometry.
 */
#include "us/scanconversion/GeometryDetectionController.h"

#include "sdk/core/Log.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/geometry/FrameGeometry.h"
#include "us/scanconversion/BaseGeometryDetectionAlgorithm.h"
#include "us/scanconversion/GlFanGeometry.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QMetaObject>
#include <QPushButton>

#include <algorithm>
#include <exception>

namespace Velkaron::US {

GeometryDetectionController::GeometryDetectionController(BaseGeometryDetectionAlgorithm* algorithm,
                                                         bool showComputeButton)
  : DefaultAlgorithmController(algorithm, QString(), false, false), m_algorithm(algorithm),
    m_showComputeButton(showComputeButton) {}

GeometryDetectionController::~GeometryDetectionController() {
  // The fan removes itself from its view when deleted; the debug view goes with the display.
  m_fanAnnotation.reset();
  // The QPointer turns null when the view is destroyed elsewhere, so a view that is already gone
  // is not removed again.
  if (m_debugView && mainWindowBase())
    mainWindowBase()->display()->removeView(m_debugView.data());
}

void GeometryDetectionController::init() {
  DefaultAlgorithmController::init();
  hideComputeButton(!m_showComputeButton);
  const DataList& inputs = m_algorithm->factoryInfo().data;
  auto* sweep = dynamic_cast<UltrasoundSweep*>(inputs.getImage());
  if (!sweep)
    return;
  m_assignButton = new QPushButton(tr("Assign Geometry to Sweep"), this);
  m_assignButton->setObjectName("assignGeometryToSweep");
  addBelowCompute(m_assignButton);
  // The handler keeps a plain pointer to the sweep, so the sweep has to outlive the button.
  connect(m_assignButton, &QPushButton::clicked, this, [this, sweep] { assignGeometryToSweep(*sweep); });
}

void GeometryDetectionController::onAlgorithmOutputChanged() {
  // Qt looks the method up by its name at run time: updateFan must stay invokable, and a rename
  // has to change this string too.
  QMetaObject::invokeMethod(this, "updateFan", Qt::QueuedConnection);
}

void GeometryDetectionController::updateFan() {
  if (!m_algorithm->detectedGeometry)
    return;
  MainWindowBase* window = mainWindowBase();
  if (!window)
    return;
  DisplayWidgetMulti* display = window->display();
  const std::unique_ptr<FrameGeometry> geometry = m_algorithm->detectedGeometry->clone();
  if (geometry->imgDesc().isValid()) {
    try {
      // The view was given a raw pointer to this annotation, so later runs update the same object
      // instead of replacing it.
      if (m_fanAnnotation) {
        m_fanAnnotation->updatePoints(*geometry);
      } else if (ImageView2D* view = display->view2D(0)) {
        // If the constructor throws, m_fanAnnotation stays null and the next run tries again.
        m_fanAnnotation = std::make_unique<GlFanGeometry>(*geometry);
        view->addObject(m_fanAnnotation.get());
      }
    } catch (const std::exception& error) {
      // Catching the failure here lets the debug image and the view update below go ahead without
      // a new fan.
      Log::error("GeometryDetectionController", std::string("The detected fan cannot be drawn: ") + error.what());
    }
  }
  if (SharedImageSet* stages = m_algorithm->debugImage()) {
    // Also true after an earlier debug view was destroyed, in which case a new one is added.
    if (!m_debugView) {
      m_debugView = display->addView2D();
      m_debugView->setVisible(true);
    }
    DataList shown;
    shown.add(stages);
    m_debugView->setVisibleData(shown);
    m_debugView->requestRender();
  }
  display->updateViews();
}

void GeometryDetectionController::onSelectedDataChanged(const DataList& selected) {
  if (!m_fanAnnotation)
    return;
  const DataList& inputs = m_algorithm->factoryInfo().data;
  // Compares with the first input alone; an empty input list hides the fan.
  const bool inputSelected =
    !inputs.empty() && std::find(selected.begin(), selected.end(), inputs[0]) != selected.end();
  m_fanAnnotation->setVisible(inputSelected);
}

void GeometryDetectionController::assignGeometryToSweep(UltrasoundSweep& sweep) {
  if (m_algorithm->status() != 0 || !m_algorithm->detectedGeometry)
    return;
  if (m_algorithm->applyGeometryTo(sweep, m_algorithm->mask))
    updateDisplay();
}

}  // namespace Velkaron::US
