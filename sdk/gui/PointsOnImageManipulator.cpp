/*
 * Passes point creation and dragging on to one PointsOnImage, which is held by reference and must
 * outlive the manipulator.
 */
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
  size_t index = 0;
  Eigen::Vector3d position;
  // The position starts uninitialised, so it is used only when draggedWorldPoint() reports a
  // dragged point.
  if (draggedWorldPoint(manipulator, index, position))
    m_points.setWorldPoint(position, index, true);
}

}  // namespace Velkaron
