#include "us/plugin/USAlgorithmFactory.h"

#include "sdk/cl/ClEnvironment.h"

namespace Velkaron::US {

// Each algorithm's row is added with its class, in its place in the order below; the order is
// the order of the menus and of lists of applicable algorithms.
USAlgorithmFactory::USAlgorithmFactory() : AlgorithmFactory("US") {
  // Rows 1-34: "ConvertToSweep" ... "UltrasoundSimulation".

  // Row 35, the hybrid simulation, runs on OpenCL and is offered only where OpenCL is usable.
  // The question is asked exactly once, here, between rows 34 and 36.
  if (ClEnvironment::hasOpenCL()) {
    // "UltrasoundSimulationHybrid" comes with its class.
  }

  // Rows 36-40: "BoneSegmentation" ... "UltrasoundConeCalibration".

  // After the algorithms: the data components, the point annotations on sweeps, the
  // "GlProbeDeformation" deformation and the sweep file plug-in, each with its class.
}

USAlgorithmFactory::~USAlgorithmFactory() = default;

}  // namespace Velkaron::US
