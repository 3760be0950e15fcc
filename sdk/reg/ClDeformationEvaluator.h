#pragma once

#include "sdk/reg/RegExport.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Velkaron {

class ClDeformation;
class ClKernel;
class ClProgram;

/// Runs a ClDeformation in the registration kernel frame (ClDeformation) on a list of points:
/// the moved world positions and, for a given similarity gradient, the gradient of the
/// deformation's parameters at each point. For tests, tools and benchmarks; registration
/// kernels embed the same frame.
class VELKARON_REG_EXPORT ClDeformationEvaluator {
public:
  /// Builds the kernel for `deformation` (not owned; it must outlive the evaluator). Throws
  /// std::runtime_error when OpenCL is not usable or the fragments do not build.
  ClDeformationEvaluator(ClDeformation& deformation, int parameterCount);
  ~ClDeformationEvaluator();

  /// matrices[0] of the frame: pixel offsets to world offsets, and the pixel-to-world pose of
  /// the moving data. Default: identity (pixels are millimetres).
  void setPixelToWorld(const Eigen::Matrix4d& pixelToWorld) { m_pixelToWorld = pixelToWorld; }

  struct Result {
    std::vector<Eigen::Vector3d> positions;        ///< pWorld after the displacement
    std::vector<Eigen::VectorXd> gradients;        ///< localGrad per point
  };
  /// Evaluates the deformation at `pixels` with the parameter set `parameters` (batch 0), the
  /// similarity gradient `grad` (in world millimetres) and weight 1.
  Result evaluate(const std::vector<Eigen::Vector3d>& pixels, const Eigen::VectorXd& parameters,
                  const Eigen::Vector3d& grad);

private:
  ClDeformation& m_deformation;
  int m_parameterCount;
  Eigen::Matrix4d m_pixelToWorld = Eigen::Matrix4d::Identity();
  std::unique_ptr<ClProgram> m_program;
  std::unique_ptr<ClKernel> m_kernel;
};

}  // namespace Velkaron
