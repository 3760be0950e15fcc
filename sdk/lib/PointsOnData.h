#pragma once

#include "sdk/core/Signal.h"
#include "sdk/lib/LibExport.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Velkaron {

class Properties;

/// A named list of 3D points that belong to a data item (landmarks, needle tips, ...): per
/// point a world position (millimetres), a name and a selection flag.
///
/// Indices out of range throw std::out_of_range naming the operation. Every change emits
/// signalPointsChanged unless the operation is told not to notify.
class VELKARON_LIB_EXPORT PointsOnData {
public:
  PointsOnData() = default;
  /// Copies the points; the copy's signal starts without connections.
  PointsOnData(const PointsOnData&) = default;
  PointsOnData& operator=(const PointsOnData&) = default;
  virtual ~PointsOnData();

  /// The type name written into configurations ("PointsOnData", "PointsOnImage").
  virtual std::string typeName() const { return "PointsOnData"; }
  /// An independent copy of the same dynamic type.
  virtual std::unique_ptr<PointsOnData> clone() const;

  size_t size() const { return m_points.size(); }
  bool empty() const { return m_points.empty(); }

  const Eigen::Vector3d& worldPoint(size_t i) const;
  std::vector<Eigen::Vector3d> worldPoints() const;
  /// The world positions of the selected points, in order.
  std::vector<Eigen::Vector3d> selectedPoints() const;
  const std::string& name(size_t i) const;
  /// Renames point i.
  void setName(const std::string& name, size_t i);
  bool isSelected(size_t i) const;
  void setSelected(size_t i, bool selected);

  /// Appends a point; returns its index.
  size_t addPoint(const Eigen::Vector3d& world, const std::string& name = {}, bool notify = true);
  /// Moves point i.
  void setPoint(const Eigen::Vector3d& world, size_t i, bool notify = true);
  void removePoint(size_t i);
  /// Removes `count` points from index `first` on; throws std::out_of_range when the range
  /// reaches past the last point.
  void removePoints(size_t first, size_t count);
  void clear();

  /// Writes every point as a sub-block "Point" with "world", "name" and "selected" (and what
  /// subclasses add); configure() replaces the points by those of such a block, skipping
  /// sub-blocks without a readable "world". Neither notifies when `p` is null. A block whose
  /// coordinates hold a number that is not finite is refused as a whole with
  /// std::runtime_error naming the point and the key (nonFiniteCoordinate); the points stay
  /// as they were.
  virtual void configure(const Properties* p);
  virtual void configuration(Properties* p) const;
  /// Why configure() would refuse the block configuration() writes, in its words: a point
  /// whose coordinates are not all finite; empty when there is none. File writers ask it
  /// before anything is written.
  std::string storedValueProblem() const;

  /// Emitted after every change of the points.
  Signal<> signalPointsChanged;
  /// Emitted after signalPointsChanged when points [first, end) were appended.
  Signal<int, int> signalPointsAdded;
  /// Emitted after signalPointsChanged when points [first, end) (indices before the removal)
  /// were removed.
  Signal<int, int> signalPointsRemoved;

protected:
  struct Point {
    Eigen::Vector3d world = Eigen::Vector3d::Zero();
    std::string name;
    bool selected = false;
  };
  /// Throws std::out_of_range naming `operation` when i is no point index.
  void checkIndex(size_t i, const char* operation) const;
  /// Emits signalPointsChanged and, for the points appended since the last notification,
  /// signalPointsAdded.
  void notifyChanged(bool notify);
  /// The keys of a "Point" block that hold coordinates: "world", and those subclasses add.
  virtual std::vector<std::string> coordinateKeys() const { return {"world"}; }
  /// Subclasses keep per-point data of their own in step with these hooks.
  virtual void pointAdded() {}
  virtual void pointRemoved(size_t) {}
  virtual void pointsCleared() {}

  std::vector<Point> m_points;

private:
  /// The first "Point" block of `p` whose coordinates hold a number that is not finite, by its
  /// number (from 1), name and key: "\"Point\" block 3 ('Correspondence 3'): its \"image\"
  /// holds numbers that are not finite (1 nan 0)"; empty when every number is finite.
  std::string nonFiniteCoordinate(const Properties& p) const;

  /// The number of points the last notification reported.
  size_t m_announcedSize = 0;
};

}  // namespace Velkaron
