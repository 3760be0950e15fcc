#pragma once

#include "us/UsExport.h"
#include "us/segmentation/BoneSegmentationBaseAlgorithm.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Velkaron {
class PointCloud;
}

namespace Velkaron::US {

class UltrasoundSweep;

/// Segments the bone surface in every frame of one or more tracked sweeps: per sweep the
/// frame with the most confident detection (the best slice) is segmented first and the
/// segmentation is propagated frame by frame to both ends, each frame guided by its
/// neighbour. Frames are then scored as outliers (by an outside sweep analysis when
/// "Outlier Detection" names a model, else by the distance of their bone depth to the
/// median of their surroundings). On request the segmentations become point clouds with
/// normals; the panel can also ask for one frame's detection and for a compounded bone-
/// probability volume.
///
/// Emits signalOutputChanged after compute, after a single-frame detection and after the
/// compounded probability is ready.
class VELKARON_US_EXPORT BoneSegmentationAlgorithm : public BoneSegmentationBaseAlgorithm {
public:
  struct SweepDetectionResults {
    SweepDetectionResults() = default;
    explicit SweepDetectionResults(int frames);
    int bestSlice = -1;
    std::vector<std::shared_ptr<SharedImage>> probabilityMaps;
    std::vector<Points> detections;
    std::vector<Points> segmentations;
    std::vector<double> confidences;
    std::vector<double> outlierScores;
    std::vector<std::vector<double>> channelFractions;
  };

  /// The confidence a sweep's best frame needs for the sweep to be segmented: a sweep whose
  /// best frame scores less shows no bone surface (docs/bone-segmentation.md) and adds no
  /// points; when no sweep reaches it, compute fails with status Error.
  static constexpr double kMinimumBoneScore = 0.3;

  explicit BoneSegmentationAlgorithm(const std::vector<UltrasoundSweep*>& sweeps);
  ~BoneSegmentationAlgorithm() override;

  /// A non-empty list of 2D sweeps.
  static bool createCompatible(const DataList& data, Algorithm** out);

  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;
  void compute() override;
  OwningDataList takeOutput() override;
  std::string dataHandedOut() const override;
  void init() override;
  virtual void detectOutliers();

  bool automaticDetection();
  int findBestSlice();
  void computeSegmentation();
  void computeDetection(int frame);
  void computeCompoundedProbability();
  /// The point clouds of the segmentations. `pointScores`, when given, receives the outlier
  /// score of every point of the last cloud built; `scoresPerCloud` those of every cloud, one
  /// list per cloud in the order of the result, so that each cloud can be coloured by its own.
  std::vector<std::unique_ptr<PointCloud>> extractPointClouds(int skip, double maxOutlierness,
                                                              std::vector<double>* pointScores,
                                                              std::vector<std::vector<double>>* scoresPerCloud = nullptr);
  std::shared_ptr<SharedImage> boneProbability(int frame);
  bool isResultAvailable(int frame, UltrasoundSweep* sweep = nullptr) const;

  const std::vector<UltrasoundSweep*>& inputSweeps() const { return sweeps; }
  UltrasoundSweep* current() const { return currentSweep; }
  /// Makes one of the input sweeps the one single-frame detections work on (others are
  /// ignored).
  void setCurrentSweep(UltrasoundSweep* sweep);
  /// The results of a sweep (an empty entry is made for a sweep without one).
  SweepDetectionResults& results(UltrasoundSweep* sweep) { return m_results[sweep]; }
  Properties& outlierDetection() { return *outlierDetectionProperties; }

  Parameter<int> sliceStep{"Slice Step", 1};
  Parameter<bool> intermediateOutput{"Intermediate Output", false};
  Parameter<int> pointCloudSkip{"Point Cloud Skip", 0};
  Parameter<double> pointCloudMaxOutlierness{"Point Cloud Max Outlierness", 1.0};
  Parameter<bool> exportPointCloud{"Export Point Cloud", false};
  Parameter<bool> exportAllRelativePointClouds{"Export All Relative Point Clouds", false};
  Parameter<bool> exportFrameBasedPointClouds{"Export Frame-based Point Clouds", false};

private:
  std::vector<ParameterBase*> ownParameters() const;
  void computeCompoundedProbabilityImpl(UltrasoundSweep& sweep);
  void updateQualityThreshold();
  /// " (its best frame, 12, scores 0.10)", or why there is none.
  static std::string bestScoreText(const SweepDetectionResults& results);
  /// Names the sweeps without bone: warnings while other sweeps show some, else an error
  /// (status Error). True when some sweep shows bone.
  bool reportSweepsWithoutBone(const std::vector<std::string>& withoutBone, int sweepCount);
  /// One cloud of the segmentations of the sweeps in `from` (frame ids count in `sweeps`).
  std::unique_ptr<PointCloud> pointCloud(double outlierLimit, int skip, std::vector<double>* pointScores,
                                         const std::vector<UltrasoundSweep*>& from);
  void propagate(int frame, int neighbour);
  std::vector<std::unique_ptr<PointCloud>> relativePointClouds(double outlierLimit, int skip,
                                                               std::vector<std::vector<double>>& scoresPerCloud);

  std::vector<UltrasoundSweep*> sweeps;
  UltrasoundSweep* currentSweep = nullptr;
  std::map<UltrasoundSweep*, SweepDetectionResults> m_results;
  std::vector<std::unique_ptr<PointCloud>> pointClouds;
  std::shared_ptr<SharedImage> compoundedProbability;
  std::unique_ptr<Properties> outlierDetectionProperties;
};

}  // namespace Velkaron::US
