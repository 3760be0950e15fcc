#pragma once

#include "sdk/core/CoreExport.h"

#include <Eigen/Core>

#include <optional>

namespace Velkaron::Geometry {

/// Axis-aligned rectangle in the plane, given by its minimum and maximum corner.
class VELKARON_CORE_EXPORT AlignedRectangle2D {
public:
  AlignedRectangle2D() = default;
  /// The rectangle spanned by two corners, in any order.
  AlignedRectangle2D(const Eigen::Vector2d& a, const Eigen::Vector2d& b);

  const Eigen::Vector2d& min() const { return m_min; }
  const Eigen::Vector2d& max() const { return m_max; }
  double width() const { return m_max.x() - m_min.x(); }
  double height() const { return m_max.y() - m_min.y(); }
  double area() const { return width() * height(); }

  bool operator==(const AlignedRectangle2D& other) const { return m_min == other.m_min && m_max == other.m_max; }

private:
  Eigen::Vector2d m_min = Eigen::Vector2d::Zero();
  Eigen::Vector2d m_max = Eigen::Vector2d::Zero();
};

/// The common part of two rectangles; none when they are apart. Rectangles that only touch
/// give a rectangle of zero width or height.
VELKARON_CORE_EXPORT std::optional<AlignedRectangle2D> intersection(const AlignedRectangle2D& a,
                                                                    const AlignedRectangle2D& b);

}  // namespace Velkaron::Geometry
