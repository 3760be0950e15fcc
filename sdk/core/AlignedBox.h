#pragma once

#include "sdk/core/CoreExport.h"

#include <Eigen/Core>

namespace Velkaron::Geometry {

/// Axis-aligned box in 3D, given by its minimum and maximum corner.
///
/// A default-constructed box is empty: it contains no point and has no centre or extent
/// (both are zero vectors). Adding a point or another box makes it the smallest box that
/// holds everything added so far.
class VELKARON_CORE_EXPORT AlignedBox {
public:
  AlignedBox();
  /// The box spanned by two corners, in any order.
  AlignedBox(const Eigen::Vector3d& a, const Eigen::Vector3d& b);

  bool isEmpty() const;
  void setEmpty();

  void addPoint(const Eigen::Vector3d& point);
  /// Union with another box; an empty box changes nothing.
  void addBox(const AlignedBox& other);

  /// Whether the point lies inside or on the boundary; false for an empty box.
  bool contains(const Eigen::Vector3d& point) const;
  /// Whether the two boxes share a point; false when either is empty.
  bool intersects(const AlignedBox& other) const;

  const Eigen::Vector3d& min() const { return m_min; }
  const Eigen::Vector3d& max() const { return m_max; }
  Eigen::Vector3d center() const;
  /// Size along each axis (max - min).
  Eigen::Vector3d extent() const;
  double width() const { return extent().x(); }
  double height() const { return extent().y(); }
  double depth() const { return extent().z(); }

  /// Equal corners, or both empty.
  bool operator==(const AlignedBox& other) const;

private:
  Eigen::Vector3d m_min;
  Eigen::Vector3d m_max;
};

}  // namespace Velkaron::Geometry
