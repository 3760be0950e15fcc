/*
 * Finds the bone surface in a list of tracked ultrasound sweeps and turns it into point clouds, or
 * compounds the bone probability maps of single frames into a volume. For each sweep, compute()
 * scores frames, starts at the most confident one, carries the line outwards to both ends and then
 * scores the frames as outliers. The tables in m_results hold what these steps pass on, while
 * currentSweep, currentImage, prediction and detectedPoints are working state that must be set for
 * the right frame before detection() or tracking() runs. init() empties and resizes the tables,
 * and takeOutput() moves the results out.
 */
#include "us/segmentation/BoneSegmentationAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/NumberText.h"
#include "sdk/core/Progress.h"
#include "sdk/core/Properties.h"
#include "sdk/core/Timer.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/FrameBasedPointCloud.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/PointCloud.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/compounding/GlSweepCompounding.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Velkaron::US {

namespace {

constexpr const char* kSweepAnalysisId = "Calvett.UltrasoundSweepAnalysis";
// Property of the sweep under which the analysis leaves its values; detectOutliers() accepts them
// only if there is one per frame.
constexpr const char* kAnalysisOutputKey = "SweepAnalysisOutput";

// "Model Configuration" is not among these defaults. detectOutliers() looks at that entry to
// choose between the analysis plug-in and its own comparison of depths, so it has to come in
// through configure().
Properties defaultOutlierDetection() {
  Properties p("Outlier Detection");
  p.setParam("Model Relevant Output", 1);
  p.setParam("Post-Processing", 2);
  p.setParam("Smoothing Size", 15);
  p.setParam("Image Frames", std::vector<int>{0});
  p.setParam("Add Bone Detection Channel", false);
  return p;
}

/// Quality of one sequence for frame i, chosen as the frame's pose is (TrackedSharedImageSet::
/// matrix): at the frame's time when the sweep uses times and both have them, else by index.
/// A sweep without frame times is thus scored by the samples that place its frames.
double sequenceQuality(const UltrasoundSweep& sweep, const TrackingSequence& tracking, int i) {
  const double time = sweep.timestamp(i);
  if (sweep.useTimestamps() && tracking.hasTimestamps() && !std::isnan(time))
    return tracking.qualityAt(time, true);
  // An empty sequence counts as 1, which is neutral in the products of frameQuality().
  if (tracking.size() == 0)
    return 1.0;
  // A sequence shorter than the sweep repeats its last sample: with 10 samples, frame 12 reads
  // sample 9.
  return tracking.quality(std::min(i, tracking.size() - 1));
}

/// Tracking quality of frame i: the sweep's default sequence, times every other sequence
/// (`allSequences`) or times its relative reference.
double frameQuality(const UltrasoundSweep& sweep, int i, bool allSequences) {
  // Qualities multiply, so one poor sequence pulls the whole frame down: 0.9 and 0.8 give 0.72. A
  // sweep without tracking gets 1.
  if (allSequences) {
    double q = 1.0;
    for (int t = 0; t < sweep.numTracking(); ++t)
      q *= sequenceQuality(sweep, *sweep.tracking(t), i);
    return q;
  }
  TrackingSequence* tracking = sweep.tracking();
  if (!tracking)
    return 1.0;
  double q = sequenceQuality(sweep, *tracking, i);
  if (TrackingSequence* relative = tracking->relativeTracking())
    q *= sequenceQuality(sweep, *relative, i);
  return q;
}

}  // namespace

// Every table has one entry per frame from the start. A frame that is never reached keeps an empty
// segmentation, confidence 0 and outlier score 0, and so adds no points.
BoneSegmentationAlgorithm::SweepDetectionResults::SweepDetectionResults(int frames)
  : probabilityMaps(frames), detections(frames), segmentations(frames), confidences(frames, 0.0),
    outlierScores(frames, 0.0), channelFractions(frames) {}

// An empty list is allowed and leaves currentSweep null, which the methods working on single
// frames test for.
BoneSegmentationAlgorithm::BoneSegmentationAlgorithm(const std::vector<UltrasoundSweep*>& inputSweeps)
  : BoneSegmentationBaseAlgorithm(inputSweeps.empty() ? nullptr : inputSweeps.front(), nullptr), sweeps(inputSweeps),
    currentSweep(inputSweeps.empty() ? nullptr : inputSweeps.front()),
    outlierDetectionProperties(std::make_unique<Properties>(defaultOutlierDetection())) {
  const std::pair<ParameterBase*, const char*> texts[] = {
    {&sliceStep, "label: 'Slice step', description: 'every how many frames a fresh prediction is made; the frames "
                 "between take the confidence of their neighbour; below 2 means every frame'"},
    {&intermediateOutput, "label: 'Intermediate output', description: 'also hand out the bone probability map of "
                          "the best frame'"},
    {&pointCloudSkip, "label: 'Point cloud skip', description: 'frames skipped between the frames that give "
                      "points to the point clouds; negative: frame count / 300'"},
    {&pointCloudMaxOutlierness, "label: 'Point cloud max outlierness', description: 'factor on the largest "
                                "outlier score: frames scoring above the product are left out of the point "
                                "clouds; 1 keeps every frame'"},
    {&exportPointCloud, "label: 'Export point cloud', description: 'hand out the bone surface as a point cloud "
                        "with normals'"},
    {&exportAllRelativePointClouds, "label: 'Export all relative point clouds', description: 'one point cloud per "
                                    "relative tracking target, the tracking quality taken over all tracking "
                                    "sequences'"},
    {&exportFrameBasedPointClouds, "label: 'Export frame-based point clouds', description: 'point clouds keep the "
                                   "frame coordinates and record the frame of each point'"},
  };
  for (const auto& [parameter, text] : texts)
    parameter->setAttributes(text);
}

BoneSegmentationAlgorithm::~BoneSegmentationAlgorithm() = default;

// One item that is not an ultrasound sweep of kind ImageSet rejects the whole list. With `out`
// null this is only a test; otherwise the caller receives a newly allocated algorithm.
bool BoneSegmentationAlgorithm::createCompatible(const DataList& data, Algorithm** out) {
  if (data.empty())
    return false;
  std::vector<UltrasoundSweep*> sweeps;
  for (Data* item : data) {
    auto* sweep = dynamic_cast<UltrasoundSweep*>(item);
    if (!sweep || sweep->kind() != Data::Kind::ImageSet)
      return false;
    sweeps.push_back(sweep);
  }
  if (out)
    *out = new BoneSegmentationAlgorithm(sweeps);
  return true;
}

// Shared by configure() and configuration(), so that what is written can be read back. The
// const_cast lets the const configuration() use the same list of mutable pointers.
std::vector<ParameterBase*> BoneSegmentationAlgorithm::ownParameters() const {
  auto* self = const_cast<BoneSegmentationAlgorithm*>(this);
  return {&self->sliceStep, &self->intermediateOutput, &self->pointCloudSkip, &self->pointCloudMaxOutlierness,
          &self->exportPointCloud, &self->exportAllRelativePointClouds, &self->exportFrameBasedPointClouds};
}

void BoneSegmentationAlgorithm::configure(const Properties* p) {
  if (!p)
    return;
  for (ParameterBase* parameter : ownParameters())
    parameter->readFrom(*p);
  // Zero and negative steps become 1 as well, meaning every frame.
  if (sliceStep < 2)
    sliceStep = 1;
  // Entries are merged one by one: those not named in `p` keep their earlier value or default.
  if (const Properties* outliers = p->subProperties("Outlier Detection"))
    for (const std::string& name : outliers->paramNames())
      outlierDetectionProperties->setParamText(name, *outliers->paramText(name), outliers->paramType(name));
  BoneSegmentationBaseAlgorithm::configure(p);
}

void BoneSegmentationAlgorithm::configuration(Properties* p) const {
  if (!p)
    return;
  for (ParameterBase* parameter : ownParameters())
    parameter->writeTo(*p);
  // Works on a copy, so the name and description are not written into the member that is handed to
  // the analysis.
  auto block = std::make_unique<Properties>(*outlierDetectionProperties);
  block->setName("Outlier Detection");
  block->setAttribute("description", "the settings handed whole to the sweep analysis (another plug-in) that "
                                     "scores every frame for the point clouds' outlier test");
  p->addSubProperties(std::move(block));
  BoneSegmentationBaseAlgorithm::configuration(p);
}

// Drops everything kept for all sweeps, cached probability maps included. Methods that only need a
// model therefore call it only when there is none, as computeDetection() does.
void BoneSegmentationAlgorithm::init() {
  m_results.clear();
  for (UltrasoundSweep* sweep : sweeps)
    m_results[sweep] = SweepDetectionResults(sweep->size());
  if (medianQualityThreshold)
    updateQualityThreshold();
  BoneSegmentationBaseAlgorithm::init();
}

void BoneSegmentationAlgorithm::updateQualityThreshold() {
  std::vector<double> qualities;
  for (UltrasoundSweep* sweep : sweeps)
    for (int i = 0; i < sweep->size(); ++i)
      qualities.push_back(frameQuality(*sweep, i, false));
  // Without frames there is no median: the threshold stays as configured.
  if (qualities.empty())
    return;
  std::sort(qualities.begin(), qualities.end());
  const double median = qualities[qualities.size() / 2];
  double sum = 0.0;
  for (double q : qualities)
    sum += q;
  qualityThreshold = median - 0.02;
  Log::info("", fmt::format("Median tracking quality is {}", NumberText::forPerson(median)));
  Log::info("", fmt::format("Mean tracking quality is {}", NumberText::forPerson(sum / double(qualities.size()))));
  Log::info("",
            fmt::format("Tracking quality threshold is set to {}", NumberText::forPerson(qualityThreshold.value())));
}

// A sweep is segmented only if automaticDetection() finds bone in it. The others are collected by
// name and keep empty segmentations, so they can stay in the list when the clouds are built.
void BoneSegmentationAlgorithm::compute() {
  setStatus(Success);
  Timer timer;
  if (refuseUnusableSettings({sweeps.begin(), sweeps.end()}))
    return;
  init();
  if (modelFailed()) {
    setStatus(Error);
    return;
  }
  const int n = static_cast<int>(sweeps.size());
  std::vector<std::string> withoutBone;
  for (int i = 0; i < n; ++i) {
    const std::string name = "sweep " + std::to_string(i + 1) + "/" + std::to_string(n);
    Log::info("", "Detecting bone in " + name + "...");
    // currentSweep and the base's input have to change together; setCurrentSweep() keeps to the
    // same rule.
    currentSweep = sweeps[i];
    input = currentSweep;
    if (automaticDetection()) {
      computeSegmentation();
      detectOutliers();
    } else {
      withoutBone.push_back(name + bestScoreText(m_results[currentSweep]));
    }
  }
  Log::info("", "Segmentation computed in " + timer.elapsedText());
  const bool boneFound = reportSweepsWithoutBone(withoutBone, n);
  if (exportPointCloud) {
    // Without bone there is no surface to hand out, not even an empty one.
    pointClouds.clear();
    if (boneFound)
      pointClouds = extractPointClouds(pointCloudSkip, pointCloudMaxOutlierness, nullptr);
  }
  signalOutputChanged.emitSignal();
}

// Chooses the start frame for computeSegmentation() and stores its detection. The result is false
// without a model, without a frame to score, or if the best score is below kMinimumBoneScore; a
// NaN score fails that comparison too.
bool BoneSegmentationAlgorithm::automaticDetection() {
  if (!model() || !currentSweep)
    return false;
  Timer timer;
  SweepDetectionResults& r = m_results[currentSweep];
  const int best = findBestSlice();
  r.bestSlice = best;
  if (best < 0) {
    Log::warning("", "Could not find best slice");
    return false;
  }
  // The search leaves behind the points and confidence of the last frame it looked at, not of the
  // best one. Detection is therefore run again here, on the map the search has already cached.
  prediction = boneProbability(best);
  detection();
  r.detections[best] = detectedPoints;
  r.confidences[best] = confidence;
  r.channelFractions[best] = channelFractions;
  Log::info("", "Automatic detection computed in " + timer.elapsedText());
  // Even a sweep without bone has a most confident frame: its stray responses would be
  // propagated into a surface that is not there.
  return confidence >= kMinimumBoneScore;
}

// bestSlice is also kept for a sweep that was turned down, so the message can tell how far its
// score fell short.
std::string BoneSegmentationAlgorithm::bestScoreText(const SweepDetectionResults& r) {
  if (r.bestSlice < 0)
    return " (no frame to score)";
  return fmt::format(" (its best frame, {} counted from 0, scores {:.2f})", r.bestSlice, r.confidences[r.bestSlice]);
}

// Returns whether any surface can be handed out. One sweep of three without bone gives a warning
// and true; all three without bone give an error status and false.
bool BoneSegmentationAlgorithm::reportSweepsWithoutBone(const std::vector<std::string>& withoutBone, int sweepCount) {
  if (withoutBone.empty())
    return true;
  const std::string limit = fmt::format("a bone surface scores at least {:.2f}", kMinimumBoneScore);
  if (static_cast<int>(withoutBone.size()) < sweepCount) {
    for (const std::string& sweep : withoutBone)
      Log::warning("", "No bone surface found in " + sweep + ": it adds no points (" + limit + ")");
    return true;
  }
  Log::error("", fmt::format("No bone surface found in {}: {}; the sweep shows no bone, or too little of it",
                             fmt::join(withoutBone, ", "), limit));
  setStatus(Error);
  return false;
}

// Returns the most confident of the frames tried, or -1 if there is none or a probability map
// cannot be made. Leaves prediction and the detection members set to the last frame tried.
int BoneSegmentationAlgorithm::findBestSlice() {
  const int n = currentSweep->size();
  const int step = std::max(1, sliceStep.value());
  std::unique_ptr<ProgressTask> task;
  if (m_progress)
    task = m_progress->addTask(std::max(n - 1, 0), "Detecting bone...");
  int best = -1;
  float bestConfidence = std::numeric_limits<float>::lowest();
  // Only multiples of the step are tried, and the ends of the sweep are left out: 100 frames with
  // step 10 try 10, 20 and so on up to 80. A sweep needs more than twice the step in frames, so
  // with step 1 at least three.
  for (int i = step; i < std::min(n - step, n - 1); ++i) {
    if (i % step != 0)
      continue;
    prediction = boneProbability(i);
    if (!prediction)
      return -1;
    detection();
    if (task)
      task->setProgress(i);
    // The strict comparison keeps the earliest of equal scores and passes over NaN, which compares
    // false.
    if (confidence > bestConfidence) {
      bestConfidence = confidence;
      best = i;
    }
    // Cancelling ends the search but keeps the best frame found so far.
    if (task && task->wasCanceled())
      break;
  }
  Log::info("", fmt::format("Best frame {} (counted from 0), scoring {:.2f}", best, bestConfidence));
  return best;
}

// Returns the frame's map from the cache and runs the model only on a miss. A miss also moves
// currentImage and prediction to this frame while a hit leaves both alone, so callers assign the
// result to prediction and set currentImage themselves. A frame outside the sweep gives null.
std::shared_ptr<SharedImage> BoneSegmentationAlgorithm::boneProbability(int frame) {
  if (!currentSweep || frame < 0 || frame >= currentSweep->size())
    return nullptr;
  SweepDetectionResults& r = m_results[currentSweep];
  // A table that does not fit the sweep's frame count is replaced, which also discards the
  // detections and segmentations stored in it.
  if (static_cast<int>(r.probabilityMaps.size()) != currentSweep->size())
    r = SweepDetectionResults(currentSweep->size());
  // A map that came out null is not remembered as a failure: the next call tries again.
  if (!r.probabilityMaps[frame]) {
    currentImage = currentSweep->shared(frame);
    updatePrediction();
    r.probabilityMaps[frame] = prediction;
    r.channelFractions[frame] = channelFractions;
  }
  return r.probabilityMaps[frame];
}

// Segments one frame from an already finished neighbour. With step 10 and best frame 20, frames 19
// to 11 each start from the line and confidence of the frame after them, and frame 10 gets a
// detection of its own. This limits how far an error can travel along the sweep.
void BoneSegmentationAlgorithm::propagate(int frame, int neighbour) {
  SweepDetectionResults& r = m_results[currentSweep];
  currentImage = currentSweep->shared(frame);
  double frameConfidence = 0.0;
  if (frame % std::max(1, sliceStep.value()) == 0) {
    prediction = boneProbability(frame);
    detection();
    r.detections[frame] = detectedPoints;
    frameConfidence = confidence;
    currentImage = currentSweep->shared(frame);
  } else {
    detectedPoints = r.segmentations[neighbour];
    frameConfidence = r.confidences[neighbour];
  }
  r.confidences[frame] = frameConfidence;
  // tracking() starts from detectedPoints in currentImage, so both must belong to this step by
  // now; its result is read from segmentedPoints.
  tracking();
  r.segmentations[frame] = segmentedPoints;
}

// Needs the best frame's detection from automaticDetection(). That frame is refined first because
// both passes below start from its segmentation.
void BoneSegmentationAlgorithm::computeSegmentation() {
  SweepDetectionResults& r = m_results[currentSweep];
  const int best = r.bestSlice;
  if (best < 0)
    return;
  Timer timer;
  const int n = currentSweep->size();
  currentImage = currentSweep->shared(best);
  detectedPoints = r.detections[best];
  tracking();
  r.segmentations[best] = segmentedPoints;
  std::unique_ptr<ProgressTask> task;
  if (m_progress)
    task = m_progress->addTask(n, "Propagating segmentation...");
  // The backward pass reports its own count, which ends at `best`, so the forward pass can go on
  // with plain frame numbers: with best frame 20 it reports 1 to 20, then values above 20.
  int counter = 1;
  // Runs away from the best frame so that the neighbour d + 1 is always finished before d needs
  // it. After a cancel the frames not reached keep empty segmentations.
  for (int d = best - 1; d >= 0; --d, ++counter) {
    if (task) {
      task->setProgress(counter);
      if (task->wasCanceled())
        break;
    }
    propagate(d, d + 1);
  }
  for (int f = best + 1; f < n; ++f) {
    if (task) {
      if (f % std::max(1, sliceStep.value()) == 0)
        task->setProgress(f);
      if (task->wasCanceled())
        break;
    }
    propagate(f, f - 1);
  }
  Log::info("", "Refinement computed in " + timer.elapsedText());
}

// Segments a single frame on demand, without propagation, and stores the result beside those of
// compute(). Frames outside the sweep are ignored without a signal.
void BoneSegmentationAlgorithm::computeDetection(int frame) {
  if (refuseUnusableSettings({currentSweep}))
    return;
  if (!model())
    init();
  if (!currentSweep || frame < 0 || frame >= currentSweep->size())
    return;
  SweepDetectionResults& r = m_results[currentSweep];
  if (static_cast<int>(r.detections.size()) != currentSweep->size())
    r = SweepDetectionResults(currentSweep->size());
  prediction = boneProbability(frame);
  detection();
  r.detections[frame] = detectedPoints;
  r.confidences[frame] = confidence;
  r.channelFractions[frame] = channelFractions;
  currentImage = currentSweep->shared(frame);
  tracking();
  r.segmentations[frame] = segmentedPoints;
  // Only the working pointer is released; the map stays in the sweep's cache.
  prediction.reset();
  signalOutputChanged.emitSignal();
}

// Gives each frame of the current sweep a score that grows with its oddness, either from the
// analysis plug-in or from the depth of the bone line. extractPointClouds() compares the scores
// with the largest one, so only their relative size matters.
void BoneSegmentationAlgorithm::detectOutliers() {
  SweepDetectionResults& r = m_results[currentSweep];
  const int n = currentSweep->size();
  // Zero is also what remains if the analysis cannot be created or returns an unfitting number of
  // values; such frames pass the outlier test for any factor that is not negative.
  r.outlierScores.assign(n, 0.0);
  const std::string analysisModel = outlierDetectionProperties->param<std::string>("Model Configuration");
  if (!analysisModel.empty()) {
    DataList data;
    data.add(currentSweep);
    auto analysis = FactoryRegistry::instance().instantiateAlgorithm(kSweepAnalysisId, data);
    if (!analysis)
      return;
    // A value left by an earlier run must not pass for this run's.
    currentSweep->properties().removeParam(kAnalysisOutputKey);
    analysis->configure(outlierDetectionProperties.get());
    analysis->compute();
    analysis.reset();
    std::vector<double> values;
    // The analysis rates how good a frame is, so the value is turned round: 0.9 becomes a score of
    // 0.1.
    if (currentSweep->properties().getParam(kAnalysisOutputKey, values) && static_cast<int>(values.size()) == n) {
      for (int i = 0; i < n; ++i)
        r.outlierScores[i] = 1.0 - values[i];
    } else {
      Log::warning("", "Problem during analysis of sweep outliers");
    }
    return;
  }
  // The y of the middle point stands for the depth of a frame's line. The 0 left for frames
  // without a line is never read, since both loops below skip them.
  std::vector<double> depth(n, 0.0);
  for (int i = 0; i < n; ++i)
    if (!r.segmentations[i].empty())
      depth[i] = r.segmentations[i][r.segmentations[i].size() / 2].y();
  for (int i = 0; i < n; ++i) {
    if (r.segmentations[i].empty())
      continue;
    // Takes the depths from 200 frames before to 199 after, cut at the ends of the sweep. Frame i
    // is always among them, so the list cannot be empty at the median.
    std::vector<double> around;
    for (int j = std::max(0, i - 200); j < std::min(i + 200, n); ++j)
      if (!r.segmentations[j].empty())
        around.push_back(depth[j]);
    // nth_element reorders its input, which is why it works on this list and not on `depth`.
    std::nth_element(around.begin(), around.begin() + around.size() / 2, around.end());
    // The score is the distance from the local median in millimetres: for depths 20, 21, 20, 35,
    // 20 the median is 20, and the fourth frame scores 15.
    r.outlierScores[i] = std::abs(around[around.size() / 2] - depth[i]);
  }
}

// A sweep that is not in the list is ignored, since it would have no results.
void BoneSegmentationAlgorithm::setCurrentSweep(UltrasoundSweep* sweep) {
  if (std::find(sweeps.begin(), sweeps.end(), sweep) == sweeps.end())
    return;
  currentSweep = sweep;
  input = sweep;
}

// A null `sweep` means the current one. True says that the tables cover the frame; its
// segmentation may still be empty.
bool BoneSegmentationAlgorithm::isResultAvailable(int frame, UltrasoundSweep* sweep) const {
  if (!sweep)
    sweep = currentSweep;
  auto it = m_results.find(sweep);
  if (it == m_results.end())
    return false;
  return frame >= 0 && frame < static_cast<int>(it->second.segmentations.size());
}

// The outlier limit is shared by all sweeps: with a largest score of 15 and a factor of 0.5,
// frames above 7.5 are left out. If any sweep has no results, nothing is extracted. `pointScores`
// receives the scores of the last cloud only, `scoresPerCloud` those of each cloud in the same
// order.
std::vector<std::unique_ptr<PointCloud>> BoneSegmentationAlgorithm::extractPointClouds(
    int skip, double maxOutlierness, std::vector<double>* pointScores, std::vector<std::vector<double>>* scoresPerCloud) {
  std::vector<std::unique_ptr<PointCloud>> clouds;
  std::vector<std::vector<double>> scores;
  if (scoresPerCloud)
    scoresPerCloud->clear();
  if (m_results.empty())
    return clouds;
  double largest = 0.0;
  for (UltrasoundSweep* sweep : sweeps) {
    auto it = m_results.find(sweep);
    if (it == m_results.end() || it->second.segmentations.empty())
      return clouds;
    for (double s : it->second.outlierScores)
      largest = std::max(largest, s);
  }
  const double limit = largest * maxOutlierness;
  if (exportAllRelativePointClouds) {
    clouds = relativePointClouds(limit, skip, scores);
  } else {
    scores.emplace_back();
    clouds.push_back(pointCloud(limit, skip, &scores.back(), sweeps));
  }
  // Copied before the move below, which empties `scores`.
  if (pointScores && !scores.empty())
    *pointScores = scores.back();
  if (scoresPerCloud)
    *scoresPerCloud = std::move(scores);
  return clouds;
}

// Makes one cloud for each tracking sequence other than the default one by making it the relative
// reference for a while. The same indices are used in all sweeps, so their default and relative
// sequences must agree; otherwise a single cloud is made with the tracking as it stands.
std::vector<std::unique_ptr<PointCloud>> BoneSegmentationAlgorithm::relativePointClouds(
    double limit, int skip, std::vector<std::vector<double>>& scores) {
  std::vector<std::unique_ptr<PointCloud>> clouds;
  auto single = [&](const char* message) {
    Log::warning("", message);
    scores.emplace_back();
    clouds.push_back(pointCloud(limit, skip, &scores.back(), sweeps));
    // The lambda holds `clouds` by reference, so it would not be moved implicitly, and a vector of
    // unique_ptr cannot be copied.
    return std::move(clouds);
  };
  UltrasoundSweep* first = sweeps.front();
  const int used = first->trackingUsed();
  for (UltrasoundSweep* sweep : sweeps)
    if (sweep->trackingUsed() != used)
      return single("One sweep has a different default tracking sequence than the first one. Only computing one point cloud.");
  // Gives -1 if the default sequence has no relative reference, or one that is not among the
  // sweep's own sequences.
  auto relativeIndex = [](UltrasoundSweep* sweep) {
    TrackingSequence* reference = sweep->tracking() ? sweep->tracking()->relativeTracking() : nullptr;
    for (int t = 0; t < sweep->numTracking(); ++t)
      if (sweep->tracking(t) == reference)
        return t;
    return -1;
  };
  const int reference = relativeIndex(first);
  for (UltrasoundSweep* sweep : sweeps)
    if (relativeIndex(sweep) != reference)
      return single("One sweep has a different default relative tracking sequence than the first one. Only computing one point cloud.");
  if (reference < 0)
    return single("No relative tracking found. Only computing one point cloud.");
  for (int i = 0; i < first->numTracking(); ++i) {
    if (i == used)
      continue;
    std::vector<UltrasoundSweep*> covered;
    for (UltrasoundSweep* sweep : sweeps) {
      if (i >= sweep->numTracking()) {
        Log::warning("", "Sweep " + sweep->name() + " has no tracking sequence " + std::to_string(i) +
                             "; it is left out of that point cloud.");
        continue;
      }
      // Changes the sweep itself, because pointCloud() takes its poses from sweep->matrix(). The
      // loop at the end puts the former reference back, so a new exit in between would have to do
      // that too.
      sweep->tracking()->setRelativeTracking(sweep->tracking(i));
      covered.push_back(sweep);
    }
    scores.emplace_back();
    auto cloud = pointCloud(limit, skip, &scores.back(), covered);
    // Places the cloud by the first samples of the first sweep: the pose of sequence i as seen
    // from the former reference. For i equal to `reference` the product is the identity, up to
    // rounding.
    const Eigen::Matrix4d toWorld =
        first->tracking(reference)->matrix(0).inverse() * first->tracking(i)->matrix(0);
    cloud->setMatrix(toWorld);
    clouds.push_back(std::move(cloud));
  }
  for (UltrasoundSweep* sweep : sweeps)
    if (reference < sweep->numTracking())
      sweep->tracking()->setRelativeTracking(sweep->tracking(reference));
  return clouds;
}

// Collects the points of the sweeps in `from`, leaving out frames of low tracking quality or high
// outlier score. Points, normals, colours, scores and frame ids grow together, one entry per
// point.
std::unique_ptr<PointCloud> BoneSegmentationAlgorithm::pointCloud(double limit, int skip, std::vector<double>* scores,
                                                                  const std::vector<UltrasoundSweep*>& from) {
  std::vector<Eigen::Vector3d> points, normals, colors;
  std::vector<double> pointScores;
  std::vector<int64_t> frameIds;
  // Goes through all sweeps and skips those not in `from`, so that k stays the index in the full
  // list. The frame ids are built on it, and FrameBasedPointCloud is given that same full list.
  for (size_t k = 0; k < sweeps.size(); ++k) {
    UltrasoundSweep* sweep = sweeps[k];
    if (std::find(from.begin(), from.end(), sweep) == from.end())
      continue;
    const SweepDetectionResults& r = m_results[sweep];
    const int n = sweep->size();
    // A negative skip adapts to the length: 900 frames give a stride of 4, fewer than 300 a stride
    // of 1. A skip of 2 takes every third frame.
    const int stride = (skip < 0 ? n / 300 : skip) + 1;
    for (int g = 0; g < n && g < static_cast<int>(r.segmentations.size()); g += stride) {
      if (frameQuality(*sweep, g, exportAllRelativePointClouds) < qualityThreshold)
        continue;
      if (r.outlierScores[g] > limit)
        continue;
      const Points& segmentation = r.segmentations[g];
      // Thins the line to at most 50 points: 120 points give m = 3 and leave 40, while up to 49
      // points are all kept.
      const size_t m = segmentation.size() / 50 + 1;
      Points taken;
      for (size_t p = 0; p < segmentation.size(); p += m)
        taken.push_back(segmentation[p]);
      // A single point has no tangent, and the differences below read taken[1].
      if (taken.size() < 2)
        continue;
      const Eigen::Matrix4d pose = exportFrameBasedPointClouds ? Eigen::Matrix4d::Identity() : sweep->matrix(g);
      // Yellow unless the map had two or three channels; then their shares become red, green and
      // blue, with blue 0 for two channels.
      Eigen::Vector3d color(1, 1, 0);
      const auto& fractions = r.channelFractions[g];
      if (fractions.size() == 2 || fractions.size() == 3)
        color = Eigen::Vector3d(fractions[0], fractions[1], fractions.size() == 3 ? fractions[2] : 0.0);
      for (size_t p = 0; p < taken.size(); ++p) {
        // Difference of the two neighbours inside the line, of the one neighbour at its ends.
        const Eigen::Vector3d tangent = p == 0                    ? taken[1] - taken[0]
                                        : p + 1 == taken.size() ? taken[p] - taken[p - 1]
                                                                : taken[p + 1] - taken[p - 1];
        // The tangent turned by a right angle in the image plane, then rotated by the pose. A
        // level line running left to right, tangent (1, 0), gets (0, -1), towards smaller y.
        // Coinciding points give a zero normal, which is left as it is.
        Eigen::Vector3d normal = pose.block<3, 3>(0, 0) * Eigen::Vector3d(tangent.y(), -tangent.x(), 0.0);
        if (normal.norm() != 0.0)
          normal.normalize();
        points.push_back((pose * taken[p].homogeneous()).head<3>());
        normals.push_back(normal);
        colors.push_back(color);
        pointScores.push_back(r.outlierScores[g]);
        // The sweep index sits above the lowest 24 bits: frame 5 of the second sweep becomes
        // 16777221. Ids stay distinct as long as a sweep has no more than 16777216 frames.
        frameIds.push_back(static_cast<int64_t>(k) * (int64_t(1) << 24) + g);
      }
    }
  }
  Log::info("", "Exported " + std::to_string(points.size()) + " points");
  if (scores)
    *scores = pointScores;
  // Without points a plain cloud is made, even if frame-based clouds were asked for.
  std::unique_ptr<PointCloud> cloud;
  if (points.empty())
    cloud = std::make_unique<PointCloud>(points, normals);
  else if (exportFrameBasedPointClouds)
    cloud = std::make_unique<FrameBasedPointCloud>(std::vector<const SharedImageSet*>(sweeps.begin(), sweeps.end()),
                                                   frameIds, points, normals, colors);
  else
    cloud = std::make_unique<PointCloud>(points, normals, colors);
  cloud->setName("Bone surface points");  // the data list shows it by this name
  return cloud;
}

void BoneSegmentationAlgorithm::computeCompoundedProbability() {
  for (UltrasoundSweep* sweep : sweeps) {
    // boneProbability() works on currentSweep, not on an argument, so it has to be set first.
    currentSweep = sweep;
    computeCompoundedProbabilityImpl(*sweep);
  }
}

// Builds a temporary sweep from the probability maps and the poses of their frames and compounds
// it into a volume. After a cancel the maps gathered so far are still compounded.
void BoneSegmentationAlgorithm::computeCompoundedProbabilityImpl(UltrasoundSweep& sweep) {
  init();
  Timer timer;
  UltrasoundSweep probabilities;
  auto tracking = std::make_unique<TrackingSequence>();
  const int step = std::max(1, sliceStep.value());
  std::unique_ptr<ProgressTask> task;
  if (m_progress)
    task = m_progress->addTask(sweep.size(), "Computing...");
  for (int frame = 0; frame < sweep.size(); frame += step) {
    if (task) {
      task->setProgress(frame);
      if (task->wasCanceled())
        break;
    }
    auto map = boneProbability(frame);
    // Skips pose and image together, so the two lists stay in step.
    if (!map)
      continue;
    // The temporary sweep gets a copy, so what is done to its images does not reach the cached
    // map.
    auto copy = std::shared_ptr<SharedImage>(map->clone());
    // Each probability frame lies where its ultrasound frame lies: the pose goes with it.
    const double time = probabilities.size();
    tracking->add(sweep.matrix(frame), time);
    probabilities.add(copy);
    probabilities.setTimestamp(time, probabilities.size() - 1);
  }
  probabilities.addTracking(std::move(tracking));
  probabilities.setUseTimestamps(true);
  probabilities.setSelection(Selection::fromAll(probabilities.size()));
  GlSweepCompounding compounding(probabilities);
  compounding.mode = 0;
  compounding.compute();
  OwningDataList result = compounding.takeOutput();
  auto* volume = result.empty() ? nullptr : dynamic_cast<SharedImageSet*>(result[0]);
  if (!volume || !volume->get()) {
    Log::error("", "Error during probability map compounding");
    return;
  }
  compoundedProbability = std::make_shared<SharedImage>(
      ImageProcessing::createFloat(*volume->mem(), ImageProcessing::FloatNormalization::TypeRange));
  // The new image is made from the volume's pixels alone, so its position in space has to be
  // carried over.
  compoundedProbability->setMatrix(volume->get()->matrix());
  Log::info("", "Complete 3D detection performed in " + timer.elapsedText());
  signalOutputChanged.emitSignal();
}

// Hands each result out once: whatever goes into the list is released here, and a second call
// returns nothing until there are new results. The probability map is that of currentSweep, which
// after compute() is the last sweep unless setCurrentSweep() chose another.
OwningDataList BoneSegmentationAlgorithm::takeOutput() {
  OwningDataList list;
  if (intermediateOutput && currentSweep) {
    SweepDetectionResults& r = m_results[currentSweep];
    if (r.bestSlice >= 0 && r.bestSlice < static_cast<int>(r.probabilityMaps.size()) &&
        r.probabilityMaps[r.bestSlice]) {
      auto set = std::make_unique<SharedImageSet>();
      set->add(r.probabilityMaps[r.bestSlice]);
      // Also empties the cache entry, so boneProbability() would run the model again for this
      // frame.
      r.probabilityMaps[r.bestSlice].reset();
      set->completeSelection();
      list.add(std::move(set));
    }
  }
  if (compoundedProbability) {
    auto set = std::make_unique<SharedImageSet>();
    set->add(compoundedProbability);
    compoundedProbability.reset();
    set->completeSelection();
    list.add(std::move(set));
  }
  for (auto& cloud : pointClouds)
    list.add(std::move(cloud));
  pointClouds.clear();
  return list;
}

// Names the outputs in the order of takeOutput(). The first and last follow the settings, the
// compounded volume only its presence.
std::string BoneSegmentationAlgorithm::dataHandedOut() const {
  // The probability maps of the base are kept per sweep here, not handed out.
  std::vector<std::string> parts;
  if (intermediateOutput)
    parts.emplace_back("the probability map of the best frame");
  if (compoundedProbability)
    parts.emplace_back("the compounded bone probability");
  if (exportPointCloud)
    parts.emplace_back("the bone surface as point clouds");
  return fmt::format("{}", fmt::join(parts, ", "));
}

}  // namespace Velkaron::US
