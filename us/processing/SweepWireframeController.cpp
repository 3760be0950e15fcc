/*
 * Keeps a sweep's wireframe in the 3D view in step with the sweep's selection, its geometry and
 * the panel's parameters. Signals lead to small handlers that refresh the cached skip or rebuild
 * the outline points, and they end in updateFan() unless the skip is unchanged. updateFan()
 * creates the drawing object on first need, copies the current settings into it and asks for a
 * redraw. Since it draws with the cached m_skip, that value has to be refreshed first.
 */
#include "us/processing/SweepWireframeController.h"

#include "sdk/core/Log.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/GlView.h"
#include "sdk/gui/MainWindowBase.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/processing/SweepWireframeAlgorithm.h"
#include "us/scanconversion/GlFanWireframe.h"
#include "us/sweep/UltrasoundSweep.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace Velkaron::US {

namespace {

constexpr const char* kWireframeLogCategory = "US.SweepWireframeController";

/// The panel reacts to changes that other code makes to the sweep; a geometry it cannot outline
/// is reported here rather than thrown back into that code.
void warnNoOutline(const std::runtime_error& error) {
  Log::warning(kWireframeLogCategory, std::string("Cannot outline the sweep's frame geometry: ") + error.what());
}

}  // namespace

SweepWireframeController::SweepWireframeController(SweepWireframeAlgorithm* algorithm)
  : DefaultAlgorithmController(algorithm, QString(), true, false), m_algorithm(algorithm) {
  if (UltrasoundSweep* sweep = m_algorithm->sweep())
    sweep->signalSelectionChanged.connect(this, [this](Data*) { selectionChanged(); });
}

// Destroying the wireframe takes it out of every view that shows it.
SweepWireframeController::~SweepWireframeController() = default;

void SweepWireframeController::init() {
  DefaultAlgorithmController::init();
  hideComputeButton(true);
  UltrasoundSweep* sweep = m_algorithm->sweep();
  if (sweep)
    m_skip = skipToDraw();
  m_algorithm->minimumSkip.signalChanged.connect(this, [this] { valueChanged(); });
  m_algorithm->color.signalChanged.connect(this, [this] { updateFan(); });
  m_algorithm->connectSlices.signalChanged.connect(this, [this] { fanChanged(); });
  m_algorithm->lineWidth.signalChanged.connect(this, [this] { fanChanged(); });
  if (sweep)
    if (auto* geometry = sweep->components().get<FrameGeometryMetadata>())
      geometry->signalGeometryChanged.connect(this, [this](const FrameGeometryMetadata*) { fanChanged(); });
  updateFan();
}

int SweepWireframeController::skipToDraw() const {
  return std::max(m_algorithm->sweep()->selection().skip(), m_algorithm->minimumSkip.value());
}

void SweepWireframeController::selectionChanged() {
  m_skip = skipToDraw();
  updateFan();
}

void SweepWireframeController::valueChanged() {
  const int skip = skipToDraw();
  // With a selection skip of 9, raising the minimum from 4 to 5 leaves the larger value at 9, so
  // nothing needs drawing.
  if (skip == m_skip)
    return;
  m_skip = skip;
  updateFan();
}

void SweepWireframeController::colorChanged() {
  updateFan();
}

void SweepWireframeController::fanChanged() {
  // Only an existing wireframe needs its points rebuilt; without one, updateFan() tries to
  // construct it from the sweep as it is now.
  if (m_wireframe) {
    try {
      m_wireframe->updatePoints();
    } catch (const std::runtime_error& error) {
      warnNoOutline(error);  // the previous outline stays
    }
  }
  updateFan();
}

void SweepWireframeController::updateFan() {
  UltrasoundSweep* sweep = m_algorithm->sweep();
  if (!sweep || sweep->size() == 0)
    return;
  // A failed construction leaves the pointer null, so the next change that gets here tries again.
  if (!m_wireframe) {
    try {
      m_wireframe = std::make_unique<GlFanWireframe>(*sweep);
    } catch (const std::runtime_error& error) {
      warnNoOutline(error);
      return;
    }
  }
  const Selection& selection = sweep->selection();
  m_wireframe->skip = m_skip;
  m_wireframe->firstFrame = selection.firstSelected();
  m_wireframe->lastFrame = selection.lastSelected();
  const Eigen::Vector4d& rgba = m_algorithm->color.value();
  m_wireframe->setColor(Eigen::Vector3d(rgba.head<3>()));
  m_wireframe->setAlpha(rgba[3]);
  m_wireframe->connectSlices = m_algorithm->connectSlices.value();
  m_wireframe->setLineWidth(m_algorithm->lineWidth.value());
  // The wireframe is offered to the view on each update and not just when created, so a 3D view
  // that appears later still gets it. The view receives a plain pointer; the controller keeps
  // ownership.
  if (mainWindowBase() && mainWindowBase()->display())
    if (GlView* view = mainWindowBase()->display()->view3D(0))
      view->addObject(m_wireframe.get());
  m_wireframe->requestRedraw();
}

}  // namespace Velkaron::US
