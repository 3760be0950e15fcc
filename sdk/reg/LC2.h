#pragma once

#include "sdk/core/BoxSumTable.h"
#include "sdk/reg/RegExport.h"

#include <vector>

namespace Velkaron {

class MemImage;

/// Linear correlation of linear combination (LC2) of an ultrasound image with an image
/// prepared from a CT or MR volume, computed on the CPU.
///
/// The input is one float image of at least three channels laid out as the ultrasound
/// simulation writes it (docs/simulation.md): channel 0 the volume intensity I, channel 1 its
/// gradient magnitude G, channel 2 the ultrasound value U and, when present, channel 3 a
/// weight in 0..1 (0: the pixel lies outside the fan or the volume and does not enter). For
/// every pixel that enters, U is fitted in the square patch of side `patchSize` around it
/// (clipped at the border, BoxSumTable's rule) as
/// a·I + b·G + c by least squares (over the entering pixels of the patch); the patch's value
/// is 1 − residual variance / variance of U (0..1), its weight the standard deviation of U.
/// A patch whose U is constant, or with fewer than three pixels, has weight 0. The image's
/// value is the weighted mean Σ v·w / Σ w (0 when all weights are 0).
///
/// `weight` (both functions) receives the sum of the weights that value averages, Σ w here
/// and Σ s·W in computeVolume, non-negative: values of several images or volumes combine as
/// Σ value·weight / Σ weight into the value of all their patches together, and a weight of 0
/// says no patch counted.
///
/// Degenerate fits are solved the same way on the CPU and the GPU (SimilarityMeasureLC2_GPU):
/// on centred values, with both regressors when their 2 x 2 system is well conditioned, else
/// with the one of larger variance, else with none.
///
/// compute() keeps no state: threads may call it at once on different images.
class VELKARON_REG_EXPORT LC2 {
public:
  /// Scratch memory of computeVolume: 80 bytes per voxel of 2 radius + 4 slices (the slices of
  /// a patch's depth summed in-plane, their running sum and the table of the slice being
  /// summed), whatever the volume's depth. A measure that evaluates many poses keeps one and
  /// hands it to every call, so the calls share one allocation, which goes when the measure
  /// does; without one, a call allocates its own and frees it on return.
  struct Workspace {
    std::vector<double> ring, running;
    BoxSumTable table;
  };

  /// Volumes of fewer voxels are processed on one thread: below this size starting and joining
  /// worker threads costs more than the work. A registration evaluates its volume some thousand
  /// times, each loop a few milliseconds: on cores shared with other work, waiting at every
  /// loop's end for a worker that lost its core took four times as long as one thread (a
  /// 67,000-voxel registration: 94 s on three busy cores against 25 s on one).
  static constexpr long long kParallelVoxels = 1 << 17;

  /// Returns the image's LC2 value; `perPixel`, when given, must be a float image of the
  /// input's width and height with at least one channel and receives each pixel's patch
  /// value (0 where none). Throws std::invalid_argument for a non-float image with fewer than
  /// three channels or a `perPixel` of another size.
  static double compute(int patchSize, const MemImage& image, MemImage* perPixel = nullptr, double* weight = nullptr);

  /// LC2 of a volume pair sampled on the first volume's voxels (VolumePairSampler: four
  /// floats I, G, U, W per voxel of a w x h x d grid). Patches are cubes of 2 `radius` + 1
  /// voxels (clipped at the border) over the voxels whose W is positive and whose I, G and U
  /// are finite; a patch's value and weight are those of patchValue(). The result is
  /// Σ v·s·W / Σ s·W over the entering voxels (v, s: value and weight of the voxel's patch,
  /// W: its own weight), 0 when that sum of weights is 0; `weight` receives Σ s·W and
  /// `voxels` the number of entering voxels. Runs in parallel; sums in double. `workspace`
  /// (may be null) lends the scratch memory.
  static double computeVolume(int radius, const float* samples, int w, int h, int d, double* weight = nullptr,
                              long long* voxels = nullptr, Workspace* workspace = nullptr);

  /// The patch value and weight from the sums of n samples (the formula both implementations
  /// share): s = {ΣI, ΣG, ΣU, ΣII, ΣIG, ΣIU, ΣGG, ΣGU, ΣUU}.
  static void patchValue(double n, const double* s, double& value, double& weight);
};

}  // namespace Velkaron
