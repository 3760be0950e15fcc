#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "us/calibration/ConeEstimatedCalibration.h"
#include "us/calibration/ConeMatches.h"
#include "us/calibration/ConeTip.h"
#include "us/calibration/TrackedCone.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Velkaron {
class DataList;
class SharedImageSet;
}  // namespace Velkaron

namespace Velkaron::US {

class UltrasoundCalibration;
class UltrasoundSweep;

/// Calibrates the probe from two or more tracked sweeps of a cone phantom: cones of distinct
/// heights on a flat base.
///
/// Every sweep gets a label map (label 1 the base, other labels the cones): a learned model
/// ("modelPath") segments the frames, or segmentations given with setSegmentations() serve.
/// The cones are followed over the frames (Cones::ConeDetection); the frame where a cone
/// stands highest gives its tip (Cones::ConeTipDetection). Tips of equal height in different
/// sweeps are one physical cone, so each such pair gives three linear equations in the
/// calibration; a RANSAC over them proposes up to "ransacKeepBest" calibrations, which are
/// ranked by how well the sweeps' images agree under each (UltrasoundCalibration, NCC). The
/// best is refined by image-based optimisation and written into the main tracking stream of
/// every sweep. Nothing is handed out.
///
/// Label maps and cone tracks are made once per sweep and kept between runs until "modelPath"
/// changes. Status 0 when a calibration was found; 1 otherwise, with the sweeps' calibrations
/// as before the run (too few matches, no RANSAC candidate, a model that cannot be made or
/// run) or, when every candidate's image score was 0 or below, restored as well. Logs in
/// category "UltrasoundConeCalibrationAlgorithm".
class VELKARON_US_EXPORT UltrasoundConeCalibrationAlgorithm : public Algorithm {
public:
  using TrackedCone = Cones::TrackedCone;
  using Tip = Cones::Tip;
  using Matches = Cones::Matches;
  using EstimatedCalibration = Cones::EstimatedCalibration;

  /// Positions of the points of the two point sets (on two sweeps) of one annotation name.
  struct Fiducials {
    std::vector<Eigen::Vector3d> first;
    std::vector<Eigen::Vector3d> second;
  };

  /// The sweeps are not owned and must outlive the algorithm.
  explicit UltrasoundConeCalibrationAlgorithm(std::vector<UltrasoundSweep*> sweeps);
  ~UltrasoundConeCalibrationAlgorithm() override;

  /// At least two entries, every one a 2D ultrasound image set that is an UltrasoundSweep
  /// with a tracking stream.
  static bool createCompatible(const DataList& data, Algorithm** out);

  /// Label maps to use instead of the learned model, one per sweep (not owned, kept until
  /// replaced): accepted only with one non-null set per sweep, each with as many frames as
  /// its sweep; otherwise nothing changes and the result is false. They serve sweeps that
  /// have no label map yet.
  bool setSegmentations(std::vector<SharedImageSet*> segmentations);

  void compute() override;
  std::string inputsChanged() const override;

  /// Appends the tips of sweep `sweepIndex` to tips(), making its label map and cone tracks
  /// first when it has none; the number of tips found (0 without a label map).
  int detectTips(int sweepIndex);
  /// The cone tracks of a label map (which it changes, see Cones::ConeDetection); none for a
  /// label map it cannot read (logged).
  std::vector<TrackedCone> detectCones(SharedImageSet* labelMap, int sweepIndex);
  /// Calibrations that explain the matches, best first; empty when none was found.
  std::vector<EstimatedCalibration> runRANSAC(const Matches& matches);
  /// Records the positions of the tip annotations (point sets named "tips..." present on
  /// exactly two sweeps) under `stage`, for evaluation.
  void computeFiducialPoints(const std::string& stage);
  /// An image-based calibration on `sweeps` set up for ranking and refining candidates;
  /// null for no sweeps.
  std::unique_ptr<UltrasoundCalibration> createCalibrationAlgorithm(const std::vector<UltrasoundSweep*>& sweeps,
                                                                    int measure, bool temporalOffset,
                                                                    Progress* progress) const;

  const std::vector<Tip>& tips() const { return m_tips; }
  const std::vector<TrackedCone>& acceptedCones() const { return m_acceptedCones; }
  const std::vector<EstimatedCalibration>& candidates() const { return m_candidates; }
  const Matches& matches() const { return m_matches; }
  const std::map<std::string, std::map<std::string, Fiducials>>& fiducials() const { return m_fiducials; }
  const Eigen::Matrix4d& referenceCalibration() const { return m_referenceCalibration; }
  /// The label map kept for sweep i; null when it has none (yet).
  const SharedImageSet* labelMap(int i) const;
  /// How many label maps the learned model has made over this algorithm's life.
  int modelSegmentations() const { return m_modelSegmentations; }

  Parameter<std::string> modelPath{"modelPath", "Models/ConesCalibration.yaml", this};
  Parameter<double> phantomScale{"phantomScale", 1.0, this};
  Parameter<double> heightEps{"heightEps", 3.0, this};
  Parameter<int> imageFrames{"imageFrames", 30, this};
  Parameter<int> imageBasedRepeats{"imageBasedRepeats", 2, this};
  Parameter<int> smoothing{"smoothing", 5, this};
  Parameter<int> minFrames{"minFrames", 10, this};
  Parameter<double> eps{"eps", 10.0, this};
  Parameter<int> ransacIterations{"ransacIterations", 50000, this};
  Parameter<int> ransacKeepBest{"ransacKeepBest", 5, this};
  Parameter<double> optimizationThreshold{"optimizationThreshold", 10.0, this};
  Parameter<bool> debugMode{"debugMode", false, this};

private:
  std::unique_ptr<SharedImageSet> segment(int sweepIndex);
  void setCalibrationOfAllSweeps(const Eigen::Matrix4d& calibration);
  std::vector<Eigen::Matrix4d> calibrationsOfAllSweeps() const;
  void restoreCalibrations(const std::vector<Eigen::Matrix4d>& calibrations);
  void takeTipAnnotations();
  bool anyLabelMap() const;
  void logDistanceToReference(const Eigen::Matrix4d& calibration) const;
  /// Scores the candidates on the images; the best matrix, or none when no score is above 0.
  bool rankCandidates(std::vector<EstimatedCalibration> candidates, UltrasoundCalibration& image,
                      Eigen::Matrix4d& best);

  std::vector<Tip> m_tips;
  std::vector<TrackedCone> m_acceptedCones;
  std::vector<EstimatedCalibration> m_candidates;
  Matches m_matches;
  std::map<std::string, std::map<std::string, Fiducials>> m_fiducials;
  Eigen::Matrix4d m_referenceCalibration = Eigen::Matrix4d::Identity();
  bool m_initialized = false;
  std::vector<UltrasoundSweep*> m_sweeps;
  std::vector<std::unique_ptr<SharedImageSet>> m_labelMaps;
  std::vector<SharedImageSet*> m_segmentations;
  /// Annotation name to the indices of the sweeps that carry a point set of that name (looked
  /// up again when used, so that a set replaced meanwhile is never read through a stale
  /// pointer).
  std::map<std::string, std::vector<int>> m_tipAnnotations;
  std::string m_labelMapModelPath;
  std::vector<std::vector<TrackedCone>> m_coneTracks;
  int m_modelSegmentations = 0;
};

}  // namespace Velkaron::US
