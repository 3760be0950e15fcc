/*
 * Aligns an ultrasound sweep with a volume through optional steps, and serves other registrations
 * as a penalty on implausible placements. compute() wraps computeSteps() in a report; that runs
 * either the keypoint step alone or, in order, the landmark map, the skin surface, the slice
 * orientation and the prediction maps, and a failing step ends the chain with its reason in
 * status(). The prediction-map step can pass the movement it found from the sweep to the volume
 * through a temporary LinkPose. As a penalty, evaluateError() yields one value per Penalty, which
 * penalize() turns into a factor using m_ranges. The probe deformation may be owned here or
 * elsewhere, so the code works through a plain pointer that is cleared when the object dies.
 */
#include "us/registration/SweepGlobalInitAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/ParameterDeclaration.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/DataPose.h"
#include "sdk/lib/Deformation.h"
#include "sdk/lib/DistanceTransform.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/Morpho.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/PoseSnapshot.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/LinkPose.h"
#include "sdk/reg/PenaltyConsumer.h"
#include "sdk/reg/PointDistanceReg.h"
#include "sdk/reg/RegistrationFromPredictionMapAlgorithm.h"
#include "sdk/reg/RegistrationReport.h"
#include "sdk/reg/WorstScore.h"
#include "us/registration/AbdominalFusion.h"
#include "us/registration/ProbeDeformationAlgorithm.h"
#include "us/registration/RegistrationSweepCompounding.h"
#include "us/registration/UltrasoundBox.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace Velkaron::US {

namespace {

// Keys of the nested settings. configure(), configuration() and declareConfigureOnly() have to use
// the same ones, or saved settings are not found again.
constexpr const char* keypointsBlock = "Keypoints Algorithm";
constexpr const char* sliceOrientationBlock = "Slice Orientation Algorithm";
constexpr double predictionMapSpacing = 1.0;  // millimetres, the registration's compounding default

// Decides, with isFloatMap(), what the third input means: an 8-bit label map is first turned into
// a distance map, while a float map without modality is taken as a finished one.
bool isLabelMap(const SharedImageSet& set) {
  return set.modality() == DataModality::Label && set.descriptor(-1).pixelType() == PixelType::UByte;
}

bool isFloatMap(const SharedImageSet& set) {
  return set.modality() == DataModality::None && set.descriptor(-1).pixelType() == PixelType::Float;
}

/// The boundary shell of a one-channel label map: 1 where the label is set and its erosion
/// (2 pixels, in-plane) is not.
std::unique_ptr<TypedImage<unsigned char>> labelShell(const TypedImage<unsigned char>& labels) {
  // Erosion works in place, so it gets a clone and the labels stay untouched.
  auto shell = labels.cloneTyped();
  Morpho<unsigned char>::compute(*shell, Morpho<unsigned char>::ErodeByBlock2D, 2);
  const unsigned char* label = labels.pointer();
  unsigned char* s = shell->pointer();
  const size_t count = labels.valueCount();
  for (size_t i = 0; i < count; ++i)
    s[i] = label[i] != 0 && s[i] == 0 ? 1 : 0;
  return shell;
}

}  // namespace

// With a null out this is a mere test and creates nothing. Otherwise the caller receives a new
// algorithm to own.
bool SweepGlobalInitAlgorithm::createCompatible(const DataList& data, Algorithm** out) {
  if (data.size() != 2 && data.size() != 3)
    return false;
  auto* sweep = dynamic_cast<UltrasoundSweep*>(data.getImage(Data::Kind::ImageSet, Data::Modality::Ultrasound));
  if (!sweep)
    return false;
  SharedImageSet* volume = nullptr;
  // The order is a preference: a CT volume wins over an MRI volume, and that over an ultrasound
  // volume.
  for (auto modality : {DataModality::CT, DataModality::MRI, DataModality::Ultrasound})
    if (!volume)
      volume = data.getImage(Data::Kind::Volume, modality);
  // A volume set is accepted only without a third input.
  if (!volume && data.size() == 2)
    volume = data.getImage(Data::Kind::VolumeSet, Data::Modality::Any);
  if (!volume)
    return false;
  SharedImageSet* third = nullptr;
  if (data.size() == 3) {
    for (Data* item : data) {
      auto* set = dynamic_cast<SharedImageSet*>(item);
      if (set && set != volume && set->kind() == Data::Kind::Volume && (isLabelMap(*set) || isFloatMap(*set)))
        third = set;
    }
    // Three inputs of which none is a usable map are refused; the extra input is not silently
    // ignored.
    if (!third)
      return false;
  }
  if (out)
    *out = new SweepGlobalInitAlgorithm(*sweep, *volume, third);
  return true;
}

// Sweep and volume are held by reference and must outlive the algorithm.
SweepGlobalInitAlgorithm::SweepGlobalInitAlgorithm(UltrasoundSweep& sweep, SharedImageSet& volume,
                                                   SharedImageSet* third)
    : m_sweep(sweep), m_volume(volume), m_third(third) {
  const std::pair<ParameterBase*, const char*> texts[] = {
    {&usIsMoving, "label: 'US is moving', description: 'the pose changes found move the sweep; off: they move the "
                  "volume and the sweep keeps its pose'"},
    {&useSkinSurface, "label: 'Skin surface', description: 'segment the skin of the volume and make the probe "
                      "deformation (off, amplitude 0) whose skin distance and angle hold the prediction-map "
                      "registration to the skin; alone it fits nothing and moves nothing'"},
    {&usePredMap, "label: 'Prediction maps', description: 'register the compounded sweep to the volume through "
                  "prediction maps (diaphragm, gall bladder, vena cava)'"},
    {&useKeypoints, "label: 'Learned keypoints', description: 'run only the learned keypoint registration; the "
                    "other switches then have no effect'"},
    {&usePredMapTranslationOnly, "label: 'Prediction maps: translation only', description: 'restrict the "
                                 "prediction-map registration to translations'"},
    {&useSliceOrientation, "label: 'Orientation estimation', description: 'run the slice-orientation "
                           "estimation'"},
  };
  for (const auto& [parameter, text] : texts)
    parameter->setAttributes(text);
  // All penalties start switched on except the landmark distance; the beam angle stays on only for
  // an abdominal fusion. An enabled penalty without its source adds 0.
  m_enabled.set();
  m_enabled.reset(LandmarkDistance);
  m_enabled.set(BeamAngle, isAbdominalFusion());
  // The points are needed only for measuring against the map made from, or given as, the third
  // input.
  if (m_third)
    m_sweepPoints = &PointsOnImage::getOrCreate(m_sweep, sweepPointsName);
}

// Passing null disconnects the deletion callback, which captures this. Otherwise an owned probe
// deformation, destroyed along with the members, would call back into an object that is already
// being torn down.
SweepGlobalInitAlgorithm::~SweepGlobalInitAlgorithm() {
  // The ErrorFunction base detaches this penalty from every registration still holding it.
  setProbeDeformationAlgorithm(nullptr);
}

bool SweepGlobalInitAlgorithm::isAbdominalFusion() const { return US::isAbdominalFusion(m_sweep, m_volume); }

// -- configuration ----------------------------------------------------------------------------

void SweepGlobalInitAlgorithm::configure(const Properties* p) {
  Algorithm::configure(p);
  if (!p)
    return;
  // The outside steps get the sweep and the volume only, without the third input.
  const DataList data{&m_sweep, &m_volume};
  if (const Properties* block = p->subProperties(keypointsBlock)) {
    // The step is created as soon as its settings arrive, so that they wait in the object until
    // runOutsideStep() uses it. If the plug-in is not installed, the pointer stays null and the
    // block is skipped.
    m_keypoints = FactoryRegistry::instance().instantiateAlgorithm(keypointsId, data);
    if (m_keypoints)
      m_keypoints->configure(block);
  }
  if (const Properties* block = p->subProperties(sliceOrientationBlock)) {
    m_sliceOrientation = FactoryRegistry::instance().instantiateAlgorithm(sliceOrientationId, data);
    if (m_sliceOrientation)
      m_sliceOrientation->configure(block);
  }
}

void SweepGlobalInitAlgorithm::declareConfigureOnly(Properties& declarations) const {
  // Written once the step exists; its keys are those of the step's own algorithm.
  for (const auto& [block, id] : {std::pair{keypointsBlock, keypointsId}, std::pair{sliceOrientationBlock, sliceOrientationId}})
    declareBlock(declarations, block,
                 fmt::format("description: 'settings of the step {} when it is installed', {}: '{}'", id,
                             kKeysOfAttribute, id));
}

void SweepGlobalInitAlgorithm::configuration(Properties* p) const {
  Algorithm::configuration(p);
  if (!p)
    return;
  // A step that was neither configured nor run has no object and writes no block.
  if (m_keypoints)
    m_keypoints->configuration(p->addSubProperties(keypointsBlock));
  if (m_sliceOrientation)
    m_sliceOrientation->configuration(p->addSubProperties(sliceOrientationBlock));
}

// -- the steps --------------------------------------------------------------------------------

std::string SweepGlobalInitAlgorithm::nothingToDo() const {
  // With a label map the run still hands out its distance map.
  if (anyStep() || (m_third && isLabelMap(*m_third)))
    return "";
  return std::string("no step is switched on, so there is nothing to do: ") + kNoStepHint;
}

// Counts the switches that start work; usIsMoving and usePredMapTranslationOnly only modify a
// step.
bool SweepGlobalInitAlgorithm::anyStep() const {
  return useKeypoints.value() || useSkinSurface.value() || useSliceOrientation.value() || usePredMap.value();
}

void SweepGlobalInitAlgorithm::compute() {
  // Comes before everything else, so that a run that fails or does nothing does not leave the
  // previous registration standing as its result.
  forgetRegistration();
  if (!anyStep()) {
    // Nothing that could move the data runs: no report tells of a move. A label map still
    // gives its distance map.
    if (const std::string why = nothingToDo(); !why.empty())
      Log::warning(logCategory, "No step is switched on: nothing to do. " + std::string(kNoStepHint));
    computeSteps();
    return;
  }
  const bool sweepMoves = usIsMoving.value();
  RegistrationReport report(logCategory, "Global initialization", sweepMoves ? static_cast<SharedImageSet&>(m_sweep) : m_volume);
  report.setMoved(sweepMoves ? "the sweep moved" : RegistrationReport::volumeMoved(m_volume));
  if (const auto box = ultrasoundBox(m_sweep))
    report.setUltrasoundBox(*box, sweepMoves);
  // Cleared for each run, so that the report does not carry costs or a kept start from an earlier
  // one.
  m_predictionMapStartCost.reset();
  m_predictionMapEndCost.reset();
  m_predictionMapKeptStart = false;
  computeSteps();
  // A failed run logs no registration; the status tells the reason.
  if (status() != Success)
    return;
  if (m_predictionMap) {
    report.setMeasure("prediction-map cost", m_predictionMapStartCost, m_predictionMapEndCost);
    report.setEvaluations(m_predictionMap->evaluations(), m_predictionMap->searchSeconds());
  }
  if (m_predictionMapKeptStart)
    report.setNote("the search ended worse than it began: the start is kept");
  if (skinSurfaceAlone())
    report.setNote("the skin surface fits nothing by itself: it segments the skin and makes the "
                   "probe deformation (off, amplitude 0) whose skin distance and angle hold the prediction-map "
                   "registration (--set usePredMap=1) to the skin");
  logRegistration(report);
}

bool SweepGlobalInitAlgorithm::skinSurfaceAlone() const {
  return useSkinSurface.value() && !usePredMap.value() && !useSliceOrientation.value() && !useKeypoints.value();
}

void SweepGlobalInitAlgorithm::computeSteps() {
  setStatus(Success);
  // Taken before any step can move the sweep.
  const Eigen::Matrix4d sweepFromWorld = m_sweep.matrixFromWorld(0);
  // This step excludes the others: not even the landmark map is prepared.
  if (useKeypoints.value()) {
    runOutsideStep(m_keypoints, keypointsId, true,
                   "The necessary plugin for keypoint registration is unavailable. No global registration was "
                   "deployed.");
    return;
  }
  if (!prepareLandmarkMap())
    return;
  if (!usIsMoving.value())
    keepSweepPlaced(sweepFromWorld);
  // Skipped when a third input exists, when a probe deformation is already attached, or when the
  // volume is itself ultrasound. The step stands last in the condition, so it runs only if the
  // other tests pass, and only its failure ends the chain.
  if (useSkinSurface.value() && !m_third && !m_probeDeformation && m_volume.modality() != DataModality::Ultrasound &&
      !runSkinSurfaceStep())
    return;
  if (useSliceOrientation.value() &&
      !runOutsideStep(m_sliceOrientation, sliceOrientationId, false,
                      "The necessary plugin for slice orientation estimation is unavailable. No global "
                      "registration was deployed."))
    return;
  // An existing prediction-map registration is not run again here. The ultrasound image it was
  // last given has priority over compounding the sweep.
  if (usePredMap.value() && !m_predictionMap)
    runPredictionMapStep(m_predictionMapUltrasound ? m_predictionMapUltrasound : compoundedSweep());
}

// Sets up m_pointDistance from the third input. False means unusable input, with the status set;
// having nothing to prepare counts as success.
bool SweepGlobalInitAlgorithm::prepareLandmarkMap() {
  if (!m_third)
    return true;
  if (isFloatMap(*m_third)) {
    const MemImage* map = m_third->mem(-1);
    // The cast is sound because isFloatMap() has checked the pixel type; the channel count has to
    // be tested separately.
    const auto* values = map && map->channels() == 1 ? static_cast<const TypedImage<float>*>(map) : nullptr;
    if (!values || !std::all_of(values->pointer(), values->pointer() + values->valueCount(),
                                [](float v) { return std::isfinite(v); })) {
      // A single NaN or infinity is enough to refuse the map, as it would carry over into the
      // distances measured there.
      Log::error(logCategory, "The distance map must have one channel of finite distances");
      setStatus(InvalidInput);
      return false;
    }
    try {
      m_pointDistance = std::make_unique<PointDistanceReg>(m_third->shared(-1), Eigen::Vector3d::Zero());
    } catch (const std::exception& e) {
      Log::error(logCategory, std::string("The distance map cannot be used: ") + e.what());
      setStatus(InvalidInput);
      return false;
    }
    return true;
  }
  // An existing m_pointDistance means that an earlier run has already converted the label map.
  if (!isLabelMap(*m_third) || m_pointDistance)
    return true;
  const MemImage* labels = m_third->mem(-1);
  if (!labels || labels->channels() != 1) {
    // Only the first channel would be read as labels; the others would be taken for pixels.
    Log::error(logCategory, "The label map must have exactly one channel");
    setStatus(InvalidInput);
    return false;
  }
  auto shell = labelShell(static_cast<const TypedImage<unsigned char>&>(*labels));
  // Measured from the boundary shell and not from the filled label, so that the inside of a
  // structure does not itself count as a match.
  std::unique_ptr<TypedImage<float>> distance = DistanceTransform::computeChamfer(*shell, false, true, 0);
  if (!distance)
    return true;  // an empty label map: nothing to measure against
  auto map = std::make_unique<SharedImageSet>();
  map->add(std::make_shared<SharedImage>(std::move(distance)));
  // The distance map shares the grid of the label map and needs its pose to lie in the same place.
  map->setMatrix(m_third->matrix());
  map->setName(m_third->name() + " distance map");
  // Must come before the move below, which empties map.
  m_pointDistance = std::make_unique<PointDistanceReg>(map->shared(0), Eigen::Vector3d::Zero());
  m_distanceMap = std::move(map);
  return true;
}

void SweepGlobalInitAlgorithm::keepSweepPlaced(const Eigen::Matrix4d& sweepFromWorld) {
  if (m_sweep.matrixFromWorld(0) == sweepFromWorld)
    return;
  // Put the sweep back; the volume (and its anatomy) take the same change, so that their
  // relative placement stays.
  DataList linked{&m_sweep, &m_volume};
  if (m_third)
    linked.add(m_third);
  // The link acts while this object lives, that is, until the function returns. If the sweep had
  // moved by +5 mm along x, putting it back by -5 mm shifts the volume by -5 mm as well, and the
  // distance between them is unchanged.
  const LinkPose link(linked);
  DataPose::setReferencePose(m_sweep, sweepFromWorld.inverse());
}

// Runs a step that a plug-in provides. A missing plug-in and a failed instantiation both end with
// the given message and status Error; otherwise the step's own status is taken over.
bool SweepGlobalInitAlgorithm::runOutsideStep(std::unique_ptr<Algorithm>& algorithm, const char* id,
                                              bool configureRunComplete, const char* missingMessage) {
  // The std::string makes this a comparison of text; two plain character pointers would be
  // compared by address.
  const bool available = id == std::string(keypointsId) ? hasKeypointsRegistration() : hasSliceOrientationEstimation();
  if (!available) {
    Log::warning(logCategory, missingMessage);
    setStatus(Error);
    return false;
  }
  // An object created by configure() is reused, since it holds the loaded settings.
  if (!algorithm)
    algorithm = FactoryRegistry::instance().instantiateAlgorithm(id, DataList{&m_sweep, &m_volume});
  if (!algorithm) {
    Log::warning(logCategory, missingMessage);
    setStatus(Error);
    return false;
  }
  if (configureRunComplete) {
    Properties settings;
    settings.setParam("runComplete", true);
    algorithm->configure(&settings);
  }
  algorithm->setProgress(m_progress);
  algorithm->compute();
  // Sent whatever the outcome, because a step that fails may already have moved the sweep.
  announceSweepMoved();
  setStatus(algorithm->status());
  return algorithm->status() == Success;
}

bool SweepGlobalInitAlgorithm::runSkinSurfaceStep() {
  // This member owns the object, while m_probeDeformation only points to it. Thus ownership can be
  // handed on later without disturbing the penalties.
  m_createdProbeDeformation = std::make_unique<ProbeDeformationAlgorithm>(&m_volume, &m_sweep, nullptr);
  setProbeDeformationAlgorithm(m_createdProbeDeformation.get());
  // Set by hand because the object is constructed directly and not through the factory.
  m_probeDeformation->setFactoryInfo({"US.ProbeDeformation", "Probe Deformation", DataList{&m_sweep, &m_volume}});
  m_probeDeformation->setProgress(m_progress);
  m_probeDeformation->compute();
  setStatus(m_probeDeformation->status());
  return status() == Success;
}

SharedImageSet* SweepGlobalInitAlgorithm::compoundedSweep() {
  // Compounded once and then kept, so that later calls get the same set, still linked to the
  // sweep.
  if (m_compoundedSweep)
    return m_compoundedSweep.get();
  std::unique_ptr<SharedImageSet> volume = compoundSweep(m_sweep, predictionMapSpacing, 100);
  if (!volume)
    return nullptr;
  // The link refers to the compounded set and has to go before that set is replaced.
  m_compoundedSweepLink.reset();
  m_compoundedSweep = std::move(volume);
  m_compoundedSweep->setModality(DataModality::Ultrasound);
  // Whichever a registration moves, the sweep or its compounding, the other follows.
  m_compoundedSweepLink = std::make_unique<LinkPose>(DataList{&m_sweep, m_compoundedSweep.get()});
  return m_compoundedSweep.get();
}

double SweepGlobalInitAlgorithm::predictionMapRange(double cost) {
  // Adds a margin equal to the cost itself, but at least 1 and at most 10: a cost of 0.2 gives
  // 1.2, 4 gives 8, and 50 gives 60.
  return cost + std::min(std::max(cost, 1.0), 10.0);
}

bool SweepGlobalInitAlgorithm::runPredictionMapStep(SharedImageSet* ultrasound) {
  // The registration is bound to the image it was built with, so another image requires a new one.
  if (ultrasound != m_predictionMapUltrasound)
    m_predictionMap.reset();
  m_predictionMapUltrasound = ultrasound;
  if (!ultrasound) {
    Log::error(logCategory, "The sweep could not be compounded for the prediction-map registration");
    setStatus(Error);
    return false;
  }
  if (!m_predictionMap)
    m_predictionMap = std::make_unique<RegistrationFromPredictionMapAlgorithm>(ultrasound, &m_volume, nullptr, nullptr);
  const Eigen::Matrix4d ultrasoundPose = ultrasound->matrix();
  // A kept start is the sweep's pose to the bit: following its compounding back through the
  // link would land within rounding of it, which a saved file shows as a change.
  const PoseSnapshot sweepAtStart(m_sweep);
  m_predictionMap->setProgress(m_progress);
  if (usePredMapTranslationOnly.value())
    m_predictionMap->setTranslationOnly(true);
  {
    // Holds back the sweep's signal during the search, in which the pose changes over and over.
    // Listeners hear of it once, from announceSweepMoved() after this block.
    SignalBlocker<Data*> quiet(m_sweep.signalTransformationChanged);
    // Without this flag the search would call itself endlessly: its cost asks for the penalty,
    // evaluateError() would evaluate the prediction map, and that would ask for the penalty again.
    m_predictionMapRunning = true;
    m_predictionMap->setPenalty(this);
    m_predictionMap->compute();
    // Stays ahead of setPenalty(nullptr), because start and end have to be compared with the
    // penalties the search used.
    if (m_predictionMap->status() == Success)
      keepPredictionMapStartIfBetter(*ultrasound);
    if (m_predictionMapKeptStart)
      sweepAtStart.restore(m_sweep);
    m_predictionMap->setPenalty(nullptr);
    m_predictionMapRunning = false;
  }
  announceSweepMoved();
  // Evaluated once the penalty is detached, so the range derives from the bare cost at the final
  // placement.
  m_ranges[PredictionMap] = predictionMapRange(m_predictionMap->evaluate(0, nullptr, nullptr));
  // A kept start has nothing to hand over, as neither side has moved.
  if (!usIsMoving.value() && !m_predictionMapKeptStart) {
    // The volume (and its anatomy) keep the found alignment; the ultrasound, and the sweep
    // linked to it, return.
    DataList linked{ultrasound, &m_volume};
    if (m_third)
      linked.add(m_third);
    const LinkPose link(linked);
    ultrasound->setMatrix(ultrasoundPose);
  }
  setStatus(m_predictionMap->status());
  return status() == Success;
}

// Expects to be called with the data at the end of the search, and leaves them either there or at
// the start.
void SweepGlobalInitAlgorithm::keepPredictionMapStartIfBetter(SharedImageSet& ultrasound) {
  // By the search's own measure (the cost with the penalties it minimised): a search that ends
  // at a higher cost than it began has made the placement worse.
  const Eigen::Matrix4d found = ultrasound.matrix();
  const double end = m_predictionMap->evaluate(0, nullptr, nullptr);
  // The length has to match the parameters being searched: three translations, or six for a full
  // rigid movement. All zeros stand for the start.
  const int n = usePredMapTranslationOnly.value() ? 3 : 6;
  const std::vector<double> start(static_cast<size_t>(n), 0.0);
  m_predictionMapStartCost = m_predictionMap->evaluate(n, start.data(), nullptr);  // moves it to the start
  // A cost that is no number ranks below any that is (WorstScore), on either side.
  if (!WorstScore::ranksAbove(*m_predictionMapStartCost, end, ScoreDirection::Minimised)) {
    // The found placement is no worse, for example 2.0 at the start and 1.4 at the end. Measuring
    // the start has moved the image, so it is put back.
    m_predictionMapEndCost = end;
    ultrasound.setMatrix(found);
    return;
  }
  // The search got worse, for example from 2.0 to 2.6. The image already stands at the start, so
  // the cost there is also the final one, and the flag tells runPredictionMapStep() to restore the
  // sweep.
  m_predictionMapEndCost = m_predictionMapStartCost;
  m_predictionMapKeptStart = true;
  Log::warning(logCategory, fmt::format("The prediction-map search ended at a higher cost than the start ({:.5g} -> "
                                        "{:.5g}); the data stay where they were",
                                        *m_predictionMapStartCost, end));
}

void SweepGlobalInitAlgorithm::announceSweepMoved() {
  // If a caller has muted the signal, nothing is sent.
  if (!m_sweep.signalTransformationChanged.isBlocked())
    m_sweep.signalTransformationChanged.emitSignal(&m_sweep);
}

// -- outside plug-ins -------------------------------------------------------------------------

bool SweepGlobalInitAlgorithm::hasKeypointsRegistration() const {
  // A configured or used step proves that the plug-in exists. Otherwise one is created as a trial
  // and destroyed at once.
  return m_keypoints || FactoryRegistry::instance().instantiateAlgorithm(keypointsId, DataList{&m_sweep, &m_volume});
}

bool SweepGlobalInitAlgorithm::hasSliceOrientationEstimation() const {
  return m_sliceOrientation ||
         FactoryRegistry::instance().instantiateAlgorithm(sliceOrientationId, DataList{&m_sweep, &m_volume});
}

// -- penalties --------------------------------------------------------------------------------

double SweepGlobalInitAlgorithm::landmarkError() {
  // Takes each sweep point from its frame into world space, adds the volume's deformation there,
  // and measures the result in the distance map at the current poses.
  if (m_pointDistance) {
    std::vector<Eigen::Vector3d>& points = m_pointDistance->points();
    // The list belongs to the distance measure and is refilled on each call, since sweep and
    // deformation may have changed.
    points.clear();
    const std::shared_ptr<Deformation> deformation = m_volume.deformation(-1);
    if (m_sweepPoints)
      for (size_t i = 0; i < m_sweepPoints->size(); ++i) {
        const PointsOnImage::ImagePoint& p = m_sweepPoints->imagePoint(i);
        // A point may refer to a frame that the sweep does not have; it is left out, as there is
        // no matrix for it.
        if (p.frame < 0 || p.frame >= m_sweep.size())
          continue;
        Eigen::Vector3d w = (m_sweep.matrix(p.frame) * p.position.homogeneous()).head<3>();
        if (deformation)
          w += deformation->displacement(w);
        points.push_back(w);
      }
    // The map lies on the grid of the third input, which keeps the volume's placement.
    m_pointDistance->setMatrixFromWorld(m_third ? m_third->matrixFromWorld(-1) : m_volume.matrixFromWorld(-1));
    return m_pointDistance->evaluate(0, nullptr, nullptr);
  }
  // Without a distance map, a source supplied from outside may give the value; without either, the
  // error is 0.
  return m_landmarkSource ? m_landmarkSource() : 0.0;
}

// Hands out the values that penalize() left pending, once, and otherwise computes them. This
// spares a second evaluation when a caller asks for the errors right after the penalised value.
void SweepGlobalInitAlgorithm::evaluateError(std::vector<double>& errors) {
  if (!m_pendingErrors.empty()) {
    if (&errors != &m_pendingErrors)
      errors = m_pendingErrors;
    m_pendingErrors.clear();
    return;
  }
  // Indexed by Penalty. Whatever is disabled or lacks its source stays 0.
  std::vector<double> e(penaltyCount, 0.0);
  if (m_enabled[LandmarkDistance])
    e[LandmarkDistance] = landmarkError();
  if (m_enabled[BeamAngle]) {
    // The second column of the matrix is the image's y axis in world space, and the error is its
    // angle to the world's y axis: (0, 1, 0) gives 0 degrees, (0, 0, 1) gives 90 and (0, -1, 0)
    // gives 180.
    Eigen::Vector3d v = m_sweep.matrix().block<3, 1>(0, 1);
    if (v.squaredNorm() > 0)
      v.normalize();
    // Rounding can leave the component slightly above 1, for which acos would return NaN; the
    // clamp prevents that.
    e[BeamAngle] = std::abs(std::acos(std::clamp(v.y(), -1.0, 1.0)) * 180.0 / std::numbers::pi);
  }
  if (m_probeDeformation && (m_enabled[SkinDistance] || m_enabled[SkinAngle])) {
    // One call serves both skin penalties: entry 0 is the distance and entry 1 the angle. The size
    // is checked because the result may be shorter.
    const std::vector<double> s = m_probeDeformation->computeStatistics(nullptr, false);
    if (m_enabled[SkinDistance] && !s.empty())
      e[SkinDistance] = s[0];
    if (m_enabled[SkinAngle] && s.size() >= 2)
      e[SkinAngle] = s[1];
  }
  if (m_predictionMap && !m_predictionMapRunning && m_enabled[PredictionMap])
    e[PredictionMap] = m_predictionMap->evaluate(0, nullptr, nullptr);
  // Copied before e is moved away; computeErrors() can return this copy.
  m_lastErrors = e;
  errors = std::move(e);
}

double SweepGlobalInitAlgorithm::penalize(double value, const std::vector<double>& errors) {
  // An empty list means that the caller has no errors yet. The old pending values must go first,
  // or evaluateError() would return them instead of computing. The new ones remain pending for its
  // next call.
  if (errors.empty()) {
    m_pendingErrors.clear();
    evaluateError(m_pendingErrors);
    return penalize(value, m_pendingErrors);
  }
  // A factor would push a negative value the other way: with 1.5, a value of 2 rises to 3 but -2
  // falls to -3. Such values are returned unchanged.
  if (value < 0)
    return value;
  return value * errorsToMultPenalty(errors, m_ranges);
}

std::vector<double> SweepGlobalInitAlgorithm::computeErrors() {
  // The last errors count as current only while the attached registration still uses this object
  // as its penalty. In other cases they are computed afresh.
  if (m_consumer && isPenaltyOf(m_consumer) && !m_lastErrors.empty())
    return m_lastErrors;
  m_pendingErrors.clear();
  std::vector<double> errors;
  evaluateError(errors);
  return errors;
}

// Tells whether a penalty has a source to draw on, independently of whether it is enabled.
bool SweepGlobalInitAlgorithm::penaltyAvailable(Penalty p) const {
  switch (p) {
    case LandmarkDistance: return m_pointDistance != nullptr || static_cast<bool>(m_landmarkSource);
    case BeamAngle: return true;
    case SkinDistance:
    case SkinAngle: return m_probeDeformation != nullptr;
    case PredictionMap: return m_predictionMap != nullptr;
  }
  return false;
}

// The index is checked first, as the bit set has no entry for an invalid one.
bool SweepGlobalInitAlgorithm::penaltyEnabled(Penalty p) const { return validPenalty(p) && m_enabled[p]; }

void SweepGlobalInitAlgorithm::setPenaltyEnabled(Penalty p, bool on) {
  if (!validPenalty(p)) {
    Log::warning(logCategory, "Could not toggle penalty " + std::to_string(static_cast<int>(p)) + ", invalid index");
    return;
  }
  m_enabled.set(p, on);
}

double SweepGlobalInitAlgorithm::penaltyRange(Penalty p) const { return validPenalty(p) ? m_ranges[p] : 0.0; }

void SweepGlobalInitAlgorithm::setPenaltyRange(Penalty p, double range) {
  if (!validPenalty(p)) {
    Log::warning(logCategory,
                 "Could not set range for penalty " + std::to_string(static_cast<int>(p)) + ", invalid index");
    return;
  }
  // Zero is accepted; a negative range leaves the old one in place.
  if (range < 0) {
    Log::warning(logCategory, "Negative penalty range provided, ignoring");
    return;
  }
  m_ranges[p] = range;
}

// -- attachments ------------------------------------------------------------------------------

void SweepGlobalInitAlgorithm::setRegistrationAlgorithm(Algorithm* registration) {
  // Detaches only if the previous registration still holds this penalty; one that has since been
  // given another keeps it.
  if (m_consumer && isPenaltyOf(m_consumer))
    m_consumer->setPenalty(nullptr);
  m_registration = registration;
  // Null if the registration takes no penalty, and also for a null registration, so passing null
  // simply detaches.
  m_consumer = dynamic_cast<PenaltyConsumer*>(registration);
  if (m_consumer)
    m_consumer->setPenalty(this);
}

// Does not take ownership. Setting the same object again returns at once, which avoids a second
// connection to its deletion signal.
void SweepGlobalInitAlgorithm::setProbeDeformationAlgorithm(ProbeDeformationAlgorithm* algorithm) {
  if (algorithm == m_probeDeformation)
    return;
  if (m_probeDeformation)
    m_probeDeformation->signalDeleted.disconnect(this);
  m_probeDeformation = algorithm;
  // Lent by a panel or handed over to the main window, it may be closed while this algorithm
  // lives: then it is forgotten, whether or not a panel is open to say so.
  if (m_probeDeformation)
    m_probeDeformation->signalDeleted.connect(this, [this](ProbeDeformationAlgorithm* dying) {
      if (dying == m_probeDeformation)
        m_probeDeformation = nullptr;
    });
}

// Only ownership moves to the caller. m_probeDeformation still points to the object, so the skin
// penalties go on working until it is deleted.
std::unique_ptr<ProbeDeformationAlgorithm> SweepGlobalInitAlgorithm::transferProbeDeformationAlgorithm() {
  return std::move(m_createdProbeDeformation);
}

OwningDataList SweepGlobalInitAlgorithm::takeOutput() {
  // prepareLandmarkMap() skips a label map while this exists, so dropping it lets the next run
  // build a new distance map to replace the one handed out here.
  m_pointDistance.reset();
  OwningDataList out;
  if (m_distanceMap)
    out.add(std::move(m_distanceMap));
  // Takes the list by value and empties it, so that each item passes from its algorithm to the
  // common list with a single owner throughout.
  const auto append = [&out](OwningDataList more) {
    for (std::unique_ptr<Data>& item : more.release())
      out.add(std::move(item));
  };
  if (m_probeDeformation)
    append(m_probeDeformation->takeOutput());
  if (m_predictionMap)
    append(m_predictionMap->takeOutput());
  return out;
}

// Usable before and after a run: it lists what already exists and, failing that, what the switches
// and inputs will produce.
std::string SweepGlobalInitAlgorithm::dataHandedOut() const {
  std::vector<std::string> parts;
  if (m_distanceMap || (m_third && isLabelMap(*m_third)))
    parts.emplace_back("the distance map of the label map");
  if (m_probeDeformation) {
    if (std::string skin = m_probeDeformation->dataHandedOut(); !skin.empty())
      parts.push_back(std::move(skin));
  } else if (useSkinSurface.value() && !m_third && m_volume.modality() != DataModality::Ultrasound) {
    parts.emplace_back("the skin label map it segments");
  }
  if (usePredMap.value() || m_predictionMap)
    parts.emplace_back("the prediction maps");
  return fmt::format("{}", fmt::join(parts, ", "));
}

std::string SweepGlobalInitAlgorithm::inputsChanged() const {
  // The skin surface alone makes the probe deformation and moves nothing; the steps that place
  // the sweep move it, or the volume.
  if (!useKeypoints.value() && !useSliceOrientation.value() && !usePredMap.value())
    return "";
  return usIsMoving.value() ? "the pose of the sweep" : "the pose of the volume";
}

}  // namespace Velkaron::US
