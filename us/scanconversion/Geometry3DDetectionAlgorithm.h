#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Velkaron {
class SharedImageSet;
}

namespace Velkaron::US {

class FrameGeometry3D;
class FrameGeometryConvex3D;

/// Recovers the beam geometry (FrameGeometry3D) of a scan-converted 3D ultrasound volume from
/// the shape of its non-zero region: samples points on the top, bottom and four side
/// surfaces of that region, fits the end sphere with the apex, the elevational and lateral
/// angles (deciding between the convex and the pyramid arrangement) and the start sphere by
/// least squares, and writes the result into the volume's FrameGeometry3D.
///
/// Detection frame: millimetres along the volume's voxel axes, voxel (i, j, k) at
/// (i sx, j sy, k sz); the apex lies towards high k. Failures are logged in category
/// "US.Geometry3DDetection" with status 1, and nothing is applied.
class VELKARON_US_EXPORT Geometry3DDetectionAlgorithm : public Algorithm {
public:
  static bool createCompatible(const DataList& data, Algorithm** out);

  explicit Geometry3DDetectionAlgorithm(SharedImageSet& input);
  ~Geometry3DDetectionAlgorithm() override;

  void compute() override;
  std::string inputsChanged() const override;

  /// A copy of the detected geometry.
  std::unique_ptr<FrameGeometry3D> geometry3D() const;
  /// The fitted apex in the detection frame.
  Eigen::Vector3d apex() const;

  Parameter<bool> applyGeometry{"Apply geometry", true, this};
  Parameter<bool> checkVolume{"Check if scan fills input Volume", false, this};

  class Impl;

private:
  std::unique_ptr<Impl> m_impl;
};

/// The detection's state and steps, open to tests of the fits.
class VELKARON_US_EXPORT Geometry3DDetectionAlgorithm::Impl {
public:
  using Points = std::vector<Eigen::Vector3d>;

  explicit Impl(SharedImageSet& input);
  ~Impl();

  void detectSurfaces();
  void detectApex();
  void detectElevationalAngle();
  void detectLateralAngle();
  void detectBeamStart();
  void volumeCheck();

  /// The result's angular geometry, created with its defaults when absent.
  FrameGeometryConvex3D& frameGeometryConvex3D();
  /// Removes the points whose residual e has e^2 < 5 maxSpacing^2 (those on the fitted surface).
  void removePoints(Points& points, const Eigen::VectorXd& residuals) const;
  /// Fits the lateral angle (convex, with the fitted apex offset) to the points; the angle in
  /// x(0). Returns the sum of squared residuals, or 100 maxSpacing^2 n when the fit fails.
  double computeLateralAngle(const Points& points, Eigen::VectorXd& x) const;
  double computeLateralAnglePyramid(const Points& points, Eigen::VectorXd& x) const;

  // Residuals and Jacobians of the fits; each throws std::runtime_error when the sizes of x,
  // the points and the output do not match.
  static void beamEndEps(const Eigen::VectorXd& x, const Points& points, Eigen::VectorXd& eps);
  static void beamEndJ(const Eigen::VectorXd& x, const Points& points, Eigen::MatrixXd& jac);
  static void beamStartEps(const Eigen::VectorXd& x, const Points& points, Eigen::VectorXd& eps,
                           const Eigen::Vector3d& apex, double h);
  static void beamStartJ(const Eigen::VectorXd& x, const Points& points, Eigen::MatrixXd& jac);
  static void angleElevationalEps(const Eigen::VectorXd& x, const Points& points, Eigen::VectorXd& eps,
                                  const Eigen::Vector3d& apex);
  static void angleLateralPyramidEps(const Eigen::VectorXd& x, const Points& points, Eigen::VectorXd& eps,
                                     const Eigen::Vector3d& apex);
  /// Jacobian of both the elevational and the pyramid lateral residual.
  static void angleJ(const Eigen::VectorXd& x, const Points& points, Eigen::MatrixXd& jac,
                     const Eigen::Vector3d& apex);
  static void angleLateralEps(const Eigen::VectorXd& x, const Points& points, Eigen::VectorXd& eps,
                              const Eigen::Vector3d& apex, double h);
  static void angleLateralJ(const Eigen::VectorXd& x, const Points& points, Eigen::MatrixXd& jac,
                            const Eigen::Vector3d& apex, double h);

  SharedImageSet* input;
  std::unique_ptr<FrameGeometry3D> result;
  Eigen::Vector3d apex = Eigen::Vector3d::Zero();
  Points surfaceMinusX, surfaceMinusY, surfacePlusY, surfacePlusX, topPoints, bottomPoints;
  double maxSpacing = 1.0;
};

}  // namespace Velkaron::US
