#include "us/processing/SweepWireframeAlgorithm.h"

#include "us/processing/SingleTrackedSweep.h"
#include "us/sweep/UltrasoundSweep.h"

#include <algorithm>
#include <string>

namespace Velkaron::US {

bool SweepWireframeAlgorithm::createCompatible(const DataList& data, Algorithm** out) {
  UltrasoundSweep* sweep = singleTrackedSweep(data);
  if (!sweep)
    return false;
  if (out)
    *out = new SweepWireframeAlgorithm(sweep);
  return true;
}

SweepWireframeAlgorithm::SweepWireframeAlgorithm(UltrasoundSweep* sweep) : m_sweep(sweep) {
  const int frames = sweep ? sweep->size() : 0;
  minimumSkip.setAttribute("min", "0");
  minimumSkip.setAttribute("max", std::to_string(std::max(frames - 1, 0)));
  color.setValue(Eigen::Vector4d(1.0, 0.0, 1.0, 1.0));
  color.setAttribute("type", "reduced");
  connectSlices.setLabel("Connect Slices");
}

SweepWireframeAlgorithm::~SweepWireframeAlgorithm() = default;

void SweepWireframeAlgorithm::compute() {
  setStatus(Success);
}

}  // namespace Velkaron::US
