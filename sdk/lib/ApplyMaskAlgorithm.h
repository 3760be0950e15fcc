#pragma once

#include "sdk/lib/Algorithm.h"
#include "sdk/lib/LibExport.h"

namespace Velkaron {

class SharedImage;
class SharedImageSet;

/// Applies an explicit mask image to every frame of an image set, in place: pixels where the
/// mask is 0 become 0 in every channel. With `setInsideAtLeastOne` the pixels where the mask is
/// not 0 are raised to at least 1 in every channel, so that afterwards 0 means "outside" and
/// nothing else (other processing may then read the zero pixels as the mask).
///
/// The mask image (8-bit, one channel, as Mask::createExplicitMask makes it) needs the frames'
/// width and height; anything else is refused with status 2 (InvalidInput) before any frame
/// changes.
class VELKARON_LIB_EXPORT ApplyMaskAlgorithm : public Algorithm {
public:
  /// Neither the set nor the mask image is owned; both must outlive the algorithm.
  ApplyMaskAlgorithm(SharedImageSet& set, const SharedImage& maskImage);
  ~ApplyMaskAlgorithm() override;

  void setInsideAtLeastOne(bool atLeastOne) { m_insideAtLeastOne = atLeastOne; }

  void compute() override;

private:
  bool framesFitTheMask() const;

  SharedImageSet& m_set;
  const SharedImage& m_maskImage;
  bool m_insideAtLeastOne = false;
};

}  // namespace Velkaron
