#pragma once

#include "us/UsExport.h"

#include <memory>

namespace Velkaron {
class SharedImageSet;
}

namespace Velkaron::US {

/// A small abdomen-like label volume for demonstrations and examples: a cube of `size`³ voxels
/// of `spacing` mm (8-bit, modality label, centred on the origin) holding the background above a
/// flat skin at a tenth of the height from the top (label 0, "Background"), soft tissue below it
/// (1, "Soft Tissue"), a liver ellipsoid (2, "Liver"), a vessel running along x through it (3,
/// "Vessel") and a bone cylinder along x near the bottom (4, "Bone"). The names are media
/// names, so an acoustic model made from the labels finds every medium, and the simulation's
/// own matching of names finds the same ones. A probe placed above the skin looks through label
/// 0: as Background it couples like gel (air would reflect everything at the skin).
class VELKARON_US_EXPORT LabelPhantom {
public:
  static std::unique_ptr<SharedImageSet> create(int size, double spacing);
};

}  // namespace Velkaron::US
