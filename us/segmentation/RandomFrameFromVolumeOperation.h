#pragma once

#include "sdk/ml/RandomOperation.h"
#include "us/UsExport.h"
#include "us/segmentation/FrameFromVolumeOperation.h"

namespace Velkaron::US {

/// FrameFromVolumeOperation with one angle drawn uniformly from "angles_range" (degrees) for
/// every data element, run with the chance "probability".
class VELKARON_US_EXPORT RandomFrameFromVolumeOperation : public ML::RandomOperation<FrameFromVolumeOperation> {
public:
  explicit RandomFrameFromVolumeOperation(Eigen::Vector2d anglesRange = Eigen::Vector2d(0, 0),
                                          double probability = 1.0);
  ~RandomFrameFromVolumeOperation() override;

  void randomizeOperation(const ML::DataElement& element) override;

  ML::AdvancedParameter<Eigen::Vector2d> anglesRange{"angles_range", Eigen::Vector2d(0, 180), this,
                                                     ML::ParamRequired::No};
};

}  // namespace Velkaron::US
