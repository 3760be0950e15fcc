#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/core/SubProperty.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/PoseSnapshot.h"
#include "sdk/reg/PenaltyConsumer.h"
#include "sdk/reg/RegistrationReport.h"
#include "sdk/reg/ReportsRegistration.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Velkaron {
class Deformation;
class ImageRegistration;
class Optimizer;
class OptimizerNL;
class PointsOnImage;
class SharedImage;
class ParametricDeformation;
class Properties;
class SharedImageSet;
class LinkPose;
class Table;
}  // namespace Velkaron

namespace Velkaron::US {

class SliceToVolumeRegistrationAlgorithm;
class SweepGlobalInitAlgorithm;
class UltrasoundSweep;

/// Registers a tracked sweep or a 3D ultrasound volume to a CT or MR volume (algorithm
/// "UltrasoundRegistration", docs/registration.md).
///
/// The run compounds the sweep, downsamples both volumes to the target spacing, builds the
/// ultrasound weighting volume (segmentation, landmarks, a program's function), places the
/// CT/MR volume when the sweep's middle frame lies outside it, runs the chosen initialisation
/// and then up to three passes ("Translation Search", "Local Rigid", "Local Affine") of an
/// ImageRegistration with the volume LC2 similarity; the probe compression of the CT/MR
/// volume (GlProbeDeformation) or the gating offset can be optimised with the pose. Poses and
/// deformation parameters change in place; a result row goes to `resultFilename`. The report,
/// its plausibility and a kept start all count from before the placement: the placement, the
/// initialisation and each pass are held to the plausibility bound as steps of the run.
///
/// A registration whose similarity a penalty (PenaltyConsumer) multiplies: point
/// correspondences and the global initialisation attach themselves there.
///
/// With no pass and no initialisation chosen the run only prepares the volumes (a panel hands
/// them out) and moves nothing.
///
/// Status: 0 success; 1 when preparation fails, a pass cannot be prepared or a failed
/// initialisation leaves nothing registered; the pass's own status when it fails; 3 without a
/// CT/MR volume or without any ultrasound.
class VELKARON_US_EXPORT UltrasoundRegistrationAlgorithm : public Algorithm,
                                                        public PenaltyConsumer,
                                                        public ReportsRegistration {
public:
  static constexpr const char* logCategory = "US.UltrasoundRegistrationAlgorithm";
  /// What to set where a run has no pass and no initialisation, so nothing to register.
  static constexpr const char* kNoPassHint = "--set transformationMode=3 runs the translation search and the local "
                                             "rigid pass (1 translation search, 2 local rigid, 4 local affine; "
                                             "docs/cli.md)";

  enum InitializationMode : int { None = 0, PredictionMaps = 1, DisaGlobal = 2 };
  enum WeightingCombinationMode : int { Multiplication = 0, WeightedGeometricMean = 1, WeightedArithmeticMean = 2 };
  /// Bits of `weightingMode`.
  static constexpr int SegmentationWeighting = 1;
  static constexpr int LandmarkWeighting = 2;
  static constexpr int CustomWeighting = 4;

  class VELKARON_US_EXPORT LandmarkWeightingConfig : public Configurable {
  public:
    LandmarkWeightingConfig();
    LandmarkWeightingConfig(const LandmarkWeightingConfig& other);
    Parameter<double> landmarkFWHM{"landmarkFWHM", 100.0, this};
    Parameter<double> scalingFactor{"scalingFactor", 1.0, this};
  };
  class VELKARON_US_EXPORT SegmentationWeightingConfig : public Configurable {
  public:
    SegmentationWeightingConfig();
    SegmentationWeightingConfig(const SegmentationWeightingConfig& other);
    Parameter<std::string> modelPath{"modelPath", "", this};
    Parameter<double> maxDistance{"maxDistance", 20.0, this};
    Parameter<double> strength{"strength", 1.0, this};
    Parameter<double> scalingFactor{"scalingFactor", 1.0, this};
  };
  class VELKARON_US_EXPORT AdvancedConfig : public Configurable {
  public:
    AdvancedConfig();
    AdvancedConfig(const AdvancedConfig& other);
    Parameter<int> lc2PatchRadius{"lc2PatchRadius", 3, this};
    Parameter<bool> considerVolumeMask{"considerVolumeMask", false, this};
    /// Seeds the random starts of the extended search (setExtendedSearch): one input and one
    /// seed give one result.
    Parameter<int> extendedSearchSeed{"extendedSearchSeed", 0, this};
    /// The translation search compares the volumes at this many times the passes' spacing
    /// (its LC2 patches as many times fewer voxels, so they cover the same millimetres); the
    /// local passes then run at the full resolution. 1 searches on the passes' own volumes.
    Parameter<int> translationSearchDownsampling{"translationSearchDownsampling", 2, this};
  };

  using WeightingFunction = std::function<std::unique_ptr<SharedImageSet>(const SharedImageSet&)>;

  static bool createCompatible(const DataList& data, Algorithm** out);
  UltrasoundRegistrationAlgorithm(SharedImageSet& first, SharedImageSet& tomographic,
                                  const SharedImageSet* floatVolume);
  ~UltrasoundRegistrationAlgorithm() override;

  Parameter<double> targetVolumeSpacing{"targetVolumeSpacing", 1.0, this};
  Parameter<int> relativeSweepSpacingPercent{"relativeSweepSpacingPercent", 100, this};
  Parameter<bool> usIsMoving{"usIsMoving", false, this};
  Parameter<bool> sliceBased{"sliceBased", false, this};
  Parameter<int> weightingMode{"weightingMode", 0, this};
  SubProperty<LandmarkWeightingConfig> landmarkWeighting{"landmarkWeighting", this};
  SubProperty<SegmentationWeightingConfig> segmentationWeighting{"segmentationWeighting", this};
  Parameter<int> weightingCombinationMode{"weightingCombinationMode", Multiplication, this};
  Parameter<int> initializationMode{"initializationMode", None, this};
  Parameter<bool> probeCompression{"probeCompression", false, this};
  Parameter<bool> optimizeGatingOffset{"optimizeGatingOffset", false, this};
  SubProperty<AdvancedConfig> advanced{"advanced", this};

  /// Bit 0 "Translation Search", bit 1 "Local Rigid", bit 2 "Local Affine"; configure() refuses
  /// a value outside 0 to kAllPasses, and compute() a value set so (a bit of no pass).
  int transformationMode = 0;
  static constexpr int kAllPasses = 7;
  std::string resultFilename;
  std::string caseName;
  /// Weights for the ultrasound volume's grid from the embedding program (weighting bit 4).
  WeightingFunction customWeightingFunction;

  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;
  void declareConfigureOnly(Properties& declarations) const override;
  void compute() override;
  std::string inputsChanged() const override;
  /// Without a pass or an initialisation a run registers nothing; compute() still prepares the
  /// volumes, for a panel that hands them out.
  std::string nothingToDo() const override;
  /// The result table at "resultFilename".
  std::vector<OutputGate::Target> filesToWrite() const override;

  // -- the run (docs/registration.md) ------------------------------------------------------
  /// prepareVolumes() and the placement of initTransform(): what a pass's registration needs,
  /// for a panel that computes that registration itself (advanced mode). The placement is the
  /// first step of a run whose start is taken before it: endPreparedRun() reports it with
  /// what the panel computed and holds both to the plausibility bound, and undoPreparedRun()
  /// puts the data back when no run follows.
  bool prepareData();
  /// Takes the start of the next run the panel computes where none is pending (the one
  /// prepareData() took is until a run ends it).
  void beginPreparedRun();
  /// Ends the pending run after the panel computed the prepared registration, `step` ("pass 2
  /// (Local Rigid)"), with status `status`: the run is reported and bounded from its start as
  /// compute() reports, and a run that ended worse by its measure keeps its start; a step
  /// that failed puts the data back at the start. The status becomes the step's. Without a
  /// pending run nothing happens.
  void endPreparedRun(int status, const std::string& step);
  /// Puts the poses back where the pending run began (the placement undone) and forgets the
  /// run; false without one.
  bool undoPreparedRun();
  /// Compounds the sweep and makes the downsampled volumes and the weighting volume; moves no
  /// data.
  bool prepareVolumes();
  /// The sweep compounded for this registration (RegistrationSweepCompounding.h) at the
  /// target spacing and sweep-spacing percentage; null without a sweep or when it fails.
  std::unique_ptr<SharedImageSet> compoundSweep();
  void preProcessReferenceVolume();
  void preProcessTomographicVolume();
  void initTransform();
  /// Hands over the compounded, the downsampled ultrasound and the downsampled CT/MR volume.
  OwningDataList outputPreProcessed();
  /// The CT/MR volume's deformation when parametric, else the sweep's, else null.
  ParametricDeformation* deformation() const;
  /// The global initialisation of the sweep (made on first use with prediction maps and the
  /// skin surface on, or by a "Sweep Init 3D" block); null without a sweep.
  SweepGlobalInitAlgorithm* globalInitAlgorithm();

  // -- passes ------------------------------------------------------------------------------
  /// The registration of pass 0, 1 or 2, built or reused; null when it cannot be built.
  Algorithm* prepareRegAlgorithm(int pass);
  Optimizer* optimizer() const;
  bool inputSupportsGatingOffsetOptimization() const;
  /// The optimiser of a pass with `n` parameters (0: one per name). With more parameters than
  /// names (a slice-based registration) the local passes free the first six or twelve and the
  /// deformation's from `deformationEntry` on (negative: the last ones).
  std::shared_ptr<OptimizerNL> createPassOptimizer(int pass, int n, int deformationEntry = -1) const;
  /// "pass 2 (Local Rigid)": how reports name a pass.
  static std::string passTitle(int pass);
  /// "Translation X" ... "Gating Offset" for a pass.
  std::vector<std::string> passParameterNames(int pass) const;

  // -- weighting volumes ---------------------------------------------------------------------
  void preProcessReferenceWeights();
  std::unique_ptr<SharedImageSet> computeCombinedWeighting(UltrasoundSweep* sweep, const SharedImageSet& v) const;
  std::unique_ptr<SharedImageSet> computeSegmentationWeighting(UltrasoundSweep* sweep, const SharedImageSet& v) const;
  std::unique_ptr<SharedImageSet> computeLandmarkWeighting(const SharedImageSet& v) const;
  std::unique_ptr<SharedImageSet> computeCustomWeighting(const SharedImageSet& v) const;
  /// Gaussian weights around world points on v's grid, max over the points: 1 at a point and
  /// 0.5 at fwhm / 2 millimetres from it, distances in millimetres along every axis.
  static std::unique_ptr<SharedImageSet> landmarkWeights(const SharedImageSet& v,
                                                         const std::vector<Eigen::Vector3d>& points, double fwhm);
  static std::unique_ptr<SharedImageSet> combineWeightingVolumes(std::unique_ptr<SharedImageSet> w,
                                                                 std::unique_ptr<SharedImageSet> w2, int mode,
                                                                 double s);

  // -- setters -----------------------------------------------------------------------------
  void setDotProductSimilarity(bool);
  void setExtendedSearch(double value, int count);
  bool globalInit() const { return initializationMode != None; }
  void setGlobalInit(bool on);
  void setKeepZerosDuringDownsampling(bool keep);
  void setUseSegmentationWeighting(const std::string& modelPath, double maxDistance, double strength);
  void setUseLandmarkWeighting(double fwhm);
  void setLandmarkWeighting(double fwhm);
  /// Whether the attached penalty offers selected sweep points (landmarks).
  bool hasLandmarks() const;

  // -- data --------------------------------------------------------------------------------
  SharedImageSet& tomographicVolume() const { return m_tomographic; }
  UltrasoundSweep* sweep() const { return m_sweep; }
  SharedImageSet* ultrasoundVolume() const { return m_ultrasoundVolume; }
  SharedImageSet* downsampledUltrasoundVolume() const { return m_downsampledUltrasound.get(); }
  SharedImageSet* downsampledTomographicVolume() const { return m_downsampledTomographic.get(); }
  /// The coarser copies the translation search compares (advanced/translationSearchDownsampling),
  /// made by its first preparation; null when the search runs on the passes' own volumes.
  SharedImageSet* searchUltrasoundVolume() const { return m_searchUltrasound.get(); }
  SharedImageSet* searchTomographicVolume() const { return m_searchTomographic.get(); }
  SharedImageSet* ultrasoundWeightingVolume() const { return m_weights.get(); }
  Algorithm* registration() const { return m_registration.get(); }
  const Table* resultTable() const { return m_results.get(); }

private:
  /// What a volume pass compares: the moving side's and the CT/MR side's volumes, the moving
  /// side's weights and the LC2 patch radius in voxels.
  struct ComparedVolumes {
    SharedImageSet* moving;
    SharedImageSet* fixed;
    SharedImage* weights;
    int patchRadius;
  };
  /// The volumes of a volume pass (the translation search's coarser copies where they serve);
  /// none without volumes.
  std::optional<ComparedVolumes> passVolumes(int pass);
  /// The image registration of `volumes` for a pass, built or reused, without its optimiser.
  ImageRegistration* prepareVolumeRegistration(int pass, const ComparedVolumes& volumes);
  /// The LC2 of the local passes (full resolution) at the current poses; NaN without volumes.
  double measureAtFullResolution();
  /// The run's own measure at the current poses: the slice-based passes' LC2 over the frames,
  /// or that of the local passes on the volumes; NaN when it cannot be measured.
  double measureOfRun();
  /// What measureOfRun() measures, for the report ("LC2 of the volumes at 2 mm").
  std::string measureOfRunName() const;
  /// The ultrasound side as the run moves it: the ultrasound volume (the sweep follows it), or
  /// the sweep.
  SharedImageSet& ultrasoundSide() const;
  /// Where a run starts, taken before its first change (the placement): what it may change on
  /// the data (the poses of both sides, the parameters of the deformation the passes optimise,
  /// the CT/MR volume's probe compression or the sweep's stretch, and the gating offsets of
  /// every set of the run), its measure there, and the report that measures every step from
  /// there.
  struct RunStart {
    PoseSnapshot tomographicPose, ultrasoundPose;
    SharedImageSet* ultrasound;  ///< the set ultrasoundPose was taken of
    std::shared_ptr<Deformation> deformation;  ///< held: an initialisation may take it off its data
    std::vector<double> deformationParameters;
    std::vector<std::pair<SharedImageSet*, std::optional<double>>> gatingOffsets;  ///< none: no gating component
    Eigen::Matrix4d movingPose;  ///< of movingData(), for the result row
    double measure;              ///< measureOfRun()
    RegistrationReport report;
  };
  RunStart runStart();
  /// Puts back all of `start`: a run that ended worse, or registered nothing, leaves the data
  /// as they were before its first change.
  void restoreRunStart(const RunStart& start);
  /// The placement, the initialisation and the passes from `start` on, the report and the row.
  void runRegistration(RunStart& start);
  /// Ends a run from `start` with its report: measures where it ended, puts the start back
  /// when that is worse by the run's measure, and logs the report. True when the start was kept.
  bool reportRun(RunStart& start);
  void onProbeCompressionChanged(bool on);
  Algorithm* prepareSliceRegistration(int pass, SharedImageSet* fixed);
  /// Where the slice-to-volume registration's vector of n entries holds the optimised deformation.
  int sliceDeformationEntry(const SliceToVolumeRegistrationAlgorithm& registration, int n) const;
  void ensureSubConfigurations();
  /// Gives the parameters their labels and the descriptions --help and panels show.
  void describeParameters();
  SharedImageSet* movingData() const;
  /// Puts `set` back at `pose` (its current image) while a short-lived link hands the motion
  /// to `other` (and through the standing links to the data that follow it).
  void restorePose(SharedImageSet& set, const Eigen::Matrix4d& pose, SharedImageSet& other) const;
  /// The sweep points of the attached penalty module, or null for another penalty or none.
  const PointsOnImage* landmarkSource() const;
  bool runPass(int pass, bool& firstPassRun);
  /// The initialisation chosen by initializationMode; a failure is logged and the passes go on.
  /// False when none was chosen or it failed.
  bool runInitialization();
  bool runDisaInitialization();
  bool runPredictionMapInitialization();
  /// A new global initialisation of the sweep and the CT/MR volume; null (logged) when the
  /// sweep cannot have one.
  std::unique_ptr<SweepGlobalInitAlgorithm> makeGlobalInit() const;
  void syncGatingMetadata(SharedImageSet* target, const SharedImageSet* source) const;
  /// Makes the translation search's coarser copies of the ultrasound volume `moving`, the
  /// CT/MR volume `fixed` and the weights, linked to them; false (and none) when the search
  /// runs on `moving` and `fixed` themselves.
  bool preProcessSearchVolumes(SharedImageSet& moving, SharedImageSet& fixed);
  /// The LC2 patch radius that covers on `coarse` the millimetres lc2PatchRadius covers on `full`.
  int searchPatchRadius(const SharedImageSet& full, const SharedImageSet& coarse) const;

  SharedImageSet& m_tomographic;
  UltrasoundSweep* m_sweep = nullptr;
  SharedImageSet* m_ultrasoundVolume = nullptr;
  const SharedImageSet* m_floatVolume = nullptr;
  std::unique_ptr<SharedImageSet> m_compounded;
  std::unique_ptr<SharedImageSet> m_downsampledUltrasound;
  std::unique_ptr<SharedImageSet> m_weights;
  std::unique_ptr<SharedImageSet> m_downsampledTomographic;
  std::unique_ptr<SharedImageSet> m_searchUltrasound;   // the translation search's coarser copies
  std::unique_ptr<SharedImageSet> m_searchTomographic;
  std::unique_ptr<SharedImageSet> m_searchWeights;
  std::unique_ptr<LinkPose> m_tomographicLink;  // the CT/MR volume and its downsampled copies
  std::unique_ptr<LinkPose> m_ultrasoundLink;   // the sweep, the ultrasound volume and its downsampled copy
  std::unique_ptr<Algorithm> m_registration;
  std::unique_ptr<Properties> m_registrationSettings;
  std::unique_ptr<SweepGlobalInitAlgorithm> m_globalInit;
  double m_extendedSearchValue = 0.0;
  int m_extendedSearchCount = 0;
  std::unique_ptr<Table> m_results;
  /// The evaluations of a run's passes, for its report.
  int m_evaluations = 0;
  double m_searchSeconds = 0.0;  // the passes' optimisers' runs, as their progress lines end
  /// The start of the run a panel computes (prepareData, beginPreparedRun), until it ends.
  std::optional<RunStart> m_preparedStart;
};

}  // namespace Velkaron::US
