#pragma once

#include <Eigen/Core>

#include "us/simulation/Medium.h"

#include <cstdint>
#include <map>
#include <memory>

namespace Velkaron {
class SharedImageSet;
}

namespace Velkaron::US {

/// A random abdomen-like body for the DISA models' training and for the registration tests that
/// must not see the training's bodies: the same anatomy as a label map (for the hybrid
/// simulation), as a CT in Hounsfield units (int16, as scanners store it) and as an echogenicity
/// volume (for the GL simulation, written as the values its CT acoustic model scatters by).
///
/// World layout (mm, identity pose, volume centred on the origin): x lateral, y down into the
/// body, z along the sweep. Air lies above a wavy skin near y = skinY(); under it a fat layer
/// and a muscle layer of random thickness, then soft tissue crossed by a deep, slightly tilted
/// fat plane and holding two to four organs (liver- and kidney-like ellipsoids), up to two
/// fluid-filled cysts, one to four small nodules bright in both images, three to six vessels
/// (straight tubes at random angles, mostly contrast-enhanced in the CT; in the ultrasound
/// dark, or bright as under an ultrasound contrast agent, in some bodies with a bright wall),
/// fat lobules and up to two bones (cylinders across the body). Each tissue takes a random
/// Hounsfield value and echogenicity per body, drawn independently (neither image is a
/// function of the other) but so that every organ and layer differs from its surroundings in
/// both; the CT has a slow intensity drift and scanner noise.
struct DisaTrainingPhantom {
  std::unique_ptr<SharedImageSet> labels;  ///< uint8 media numbers (Medium), label modality
  std::unique_ptr<SharedImageSet> ct;      ///< int16 Hounsfield units, CT modality
  /// int16, CT modality: each tissue's echogenicity e as 30 e (the GL simulation's CT model
  /// scatters from 0.05 at 0 to 1 at 30), air -1000, bone 400..1000.
  std::unique_ptr<SharedImageSet> echo;
  /// Each medium's echogenicity in this body (0..1): what the acoustic volume encodes,
  /// and the scattering strength the hybrid simulation gives the medium.
  std::map<Medium, double> echogenicity;

  /// The body of `seed` on a grid of `size` voxels of `spacing` mm.
  static DisaTrainingPhantom make(uint32_t seed, const Eigen::Vector3i& size = Eigen::Vector3i(160, 112, 160),
                                  double spacing = 1.0);
  /// Where the skin lies (mm along y) on average: 40 % of the height above the centre.
  static double skinY(const Eigen::Vector3i& size, double spacing) { return -0.4 * size.y() * spacing; }
};

}  // namespace Velkaron::US
