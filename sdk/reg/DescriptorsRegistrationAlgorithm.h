#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/reg/RegExport.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Velkaron {

class FeatureMapsRegistrationAlgorithm;
class MemImage;
class SharedImageSet;

/// Registration by learned descriptors: the fixed volume (CT/MR) and the moving volume
/// (ultrasound) are resampled to "spacing" (mm, isotropic) and turned into feature maps by
/// two learned models (ML::MachineLearningModel, the volume model on the fixed volume, the
/// ultrasound model on the moving one); a FeatureMapsRegistrationAlgorithm then registers the
/// maps and moves the moving volume.
///
/// Without model paths both maps are the resampled intensities mapped to 0..1 by their own
/// range (one channel), which suits volumes of one modality only.
///
/// A model's map of a resampled volume it has described before (the same model and the same
/// voxels) is taken from the FeatureMapCache instead of running the model again.
///
/// Weights: a weight volume given with the moving volume is sampled on the moving map's
/// grid. Without one, and with "weightByIntensity", the voxels whose 7 x 7 x 7 neighbourhood
/// of the moving volume holds no zero weigh 1 and the others 0, so that the empty surround of
/// a compounded sweep (and the band its border smooths) does not count; without either every
/// voxel weighs 1.
///
/// compute(): status 0 with featureMapsAlgorithm() ready; 1 (error, logged) when a model
/// cannot be loaded or fails, 3 when a volume is empty.
///
/// Pose history: addCurrentPose() records the moving volume's pose; poseHasChanged() says
/// whether it differs from the last one recorded (or nothing is recorded yet).
class VELKARON_REG_EXPORT DescriptorsRegistrationAlgorithm : public Algorithm {
public:
  /// Neither volume is owned; both outlive the algorithm. `weights` may be null.
  DescriptorsRegistrationAlgorithm(SharedImageSet& fixed, SharedImageSet& moving, SharedImageSet* weights);
  ~DescriptorsRegistrationAlgorithm() override;

  void compute() override;

  /// Configuration paths (files or model resources) of the volume and ultrasound models; an
  /// empty ultrasound path takes the volume model for both.
  void setModelPaths(const std::string& volumeModel, const std::string& ultrasoundModel);
  const std::string& volumeModelPath() const { return m_volumeModel; }
  const std::string& ultrasoundModelPath() const { return m_ultrasoundModel; }

  /// A new moving volume (and its weights); the next compute() makes its feature map again.
  void setMovingVolume(SharedImageSet& moving, SharedImageSet* weights);
  SharedImageSet& fixedVolume() const { return m_fixed; }
  SharedImageSet& movingVolume() const { return *m_moving; }
  SharedImageSet* weights() const { return m_weights; }

  /// The registration of the feature maps made by the last successful compute(), else null.
  FeatureMapsRegistrationAlgorithm* featureMapsAlgorithm() const { return m_featureMaps.get(); }
  /// The moving feature map (placed like the moving volume), null before compute().
  std::shared_ptr<SharedImageSet> movingFeatures() const { return m_movingFeatures; }
  std::shared_ptr<SharedImageSet> fixedFeatures() const { return m_fixedFeatures; }

  bool poseHasChanged() const;
  void addCurrentPose();
  const std::vector<Eigen::Matrix4d>& poseHistory() const { return m_poses; }

  Parameter<double> spacing{"spacing", 2.0, this};
  Parameter<bool> weightByIntensity{"weightByIntensity", true, this};
  /// With "weightByIntensity" a voxel counts only this many voxels in from the moving volume's
  /// empty surround (its 7 x 7 x 7 neighbourhood holds no empty voxel).
  static constexpr int kIntensityWeightReach = 3;

private:
  std::shared_ptr<SharedImageSet> features(const SharedImageSet& volume, const std::string& modelPath) const;
  std::shared_ptr<SharedImageSet> movingWeights(const SharedImageSet& movingFeatures) const;

  SharedImageSet& m_fixed;
  SharedImageSet* m_moving;
  SharedImageSet* m_weights;
  std::string m_volumeModel;
  std::string m_ultrasoundModel;
  std::shared_ptr<SharedImageSet> m_fixedFeatures;
  std::shared_ptr<SharedImageSet> m_movingFeatures;
  std::unique_ptr<FeatureMapsRegistrationAlgorithm> m_featureMaps;
  std::vector<Eigen::Matrix4d> m_poses;
};

}  // namespace Velkaron
