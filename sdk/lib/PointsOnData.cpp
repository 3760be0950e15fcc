#include "sdk/lib/PointsOnData.h"

#include "sdk/core/Properties.h"

#include <fmt/format.h>

#include <stdexcept>

namespace Velkaron {

PointsOnData::~PointsOnData() = default;

std::unique_ptr<PointsOnData> PointsOnData::clone() const {
  return std::make_unique<PointsOnData>(*this);
}

void PointsOnData::checkIndex(size_t i, const char* operation) const {
  if (i >= m_points.size())
    throw std::out_of_range(fmt::format("{}: point {} does not exist ({} points)", operation, i, m_points.size()));
}

const Eigen::Vector3d& PointsOnData::worldPoint(size_t i) const {
  checkIndex(i, "PointsOnData::worldPoint");
  return m_points[i].world;
}

std::vector<Eigen::Vector3d> PointsOnData::worldPoints() const {
  std::vector<Eigen::Vector3d> points;
  points.reserve(m_points.size());
  for (const Point& point : m_points)
    points.push_back(point.world);
  return points;
}

const std::string& PointsOnData::name(size_t i) const {
  checkIndex(i, "PointsOnData::name");
  return m_points[i].name;
}

void PointsOnData::setName(const std::string& name, size_t i) {
  checkIndex(i, "PointsOnData::setName");
  m_points[i].name = name;
  notifyChanged(true);
}

bool PointsOnData::isSelected(size_t i) const {
  checkIndex(i, "PointsOnData::isSelected");
  return m_points[i].selected;
}

void PointsOnData::setSelected(size_t i, bool selected) {
  checkIndex(i, "PointsOnData::setSelected");
  m_points[i].selected = selected;
  notifyChanged(true);
}

size_t PointsOnData::addPoint(const Eigen::Vector3d& world, const std::string& name, bool notify) {
  m_points.push_back(Point{world, name, false});
  pointAdded();
  notifyChanged(notify);
  return m_points.size() - 1;
}

void PointsOnData::setPoint(const Eigen::Vector3d& world, size_t i, bool notify) {
  checkIndex(i, "PointsOnData::setPoint");
  m_points[i].world = world;
  notifyChanged(notify);
}

void PointsOnData::removePoint(size_t i) {
  checkIndex(i, "PointsOnData::removePoint");
  m_points.erase(m_points.begin() + static_cast<std::ptrdiff_t>(i));
  pointRemoved(i);
  notifyChanged(true);
}

void PointsOnData::clear() {
  m_points.clear();
  pointsCleared();
  notifyChanged(true);
}

void PointsOnData::configure(const Properties* p) {
  if (!p)
    return;
  m_points.clear();
  pointsCleared();
  for (const Properties* block : p->subPropertiesAll("Point")) {
    Point point;
    if (!block->getParam("world", point.world))
      continue;
    block->getParam("name", point.name);
    block->getParam("selected", point.selected);
    m_points.push_back(point);
    pointAdded();
  }
  notifyChanged(true);
}

void PointsOnData::configuration(Properties* p) const {
  if (!p)
    return;
  for (const Point& point : m_points) {
    Properties* block = p->addSubProperties("Point");
    block->setParam("world", point.world);
    block->setParam("name", point.name);
    block->setParam("selected", point.selected);
  }
}

}  // namespace Velkaron
