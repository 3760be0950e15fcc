#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/reg/CostFunction.h"
#include "sdk/reg/PenaltyConsumer.h"
#include "sdk/reg/RegExport.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Velkaron {

class SharedImageSet;

/// Registers an ultrasound volume (moving) rigidly to a CT or MR volume (fixed) by correlating
/// prediction maps of the two: images of where structure boundaries lie, which both modalities
/// show alike although their intensities differ. Maps not given to the constructor are
/// predicted from the volumes by the project's models ("ultrasoundModel", "volumeModel": YAML
/// configurations, docs/sdk.md "Learned models"; relative paths are taken in the models
/// directory), which answer boundary strength in 0..1 and -1 where a map has nothing to say
/// (not imaged, air).
///
/// The cost of a pose of the ultrasound volume is 1 minus the normalised cross-correlation of
/// the ultrasound map with the volume map read at the same world points (trilinear), over the
/// ultrasound map's voxels where both maps hold a value of 0 or more: 0 at
/// a perfect match, 2 at worst, and 2 when fewer than 64 voxels overlap or either side is
/// constant. With a penalty set (PenaltyConsumer), the cost is penalised as a minimised score
/// (ErrorFunction::penalizedScore), so that outside knowledge (landmarks, the beam's direction)
/// makes poses worse, never better.
///
/// compute() minimises the cost with BOBYQA over translation (mm) and rotation (degrees about
/// the ultrasound volume's centre), or over translation only ("translationOnly"), and leaves
/// the ultrasound volume's matrix at the best pose. evaluate(0, ...) is the cost at the current
/// pose; evaluate(n, x, ...) with n = 3 or 6 the cost at those parameters from the pose the
/// last compute() started from (or the current pose before any).
///
/// Status: 0 success; 3 without volumes; 2 for a volume that is not a single 3D frame or a map
/// that does not fit its volume; 1 when a model cannot be loaded or fails, or when the maps do
/// not overlap at the start. Failures are logged (level 4, category
/// "RegistrationFromPredictionMapAlgorithm"). takeOutput() hands over copies of the predicted
/// maps (ultrasound map first) at the poses of their volumes; the registration keeps its maps.
class VELKARON_REG_EXPORT RegistrationFromPredictionMapAlgorithm : public Algorithm,
                                                                public CostFunction,
                                                                public PenaltyConsumer {
public:
  static constexpr const char* logCategory = "RegistrationFromPredictionMapAlgorithm";
  static constexpr const char* defaultUltrasoundModel = "Models/US-PredictionMap/ultrasound/model.yaml";
  static constexpr const char* defaultVolumeModel = "Models/US-PredictionMap/volume/model.yaml";

  /// Two volumes: the first of ultrasound modality (moving), then a CT or MR one (fixed).
  static bool createCompatible(const DataList& data, Algorithm** out);

  /// None of the four is owned; the maps may be null (then predicted) and, when given, lie on
  /// the grid of their volume.
  RegistrationFromPredictionMapAlgorithm(SharedImageSet* ultrasound, SharedImageSet* volume,
                                         SharedImageSet* ultrasoundMap, SharedImageSet* volumeMap);
  ~RegistrationFromPredictionMapAlgorithm() override;

  void compute() override;
  OwningDataList takeOutput() override;
  std::string dataHandedOut() const override;

  double evaluate(int n, const double* x, double* gradient) override;

  void setTranslationOnly(bool on) { translationOnly.setValue(on); }
  /// The evaluations of the last compute()'s search, as its progress line counts them.
  int evaluations() const { return m_evaluations; }
  /// The time that search took, in seconds, as its progress line ends with it.
  double searchSeconds() const { return m_searchSeconds; }

  Parameter<bool> translationOnly{"translationOnly", false, this};
  Parameter<std::string> ultrasoundModel{"ultrasoundModel", defaultUltrasoundModel, this};
  Parameter<std::string> volumeModel{"volumeModel", defaultVolumeModel, this};

private:
  bool prepareMaps();
  std::unique_ptr<SharedImageSet> predictMap(const SharedImageSet& input, const std::string& model) const;
  double costAt(const Eigen::Matrix4d& ultrasoundPose) const;
  Eigen::Matrix4d poseOf(int n, const double* x) const;

  SharedImageSet* m_ultrasound;
  SharedImageSet* m_volume;
  SharedImageSet* m_ultrasoundMap;
  SharedImageSet* m_volumeMap;
  std::unique_ptr<SharedImageSet> m_predictedUltrasoundMap;
  std::unique_ptr<SharedImageSet> m_predictedVolumeMap;
  Eigen::Matrix4d m_startPose;
  int m_evaluations = 0;
  double m_searchSeconds = 0.0;
};

}  // namespace Velkaron
