#pragma once

#include "us/UsExport.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Velkaron {
template <typename T>
class TypedImage;
}

namespace Velkaron::US {

class BonePhantom;
class FrameGeometry;

/// Simulated B-mode frames of random bone phantoms (BonePhantom) with their bone surface as the
/// beam sees it: the first bone along every scan line, not the hidden sides. Frames come from
/// the hybrid (ray-traced, from labels) or the GL simulation (from a CT volume), on linear or
/// convex probes with random depth, tilt, gain, time-gain compensation, speckle size, noise and
/// resolution, and are resampled to `spacing` mm pixels, the resolution the bone model works at.
///
/// Labels per pixel: 0 no bone, 1 the visible bone surface, 2 bone beneath its surface, 3
/// outside the fan.
class VELKARON_US_EXPORT BoneTrainingFrames {
public:
  enum class Simulator { Hybrid, Gl };

  struct Sample {
    std::shared_ptr<TypedImage<uint8_t>> frame;
    std::shared_ptr<TypedImage<uint8_t>> labels;
    Simulator simulator = Simulator::Hybrid;
    bool convex = false;
    /// The fan of the frame in image millimetres (CoordinateSystem::Image).
    std::shared_ptr<const FrameGeometry> fan;
  };

  struct Options {
    double spacing = 0.3;
    int framesPerPhantom = 3;
    /// Edge of the hybrid simulation's noise volumes; smaller is quicker.
    int noiseVolumeSize = 96;
  };

  /// Frames of the phantom made from `seed`, simulated with `simulator` (the seed also draws
  /// the probe and the imaging settings, and seeds the hybrid simulation's noise: one seed
  /// gives the same frames in every run). Throws std::runtime_error when the simulation fails.
  static std::vector<Sample> simulate(uint64_t seed, Simulator simulator, const Options& options);

  /// The labels of a frame of `width` x `height` pixels of `spacing` mm placed by `pose`
  /// (image millimetres, origin at the image centre, to world), whose scan lines follow
  /// `geometry` (in image coordinates).
  static std::unique_ptr<TypedImage<uint8_t>> visibleSurface(const BonePhantom& phantom, const Eigen::Matrix4d& pose,
                                                             const FrameGeometry& geometry, int width, int height,
                                                             double spacing);

  /// Writes samples as "VKBONE01", the spacing (float32) and the sample count (int32), then per
  /// sample its width and height (int32), its simulator and fan kind (two bytes: 0 hybrid / 1
  /// GL, 0 linear / 1 convex), the frame's bytes and the label bytes. Throws
  /// std::runtime_error naming the file when it cannot be written (an earlier file there is
  /// then kept as it was, and a FIFO, folder or device there is refused).
  static void write(const std::string& path, const std::vector<Sample>& samples, double spacing);
};

}  // namespace Velkaron::US
