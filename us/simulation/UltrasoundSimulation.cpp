/*
 * Renders simulated ultrasound from a volume, either one frame at a time or a whole sweep. The
 * constructor binds a GlUltrasoundSimulation to the given sweep or, without one, to an internal
 * sweep of a single frame whose pose and spacing follow m_currentSlice. compute() renders the
 * focus frame and keeps a pointer to the simulation's image, or runs computeSweep(), which steps
 * the focus through the sweep and collects 8-bit copies. takeOutput() then hands over what the
 * last compute() left. Rendering needs a current GL context, so both paths ensure one first.
 */
#include "us/simulation/UltrasoundSimulation.h"

#include "sdk/core/Log.h"
#include "sdk/core/ParameterDeclaration.h"
#include "sdk/core/Properties.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/GlImage.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/simulation/GlUltrasoundSimulation.h"
#include "us/simulation/SyntheticUltrasoundSweepAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace Velkaron::US {

namespace {

constexpr const char* kUltrasoundSimulationCategory = "UltrasoundSimulation";
// Pixels per side of the free frame; its spacing is derived from this and the slice's size.
constexpr int kFreeFrameSize = 480;

/// A simulated float image (0..1) as the 8-bit frame of a sweep.
std::shared_ptr<SharedImage> asUltrasoundFrame(const SharedImage& image) {
  const MemImage& values = *image.mem();
  auto frame = MemImage::create(ImageDescriptor(PixelType::UByte, values.width(), values.height(), 1, 1));
  frame->setSpacing(values.descriptor().spacing(), values.descriptor().isMetric());
  auto* out = static_cast<uint8_t*>(frame->data());
  for (int y = 0; y < values.height(); ++y)
    for (int x = 0; x < values.width(); ++x) {
      // Values are clamped before scaling, so 0.5 becomes 128 (127.5 rounded) and 1.7 becomes 255.
      // NaN and both infinities become 0, as converting them to an integer would give no
      // meaningful value.
      const double v = values.valueAsDouble(x, y, 0, 0);
      *out++ = static_cast<uint8_t>(std::isfinite(v) ? std::lround(std::clamp(v, 0.0, 1.0) * 255.0) : 0);
    }
  return std::make_shared<SharedImage>(std::move(frame));
}

/// Writes `key` declared as a fraction, so that hosts refuse other values before a run.
void writeFraction(Properties& p, const char* key, float value, const char* label, const char* description) {
  p.setParam(key, value);
  p.setParamAttributes(key, {{"min", "0"}, {"max", "1"}, {"label", label}, {"description", description}});
}

}  // namespace

bool UltrasoundSimulation::createCompatible(const DataList& data, Algorithm** out) {
  if (data.size() < 1 || data.size() > 2)
    return false;
  auto* volume = dynamic_cast<SharedImageSet*>(data[0]);
  if (!volume || volume->kind() != Data::Kind::Volume)
    return false;
  UltrasoundSweep* sweep = nullptr;
  if (data.size() == 2) {
    sweep = dynamic_cast<UltrasoundSweep*>(data[1]);
    if (!sweep || sweep->modality() != Data::Modality::Ultrasound)
      return false;
  }
  // A null `out` makes this a pure compatibility test that creates nothing.
  if (out)
    *out = new UltrasoundSimulation(volume, sweep, nullptr);
  return true;
}

UltrasoundSimulation::UltrasoundSimulation(SharedImageSet* volume, UltrasoundSweep* sweep, SharedImageSet* mask)
  : m_volume(volume), m_sweep(sweep), m_mask(mask), m_singleFrameSweep(std::make_unique<UltrasoundSweep>()) {
  // The two branches set the mode for later calls: m_syntheticAlgorithm exists only when no sweep
  // was given, and computeSweep() builds its own sweep in that case.
  if (m_sweep) {
    m_currentSlice = Slice(Eigen::Matrix4d::Identity(), m_sweep->sizeX() / 2, m_sweep->sizeY() / 2);
    m_simulation = std::make_unique<GlUltrasoundSimulation>(m_volume, m_sweep, m_mask);
  } else {
    m_syntheticAlgorithm = std::make_unique<SyntheticUltrasoundSweepAlgorithm>(m_volume);
    auto geometry = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image);
    ImageDescriptor frameDescriptor(PixelType::UByte, 50, 80, 1, 1);
    frameDescriptor.setSpacing(Eigen::Vector3d::Ones(), true);
    FrameGeometryUtils::initialize(*geometry, frameDescriptor);
    // The half sizes 25 and 40 match the 50 x 80 descriptor at spacing 1 that the fan geometry was
    // initialized with. The pose starts at the volume's, or at identity without a volume.
    m_currentSlice = Slice(m_volume ? m_volume->matrix() : Eigen::Matrix4d::Identity(), 25, 40);
    auto frame = MemImage::create(ImageDescriptor(PixelType::UByte, kFreeFrameSize, kFreeFrameSize, 1, 1));
    // The spacing spreads the slice's full extent over the pixels: 50 / 480 is about 0.104 across
    // and 80 / 480 about 0.167 down.
    frame->setSpacing(Eigen::Vector3d(2.0 * 25 / kFreeFrameSize, 2.0 * 40 / kFreeFrameSize, 1), true);
    m_singleFrameSweep->add(std::make_shared<SharedImage>(std::move(frame)));
    m_singleFrameSweep->setFrameGeometry(std::move(geometry));
    // The simulation renders the focus frame, so the only frame has to be selected and focused.
    Selection focus = Selection::fromAll(1);
    focus.setFocus(0);
    m_singleFrameSweep->setSelection(focus);
    m_simulation = std::make_unique<GlUltrasoundSimulation>(m_volume, m_singleFrameSweep.get(), m_mask);
  }
  // This dereferences m_simulation, so it has to follow both branches.
  applyConstructionSettings();
}

UltrasoundSimulation::~UltrasoundSimulation() = default;

// Puts a newly created simulation into single-frame simulation mode and copies the attenuation,
// gain and noise members into it. The constructor and computeSweep() both call it after creating
// one, so these settings carry over to the replacement.
void UltrasoundSimulation::applyConstructionSettings() {
  GlUltrasoundSimulation& s = *m_simulation;
  s.setDownsampling(1);
  s.simulationMode = true;
  s.multiFrame = false;
  s.setAttenuation(m_attenuation);
  s.gain = m_gain;
  s.noiseAmp = m_noiseStrength;
  s.noiseSize = m_noiseSize;
}

void UltrasoundSimulation::configure(const Properties* p) {
  if (!p)
    return;
  // The fractions the panel's sliders show; a value that is no number or lies outside 0..1
  // (a damaged workspace) is refused with its key, the setting keeps its value.
  const auto readFraction = [p](const char* key, float& member) {
    // Reading into a copy keeps the member untouched until the value has passed the check.
    float value = member;
    if (!p->getParam(key, value))
      return;
    if (std::isfinite(value) && value >= 0.0f && value <= 1.0f)
      member = value;
    else
      Log::error(kUltrasoundSimulationCategory,
                 fmt::format("Ignoring \"{}\" = {}: it takes a fraction from 0 to 1", key, value));
  };
  readFraction("attenuation", m_attenuation);
  readFraction("gain", m_gain);
  readFraction("noiseStrength", m_noiseStrength);
  readFraction("noiseSize", m_noiseSize);
  readFraction("maskSuppressionFactor", m_maskSuppressionFactor);
  p->getParam("simulateSweep", m_simulateSweep);
  if (m_syntheticAlgorithm)
    if (const Properties* block = p->subProperties("SyntheticUltrasoundSweepAlgorithm"))
      m_syntheticAlgorithm->configure(block);
}

void UltrasoundSimulation::configuration(Properties* p) const {
  if (!p)
    return;
  writeFraction(*p, "attenuation", m_attenuation, "Attenuation", "how fast the echoes fade with depth");
  writeFraction(*p, "gain", m_gain, "Gain", "brightness of the simulated image");
  writeFraction(*p, "noiseStrength", m_noiseStrength, "Noise strength", "how strong the speckle is");
  writeFraction(*p, "noiseSize", m_noiseSize, "Noise size", "grain size of the speckle");
  // Without a mask the factor has no use, so it is left out here; declareConfigureOnly() still
  // declares it.
  if (m_mask)
    writeMaskSuppression(*p);
  p->setParam("simulateSweep", m_simulateSweep);
  p->setParamAttributes("simulateSweep",
                        {{"label", "Simulate Sweep"},
                         {"description", "simulate every frame of the sweep (or of the sweep along the splines "
                                         "without one) into a new sweep, instead of the focus frame"}});
  if (m_syntheticAlgorithm) {
    Properties* sweepBlock = p->addSubProperties("SyntheticUltrasoundSweepAlgorithm");
    sweepBlock->setAttribute("description", SyntheticUltrasoundSweepAlgorithm::blockDescription);
    m_syntheticAlgorithm->configuration(sweepBlock);
  }
}

void UltrasoundSimulation::declareConfigureOnly(Properties& declarations) const {
  writeMaskSuppression(declarations);
  if (m_syntheticAlgorithm)
    addDeclarations(declareBlock(declarations, "SyntheticUltrasoundSweepAlgorithm", ""),
                    m_syntheticAlgorithm->declarations());
}

void UltrasoundSimulation::writeMaskSuppression(Properties& p) const {
  writeFraction(p, "maskSuppressionFactor", m_maskSuppressionFactor, "Mask suppression",
                "how much the echoes outside the mask are damped");
}

// Stores the values and passes them to the live simulation at once, so the next compute() uses
// them. The 0 to 1 check is in configure(), not here; the mask suppression factor goes into the
// simulation's bloodSuppression.
void UltrasoundSimulation::setParameters(float attenuation, float gain, float noiseStrength, float noiseSize,
                                         float maskSuppressionFactor, int gradientHalfKernel) {
  m_attenuation = attenuation;
  m_gain = gain;
  m_noiseStrength = noiseStrength;
  m_noiseSize = noiseSize;
  m_maskSuppressionFactor = maskSuppressionFactor;
  m_gradientHalfKernel = gradientHalfKernel;
  GlUltrasoundSimulation& s = *m_simulation;
  s.setAttenuation(attenuation);
  s.gain = gain;
  s.noiseAmp = noiseStrength;
  s.noiseSize = noiseSize;
  s.bloodSuppression = maskSuppressionFactor;
  s.gradientHalfKernelSize = gradientHalfKernel;
}

void UltrasoundSimulation::parameters(float& attenuation, float& gain, float& noiseStrength, float& noiseSize) const {
  attenuation = m_attenuation;
  gain = m_gain;
  noiseStrength = m_noiseStrength;
  noiseSize = m_noiseSize;
}

void UltrasoundSimulation::setSlice(const Slice& slice) {
  // With a sweep the pose comes from its focus frame, so the view's slice has no say.
  if (m_sweep)
    return;
  // Poses are image-to-world here: the view's slice is the frame's pose as it stands.
  m_currentSlice = Slice(slice.pose(), slice.halfHeight(), slice.halfHeight());
}

// Gives the pose the next single-frame compute() will use, shared with sliceChanged() so that both
// agree. A negative focus falls back to frame 0, and an empty sweep gives identity because it has
// no frame 0 to ask.
Eigen::Matrix4d UltrasoundSimulation::nextPose() const {
  if (m_sweep && m_sweep->size() == 0)
    return Eigen::Matrix4d::Identity();
  if (m_sweep)
    return m_sweep->matrix(std::max(m_sweep->focus(), 0));
  return m_currentSlice.pose();
}

// The comparison is exact, so the smallest move counts as a change. m_lastSlice is set only after
// a rendering succeeded, so a slice whose compute() failed is still reported as changed.
bool UltrasoundSimulation::sliceChanged() const {
  return nextPose() != m_lastSlice.pose() || m_currentSlice.halfWidth() != m_lastSlice.halfWidth() ||
         m_currentSlice.halfHeight() != m_lastSlice.halfHeight();
}

void UltrasoundSimulation::compute() {
  // Earlier results are dropped first, so that takeOutput() has nothing old to hand over if this
  // run fails.
  m_result = nullptr;
  m_simulatedSweep.reset();
  if (m_simulateSweep) {
    // computeSweep() sets the status itself, for failure as well as success.
    m_simulatedSweep = computeSweep();
    return;
  }
  if (!GL::ContextManager::get().ensureCurrentContext(kUltrasoundSimulationCategory, "The simulation")) {
    setStatus(Error);
    return;
  }
  if (!m_volume || (m_sweep && m_sweep->size() == 0)) {
    Log::error(kUltrasoundSimulationCategory, "The simulation needs a volume and a sweep with frames");
    setStatus(IncompleteInput);
    return;
  }
  const double hx = m_currentSlice.halfWidth(), hy = m_currentSlice.halfHeight();
  if (m_sweep) {
    m_currentSlice = Slice(nextPose(), hx, hy);
  } else {
    // The free frame keeps its pixel count and is stretched to the slice: a half width of 60 over
    // 480 pixels gives a spacing of 0.25. Spacing and pose must be in place before the simulation
    // runs.
    SharedImage& frame = *m_singleFrameSweep->get(0);
    frame.setSpacing(Eigen::Vector3d(2 * hx / frame.width(), 2 * hy / frame.height(), 1), true);
    m_singleFrameSweep->setMatrixToWorld(m_currentSlice.pose(), 0);
  }
  m_simulation->compute();
  SharedImage* image = m_simulation->good() ? m_simulation->resultImage() : nullptr;
  if (!image) {
    Log::error(kUltrasoundSimulationCategory, "Nothing was simulated");
    setStatus(Error);
    return;
  }
  // The spacing comes from the result's own pixel count, so the image covers the slice's extent at
  // any resolution.
  image->setSpacing(Eigen::Vector3d(2 * hx / image->width(), 2 * hy / image->height(), 1), true);
  image->setMatrix(m_currentSlice.pose());
  m_result = image;
  m_lastSlice = m_currentSlice;
  setStatus(Success);
}

OwningDataList UltrasoundSimulation::takeOutput() {
  OwningDataList out;
  // The choice depends on what compute() left behind, not on the current m_simulateSweep, which
  // may have changed since.
  if (m_simulatedSweep) {
    out.add(std::move(m_simulatedSweep));
    return out;
  }
  if (!m_result || status() != Success)
    return out;
  auto set = std::make_unique<SharedImageSet>();
  set->setModality(Data::Modality::Ultrasound);
  // m_result belongs to the simulation, which is why the caller gets a clone.
  set->add(std::shared_ptr<SharedImage>(m_result->clone()));
  out.add(std::move(set));
  return out;
}

std::string UltrasoundSimulation::dataHandedOut() const {
  return m_simulateSweep ? "the simulated sweep" : "the simulated frame";
}

std::unique_ptr<UltrasoundSweep> UltrasoundSimulation::computeSweep() {
  // Failure is assumed up front, so each early return below reports an error; only the end of the
  // function sets Success.
  setStatus(Error);
  if (!GL::ContextManager::get().ensureCurrentContext(kUltrasoundSimulationCategory, "The simulation"))
    return nullptr;
  // The synthetic sweep is rebuilt on each call, so edited splines and settings take effect.
  if (m_syntheticAlgorithm) {
    m_syntheticAlgorithm->compute();
    if (m_syntheticAlgorithm->status() != Success) {
      Log::error(kUltrasoundSimulationCategory, "Splines are not defined correctly.");
      return nullptr;
    }
    OwningDataList built = m_syntheticAlgorithm->takeOutput();
    std::unique_ptr<UltrasoundSweep> synthetic;
    // The type is checked before the item is taken, which makes the static_cast after release()
    // valid. The loop stops at the first sweep.
    for (size_t i = 0; i < built.size() && !synthetic; ++i)
      if (dynamic_cast<UltrasoundSweep*>(built[i]))
        synthetic.reset(static_cast<UltrasoundSweep*>(built.take(i).release()));
    if (!synthetic) {
      Log::error(kUltrasoundSimulationCategory, "Splines are not defined correctly.");
      return nullptr;
    }
    Selection all = Selection::fromAll(synthetic->size());
    all.setFocus(0);
    synthetic->setSelection(all);
    // The result image lives in the simulation about to be replaced.
    m_result = nullptr;
    // The simulation is bound to its sweep at construction, so a new sweep needs a new one.
    // Replacing it before m_syntheticSweep ensures that the old simulation is gone before the
    // sweep it was given is destroyed.
    m_simulation = std::make_unique<GlUltrasoundSimulation>(m_volume, synthetic.get(), m_mask);
    m_syntheticSweep = std::move(synthetic);
    // m_sweep does not own the sweep; m_syntheticSweep keeps it alive.
    m_sweep = m_syntheticSweep.get();
    applyConstructionSettings();
  }
  if (!m_sweep || m_sweep->size() == 0) {
    Log::error(kUltrasoundSimulationCategory, "There is no sweep to simulate");
    return nullptr;
  }
  auto output = std::make_unique<UltrasoundSweep>();
  // The loop below moves the source sweep's focus, so it is remembered here and restored on the
  // failure exit and at the end.
  const int focus = m_sweep->focus();
  // The tracking sequences are copied, so the output has its own and does not depend on the source
  // sweep for them.
  for (int t = 0; t < m_sweep->numTracking(); ++t)
    output->addTracking(std::make_unique<TrackingSequence>(*m_sweep->tracking(t)));
  if (m_sweep->numTracking() > 0)
    output->setUseTracking(m_sweep->trackingUsed());
  output->setUseTimestamps(m_sweep->useTimestamps());
  for (int i = 0; i < m_sweep->size(); ++i) {
    // The focus selects the frame that the simulation renders next.
    m_sweep->setFocus(i);
    m_simulation->compute();
    SharedImage* image = m_simulation->good() ? m_simulation->resultImage() : nullptr;
    if (!image) {
      m_sweep->setFocus(focus);
      Log::error(kUltrasoundSimulationCategory, "Frame " + std::to_string(i) + " could not be simulated");
      return nullptr;
    }
    m_lastSlice = m_currentSlice;
    std::shared_ptr<SharedImage> frame = asUltrasoundFrame(*image);
    // The source frame's spacing and pose replace those of the simulated image, so each output
    // frame lies where its source does.
    frame->setSpacing(m_sweep->descriptor(i).spacing(), m_sweep->descriptor(i).isMetric());
    frame->setMatrix(m_sweep->get(i)->matrix());
    // Frames are added in order and a failed one ends the run, so the new frame has index i, which
    // setTimestamp() relies on.
    output->add(frame);
    if (m_sweep->hasTimestamps())
      output->setTimestamp(m_sweep->timestamp(i), i);
  }
  output->setFrameGeometry(m_sweep->frameGeometry());
  output->setSelection(Selection::fromAll(output->size()));
  m_sweep->setFocus(focus);
  setStatus(Success);
  return output;
}

}  // namespace Velkaron::US
