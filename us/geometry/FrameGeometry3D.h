#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/core/SubProperty.h"
#include "sdk/lib/DataComponent.h"
#include "us/geometry/FrameGeometryConvex3D.h"
#include "us/geometry/ScanlineConfiguration3D.h"
#include "us/UsExport.h"

namespace Velkaron::US {

/// The beam geometry of a 3D ultrasound volume, attached to its image set: the depth range
/// of the beams (millimetres from the lateral apex) and, when known, the scanline layout a
/// Cartesian volume came from ("scanlineDimensions") and the angular geometry ("convex").
///
/// Geometry model. Scanline voxel (i, j, k) of a (Ns, Nl, Ne) layout lies at radius
/// r = R0 + (R1 - R0) i / (Ns - 1), lateral angle theta = thetaMin + thetaSpan j / (Nl - 1) and
/// elevational angle phi = phiMin + phiSpan k / (Ne - 1). The Cartesian frame (mm) has x
/// lateral, y elevational and z along the probe axis, depth towards negative z, with its
/// origin at the elevational apex. Convex: x = r sin theta, y = (r cos theta - zdiff) sin phi,
/// z = -(r cos theta - zdiff) cos phi with zdiff = R0 cos(thetaMin) - zAxialMin. Pyramid:
/// r (tan theta, tan phi, -1) / sqrt(tan^2 theta + tan^2 phi + 1).
///
/// The sub-parts are written as child blocks only when present; reading a block without
/// one removes it. Equality is exact.
class VELKARON_US_EXPORT FrameGeometry3D : public DataComponent {
public:
  FrameGeometry3D();
  FrameGeometry3D(const FrameGeometry3D& other);

  std::string id() const override { return "FrameGeometry3D"; }
  std::unique_ptr<DataComponent> clone() const override;
  void assign(const DataComponent& other) override;
  bool equals(const DataComponent& other) const override;
  bool operator==(const FrameGeometry3D& other) const;
  bool operator!=(const FrameGeometry3D& other) const { return !(*this == other); }

  /// The apex offset zdiff of the convex arrangement for the given values (degrees, mm).
  static double apexOffset(double beamStartDepth, double steeringLateralMinDegrees, double zAxialMin);

  Parameter<double> beamStartDepth{"beamStartDepth", 50.0, this};
  Parameter<double> beamEndDepth{"beamEndDepth", 140.0, this};
  SubProperty<ScanlineConfiguration3D> scanlineDimensions{"scanlineDimensions", this};
  SubProperty<FrameGeometryConvex3D> convex{"convex", this};

private:
  void copyValues(const FrameGeometry3D& other);
};

}  // namespace Velkaron::US
