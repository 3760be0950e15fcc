#pragma once

#include "sdk/reg/CostFunction.h"
#include "sdk/reg/PenaltyConsumer.h"
#include "sdk/reg/RegExport.h"
#include "sdk/reg/VolumeSimilarity.h"

#include <Eigen/Core>

#include <vector>

namespace Velkaron {

class OptimizerNL;
class SharedImage;
class SharedImageSet;

/// The cost function of a parametric registration of two volumes: a parameter vector places
/// the moving data, and the value is the volume similarity (VolumeSimilarity, image 1's voxels
/// against image 2, larger is better) at that placement, times the penalty when one is set
/// (PenaltyConsumer; ErrorFunction::penalize).
///
/// Parameters, in this order:
/// - the linear transform: 6 rigid (translation x, y, z in mm; rotation about x, y, z in
///   degrees, Pose::eulerToMat), or with setAffine 12: then also scale x, y, z in percent
///   (0: unchanged) and shear xy, xz, yz in hundredths (Pose::affineToMat, scale applied
///   first);
/// - the parameters of subclasses (ParametricDeformableRegistration: the deformation's);
/// - with setGatingParameter, the gating offset in percent of a cycle.
/// Entries beyond these are ignored, missing ones count as 0.
///
/// The linear transform T acts in the reference frame C (setReferenceFrame: world to the
/// frame whose origin is the centre of rotation): the moving data's pose becomes
/// C⁻¹ T C M0, M0 being its pose at begin(). The moving data is image 2 or image 1 as
/// constructed, or the set given to setMovingImage (a set linked to one of them).
///
/// Gated data (setGatingParameter): the set with a GatingMetadata component (image 1 first)
/// gets offset = its offset at begin() + entry / 100; the image of the other set compared
/// with the first's focus frame is the one GatingMetadata::referenceIndex gives.
class VELKARON_REG_EXPORT ParametricImageRegistration : public CostFunction, public PenaltyConsumer {
public:
  ParametricImageRegistration(SharedImageSet* image1, SharedImageSet* image2, bool moveImage2);
  ~ParametricImageRegistration() override;

  SharedImageSet* image1() const { return m_image1; }
  SharedImageSet* image2() const { return m_image2; }
  SharedImageSet* movingImage() const { return m_moving; }
  void setMovingImage(SharedImageSet* moving) { m_moving = moving; }
  const Eigen::Matrix4d& referenceFrame() const { return m_reference; }
  void setReferenceFrame(const Eigen::Matrix4d& frame) { m_reference = frame; }
  bool affine() const { return m_affine; }
  void setAffine(bool affine) { m_affine = affine; }
  void setGatingParameter(bool on) { m_gating = on; }
  bool gatingParameter() const { return m_gating; }
  /// Weights of image 1's voxels (a float volume of its size) and of image 2's (not used by
  /// the measures here; kept for the interface); either may be null.
  void setWeights(SharedImage* weights1, SharedImage* weights2);
  VolumeSimilarity& similarityMeasure() { return m_similarity; }

  /// 6 or 12, plus the subclass's and the gating entry.
  int numberOfParameters() const;
  int numberOfLinearParameters() const { return m_affine ? 12 : 6; }
  /// The optimiser that receives the penalty errors of each evaluation (not owned; may be null).
  void setErrorSink(OptimizerNL* sink) { m_errorSink = sink; }

  /// Records the state the parameters are relative to (the moving data's poses, the gating
  /// offset, the subclass's reference).
  virtual void begin();
  /// Places the data by the parameters without evaluating.
  virtual void apply(int n, const double* x);
  double evaluate(int n, const double* x, double* gradient) override;
  /// The similarity (penalised) at the current placement.
  double currentValue();

protected:
  virtual int numberOfExtraParameters() const { return 0; }
  /// The first entry after the linear ones; subclasses apply their entries from there.
  virtual void applyExtra(int, const double*) {}
  virtual bool usesLinear() const { return true; }

private:
  SharedImageSet* gatedSet() const;
  void chooseComparedImages();

  SharedImageSet* m_image1;
  SharedImageSet* m_image2;
  SharedImageSet* m_moving;
  Eigen::Matrix4d m_reference = Eigen::Matrix4d::Identity();
  bool m_affine = false;
  bool m_gating = false;
  SharedImage* m_weights1 = nullptr;
  VolumeSimilarity m_similarity;
  OptimizerNL* m_errorSink = nullptr;
  std::vector<Eigen::Matrix4d> m_startPoses;
  double m_startGatingOffset = 0.0;
};

}  // namespace Velkaron
