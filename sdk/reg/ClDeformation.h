#pragma once

#include "sdk/reg/RegExport.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Velkaron {

class ClKernel;
class Deformation;

/// A deformation written as OpenCL code fragments, which registration kernels compile into
/// their per-pixel loop and optimise with analytic gradients.
///
/// The kernel frame, the names the fragments may use (ClDeformationEvaluator builds one such
/// frame; docs/sdk.md lists it):
/// - `movingPixel` (float3): the pixel coordinates of the point in the moving data;
/// - `pWorld` (float3): the point's world position, which the displacement fragment moves;
/// - `matrices` (float16[2], rows first): matrices[0] turns a pixel offset into a world offset
///   in millimetres, matrices[1] a world offset into the space of `grad`;
/// - `applyRotation(float16 m, float3 v)`: the upper-left 3x3 of m times v;
/// - `batch` (int): the index of the parameter set being evaluated;
/// - in the gradient fragment also `grad` (float3, the similarity's gradient at the point),
///   `w` (float, the point's weight), `localGrad` (float array of the gradient per parameter)
///   and `DEF_GRAD_INDEX` (the slot of the deformation's first parameter).
/// Variables the displacement fragment declares stay visible in the gradient fragment.
class VELKARON_REG_EXPORT ClDeformation {
public:
  /// One optimisation parameter: its name and two numbers the optimiser takes as they are
  /// (for the probe compression a lower and an upper bound of the optimiser's value).
  struct OptimizationParameter {
    std::string name;
    double first = 0.0;
    double second = 0.0;
  };

  virtual ~ClDeformation();

  /// Appended to the kernel's parameter list (starts with ", ").
  virtual std::string argumentDefinitions() const = 0;
  virtual std::string displacementCode() const = 0;
  virtual std::string gradientCode() const = 0;
  /// Functions the fragments call, placed before the kernel.
  virtual std::string functionsCode() const = 0;
  /// Binds the deformation's arguments from index `first` for the parameter sets of all
  /// batches (this deformation's values start at `offset` in each); returns the next free index.
  virtual int addArguments(ClKernel& kernel, int first, const std::vector<Eigen::VectorXd>& parameterSets,
                           int offset) = 0;
  /// The deformation as a host deformation (a new object, owned by the caller).
  virtual std::unique_ptr<Deformation> getDeformation() = 0;
  /// A world point moved by the current deformation.
  virtual Eigen::Vector3d displacePoint(const Eigen::Vector3d& point) = 0;
  virtual void setParameters(const double* p) = 0;
  virtual void getParameters(double* p) const = 0;
  virtual std::vector<OptimizationParameter> parameters() const = 0;
};

}  // namespace Velkaron
