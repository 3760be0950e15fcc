#pragma once

#include "sdk/reg/RegExport.h"

#include <Eigen/Core>

#include <memory>

namespace Velkaron {

class OptimizerNL;
class SharedImageSet;

/// Registers frame 0 of a moving image set to frame 0 of a fixed one by an in-plane rigid
/// transform of three parameters: translation x and y (millimetres) and a rotation about the
/// image normal (degrees). Which of them move is the optimiser's selection.
///
/// Similarity: the normalised cross-correlation of the two frames over the fixed pixels whose
/// position falls inside the moving frame and where both values are finite (pixels outside a
/// fan hold NaN). The moving frame is sampled bilinearly. The optimiser minimises the negative
/// correlation, so its recorded start and optimum values are correlations with the sign turned.
///
/// The result is written as the moving set's matrix M in the registration convention: M maps a
/// point of the fixed image to the point of the moving image compared with it (image
/// millimetres, origin at the image centre). The moving set's matrix at the start is the
/// starting transform.
class VELKARON_REG_EXPORT LinearImageRegistration {
public:
  LinearImageRegistration(SharedImageSet& fixed, SharedImageSet& moving);
  ~LinearImageRegistration();

  /// The optimiser to use; by default BOBYQA over all three parameters.
  void setOptimizer(std::shared_ptr<OptimizerNL> optimizer);
  const std::shared_ptr<OptimizerNL>& optimizer() const { return m_optimizer; }

  /// Runs the registration. False (and the moving matrix unchanged) when a frame is missing
  /// or is not a single-channel 2D image, when the frames do not overlap, or when the
  /// optimiser fails.
  bool compute();

  /// Normalised cross-correlation of the frames with the moving frame placed by `matrix`
  /// (registration convention); -1 when fewer than 16 pixels overlap or either is constant.
  double similarity(const Eigen::Matrix4d& matrix) const;

  /// The transform of three parameters (tx, ty in millimetres, rotation in degrees).
  static Eigen::Matrix4d parametersToMatrix(const Eigen::Vector3d& parameters);

private:
  SharedImageSet& m_fixed;
  SharedImageSet& m_moving;
  std::shared_ptr<OptimizerNL> m_optimizer;
};

}  // namespace Velkaron
