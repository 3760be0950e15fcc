#pragma once

#include "sdk/reg/RegExport.h"

#include <Eigen/Core>

#include <vector>

namespace Velkaron {

class Deformation;
class ImageDescriptor;
class SharedImage;

/// A pair of volumes brought onto the voxels of the first (a 3D ultrasound volume), for the
/// volume similarity measures (VolumeSimilarity).
///
/// For every voxel of the first volume the sampler gives four floats (I, G, U, W): the second
/// volume's intensity I and gradient magnitude G at the voxel's world position, the first
/// volume's value U there, and the voxel's weight W. W is 0 where the voxel does not enter:
/// outside the second volume, where a value is not finite, where a mask used says so, or
/// where the first volume's own part says so (firstValues).
///
/// The second volume is read at the world position moved by its deformation (Deformation: a
/// set carrying one shows at x what its image holds at x + displacement(x)). Between voxels
/// it is interpolated trilinearly; G is the length of its central differences one voxel
/// either side along its own axes, divided by the spacing (edges repeated). This is also what
/// the GPU twin (SimilarityMeasureLC2Volume_GPU) computes, in the same float arithmetic.
class VELKARON_REG_EXPORT VolumePairSampler {
public:
  /// The first volume's part, two floats per voxel: U (NaN where the voxel cannot enter) and
  /// its weight (the weight volume's value, 1 without one). A voxel cannot enter when U is not
  /// finite, when `useMask` and the first volume's mask excludes it, or with `ignoreZeros`
  /// when U is 0 (compounded ultrasound holds 0 where no frame reached). `weights` must have
  /// the first volume's size (std::invalid_argument otherwise).
  static std::vector<float> firstValues(const SharedImage& first, const SharedImage* weights, bool useMask,
                                        bool ignoreZeros);
  /// The second volume's part, two floats per voxel: its value and 1 or 0 (`useMask`: what its
  /// mask says; otherwise always 1).
  static std::vector<float> secondValues(const SharedImage& second, bool useMask);

  /// The second volume's values and their central differences at its voxels, four floats per
  /// voxel: value, and the differences one voxel either side along x, y and z divided by twice
  /// the spacing (edges repeated). Trilinear interpolation is linear in the values and an
  /// integer shift commutes with it, so interpolating these differences gives exactly the
  /// differences of the interpolated values that G is made of: one interpolation per sample
  /// instead of seven. `secondValues` as secondValues() gives them.
  static std::vector<float> secondDifferences(const ImageDescriptor& second, const std::vector<float>& secondValues);

  /// The four samples per voxel (see above) into `out`. `firstPixelToWorld` maps voxel
  /// indices of the first volume to world millimetres, `worldToSecondPixel` world
  /// millimetres to (fractional) voxel indices of the second. `secondDifferences` (from
  /// secondDifferences(); made here when empty) serves the intensity and the gradient.
  static void sample(const ImageDescriptor& first, const Eigen::Matrix4d& firstPixelToWorld,
                     const std::vector<float>& firstValues, const ImageDescriptor& second,
                     const Eigen::Matrix4d& worldToSecondPixel, const std::vector<float>& secondValues,
                     const std::vector<float>& secondDifferences, const Deformation* deformation,
                     std::vector<float>& out);
};

}  // namespace Velkaron
