#pragma once

#include "sdk/lib/Algorithm.h"
#include "us/motion/EveryFrameModel.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Velkaron {
class GatingMetadata;
class Selection;
class TrackingSequence;
}  // namespace Velkaron

namespace Velkaron::US {

class MotionTrajectoryModel;
class SimpleMotionModel;
class UltrasoundSweep;

/// Imposes a modelled motion on a tracked sweep.
///
/// The algorithm adds a tracking stream to the sweep (the motion stream), puts it in use and
/// writes one pose per frame into it, computed by a motion trajectory model from a small
/// parameter vector. The motion replaces the recorded poses (`replace` 1), is blended with
/// them (0 < `replace` < 1) or is composed with them (`addMotion`); it can also be copied from
/// another stream of the sweep (`setOtherMotion`). Every compute compares the written poses
/// with the recorded ones (or stream 0) and keeps per-frame errors for the panel.
///
/// Optimisers read and write the model's parameters through parameters()/setParameters();
/// every setParameters rewrites the motion stream before it returns and emits
/// signalParametersChanged.
///
/// A sweep whose stream in use holds no motion (fewer than two samples, or all raw matrices
/// equal) gets no new stream: that stream itself receives the motion and `replace` is 1.
/// Frames whose samples and frames all have time 0 get the times 0, 1, 2, ... first.
class VELKARON_US_EXPORT SweepMotion : public Algorithm {
public:
  explicit SweepMotion(UltrasoundSweep& sweep);
  ~SweepMotion() override;

  /// Exactly one ultrasound sweep with at least one tracking stream.
  static bool createCompatible(const DataList& data, Algorithm** out);

  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;
  /// A block per kind of motion model, and the keys of earlier versions.
  void declareConfigureOnly(Properties& declarations) const override;
  /// Writes the motion, then the error statistics.
  void compute() override;
  std::string inputsChanged() const override;

  // -- parameter vector ------------------------------------------------------------------
  int numberOfParameters() const;
  /// Replaces `out` by the model's parameters; leaves it unchanged without a model.
  void parameters(std::vector<double>& out) const;
  /// Sets the model's parameters, rewrites the motion and emits signalParametersChanged;
  /// nothing without a model.
  void setParameters(const std::vector<double>& values);

  // -- model selection ---------------------------------------------------------------------
  void setSweepMotion(double shift, double rotation, bool symmetric);
  void setRigidMotion(bool symmetric);
  void setParametricMotionModel(int controlPoints, bool optimizeControlPoints);
  /// 1: every-frame editing (setEveryFrameModel(0, 1)); otherwise a piecewise model on the
  /// sweep's current selection.
  void setPiecewiseModel(int kind);
  void setEveryFrameModel(EveryFrameModel::CoordinateMode mode, int averageInterval);
  /// Shares `model`; nothing is refitted or shifted.
  void setMotionModel(std::shared_ptr<MotionTrajectoryModel> model);
  const std::shared_ptr<MotionTrajectoryModel>& motionModel() const { return model; }
  /// Position of the model in the model catalogue; 0 without a model.
  int mode() const;
  std::vector<std::string> supportedModels() const;
  /// Whether the sweep's first gating component has a phase for every frame.
  bool gatingMode() const;
  const GatingMetadata* gatingData() const;

  // -- settings ----------------------------------------------------------------------------
  void setReplace(double replace, double replaceRotation);
  void setTopShift(bool topShift);
  void setAddMotion(bool addMotion);
  void setOtherMotion(int index);
  void setUseTracking(int index, bool firstAsErrorReference);

  // -- editing -----------------------------------------------------------------------------
  void defineMotion();
  void fitMotionModel();
  void applyTopDownShift();
  /// The pose of every frame through stream `index` (empty without that stream).
  std::vector<Eigen::Matrix4d> trackingMatrices(int index) const;
  /// Aligns the streams between the first and the last with stream 0 at the focus frame.
  void registerFocus();
  /// Keeps the motion stream as it is and continues on a new copy of it.
  void acceptMotionAndAddNew();
  /// One step of piecewise or frame-wise editing; false when there is no step to take.
  bool addNewPiece(const Selection& selection, int slab);
  void clearPiecewiseModelControlPoints();

  SimpleMotionModel* ensureSimpleMotionModel(bool* created);
  template <typename T>
  T* ensureMotionModel(bool* created);

  UltrasoundSweep& sweep;
  TrackingSequence* motionTracking = nullptr;
  std::vector<Eigen::Matrix4d> recordedMatrices;
  std::vector<bool> streamUsesTimestamps;
  std::shared_ptr<MotionTrajectoryModel> model;
  int recordedTracking = -1;
  int otherMotion = -1;
  bool firstAsErrorReference = false;
  bool topShift = true;
  bool addMotion = false;
  double replace = 0.0;
  double replaceRotation = -1.0;
  double maxError = 0.0;
  double meanError = 0.0;
  bool errorsValid = false;
  int errorComponent = 0;
  std::vector<double> frameErrors;

private:
  bool recordedStreamHasMotion(const TrackingSequence& s) const;
  void repairZeroTimestamps(TrackingSequence& s);
  void onRecordedTrackingChanged(const TrackingSequence* s);
  /// Drops the model unless the motion is added to the recorded poses.
  void dropModelUnlessAdding();
  void configureModelBlocks(const Properties* p);
  void configureLegacy(const Properties* p);
  void warnAboutIneffectiveMotion(const Properties* p) const;
  void keepRecordedStreamInUse();
  void useMotionStream();
  /// The reference poses of the errors; empty when they cannot be computed.
  std::vector<Eigen::Matrix4d> errorReference() const;

  /// True while the recorded stream is in use because the motion stream held no poses.
  bool m_recordedKeptInUse = false;
};

}  // namespace Velkaron::US
