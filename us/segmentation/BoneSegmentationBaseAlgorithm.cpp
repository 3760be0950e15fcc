/*
 * Runs a learned bone model over the frames of an image set and turns its probability maps into
 * bone lines in image millimetres. compute() drives the per-frame steps through shared members:
 * updatePrediction() fills prediction from currentImage, detection() derives detectedPoints and
 * confidence from it, and tracking() searches currentImage near those points to give
 * segmentedPoints, so the three have to run in that order after init(). The steps are thin
 * wrappers around const functions that take a frame or map as an argument and leave the members
 * alone. The search itself is done by BoneLineSearch, while this code supplies settings, model,
 * fan and error handling. With reference labels, compute() also scores the lines and collects
 * records for the stats file.
 */
#include "us/segmentation/BoneSegmentationBaseAlgorithm.h"

#include "sdk/core/write/AtomicFileWriter.h"
#include "sdk/core/Log.h"
#include "sdk/core/NumberText.h"
#include "sdk/core/Progress.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/ImageResamplingAlgorithm.h"
#include "sdk/lib/ImageSizeCheck.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/ml/MachineLearningModel.h"
#include "sdk/ml/ModelSettings.h"
#include "us/geometry/FrameGeometry.h"
#include "us/segmentation/BoneLineSearch.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Velkaron::US {

namespace {

constexpr const char* kBoneModel =
    "Models/US-Bone/2020_01_20_14_41_UNet3Levels-Unsplit-TrainingData20191219-CE-Batch1-SubIter5-SingleChannel/model.yaml";

/// The line search's settings as the algorithm's keys give them (the fan is the caller's).
BoneLineSearch::Settings lineSearchSettings(const BoneSegmentationBaseAlgorithm& algorithm) {
  // Read afresh from the parameters at each call, so the check in refuseUnusableSettings() and the
  // search in computeSegmentedBone() work with the same values. A new line search setting that
  // should follow a parameter has to be copied here too.
  BoneLineSearch::Settings s;
  s.workingResolution = algorithm.workingResolution;
  s.marginAroundPreviousSeg = algorithm.marginAroundPreviousSeg;
  s.gradientFactor = algorithm.segmentationGradientFactor;
  s.offset = algorithm.segmentationOffset;
  s.smoothness = algorithm.segmentationSmoothness;
  s.removeSidePercent = algorithm.removeSidePercent;
  s.splinePoints = algorithm.splinePoints;
  s.shadowRatio = algorithm.shadowRatio;
  return s;
}

}  // namespace

BoneSegmentationBaseAlgorithm::BoneSegmentationBaseAlgorithm(SharedImageSet* image, SharedImageSet* labels)
  : input(image), referenceLabels(labels) {
  // The kind marks the string as a file path; it is set here because the member's initializer
  // gives just key, default and owner.
  predictionModel.setKind(ParameterBase::KindFilePath);
  describeParameters();
  // A set that doesn't carry the property counts as top-down, and a null input is accepted. The
  // check warns and nothing more; no frame is flipped.
  if (input && !input->properties().param<bool>("topDown", true))
    Log::warning("", "Input image set was not encoded top-down - results may be incorrect");
}

// Defined here rather than in the header because the header only forward-declares the model and
// image set classes, and destroying a unique_ptr needs the complete type.
BoneSegmentationBaseAlgorithm::~BoneSegmentationBaseAlgorithm() = default;

void BoneSegmentationBaseAlgorithm::describeParameters() {
  // One row per parameter of this class, pairing its address with its attribute text. A parameter
  // added to the header needs a row here, or it gets no label and description.
  const std::pair<ParameterBase*, const char*> texts[] = {
    {&useLegacyAlgorithm, "label: 'Legacy algorithm', description: 'kept for older files; always switched off "
                          "again (with a warning), the learned model runs'"},
    {&workingResolution, "label: 'Working resolution [mm]', description: 'pixel size (x and y) the frames are "
                         "resampled to for the segmentation; the millimetre margins count in these pixels'"},
    {&frameStep, "label: 'Frame step', description: 'stored and restored only; the frames to predict follow "
                 "Slice Step'"},
    {&splinePoints, "label: 'Spline points', description: 'when at least 1, the segmented line of a frame is "
                    "replaced by this many evenly spaced samples of a spline through it; 0 off'"},
    {&probabilityThreshold, "label: 'Probability threshold', description: 'bone probability (0 to 1) above which "
                            "pixels join the connected bone regions; also the normaliser of the confidence'"},
    {&depthPenalization, "label: 'Depth penalization', description: 'exponent of the weighting that favours "
                         "deeper bone responses; above 0 switches this post-processing of the prediction on, 0 "
                         "leaves the prediction as the model gives it'"},
    {&shadowRatio, "label: 'Shadow ratio', description: 'a point is kept only where the mean brightness 3 to 15 "
                   "mm beneath it is at most this share of the mean 2 to 10 mm above it (bone casts a "
                   "shadow, a fascia line does not); 0 keeps every point'"},
    {&marginAroundDetection, "label: 'Margin around detection [mm]', description: 'stored and restored only'"},
    {&marginAroundPreviousSeg, "label: 'Margin around previous segmentation [mm]', description: 'half height of "
                               "the search band around every guiding point'"},
    {&maskSmoothingScale, "label: 'Mask smoothing scale', description: 'stored and restored only'"},
    {&segmentationThreshold, "label: 'Segmentation threshold', description: 'stored and restored only'"},
    {&segmentationGradientFactor, "label: 'Segmentation gradient factor', description: 'weight of the vertical "
                                  "intensity gradient when the line is refined: above 0 the point moves to the "
                                  "strongest rise within the segmentation offset above the intensity maximum (an "
                                  "offset of at least half the working resolution is needed); 0 places it the "
                                  "offset below the maximum, a negative factor at the maximum'"},
    {&segmentationOffset, "label: 'Segmentation offset [mm]', description: 'depth of the refinement window above "
                          "the intensity maximum (gradient factor above 0), or the shift below it (factor 0)'"},
    {&segmentationSmoothness, "label: 'Segmentation smoothness [columns]', description: 'half width of the "
                              "average over neighbouring columns that smooths the segmented rows'"},
    {&removeSidePercent, "label: 'Remove side fraction', description: 'fraction (0 to 1) of the segmented points "
                         "removed, half at each end of the line'"},
    {&qualityThreshold, "label: 'Quality threshold', description: 'frames whose tracking quality lies below this "
                        "add nothing to the point clouds'"},
    {&medianQualityThreshold, "label: 'Median quality threshold', description: 'take the quality threshold from "
                              "the tracking qualities instead: their upper median minus 0.02'"},
    {&predictionModel, "label: 'Prediction model', description: 'configuration file (model.yaml) of the learned "
                       "bone model; by default the trained model shipped below the models directory'"},
    {&statsFile, "label: 'Stats file', description: 'with reference labels as second input: file that receives "
                 "the precision and recall of every frame; empty writes none'"},
  };
  for (const auto& [parameter, text] : texts)
    parameter->setAttributes(text);
}

// Static because it serves as the default value of predictionModel, which is initialized before
// the constructor's body runs. It turns the relative model name into what ModelSettings resolves
// it to.
std::string BoneSegmentationBaseAlgorithm::defaultPredictionModel() {
  return ML::ModelSettings::resolve(kBoneModel);
}

// Position decides the role: the first set is the image, the second the labels. With a null `out`
// this is a pure test; otherwise the caller receives a newly allocated algorithm that refers to
// the sets without owning them.
bool BoneSegmentationBaseAlgorithm::createCompatible(const DataList& data, Algorithm** out) {
  std::vector<SharedImageSet*> sets;
  for (Data* item : data) {
    auto* set = dynamic_cast<SharedImageSet*>(item);
    // A single item of another type rejects the whole list instead of being skipped; a null item
    // fails the cast in the same way.
    if (!set)
      return false;
    sets.push_back(set);
  }
  if (sets.empty() || sets.size() > 2)
    return false;
  if (sets.size() == 2) {
    const SharedImage* image = sets[0]->get();
    const SharedImage* labels = sets[1]->get();
    using C = ImageComparison;
    // The 8-bit condition matters later: evaluateFrame() casts the labels to TypedImage<uint8_t>
    // without testing the type again. Equal set sizes let it use the input's frame index for the
    // labels.
    if (sets[0]->size() != sets[1]->size() || !image || !labels ||
        !image->descriptor().isApprox(labels->descriptor(), Flags<C>(C::Size) | C::Slices | C::Spacing) ||
        labels->descriptor().pixelType() != PixelType::UByte)
      return false;
  }
  if (out)
    *out = new BoneSegmentationBaseAlgorithm(sets[0], sets.size() == 2 ? sets[1] : nullptr);
  return true;
}

// The stored values are read first, so a legacy flag from an older file is seen and switched off
// before the signal goes out. Listeners therefore find the corrected value.
void BoneSegmentationBaseAlgorithm::configure(const Properties* p) {
  Algorithm::configure(p);
  if (useLegacyAlgorithm) {
    Log::warning("", "Legacy algorithm has not been compiled - falling back to standard algorithm");
    useLegacyAlgorithm = false;
  }
  signalParametersChanged.emitSignal();
}

// The points are cleared at each call, but the model is built once and then kept for the object's
// life. After a failed build m_model is still null, so the next call tries again.
void BoneSegmentationBaseAlgorithm::init() {
  reset();
  if (m_model)
    return;
  try {
    // Exceptions end here: they are logged and remembered in m_modelFailed. Callers have to test
    // the model afterwards, as compute() does.
    m_model = ML::MachineLearningModel::create(predictionModel, ML::PredictionOutput::Image);
    m_modelFailed = false;
  } catch (const std::exception& e) {
    Log::error("", "ML model could not be generated.");
    Log::info("", e.what());
    m_modelFailed = true;
  }
}

void BoneSegmentationBaseAlgorithm::reset() {
  detectedPoints.clear();
  segmentedPoints.clear();
}

// Stores the result of computePredictionMap() in the members. When that fails, its map holds a
// null image, so prediction becomes null and the channel shares become empty.
void BoneSegmentationBaseAlgorithm::updatePrediction() {
  if (!currentImage)
    return;
  PredictionMap map = computePredictionMap(*currentImage);
  prediction = map.image;
  channelFractions = map.channelFractions;
}

// Confidence is computed in double but kept as float, the precision that later reaches the log and
// the stats records.
void BoneSegmentationBaseAlgorithm::detection() {
  if (!prediction)
    return;
  auto [points, c] = computeDetectedBone(*prediction);
  detectedPoints = std::move(points);
  confidence = static_cast<float>(c);
}

// An empty slot for overriding classes; compute() here doesn't call it.
void BoneSegmentationBaseAlgorithm::legacyDetection() {}

// The frame's own detection is the guide here. An empty guide gives an empty segmentation.
void BoneSegmentationBaseAlgorithm::tracking() {
  if (!currentImage)
    return;
  segmentedPoints = computeSegmentedBone(*currentImage, detectedPoints);
}

// Reads the model and the depth weighting but changes no member, so it can be asked about a frame
// other than the current one. Failure is reported by a null image in the result, not by an
// exception from the model.
BoneSegmentationBaseAlgorithm::PredictionMap BoneSegmentationBaseAlgorithm::computePredictionMap(
    const SharedImage& frame) const {
  PredictionMap map;
  if (!m_model) {
    Log::error("", "Could not compute probabilityMap");
    return map;
  }
  std::unique_ptr<MemImage> probability;
  try {
    // A throw leaves `probability` null, so control falls into the check below. The log then has
    // both the model's reason and the general error.
    probability = m_model->predictImage(*frame.mem());
  } catch (const std::exception& e) {
    Log::info("BoneSegmentationBaseAlgorithm", e.what());
  }
  if (!probability || probability->descriptor().pixelCount() == 0) {
    Log::error("BoneSegmentationBaseAlgorithm", "Error during prediction");
    return map;
  }
  // Ownership passes from the MemImage pointer to the typed one. The static cast relies on the
  // model delivering float pixels; a model with another output type would need a conversion here.
  auto typed = std::unique_ptr<TypedImage<float>>(static_cast<TypedImage<float>*>(probability.release()));
  // The channel shares can be filled only on this path. At the default exponent of 0 the step is
  // skipped and they stay empty.
  if (depthPenalization > 0.0f)
    typed = BoneLineSearch::penalizeDepth(std::move(typed), depthPenalization, map.channelFractions);
  map.image = std::make_shared<SharedImage>(std::move(typed));
  // The map takes over the frame's matrix, so that it has the same pose as the frame it was
  // predicted from.
  map.image->setMatrix(frame.matrix());
  return map;
}

// Expects a float image such as computePredictionMap() returns, since the cast isn't checked.
std::pair<BoneSegmentationBaseAlgorithm::Points, double> BoneSegmentationBaseAlgorithm::computeDetectedBone(
    const SharedImage& prediction) const {
  const auto& image = static_cast<const TypedImage<float>&>(*prediction.mem());
  return BoneLineSearch::detect(image, probabilityThreshold);
}

BoneSegmentationBaseAlgorithm::Points BoneSegmentationBaseAlgorithm::computeSegmentedBone(const SharedImage& frame,
                                                                                         const Points& guide) const {
  if (guide.empty())
    return {};
  BoneLineSearch::Settings s = lineSearchSettings(*this);
  const std::unique_ptr<FrameGeometry> fan = fanOfInput();
  // The settings hold a bare pointer, so `fan` must stay alive until segment() has returned. A
  // null pointer stands for the whole frame.
  s.fan = fan.get();
  return BoneLineSearch::segment(*frame.mem(), guide, s);
}

// The cast yields null both for a plain image set and for a missing input, and an empty sweep is
// not asked for its geometry. In these cases there is no fan to restrict the search.
std::unique_ptr<FrameGeometry> BoneSegmentationBaseAlgorithm::fanOfInput() const {
  const auto* sweep = dynamic_cast<const UltrasoundSweep*>(input);
  if (!sweep || sweep->size() == 0)
    return nullptr;
  try {
    // Image coordinates are requested because guide and result points are image millimetres too.
    // If the geometry can't be had, the search goes on over the whole frame with a warning rather
    // than failing.
    return sweep->frameGeometry(CoordinateSystem::Image);
  } catch (const std::exception& e) {
    Log::warning("", std::string("The bone segmentation looks at the whole frame: ") + e.what());
    return nullptr;
  }
}

// The settings are judged first, and the frames are measured only if those pass, so a single
// reason is logged. Callers should stop when this returns true, because the status is already set.
bool BoneSegmentationBaseAlgorithm::refuseUnusableSettings(const std::vector<const SharedImageSet*>& inputs) {
  std::string reason = lineSearchSettings(*this).whyNothingCanBeFound();
  if (reason.empty())
    reason = workingFrameProblem(inputs);
  if (reason.empty())
    return false;
  Log::error("", reason);
  setStatus(InvalidInput);
  return true;
}

std::string BoneSegmentationBaseAlgorithm::workingFrameProblem(const std::vector<const SharedImageSet*>& inputs) const {
  // The line search holds one frame at a time at the working resolution: its grey copy and
  // that copy in floats. The largest such frame of all inputs has to fit.
  Eigen::Vector3d largest = Eigen::Vector3d::Zero();
  double bytesPerPixel = 0.0;
  for (const SharedImageSet* set : inputs)
    for (int i = 0; set && i < set->size(); ++i)
      if (const MemImage* frame = set->mem(i)) {
        const ImageDescriptor& d = frame->descriptor();
        // Only x and y change to the working resolution; the slice spacing is kept. For example,
        // 700 columns of 0.1 mm span 70 mm and become about 200 columns at 0.35 mm.
        const Eigen::Vector3d target(workingResolution, workingResolution, d.spacing().z());
        const Eigen::Vector3d pixels = ImageResamplingAlgorithm::resampledPixels(d, target);
        // A count that is no number stays the one reported: no later frame outranks it.
        if (!largest.allFinite() || pixels.prod() <= largest.prod())
          continue;
        largest = pixels;
        // The pixel size belongs to the frame just chosen and is updated together with `largest`.
        // An 8-bit grey frame counts 1 + 4 = 5 bytes per pixel, so 200 x 200 pixels need 200,000
        // bytes.
        bytesPerPixel = static_cast<double>(d.typeSize() + sizeof(float));
      }
  ImageSizeCheck check("the frames at the working resolution");
  check.add(largest, bytesPerPixel);
  // Zero bytes per pixel means no frame was measured, as with a null or empty input. That is not
  // reported as a problem here.
  const std::string problem = bytesPerPixel > 0.0 ? check.problem() : std::string();
  return problem.empty() ? problem
                         : fmt::format("Cannot segment at a \"Working Resolution\" of {} mm: {}",
                                       workingResolution.value(), problem);
}

// Success is set first and later steps only replace it on failure. The old output is dropped
// before the settings check, so a refused run can't hand out the result of an earlier one.
void BoneSegmentationBaseAlgorithm::compute() {
  setStatus(Success);
  output.reset();
  if (refuseUnusableSettings({input}))
    return;
  init();
  // Created before the model is tested, so a run without a model, or without an input, still has
  // an output set, though an empty one.
  output = std::make_unique<SharedImageSet>();
  if (!m_model) {
    // Every frame would only repeat that there is no probability map.
    setStatus(Error);
    return;
  }
  if (!input)
    return;
  std::unique_ptr<ProgressTask> task;
  if (m_progress)
    task = m_progress->addTask(input->size(), "Computing...");
  std::vector<Record> records;
  for (int i = 0; i < input->size(); ++i) {
    if (task) {
      task->setProgress(i);
      // Cancelling leaves the loop but not the function: images finished so far stay in the
      // output, and scores collected so far are still written.
      if (task->wasCanceled())
        break;
    }
    // The steps take no arguments, so the frame is passed to them through this member.
    currentImage = input->shared(i);
    // updatePrediction() returns early when there is no current image; clearing first keeps the
    // previous frame's map from being taken for this one's.
    prediction.reset();
    updatePrediction();
    detection();
    tracking();
    if (!referenceLabels) {
      // A frame without a map adds nothing, so the output can hold fewer images than the input.
      if (prediction)
        output->add(prediction);
      prediction.reset();
      continue;
    }
    // With labels a marker image is added in any case, even when the frame has no segmentation or
    // score.
    output->add(evaluateFrame(i, records));
  }
  currentImage.reset();
  // The images remain available through takeOutput() when the stats can't be written; only the
  // status tells of it.
  if (!writeStats(records))
    setStatus(Error);
}

std::shared_ptr<SharedImage> BoneSegmentationBaseAlgorithm::evaluateFrame(int i, std::vector<Record>& records) const {
  const MemImage& labels = *referenceLabels->mem(i);
  // Cloning the labels gives the marker their size and pixel type; the copied values are then
  // wiped, so pixels that score() doesn't mark stay 0.
  auto marker = std::make_shared<SharedImage>(labels.clone());
  auto& markerImage = static_cast<TypedImage<uint8_t>&>(*marker->mem());
  markerImage.fill(0);
  marker->setMatrix(referenceLabels->get(i)->matrix());
  // Such a frame returns a blank marker and leaves no record, so its number is absent from the
  // stats file and it has no part in the normalisation there.
  if (segmentedPoints.empty()) {
    Log::warning("", "No bone detected");
    return marker;
  }
  // Does two things at once: it draws the points into markerImage and returns the measures.
  // Without a result there is nothing to log or record, but the marker is still returned.
  auto result = BoneLineSearch::score(static_cast<const TypedImage<uint8_t>&>(labels), segmentedPoints, markerImage);
  if (!result)
    return marker;
  Log::info("", fmt::format("{} - Precision = {:g} ({} / {}) - Recall = {:g} ({} / {}) - Confidence = {:g}", i + 1,
                            result->precision, result->hits, result->counted, result->recall, result->covered,
                            result->span, confidence));
  // Frame numbers count from 1, as in the log line: index 0 is stored as frame 1. The values
  // follow the field order of Record, where confidence comes before precision and recall.
  records.push_back({i + 1, confidence, result->precision, result->recall});
  return marker;
}

// Declares the file that writeStats() may write, under the setting's own name.
std::vector<OutputGate::Target> BoneSegmentationBaseAlgorithm::filesToWrite() const {
  return OutputGate::namedBySetting(statsFile.name(), statsFile.value());
}

bool BoneSegmentationBaseAlgorithm::writeStats(const std::vector<Record>& records) const {
  // Nothing is opened until there is something to write: a run without scores keeps the file.
  if (statsFile.value().empty() || records.empty())
    return true;
  // The early return above guarantees at least one record, so both iterators can be dereferenced.
  auto [lo, hi] = std::minmax_element(records.begin(), records.end(),
                                      [](const Record& a, const Record& b) { return a.confidence < b.confidence; });
  const double smallest = lo->confidence, largest = hi->confidence;
  std::string text;
  for (const Record& r : records) {
    // Maps the run's confidences linearly to 0 to 1: 0.2, 0.5 and 0.8 become 0, 0.5 and 1. If all
    // are equal, as with a single record, the result is 0 and the division by zero is avoided.
    const double normalised = largest == smallest ? 0.0 : (r.confidence - smallest) / (largest - smallest);
    text += NumberText::format(r.frame);
    // The order in this list is the column order of the file and differs from that of Record;
    // programs reading the file depend on it.
    for (const double value : {r.precision, r.recall, r.confidence, normalised})
      text += '\t' + NumberText::format(value);
    text += '\n';
  }
  try {
    // The complete text is built first and handed over in one call. An exception becomes a logged
    // error and a false result, which compute() turns into status Error.
    AtomicFileWriter::writeFile(statsFile.value(), text);
    return true;
  } catch (const std::exception& e) {
    Log::error("BoneSegmentationBaseAlgorithm", "Cannot write the stats file " + statsFile.value() + ": " + e.what());
    return false;
  }
}

// Ownership moves to the caller, so a second call without a new compute() returns an empty list.
// The selection is completed before the move, while the set is still held here.
OwningDataList BoneSegmentationBaseAlgorithm::takeOutput() {
  OwningDataList list;
  if (output) {
    output->completeSelection();
    list.add(std::move(output));
  }
  return list;
}

std::string BoneSegmentationBaseAlgorithm::dataHandedOut() const {
  return "the bone probability maps";
}

}  // namespace Velkaron::US
