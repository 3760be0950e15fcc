/*
 * Replaces the recorded poses of an ultrasound sweep with a modelled motion, blends the two or
 * composes them. The constructor provides a motion stream, motionTracking, and copies the recorded
 * poses per frame into recordedMatrices. Setters and configure() choose the model;
 * fitMotionModel() fits it to those poses and stores the base pose as the stream's registration.
 * compute() then writes the motion into the stream and measures its distance from a reference. The
 * setters for model and weights do not update the stream: compute() has to follow, which
 * setParameters() sees to by itself.
 */
#include "us/motion/SweepMotion.h"

#include "sdk/core/Log.h"
#include "sdk/core/ParameterDeclaration.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/GatingMetadata.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/motion/GatingMotionModel.h"
#include "us/motion/MotionTrajectoryModel.h"
#include "us/motion/ParametricMotionModel.h"
#include "us/motion/PiecewiseMotionModel.h"
#include "us/motion/SimpleMotionModel.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/LU>

#include <algorithm>
#include <cmath>

namespace Velkaron::US {

namespace {

constexpr double kZeroTimestampTolerance = 1e-6;
constexpr const char* kSweepMotionCategory = "US.SweepMotion";

/// The first component of exactly the gating type, or null.
const GatingMetadata* firstGatingComponent(const UltrasoundSweep& sweep) {
  return sweep.components().get<GatingMetadata>();
}

}  // namespace

// A recorded stream without motion becomes the motion stream itself. One with motion, or a sweep
// without streams, gets an empty stream appended and put in use. The recorded poses are read
// through sweep.matrix() before that switch, since afterwards the sweep would answer from the new
// stream.
SweepMotion::SweepMotion(UltrasoundSweep& s) : sweep(s) {
  recordedTracking = sweep.trackingUsed();
  bool hasMotion = false;
  if (TrackingSequence* recorded = sweep.tracking(-1)) {
    hasMotion = recordedStreamHasMotion(*recorded);
    if (!hasMotion) {
      replace = 1.0;
      motionTracking = recorded;
    } else {
      repairZeroTimestamps(*recorded);
      recordedMatrices.resize(static_cast<size_t>(sweep.size()));
      for (int j = 0; j < sweep.size(); ++j)
        recordedMatrices[static_cast<size_t>(j)] = sweep.matrix(j);
      recorded->signalTrackingChanged.connect(this, [this, recorded] { onRecordedTrackingChanged(recorded); });
    }
  }
  if (hasMotion || sweep.numTracking() == 0) {
    sweep.addTracking(std::make_unique<TrackingSequence>(""));
    sweep.setUseTracking(sweep.numTracking() - 1);
    motionTracking = sweep.tracking(sweep.numTracking() - 1);
  }
  // One entry per recorded stream: the last stream receives the motion.
  streamUsesTimestamps.assign(static_cast<size_t>(std::max(0, sweep.numTracking() - 1)), sweep.useTimestamps());
  sweep.setUseTimestamps(false);
  // Starts with a simple or gating model that is fitted for its base pose and then set to zero
  // motion; nothing is written to the motion stream yet.
  setSweepMotion(0.0, 0.0, true);
}

SweepMotion::~SweepMotion() = default;

// With a null out this is a pure test. Otherwise ownership of the new object passes to the caller
// through the raw pointer.
bool SweepMotion::createCompatible(const DataList& data, Algorithm** out) {
  if (data.size() != 1)
    return false;
  auto* sweep = dynamic_cast<UltrasoundSweep*>(data.getImage(Data::Kind::ImageSet));
  if (!sweep || sweep->numTracking() < 1)
    return false;
  if (out)
    *out = new SweepMotion(*sweep);
  return true;
}

bool SweepMotion::recordedStreamHasMotion(const TrackingSequence& s) const {
  if (s.size() < 2)
    return false;
  // The comparison is exact, so the smallest difference from the first raw pose counts as motion.
  for (int i = 1; i < s.size(); ++i)
    if (s.rawMatrix(i) != s.rawMatrix(0))
      return true;
  return false;
}

void SweepMotion::repairZeroTimestamps(TrackingSequence& s) {
  if (s.size() != sweep.size() || !s.hasTimestamps())
    return;
  // One time outside the tolerance, in the stream or in the sweep, stops the repair. The negated
  // test also stops on NaN, for which a plain greater-than would be false.
  for (int j = 0; j < s.size(); ++j)
    if (!(std::abs(s.timestamp(j)) <= kZeroTimestampTolerance) ||
        !(std::abs(sweep.timestamp(j)) <= kZeroTimestampTolerance))
      return;
  // Frame indices give each frame its own time; with zeros throughout, a lookup by time would ask
  // for the same moment in each frame.
  for (int j = 0; j < s.size(); ++j) {
    sweep.setTimestamp(static_cast<double>(j), j);
    s.setTimestamp(j, static_cast<double>(j));
  }
  Log::log(Log::Warning, "", "Detected that all timestamps were zero, set them to frame indices.");
}

void SweepMotion::onRecordedTrackingChanged(const TrackingSequence* s) {
  // Poses are taken over when there is one per frame; otherwise the old copies stay. compute()
  // reapplies the present model and does not refit it.
  if (s->size() == sweep.size()) {
    recordedMatrices.resize(static_cast<size_t>(sweep.size()));
    for (int i = 0; i < sweep.size(); ++i)
      recordedMatrices[static_cast<size_t>(i)] = s->matrix(i);
  }
  compute();
}

// -- configuration -------------------------------------------------------------------------

void SweepMotion::configure(const Properties* p) {
  if (!p)
    return;
  // The order matters: the switches come first because a changed addMotion discards the model, the
  // blocks then build or set up a model, the older keys count while there is still none, and the
  // top shift goes last onto whatever model resulted.
  p->getParam("replace", replace);
  bool add = addMotion;
  if (p->getParam("addMotion", add) && add != addMotion) {
    // A model made for replacing has its base pose in the registration, while added motion is
    // composed with complete recorded poses. Hence the fresh start and the identity registration.
    model.reset();
    addMotion = add;
    if (addMotion && motionTracking)
      motionTracking->setRegistration(Eigen::Matrix4d::Identity());
  }
  p->getParam("topShift", topShift);
  if (const Properties* gating = p->subProperties("GatingMotion")) {
    if (gatingMode())
      ensureSimpleMotionModel(nullptr);
    if (model)
      model->configure(gating);
  } else {
    configureModelBlocks(p);
  }
  if (!model)
    configureLegacy(p);
  applyTopDownShift();
  warnAboutIneffectiveMotion(p);
}

// A configuration whose motion cannot reach the sweep would otherwise run, change nothing
// (or nothing but the stream in use) and look like success.
void SweepMotion::warnAboutIneffectiveMotion(const Properties* p) const {
  bool modelBlock = false;
  for (const auto& [name, creator] : MotionTrajectoryModel::supportedModels())
    modelBlock = modelBlock || p->subProperties(name) != nullptr;
  // A negative rotation fraction follows "replace".
  const bool weightless = replace <= 0.0 && replaceRotation <= 0.0;
  // With replace 0 and a rotation weight of -1 the motion has no effect and the warning appears; a
  // rotation weight of 0.5 would already let its turning through. The weights govern added motion
  // as well.
  if (modelBlock && model && otherMotion < 0 && weightless)
    Log::log(Log::Warning, kSweepMotionCategory,
             "The " + model->name() + " motion is given no weight (\"replace\" is 0): the sweep keeps its recorded "
             "poses. Set \"replace\" to 1 to apply the motion (in place of the poses, or added to them with "
             "\"addMotion\" 1)");
  if (addMotion && !model && otherMotion < 0)
    Log::log(Log::Warning, kSweepMotionCategory,
             "\"addMotion\" needs a motion model block (for example \"SimpleMotion\"); without one there is no "
             "motion to add and the recorded tracking stays in use");
}

void SweepMotion::configureModelBlocks(const Properties* p) {
  // Each block found replaces the model, so with several blocks the last one in catalogue order
  // remains.
  for (const auto& [name, creator] : MotionTrajectoryModel::supportedModels()) {
    if (const Properties* block = p->subProperties(name)) {
      model = creator(sweep.size());
      model->configure(block);
    }
  }
}

void SweepMotion::configureLegacy(const Properties* p) {
  int legacyMode = 0;
  if (!p->getParam("mode", legacyMode))
    return;
  // The type set here is provisional when parameters are given: configure() below chooses the
  // simple model's form again from the number of values, so six values under mode 0 end up as
  // SixParameters.
  if (legacyMode == 0 || legacyMode == 1) {
    auto simple = std::make_shared<SimpleMotionModel>(sweep.size());
    simple->setMotionType(legacyMode == 1 ? SimpleMotionType::SixParameters : SimpleMotionType::ShiftRotation);
    model = simple;
  } else if (legacyMode == 2) {
    auto parametric = std::make_shared<ParametricMotionModel>(sweep.size());
    int modelPoints = 0;
    if (p->getParam("modelPoints", modelPoints))
      parametric->setNumberOfControlPoints(modelPoints, false);
    model = parametric;
  }
  if (model && p->hasParam("parameters"))
    model->configure(p);
  // A configuration with "mode" gets full weight, overriding a "replace" value read earlier.
  replace = 1.0;
}

void SweepMotion::configuration(Properties* p) const {
  if (!p)
    return;
  p->setParam("replace", replace);
  p->setParam("addMotion", addMotion);
  p->setParam("topShift", topShift);
  p->setParamAttributes("replace", {{"label", "Replace"},
                                    {"description", "blend from the recorded poses (0) to the modelled ones (1)"}});
  p->setParamAttributes("addMotion", {{"label", "Add motion"},
                                      {"description", "compose the motion of the model with the recorded poses "
                                                      "instead of replacing them"}});
  p->setParamAttributes("topShift", {{"label", "Top shift"},
                                     {"description", "the motion of the model acts about the top edge of the "
                                                     "frames (their centre moved by half the frame height); off: "
                                                     "about the frame centre"}});
  if (model) {
    Properties* block = p->addSubProperties(model->name());
    block->setAttribute("description", "the settings of the motion model of that name");
    model->configuration(block);
  }
}

void SweepMotion::declareConfigureOnly(Properties& declarations) const {
  // A block per kind of model; configure() takes the one given.
  for (const auto& [name, creator] : MotionTrajectoryModel::supportedModels())
    addDeclarations(declareBlock(declarations, name, "description: 'the settings of the motion model of that name'"),
                    creator(sweep.size())->declarations());
  // The keys of earlier versions, read without a model block.
  declareKey<int>(declarations, "mode",
                  "label: 'Motion model (older key)', description: '0 shift and rotation, 1 six parameters, 2 "
                  "parametric'");
  declareKey<int>(declarations, "modelPoints",
                  "label: 'Control points (older key)', description: 'control points of the parametric model "
                  "(mode 2)'");
  declareKey<std::vector<double>>(declarations, "parameters",
                                  "label: 'Model parameters (older key)', description: 'the parameters of the "
                                  "model that mode chooses'");
}

// -- parameter vector -----------------------------------------------------------------------

int SweepMotion::numberOfParameters() const { return model ? model->numberOfParameters() : 0; }

void SweepMotion::parameters(std::vector<double>& out) const {
  if (model)
    out = model->parameters();
}

void SweepMotion::setParameters(const std::vector<double>& values) {
  if (!model)
    return;
  model->setParameters(values);
  compute();
  // The signal comes last so that listeners find the stream and the errors already updated.
  signalParametersChanged.emitSignal();
}

// -- model selection ------------------------------------------------------------------------

template <typename T>
T* SweepMotion::ensureMotionModel(bool* created) {
  if (auto* existing = dynamic_cast<T*>(model.get())) {
    if (created)
      *created = false;
    return existing;
  }
  std::vector<double> old = model ? model->parameters() : std::vector<double>{};
  std::shared_ptr<T> fresh;
  if constexpr (std::is_same_v<T, EveryFrameModel>)
    fresh = std::make_shared<T>(sweep.size(), 0);
  else
    fresh = std::make_shared<T>(sweep.size());
  model = fresh;
  applyTopDownShift();
  // Longer lists carry over: six values of a simple model become the drift of a parametric one,
  // padded to 12 with zeros. A two-value list holds shift and rotation, which would land in the x
  // and y translation, so it is dropped.
  if (old.size() >= 3) {
    old.resize(static_cast<size_t>(fresh->numberOfParameters()), 0.0);
    fresh->setParameters(old);
  }
  if (created)
    *created = true;
  return fresh.get();
}

// The template body lives in this source file, so others can link against just these
// instantiations; a further model type needs its own line.
template SimpleMotionModel* SweepMotion::ensureMotionModel<SimpleMotionModel>(bool*);
template ParametricMotionModel* SweepMotion::ensureMotionModel<ParametricMotionModel>(bool*);
template PiecewiseMotionModel* SweepMotion::ensureMotionModel<PiecewiseMotionModel>(bool*);
template EveryFrameModel* SweepMotion::ensureMotionModel<EveryFrameModel>(bool*);

SimpleMotionModel* SweepMotion::ensureSimpleMotionModel(bool* created) {
  // With gating data a plain simple model does not count as existing and is replaced by a gating
  // one.
  if (const GatingMetadata* gating = gatingData()) {
    if (auto* existing = dynamic_cast<GatingMotionModel*>(model.get())) {
      if (created)
        *created = false;
      return existing;
    }
    auto fresh = std::make_shared<GatingMotionModel>(sweep.size(), gating);
    model = fresh;
    if (created)
      *created = true;
    return fresh.get();
  }
  return ensureMotionModel<SimpleMotionModel>(created);
}

void SweepMotion::setSweepMotion(double shift, double rotation, bool symmetric) {
  bool created = false;
  SimpleMotionModel* m = ensureSimpleMotionModel(&created);
  // The base pose is the first pose or the middle of the motion, depending on the distribution, so
  // a change calls for a new fit. The fit leaves six values, which is why the two-value form and
  // the given numbers are set after it.
  const bool refit = created || m->distributeSymmetrically() != symmetric;
  m->setDistributeSymmetrically(symmetric);
  if (refit)
    fitMotionModel();
  m->setMotionType(SimpleMotionType::ShiftRotation);
  m->setParameters({shift, rotation});
}

void SweepMotion::setRigidMotion(bool symmetric) {
  bool created = false;
  SimpleMotionModel* m = ensureSimpleMotionModel(&created);
  // Asking again for the present form keeps the model's values, including edits made since the
  // fit.
  if (created || m->motionType() != SimpleMotionType::SixParameters || m->distributeSymmetrically() != symmetric) {
    m->setMotionType(SimpleMotionType::SixParameters);
    m->setDistributeSymmetrically(symmetric);
    fitMotionModel();
  }
}

void SweepMotion::setParametricMotionModel(int controlPoints, bool optimizeControlPoints) {
  bool created = false;
  ParametricMotionModel* m = ensureMotionModel<ParametricMotionModel>(&created);
  if (created || controlPoints != m->numberOfControlPoints() || optimizeControlPoints != m->optimizeControlPoints()) {
    m->setNumberOfControlPoints(controlPoints, optimizeControlPoints);
    fitMotionModel();
  }
}

void SweepMotion::setPiecewiseModel(int kind) {
  if (kind == 1) {
    setEveryFrameModel(EveryFrameModel::FramePose, 1);
    return;
  }
  bool created = false;
  PiecewiseMotionModel* m = ensureMotionModel<PiecewiseMotionModel>(&created);
  if (created) {
    // The fit takes its end frames from the selection and refuses an empty one, so the selection
    // is set first. An existing model keeps its pieces.
    m->setSelection(sweep.selection());
    fitMotionModel();
  }
}

void SweepMotion::setEveryFrameModel(EveryFrameModel::CoordinateMode coordinateMode, int averageInterval) {
  bool refit = false;
  if (auto* current = dynamic_cast<EveryFrameModel*>(model.get())) {
    if (current->coordinateMode != coordinateMode ||
        (coordinateMode == EveryFrameModel::TrajectoryCoordinates && current->averageInterval != averageInterval)) {
      // Values found under other settings are cleared before the mode changes and the refit
      // starts. A different interval on its own leads here in TrajectoryCoordinates mode alone.
      current->setParameters(std::vector<double>(static_cast<size_t>(current->numberOfParameters()), 0.0));
      refit = true;
    }
  }
  bool created = false;
  EveryFrameModel* m = ensureMotionModel<EveryFrameModel>(&created);
  m->setAverageInterval(averageInterval);
  m->coordinateMode = coordinateMode;
  m->setFocus(sweep.selection().focus());
  if (refit || created)
    fitMotionModel();
}

void SweepMotion::setMotionModel(std::shared_ptr<MotionTrajectoryModel> shared) { model = std::move(shared); }

// 0 stands for the first catalogue entry but also for no model or a name that is not listed.
int SweepMotion::mode() const {
  if (!model)
    return 0;
  const MotionModelCatalogue& catalogue = MotionTrajectoryModel::supportedModels();
  const std::string name = model->name();
  for (size_t i = 0; i < catalogue.size(); ++i)
    if (catalogue[i].first == name)
      return static_cast<int>(i);
  return 0;
}

std::vector<std::string> SweepMotion::supportedModels() const {
  std::vector<std::string> names;
  for (const auto& entry : MotionTrajectoryModel::supportedModels())
    names.push_back(entry.first);
  return names;
}

bool SweepMotion::gatingMode() const { return gatingData() != nullptr; }

const GatingMetadata* SweepMotion::gatingData() const {
  const GatingMetadata* gating = firstGatingComponent(sweep);
  return gating && gating->hasPhase(sweep.size()) ? gating : nullptr;
}

// -- settings -------------------------------------------------------------------------------

void SweepMotion::setReplace(double r, double rotation) {
  replace = r;
  replaceRotation = rotation;
}

void SweepMotion::setTopShift(bool shift) {
  if (shift == topShift)
    return;
  // A model receives its shift when it is made, so the present one is dropped and the next gets
  // the new setting.
  model.reset();
  topShift = shift;
}

void SweepMotion::setAddMotion(bool add) {
  if (add == addMotion)
    return;
  model.reset();
  addMotion = add;
  if (addMotion && motionTracking)
    motionTracking->setRegistration(Eigen::Matrix4d::Identity());
}

void SweepMotion::setOtherMotion(int index) {
  if (index == otherMotion)
    return;
  otherMotion = index;
  // Poses from another stream already include its registration, so the motion stream's own must be
  // the identity. That wipes the fitted base pose, which is why returning to a replacing model
  // starts with a new one.
  if (index < 0)
    dropModelUnlessAdding();
  else if (motionTracking)
    motionTracking->setRegistration(Eigen::Matrix4d::Identity());
}

void SweepMotion::setUseTracking(int index, bool firstAsReference) {
  if (index != recordedTracking) {
    recordedTracking = index;
    // The model was fitted to the poses being replaced here. Added motion is not fitted, so in
    // that case the model can stay.
    recordedMatrices = trackingMatrices(index);
    dropModelUnlessAdding();
  }
  firstAsErrorReference = firstAsReference;
}

void SweepMotion::dropModelUnlessAdding() {
  if (!addMotion)
    model.reset();
}

// -- editing --------------------------------------------------------------------------------

void SweepMotion::fitMotionModel() {
  if (addMotion || !model || !motionTracking || recordedMatrices.empty() ||
      recordedMatrices.size() != static_cast<size_t>(sweep.size()))
    return;
  // The registration is applied in front of the raw poses when the stream is read, so the base
  // pose goes there and the raw poses hold just the motion.
  motionTracking->setRegistration(model->fitMatrices(recordedMatrices));
  Log::log(Log::Debug, "", "Fitted " + model->name());
}

void SweepMotion::applyTopDownShift() {
  if (!model)
    return;
  Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
  if (topShift) {
    const bool topDown = sweep.properties().param<bool>("topDown", false);
    // For a height of 80 the shift along y is -40, or 40 with the topDown property set. With
    // topShift off, the identity goes in and clears an earlier shift.
    const double half = sweep.sizeY() / 2.0;
    shift = Pose::eulerToMat(Eigen::Vector3d(0.0, topDown ? half : -half, 0.0), Eigen::Vector3d::Zero());
  }
  model->setRelativeShiftMatrix(shift);
}

std::vector<Eigen::Matrix4d> SweepMotion::trackingMatrices(int index) const {
  const TrackingSequence* stream = index >= 0 ? sweep.tracking(index) : nullptr;
  if (!stream)
    return {};
  // A stream is read by time if the sweep did so at construction and both sides have timestamps;
  // one without an entry in streamUsesTimestamps is read by index.
  const bool byTime = sweep.hasTimestamps() && index < static_cast<int>(streamUsesTimestamps.size()) &&
                      streamUsesTimestamps[static_cast<size_t>(index)] && stream->hasTimestamps();
  std::vector<Eigen::Matrix4d> poses;
  poses.reserve(static_cast<size_t>(sweep.size()));
  // Each frame gets a pose: read by index, a stream of 3 poses gives a sweep of 5 frames the poses
  // 0, 1, 2, 2, 2.
  for (int k = 0; k < sweep.size(); ++k) {
    if (byTime)
      poses.push_back(stream->matrixAt(sweep.timestamp(k)));
    else if (stream->size() == 0)
      poses.push_back(stream->registration() * stream->calibration());
    else
      poses.push_back(stream->matrix(std::min(k, stream->size() - 1)));
  }
  return poses;
}

void SweepMotion::defineMotion() {
  if (!motionTracking)
    return;
  std::vector<Eigen::Matrix4d> motion;
  if (otherMotion >= 0)
    motion = trackingMatrices(otherMotion);
  else if (!model) {
    keepRecordedStreamInUse();
    return;
  } else
    motion = model->defineMotion();
  useMotionStream();
  const std::vector<Eigen::Matrix4d>& recorded = recordedMatrices;
  const bool sameCount = recorded.size() == motion.size();
  const bool add = addMotion && otherMotion < 0 && sameCount;
  // Gating motion goes to the left of the recorded pose and so acts in the outer space; other
  // models go to the right and act in the frame's own coordinates.
  const bool gatingOrder = add && dynamic_cast<const GatingMotionModel*>(model.get()) != nullptr;
  // A replace of 1 with rotation -1 needs no blending, while 1 with rotation 0.5 does.
  const bool blend = sameCount && (replace < 1.0 || (replaceRotation >= 0.0 && replaceRotation < 1.0));
  // The registration is applied again when the stream is read, so recorded poses have to lose it
  // before they are blended with raw ones.
  const Eigen::Matrix4d registrationInverse =
      blend ? Eigen::Matrix4d(motionTracking->registration().inverse()) : Eigen::Matrix4d::Identity();
  // Listeners hear of the change once, after the last frame, instead of pose by pose with the
  // stream half written.
  motionTracking->signalTrackingChanged.block();
  for (size_t i = 0; i < motion.size(); ++i) {
    Eigen::Matrix4d pose = motion[i];
    if (add)
      pose = gatingOrder ? Eigen::Matrix4d(motion[i] * recorded[i]) : Eigen::Matrix4d(recorded[i] * motion[i]);
    if (blend)
      pose = Pose::interpolate(Pose::TransformationConvention::SecondToFirst, registrationInverse * recorded[i], pose,
                               replace, replaceRotation);
    const int index = static_cast<int>(i);
    if (index < motionTracking->size())
      motionTracking->setRawMatrix(index, pose);
    else
      motionTracking->add(pose);
  }
  motionTracking->signalTrackingChanged.unblock();
  motionTracking->emitTrackingChanged();
}

// The motion stream is put in use at construction, before anything is written into it. While
// it holds no pose for every frame, the sweep would have none: the recorded stream stays in use.
void SweepMotion::keepRecordedStreamInUse() {
  if (sweep.tracking(-1) != motionTracking || motionTracking->size() >= sweep.size())
    return;
  const TrackingSequence* recorded = sweep.tracking(recordedTracking);
  // A recordedTracking of -1 yields the stream in use, here the motion stream itself, and ends at
  // this test before it could serve as an index.
  if (!recorded || recorded == motionTracking)
    return;
  sweep.setUseTracking(recordedTracking);
  m_recordedKeptInUse = true;
  if (static_cast<size_t>(recordedTracking) < streamUsesTimestamps.size())
    sweep.setUseTimestamps(streamUsesTimestamps[static_cast<size_t>(recordedTracking)]);
}

// Once there is motion to write, the motion stream takes over again.
void SweepMotion::useMotionStream() {
  if (!m_recordedKeptInUse)
    return;
  m_recordedKeptInUse = false;
  for (int i = 0; i < sweep.numTracking(); ++i)
    if (sweep.tracking(i) == motionTracking) {
      sweep.setUseTracking(i);
      sweep.setUseTimestamps(false);
    }
}

std::vector<Eigen::Matrix4d> SweepMotion::errorReference() const {
  const size_t n = static_cast<size_t>(sweep.size());
  // When stream 0 is itself the recorded one, the copies at hand serve. The result has one pose
  // per frame or is empty, which compute() relies on when indexing.
  if (firstAsErrorReference && recordedTracking != 0) {
    std::vector<Eigen::Matrix4d> first = trackingMatrices(0);
    if (!first.empty())
      return first.size() == n ? first : std::vector<Eigen::Matrix4d>{};
  }
  return recordedMatrices.size() == n ? recordedMatrices : std::vector<Eigen::Matrix4d>{};
}

void SweepMotion::compute() {
  defineMotion();
  maxError = 0.0;
  meanError = 0.0;
  // The flag stays false on an early return; frameErrors may then still hold the values of an
  // earlier run.
  errorsValid = false;
  const int n = sweep.size();
  const std::vector<Eigen::Matrix4d> reference = errorReference();
  // A sweep without frames has no errors to average.
  if (n == 0 || reference.empty() || !motionTracking)
    return;
  frameErrors.resize(static_cast<size_t>(n), 0.0);
  double sum = 0.0;
  std::vector<double> six;
  for (int i = 0; i < n; ++i) {
    const Eigen::Matrix4d& ref = reference[static_cast<size_t>(i)];
    const Eigen::Matrix4d current = motionTracking->size() > 0 ? motionTracking->matrix(std::min(i, motionTracking->size() - 1))
                                                               : Eigen::Matrix4d(motionTracking->registration() * motionTracking->calibration());
    double translation = 0.0, rotation = 0.0;
    Pose::distance(ref, current, translation, rotation, &six, false);
    const Eigen::Vector3d difference = ref.topRightCorner<3, 1>() - current.topRightCorner<3, 1>();
    const double d = difference.norm();
    // Maximum and mean use the distance between positions whatever errorComponent says: distances
    // of 1, 2 and 6 give 6 and 3. The component just chooses what is kept per frame.
    maxError = std::max(maxError, d);
    sum += d;
    double value = d;
    // Components 8 to 10 pick the signed x, y or z difference, and values outside 0 to 10 leave
    // the distance.
    if (errorComponent >= 0 && errorComponent <= 5)
      value = six[static_cast<size_t>(errorComponent)];
    else if (errorComponent == 6)
      value = translation;
    else if (errorComponent == 7)
      value = rotation;
    else if (errorComponent >= 8 && errorComponent <= 10)
      value = difference[errorComponent - 8];
    frameErrors[static_cast<size_t>(i)] = value;
  }
  meanError = sum / n;
  errorsValid = true;
}

void SweepMotion::registerFocus() {
  // The stream in use is switched below to read each pose at the focus, so it is noted here and
  // put back afterwards.
  const int inUse = sweep.trackingUsed();
  sweep.setUseTracking(0);
  if (!streamUsesTimestamps.empty())
    sweep.setUseTimestamps(streamUsesTimestamps[0]);
  const Eigen::Matrix4d focusPose = sweep.matrix();
  bool changed = false;
  // Stream 0 is the reference and the last stream receives the motion, so both are left out.
  for (int i = 1; i <= sweep.numTracking() - 2; ++i) {
    sweep.setUseTracking(i);
    if (i < static_cast<int>(streamUsesTimestamps.size()))
      sweep.setUseTimestamps(streamUsesTimestamps[static_cast<size_t>(i)]);
    const Eigen::Matrix4d pose = sweep.matrix();
    if (pose == focusPose)
      continue;
    TrackingSequence* stream = sweep.tracking(i);
    // Brings the stream's pose at the focus onto focusPose. With shifts of 10 wanted, 7 present
    // and 1 registered, the new registration is 10 - 7 + 1 = 4, which moves the pose by the
    // missing 3.
    stream->setRegistration(focusPose * pose.inverse() * stream->registration());
    changed = true;
  }
  sweep.setUseTracking(inUse);
  sweep.setUseTimestamps(false);
  if (changed && !recordedMatrices.empty()) {
    recordedMatrices = trackingMatrices(recordedTracking);
    dropModelUnlessAdding();
  }
}

void SweepMotion::acceptMotionAndAddNew() {
  if (!motionTracking)
    return;
  // Copied before the accepted stream is given the model's name, so the copy keeps the earlier
  // tracker ID.
  auto copy = std::make_unique<TrackingSequence>(*motionTracking);
  if (model)
    motionTracking->setTrackerID(TrackerID("0", "Model", model->name()));
  // Read before the copy is put in use below, these poses become the ones the next model is fitted
  // to.
  recordedMatrices.resize(static_cast<size_t>(sweep.size()));
  for (int i = 0; i < sweep.size(); ++i)
    recordedMatrices[static_cast<size_t>(i)] = sweep.matrix(i);
  Log::log(Log::Debug, "", "Accepted TrackingSequence: " + motionTracking->trackerID().name());
  copy->setRegistration(Eigen::Matrix4d::Identity());
  sweep.addTracking(std::move(copy));
  sweep.setUseTracking(sweep.numTracking() - 1);
  motionTracking = sweep.tracking(sweep.numTracking() - 1);
  model.reset();
}

bool SweepMotion::addNewPiece(const Selection& selection, int slab) {
  if (auto* everyFrame = dynamic_cast<EveryFrameModel*>(model.get())) {
    const int focus = everyFrame->focus();
    // The selection's focus gives the direction: with frames 10 to 20 selected and the model at
    // 15, a focus of 20 steps to 14 and an earlier one to 16.
    const int next = selection.focus() >= selection.lastSelected() ? focus - 1 : focus + 1;
    if (next < selection.firstSelected() || next > selection.lastSelected())
      return false;
    everyFrame->setFocus(next);
    Selection single;
    single.setSingle(next);
    single.setFocus(next);
    sweep.setSelection(single);
    return true;
  }
  if (auto* piecewise = dynamic_cast<PiecewiseMotionModel*>(model.get())) {
    // The sign of slab chooses the end that grows. On failure the sweep's selection is left alone.
    if (!piecewise->addPiece(selection, slab))
      return false;
    sweep.setSelection(piecewise->selection());
    return true;
  }
  return false;
}

void SweepMotion::clearPiecewiseModelControlPoints() {
  // Dropping the model is enough: the next setPiecewiseModel() builds one and fits it to the
  // sweep's selection.
  if (dynamic_cast<PiecewiseMotionModel*>(model.get()))
    model.reset();
}

std::string SweepMotion::inputsChanged() const {
  return "the sweep's tracking";
}

}  // namespace Velkaron::US
