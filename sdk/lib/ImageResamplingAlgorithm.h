#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/LibExport.h"

#include <Eigen/Core>

#include <memory>

namespace Velkaron {

class ImageDescriptor;
class MemImage;
class SharedImageSet;

/// Resamples every frame of an image set to a target spacing by linear interpolation.
///
/// Along each axis of n pixels of spacing s the new frame has m = max(1, round(n s / t))
/// pixels for the target spacing t. Pixel centres are mapped through the image extent: new
/// pixel j samples the old image at (j + 0.5) * t' / s - 0.5 (clamped to the outermost
/// pixel centres), t' being the new spacing. The samples are the volume sampler's
/// (VolumeSampler, edges repeated), so a neighbour of weight 0 is never mixed in: a NaN
/// voxel does not spread to a new pixel that lies on its neighbour. Every channel is
/// interpolated on its own; integer values are rounded to nearest and clamped to their type.
///
/// Parameters:
/// - "targetSpacing" (vec3, mm, default 1 1 1): every component finite and positive;
/// - "preserveExtent" (bool, default false): true gives the new frames exactly the old
///   extent, t' = n s / m (so the spacing may differ from the target by less than a pixel's
///   share); false uses t' = t exactly (so the extent may change by less than a pixel).
///
/// takeOutput() hands over a new set (the input's name, modality, properties and
/// components; per frame the pose and timestamp; masks are left out, since they do not fit
/// the new pixels). Status: Success; IncompleteInput without an image set or with an empty
/// one; InvalidInput for a target spacing that is not finite and positive or that gives frames
/// that cannot be represented or do not fit in memory (checked for all frames before any is
/// made). Failures are
/// logged (level 4, category "ImageResamplingAlgorithm").
class VELKARON_LIB_EXPORT ImageResamplingAlgorithm : public Algorithm {
public:
  /// The set is not owned and must outlive compute().
  explicit ImageResamplingAlgorithm(const SharedImageSet* input);
  ~ImageResamplingAlgorithm() override;

  /// Accepts a list holding exactly one image set with at least one frame.
  static bool createCompatible(const DataList& data, Algorithm** out);

  void setTargetSpacing(const Eigen::Vector3d& spacing) { targetSpacing = spacing; }

  void compute() override;
  OwningDataList takeOutput() override;
  std::string dataHandedOut() const override;

  /// One image resampled as described above. Throws std::length_error, before anything is
  /// allocated, when the new frame cannot be represented or does not fit in the memory
  /// available (ImageSizeCheck).
  static std::unique_ptr<MemImage> resample(const MemImage& image, const Eigen::Vector3d& targetSpacing,
                                            bool preserveExtent);
  /// The pixel counts n s / t of an image of `descriptor` resampled to `targetSpacing`, before
  /// rounding: what a caller hands to ImageSizeCheck before resampling.
  static Eigen::Vector3d resampledPixels(const ImageDescriptor& descriptor, const Eigen::Vector3d& targetSpacing);

  Parameter<Eigen::Vector3d> targetSpacing{"targetSpacing", Eigen::Vector3d::Ones(), this};
  Parameter<bool> preserveExtent{"preserveExtent", false, this};

private:
  const SharedImageSet* m_input;
  std::unique_ptr<SharedImageSet> m_output;
};

}  // namespace Velkaron
