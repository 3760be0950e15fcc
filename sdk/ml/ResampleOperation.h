#pragma once

#include "sdk/ml/AdvancedParameter.h"
#include "sdk/ml/MlExport.h"
#include "sdk/ml/Operation.h"

#include <Eigen/Core>

#include <cstdint>

namespace Velkaron {
class ImageDescriptor;
}

namespace Velkaron::ML {

/// Resamples every frame of the images it covers to the pixel spacing "resolution" (mm, every
/// component finite and positive), by linear interpolation (ImageResamplingAlgorithm::resample).
/// With "preserve_extent" (the default) the new frames cover exactly the old area, their
/// spacing coming as close to the target as whole pixels allow; without it the spacing is the
/// target and the extent may change by less than a pixel. Poses and timestamps stay. Label
/// maps are left alone (linear interpolation would invent labels). A resolution that would
/// make a frame larger than `maxFrameBytes` fails the step before anything is allocated. The
/// change signal of the target spacing is the parameter's own (`resolution.signalChanged`): a
/// model that holds the operation hears a new spacing there.
class VELKARON_ML_EXPORT ResampleOperation : public Operation {
public:
  static constexpr uint64_t maxFrameBytes = uint64_t(1) << 30;

  ResampleOperation();
  explicit ResampleOperation(const Eigen::Vector3d& targetSpacing);

  const Eigen::Vector3d& targetSpacing() const { return resolution.value(); }
  /// Sets the target spacing; emits `resolution.signalChanged` when it differs.
  void setTargetSpacing(const Eigen::Vector3d& spacing) { resolution.setValue(spacing); }

  std::shared_ptr<SharedImageSet> processImages(std::shared_ptr<SharedImageSet> input) override;

  AdvancedParameter<Eigen::Vector3d> resolution{"resolution", Eigen::Vector3d::Ones(), this, ParamRequired::Yes,
                                                "target pixel spacing in millimetres"};
  AdvancedParameter<bool> preserveExtent{"preserve_extent", true, this, ParamRequired::No,
                                         "keep the frames' area exactly (spacing adapted to whole pixels)"};

private:
  void checkResampledSize(const ImageDescriptor& frame, const Eigen::Vector3d& target) const;
};

}  // namespace Velkaron::ML
