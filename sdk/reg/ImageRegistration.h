#pragma once

#include "sdk/lib/Algorithm.h"
#include "sdk/reg/RegExport.h"

#include <memory>

namespace Velkaron {

class Optimizer;
class ParametricImageRegistration;
class SharedImageSet;

/// Registers two volumes by optimising a parametric registration (ParametricImageRegistration)
/// with an optimiser that maximises its value.
///
/// Transformation models (the codes callers pass, docs/sdk.md):
/// - 0 linear: rigid, or affine after ParametricImageRegistration::setAffine;
/// - 7 linear with the gating offset of gated data as a further parameter;
/// - 8 deformable: image 2's ParametricDeformation with the linear parameters
///   (ParametricDeformableRegistration; setUseLinear decides whether those are optimised).
/// Preprocessing options (setPreprocessingOptions, a bit set): 16 leaves the voxels of image 1
/// whose value is 0 out of the comparison (compounded ultrasound holds 0 where no frame
/// reached); other bits are ignored.
///
/// The optimiser: by default BOBYQA (OptimizerNL 34) over all parameters, made at compute when
/// none was set; setOptimizer replaces it (its dimension should be the parametric
/// registration's parameter count). compute() starts from all parameters 0 (the data as
/// they are) and leaves the data at the best parameters found.
///
/// configure() reads a "SimilarityMeasure" block into the similarity measure and an
/// "Optimizer" block (at the top or in any child block; "algorithm" gives the NLopt code,
/// 34 by default) into a new optimiser of the registration's parameter count.
///
/// Status: 0 success; 3 (IncompleteInput) without two non-empty sets; 1 (Error) when the
/// similarity cannot be computed (logged at level 4, category "ImageRegistration").
class VELKARON_REG_EXPORT ImageRegistration : public Algorithm {
public:
  static constexpr int ModelLinear = 0;
  static constexpr int ModelLinearGated = 7;
  static constexpr int ModelDeformable = 8;
  static constexpr int PreprocessingIgnoreZeros = 16;

  /// `moveImage2`: the pose of image 2 changes (else image 1's). Throws std::invalid_argument
  /// for a missing set or an unknown model.
  ImageRegistration(SharedImageSet* image1, SharedImageSet* image2, int model, bool moveImage2);
  ~ImageRegistration() override;

  int model() const { return m_model; }
  ParametricImageRegistration* parametric() const { return m_parametric.get(); }
  void setPreprocessingOptions(int options);
  int preprocessingOptions() const { return m_preprocessing; }

  Optimizer* optimizer() const { return m_optimizer.get(); }
  void setOptimizer(std::shared_ptr<Optimizer> optimizer);

  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;
  void compute() override;

private:
  int m_model;
  int m_preprocessing = 0;
  std::unique_ptr<ParametricImageRegistration> m_parametric;
  std::shared_ptr<Optimizer> m_optimizer;
};

}  // namespace Velkaron
