#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/reg/RegExport.h"

#include <Eigen/Core>

#include <memory>
#include <utility>
#include <vector>

namespace Velkaron {

class ClDeformation;
class ClFeatureMapsCost;
class SharedImageSet;

/// Rigid registration of two learned feature maps (DescriptorsRegistrationAlgorithm makes
/// them): the moving data's pose is changed so that its feature map matches the fixed one,
/// by the weighted mean squared feature distance on OpenCL (ClFeatureMapsCost, analytic
/// gradients; lower is better).
///
/// Parameters of a registration: (tx, ty, tz) mm and (rx, ry, rz) degrees about the moving
/// map's centre, relative to the moving data's pose when the algorithm was made (Pose
/// convention), followed by the parameters of a hosted ClDeformation when one is set.
///
/// - compute(): local optimisation from the current pose by NLopt's gradient method (L-BFGS),
///   then applyRegistration of the result. Status 1 when the cost cannot be evaluated.
/// - globalSearch(): every rotation of a grid of "globalRotationRange" (+-, degrees, step
///   "globalRotationStep") and every translation of a grid of "globalTranslationRange" (+-,
///   mm, step "globalTranslationStep") about the current pose is scored on every
///   "globalStride"-th voxel; the best "globalCandidates" are optimised locally and returned,
///   lowest cost first. Nothing moves; an evaluation failure gives an empty list.
class VELKARON_REG_EXPORT FeatureMapsRegistrationAlgorithm : public Algorithm {
public:
  using Candidate = std::pair<Eigen::VectorXd, double>;

  /// `fixedFeatures` and `movingFeatures`: one float volume each, of the same channel count,
  /// placed in the world like the volumes they were made from. `weights`: null, or one value
  /// per moving feature voxel (a float volume of the moving map's grid). `moving`: the data
  /// whose pose the registration changes (not owned, outlives the algorithm).
  FeatureMapsRegistrationAlgorithm(std::shared_ptr<SharedImageSet> fixedFeatures,
                                   std::shared_ptr<SharedImageSet> movingFeatures,
                                   std::shared_ptr<SharedImageSet> weights, SharedImageSet& moving);
  ~FeatureMapsRegistrationAlgorithm() override;

  void compute() override;

  std::vector<Candidate> globalSearch();
  /// Moves the moving data (and its feature map) to the pose of `parameters` and hands the
  /// deformation its parameters.
  void applyRegistration(const Eigen::VectorXd& parameters);
  /// The parameters of the current pose (zeros at the start, deformation parameters as set).
  const Eigen::VectorXd& currentParameters() const { return m_current; }
  int parameterCount() const;

  /// Cost (and gradient) of a parameter vector on every `stride`-th voxel.
  double evaluate(const Eigen::VectorXd& parameters, Eigen::VectorXd* gradient, int stride = 1);

  /// Hands over a deformation of the fixed data optimised with the pose (null: none).
  void setDeformation(std::unique_ptr<ClDeformation> deformation);
  ClDeformation* deformation() const { return m_deformation.get(); }

  /// Pixel coordinates of a set's current image to world millimetres.
  static Eigen::Matrix4d pixelToWorld(const SharedImageSet& set);

  const SharedImageSet& fixedFeatures() const { return *m_fixedFeatures; }
  const SharedImageSet& movingFeatures() const { return *m_movingFeatures; }

  /// The smallest weight a weighted voxel counts with (weights below are raised to it, zero
  /// weights stay zero), so that a learned weighting never silences tissue completely.
  Parameter<double> minimumWeight{"minimumWeight", 0.0, this};
  Parameter<int> maxEvaluations{"maxEvaluations", 100, this};
  Parameter<double> globalRotationRange{"globalRotationRange", 20.0, this};
  Parameter<double> globalRotationStep{"globalRotationStep", 10.0, this};
  Parameter<double> globalTranslationRange{"globalTranslationRange", 20.0, this};
  Parameter<double> globalTranslationStep{"globalTranslationStep", 10.0, this};
  Parameter<int> globalCandidates{"globalCandidates", 4, this};
  Parameter<int> globalStride{"globalStride", 2, this};

private:
  ClFeatureMapsCost& cost();
  std::vector<float> voxelWeights() const;
  Eigen::VectorXd optimizeLocally(const Eigen::VectorXd& start, double* value);
  Eigen::VectorXd runLbfgs(const Eigen::VectorXd& start, double* value);

  std::shared_ptr<SharedImageSet> m_fixedFeatures;
  std::shared_ptr<SharedImageSet> m_movingFeatures;
  std::shared_ptr<SharedImageSet> m_weights;
  SharedImageSet& m_moving;
  Eigen::Matrix4d m_movingRest;
  Eigen::Matrix4d m_movingFeaturesRest;
  Eigen::VectorXd m_current;
  std::unique_ptr<ClDeformation> m_deformation;
  std::unique_ptr<ClFeatureMapsCost> m_cost;
};

}  // namespace Velkaron
