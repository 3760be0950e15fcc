#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/LibExport.h"

#include <memory>

namespace Velkaron {

class SharedImageSet;

/// Splits a volume (an image set holding one 3D image) into 2D frames, one per slice, in
/// slice order.
///
/// Each frame keeps the volume's pixel type, channels and spacing (z included, as the
/// thickness of the slice). Frame k is placed where slice k lies in the volume: its pose is
/// the volume's pose followed by a shift along z of (k - (slices - 1) / 2) * spacing z, image
/// coordinates being centred (docs/sdk.md).
///
/// Parameter "inPlace" (default false):
/// - false: takeOutput() hands over a new image set (the input's name, modality, properties
///   and components) whose frames are the slices, placed with the input's world pose
///   `matrix(0)`; the input stays as it was;
/// - true: the input set's one frame is replaced by the slices, placed with the frame's own
///   pose (so a tracked set keeps computing its poses as before); takeOutput() hands over
///   nothing. Readers of volume-shaped sequence files split their set this way.
///
/// Status: Success; IncompleteInput without an image set or with an empty one; InvalidInput
/// when the set does not hold exactly one 3D image. Failures are logged (level 4, category
/// "ExtractImagesFromVolumeAlgorithm").
class VELKARON_LIB_EXPORT ExtractImagesFromVolumeAlgorithm : public Algorithm {
public:
  explicit ExtractImagesFromVolumeAlgorithm(SharedImageSet* volume);
  ~ExtractImagesFromVolumeAlgorithm() override;

  /// Accepts a list holding exactly one image set that is a volume (one 3D image).
  static bool createCompatible(const DataList& data, Algorithm** out);

  void compute() override;
  OwningDataList takeOutput() override;
  std::string dataHandedOut() const override;

  Parameter<bool> inPlace{"inPlace", false, this};

private:
  SharedImageSet* m_volume;
  std::unique_ptr<SharedImageSet> m_output;
};

}  // namespace Velkaron
