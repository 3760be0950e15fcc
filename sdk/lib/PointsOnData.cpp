/*
 * Holds the list of points and tells listeners about its changes. Changing methods first edit
 * m_points, then call the hook that lets a subclass adjust its own per-point data, and only then
 * notify, so listeners find both in step. m_announcedSize remembers how many points listeners have
 * been told of, which lets several silent additions be reported later as one range. configure and
 * configuration carry the list from and to Properties, with a check for coordinates that are not
 * finite.
 */
#include "sdk/lib/PointsOnData.h"

#include "sdk/core/Properties.h"
#include "sdk/core/PropertyValue.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace Velkaron {

PointsOnData::~PointsOnData() = default;

// A subclass has to override this; the version here would copy only its PointsOnData part.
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

std::vector<Eigen::Vector3d> PointsOnData::selectedPoints() const {
  std::vector<Eigen::Vector3d> points;
  for (const Point& point : m_points)
    if (point.selected)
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

// With `notify` false the point is stored but not announced; the next notification reports it
// together with the others still pending.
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

void PointsOnData::notifyChanged(bool notify) {
  if (!notify)
    return;
  // With 3 points announced, two silent additions and a third that notifies, this emits the range
  // (3, 6).
  const size_t announced = m_announcedSize;
  m_announcedSize = m_points.size();
  signalPointsChanged.emitSignal();
  if (m_points.size() > announced)
    signalPointsAdded.emitSignal(static_cast<int>(announced), static_cast<int>(m_points.size()));
}

void PointsOnData::removePoint(size_t i) {
  checkIndex(i, "PointsOnData::removePoint");
  removePoints(i, 1);
}

void PointsOnData::removePoints(size_t first, size_t count) {
  // Written as a subtraction because first + count could wrap around. With 5 points, first 4 and
  // count 2, 2 > 1 throws; first 5 with count 0 passes and does nothing.
  if (first > m_points.size() || count > m_points.size() - first)
    throw std::out_of_range(fmt::format("PointsOnData::removePoints: points {} to {} do not exist ({} points)", first,
                                        first + count, m_points.size()));
  if (count == 0)
    return;
  // Goes from the back so that the indices still to be removed stay valid, also in the subclass's
  // list: first 1 and count 2 remove index 2, then 1. Comparing before the decrement lets the
  // unsigned loop end when `first` is 0.
  for (size_t i = first + count; i-- > first;) {
    m_points.erase(m_points.begin() + static_cast<std::ptrdiff_t>(i));
    pointRemoved(i);
  }
  // Points appended but not yet announced stay unannounced.
  m_announcedSize -= std::min(m_announcedSize > first ? m_announcedSize - first : 0, count);
  // With 5 points of which 3 are announced, removing 2 from index 2 lowers the announced count to
  // 2, so this call also reports the one pending point as added, with (2, 3).
  notifyChanged(true);
  signalPointsRemoved.emitSignal(static_cast<int>(first), static_cast<int>(first + count));
}

void PointsOnData::clear() {
  const size_t removed = m_points.size();
  m_points.clear();
  pointsCleared();
  m_announcedSize = 0;
  // The list is empty and the announced count 0, so this emits no signalPointsAdded.
  notifyChanged(true);
  if (removed > 0)
    signalPointsRemoved.emitSignal(0, static_cast<int>(removed));
}

void PointsOnData::configure(const Properties* p) {
  if (!p)
    return;
  // A landmark or mark with a NaN coordinate would go into every fit as a point nowhere.
  if (const std::string problem = nonFiniteCoordinate(*p); !problem.empty())
    throw std::runtime_error(problem);
  const size_t removed = m_points.size();
  m_points.clear();
  pointsCleared();
  m_announcedSize = 0;
  if (removed > 0)
    signalPointsRemoved.emitSignal(0, static_cast<int>(removed));
  for (const Properties* block : p->subPropertiesAll("Point")) {
    Point point;
    // A skipped block gets no pointAdded call either, so a subclass that reads the same blocks has
    // to skip it too.
    if (!block->getParam("world", point.world))
      continue;
    block->getParam("name", point.name);
    block->getParam("selected", point.selected);
    m_points.push_back(point);
    pointAdded();
  }
  // The announced count was reset to 0 above, so the points read are reported as one range from 0.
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

// Goes through the virtual configuration() and coordinateKeys(), so coordinates a subclass writes
// are checked as well.
std::string PointsOnData::storedValueProblem() const {
  Properties stored;
  configuration(&stored);
  return nonFiniteCoordinate(stored);
}

std::string PointsOnData::nonFiniteCoordinate(const Properties& p) const {
  const std::vector<Properties*> blocks = p.subPropertiesAll("Point");
  // The number reported counts all "Point" blocks, including those configure() would skip for lack
  // of a readable "world".
  for (size_t i = 0; i < blocks.size(); ++i)
    for (const std::string& key : coordinateKeys()) {
      const std::string text = blocks[i]->paramText(key).value_or("");
      if (!Detail::holdsNonFiniteNumber(text))
        continue;
      const std::string name = blocks[i]->param<std::string>("name", "");
      return fmt::format("\"Point\" block {}{}: its \"{}\" holds numbers that are not finite ({})", i + 1,
                         name.empty() ? std::string() : " ('" + name + "')", key, text);
    }
  return {};
}

}  // namespace Velkaron
