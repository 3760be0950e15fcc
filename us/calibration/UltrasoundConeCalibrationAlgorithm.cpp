/*
 * Finds one probe calibration for several sweeps by pairing the cone tips seen in them, then lets
 * the images decide between the candidates. compute() drives it: detectTips() fills m_tips sweep
 * by sweep, matched tips go to runRANSAC(), rankCandidates() scores the proposals and the best one
 * is refined. The sweeps' main tracking streams double as working storage, since each candidate is
 * written there before it is scored; what follows the ranking must therefore write the best matrix
 * or restore the old ones. Label maps and cone tracks are kept between runs, while tips are
 * collected anew.
 */
#include "us/calibration/UltrasoundConeCalibrationAlgorithm.h"

#include "us/calibration/CalibrationReport.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Progress.h"
#include "sdk/core/PropertyValue.h"
#include "sdk/core/Timer.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/PointsStorageComponent.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/ml/MachineLearningModel.h"
#include "sdk/ml/Operation.h"
#include "sdk/ml/ResampleOperation.h"
#include "sdk/reg/Optimizer.h"
#include "us/calibration/ConeCalibrationRansac.h"
#include "us/calibration/ConeDetection.h"
#include "us/calibration/ConeTipDetection.h"
#include "us/calibration/UltrasoundCalibration.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <stdexcept>

namespace Velkaron::US {

namespace {

constexpr const char* kConeCalibrationCategory = "UltrasoundConeCalibrationAlgorithm";

// Places the label map's frames where the sweep's frames now are: a tracked label map (as
// the model makes them, a copy of the sweep) takes the main stream's calibration,
// registration and temporal offset, any other label map the frame poses.
void followSweep(SharedImageSet& labelMap, const UltrasoundSweep& sweep) {
  const TrackingSequence* stream = sweep.tracking(-1);
  auto* tracked = dynamic_cast<TrackedSharedImageSet*>(&labelMap);
  if (tracked && tracked->tracking(-1)) {
    TrackingSequence* own = tracked->tracking(-1);
    own->setCalibration(stream->calibration());
    own->setRegistration(stream->registration());
    own->setTemporalOffset(stream->temporalOffset());
    return;
  }
  for (int f = 0; f < labelMap.size() && f < sweep.size(); ++f)
    labelMap.setMatrixToWorld(sweep.matrix(f), f);
}

}  // namespace

// Each sweep needs a main tracking stream, which later methods dereference directly;
// createCompatible() tests for it.
UltrasoundConeCalibrationAlgorithm::UltrasoundConeCalibrationAlgorithm(std::vector<UltrasoundSweep*> sweeps)
  : m_sweeps(std::move(sweeps)) {
  modelPath.setLabel("Model");
  modelPath.setKind(ParameterBase::KindFilePath);
  phantomScale.setLabel("Phantom scale");
  phantomScale.setAttribute("step", "0.1");
  heightEps.setLabel("Max height difference");
  heightEps.setAttribute("suffix", "mm");
  imageFrames.setLabel("Number of frames for refinement");
  imageBasedRepeats.setLabel("Refinement iterations");
  minFrames.setLabel("Minimum detections");
  eps.setLabel("RANSAC epsilon");
  eps.setAttribute("suffix", "mm");
  ransacIterations.setLabel("RANSAC iterations");
  ransacKeepBest.setLabel("RANSAC keep best candidates");
  optimizationThreshold.setLabel("RANSAC early discard threshold");
  optimizationThreshold.setAttribute("suffix", "mm");
  debugMode.setLabel("Debug mode");
  const std::pair<ParameterBase*, const char*> descriptions[] = {
    {&modelPath, "the learned model that segments base and cones (a path in the plug-in's model repository or a file)"},
    {&phantomScale, "the phantom's size relative to the standard cone phantom"},
    {&heightEps, "cone tips of two sweeps pair up only when their heights above the base differ by less"},
    {&imageFrames, "frames per sweep the image-based scoring and refinement compare"},
    {&imageBasedRepeats, "runs of the image-based optimisation that refine the best candidate"},
    {&smoothing, "frames of the moving average over which a cone's height is followed"},
    {&minFrames, "frames a cone must be seen in to give a tip"},
    {&eps, "distance under which a tip match agrees with a candidate calibration"},
    {&ransacIterations, "random samples of tip matches the RANSAC draws"},
    {&ransacKeepBest, "candidates kept for the image-based scoring"},
    {&optimizationThreshold, "a sample whose matches lie further apart than this is dropped before fitting"},
    {&debugMode, "log every candidate against the calibration the sweeps held first"},
  };
  for (const auto& [parameter, description] : descriptions)
    parameter->setAttribute("description", description);
  // One slot per sweep, so that a sweep index also addresses its label map and tracks; a null
  // label map means none has been made yet.
  m_labelMaps.resize(m_sweeps.size());
  m_coneTracks.resize(m_sweeps.size());
}

// Defined here because the header only forward-declares SharedImageSet, and destroying the owned
// label maps needs its full definition.
UltrasoundConeCalibrationAlgorithm::~UltrasoundConeCalibrationAlgorithm() = default;

// With a null out this only answers whether the data fits. Otherwise the caller receives an object
// made with new and has to take it over; out is untouched when the answer is false.
bool UltrasoundConeCalibrationAlgorithm::createCompatible(const DataList& data, Algorithm** out) {
  if (data.size() < 2 || data.getImages(Data::Kind::ImageSet, Data::Modality::Ultrasound).size() != data.size())
    return false;
  std::vector<UltrasoundSweep*> sweeps;
  for (Data* item : data) {
    auto* sweep = dynamic_cast<UltrasoundSweep*>(item);
    if (!sweep || !sweep->tracking(-1))
      return false;
    sweeps.push_back(sweep);
  }
  if (out)
    *out = new UltrasoundConeCalibrationAlgorithm(sweeps);
  return true;
}

bool UltrasoundConeCalibrationAlgorithm::setSegmentations(std::vector<SharedImageSet*> segmentations) {
  if (segmentations.size() != m_sweeps.size())
    return false;
  for (size_t i = 0; i < segmentations.size(); ++i)
    if (!segmentations[i] || segmentations[i]->size() != m_sweeps[i]->size())
      return false;
  m_segmentations = std::move(segmentations);
  return true;
}

const SharedImageSet* UltrasoundConeCalibrationAlgorithm::labelMap(int i) const {
  // The sign is tested before the cast, as a negative index would turn into a huge size_t.
  return i >= 0 && size_t(i) < m_labelMaps.size() ? m_labelMaps[size_t(i)].get() : nullptr;
}

bool UltrasoundConeCalibrationAlgorithm::anyLabelMap() const {
  for (const auto& map : m_labelMaps)
    if (map)
      return true;
  return false;
}

// -- calibrations of the sweeps --------------------------------------------------------------

void UltrasoundConeCalibrationAlgorithm::setCalibrationOfAllSweeps(const Eigen::Matrix4d& calibration) {
  for (UltrasoundSweep* sweep : m_sweeps)
    sweep->tracking(-1)->setCalibration(calibration);
}

std::vector<Eigen::Matrix4d> UltrasoundConeCalibrationAlgorithm::calibrationsOfAllSweeps() const {
  std::vector<Eigen::Matrix4d> calibrations;
  for (UltrasoundSweep* sweep : m_sweeps)
    calibrations.push_back(sweep->tracking(-1)->calibration());
  return calibrations;
}

void UltrasoundConeCalibrationAlgorithm::restoreCalibrations(const std::vector<Eigen::Matrix4d>& calibrations) {
  for (size_t i = 0; i < m_sweeps.size() && i < calibrations.size(); ++i)
    m_sweeps[i]->tracking(-1)->setCalibration(calibrations[i]);
}

void UltrasoundConeCalibrationAlgorithm::logDistanceToReference(const Eigen::Matrix4d& calibration) const {
  double translation = 0.0, rotation = 0.0;
  Pose::distance(m_referenceCalibration, calibration, translation, rotation, nullptr, false);
  Log::debug(kConeCalibrationCategory, fmt::format("RelTrans: {}", translation));
  Log::debug(kConeCalibrationCategory, fmt::format("RelRot: {}", rotation));
}

// -- annotations -----------------------------------------------------------------------------

void UltrasoundConeCalibrationAlgorithm::takeTipAnnotations() {
  // Meant to run once: a second pass would append the same indices again, turning {0, 1} into {0,
  // 1, 0, 1}, and computeFiducialPoints() would skip the name for not having two. The prefix must
  // stand at the start, so "tipsLeft" counts and "mytips" does not.
  for (size_t i = 0; i < m_sweeps.size(); ++i) {
    auto* storage = m_sweeps[i]->components().getOrCreate<PointsStorageComponent>();
    for (const std::string& name : storage->names())
      if (name.rfind("tips", 0) == 0)
        m_tipAnnotations[name].push_back(static_cast<int>(i));
  }
}

// compute() calls this before it changes any calibration, while the first candidate is set and
// after the final result, under a different stage each time. A repeated stage and name replaces
// the earlier entry.
void UltrasoundConeCalibrationAlgorithm::computeFiducialPoints(const std::string& stage) {
  for (const auto& [name, sweepIndices] : m_tipAnnotations) {
    if (sweepIndices.size() != 2) {
      Log::warning(kConeCalibrationCategory, "Got " + std::to_string(sweepIndices.size()) + " tip annotations with name '" + name +
                                  "' expected 2");
      continue;
    }
    Fiducials fiducials;
    std::vector<Eigen::Vector3d>* lists[2] = {&fiducials.first, &fiducials.second};
    for (int k = 0; k < 2; ++k) {
      auto* storage = m_sweeps[size_t(sweepIndices[size_t(k)])]->components().getOrCreate<PointsStorageComponent>();
      *lists[k] = storage->getOrCreate<PointsOnImage>(name).worldPoints();
    }
    m_fiducials[stage][name] = std::move(fiducials);
  }
}

// -- label maps and tips ---------------------------------------------------------------------

std::unique_ptr<SharedImageSet> UltrasoundConeCalibrationAlgorithm::segment(int sweepIndex) {
  const Timer timer;
  std::unique_ptr<ML::MachineLearningModel> model;
  try {
    model = ML::MachineLearningModel::create(modelPath.value(), ML::PredictionOutput::FromConfiguration);
  } catch (const std::exception& e) {
    Log::error(kConeCalibrationCategory, "Could not create model");
    Log::warning(kConeCalibrationCategory, e.what());
    return nullptr;
  }
  model->setProgress(progress());
  for (const auto& operation : model->preprocessing()) {
    if (auto* resample = dynamic_cast<ML::ResampleOperation*>(operation.get())) {
      Log::info(kConeCalibrationCategory, "Modified ML model spacing");
      // Scaling the spacing with the phantom keeps the cones at the pixel size they have for the
      // standard phantom: at scale 2 a spacing of 0.5 becomes 1.0, so a cone 40 high covers 40
      // pixels, as one 20 high does at 0.5. The model is created anew in each call, so the factor
      // does not accumulate.
      resample->setTargetSpacing(resample->targetSpacing() * phantomScale.value());  // signals when it changed
    }
  }
  std::unique_ptr<SharedImageSet> labels;
  // An exception leaves labels null, so the check below handles it together with an empty result
  // and a model whose output is not labels.
  try {
    labels = model->predict(*m_sweeps[size_t(sweepIndex)]);
  } catch (const std::exception& e) {
    Log::warning(kConeCalibrationCategory, e.what());
  }
  if (!labels || !model->predictsLabels()) {
    Log::error(kConeCalibrationCategory, "Could not run segmentation");
    return nullptr;
  }
  ++m_modelSegmentations;
  Log::info(kConeCalibrationCategory, "Model inference: " + timer.elapsedText());
  return labels;
}

std::vector<UltrasoundConeCalibrationAlgorithm::TrackedCone> UltrasoundConeCalibrationAlgorithm::detectCones(
    SharedImageSet* labelMap, int sweepIndex) {
  if (!labelMap)
    return {};
  // A failure gives no tracks instead of ending the run, so the other sweeps can still supply
  // matches.
  try {
    return Cones::ConeDetection(phantomScale.value()).detectCones(*labelMap, sweepIndex);
  } catch (const std::exception& e) {
    Log::error(kConeCalibrationCategory, "Could not detect cones in the label map of sweep " + std::to_string(sweepIndex) + ": " +
                              e.what());
    return {};
  }
}

int UltrasoundConeCalibrationAlgorithm::detectTips(int sweepIndex) {
  if (sweepIndex < 0 || size_t(sweepIndex) >= m_sweeps.size())
    return 0;
  const size_t i = size_t(sweepIndex);
  // A stored map and its tracks are reused, so a changed smoothing or minFrames acts without
  // running the model again. If segmentation fails, the slot stays empty and the next call tries
  // again.
  if (!m_labelMaps[i]) {
    std::unique_ptr<SharedImageSet> labels;
    // Given segmentations take precedence over the model. The clone leaves the caller's set
    // unchanged, as cone detection modifies the map it gets.
    if (i < m_segmentations.size() && m_segmentations[i])
      labels = m_segmentations[i]->clone();
    else
      labels = segment(sweepIndex);
    if (!labels)
      return 0;
    m_coneTracks[i] = detectCones(labels.get(), sweepIndex);
    m_labelMaps[i] = std::move(labels);
  }
  Cones::ConeTipDetection::Settings settings;
  settings.smoothing = smoothing.value();
  settings.minFrames = minFrames.value();
  settings.phantomScale = phantomScale.value();
  const std::vector<Tip> found = Cones::ConeTipDetection(settings).detectTips(
      *m_sweeps[i], sweepIndex, *m_labelMaps[i], m_coneTracks[i], &m_acceptedCones);
  // Appends without looking for duplicates, so a second call for the same sweep lists its tips
  // twice unless m_tips is cleared first, as compute() does.
  m_tips.insert(m_tips.end(), found.begin(), found.end());
  return static_cast<int>(found.size());
}

std::vector<UltrasoundConeCalibrationAlgorithm::EstimatedCalibration> UltrasoundConeCalibrationAlgorithm::runRANSAC(
    const Matches& matches) {
  Cones::ConeCalibrationRansac::Settings settings;
  settings.eps = eps.value();
  settings.iterations = ransacIterations.value();
  settings.keepBest = ransacKeepBest.value();
  settings.optimizationThreshold = optimizationThreshold.value();
  return Cones::ConeCalibrationRansac(settings).estimate(matches);
}

// -- image-based ranking and refinement ------------------------------------------------------

std::unique_ptr<UltrasoundCalibration> UltrasoundConeCalibrationAlgorithm::createCalibrationAlgorithm(
    const std::vector<UltrasoundSweep*>& sweeps, int measure, bool temporalOffset, Progress* progress) const {
  if (sweeps.empty())
    return nullptr;
  auto calibration = std::make_unique<UltrasoundCalibration>(sweeps);
  calibration->setProgress(progress);
  // Its runs refine the calibration the tips gave: their lines say so, and the cone
  // calibration's own line the change from before the run.
  calibration->setStartName("the calibration the cone tips gave");
  calibration->setOptimizer(calibration->createDefaultOptimizer());
  calibration->centerSweeps();
  calibration->setMaxFrames(imageFrames.value());
  calibration->setSimilarityMeasure(measure, 0);
  // This is a copy, so a changed flag takes effect through setSelection(). Entry 6 switches the
  // temporal offset; an optimizer with six entries or fewer is left as it is.
  std::vector<bool> selection = calibration->optimizer()->selection();
  if (selection.size() > 6) {
    selection[6] = temporalOffset;
    calibration->optimizer()->setSelection(selection);
  }
  return calibration;
}

// Returns with the last candidate still written into the sweeps, so the caller must set the best
// matrix or restore the earlier ones. best is not assigned when the result is false.
bool UltrasoundConeCalibrationAlgorithm::rankCandidates(std::vector<EstimatedCalibration> candidates,
                                                        UltrasoundCalibration& image, Eigen::Matrix4d& best) {
  // Starting at 0 makes a positive score the condition for winning: 0.4, 0.7, 0.7 picks the
  // second, while -0.1 and 0 pick none. A NaN score loses too, as the comparison is false.
  double bestScore = 0.0;
  bool found = false;
  for (size_t c = 0; c < candidates.size(); ++c) {
    EstimatedCalibration& candidate = candidates[c];
    Log::debug(kConeCalibrationCategory, "Candidate calibration " + PropertyValue<Eigen::Matrix4d>::toText(candidate.matrix));
    setCalibrationOfAllSweeps(candidate.matrix);
    // Taken after the matrix is written and again for each candidate, so that the reference state
    // belongs to the calibration being scored.
    image.defineReferenceState();
    candidate.imageScore = image.evaluate(0, nullptr, nullptr);
    Log::debug(kConeCalibrationCategory, fmt::format("Image score: {}", candidate.imageScore));
    // The list comes best first, so index 0 is the RANSAC's own favourite, and its matrix is what
    // the sweeps hold at this moment.
    if (c == 0)
      computeFiducialPoints("RANSAC");
    if (candidate.imageScore > bestScore) {  // ties keep the candidate the RANSAC listed first
      bestScore = candidate.imageScore;
      best = candidate.matrix;
      found = true;
    }
    if (debugMode.value())
      logDistanceToReference(candidate.matrix);
    m_candidates.push_back(candidate);
  }
  return found;
}

// -- the run ---------------------------------------------------------------------------------

void UltrasoundConeCalibrationAlgorithm::compute() {
  // Set first so that each early return below reports failure; only the last line changes it.
  setStatus(Status::Error);
  if (m_sweeps.empty())
    return;
  // First run only, and before anything is written to the sweeps: later runs start from an earlier
  // result, which would no longer serve as the reference.
  if (!m_initialized) {
    m_referenceCalibration = m_sweeps[0]->tracking(-1)->calibration();
    m_initialized = true;
    takeTipAnnotations();
    computeFiducialPoints("GT");
  }
  // Another model makes the stored maps and the tracks derived from them stale, so both are
  // dropped together.
  if (m_labelMapModelPath != modelPath.value()) {
    for (auto& map : m_labelMaps)
      map.reset();
    for (auto& tracks : m_coneTracks)
      tracks.clear();
    m_labelMapModelPath = modelPath.value();
  }
  m_tips.clear();
  m_acceptedCones.clear();
  // The starting point of this run, unlike m_referenceCalibration, which stays that of the first
  // run; needed to undo the ranking when no candidate wins.
  const std::vector<Eigen::Matrix4d> before = calibrationsOfAllSweeps();

  std::unique_ptr<ProgressTask> task;
  // One step per sweep, one for the RANSAC and one per refinement: three sweeps and two repeats
  // make 6. Ranking does not advance the task.
  if (progress())
    task = progress()->addTask(imageBasedRepeats.value() + int(m_sweeps.size()) + 1, "Cone calibration");
  auto advance = [&task] {
    if (task)
      task->incrementProgress();
  };

  for (size_t i = 0; i < m_sweeps.size(); ++i) {
    // Replaces whatever selection the sweep had with all its frames; it is not put back
    // afterwards.
    Selection all;
    all.setAll(m_sweeps[i]->size());
    m_sweeps[i]->setSelection(all);
    detectTips(int(i));
    advance();
  }
  m_matches = Cones::ConeTipDetection::matchTips(m_tips, heightEps.value(), debugMode.value());
  Log::info(kConeCalibrationCategory, "Got " + std::to_string(m_matches.size()) + " matches");
  // At least four matches are needed. With three equations each, four give 12, as many as the
  // entries in the upper three rows of the matrix, while three give 9.
  if (m_matches.size() <= 3) {
    Log::error(kConeCalibrationCategory, "Insufficient number of matches");
    return;
  }
  std::vector<EstimatedCalibration> candidates = runRANSAC(m_matches);
  advance();
  if (candidates.empty()) {
    Log::error(kConeCalibrationCategory, "RANSAC didn't find any calibration");
    return;
  }

  m_candidates.clear();
  std::unique_ptr<UltrasoundCalibration> image = createCalibrationAlgorithm(m_sweeps, 2, true, progress());
  Eigen::Matrix4d best = Eigen::Matrix4d::Identity();
  const bool feasible = rankCandidates(std::move(candidates), *image, best);
  if (debugMode.value())
    Log::debug(kConeCalibrationCategory, "GT " + PropertyValue<Eigen::Matrix4d>::toText(m_referenceCalibration));
  if (!feasible) {
    // No candidate made the images agree at all: none of them is worth keeping.
    Log::error(kConeCalibrationCategory, "All found calibrations are unfeasible");
    restoreCalibrations(before);
    return;
  }

  Log::info(kConeCalibrationCategory, "Refining using image content");
  // After the ranking the sweeps hold the last candidate tried, which need not be the best.
  setCalibrationOfAllSweeps(best);
  image->centerSweeps();
  // Each round starts from the calibration the previous one left in the sweeps. With 0 repeats the
  // best candidate is the result as it stands.
  for (int r = 0; r < imageBasedRepeats.value(); ++r) {
    image->compute();
    advance();
  }
  // The first sweep's matrix is taken for all, so the sweeps end with one identical calibration.
  // This has to precede followSweep(), which copies the calibration from each sweep's stream.
  const Eigen::Matrix4d result = m_sweeps[0]->tracking(-1)->calibration();
  setCalibrationOfAllSweeps(result);
  // Each label map follows its own sweep, so that it overlays the frames it was made from.
  for (size_t i = 0; i < m_labelMaps.size(); ++i)
    if (m_labelMaps[i])
      followSweep(*m_labelMaps[i], *m_sweeps[i]);
  if (debugMode.value())
    logDistanceToReference(result);
  if (anyLabelMap())
    computeFiducialPoints("Our");
  Log::info(kConeCalibrationCategory,
            "Calibration: " + CalibrationReport::describe(result) + "; from " + std::to_string(m_matches.size()) +
              " tip matches, refined on the images; " + CalibrationReport::change(before.front(), result));
  setStatus(Status::Success);
}

// compute() changes the sweeps it was given instead of producing new data, so this names what
// differs afterwards.
std::string UltrasoundConeCalibrationAlgorithm::inputsChanged() const {
  return "the sweeps' probe calibration";
}

}  // namespace Velkaron::US
