#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Velkaron {
class ParametricDeformation;
class SharedImageSet;
class Table;
}  // namespace Velkaron

namespace Velkaron::US {

class UltrasoundSweep;

/// Prepares the probe compression (GlProbeDeformation) of a CT or MR volume that a tracked
/// sweep was registered to, and measures how the sweep's probe sits on the skin.
///
/// compute(): segments the skin ("Seg.SkinSegmentation", unless a skin label map was given),
/// turns it into a skin distance volume in millimetres (SkinDistanceModel), writes body
/// statistics (and liver statistics for abdominal data with "useLiverSeg") and the probe's skin
/// distance and angles along the sweep into a ';'-separated table at "resultFilename".
/// setEnabled() puts a probe compression driven by that distance volume onto the volume.
///
/// Status: 0 success; 1 (error), with a message at level 4, when no skin label map can be had
/// (the segmentation is missing or gave nothing), when no distance volume results, or when the
/// table cannot be written; 3 without volume or sweep.
class VELKARON_US_EXPORT ProbeDeformationAlgorithm : public Algorithm {
public:
  static constexpr const char* logCategory = "US.ProbeDeformationAlgorithm";

  /// Two or three inputs: a CT (else MR) volume, a sweep, optionally an 8-bit label volume of
  /// the volume's grid.
  static bool createCompatible(const DataList& data, Algorithm** out);

  ProbeDeformationAlgorithm(SharedImageSet* volume, UltrasoundSweep* sweep, SharedImageSet* skinLabels);
  ~ProbeDeformationAlgorithm() override;

  void compute() override;
  OwningDataList takeOutput() override;
  std::string dataHandedOut() const override;
  /// The statistics table at "resultFilename".
  std::vector<OutputGate::Target> filesToWrite() const override;

  /// (skin distance statistic, Y angle statistic); empty without distance volume or sweep.
  /// The skin distance statistic is the largest departure of the probe's skin distance along
  /// the sweep from skinDistanceReference() (mm), or with `meanAbsolute` the mean of its size;
  /// the Y angle statistic the mean angle between the probe's depth axis and the skin's
  /// inward normal (degrees). With a table, adds its columns.
  std::vector<double> computeStatistics(Table* table, bool meanAbsolute);
  /// The skin distance (mm) the skin distance statistic departs from: 5 for linear frames,
  /// 20 for the other fans; nullopt without sweep.
  std::optional<double> skinDistanceReference() const;
  void setEnabled(bool enable, int mode);
  /// The volume's deformation when it is a parametric one, else null.
  ParametricDeformation* deformation() const;
  std::shared_ptr<SharedImageSet> distanceVolume() const { return m_distanceVolume; }
  SharedImageSet* volume() const { return m_volume; }
  UltrasoundSweep* sweep() const { return m_sweep; }

  /// The skin distance (mm, positive inside the body) at a point of the distance volume's
  /// image coordinates: trilinear, clamped to the volume, plus the distance to its border for
  /// points outside; with `gradient`, the forward-difference gradient.
  double sampleDistance(const Eigen::Vector3d& q, Eigen::Vector3d* gradient) const;

  /// Emitted at the start of destruction: whoever borrowed this algorithm (a global
  /// initialisation's skin penalties) forgets it, whoever owns it.
  Signal<ProbeDeformationAlgorithm*> signalDeleted;

  Parameter<std::string> resultFilename{"resultFilename", "", this};
  Parameter<bool> useLiverSeg{"useLiverSeg", false, this};

private:
  bool segmentSkin();
  bool computeDistanceVolume();
  void addBodyStatistics(Table& table);
  void addLiverStatistics(Table& table);

  SharedImageSet* m_volume;
  UltrasoundSweep* m_sweep;
  SharedImageSet* m_skinLabels;
  std::unique_ptr<SharedImageSet> m_computedSkin;
  std::shared_ptr<SharedImageSet> m_distanceVolume;
};

}  // namespace Velkaron::US
