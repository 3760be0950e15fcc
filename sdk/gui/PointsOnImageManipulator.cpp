#include "sdk/gui/PointsOnImageManipulator.h"

#include "sdk/lib/PointsOnImage.h"

namespace Velkaron {

PointsOnImageManipulator::PointsOnImageManipulator(PointsOnImage& points) : m_points(points) {}

PointsOnImageManipulator::~PointsOnImageManipulator() = default;

PointsOnData& PointsOnImageManipulator::pointHandler() const { return m_points; }

void PointsOnImageManipulator::onCreatePointInteraction(const Eigen::Vector3d& position) {
  m_points.addWorldPoint(position, true);
}

void PointsOnImageManipulator::onMovePointInteraction(Manipulator& manipulator) {
  for (size_t i = 0; i < m_worldPoints.size() && i < m_points.size(); ++i)
    if (m_worldPoints[i]->manipulator() == &manipulator) {
      const GlPoint& point = *m_worldPoints[i]->typedObject();
      if (!point.points().empty())
        m_points.setWorldPoint(point.points().front(), i, true);
      return;
    }
}

}  // namespace Velkaron
