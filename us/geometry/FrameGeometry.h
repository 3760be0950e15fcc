#pragma once

#include "sdk/core/AlignedBox.h"
#include "sdk/core/Configurable.h"
#include "sdk/lib/ImageDescriptor.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <functional>
#include <memory>
#include <vector>

namespace Velkaron::US {

class FrameGeometryLinear;
class FrameGeometryConvex;
class FrameGeometryConvexSteered;
class FrameGeometrySector;
class FrameGeometryCircular;
class GlGeometricTransform;

/// Unit and origin of a frame geometry's coordinates. The numbers are stored in files.
enum class CoordinateSystem : int {
  Pixels = 0,  ///< pixels of the frame image; origin at the centre of the first pixel, y down the rows
  Image = 1,   ///< millimetres; origin at the centre of the image, axes along the pixel axes
};

/// Where the image content of a 2D ultrasound frame lies (a fan, a rectangle or a ring),
/// and how the matching prescan image (one column per scan line, one row per depth
/// sample) maps onto it.
///
/// Lengths are in the unit of `coordinateSystem()`: in pixels a horizontal length counts
/// columns and a vertical one rows. Angles are in degrees everywhere. The kinds derive
/// directly from this class and are told apart by the `as...()` casts; the steered convex
/// kind is no convex kind.
///
/// The local fan frame has its origin at `offset()`, x across the fan and y along the
/// depth (into the tissue); a local point (x, y) is the frame point (ox + x, oy + s*y) with
/// s = +1 for a top-down geometry and -1 otherwise.
class VELKARON_US_EXPORT FrameGeometry : public Configurable {
public:
  enum TransformationMode : int {
    PrescanToFrame = 0,  ///< prescan (u, v) in [0, 1]^2 to a frame point
    FrameToPrescan = 1,  ///< a frame point to prescan (u, v)
  };

  /// Position of the probe-orientation indicator. Only stored, copied, compared and
  /// serialised as its number; other numbers than these pass through unchanged.
  enum class OrientationIndicatorPosition : int { Left = 0, Right = 1 };

  using DragCallback = std::function<void(const Eigen::Vector2d&)>;

  /// Editable outline of a geometry. Dragging calls the callbacks with the mouse
  /// displacement in the coordinate system other than the geometry's (pixels for a
  /// geometry in millimetres). The callbacks point at the geometry that built the fan:
  /// they change that geometry in place and must not run after it is destroyed.
  struct Fan {
    struct FanEdge {
      /// Points taken over as they are.
      FanEdge(std::vector<Eigen::Vector3d> points, bool verticalDrag, DragCallback onDrag);
      /// Each point (x, y) is stored as (x, y, 1).
      FanEdge(const std::vector<Eigen::Vector2d>& points, bool verticalDrag, DragCallback onDrag);

      std::vector<Eigen::Vector3d> points;  ///< polyline
      bool verticalDrag;  ///< true for top and bottom edges (they move along the depth)
      DragCallback onDrag;
    };
    struct ControlPoint {
      Eigen::Vector3d position;
      DragCallback onDrag;
    };

    std::vector<FanEdge> edges;
    std::vector<ControlPoint> controlPoints;
    Geometry::AlignedBox bounds;  ///< box of the edge points; control points do not count
  };

  explicit FrameGeometry(CoordinateSystem coordinateSystem);
  ~FrameGeometry() override;

  /// Reads the shared keys; missing keys keep their values. Null: nothing. Throws
  /// std::runtime_error for a "coordinateSystem" that is none of CoordinateSystem.
  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;

  /// Empty when every number of the geometry (offset, radii, angles, width, depth, ...) is
  /// finite, else what is not, by its stored key: "the longRadius is not finite (inf)". A fan
  /// with such a number places no pixel: readers refuse it.
  std::string nonFiniteValue() const;

  /// Shared part of the comparison: same dynamic class, offsets equal to a relative 1e-7,
  /// same top-down flag, indicator position and frame descriptor. The kinds add their
  /// parameters and compare across coordinate systems by converting the other geometry.
  virtual bool operator==(const FrameGeometry& other) const;
  bool operator!=(const FrameGeometry& other) const { return !(*this == other); }

  /// A new geometry describing the same fan in `target` coordinates; never changes this
  /// one. Throws std::runtime_error when a conversion is needed and `imgDesc()` is invalid.
  virtual std::unique_ptr<FrameGeometry> convertTo(CoordinateSystem target) const;
  virtual std::unique_ptr<FrameGeometry> clone() const = 0;

  virtual Eigen::Vector2d transformPoint(const Eigen::Vector2d& point, TransformationMode mode) const = 0;
  /// The prescan mapping as a GLSL include for GPU programs; null for kinds without a
  /// prescan layout (this base) and, logged, when `imgDescPrescan()` is invalid.
  virtual std::unique_ptr<GlGeometricTransform> glGeometricTransform() const;
  /// Whether a frame point lies inside the fan.
  virtual bool contains(Eigen::Vector2d point) const = 0;
  /// The fan's depth in the geometry's unit.
  virtual double depth() const = 0;
  /// Middle of the fan on its axis: offset + (0, s * depth() / 2).
  virtual Eigen::Vector2d frameCenter() const;
  virtual void setDepth(double depth) = 0;

  virtual FrameGeometryLinear* asLinear() { return nullptr; }
  virtual FrameGeometryConvex* asConvex() { return nullptr; }
  virtual FrameGeometryConvexSteered* asConvexSteered() { return nullptr; }
  virtual FrameGeometrySector* asSector() { return nullptr; }
  virtual FrameGeometryCircular* asCircular() { return nullptr; }

  /// Same kind and coordinate system, and every parameter within the absolute `tolerance`
  /// (the offset too unless `ignoreOffset`).
  virtual bool isSimilar(const FrameGeometry* other, bool ignoreOffset, double tolerance) const = 0;

  /// The outline in frame coordinates of this geometry's system (third coordinate 0),
  /// with a last control point on the offset that moves the whole fan.
  virtual Fan createFan();
  /// The kind's outline in the local fan frame, points as (x, y, w) with w the weight of
  /// the offset; `createFan` places it.
  virtual Fan createFanImpl() = 0;

  const Eigen::Vector2d& offset() const { return m_offset; }
  void setOffset(const Eigen::Vector2d& offset) { m_offset = offset; }
  bool isTopDown() const { return m_isTopDown; }
  void setTopDown(bool topDown) { m_isTopDown = topDown; }
  OrientationIndicatorPosition indicatorPos() const { return m_indicatorPosition; }
  void setIndicatorPos(OrientationIndicatorPosition position) { m_indicatorPosition = position; }
  CoordinateSystem coordinateSystem() const { return m_coordinateSystem; }

  /// Descriptor of the scan-converted frame image.
  const ImageDescriptor& imgDesc() const { return m_imgDesc; }
  /// Stores the descriptor as it is; warns when a geometry in millimetres gets a
  /// descriptor whose spacing is not metric.
  void setImgDesc(const ImageDescriptor& desc);
  /// Descriptor of the prescan image (columns across the fan, rows along the depth).
  const ImageDescriptor& imgDescPrescan() const { return m_imgDescPrescan; }
  void setImgDescPrescan(const ImageDescriptor& desc) { m_imgDescPrescan = desc; }

  /// The local-fan-to-frame map: diagonal (1, s, s, 1), translation (ox, oy, 0).
  Eigen::Matrix4d transformation() const;
  /// Box of the outline's edges (control points do not count).
  Geometry::AlignedBox bounds() const;

  const FrameGeometryLinear* asLinear() const { return const_cast<FrameGeometry*>(this)->asLinear(); }
  const FrameGeometryConvex* asConvex() const { return const_cast<FrameGeometry*>(this)->asConvex(); }
  const FrameGeometryConvexSteered* asConvexSteered() const {
    return const_cast<FrameGeometry*>(this)->asConvexSteered();
  }
  const FrameGeometrySector* asSector() const { return const_cast<FrameGeometry*>(this)->asSector(); }
  const FrameGeometryCircular* asCircular() const { return const_cast<FrameGeometry*>(this)->asCircular(); }
  bool isLinear() const { return asLinear() != nullptr; }
  bool isConvex() const { return asConvex() != nullptr; }
  bool isSector() const { return asSector() != nullptr; }
  bool isCircular() const { return asCircular() != nullptr; }

  /// Factor per axis that turns a length of the other coordinate system into this one's
  /// unit: the spacing in millimetres, its inverse in pixels. Throws std::runtime_error
  /// when `imgDesc()` is invalid.
  Eigen::Vector2d conversionSpacing() const;
  /// diag(c.x, s*c.y) with c = conversionSpacing(): a displacement of the other coordinate
  /// system as a displacement in the local fan frame. Throws as conversionSpacing().
  Eigen::Matrix2d localCoordinateFrame() const;

  /// Drag handler of the centre control point: moves the offset.
  void onCenterChanged(const Eigen::Vector2d& displacement);

  /// How far outline points are pulled inside the fan (in its units), so the outline's own
  /// points pass the inside test.
  static constexpr double outlineInset = 1e-7;
  /// Points per arc of a curved outline.
  static constexpr int outlineArcSamples = 100;
  /// Opening angles (degrees, both exclusive) that the fan kinds with an apex accept from drags.
  static constexpr double minimumDragOpening = 15.0;
  static constexpr double maximumDragOpening = 90.0;

protected:
  // Copies every field; the kinds' clone() and assignment use it.
  FrameGeometry(const FrameGeometry& other);
  FrameGeometry& operator=(const FrameGeometry& other);

  /// +1 for a top-down geometry, -1 otherwise.
  double depthSign() const { return m_isTopDown ? 1.0 : -1.0; }

  /// `point` turned about the origin by `angle` radians from the axis (0, 1) towards +x.
  static Eigen::Vector2d turnedFromAxis(const Eigen::Vector2d& point, double angle);
  /// The angle (radians) between the direction from `from` to `to` and the axis (0, 1) into
  /// `angle`; false, with a warning in `logCategory`, when the two lie on a line parallel to
  /// the axis (a side of zero width).
  static bool sideAngleFromAxis(const Eigen::Vector2d& from, const Eigen::Vector2d& to, double& angle,
                                const char* logCategory);

  /// The comparison every kind's operator== makes: `other` in another coordinate system is
  /// converted into this one and compared again (never equal when it cannot be converted);
  /// otherwise the shared part, then the kind's own parameters by
  /// `sameParameters(other as Kind)`.
  template <typename Kind, typename SameParameters>
  bool equalAs(const FrameGeometry& other, SameParameters sameParameters) const {
    if (other.coordinateSystem() != coordinateSystem()) {
      if (!other.imgDesc().isValid())
        return false;
      return *this == *other.convertTo(coordinateSystem());
    }
    return FrameGeometry::operator==(other) && sameParameters(static_cast<const Kind&>(other));
  }

private:
  Eigen::Vector2d m_offset = Eigen::Vector2d::Zero();
  bool m_isTopDown = true;
  OrientationIndicatorPosition m_indicatorPosition = OrientationIndicatorPosition::Left;
  CoordinateSystem m_coordinateSystem;
  ImageDescriptor m_imgDesc;
  ImageDescriptor m_imgDescPrescan;
};

}  // namespace Velkaron::US
