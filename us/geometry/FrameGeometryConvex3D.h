#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/DataComponent.h"
#include "us/UsExport.h"

namespace Velkaron::US {

/// The angular geometry of the beams of a 3D ultrasound volume (angles in degrees, distances
/// in millimetres). Only ever held inside a FrameGeometry3D.
///
/// Convex arrangement (pyramidMode false): each elevational plane holds a 2D convex fan
/// around a lateral apex that lies zdiff = beamStartDepth * cos(steeringLateralMin) -
/// zAxialMin above the elevational apex. Pyramid arrangement: all beams leave one apex and
/// zAxialMin is not used.
class VELKARON_US_EXPORT FrameGeometryConvex3D : public DataComponent {
public:
  FrameGeometryConvex3D();
  FrameGeometryConvex3D(const FrameGeometryConvex3D& other);
  FrameGeometryConvex3D(FrameGeometryConvex3D&& other);

  std::string id() const override { return "FrameGeometryConvex3D"; }
  std::unique_ptr<DataComponent> clone() const override;
  bool equals(const DataComponent& other) const override;
  /// Exact comparison of the five numbers and the arrangement.
  bool operator==(const FrameGeometryConvex3D& other) const;
  bool operator!=(const FrameGeometryConvex3D& other) const { return !(*this == other); }

  Parameter<double> steeringLateralMin{"steeringLateralMin", -35.0, this};
  Parameter<double> steeringLateralSpan{"steeringLateralSpan", 70.0, this};
  Parameter<double> steeringElevationalMin{"steeringElevationalMin", -35.0, this};
  Parameter<double> steeringElevationalSpan{"steeringElevationalSpan", 70.0, this};
  Parameter<double> zAxialMin{"zAxialMin", 10.0, this};
  Parameter<bool> pyramidMode{"pyramidMode", false, this};

private:
  void copyValues(const FrameGeometryConvex3D& other);
};

}  // namespace Velkaron::US
