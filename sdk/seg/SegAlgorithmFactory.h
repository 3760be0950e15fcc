#pragma once

#include "sdk/lib/AlgorithmFactory.h"
#include "sdk/seg/SegExport.h"

namespace Velkaron {

/// The host's segmentation algorithms, under the factory name "Seg": "Seg.SkinSegmentation"
/// (SkinSegmentationAlgorithm). Hosts add it to the FactoryRegistry at start.
class VELKARON_SEG_EXPORT SegAlgorithmFactory : public AlgorithmFactory {
public:
  SegAlgorithmFactory();
  ~SegAlgorithmFactory() override;
};

}  // namespace Velkaron
