#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <memory>

namespace Velkaron {
class SharedImageSet;
}

namespace Velkaron::US {

/// A random abdomen-like body for the DISA models' training and for the registration tests that
/// must not see the training's bodies: the same anatomy as a label map (for the hybrid
/// simulation), as a CT in Hounsfield units (int16, as scanners store it) and as an echogenicity
/// volume (0..1, for the GL simulation, which renders echoes from unit-range intensities).
///
/// World layout (mm, identity pose, volume centred on the origin): x lateral, y down into the
/// body, z along the sweep. Air lies above a wavy skin near y = skinY(); under it a fat layer
/// and a muscle layer of random thickness, then soft tissue holding one to three organs (liver-
/// and kidney-like ellipsoids), two to four vessels (straight tubes at random angles, some
/// contrast-enhanced in the CT), fat lobules and up to two bones (cylinders across the body).
/// Each tissue takes a random Hounsfield value around its typical one, with a slow
/// intensity drift and scanner noise; the echogenicity of each tissue is drawn independently,
/// so neither image is a function of the other.
struct DisaTrainingPhantom {
  std::unique_ptr<SharedImageSet> labels;  ///< uint8 media numbers (Medium), label modality
  std::unique_ptr<SharedImageSet> ct;      ///< int16 Hounsfield units, CT modality
  std::unique_ptr<SharedImageSet> echo;    ///< float 0..1 echogenicity, CT modality

  /// The body of `seed` on a grid of `size` voxels of `spacing` mm.
  static DisaTrainingPhantom make(uint32_t seed, const Eigen::Vector3i& size = Eigen::Vector3i(160, 112, 160),
                                  double spacing = 1.0);
  /// Where the skin lies (mm along y) on average: 40 % of the height above the centre.
  static double skinY(const Eigen::Vector3i& size, double spacing) { return -0.4 * size.y() * spacing; }
};

}  // namespace Velkaron::US
