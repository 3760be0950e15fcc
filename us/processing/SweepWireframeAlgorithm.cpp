/*
 * Sets up the parameters that describe how a sweep's wireframe is drawn and offers them as an
 * algorithm for a single tracked sweep; limits that depend on the sweep and start values that
 * differ from the declared defaults are set in the constructor.
 */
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
  // The upper limit is the frame count less one: 10 frames give 9, and an empty or null sweep
  // gives 0 rather than -1.
  minimumSkip.setAttribute("max", std::to_string(std::max(frames - 1, 0)));
  color.setValue(Eigen::Vector4d(1.0, 0.0, 1.0, 1.0));
  color.setAttribute("type", "reduced");
  minimumSkip.setAttributes("label: 'Minimum skip', description: 'fewest frames left out between two drawn "
                            "outlines (more when the selection skips more)'");
  color.setAttributes("label: 'Colour', description: 'red, green, blue and opacity of the lines, 0 to 1'");
  connectSlices.setAttributes("label: 'Connect Slices', description: 'draw lines that join the outlines of "
                              "consecutive frames'");
  lineWidth.setAttributes("label: 'Line width [px]', description: 'width of the drawn lines'");
}

SweepWireframeAlgorithm::~SweepWireframeAlgorithm() = default;

void SweepWireframeAlgorithm::compute() {
  setStatus(Success);
}

}  // namespace Velkaron::US
