#pragma once

#include "sdk/lib/Algorithm.h"
#include "sdk/lib/LibExport.h"

#include <memory>

namespace Velkaron {

class SharedImageSet;

/// Stacks the 2D images of an image set, in order, into one volume (the reverse of
/// ExtractImagesFromVolumeAlgorithm): slice k holds image k.
///
/// The volume keeps the images' pixel type, channels, x and y spacing; its z spacing is the
/// given slice spacing or, for 0, the distance between the centres of the first two images
/// (1 for a single image). It is placed with image 0's orientation, centred on the mean of
/// the images' centres, so slice k lies where image k lies when the images are parallel and
/// evenly spaced. The output set takes the input's modality.
///
/// Status: Success; IncompleteInput without images; InvalidInput when the images differ in
/// size, pixel type or channels, or are not 2D, or the spacing is negative. Failures are
/// logged (level 4, category "CombineImagesAsVolumeAlgorithm").
class VELKARON_LIB_EXPORT CombineImagesAsVolumeAlgorithm : public Algorithm {
public:
  CombineImagesAsVolumeAlgorithm(const SharedImageSet* images, double sliceSpacing);
  ~CombineImagesAsVolumeAlgorithm() override;

  void compute() override;
  /// The image set holding the volume (empty before a successful compute).
  OwningDataList takeOutput() override;
  std::string dataHandedOut() const override;

private:
  bool checkImages();

  const SharedImageSet* m_images;
  double m_sliceSpacing;
  std::unique_ptr<SharedImageSet> m_output;
};

}  // namespace Velkaron
