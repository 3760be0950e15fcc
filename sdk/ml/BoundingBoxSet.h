#pragma once

#include "sdk/ml/MlExport.h"

#include <Eigen/Core>
#include <string>
#include <vector>

namespace Velkaron::ML {

/// Axis-aligned boxes found in or annotated on an image (image millimetres), with a label
/// and a score each: the box kind of data that flows through learning pipelines.
class VELKARON_ML_EXPORT BoundingBoxSet {
public:
  struct Box {
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    Eigen::Vector3d extent = Eigen::Vector3d::Zero();
    int label = 0;
    double score = 1.0;
  };
  std::vector<Box> boxes;
  bool empty() const { return boxes.empty(); }
};

}  // namespace Velkaron::ML
