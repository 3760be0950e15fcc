#pragma once

#include "sdk/reg/OptimizingAlgorithm.h"
#include "sdk/reg/PenaltyConsumer.h"
#include "sdk/reg/ReportsRegistration.h"
#include "us/UsExport.h"
#include "us/motion/SweepOptimization.h"

#include <Eigen/Core>

#include <memory>
#include <string>

namespace Velkaron {
class DataList;
class ErrorFunction;
class ParametricDeformation;
class SharedImage;
class SharedImageSet;
}  // namespace Velkaron

namespace Velkaron::US {

class GlUltrasoundSimulation;
class UltrasoundSweep;

/// Registers a tracked sweep to a CT, MR or 3D ultrasound volume frame by frame: the volume is
/// rendered in the plane of every selected frame by a GlUltrasoundSimulation and scored
/// against the frame, and an optimiser varies the sweep's state (registration, calibration,
/// temporal offset, image size, motion, deformation, the simulation's probe compression and
/// the gating offset) as offsets from the state at the start of the run.
///
/// Parameter vector of the cost function in mode All (m motion parameters, d parameters of
/// the sweep's own parametric deformation):
///   0-5 rigid registration, 6-11 affine registration, 12-17 calibration, 18 temporal offset
///   (x 0.1), 19-20 image size, 21.. the motion (m), then the sweep deformation (d), then at
///   c (the index after the groups applied) "Deformation" (percent), "Compression" (percent)
///   and "Gating Offset". Mode SweepMotion reads the motion from index 0, mode Rigid the rigid
///   registration; any other mode only the trailing simulation entries from index 0.
/// The default optimiser has 24 parameters (m = d = 0), BOBYQA, the first six free.
///
/// A penalty (PenaltyConsumer: an ErrorFunction attached by a penalty module, never owned)
/// gates every evaluation: a factor of 0 or less skips the rendering and gives the worst value
/// for the optimiser's direction (for a maximised similarity the factor itself); the run's
/// optimiser also weighs the similarity by it. Failures set status 1 and log
/// (empty category). Needs a current GL context.
class VELKARON_US_EXPORT SliceToVolumeRegistrationAlgorithm : public OptimizingAlgorithm,
                                                             public SweepOptimization,
                                                             public PenaltyConsumer,
                                                             public ReportsRegistration {
public:
  /// Which parameter groups the cost function applies.
  enum OptimizationMode : int32_t {
    Rigid = 1,          ///< the rigid registration only
    SweepMotion = 32,   ///< the sweep motion only
    All = 127,          ///< every group
  };

  /// `distance` (optional): a float distance volume sampled by the simulation.
  SliceToVolumeRegistrationAlgorithm(SharedImageSet* volume, UltrasoundSweep* sweep, SharedImageSet* distance = nullptr);
  ~SliceToVolumeRegistrationAlgorithm() override;

  /// A sweep and one volume, or a sweep and two volumes of which one is a float volume (the
  /// distance volume; the second when both are).
  static bool createCompatible(const DataList& data, Algorithm** out);

  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;
  void compute() override;
  std::string inputsChanged() const override;
  std::shared_ptr<Optimizer> createDefaultOptimizer() override;
  double evaluate(int n, const double* x, double* gradient) override;

  /// Scores the current state: the simulation's value; records the volume pose and announces
  /// the new result image.
  double evaluate();
  /// Announces changed parameters, then evaluate().
  void update();

  void setMoveVolume(bool moveVolume);
  bool moveVolume() const { return movingData != nullptr; }
  void setSingleFrame(bool single);
  bool singleFrame() const;
  void setSimilarityMeasure(int mode);
  int similarityMeasure() const;
  void setSimGPU(bool gpu);
  bool simGPU() const;
  void setLC2PatchSize(int size);
  int LC2PatchSize() const;
  void setDownsampling(int factor);
  int downsampling() const;
  void setLC2DebugOut(bool on);
  bool LC2DebugOut() const;
  void setMaxFrames(int frames);
  int maxFrames() const;
  void setSimulationMode(bool on);
  void setMLModelFilePath(const std::string& path);
  std::string mLModelFilePath() const;
  SharedImage* resultImage();
  /// The name its report gives the run ("Slice to volume registration"); the ultrasound
  /// registration names the passes it runs with it as its own.
  void setReportTitle(std::string title) { m_reportTitle = std::move(title); }
  /// What the value of an evaluation measures, told with its figures: the measure, over what
  /// and at which resolution ("LC2 over the frames at 1/2 resolution").
  std::string measureName() const;

  /// Percent values: the simulation holds percent / 100.
  void setAttenuation(int percent);
  int attenuation() const;
  void setGain(int percent);
  int gain() const;
  void setDeformation(int percent);
  int deformation() const;
  void setCompression(int percent);
  int compression() const;

  void setOptimizationMode(OptimizationMode mode) { optimizationMode = mode; }
  OptimizationMode getOptimizationMode() const { return optimizationMode; }

  /// The volume's parametric deformation, else the sweep's, else null.
  ParametricDeformation* defInstance() const;
  bool isDeformable() const { return defInstance() != nullptr; }
  /// On: gives the volume a probe deformation when there is none. Off: removes the volume's
  /// deformation, else the sweep's.
  void setDeformable(bool on);
  /// Writes the simulation's compression and deformation (percent) into the deformation.
  void updateDeformation();
  /// Whether the volume moved since the last interactive evaluation.
  bool volMatChanged() const;
  /// 1 - the share of frames whose translation lies beyond a quarter of the volume's extent
  /// in any axis; 0 for a sweep without frames.
  double framesOutsidePenalty() const;
  /// Logs the mean, smallest and largest distance between consecutive selected frames.
  void printSpacing() const;

  /// The value of the last evaluation.
  double lastValue = 0.0;

  GlUltrasoundSimulation& simulation() const { return *m_simulation; }
  SharedImageSet* volume() const { return m_volume; }

  /// Index c of "Deformation" in a vector of n entries of the current mode (then
  /// "Compression" at c + 1 and "Gating Offset" at c + 2, when n reaches them).
  int trailingIndex(int n) const;

private:
  /// Gives the keys configuration() writes their labels and descriptions.
  static void describeKeys(Properties& p);
  /// Applies the groups of the current mode; returns trailingIndex(n).
  int applyParameterGroups(int n, const double* x);
  void applyAllGroups(int n, const double* x);
  bool applyTrackingGroups(int n, const double* x);
  void applyTrailingParameters(int n, const double* x, int c);
  bool anySelected(int first, int last) const;
  int motionCount() const;
  int sweepDeformationCount() const;
  bool minimizing() const;
  double worstValue() const;
  double simulate();
  /// Whether a context is current for the simulation to render in (made when missing); logs
  /// and sets the status Error when none can be made.
  bool ensureContext();
  /// What a run moves: the volume with moveVolume(), else the sweep.
  const SharedImageSet& movedData() const;
  std::string similarityName() const;
  void setGatingOffset(double offset);
  double gatingOffset() const;

  SharedImageSet* m_volume;
  SharedImageSet* m_distance;
  Eigen::Matrix4d lastVolumeMatrix = Eigen::Matrix4d::Identity();
  Eigen::Vector3d volumeSpacing = Eigen::Vector3d::Ones();
  double referenceGatingOffset = 0.0;
  OptimizationMode optimizationMode = All;
  std::unique_ptr<GlUltrasoundSimulation> m_simulation;
  std::string m_reportTitle = "Slice to volume registration";
};

}  // namespace Velkaron::US
