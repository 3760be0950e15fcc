/*
 * Registers the skin segmentation with the base factory in the constructor, so that a constructed
 * factory already offers it.
 */
#include "sdk/seg/SegAlgorithmFactory.h"

#include "sdk/seg/SkinSegmentationAlgorithm.h"

namespace Velkaron {

SegAlgorithmFactory::SegAlgorithmFactory() : AlgorithmFactory("Seg") {
  registerAlgorithm<SkinSegmentationAlgorithm>("SkinSegmentation", "Segmentation;Skin Segmentation");
}

SegAlgorithmFactory::~SegAlgorithmFactory() = default;

}  // namespace Velkaron
