#pragma once

#include "sdk/ml/AdvancedParameter.h"
#include "sdk/ml/Operation.h"
#include "us/UsExport.h"

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <vector>

namespace Velkaron::US {

/// A learning operation that cuts 2D training frames out of a volume: one frame of
/// "output_size" pixels per angle of "angles" (degrees), in planes turned about
/// "rotation_axis" through the volume's centre; for a 3D ultrasound volume with a convex fan
/// (`FrameGeometry3D`) the planes are centred on the fan and the frames are as high as the
/// fan is deep. The cutting reslices the volume along a small tracked sweep whose frames lie
/// in those planes; it makes a GL context current itself, so it runs on any thread.
/// Frames that need more memory than the process may use are refused before any is made,
/// naming "output_size" (ImageSizeCheck). Boxes and key points are refused with an operation error.
class VELKARON_US_EXPORT FrameFromVolumeOperation : public ML::Operation {
public:
  explicit FrameFromVolumeOperation(const std::vector<double>& angles = {60.0});
  ~FrameFromVolumeOperation() override;

  std::shared_ptr<SharedImageSet> processImages(std::shared_ptr<SharedImageSet> volume) override;
  void processBoxes(ML::BoundingBoxSet& boxes) override;
  void processPoints(ML::KeypointSet& points) override;

  /// The transform that centres the cutting planes, and the frame height in millimetres.
  static std::pair<Eigen::Matrix4d, double> computeParameters(const SharedImageSet& volume);

  ML::AdvancedParameter<Eigen::Vector2i> outputSize{"output_size", Eigen::Vector2i(256, 256), this,
                                                    ML::ParamRequired::Yes};
  ML::AdvancedParameter<std::vector<double>> angles{"angles", {60.0}, this, ML::ParamRequired::No};
  ML::AdvancedParameter<Eigen::Vector3d> rotationAxis{"rotation_axis", Eigen::Vector3d(0, 0, 1), this,
                                                      ML::ParamRequired::Yes};
};

}  // namespace Velkaron::US
