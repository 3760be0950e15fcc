#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "us/UsExport.h"

#include <Eigen/Core>

namespace Velkaron::US {

class UltrasoundSweep;

/// The settings of a sweep's 3D wireframe (the fan outlines of its frames, drawn by
/// SweepWireframeController); compute() has nothing to do.
///
/// Parameters: "Minimum skip", the fewest frames left out between two drawn outlines (0 up to
/// the frame count - 1); "Color", the lines' red, green, blue and opacity, magenta until
/// changed (its default, which configureDefaults() restores, is all zero); "connectSlices",
/// lines joining the outlines through every frame; "lineWidth".
class VELKARON_US_EXPORT SweepWireframeAlgorithm : public Algorithm {
public:
  /// Exactly one 2D ultrasound image set, an UltrasoundSweep with tracking.
  static bool createCompatible(const DataList& data, Algorithm** out);

  /// The sweep is not owned.
  explicit SweepWireframeAlgorithm(UltrasoundSweep* sweep);
  ~SweepWireframeAlgorithm() override;

  /// Status 0, nothing else.
  void compute() override;

  UltrasoundSweep* sweep() const { return m_sweep; }

  Parameter<int> minimumSkip{"Minimum skip", 4, this};
  Parameter<Eigen::Vector4d> color{"Color", Eigen::Vector4d::Zero(), this};
  Parameter<bool> connectSlices{"connectSlices", true, this};
  Parameter<float> lineWidth{"lineWidth", 1.0f, this};

private:
  UltrasoundSweep* m_sweep;
};

}  // namespace Velkaron::US
