#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "us/UsExport.h"

#include <Eigen/Core>
#include <memory>
#include <string>
#include <vector>

namespace Velkaron {
class SharedImage;
class SharedImageSet;
namespace ML {
class MachineLearningModel;
}
}  // namespace Velkaron

namespace Velkaron::US {

class FrameGeometry;

/// Finds the bone surface in 2D ultrasound frames, frame by frame: a learned model gives a
/// bone probability map (optionally weighted by depth), connected regions above "Probability
/// Threshold" give a detection (one point per column) with a confidence in [-1, 1], and the
/// detection guides a search in the frame's own intensities, resampled to "Working
/// Resolution", for the bone line. Points are image millimetres of the frame (origin at the
/// image centre).
///
/// With a second image set of 8-bit reference labels (1 bone, 2 near bone) every frame's
/// segmentation is scored (precision, recall), logged, and written to "Stats File" as tab-
/// separated lines "frame, precision, recall, confidence, normalised confidence".
///
/// Output: the probability map of every frame, or with labels the marker image of every
/// frame (1 where a segmentation point fell). No failure of a frame sets a status code; two
/// things end compute at once with their message: a model that cannot be built (status
/// Error), since nothing the algorithm hands out would mean anything without it, and settings
/// under which the line search can find nothing in any frame (status InvalidInput), which
/// would otherwise leave every frame silently empty.
class VELKARON_US_EXPORT BoneSegmentationBaseAlgorithm : public Algorithm {
public:
  /// The result of one prediction: the probability image (null when none could be computed)
  /// and the shares of its channels (empty for one channel).
  struct PredictionMap {
    std::shared_ptr<SharedImage> image;
    std::vector<double> channelFractions;
  };
  using Points = std::vector<Eigen::Vector3d>;

  /// Neither set is owned. A set whose property "topDown" is false is warned about.
  BoneSegmentationBaseAlgorithm(SharedImageSet* image, SharedImageSet* labels);
  ~BoneSegmentationBaseAlgorithm() override;

  /// One image set, or two of equal frame count whose current images are compatible and of
  /// which the second holds 8-bit labels.
  static bool createCompatible(const DataList& data, Algorithm** out);

  void configure(const Properties* p) override;
  void compute() override;
  OwningDataList takeOutput() override;
  std::string dataHandedOut() const override;
  /// The scores' table at "Stats File".
  std::vector<OutputGate::Target> filesToWrite() const override;

  // -- per-frame steps, in this order of slots -------------------------------------------
  virtual void init();
  virtual void reset();
  virtual void updatePrediction();
  virtual void detection();
  virtual void legacyDetection();
  virtual void tracking();

  PredictionMap computePredictionMap(const SharedImage& frame) const;
  /// Detection points and confidence of a probability image.
  std::pair<Points, double> computeDetectedBone(const SharedImage& prediction) const;
  /// The bone line of a frame of the input near the guide points; in a sweep only inside its
  /// fan, with the shadow check along its scan lines.
  Points computeSegmentedBone(const SharedImage& frame, const Points& guide) const;

  /// The name of the project's bone model, served by the plug-in ("Models/US-Bone/...").
  static std::string defaultPredictionModel();

  Parameter<bool> useLegacyAlgorithm{"Use Legacy Algorithm", false, this};
  Parameter<double> workingResolution{"Working Resolution", 0.35, this};
  Parameter<int> frameStep{"Frame Step", 15, this};
  Parameter<int> splinePoints{"Spline Points", 0, this};
  Parameter<float> probabilityThreshold{"Probability Threshold", 0.5f, this};
  Parameter<float> depthPenalization{"Depth Penalization", 0.0f, this};
  Parameter<double> marginAroundDetection{"Margin Around Detection", 2.5, this};
  Parameter<double> marginAroundPreviousSeg{"Margin Around Previous Seg", 1.0, this};
  Parameter<double> maskSmoothingScale{"Mask Smoothing Scale", 2.5, this};
  Parameter<float> segmentationThreshold{"Segmentation Threshold", 0.2f, this};
  // At the brightest row by default: on simulated frames the rise above it lies 0.7 mm on the
  // probe's side of the surface (docs/bone-segmentation.md).
  Parameter<float> segmentationGradientFactor{"Segmentation Gradient Factor", 0.0f, this};
  Parameter<double> segmentationOffset{"Segmentation Offset", 0.0, this};
  Parameter<int> segmentationSmoothness{"Segmentation Smoothness", 3, this};
  Parameter<float> shadowRatio{"Shadow Ratio", 0.5f, this};
  Parameter<float> removeSidePercent{"Remove Side Percent", 0.0f, this};
  Parameter<double> qualityThreshold{"Quality Threshold", 0.5, this};
  Parameter<bool> medianQualityThreshold{"Median Quality Threshold", false, this};
  Parameter<std::string> predictionModel{"Prediction Model", defaultPredictionModel(), this};
  Parameter<std::string> statsFile{"Stats File", "", this};

protected:
  /// The model; null when none could be built.
  ML::MachineLearningModel* model() const { return m_model.get(); }
  /// True once init() tried to build the model and failed.
  bool modelFailed() const { return m_modelFailed; }
  /// When the settings leave the line search nothing to find in any frame, or its frames at
  /// the working resolution cannot be made from the frames of `inputs`: logs why, sets status
  /// InvalidInput and returns true.
  bool refuseUnusableSettings(const std::vector<const SharedImageSet*>& inputs);

  SharedImageSet* input = nullptr;
  SharedImageSet* referenceLabels = nullptr;
  std::shared_ptr<SharedImage> currentImage;
  std::shared_ptr<SharedImage> prediction;
  std::vector<double> channelFractions;
  Points detectedPoints;
  Points segmentedPoints;
  float confidence = 0.0f;
  std::unique_ptr<SharedImageSet> output;

private:
  /// Gives every parameter its label and the description --help and panels show.
  void describeParameters();
  /// The fan of the input's frames in image millimetres when the input is a sweep, else null
  /// (the whole frame).
  std::unique_ptr<FrameGeometry> fanOfInput() const;
  /// Empty when the largest frame of `inputs` at the working resolution can be made, else why
  /// not (ImageSizeCheck).
  std::string workingFrameProblem(const std::vector<const SharedImageSet*>& inputs) const;
  struct Record {
    int frame;
    double confidence, precision, recall;
  };
  /// Scores frame i's segmentation against its labels; returns the marker image.
  std::shared_ptr<SharedImage> evaluateFrame(int i, std::vector<Record>& records) const;
  /// Writes the scores to "Stats File" (when set and there are scores); false (logged) when it cannot.
  bool writeStats(const std::vector<Record>& records) const;

  std::unique_ptr<ML::MachineLearningModel> m_model;
  bool m_modelFailed = false;
};

}  // namespace Velkaron::US
