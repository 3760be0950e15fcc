/*
 * Draws a Spline held by shared pointer: setting the annotation's points updates the curve through
 * signalPointsChanged, and outline samples it for drawing.
 */
#include "sdk/gui/GlSpline.h"

#include "sdk/core/Spline.h"

namespace Velkaron {

namespace {
// A higher value gives a smoother outline but more vertices.
constexpr int kSplineSegmentSteps = 16;
}

GlSpline::GlSpline() : m_spline(std::make_shared<Spline>()) {
  signalPointsChanged.connect([this](const GlPointBasedAnnotation*) { m_spline->setPoints(points()); });
}

GlSpline::~GlSpline() = default;

bool GlSpline::closed() const { return m_spline->closed(); }

void GlSpline::setClosed(bool closed) {
  m_spline->setClosed(closed);
  requestRedraw();
}

std::vector<Eigen::Vector3d> GlSpline::outline() const { return m_spline->polyline(kSplineSegmentSteps); }

}  // namespace Velkaron
