/*
 * Estimates the probe calibration that a set of tracked sweeps shares, by moving it until the
 * sweeps agree where they cross. compute() prepares the optimiser, which calls evaluate() back;
 * that writes the parameters into the sweeps themselves and returns a cost. Without motion models
 * the first sweep is changed and its calibration is transferred to the others. The cost compares
 * frames with reslices of partner sweeps on the GPU, or in mode -2 the poses of the first two
 * sweeps. The solvability and flip methods work on poses alone, without images or an OpenGL
 * context.
 */
#include "us/calibration/UltrasoundCalibration.h"

#include "sdk/core/Log.h"
#include "sdk/core/Math.h"
#include "sdk/core/ParameterBase.h"
#include "sdk/core/Plane.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "sdk/core/Random.h"
#include "sdk/core/SingularValueDecomposition.h"
#include "sdk/core/Slice.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/IntensityMask.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/gl/Texture.h"
#include "sdk/gl/ViewState.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/Deformation.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/reg/OptimizerNL.h"
#include "sdk/reg/SimilarityMeasureWrapper.h"
#include "us/calibration/CalibrationReport.h"
#include "us/compounding/GlSweepReconstruction.h"
#include "us/geometry/FrameGeometry.h"
#include "us/motion/SweepMotion.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <Eigen/LU>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

namespace Velkaron::US {

namespace {

constexpr const char* kCategory = "UltrasoundCalibration";

/// The map from image-centre millimetres to the probe tip of the sweep's fan.
Eigen::Matrix4d probeTipTransformation(const UltrasoundSweep& sweep) {
  return sweep.frameGeometry().convertTo(CoordinateSystem::Image)->transformation();
}

/// Selects every frame of a sweep whose selection is empty.
void selectAllWhenNone(UltrasoundSweep& sweep) {
  // An existing selection is kept. An empty one is widened because evaluateSweep() compares
  // selected frames and would otherwise have none.
  if (!sweep.selection().isNone() || sweep.size() == 0)
    return;
  Selection all;
  all.setAll(sweep.size());
  sweep.setSelection(all);
}

/// Every `step`-th frame index below `count`, step = count div samples (at least 1).
std::vector<int> sampledFrames(int count, int samples) {
  // The integer division can give more frames than asked for: 100 frames and 30 samples make a
  // step of 3 and thus 34 indices, 0 to 99. More samples than frames make a step of 0, which is
  // raised to 1.
  int step = samples >= 1 ? count / samples : 1;
  if (step < 2)
    step = 1;
  std::vector<int> frames;
  for (int i = 0; i < count; i += step)
    frames.push_back(i);
  return frames;
}

Eigen::Vector3d transformed(const Eigen::Matrix4d& m, double x, double y, double z) {
  return Math::transformPointAffine(m, Eigen::Vector3d(x, y, z));
}

}  // namespace

Eigen::MatrixXd kroneckerProduct(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
  // Tests the product by a division, because the multiplication itself could overflow the signed
  // index.
  const auto fits = [](Eigen::Index p, Eigen::Index q) {
    return p == 0 || q == 0 || p <= std::numeric_limits<Eigen::Index>::max() / q;
  };
  // The order matters: the first two tests prove that the row and column products used by the
  // third one fit. The last test covers the size in bytes.
  if (!fits(a.rows(), b.rows()) || !fits(a.cols(), b.cols()) ||
      !fits(a.rows() * b.rows(), a.cols() * b.cols()) ||
      !fits(a.rows() * b.rows() * a.cols() * b.cols(), static_cast<Eigen::Index>(sizeof(double))))
    throw std::bad_alloc();
  Eigen::MatrixXd result(a.rows() * b.rows(), a.cols() * b.cols());
  // Each entry of a scales a full copy of b, so a 4 x 4 and a 3 x 3 matrix give a 12 x 12 result.
  for (Eigen::Index i = 0; i < a.rows(); ++i)
    for (Eigen::Index j = 0; j < a.cols(); ++j)
      result.block(i * b.rows(), j * b.cols(), b.rows(), b.cols()) = a(i, j) * b;
  return result;
}

UltrasoundCalibration::UltrasoundCalibration(UltrasoundSweep* first, UltrasoundSweep* second)
  : UltrasoundCalibration(std::vector<UltrasoundSweep*>{first, second}) {}

UltrasoundCalibration::UltrasoundCalibration(const std::vector<UltrasoundSweep*>& sweepList)
  : SweepOptimization(sweepList.empty() ? nullptr : sweepList.front()), sweeps(sweepList) {
  // Makes tipCalibration() and fromTipCalibration() convert, so that sweeps share the matrix to
  // the probe tip. The one to the image centre differs between sweeps with different frame
  // geometries.
  setOptRelativeToProbeTip(true);
  if (sweeps.empty())
    return;
  const SharedImage* current = sweeps.front()->get(-1);
  m_intensityMask =
      std::make_shared<IntensityMask>(current ? current->descriptor().pixelType() : PixelType::UByte, 0.0);
  // The shared zero mask is attached when no sweep is linear and none has a mask yet, so existing
  // masks are not replaced.
  const bool allFanned = std::none_of(sweeps.begin(), sweeps.end(),
                                      [](const UltrasoundSweep* s) { return s->frameGeometry().isLinear(); });
  const bool noneMasked =
      std::all_of(sweeps.begin(), sweeps.end(), [](const UltrasoundSweep* s) { return s->mask(-1) == nullptr; });
  if (allFanned && noneMasked) {
    Log::log(Log::Debug, kCategory, "Intensity masks are attached to sweeps");
    for (UltrasoundSweep* s : sweeps)
      for (int f = 0; f < s->size(); ++f)
        s->setMask(m_intensityMask, f);
  }
  // Reads the tracking stream of each sweep, so the list must hold no null and no untracked sweep.
  // createCompatible() checks this before it constructs.
  defineOriginalState();
}

UltrasoundCalibration::~UltrasoundCalibration() {
  // GL objects belong to the context that made them; release them with one current.
  const bool hasGl = m_framebuffer || m_reconstruction || !m_renderTargets.empty();
  if (hasGl && !GL::ContextManager::hasCurrentContext())
    GL::ContextManager::get().ensureLocalContext();
  m_renderTargets.clear();
  m_reconstruction.reset();
  m_framebuffer.reset();
}

bool UltrasoundCalibration::createCompatible(const DataList& data, Algorithm** out) {
  // The sweeps are compared in pairs or halves, so an odd number of items is turned down.
  if (data.empty() || data.size() % 2 != 0)
    return false;
  if (data.getImages(Data::Kind::ImageSet, Data::Modality::Ultrasound).size() != data.size())
    return false;
  std::vector<UltrasoundSweep*> list;
  for (Data* item : data) {
    auto* sweep = dynamic_cast<UltrasoundSweep*>(item);
    if (!sweep || !sweep->tracking(-1))
      return false;
    list.push_back(sweep);
  }
  // A null out merely asks whether the data fit. Otherwise the caller takes over the new object.
  if (out)
    *out = new UltrasoundCalibration(list);
  return true;
}

UltrasoundSweep* UltrasoundCalibration::sweep(int i) const {
  return i >= 0 && i < numSweeps() ? sweeps[static_cast<size_t>(i)] : nullptr;
}

int UltrasoundCalibration::numMotionPars(int which) const {
  const SweepMotion* m = which != 0 ? secondMotion : motion();
  if (!m)
    return 0;
  std::vector<double> values;
  m->parameters(values);
  return static_cast<int>(values.size());
}

// -- state ----------------------------------------------------------------------------------

void UltrasoundCalibration::defineOriginalState() {
  m_initialCalibrations.clear();
  m_initialSizes.clear();
  m_initialTemporalOffsets.clear();
  for (const UltrasoundSweep* s : sweeps) {
    m_initialCalibrations.push_back(s->tracking(-1)->calibration());
    m_initialSizes.emplace_back(s->sizeX(), s->sizeY());
    m_initialTemporalOffsets.push_back(s->tracking(-1)->temporalOffset());
  }
}

void UltrasoundCalibration::resetToOriginalState() {
  for (size_t i = 0; i < sweeps.size() && i < m_initialCalibrations.size(); ++i) {
    TrackingSequence* tracking = sweeps[i]->tracking(-1);
    tracking->setCalibration(m_initialCalibrations[i]);
    tracking->setTemporalOffset(m_initialTemporalOffsets[i]);
    sweeps[i]->setSize(m_initialSizes[i].x(), m_initialSizes[i].y(), true);
  }
}

void UltrasoundCalibration::setMode(int m) {
  // With two sweeps a mode of 5 becomes 1, and anything below -1 becomes -2, the pose-only mode.
  m_mode = std::min(m, numSweeps() - 1);
  if (m_mode < -1)
    m_mode = -2;
}

void UltrasoundCalibration::setZeroMask(bool zeroMask) {
  m_zeroMask = zeroMask;
  if (!m_renderTargets.empty() && !m_renderTargets.begin()->second.empty() && m_renderTargets.begin()->second.front())
    m_renderTargets.begin()->second.front()->setMask(zeroMask ? m_intensityMask : nullptr);
  m_similarity.reset();
}

namespace {

std::unique_ptr<SimilarityMeasureWrapper> defaultSimilarityMeasure() {
  // The measure starts without images; evaluateSweep() sets both before each comparison.
  auto similarity = std::make_unique<SimilarityMeasureWrapper>(nullptr, nullptr, SimilarityMeasureWrapper::NCC);
  similarity->enableMasks(true, true);
  similarity->setPatchSize(9, 1, 0);
  return similarity;
}

/// Labels and descriptions of the top-level keys, for panels and help texts.
void describeKeys(Properties& p) {
  const std::pair<const char*, const char*> texts[] = {
    {"mode", "label: 'Mode', description: 'which sweeps are compared: -1 all, k only sweep k (a k past the last "
             "sweep is clamped with a warning), -2 the pose-only initialisation'"},
    {"maxFrames", "label: 'Max. frames', description: 'frames compared per sweep, thinned evenly; 0 all'"},
    {"minOverlap", "label: 'Min. overlap [%]', description: 'below this overlap of the compared frames the cost "
                   "fades to 0'"},
    {"multiMode", "label: 'Multi-mode', description: 'with more than two sweeps: 0 Concatenate (each half against "
                  "the other joined), 1 Successive Pairs'"},
    {"zeroMask", "label: 'Zero mask', description: 'leave pixels of value 0 out of the comparison'"},
  };
  for (const auto& [key, attributes] : texts)
    for (const auto& [name, value] : parseAttributeString(attributes))
      p.setParamAttribute(key, name, value);
}

}  // namespace

void UltrasoundCalibration::createSimilarityMeasure() {
  // An existing measure is kept with its settings, so this may be called before each use.
  if (!m_similarity)
    m_similarity = defaultSimilarityMeasure();
}

void UltrasoundCalibration::setSimilarityMeasure(int mode, int patchSize) {
  createSimilarityMeasure();
  m_similarity->setMode(mode);
  // A patch size of 0 keeps the current one.
  if (patchSize != 0)
    m_similarity->setPatchSize(patchSize, 1, 0);
}

std::shared_ptr<Optimizer> UltrasoundCalibration::createDefaultOptimizer() const {
  // The names follow the parameter vector that applyCalibrationLayout() reads: 0 to 5 rigid, 6
  // temporal offset, 7 and 8 image size. A change of order must be made in both places.
  std::vector<std::string> names;
  for (const char* axis : {"X", "Y", "Z"})
    names.push_back(std::string("Translation ") + axis);
  for (const char* axis : {"X", "Y", "Z"})
    names.push_back(std::string("Rotation ") + axis);
  names.insert(names.end(), {"Temporal Offset", "Image Size X", "Image Size Y"});
  auto optimizer = std::make_shared<OptimizerNL>(9, 34, nullptr, names);
  optimizer->setTolerance(0.01);
  std::vector<bool> selection(9, true);
  // A default run moves just the six rigid parameters. Offset and image size stay fixed until a
  // selection frees them.
  selection[6] = selection[7] = selection[8] = false;
  optimizer->setSelection(selection);
  optimizer->setProgress(progress(), "Computing calibration...");
  return optimizer;
}

// -- configuration --------------------------------------------------------------------------

namespace {

/// Reads `key` of `block` into `value` when present. A key that is present but does not read
/// as its type is refused rather than skipped, so a damaged file never runs with settings its
/// author did not write. `where` names the block in the message ("" for the top level).
template <typename T>
void readStrictly(const Properties& block, const std::string& key, T& value, const std::string& where) {
  if (block.hasParam(key) && !block.getParam(key, value))
    throw std::invalid_argument("UltrasoundCalibration: the value of \"" + key + "\"" + where + " cannot be read");
}

void refuse(const std::string& key, const std::string& where, const std::string& problem) {
  throw std::invalid_argument("UltrasoundCalibration: \"" + key + "\"" + where + " " + problem);
}

/// The similarity measure and the optimiser skip values they cannot use; from a file they are
/// errors instead.
void checkSimilarityBlock(const Properties& block) {
  const std::string where = " in block \"SimilarityMeasure\"";
  // Starts with a valid mode, so a block without the key passes the range check below.
  int mode = SimilarityMeasureWrapper::NCC;
  readStrictly(block, "mode", mode, where);
  if (mode < SimilarityMeasureWrapper::SAD || mode > SimilarityMeasureWrapper::LNCC)
    refuse("mode", where, "must be 0 (SAD), 1 (SSD), 2 (NCC) or 3 (LNCC)");
  // These values are read to test their type and then dropped; the measure reads the block again
  // when it is configured.
  int number = 0;
  for (const char* key : {"patchSize", "patchStep", "patchMinPixels"})
    readStrictly(block, key, number, where);
  bool flag = false;
  for (const char* key : {"maskFirst", "maskSecond"})
    readStrictly(block, key, flag, where);
}

void checkOptimizerBlock(const Properties& block) {
  const std::string where = " in block \"Optimizer\"";
  for (const char* key : {"tolerance", "step"}) {
    // The start value passes the check, so an absent key is accepted.
    double value = 1.0;
    readStrictly(block, key, value, where);
    if (!std::isfinite(value) || value < 0.0)
      refuse(key, where, "must be a finite number of at least 0");
  }
  int maxEval = 0;
  readStrictly(block, "maxEval", maxEval, where);
  bool minimize = false;
  readStrictly(block, "minimize", minimize, where);
  std::vector<int> selection;
  readStrictly(block, "selection", selection, where);
  for (const char* key : {"lowerBounds", "upperBounds"}) {
    std::vector<double> bounds;
    readStrictly(block, key, bounds, where);
    // Infinite bounds are let through, as they can stand for an open side. NaN is refused because
    // comparisons with it are false, so it would bound nothing.
    if (std::any_of(bounds.begin(), bounds.end(), [](double b) { return std::isnan(b); }))
      refuse(key, where, "holds a value that is not a number");
  }
}

}  // namespace

void UltrasoundCalibration::configure(const Properties* p) {
  if (!p)
    return;
  // Everything is read and checked before anything is applied: a refused file changes nothing.
  int mode = m_mode, maxFrames = m_maxFrames, minOverlap = m_minOverlap, multiMode = m_multiMode;
  bool zeroMask = m_zeroMask;
  readStrictly(*p, "mode", mode, "");
  readStrictly(*p, "maxFrames", maxFrames, "");
  readStrictly(*p, "minOverlap", minOverlap, "");
  readStrictly(*p, "multiMode", multiMode, "");
  readStrictly(*p, "zeroMask", zeroMask, "");
  const Properties* similarityBlock = p->subProperties("SimilarityMeasure");
  const Properties* optimizerBlock = p->subProperties("Optimizer");
  // Both blocks are checked before the first member is assigned below, as either check can throw.
  if (similarityBlock)
    checkSimilarityBlock(*similarityBlock);
  if (optimizerBlock)
    checkOptimizerBlock(*optimizerBlock);

  m_maxFrames = maxFrames;
  m_minOverlap = minOverlap;
  m_multiMode = multiMode;
  m_zeroMask = zeroMask;
  // A mode past the sweeps would compare nothing; the setter's bounds keep it meaningful.
  if (mode >= numSweeps() || mode < -2)
    Log::warning(kCategory, "Mode " + std::to_string(mode) + " does not name a sweep; using the nearest");
  setMode(mode);
  if (similarityBlock) {
    createSimilarityMeasure();
    m_similarity->configure(similarityBlock);
  }
  if (optimizerBlock) {
    // Created here so that the block has an object to configure; compute() keeps an optimiser that
    // already exists.
    if (!m_optimizer)
      m_optimizer = createDefaultOptimizer();
    m_optimizer->configure(optimizerBlock);
  }
}

void UltrasoundCalibration::configuration(Properties* p) const {
  if (!p)
    return;
  p->setParam("mode", m_mode);
  p->setParam("maxFrames", m_maxFrames);
  p->setParam("minOverlap", m_minOverlap);
  p->setParam("multiMode", m_multiMode);
  p->setParam("zeroMask", m_zeroMask);
  // Before their first use the measure and the optimiser are the defaults a run makes: written
  // as such, so that the blocks show what a file may set.
  Properties* similarity = p->addSubProperties("SimilarityMeasure");
  if (m_similarity)
    m_similarity->configuration(similarity);
  else
    defaultSimilarityMeasure()->configuration(similarity);
  similarity->setAttribute("description", "how a frame is compared with the partner sweep resliced on it "
                                          "(\"mode\" 0 SAD, 1 SSD, 2 NCC, 3 LNCC; patches of LNCC)");
  Properties* optimizer = p->addSubProperties("Optimizer");
  (m_optimizer ? m_optimizer : createDefaultOptimizer())->configuration(optimizer);
  optimizer->setAttribute("description", "the optimiser over the calibration's parameters (\"maxEval\", "
                                         "\"tolerance\", \"step\", bounds, which parameters are free)");
  describeKeys(*p);
}

// -- compute --------------------------------------------------------------------------------

void UltrasoundCalibration::compute() {
  // Failure is set in advance, so that early returns and exceptions leave it in place. A finite
  // result of a run that was not aborted replaces it with Success.
  setStatus(Error);
  if (numSweeps() < 2 || !sweep(0)->tracking(-1)) {
    logError("The calibration needs at least two tracked sweeps.");
    setStatus(IncompleteInput);
    return;
  }
  // Modes from -1 up reslice with OpenGL. The pose-only mode does not, so it also runs where no
  // context can be made.
  if (m_mode >= -1 && !GL::ContextManager::hasCurrentContext() && !GL::ContextManager::get().ensureLocalContext()) {
    logError("The image-based calibration needs an OpenGL context: " + GL::ContextManager::get().errorMessage());
    return;
  }
  if (!m_optimizer)
    m_optimizer = createDefaultOptimizer();
  for (UltrasoundSweep* s : sweeps)
    selectAllWhenNone(*s);
  // evaluate() returns a distance in mode -2 and a similarity otherwise, so the direction is set
  // anew for each run.
  m_optimizer->setMinimize(m_mode < -1);
  m_optimizer->setCostFunction(this);
  // The parameters are offsets from the reference state, so the zero vector stands for the sweeps
  // as they are now.
  std::vector<double> x(static_cast<size_t>(m_optimizer->dimension()), 0.0);
  const Eigen::Matrix4d calibrationBefore = sweep(0)->tracking(-1)->calibration();
  // Must run before the first evaluate(), which applies its parameters relative to the state
  // recorded here.
  defineReferenceState();
  // The base class handles the motion of the first sweep. The second one gets an optimisation
  // object of its own, with its own reference state, which applyMotionLayout() feeds.
  if (secondMotion) {
    if (!m_secondSweepOptimization)
      m_secondSweepOptimization = std::make_unique<SweepOptimization>(sweeps[1]);
    m_secondSweepOptimization->setMotion(secondMotion);
    m_secondSweepOptimization->defineReferenceState();
  }
  try {
    if (m_mode >= -1) {
      ensureGlObjects();
      m_reconstruction->setMode(backwardCompounding ? GlSweepReconstruction::Backward
                                                    : GlSweepReconstruction::Orthogonal);
    }
    const double best = m_optimizer->optimize(x);
    // The result of an aborted run is dropped even when its cost is finite.
    if (std::isfinite(best) && !m_optimizer->wasAborted()) {
      setStatus(Success);
      logResult(calibrationBefore, best);
    } else {
      logError("The optimisation found no finite cost; the sweeps are left at their starting state.");
      // evaluate() changes the sweeps as a side effect, so the last trial is still applied to
      // them. Evaluating the zero vector puts the starting parameters back.
      std::vector<double> zero(x.size(), 0.0);
      evaluate(static_cast<int>(zero.size()), zero.data(), nullptr);
    }
  } catch (const std::exception& e) {
    logError(std::string("The optimisation failed: ") + e.what());
  }
  if (m_mode < -1)
    centerSweeps();
}

void UltrasoundCalibration::logError(const std::string& message) const { Log::error(kCategory, message); }

void UltrasoundCalibration::logResult(const Eigen::Matrix4d& calibrationBefore, double cost) const {
  const Eigen::Matrix4d after = sweep(0)->tracking(-1)->calibration();
  // The pose-only initialisation minimises a distance; the image runs maximise a similarity.
  const std::string costName = m_mode < -1 ? "pose distance" : "similarity (higher is better)";
  Log::info(kCategory, fmt::format("Calibration: {}; final {} {:.6g}; {}", CalibrationReport::describe(after),
                                   costName, cost, CalibrationReport::change(calibrationBefore, after, m_startName)));
}

void UltrasoundCalibration::ensureGlObjects() {
  // Both objects are made on first use and need a current context, so callers make sure of one
  // first.
  if (!m_framebuffer)
    m_framebuffer = std::make_unique<GL::Framebuffer>();
  if (!m_reconstruction) {
    m_reconstruction = std::make_unique<GlSweepReconstruction>();
    m_reconstruction->setMode(GlSweepReconstruction::Orthogonal);
  }
}

// -- evaluation -----------------------------------------------------------------------------

int UltrasoundCalibration::framesPerPass(int maxFrames) {
  // Splits the frames into passes of at most 20, which bounds the number of render targets. A
  // limit of 50 needs three passes by this count and gives 50 / 3 = 16 per pass; 100 gives 20. No
  // limit (0) also gives 20.
  if (maxFrames <= 20)
    return 20;
  return maxFrames / ((maxFrames + 19) / 20);
}

double UltrasoundCalibration::overlapFactor(double averageOverlap, int minOverlap) {
  if (minOverlap < 1)
    return 1.0;
  const double m = minOverlap * 0.01;
  // The ramp is 0.1 wide, but not wider than m, so it does not start below zero overlap: a minimum
  // of 5 % ramps from 0 to 0.05. As minOverlap is at least 1 here, the division below is by at
  // least 0.01.
  const double o = std::min(m, 0.1);
  const double t = (averageOverlap - m + o) / o;
  if (t <= 0.0)
    return 0.0;
  if (t >= 1.0)
    return 1.0;
  // A smooth step from 0 to 1 with flat ends, so the cost has no kink for the optimiser. With a
  // minimum of 50 %, an overlap of 0.4 gives 0, 0.45 gives 0.5 and 0.5 gives 1.
  return t * t * (3.0 - 2.0 * t);
}


double UltrasoundCalibration::evaluate(int n, const double* x, double* /*gradient*/) {
  // Kept for evaluateSweep(), which refreshes the spacing of reused render targets when the vector
  // is long enough to hold an image size.
  m_evaluatedParameters = n;
  if (motion() || secondMotion)
    applyMotionLayout(n, x);
  else
    applyCalibrationLayout(n, x);
  if (m_mode <= -2)
    return geometricCost();
  return similarityCost();
}

void UltrasoundCalibration::applyMotionLayout(int n, const double* x) {
  // The vector holds 6 rigid values, then k of the first motion, m of the second, and the second
  // sweep's deformation. With k = 12 and m = 6 these start at 0, 6, 18 and 24. Each part is
  // applied only if n reaches its end, so a shorter vector leaves the later parts untouched.
  const std::vector<bool> selection = m_optimizer ? m_optimizer->selection() : std::vector<bool>();
  // With all six rigid parameters fixed the registration is not written. The same holds without an
  // optimiser, as the selection is then empty.
  const bool rigidFree = selection.size() >= 6 && std::any_of(selection.begin(), selection.begin() + 6, [](bool b) { return b; });
  if (n >= 6 && rigidFree)
    applyRegistrationPars(x, nullptr);
  const int k = static_cast<int>(refMotionParameters.size());
  if (n >= k + 6)
    applyMotionPars(k, x + 6);
  if (secondMotion && m_secondSweepOptimization) {
    const int m = secondMotion->numberOfParameters();
    if (n >= k + 6 + m)
      m_secondSweepOptimization->applyMotionPars(m, x + k + 6);
    if (n > k + 6 + m)
      m_secondSweepOptimization->applyDeformationPars(n - (k + 6 + m), x + k + 6 + m);
  }
}

void UltrasoundCalibration::applyCalibrationLayout(int n, const double* x) {
  const std::vector<bool> selection = m_optimizer ? m_optimizer->selection() : std::vector<bool>();
  const auto flag = [&](size_t i) { return selection.size() > i && selection[i]; };
  if (n > 0 && !sweeps.empty()) {
    TrackingSequence* tracking = sweeps[0]->tracking(-1);
    // Up to three setters run below. Blocking the signal lets listeners see one change with all
    // the values in place instead of several partial ones.
    tracking->signalTrackingChanged.block();
    bool changed = false;
    if (n >= 6) {
      const bool rigidFree = selection.size() >= 6 && (flag(0) || flag(1) || flag(2) || flag(3) || flag(4) || flag(5));
      if (rigidFree) {
        applyCalibrationPars(x);
        changed = true;
      }
      if (n > 6) {
        if (flag(6)) {
          applyTemporalOffsetPar(x + 6, 0.1);
          changed = true;
        }
        if (n >= 9 && selection.size() >= 9 && (flag(7) || flag(8))) {
          applyImageSizePars(x + 7, 1.0);
          changed = true;
        }
      }
    }
    tracking->signalTrackingChanged.unblock();
    // Emitted after unblocking, and just when a parameter group was written.
    if (changed)
      tracking->emitTrackingChanged();
  }
  // Without a selection both values are passed on. With one, a value goes to the other sweeps only
  // if it is being optimised, so that a fixed offset or size keeps each sweep's own value.
  bool imageSize = true, temporal = true;
  if (m_optimizer && !selection.empty()) {
    if (selection.size() < 7)
      imageSize = temporal = false;
    else {
      temporal = flag(6);
      imageSize = flag(7) || flag(8);
    }
  }
  // Also runs for n = 0, as in a preview, so the partners have the first sweep's calibration
  // before they are resliced.
  transferCalibrationToOtherSweeps(0, imageSize, temporal);
}

Eigen::Matrix4d UltrasoundCalibration::tipCalibration(const UltrasoundSweep& s, const Eigen::Matrix4d& calibration) const {
  // With the option off, this method and fromTipCalibration() pass the matrix through, so callers
  // need not tell the two cases apart.
  return optRelativeToProbeTip() ? Eigen::Matrix4d(calibration * probeTipTransformation(s)) : calibration;
}

Eigen::Matrix4d UltrasoundCalibration::fromTipCalibration(const UltrasoundSweep& s, const Eigen::Matrix4d& tip) const {
  return optRelativeToProbeTip() ? Eigen::Matrix4d(tip * probeTipTransformation(s).inverse()) : tip;
}

void UltrasoundCalibration::transferCalibrationToOtherSweeps(int index, bool imageSize, bool temporalOffset) {
  if (index < 0 || index >= numSweeps())
    return;
  const UltrasoundSweep& source = *sweeps[static_cast<size_t>(index)];
  const Eigen::Vector2d& initial = m_initialSizes[static_cast<size_t>(index)];
  // The scale is taken against the initial size, not the current one, so repeated evaluations do
  // not multiply up. A source that grew from 40 to 44 gives 1.1, and a sweep that started at 60 is
  // set to 66 each time.
  const double a = source.sizeX() / initial.x();
  const double b = source.sizeY() / initial.y();
  const Eigen::Matrix4d tip = tipCalibration(source, source.tracking(-1)->calibration());
  const double offset = source.tracking(-1)->temporalOffset();
  for (int i = 0; i < numSweeps(); ++i) {
    if (i == index)
      continue;
    UltrasoundSweep& other = *sweeps[static_cast<size_t>(i)];
    TrackingSequence* tracking = other.tracking(-1);
    tracking->signalTrackingChanged.block();
    // An initial size of 0 makes the scale infinite or NaN; the sizes are then left alone.
    if (imageSize && std::isfinite(a) && std::isfinite(b))
      other.setSize(a * m_initialSizes[static_cast<size_t>(i)].x(), b * m_initialSizes[static_cast<size_t>(i)].y(), false);
    tracking->setCalibration(fromTipCalibration(other, tip));
    if (temporalOffset)
      tracking->setTemporalOffset(offset);
    tracking->signalTrackingChanged.unblock();
    tracking->emitTrackingChanged();
  }
}

double UltrasoundCalibration::similarityCost() {
  const int perPass = framesPerPass(m_maxFrames);
  if (sweeps.empty()) {
    averageOverlap = 0.0;
    return 0.0;
  }
  // previewImage() gets here without passing through compute(), so the context is checked again.
  if (!GL::ContextManager::hasCurrentContext() && !GL::ContextManager::get().ensureLocalContext())
    throw std::runtime_error("no OpenGL context for reslicing: " + GL::ContextManager::get().errorMessage());
  ensureGlObjects();
  // Each frame counts by the share of its pixels that was compared. Values 0.8 and 0.4 with
  // weights 0.5 and 0.1 give 0.44 / 0.6 = 0.73, and the average overlap is 0.6 / 2 = 0.3.
  double weightedSum = 0.0, weightSum = 0.0;
  int frames = 0;
  for (int i = 0; i < std::max(numSweeps(), 1); ++i) {
    // Mode -1 lets each sweep take its turn as the compared one; a mode of 0 or more keeps the
    // sweep of that index.
    if (m_mode != -1 && m_mode != i)
      continue;
    if (!evaluateSweep(i, perPass, weightedSum, weightSum, frames))
      return 0.0;
  }
  double result = 0.0;
  if (weightSum > 0.0) {
    result = weightedSum / weightSum;
    averageOverlap = weightSum / frames;
    result *= overlapFactor(averageOverlap, m_minOverlap);
  } else
    averageOverlap = 0.0;
  // A preview compares nothing, so its frame count must not replace that of the last real
  // evaluation.
  if (!m_previewMode)
    m_frameCount = frames;
  return result;
}

bool UltrasoundCalibration::evaluateSweep(int i, int perPass, double& weightedSum, double& weightSum, int& frames) {
  UltrasoundSweep& current = *sweeps[static_cast<size_t>(i)];
  const int count = numSweeps();
  std::vector<UltrasoundSweep*> partners;
  if (count == 2 || m_multiMode != 0) {
    // Pairs (0, 1), (2, 3), ...; with an odd count the last sweep pairs with its predecessor.
    int partner = (i % 2 == 1) ? i - 1 : i + 1;
    // With three sweeps, sweep 2 would ask for sweep 3 and takes sweep 1 instead. A single sweep
    // ends at -1 and is passed over below, adding nothing to the sums.
    if (partner >= count)
      partner = i - 1;
    if (partner < 0)
      return true;
    partners.push_back(sweeps[static_cast<size_t>(partner)]);
  } else {
    // Each half is compared with the other. With four sweeps, 0 and 1 face 2 and 3 joined, and 2
    // and 3 face 0 and 1 joined.
    const int h = count / 2;
      const int first = i < h ? h : 0;
    for (int k = first; k < first + h; ++k)
      partners.push_back(sweeps[static_cast<size_t>(k)]);
    if (partners.empty()) {
      Log::error(kCategory, "Second sweep is empty in Concatenate mode");
      return false;
    }
  }

  GlImage* img = current.gl(0);
  if (!img)
    return true;
  std::shared_ptr<IntensityMask> mask =
      m_zeroMask ? std::make_shared<IntensityMask>(img->type(), 0.0) : std::shared_ptr<IntensityMask>();
  // Targets are kept per image size, so sweeps of different sizes do not force each other's
  // textures to be made anew at each evaluation.
  auto& targets = m_renderTargets[{img->width(), img->height()}];
  targets.resize(static_cast<size_t>(perPass));
  for (auto& target : targets) {
    // The measure may still refer to a target that was just renewed, so its second image is
    // cleared. A target that could be reused needs at most the new spacing.
    if (GlImage::makeCompatible(*img, target, 0, false)) {
      if (m_similarity)
        m_similarity->setSecondImage(nullptr);
      target->setMask(mask);
    } else if (m_evaluatedParameters >= 8)
      target->setSpacing(img->spacing(), true);
  }
  const Eigen::Vector3d extent = img->descriptor().extent();
  // Half extents, as the frame's coordinates have their origin in the image centre.
  const double hx = extent.x() / 2, hy = extent.y() / 2;
  const ImageDescriptor& targetDescriptor = targets.front()->descriptor();
  // Counts the samples of a whole target, so that a weight of 1 below means that the full frame
  // was compared.
  const double total = static_cast<double>(targetDescriptor.width()) * targetDescriptor.height() *
                       targetDescriptor.slices() * targetDescriptor.channels();
  createSimilarityMeasure();

  Selection selection;
  // A preview renders the frame in focus, or frame 0 when the focus is negative.
  if (m_previewMode)
    selection.setSingle(std::max(0, current.focus()));
  else {
    selection = current.selection();
    if (m_maxFrames > 0 && selection.size() > 0) {
      const int firstSelected = selection.firstSelected();
      const int last = selection.range() - 1;
      // Raising the skip thins the frames over the whole range instead of cutting off its end. The
      // count may land below the limit: every second of 100 frames is 50, even when 60 are
      // allowed.
      while (selection.size() > m_maxFrames)
        selection.setFirstLastSkip(firstSelected, last, selection.skip() + 1);
    }
  }
  std::vector<int> compared;
  for (int f = 0; f < current.size(); ++f)
    if (selection.isSelected(f))
      compared.push_back(f);

  if (count == 2 || m_multiMode != 0) {
    // The partner is resliced from all its frames, whatever its own selection. That selection
    // matters when the partner is the compared sweep itself.
    Selection all;
    all.setAll(partners.front()->size());
    m_reconstruction->setSweep(partners.front(), &all);
  } else
    m_reconstruction->setSweeps(std::vector<const UltrasoundSweep*>(partners.begin(), partners.end()));
  // The guard must live until the method returns, as it holds the framebuffer binding for the
  // whole loop.
  GL::StateGuard binding = m_framebuffer->guardedBind();
  m_framebuffer->attach(targets[0]->gl()->texture(), 0);
  m_framebuffer->setDrawBuffers();
  const std::array<GLfloat, 4> clear{0, 0, 0, 0};
  // A batch is rendered first and compared afterwards, and the same targets then serve the next
  // batch. With 16 per pass, 50 frames run as 16, 16, 16 and 2.
  for (size_t start = 0; start < compared.size(); start += static_cast<size_t>(perPass)) {
    const size_t end = std::min(compared.size(), start + static_cast<size_t>(perPass));
    glViewport(0, 0, img->width(), img->height());
    for (size_t j = 0; j < end - start; ++j) {
      const Eigen::Matrix4d pose = current.matrix(compared[start + j]);
      // The inverse pose brings world points into the frame's own coordinates, and the window
      // spans the frame's extent. A target pixel therefore covers the same place as the frame
      // pixel it is compared with.
      GL::ViewState view(GL::createOrtho(-hx, hx, -hy, hy, -1, 1), pose.inverse());
      view.setViewport(0, 0, img->width(), img->height());
      m_framebuffer->attach(targets[j]->gl()->texture(), 0);
      // The target still holds the slice of an earlier pass. Clearing it leaves 0 where the
      // partner has no data, which the zero mask then keeps out of the comparison.
      glClearBufferfv(GL_COLOR, 0, clear.data());
      m_reconstruction->renderSlice(view, Slice(pose, hx, hy));
      // Rendering wrote to the texture directly, so the image has to be told that its GL side
      // changed before the measure reads it.
      targets[j]->setDirtyGl();
    }
    if (!m_previewMode)
      for (size_t j = 0; j < end - start; ++j) {
        m_similarity->setFirstImage(current.get(compared[start + j]));
        m_similarity->setSecondImage(targets[j].get());
        const SimilarityMeasureWrapper::Result r = m_similarity->compute();
        // With 30000 of 100000 samples compared, the frame weighs 0.3.
        const double w = static_cast<double>(r.pixels) / total;
        weightedSum += r.value * w;
        weightSum += w;
      }
    frames += static_cast<int>(end - start);
  }
  // Leaves no render target attached to the framebuffer between calls.
  m_framebuffer->detachAll();
  return true;
}

SharedImage* UltrasoundCalibration::previewImage(int m) {
  m_previewMode = true;
  const int previous = m_mode;
  m_mode = m;
  // Exceptions are caught here so that the mode and the preview flag below are put back in either
  // case.
  try {
    evaluate(0, nullptr, nullptr);
  } catch (const std::exception& e) {
    logError(std::string("The preview could not be made: ") + e.what());
  }
  m_mode = previous;
  m_previewMode = false;
  if (m_renderTargets.empty() || m_renderTargets.begin()->second.empty())
    return nullptr;
  // The image stays owned by m_renderTargets, and a later evaluation can render over it.
  return m_renderTargets.begin()->second.front().get();
}

// -- checks on the poses of the first two sweeps ---------------------------------------------

double UltrasoundCalibration::geometricCost() const {
  if (numSweeps() < 2 || sweeps[0]->size() == 0 || sweeps[1]->size() == 0)
    return 0.0;
  const UltrasoundSweep& s0 = *sweeps[0];
  const UltrasoundSweep& s1 = *sweeps[1];
  // Half the image height serves both to reach the top edge of a frame, at y = -h, and to scale
  // the direction terms below to a length.
  const double h = s0.sizeY() / 2;
  // The middle frames stand for the position of each sweep, the first and last ones for its
  // travel.
  const Eigen::Matrix4d a = s0.matrix(s0.size() / 2), b = s1.matrix(s1.size() / 2);
  const Eigen::Matrix4d f0 = s0.matrix(0), e0 = s0.matrix(s0.size() - 1);
  const Eigen::Matrix4d f1 = s1.matrix(0), e1 = s1.matrix(s1.size() - 1);
  const auto t = [](const Eigen::Matrix4d& m) { return Eigen::Vector3d(m.topRightCorner<3, 1>()); };
  // The first two terms draw the centres and the top edge points of the middle frames together.
  const double d1 = (t(a) - t(b)).norm();
  const double d2 = (transformed(a, 0, -h, 0) - transformed(b, 0, -h, 0)).norm();
  // These two terms penalise how far the top edge point moves between the first and last frame of
  // one sweep, at five times the weight.
  const double d3 = 5 * (transformed(e0, 0, -h, 0) - transformed(f0, 0, -h, 0)).norm();
  const double d4 = 5 * (transformed(e1, 0, -h, 0) - transformed(f1, 0, -h, 0)).norm();
  const Eigen::Vector3d bx = transformed(b, h, 0, 0);
  // With coinciding centres this vanishes when the x axis of b lies along the z axis of a, so that
  // the frames cross at right angles. The minimum over both signs accepts either sense.
  const double d5 = std::min((transformed(a, 0, 0, -h) - bx).norm(), (transformed(a, 0, 0, h) - bx).norm());
  Eigen::Vector3d u0 = t(e0) - t(f0), u1 = t(e1) - t(f1);
  const double l0 = u0.norm(), l1 = u1.norm();
  // Used when the image centre of a sweep does not move from first to last frame, as there is then
  // no direction to compare.
  double o = h;
  const auto vanishing = [](const Eigen::Vector3d& u) { return u.cwiseAbs().maxCoeff() <= 1e-12; };
  if (!vanishing(u0) && !vanishing(u1)) {
    if (u0.squaredNorm() > 0)
      u0 /= l0;
    if (u1.squaredNorm() > 0)
      u1 /= l1;
    const Eigen::Vector3d za = a.block<3, 1>(0, 2), zb = b.block<3, 1>(0, 2);
    // The three parts vanish when the travel directions are perpendicular and each sweep moves
    // along the z axis of its own middle frame. Travel against that axis costs up to 2 * h per
    // sweep.
    o = h * std::abs(u0.dot(u1)) + h * (1 - u0.dot(za)) + h * (1 - u1.dot(zb));
  }
  // The travel of each sweep is held against the image width of the other: a travel of 40 against
  // a width of 45 adds 5 to the sum.
  const double lengths = std::abs(l0 - s1.sizeX()) + std::abs(l1 - s0.sizeX());
  return (d1 + d2 + d3 + d4 + d5 + o + lengths) / 6;
}

void UltrasoundCalibration::centerSweeps() {
  if (numSweeps() < 2)
    return;
  Eigen::Matrix4d r = sweeps[0]->registration();
  // The registrations are made equal before the centres are read, so that both centres refer to
  // the same frame.
  if (sweeps[1]->registration() != r)
    sweeps[1]->setRegistration(r);
  const Eigen::Vector3d c0 = sweeps[0]->tracking(-1)->center();
  const Eigen::Vector3d c1 = sweeps[1]->tracking(-1)->center();
  // Moves the midpoint of the two centres to the origin: centres at x = 10 and x = 30 give a shift
  // of -20.
  r.topRightCorner<3, 1>() -= (c0 + c1) / 2;
  for (UltrasoundSweep* s : sweeps)
    s->setRegistration(r);
  // The registrations have changed, so later parameters must be relative to the new ones.
  defineReferenceState();
}

int UltrasoundCalibration::solvability(double threshold, int samples) const {
  if (numSweeps() < 2)
    return 2;
  const auto blocks = [](const UltrasoundSweep& s, int samples) {
    std::vector<Eigen::MatrixXd> list;
    const TrackingSequence& tracking = *s.tracking(-1);
    // The smaller count keeps each index valid for the sweep and for its tracking stream.
    for (int i : sampledFrames(std::min(s.size(), tracking.size()), samples)) {
      const Eigen::Matrix4d raw = tracking.rawMatrix(i);
      // Applied to the stacked columns of a 3 x 4 matrix X, this 12 x 12 block gives R * X *
      // raw^-1, with R the rotation part of raw.
      list.push_back(kroneckerProduct(raw.inverse().transpose(), raw.topLeftCorner<3, 3>()));
    }
    return list;
  };
  const std::vector<Eigen::MatrixXd> k0 = blocks(*sweeps[0], samples), k1 = blocks(*sweeps[1], samples);
  if (k0.empty() || k1.empty())
    return 2;
  // Each pair of frames adds 12 equations for the 12 entries of X; 10 frames from each sweep make
  // 1200 rows. The difference of two blocks is zero for an X that both poses treat alike.
  Eigen::MatrixXd system(static_cast<Eigen::Index>(12 * k0.size() * k1.size()), 12);
  Eigen::Index row = 0;
  for (const Eigen::MatrixXd& a : k0)
    for (const Eigen::MatrixXd& b : k1) {
      system.middleRows(row, 12) = a - b;
      row += 12;
    }
  const Eigen::VectorXd sigma = Math::singularValueDecomposition(system).singularValues;
  Log::log(Log::Debug, "", fmt::format("Singular values: {}", fmt::join(sigma.begin(), sigma.end(), " ")));
  // The singular values are in descending order. Two below the threshold mean at least two
  // undetermined directions and give 2, as does too little input. A single one gives 1, and none
  // gives 0.
  if (sigma.size() < 12 || sigma[10] < threshold)
    return 2;
  return sigma[11] < threshold ? 1 : 0;
}

std::pair<std::vector<double>, std::vector<double>> UltrasoundCalibration::computeFlipVector(int samples) const {
  std::pair<std::vector<double>, std::vector<double>> result{std::vector<double>(9, 0.0), {}};
  if (numSweeps() < 2)
    return result;
  const UltrasoundSweep& s0 = *sweeps[0];
  const UltrasoundSweep& s1 = *sweeps[1];
  // A frame's rotation is that of the tracker times that of the calibration, so multiplying by
  // this inverse leaves the tracker's part.
  const Eigen::Matrix3d q = s0.tracking(-1)->calibration().topLeftCorner<3, 3>().inverse();
  // The fixed seed makes repeated calls on the same sweeps pick the same points.
  Random::Generator random(1234);
  std::vector<int> partners = sampledFrames(s1.size(), samples);
  std::vector<Eigen::Vector2d> points0, points1;
  std::vector<Eigen::Matrix3d> rotations0, rotations1;
  for (int f : sampledFrames(s0.size(), samples)) {
    const Eigen::Matrix4d m0 = s0.matrix(f), m0Inverse = m0.inverse();
    // The third row of the inverse pose gives the z coordinate of a world point in the frame, so
    // setting it to 0 describes the image plane.
    const Geometry::Plane p0 = Geometry::Plane::fromComputerVisionNormalForm(m0Inverse.row(2).transpose());
    // Shuffles the partners afresh for each frame, so that the first one that cuts it is a random
    // choice.
    for (size_t i = 1; i < partners.size(); ++i) {
      const size_t k = static_cast<size_t>(random.next() % (i + 1));
      if (k != i)
        std::swap(partners[i], partners[k]);
    }
    for (int g : partners) {
      const Eigen::Matrix4d m1 = s1.matrix(g), m1Inverse = m1.inverse();
      const Geometry::Plane p1 = Geometry::Plane::fromComputerVisionNormalForm(m1Inverse.row(2).transpose());
      const Geometry::PlaneIntersection cut = Geometry::intersection(p0, p1);
      // Parallel or coinciding planes have no single line in common, so the next partner is tried.
      if (cut.kind != Geometry::PlaneIntersection::LineOfIntersection)
        continue;
      // A random place on the line varies the image coordinates between samples. The point lies on
      // both planes but may fall outside the images.
      const Eigen::Vector3d x = cut.line->point + random.getUniformReal(-100.0, 100.0) * cut.line->direction;
      // The third coordinate is zero on the image plane and can be dropped.
      points0.push_back(Math::transformPointAffine(m0Inverse, x).head<2>());
      points1.push_back(Math::transformPointAffine(m1Inverse, x).head<2>());
      rotations0.push_back(m0.topLeftCorner<3, 3>() * q);
      rotations1.push_back(m1.topLeftCorner<3, 3>() * q);
      // One point per frame of the first sweep is enough; a frame that no partner cuts adds none.
      break;
    }
  }
  const Eigen::Index n = static_cast<Eigen::Index>(points0.size());
  Log::log(Log::Trace, "", "Using " + std::to_string(n) + " points");
  // Fewer than three points leave the nine unknowns underdetermined: no flip vector.
  if (n < 3)
    return result;
  Eigen::MatrixXd system(3 * n, 9);
  for (Eigen::Index k = 0; k < n; ++k) {
    const auto i = static_cast<size_t>(k);
    const Eigen::Matrix3d& r0 = rotations0[i];
    const Eigen::Matrix3d& r1 = rotations1[i];
    // The nine unknowns are changes of the calibration's x column, y column and translation. Each
    // point gives three equations, which say that such a change moves it equally as seen from both
    // frames.
    system.block<3, 3>(3 * k, 0) = points0[i].x() * r0 - points1[i].x() * r1;
    system.block<3, 3>(3 * k, 3) = points0[i].y() * r0 - points1[i].y() * r1;
    system.block<3, 3>(3 * k, 6) = r0 - r1;
  }
  const Math::SingularValueDecomposition svd = Math::singularValueDecomposition(system);
  // The right singular vector of the smallest singular value: of all unit vectors it leaves the
  // smallest residual in the system.
  const Eigen::VectorXd v = svd.v.col(8);
  Eigen::VectorXd sigma = svd.singularValues;
  // Scaled to a largest value of 1 when that value was above 1, and left as they are otherwise.
  if (sigma.size() > 0 && sigma[0] > 1)
    sigma /= sigma[0];
  result.first.assign(v.data(), v.data() + 9);
  result.second.assign(sigma.data(), sigma.data() + sigma.size());
  return result;
}

std::optional<Eigen::Matrix4d> UltrasoundCalibration::flippedCalibration(const Eigen::Matrix4d& calibration,
                                                                         const std::vector<double>& flipVector) {
  if (flipVector.size() != 9)
    return std::nullopt;
  const Eigen::Vector3d a(flipVector[0], flipVector[1], flipVector[2]);
  const Eigen::Vector3d b(flipVector[3], flipVector[4], flipVector[5]);
  const Eigen::Vector3d c(flipVector[6], flipVector[7], flipVector[8]);
  // Without a change of either axis the division below would be by zero. This also catches the
  // zero vector that computeFlipVector() returns when it finds no solution.
  if (a.squaredNorm() == 0.0 && b.squaredNorm() == 0.0)
    return std::nullopt;
  Eigen::Matrix4d result = calibration;
  Eigen::Vector3d x = calibration.block<3, 1>(0, 0), y = calibration.block<3, 1>(0, 1), p = calibration.block<3, 1>(0, 3);
  // The factor mirrors the axis at the plane perpendicular to its change, which keeps its length.
  // For x = (1, 0, 0) and a = (0.5, 0, 0) it is -2 * 0.5 / 0.25 = -4, and x becomes (-1, 0, 0).
  // The longer of the two changes is used, as a tiny divisor would blow up rounding errors.
  const double lambda = a.norm() > b.norm() ? -2 * x.dot(a) / a.squaredNorm() : -2 * y.dot(b) / b.squaredNorm();
  x += lambda * a;
  y += lambda * b;
  // The translation takes the same factor, because a, b and c are parts of one solution and hold
  // just in this ratio.
  p += lambda * c;
  result.block<3, 1>(0, 0) = x;
  result.block<3, 1>(0, 1) = y;
  // The z axis is rebuilt from the new x and y, so the result stays right-handed.
  result.block<3, 1>(0, 2) = x.cross(y);
  result.block<3, 1>(0, 3) = p;
  if (!result.allFinite())
    return std::nullopt;
  return result;
}

void UltrasoundCalibration::flip(int samples) {
  if (numSweeps() < 1)
    return;
  const std::optional<Eigen::Matrix4d> calibration =
      flippedCalibration(sweeps[0]->tracking(-1)->calibration(), computeFlipVector(samples).first);
  if (!calibration) {
    Log::warning(kCategory, "The calibration was not flipped: the sweeps give no finite flip direction.");
    return;
  }
  // The flipped matrix goes to each sweep by way of the probe tip, so that different frame
  // geometries are respected. For the first sweep the way there and back gives the flipped matrix
  // again.
  const Eigen::Matrix4d tip = tipCalibration(*sweeps[0], *calibration);
  for (UltrasoundSweep* s : sweeps)
    s->tracking(-1)->setCalibration(fromTipCalibration(*s, tip));
}

std::string UltrasoundCalibration::inputsChanged() const {
  return "the sweeps' probe calibration";
}

}  // namespace Velkaron::US
