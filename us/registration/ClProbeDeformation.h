#pragma once

#include "sdk/reg/ClDeformation.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <memory>

namespace Velkaron {
class ClImage;
class SharedImageSet;
}  // namespace Velkaron

namespace Velkaron::US {

class GlProbeDeformation;
class UltrasoundSweep;

/// The radial probe compression of GlProbeDeformation as OpenCL fragments for registration
/// kernels (ClDeformation): two optimiser values, 100 x alpha (the radial amplitude) and beta
/// (the exponent offset, 10 x the non-linearity), the exponent being 1 + beta. No elevation
/// ratio, bulge or distance volume. An owned GlProbeDeformation carries the probe geometry and
/// takes the result back (copyParametersToGl, getDeformation).
///
/// Kernel arguments: ", float3 probOriginPx, float r, float R, __global float* probeDefParams",
/// the last a buffer of (alpha, beta) per parameter set.
class VELKARON_US_EXPORT ClProbeDeformation : public ClDeformation {
public:
  /// `worldToPixel` maps world millimetres to the pixel coordinates of the kernel's moving
  /// data. With `source`, its copy carries the geometry; without, a default deformation takes
  /// it from the sweep (or image set).
  ClProbeDeformation(UltrasoundSweep& sweep, const Eigen::Matrix4d& worldToPixel, const GlProbeDeformation* source);
  ClProbeDeformation(SharedImageSet& data, const Eigen::Matrix4d& worldToPixel, const GlProbeDeformation* source);
  ~ClProbeDeformation() override;

  std::string argumentDefinitions() const override;
  std::string displacementCode() const override;
  std::string gradientCode() const override;
  std::string functionsCode() const override;
  int addArguments(ClKernel& kernel, int first, const std::vector<Eigen::VectorXd>& parameterSets,
                   int offset) override;
  std::unique_ptr<Deformation> getDeformation() override;
  Eigen::Vector3d displacePoint(const Eigen::Vector3d& point) override;
  void setParameters(const double* p) override;
  void getParameters(double* p) const override;
  std::vector<OptimizationParameter> parameters() const override;

  /// Writes alpha and beta / 10 into the GL deformation and gives it the probe pose of the
  /// sweep (or image set) anew.
  void copyParametersToGl();

  const GlProbeDeformation& glDeformation() const { return *m_gl; }
  const ClImage* parameterBuffer() const { return m_parameterBuffer.get(); }
  const Eigen::Vector3d& probeOrigin() const { return m_probeOrigin; }
  double alpha() const { return m_alpha; }
  double beta() const { return m_beta; }

private:
  ClProbeDeformation(UltrasoundSweep* sweep, SharedImageSet* data, const Eigen::Matrix4d& worldToPixel,
                     const GlProbeDeformation* source);

  std::unique_ptr<GlProbeDeformation> m_gl;
  std::unique_ptr<ClImage> m_parameterBuffer;
  UltrasoundSweep* m_sweep;
  SharedImageSet* m_data;
  Eigen::Vector3d m_probePosition;
  Eigen::Vector3d m_probeOrigin;
  double m_r;
  double m_R;
  double m_alpha;
  double m_beta;
};

}  // namespace Velkaron::US
