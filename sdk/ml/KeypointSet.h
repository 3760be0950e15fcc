#pragma once

#include "sdk/ml/MlExport.h"

#include <Eigen/Core>
#include <vector>

namespace Velkaron::ML {

/// Named points (image millimetres) found in or annotated on an image: the key-point kind
/// of data that flows through learning pipelines.
class VELKARON_ML_EXPORT KeypointSet {
public:
  struct Keypoint {
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    int label = 0;
    double score = 1.0;
  };
  std::vector<Keypoint> points;
  bool empty() const { return points.empty(); }
};

}  // namespace Velkaron::ML
