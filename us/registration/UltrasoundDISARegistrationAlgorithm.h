#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/reg/RegistrationReport.h"
#include "sdk/reg/ReportsRegistration.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <memory>
#include <string>

namespace Velkaron {
class Deformation;
class DescriptorsRegistrationAlgorithm;
class FeatureMapsRegistrationAlgorithm;
class LinkPose;
class RegistrationResults;
class SharedImageSet;
}  // namespace Velkaron

namespace Velkaron::US {

class SweepPointCorrAlgorithm;
class UltrasoundSweep;

/// Rigid registration of ultrasound (a sweep, fan-masked and compounded, or a 3D ultrasound
/// volume) to a CT/MR volume by learned feature maps (DISA): a DescriptorsRegistrationAlgorithm
/// makes the feature maps of both volumes with the models "Models/DISA/Features/volume" and
/// "Models/DISA/Features/us" (modelExtension()), and its FeatureMapsRegistrationAlgorithm
/// searches the whole pose space ("Global Registration") or optimises locally ("Local
/// Registration"). Options: a learned weighting of the sweep ("Abdominal", "Brain"), the probe
/// compression of the fixed volume on OpenCL ("probeDeformation") and, for sweeps, the point
/// correspondences as a penalty ("considerPointCorrespondences": the sweep's landmark pairs,
/// kept by a SweepPointCorrAlgorithm made on first use, are attached to the feature-map
/// registration, which makes poses whose landmarks lie more than 10 mm apart cost more).
///
/// compute(): status 0 with the sweep's registration (or the ultrasound volume's pose)
/// changed; 1 when preparing or the search fails (logged, nothing changed by a result step).
class VELKARON_US_EXPORT UltrasoundDISARegistrationAlgorithm : public Algorithm, public ReportsRegistration {
public:
  static constexpr const char* logCategory = "UltrasoundDISARegistrationAlgorithm";

  enum Mode : int { LocalRegistration = 0, GlobalRegistration = 1 };
  enum WeightType : int { Generic = 0, Abdominal = 1, Brain = 2 };

  /// Two inputs: a sweep and one volume, or an ultrasound volume and another volume.
  static bool createCompatible(const DataList& data, Algorithm** out);

  UltrasoundDISARegistrationAlgorithm(UltrasoundSweep& sweep, SharedImageSet& fixed, SharedImageSet* weights);
  UltrasoundDISARegistrationAlgorithm(SharedImageSet& ultrasoundVolume, SharedImageSet& fixed,
                                      SharedImageSet* weights);
  ~UltrasoundDISARegistrationAlgorithm() override;

  void compute() override;
  std::string inputsChanged() const override;
  /// Masks, weights and compounds the sweep and makes the feature maps; false (logged) on
  /// failure.
  bool prepare();
  /// Places the ultrasound's centre on the fixed volume's centre (recorded in the pose history).
  bool initializePose();
  /// Sets the sweep's registration and compounds it anew; false without a sweep.
  bool setRegistration(const Eigen::Matrix4d& matrix);
  std::shared_ptr<DescriptorsRegistrationAlgorithm> registrationAlgorithm() const { return m_registration; }
  std::string weightModelPath() const;
  void compoundSweeps();
  /// "-Torch.yaml" when the torch engine is available, else "-ONNX.yaml" when the ONNX one is,
  /// else empty.
  static std::string modelExtension();
  /// The sweep compounded as the registration compounds it: on the GPU at `spacing` mm in world
  /// coordinates; the first volume of the compounding, or null when it gave none. Training data
  /// for the feature models is compounded through this too, so the models see what a run sees.
  static std::unique_ptr<SharedImageSet> compoundAtSpacing(UltrasoundSweep& sweep, double spacing);
  /// The feature spacing the shipped models were trained at (docs/registration.md): at another
  /// the maps show them structure of another size than they learnt, and a run places the
  /// ultrasound wrongly (the 80-frame demo at 1 mm ends 20 mm off, worse than it began).
  static constexpr double kTrainedSpacing = 2.0;
  /// Why the shipped feature models at `spacing` give no result to stand behind, as a report's
  /// concern ("compared the feature maps at 1 mm, where ... (--set spacing=2 ...)", naming the
  /// key `key` that sets it), or empty at the spacing they were trained at.
  static std::string spacingConcern(double spacing, const std::string& key);

  UltrasoundSweep* sweep() const { return m_sweep; }
  SharedImageSet& fixedVolume() const { return m_fixed; }
  SharedImageSet* movingVolume() const { return m_moving; }
  /// The weights the registration uses: those given, or the compounded weight volume.
  SharedImageSet* weights() const { return m_weights; }
  UltrasoundSweep* weightSweep() const { return m_weightSweep.get(); }
  /// Where compute() records its result ("DISA Local" / "DISA Global"); not owned, may be null.
  void setRegistrationResults(RegistrationResults* results) { m_results = results; }
  RegistrationResults* registrationResults() const { return m_results; }
  /// The link that moves the sweep and the weight data with the compounded sweep (null
  /// before compounding).
  const LinkPose* poseLink() const { return m_poseLink.get(); }
  /// The point-correspondence module whose landmarks are the penalty (null until a preparation
  /// with "considerPointCorrespondences" on a sweep made it).
  SweepPointCorrAlgorithm* pointCorrespondences() const { return m_pointCorrespondences.get(); }

  Parameter<double> spacing{"spacing", 1.0, this};
  Parameter<int> mode{"mode", LocalRegistration, this};
  Parameter<int> weighting{"weighting", Generic, this};
  Parameter<bool> probeDeformation{"probeDeformation", false, this};
  Parameter<bool> considerPointCorrespondences{"considerPointCorrespondences", false, this};
  Parameter<std::string> ultrasoundModelPath{"ultrasoundModelPath", "", this};
  Parameter<std::string> volumeModelPath{"volumeModelPath", "", this};
  Parameter<std::string> weightModel{"weightModel", "", this};

private:
  UltrasoundDISARegistrationAlgorithm(UltrasoundSweep* sweep, SharedImageSet* ultrasoundVolume,
                                      SharedImageSet& fixed, SharedImageSet* weights);
  void setUpParameters();
  void onProbeDeformationChanged();
  /// False (with the reason logged) when the model loads but fails on the sweep; a model that
  /// cannot be loaded leaves the default weight.
  bool runWeightingModel(const std::string& path);
  void dropCompoundedWeights();
  bool prepareFeatureMaps();
  /// Why the ultrasound is too small to register at the feature spacing, with the size it
  /// needs, or empty: `weighted` (a weight volume given or learned) counts every imaged voxel,
  /// else only those the feature maps' generic weighting keeps, a few voxels inside its edges.
  std::string sizeRefusal(bool weighted) const;
  /// What registers where `box` is too small for `voxels` feature voxels in each direction: the
  /// length it needs (and the frames, for a sweep), at the spacing the shipped models were
  /// trained at when they are used at another.
  std::string sizeHint(const RegistrationReport::UltrasoundBox& box, int voxels) const;
  Eigen::Matrix4d currentPose() const;

  /// The fewest voxels of the feature spacing the voxels that count must span in each
  /// direction: the descriptors smooth over up to 4 voxels, so a thinner volume leaves them
  /// nothing of its own to compare (the 20-frame demo sweep, 5 voxels thick at 2 mm, went 26 mm
  /// astray).
  static constexpr int kMinimumVoxelsAcross = 7;
  void linkPoses();
  void attachPointCorrespondences(FeatureMapsRegistrationAlgorithm& features);

  SharedImageSet& m_fixed;
  UltrasoundSweep* m_sweep;
  SharedImageSet* m_moving;
  SharedImageSet* m_givenWeights;
  SharedImageSet* m_weights;
  std::unique_ptr<SharedImageSet> m_compoundedSweep;
  std::unique_ptr<UltrasoundSweep> m_weightSweep;
  std::unique_ptr<SharedImageSet> m_compoundedWeights;
  std::shared_ptr<DescriptorsRegistrationAlgorithm> m_registration;
  std::unique_ptr<LinkPose> m_poseLink;
  std::unique_ptr<SweepPointCorrAlgorithm> m_pointCorrespondences;
  std::shared_ptr<Deformation> m_storedProbeDeformation;
  RegistrationResults* m_results = nullptr;
  bool m_masked = false;
};

}  // namespace Velkaron::US
