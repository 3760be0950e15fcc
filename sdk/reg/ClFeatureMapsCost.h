#pragma once

#include "sdk/reg/RegExport.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Velkaron {

class ClDeformation;
class ClImage;
class ClKernel;
class ClProgram;
class MemImage;

/// The weighted feature-map distance of a rigidly moved (and optionally deformed) moving
/// feature map to a fixed one, with its analytic gradient, evaluated on OpenCL.
///
/// Both maps are float images of the same channel count C. For the moving voxels x with a
/// weight w(x) > 0 (every `stride`-th voxel along each axis):
///   cost = sum w(x) |F(T(x)) - M(x)|^2 / sum w(x),
/// F sampled trilinearly at the moved world point T(x) (borders replicated: the derivative is
/// zero where a point lies beyond the fixed map). x is not the voxel's centre but a point
/// within half a voxel of it (a fixed pseudo-random offset per voxel and axis), M interpolated
/// there (trilinear over the neighbours with a weight): compared at their centres, all voxels
/// of a moving grid parallel to the fixed one cross a fixed voxel boundary at the same
/// translation, and the trilinear F gives the cost a kink, often a shallow false minimum,
/// every fixed voxel. The 6 rigid parameters (tx, ty, tz in mm,
/// rx, ry, rz in degrees, Pose convention) move the moving data about `centre`:
///   T(x) = R (M0 x - c) + c + t,
/// M0 being the moving map's pixel-to-world matrix at rest. A ClDeformation adds its own
/// parameters after the six and moves T(x) further (its fragments run in the kernel frame
/// that ClDeformation describes; `grad` there is d|F - M|^2 / dT in world millimetres).
/// With no weighted voxel the cost is the worst score (WorstScore) and the gradient 0.
class VELKARON_REG_EXPORT ClFeatureMapsCost {
public:
  /// `weights`: one value per moving voxel (empty: all 1). Throws std::invalid_argument when
  /// the channel counts or the weight count do not fit, std::runtime_error when OpenCL is not
  /// usable.
  ClFeatureMapsCost(const MemImage& fixed, const Eigen::Matrix4d& fixedPixelToWorld, const MemImage& moving,
                    const Eigen::Matrix4d& movingPixelToWorld, const std::vector<float>& weights,
                    ClDeformation* deformation = nullptr);
  ~ClFeatureMapsCost();

  int parameterCount() const { return m_parameterCount; }
  const Eigen::Vector3d& centre() const { return m_centre; }

  /// Cost of each parameter set (and, with `gradients`, its gradient), every `stride`-th
  /// voxel along each axis.
  std::vector<double> evaluate(const std::vector<Eigen::VectorXd>& parameterSets, int stride,
                               std::vector<Eigen::VectorXd>* gradients);
  double evaluate(const Eigen::VectorXd& parameters, Eigen::VectorXd* gradient, int stride = 1);

  /// The moving map's pixel-to-world matrix for a parameter set.
  Eigen::Matrix4d movingPose(const Eigen::VectorXd& parameters) const;

  /// Where each moving voxel is compared with the fixed map, and with what.
  struct MovingSamples {
    std::vector<float> offsets;  ///< three per voxel: the point's offset from the voxel's centre (pixels)
    std::vector<float> values;   ///< the channels per voxel, interpolated at that point
  };
  /// The samples a cost built on this moving map and these weights compares (the same every
  /// time: the offsets come from a fixed seed). Throws for a map that is not float.
  static MovingSamples movingSamples(const MemImage& moving, const std::vector<float>& weights);

private:
  void build();

  int m_channels;
  Eigen::Vector3i m_fixedSize;
  Eigen::Vector3i m_movingSize;
  Eigen::Matrix4d m_fixedWorldToPixel;
  Eigen::Matrix4d m_movingPixelToWorld;
  Eigen::Vector3d m_centre;
  ClDeformation* m_deformation;
  int m_parameterCount;
  std::unique_ptr<ClImage> m_fixed;
  std::unique_ptr<ClImage> m_moving;
  std::unique_ptr<ClImage> m_offsets;
  std::unique_ptr<ClImage> m_weights;
  std::unique_ptr<ClProgram> m_program;
  std::unique_ptr<ClKernel> m_kernel;
};

}  // namespace Velkaron
