#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/reg/RegExport.h"

namespace Velkaron {

class SharedImageSet;

/// Inverts, in place, the dense deformations (GlDenseDeformation) of the frames of an image
/// set: for a field u the inverse v satisfies v(x) = −u(x + v(x)), found by "iterations"
/// fixed-point steps from v = −u (bilinear sampling, edges repeated, in pixel steps of the
/// field's spacing). Frames with another kind of deformation, or none, are left alone.
///
/// Status: Success; IncompleteInput without frames; InvalidInput when no frame carries a
/// dense deformation (logged, level 4, category "InvertDeformationAlgorithm").
class VELKARON_REG_EXPORT InvertDeformationAlgorithm : public Algorithm {
public:
  /// Accepts an image set, optionally followed by the sweep it was resliced along (which is
  /// not changed).
  static bool createCompatible(const DataList& data, Algorithm** out);

  explicit InvertDeformationAlgorithm(SharedImageSet& images);
  void compute() override;

  Parameter<int> iterations{"iterations", 10, this};

private:
  SharedImageSet& m_images;
};

}  // namespace Velkaron
