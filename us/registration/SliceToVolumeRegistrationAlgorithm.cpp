/*
 * Scores how well an ultrasound sweep fits a volume by rendering through a GlUltrasoundSimulation,
 * and lets an optimiser vary a parameter vector to improve that score. compute() freezes the
 * current state as the reference, builds the start vector and runs the optimiser, which calls
 * evaluate(n, x) for each trial; that call writes the vector into the sweep, volume and
 * simulation, asks the penalty, then renders. The vector's layout depends on the optimisation mode
 * and on n, and trailingIndex() is the shared rule for where its last entries begin. Interactive
 * callers use the evaluate() without arguments, which scores the state as it stands. The setters
 * mostly forward to the simulation, which holds strengths as fractions where the interface speaks
 * in percent.
 */
#include "us/registration/SliceToVolumeRegistrationAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/ParameterDeclaration.h"
#include "sdk/core/Properties.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/Deformation.h"
#include "sdk/lib/GatingMetadata.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/reg/ErrorFunction.h"
#include "sdk/reg/OptimizerNL.h"
#include "sdk/reg/RegistrationReport.h"
#include "sdk/reg/WorstScore.h"
#include "us/registration/GlProbeDeformation.h"
#include "us/registration/UltrasoundBox.h"
#include "us/simulation/GlUltrasoundSimulation.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

namespace Velkaron::US {

namespace {

// Equals kFirstMotionIndex plus the three trailing entries: with no motion or sweep deformation,
// 21 is the deformation, 22 the compression and 23 the gating offset. Changing either constant
// means changing the other.
constexpr int kDefaultParameterCount = 24;
/// Index of the first motion entry in mode All: after registration, calibration, temporal
/// offset and image size.
constexpr int kFirstMotionIndex = 21;
/// Frames from which a new registration shows the focus frame alone (a full evaluation of
/// such sweeps is too slow for interaction).
constexpr int kSingleFrameFromFrames = 80;
// These two values are the simulation's own measure codes, the same numbers the
// "similarityMeasure" key takes, so they cannot be renumbered here alone.
constexpr int kNcc = 2;
constexpr int kSsd = 1;
/// The messages of this registration carry no category of their own.
constexpr const char* kReportCategory = "";

// Tells a distance volume from an intensity volume by pixel type alone. A null set or one without
// an image counts as not float, and the image is checked before its descriptor is read.
bool isFloatVolume(const SharedImageSet* set) {
  return set && set->get(-1) && set->descriptor(-1).pixelType() == PixelType::Float;
}

// The cast truncates towards zero instead of rounding: 0.255 reads back as 25.
int percentOf(float value) {
  return static_cast<int>(value * 100.0f);
}

}  // namespace

// The arguments are kept as raw pointers and not deleted here, so the data must outlive the
// algorithm. Volume and sweep may be null as far as this constructor is concerned; each use is
// guarded.
SliceToVolumeRegistrationAlgorithm::SliceToVolumeRegistrationAlgorithm(SharedImageSet* volume, UltrasoundSweep* sweep,
                                                                       SharedImageSet* distance)
    : SweepOptimization(sweep), m_volume(volume), m_distance(distance) {
  m_simulation = std::make_unique<GlUltrasoundSimulation>(volume, sweep, nullptr);
  if (volume && volume->get(-1))
    volumeSpacing = volume->descriptor(-1).spacing();
  // Only an ultrasound volume changes the measure; for other modalities the simulation keeps the
  // one it starts with.
  if (volume && volume->modality() == Data::Modality::Ultrasound)
    m_simulation->setSimilarityMeasure(kNcc);
  // Counts the selected frames, not the frames of the sweep: 200 frames with 60 selected still
  // register over the selection.
  if (sweep && sweep->selection().size() >= kSingleFrameFromFrames)
    m_simulation->multiFrame = false;
  // Takes over the strengths of a deformation the data already carries, so that a later
  // updateDeformation() writes the same values back instead of resetting them. Entry 0 is the
  // compression and entry 1 the deformation, both in percent: 30 becomes 0.3. The count check
  // protects the read of p[1].
  if (ParametricDeformation* d = defInstance(); d && d->numberOfParameters() > 1) {
    std::vector<double> p;
    d->parameters(p);
    m_simulation->compression = static_cast<float>(p[0] * 0.01);
    m_simulation->deformation = static_cast<float>(p[1] * 0.01);
  }
}

SliceToVolumeRegistrationAlgorithm::~SliceToVolumeRegistrationAlgorithm() = default;

// Sorts the inputs by type, so their order matters only between two float volumes. With `out` null
// it merely answers whether the data fit; otherwise the caller receives a new object and has to
// take care of deleting it.
bool SliceToVolumeRegistrationAlgorithm::createCompatible(const DataList& data, Algorithm** out) {
  if (data.size() != 2 && data.size() != 3)
    return false;
  UltrasoundSweep* sweep = nullptr;
  std::vector<SharedImageSet*> volumes;
  for (Data* item : data) {
    // The first sweep takes the sweep's place. A second one falls through to the volume test and
    // is accepted only if its kind is Volume; anything that fits neither rejects the whole
    // selection.
    if (auto* candidate = dynamic_cast<UltrasoundSweep*>(item); candidate && !sweep)
      sweep = candidate;
    else if (auto* set = dynamic_cast<SharedImageSet*>(item); set && set->kind() == Data::Kind::Volume)
      volumes.push_back(set);
    else
      return false;
  }
  // Two volumes without a sweep pass the loop, so the sweep has to be checked here; after this
  // line volumes[0] exists.
  if (!sweep || volumes.size() + 1 != data.size())
    return false;
  SharedImageSet* volume = volumes[0];
  SharedImageSet* distance = nullptr;
  if (volumes.size() == 2) {
    // The float one samples distances; when both are float the second does.
    if (isFloatVolume(volumes[1])) {
      distance = volumes[1];
    } else if (isFloatVolume(volumes[0])) {
      distance = volumes[0];
      // The float volume came first, so the registration target is the other one, not volumes[0]
      // as assumed above.
      volume = volumes[1];
    } else {
      return false;
    }
  }
  if (out)
    *out = new SliceToVolumeRegistrationAlgorithm(volume, sweep, distance);
  return true;
}

// -- settings ------------------------------------------------------------------------------

void SliceToVolumeRegistrationAlgorithm::configure(const Properties* p) {
  if (!p)
    return;
  // `p` may refer to `accepted` after the next line, so `accepted` has to live until the last key
  // is read. A key that is absent leaves its setting unchanged.
  Properties accepted;
  p = &acceptedValues(*this, *p, accepted);
  bool flag = false;
  int number = 0;
  float value = 0.0f;
  std::string text;
  if (p->getParam("similarityGPU", flag))
    setSimGPU(flag);
  if (p->getParam("similarityMeasure", number))
    setSimilarityMeasure(number);
  if (p->getParam("patchSize", number))
    m_simulation->lc2PatchSize = number;
  if (p->getParam("downsampling", number))
    setDownsampling(number);
  if (p->getParam("debugOut", flag))
    m_simulation->setLC2DebugOut(flag);
  // Written straight to the simulation because setSingleFrame() would render at once, before the
  // remaining keys have been read.
  if (p->getParam("singleFrame", flag))
    m_simulation->multiFrame = !flag;
  if (p->getParam("attenuation", value))
    m_simulation->setAttenuation(value);
  if (p->getParam("gain", value))
    m_simulation->gain = value;
  if (p->getParam("deformation", value))
    m_simulation->deformation = value;
  // The value is stored before setDeformable(), since a newly attached deformation is filled from
  // the simulation's fields straight away.
  if (p->getParam("compression", value)) {
    m_simulation->compression = value;
    if (value > 0.0f)
      setDeformable(true);
  }
  if (p->getParam("mLModelFilePath", text))
    m_simulation->predictionModelConfig = text;
  // Runs after both strengths are read, so an existing deformation gets the final pair even when
  // only one of the keys was given.
  updateDeformation();
}

// Writes the same keys configure() reads, so a stored configuration can be handed back. A new
// setting needs a line in both and an entry in describeKeys().
void SliceToVolumeRegistrationAlgorithm::configuration(Properties* p) const {
  if (!p)
    return;
  p->setParam("similarityGPU", simGPU());
  p->setParam("similarityMeasure", similarityMeasure());
  p->setParam("patchSize", m_simulation->lc2PatchSize);
  p->setParam("downsampling", downsampling());
  p->setParam("debugOut", LC2DebugOut());
  p->setParam("singleFrame", singleFrame());
  p->setParam("attenuation", m_simulation->attenuationValue());
  p->setParam("gain", m_simulation->gain);
  p->setParam("deformation", m_simulation->deformation);
  p->setParam("compression", m_simulation->compression);
  p->setParam("mLModelFilePath", m_simulation->predictionModelConfig);
  // The LC2 patch (pixels a side) and the downsampling size the similarity's work per frame;
  // the compression is a percentage.
  p->setParamAttribute("patchSize", "min", "1");
  p->setParamAttribute("patchSize", "max", "65");
  p->setParamAttribute("downsampling", "min", "1");
  p->setParamAttribute("downsampling", "max", "16");
  p->setParamAttribute("compression", "min", "0");
  p->setParamAttribute("compression", "max", "100");
  describeKeys(*p);
}

void SliceToVolumeRegistrationAlgorithm::describeKeys(Properties& p) {
  // The key strings have to match those configuration() sets, letter for letter, since they are
  // the only link between a text and its value.
  const std::pair<const char*, AttributeList> texts[] = {
    {"similarityGPU", {{"label", "Similarity on the GPU"}, {"description", "compute the similarity on the GPU; off: "
                                                                           "on the CPU"}}},
    {"similarityMeasure", {{"label", "Similarity measure"},
                           {"description", "how a frame is compared with the volume sliced on it: 0 SAD, 1 SSD, 2 "
                                           "NCC (the default against an ultrasound volume), 3 LNCC, 4 LC2 (the "
                                           "default against CT or MR), 5 NMI, 6 histogram, 7 learned "
                                           "(mLModelFilePath)"}}},
    {"patchSize", {{"label", "LC2 patch size [px]"}, {"description", "side of the patch LC2 fits over"}}},
    {"downsampling", {{"label", "Downsampling"}, {"description", "divisor of the frame size for the rendered "
                                                                "comparisons"}}},
    {"debugOut", {{"label", "LC2 debug output"}, {"description", "show the per-pixel LC2 map instead of the "
                                                                 "simulated frame"}}},
    {"singleFrame", {{"label", "Single frame"},
                     {"description", "register the focus frame only; on by default from 80 selected frames: --set "
                                     "singleFrame=0 registers over the selected frames"}}},
    {"attenuation", {{"label", "Attenuation"}, {"description", "acoustic attenuation of the simulation from the "
                                                               "volume; 0 compares with the volume's extracted "
                                                               "features instead"}}},
    {"gain", {{"label", "Gain"}, {"description", "gain of the ultrasound simulated from the volume"}}},
    {"deformation", {{"label", "Probe deformation"}, {"description", "strength of the probe deformation handed to "
                                                                     "the simulation (0 when the sweep carries a "
                                                                     "deformation of its own)"}}},
    {"compression", {{"label", "Probe compression [%]"}, {"description", "probe compression on the volume; above "
                                                                         "0 attaches a probe deformation"}}},
    {"mLModelFilePath", {{"label", "Learned model"}, {"description", "configuration file of the learned "
                                                                     "similarity (similarityMeasure 7)"}}},
  };
  for (const auto& [key, attributes] : texts)
    for (const auto& [name, value] : attributes)
      p.setParamAttribute(key, name, value);
}

// -- the run --------------------------------------------------------------------------------

std::shared_ptr<Optimizer> SliceToVolumeRegistrationAlgorithm::createDefaultOptimizer() {
  auto optimizer = std::make_shared<OptimizerNL>(kDefaultParameterCount, OptimizerNL::kBobyqa, this);
  optimizer->setTolerance(0.01);
  optimizer->setMinimize(similarityMeasure() == kSsd);
  optimizer->setProgress(progress(), "Computing Registration...");
  std::vector<bool> selection(kDefaultParameterCount, false);
  std::fill(selection.begin(), selection.begin() + 6, true);
  optimizer->setSelection(selection);
  return optimizer;
}

// The order matters: the context and overlap checks come before anything is changed, the reference
// state is taken before the first evaluation, and the report is set up before the optimiser moves
// the data. An early return leaves the parameters alone and emits no change signal.
void SliceToVolumeRegistrationAlgorithm::compute() {
  forgetRegistration();
  if (!ensureContext())
    return;
  if (sweep && m_volume) {
    // An empty text means the run may go ahead; otherwise the text is the reason, logged as it is.
    if (const std::string refusal = overlapRefusal(*sweep, *m_volume); !refusal.empty()) {
      Log::error(kReportCategory, refusal);
      setStatus(InvalidInput);
      return;
    }
  }
  if (!optimizer())
    setOptimizer(createDefaultOptimizer());
  Optimizer& opt = *optimizer();
  // Set again on every run, because an optimiser kept from an earlier run or supplied from outside
  // may not match the current measure, cost function or penalty.
  opt.setMinimize(similarityMeasure() == kSsd);
  opt.setCostFunction(this);
  opt.setPenalty(penalty());
  const int n = opt.dimension();
  // The vector holds offsets from this state, so it must be taken before the first evaluation; x =
  // 0 then means the pose at the start of the run.
  defineReferenceState();
  referenceGatingOffset = gatingOffset();

  std::vector<double> x(static_cast<size_t>(n), 0.0);
  // The simulation's deformation and compression are absolute values in the vector: the run
  // starts from the current ones, at the entries the cost function reads them from.
  const int c = trailingIndex(n);
  // Left at zero, these entries would wipe both strengths at the first evaluation. With n = 24 and
  // c = 21, a compression of 0.05 goes into x[22] as 5, and applyTrailingParameters() turns it
  // back into 0.05. The gating entry stays 0 because it is an offset.
  if (n >= c + 2) {
    x[static_cast<size_t>(c)] = m_simulation->deformation * 100.0;
    x[static_cast<size_t>(c) + 1] = m_simulation->compression * 100.0;
  }
  if (singleFrame() && sweep && sweep->size() > 1)
    Log::warning(kReportCategory, "Registering the focus frame only (singleFrame, on by default for sweeps of 80 "
                                  "selected frames or more): one frame leaves the pose poorly determined; --set "
                                  "singleFrame=0 registers over the selected frames");
  RegistrationReport report(kReportCategory, m_reportTitle, movedData());
  report.setMoved(moveVolume() ? RegistrationReport::volumeMoved(*m_volume) : "the sweep moved");
  if (const auto box = sweep ? ultrasoundBox(*sweep) : std::nullopt)
    report.setUltrasoundBox(*box, !moveVolume());
  // Set before the optimiser starts, since evaluate() can change it to Error during the run and
  // the check after the run relies on that.
  setStatus(Success);
  try {
    opt.optimize(x);
  } catch (const std::exception& error) {
    Log::error("", std::string("Registration failed: ") + error.what());
    setStatus(Error);
  }
  // Start and best value are available from an OptimizerNL only; with another optimiser the report
  // goes without a measure.
  if (auto* nl = dynamic_cast<OptimizerNL*>(&opt))
    report.setMeasure(measureName(), nl->startValue(), nl->bestValue());
  report.setEvaluations(opt.numberOfEvaluations(), opt.runSeconds());
  if (status() == Success)
    logRegistration(report);
  // Emitted after a failed run too, because the evaluations made until then have already changed
  // the parameters.
  signalParametersChanged.emitSignal();
}

// Falls back to the volume when there is no sweep or it has no frames, so the volume must exist in
// that case.
const SharedImageSet& SliceToVolumeRegistrationAlgorithm::movedData() const {
  if (moveVolume() || !sweep || sweep->size() == 0)
    return *m_volume;
  return *sweep;
}

std::string SliceToVolumeRegistrationAlgorithm::measureName() const {
  const std::string over = singleFrame() ? "the focus frame" : "the frames";
  // A factor of 1 means full resolution and is left out of the text; 2 gives "at 1/2 resolution".
  const int factor = downsampling();
  return factor > 1 ? fmt::format("{} over {} at 1/{} resolution", similarityName(), over, factor)
                    : fmt::format("{} over {}", similarityName(), over);
}

std::string SliceToVolumeRegistrationAlgorithm::similarityName() const {
  switch (similarityMeasure()) {
    case kSsd: return "SSD";
    case kNcc: return "NCC";
    case 4: return "LC2";
    default: return "similarity";
  }
}

// Applies the vector first, so the pose under test is in place when the penalty is asked and the
// frames are rendered. The state stays as the last call left it; nothing is restored afterwards.
double SliceToVolumeRegistrationAlgorithm::evaluate(int n, const double* x, double*) {
  // Mode All needs the optimiser's selection to decide which groups to apply, so it refuses to run
  // without one. The modes Rigid and SweepMotion do not consult the selection.
  if (optimizationMode == All && !optimizer()) {
    Log::error("", "Missing optimizer.");
    setStatus(Error);
    return 0.0;
  }
  const int c = applyParameterGroups(n, x);
  applyTrailingParameters(n, x, c);
  if (ErrorFunction* gate = penalty()) {
    // A factor of 0 or less, or one that is not a number (a landmark error that is none),
    // rules the pose out: the worst score in the measure's direction, below every real one
    // (a maximised NCC is negative where the images disagree, an SSD's best is its lowest).
    if (!(gate->factor() > 0.0)) {
      // Returns before simulate(), so a pose that is ruled out costs no rendering.
      lastValue = worstValue();
      return lastValue;
    }
  }
  lastValue = simulate();
  // A failed simulation ends the run instead of letting the optimiser continue on meaningless
  // values; the Error status then keeps compute() from logging a result.
  if (!m_simulation->good()) {
    if (optimizer())
      optimizer()->abort();
    setStatus(Error);
  }
  return lastValue;
}

bool SliceToVolumeRegistrationAlgorithm::ensureContext() {
  // Every evaluation renders: a thread without a context gets its own (the command line, or a
  // window whose panel scores the data before any of its views has drawn).
  if (GL::ContextManager::hasCurrentContext() || GL::ContextManager::get().ensureLocalContext())
    return true;
  Log::error("", "Slice to volume registration needs an OpenGL context: " + GL::ContextManager::get().errorMessage());
  setStatus(Error);
  return false;
}

// For interactive use: it asks no penalty and leaves lastValue alone, unlike the overload with a
// vector. Without a context it returns 0.0 with status Error, so a caller has to look at the
// status to tell that from a real score.
double SliceToVolumeRegistrationAlgorithm::evaluate() {
  if (!ensureContext())
    return 0.0;
  const double value = simulate();
  // Remembers the pose just scored, the reference volMatChanged() compares with.
  if (m_volume)
    lastVolumeMatrix = m_volume->matrix();
  signalOutputChanged.emitSignal();
  return value;
}

void SliceToVolumeRegistrationAlgorithm::update() {
  signalParametersChanged.emitSignal();
  evaluate();
}

double SliceToVolumeRegistrationAlgorithm::simulate() {
  // Fetched at the first rendering and not in the constructor, where no GL context is guaranteed;
  // later renderings reuse it.
  if (m_distance && !m_simulation->distanceTexture)
    m_simulation->distanceTexture = m_distance->gl(-1);
  return m_simulation->compute();
}

bool SliceToVolumeRegistrationAlgorithm::minimizing() const {
  // The optimiser's direction wins over the measure's, so worstValue() is bad for the optimiser
  // that is actually running.
  return optimizer() ? optimizer()->minimize() : similarityMeasure() == kSsd;
}

double SliceToVolumeRegistrationAlgorithm::worstValue() const {
  return WorstScore::in(minimizing() ? ScoreDirection::Minimised : ScoreDirection::Maximised);
}

// -- the parameter vector --------------------------------------------------------------------

int SliceToVolumeRegistrationAlgorithm::motionCount() const {
  // Without a motion the count is 0, even if reference parameters from earlier are still stored.
  return motion() ? static_cast<int>(refMotionParameters.size()) : 0;
}

int SliceToVolumeRegistrationAlgorithm::sweepDeformationCount() const {
  const bool deformed = sweep && dynamic_cast<ParametricDeformation*>(sweep->deformation(-1).get());
  return deformed ? static_cast<int>(refDeformationParameters.size()) : 0;
}

// Counts a group only when the vector is long enough for it. In mode All with m = 12 and d = 2, n
// = 38 gives 21 + 12 + 2 = 35, so the trailing entries are 35 to 37; with n = 24 neither the
// motion nor, at d = 4, a deformation fits, and c stays 21. applyAllGroups() must use the same
// tests in the same order, or entries would be read with the wrong meaning.
int SliceToVolumeRegistrationAlgorithm::trailingIndex(int n) const {
  const int m = motionCount();
  switch (optimizationMode) {
    case All: {
      int c = kFirstMotionIndex;
      if (m > 0 && n >= c + m)
        c += m;
      const int d = sweepDeformationCount();
      if (d > 0 && n >= c + d)
        c += d;
      return c;
    }
    case SweepMotion: return n >= m ? m : 0;
    case Rigid: return n >= 6 ? 6 : 0;
    default: return 0;
  }
}

int SliceToVolumeRegistrationAlgorithm::applyParameterGroups(int n, const double* x) {
  // In the modes SweepMotion and Rigid a result of 0 means the vector is too short or there is
  // nothing to apply, hence the tests for c > 0 below.
  const int c = trailingIndex(n);
  switch (optimizationMode) {
    case All: applyAllGroups(n, x); break;
    case SweepMotion:
      if (c > 0)
        applyMotionPars(c, x);
      break;
    case Rigid:
      if (c > 0)
        applyRegistrationPars(x, nullptr);
      break;
    default: break;
  }
  return c;
}

void SliceToVolumeRegistrationAlgorithm::applyAllGroups(int n, const double* x) {
  // A group is applied when the vector reaches it and at least one of its entries is free. The
  // null pointer for the other half tells applyRegistrationPars() that it is not part of this
  // vector.
  const bool rigid = n >= 6 && anySelected(0, 5);
  const bool affine = n >= 12 && anySelected(6, 11);
  if (rigid || affine)
    applyRegistrationPars(rigid ? x : nullptr, affine ? x + 6 : nullptr);
  applyTrackingGroups(n, x);
  int c = kFirstMotionIndex;
  const int m = motionCount();
  // Motion and sweep deformation depend on the length of the vector alone, not on the selection.
  if (m > 0 && n >= c + m) {
    applyMotionPars(m, x + c);
    c += m;
  }
  const int d = sweepDeformationCount();
  if (d > 0 && n >= c + d)
    applyDeformationPars(d, x + c);
}

// Applies calibration, temporal offset and image size. Returning early when none is selected also
// avoids a tracking notification on every evaluation of a purely rigid run.
bool SliceToVolumeRegistrationAlgorithm::applyTrackingGroups(int n, const double* x) {
  TrackingSequence* tracking = sweep ? sweep->tracking() : nullptr;
  const bool calibration = n >= 18 && anySelected(12, 17);
  const bool temporal = n >= 19 && anySelected(18, 18);
  const bool size = n >= 21 && anySelected(19, 20);
  if (!calibration && !temporal && !size)
    return false;
  // One notification for the three changes instead of one each.
  if (tracking)
    tracking->signalTrackingChanged.block();
  if (calibration)
    applyCalibrationPars(x + 12);
  // The factor 0.1 scales the optimiser's step for this entry: a value of 5 is applied as 0.5.
  if (temporal)
    applyTemporalOffsetPar(x + 18, 0.1);
  if (size)
    applyImageSizePars(x + 19, 1.0);
  if (tracking) {
    // Unblocked first, since a signal emitted while still blocked would not reach the listeners.
    tracking->signalTrackingChanged.unblock();
    tracking->emitTrackingChanged();
  }
  return true;
}

void SliceToVolumeRegistrationAlgorithm::applyTrailingParameters(int n, const double* x, int c) {
  // Both entries are absolute percentages, 20 becoming 0.2, and go on into the deformation object,
  // which would otherwise keep the values of the previous evaluation.
  if (n >= c + 2) {
    m_simulation->deformation = static_cast<float>(x[c] * 0.01);
    m_simulation->compression = static_cast<float>(x[c + 1] * 0.01);
    updateDeformation();
  }
  // Added to the offset saved by compute(), not to the current one, so repeated evaluations do not
  // accumulate: with a reference of 30, an entry of 5 gives 35 each time.
  if (n >= c + 3)
    setGatingOffset(referenceGatingOffset + x[c + 2]);
}

// Both bounds are inclusive. Indices beyond the end of the selection count as not selected, and
// without an optimiser every group counts as selected.
bool SliceToVolumeRegistrationAlgorithm::anySelected(int first, int last) const {
  if (!optimizer())
    return true;
  const std::vector<bool>& selection = optimizer()->selection();
  for (int i = first; i <= last && i < static_cast<int>(selection.size()); ++i)
    if (selection[static_cast<size_t>(i)])
      return true;
  return false;
}

double SliceToVolumeRegistrationAlgorithm::gatingOffset() const {
  const auto* gating = sweep ? sweep->components().get<GatingMetadata>() : nullptr;
  return gating ? gating->offset() : 0.0;
}

void SliceToVolumeRegistrationAlgorithm::setGatingOffset(double offset) {
  // Creates the metadata when the sweep has none, so evaluating a vector that reaches the gating
  // entry leaves the sweep with one.
  if (sweep)
    sweep->components().getOrCreate<GatingMetadata>()->setOffset(offset);
}

// -- forwarding to the simulation --------------------------------------------------------------

void SliceToVolumeRegistrationAlgorithm::setMoveVolume(bool moveVolume) {
  // A null movingData stands for moving the sweep, which is how moveVolume() reads it. With no
  // volume, asking to move it therefore has no effect.
  movingData = moveVolume ? m_volume : nullptr;
  signalParametersChanged.emitSignal();
  evaluate();
}

void SliceToVolumeRegistrationAlgorithm::setSingleFrame(bool single) {
  // The two flags have opposite meanings, so being equal means the mode has to change. Only a
  // change triggers the new rendering.
  if (single == m_simulation->multiFrame) {
    m_simulation->multiFrame = !single;
    evaluate();
  }
}

bool SliceToVolumeRegistrationAlgorithm::singleFrame() const { return !m_simulation->multiFrame; }

void SliceToVolumeRegistrationAlgorithm::setSimilarityMeasure(int mode) {
  if (mode != similarityMeasure())
    m_simulation->setSimilarityMeasure(mode);
}

int SliceToVolumeRegistrationAlgorithm::similarityMeasure() const { return m_simulation->similarityMeasure(); }
void SliceToVolumeRegistrationAlgorithm::setSimGPU(bool gpu) { m_simulation->setSimGPU(gpu); }
bool SliceToVolumeRegistrationAlgorithm::simGPU() const { return m_simulation->simGPUEnabled(); }
void SliceToVolumeRegistrationAlgorithm::setLC2PatchSize(int size) { m_simulation->lc2PatchSize = size; }
int SliceToVolumeRegistrationAlgorithm::LC2PatchSize() const { return m_simulation->lc2PatchSize; }

void SliceToVolumeRegistrationAlgorithm::setDownsampling(int factor) {
  if (factor != downsampling())
    m_simulation->setDownsampling(factor);
}

int SliceToVolumeRegistrationAlgorithm::downsampling() const { return m_simulation->downsamplingFactor(); }

void SliceToVolumeRegistrationAlgorithm::setLC2DebugOut(bool on) {
  if (on != LC2DebugOut())
    m_simulation->setLC2DebugOut(on);
}

bool SliceToVolumeRegistrationAlgorithm::LC2DebugOut() const { return m_simulation->lc2DebugOutEnabled(); }
void SliceToVolumeRegistrationAlgorithm::setMaxFrames(int frames) { m_simulation->maxFrames = frames; }
int SliceToVolumeRegistrationAlgorithm::maxFrames() const { return m_simulation->maxFrames; }
void SliceToVolumeRegistrationAlgorithm::setSimulationMode(bool on) { m_simulation->simulationMode = on; }

void SliceToVolumeRegistrationAlgorithm::setMLModelFilePath(const std::string& path) {
  m_simulation->predictionModelConfig = path;
}

std::string SliceToVolumeRegistrationAlgorithm::mLModelFilePath() const { return m_simulation->predictionModelConfig; }
SharedImage* SliceToVolumeRegistrationAlgorithm::resultImage() { return m_simulation->resultImage(); }

void SliceToVolumeRegistrationAlgorithm::setAttenuation(int percent) {
  m_simulation->setAttenuation(static_cast<float>(percent * 0.01));
}

int SliceToVolumeRegistrationAlgorithm::attenuation() const { return percentOf(m_simulation->attenuationValue()); }
void SliceToVolumeRegistrationAlgorithm::setGain(int percent) { m_simulation->gain = static_cast<float>(percent * 0.01); }
int SliceToVolumeRegistrationAlgorithm::gain() const { return percentOf(m_simulation->gain); }

void SliceToVolumeRegistrationAlgorithm::setDeformation(int percent) {
  // Stores the fraction, 40 becoming 0.4, then passes it on, because the deformation object keeps
  // its own copy in percent.
  m_simulation->deformation = static_cast<float>(percent * 0.01);
  updateDeformation();
}

int SliceToVolumeRegistrationAlgorithm::deformation() const { return percentOf(m_simulation->deformation); }

void SliceToVolumeRegistrationAlgorithm::setCompression(int percent) {
  m_simulation->compression = static_cast<float>(percent * 0.01);
  updateDeformation();
}

int SliceToVolumeRegistrationAlgorithm::compression() const { return percentOf(m_simulation->compression); }

// -- deformation ---------------------------------------------------------------------------------

ParametricDeformation* SliceToVolumeRegistrationAlgorithm::defInstance() const {
  // The volume's deformation comes first; one that is not parametric is passed over and the
  // sweep's is tried. The pointer belongs to the volume or sweep and is valid only while that
  // deformation stays attached.
  if (m_volume)
    if (auto* d = dynamic_cast<ParametricDeformation*>(m_volume->deformation(-1).get()))
      return d;
  if (sweep)
    return dynamic_cast<ParametricDeformation*>(sweep->deformation(-1).get());
  return nullptr;
}

void SliceToVolumeRegistrationAlgorithm::setDeformable(bool on) {
  if (on) {
    // An existing parametric deformation, on the volume or the sweep, is kept. The new one is
    // filled at once so that it does not start with strengths other than the simulation's.
    if (!defInstance() && m_volume) {
      m_volume->setDeformation(std::make_shared<GlProbeDeformation>(), -1);
      updateDeformation();
    }
    return;
  }
  // Tests for any deformation, not just a parametric one. One call clears the volume or the sweep,
  // not both, and the sweep is cleared frame by frame.
  if (m_volume && m_volume->deformation(-1))
    m_volume->setDeformation(nullptr, -1);
  else if (sweep && sweep->deformation(-1))
    for (int i = 0; i < sweep->size(); ++i)
      sweep->setDeformation(nullptr, i);
}

void SliceToVolumeRegistrationAlgorithm::updateDeformation() {
  ParametricDeformation* d = defInstance();
  if (!d)
    return;
  // Compression first, then deformation: the constructor reads them in this order, whereas the
  // optimiser's vector holds them the other way round.
  d->setParameters({m_simulation->compression * 100.0, m_simulation->deformation * 100.0});
  if (auto* probe = dynamic_cast<GlProbeDeformation*>(d); probe && probe->numberOfParameters() == 2)
    probe->setProbeParameters(sweep);
}

bool SliceToVolumeRegistrationAlgorithm::volMatChanged() const {
  // An exact comparison without tolerance. Before the first interactive evaluation the stored
  // matrix is the identity, so a volume with another pose counts as moved.
  return m_volume && m_volume->matrix() != lastVolumeMatrix;
}

// -- diagnostics --------------------------------------------------------------------------------

double SliceToVolumeRegistrationAlgorithm::framesOutsidePenalty() const {
  if (!sweep || sweep->size() == 0)
    return 0.0;
  // Without a volume image the limit stays zero, and every frame with a non-zero translation
  // counts as outside.
  Eigen::Vector3d limit = Eigen::Vector3d::Zero();
  if (m_volume && m_volume->get(-1)) {
    const ImageDescriptor d = m_volume->descriptor(-1);
    // Extent is voxels times spacing: 200 x 200 x 100 voxels at 1 mm give limits of 50, 50 and 25
    // mm. A frame at (10, 0, 30) is outside because of its third axis alone.
    limit = 0.25 * Eigen::Vector3d(d.width(), d.height(), d.slices()).cwiseProduct(d.spacing());
  }
  int outside = 0;
  for (int i = 0; i < sweep->size(); ++i) {
    const Eigen::Vector3d t = sweep->matrix(i).block<3, 1>(0, 3).cwiseAbs();
    if ((t.array() > limit.array()).any())
      ++outside;
  }
  // With 1 of 4 frames outside the result is 0.75; 1 means all lie within the limit.
  return 1.0 - static_cast<double>(outside) / sweep->size();
}

void SliceToVolumeRegistrationAlgorithm::printSpacing() const {
  TrackingSequence* tracking = sweep ? sweep->tracking() : nullptr;
  if (!tracking)
    return;
  // Distances run between neighbours in the selection, so skipped frames widen the spacing. Fewer
  // than two selected frames give no distance, and nothing is logged.
  const std::vector<int>& frames = sweep->selection().selectedIndices();
  if (frames.size() < 2)
    return;
  double sum = 0.0, smallest = std::numeric_limits<double>::max(), largest = 0.0;
  for (size_t k = 1; k < frames.size(); ++k) {
    const double distance =
        (tracking->matrix(frames[k]).block<3, 1>(0, 3) - tracking->matrix(frames[k - 1]).block<3, 1>(0, 3)).norm();
    sum += distance;
    smallest = std::min(smallest, distance);
    largest = std::max(largest, distance);
  }
  // n frames have n - 1 gaps: distances of 1 and 3 from three frames give an average of 2.
  Log::info("", fmt::format("Slice spacing average {}, min {}, max {}", sum / static_cast<double>(frames.size() - 1),
                            smallest, largest));
}

std::string SliceToVolumeRegistrationAlgorithm::inputsChanged() const {
  return "the pose of the sweep";
}

}  // namespace Velkaron::US
