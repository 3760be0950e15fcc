#pragma once

#include "us/UsExport.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

namespace Velkaron {
class SharedImageSet;
}

namespace Velkaron::US {

/// A random piece of a patient's back or limb with bone in it, for training and checking bone
/// segmentation on simulated frames. Described analytically in world millimetres: x across the
/// probe, y depth below the skin (the probe face lies at y = 0), z along the elevation. Under a
/// fat layer of varying thickness lies muscle, crossed by fascia sheets (bright lines that do not
/// shadow, single or stacked like layered muscle), vessels and cysts (dark), and one to three
/// bones: vertebra-like arches (a spinous process with laminae and transverse processes), flat or
/// curved plates, and round long bones, at varied depth and tilt. How strongly fascia and bone
/// reflect varies from phantom to phantom: in some the fascia echo as brightly as bone (with
/// tissue still seen beneath them), in some the bone echo faintly (but still shadow).
///
/// The same seed gives the same phantom. `labelAt` answers exactly; `labelMap` and `ctVolume`
/// rasterise it for the hybrid (labels named by acoustic media) and the GL simulation (a
/// CT in Hounsfield units).
class VELKARON_US_EXPORT BonePhantom {
public:
  enum Label : uint8_t { SoftTissue = 0, Fat = 1, Muscle = 2, Bone = 3, Fascia = 4, Blood = 5, Water = 6 };

  /// `width`, `depth` and `thickness` (x, y, z extents in mm) bound the volumes; the bones lie
  /// in the depth range [minBoneDepth, maxBoneDepth]. `vertebraOnly` keeps the arches alone.
  struct Options {
    double width = 80.0;
    double depth = 60.0;
    double thickness = 12.0;
    double minBoneDepth = 6.0;
    double maxBoneDepth = 45.0;
  };

  BonePhantom(uint64_t seed, const Options& options);
  BonePhantom(uint64_t seed) : BonePhantom(seed, Options()) {}
  ~BonePhantom();
  BonePhantom(BonePhantom&&) noexcept;
  BonePhantom& operator=(BonePhantom&&) noexcept;

  const Options& options() const { return m_options; }
  /// The label at a world point; points outside the extents are soft tissue.
  uint8_t labelAt(const Eigen::Vector3d& world) const;
  bool isBone(const Eigen::Vector3d& world) const;

  /// 8-bit label volume of `spacing` mm voxels centred on the extents, labels named so that
  /// the hybrid simulation finds its media (fascia as thin sheets of fat, lumens and cysts
  /// echo-free).
  std::unique_ptr<SharedImageSet> labelMap(double spacing) const;
  /// CT of the phantom in Hounsfield units (int16, modality CT), same grid.
  std::unique_ptr<SharedImageSet> densityVolume(double spacing) const;

  struct Shape;

private:
  Options m_options;
  std::vector<std::unique_ptr<Shape>> m_bones;
  std::vector<std::unique_ptr<Shape>> m_fascia;
  std::vector<std::unique_ptr<Shape>> m_vessels;
  /// Acoustic impedance of the fascia and of the bone, g/(cm² s).
  double m_fasciaImpedance = 132300;
  double m_boneImpedance = 612000;
  double m_fatDepth = 4.0;
  double m_fatWave = 0.5;
  double m_fatWavelength = 30.0;
  uint64_t m_seed = 0;
};

}  // namespace Velkaron::US
