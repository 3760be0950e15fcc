/*
 * Turns a label map into simulated ultrasound frames, for a whole sweep or for one slice.
 * compute() checks the setup, converts the labels, builds a sweep along splines if the algorithm
 * owns a synthetic one, and calls computeSweep(); the computeSlice() overloads simulate a single
 * frame. Both paths store slice, geometry and noise index in members, then simulateFrame() fills
 * m_scanlineBuffer, normalize() scales it and scanlinesToFrame() leaves the image in
 * m_currentFrame. The gradient volume and the OpenCL objects are cached between frames, and
 * removeData() drops the latter.
 */
#include "us/simulation/UltrasoundSimulationHybrid.h"

#include "sdk/cl/ClEnvironment.h"
#include "sdk/cl/ClImage.h"
#include "sdk/core/Log.h"
#include "sdk/core/Progress.h"
#include "sdk/core/Properties.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/GlGradient.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/GlNoiseFilter.h"
#include "sdk/gl/GlSeparableConvolutionFilter.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/simulation/ClRayModel.h"
#include "us/simulation/ClRayTracing.h"
#include "us/simulation/SyntheticUltrasoundSweepAlgorithm.h"
#include "us/simulation/UltrasoundSimulationHybridInternals.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Velkaron::US {

unsigned char geometryTestMode = 0;

using namespace HybridSimulation;

// -- construction and compatibility ----------------------------------------------------------

bool UltrasoundSimulationHybrid::createCompatible(const DataList& data, Algorithm** out) {
  // One item has to be the label map; with two, the other has to be an ultrasound sweep, in either
  // order. Two label volumes are therefore refused further down.
  if (data.size() < 1 || data.size() > 2)
    return false;
  SharedImageSet* volume = nullptr;
  UltrasoundSweep* sweep = nullptr;
  for (size_t i = 0; i < data.size(); ++i) {
    auto* set = dynamic_cast<SharedImageSet*>(data[i]);
    if (!set)
      continue;
    // The sweep test comes first because a sweep is itself a SharedImageSet and must not be
    // considered as the label map.
    if (auto* s = dynamic_cast<UltrasoundSweep*>(set); s && set->modality() == Data::Modality::Ultrasound)
      sweep = s;
    else if (!volume && set->kind() == Data::Kind::Volume && set->modality() != Data::Modality::Ultrasound &&
             set->modality() != Data::Modality::CT && set->modality() != Data::Modality::MRI)
      volume = set;  // an ultrasound, CT or MR volume is an image, not a map of labels
  }
  if (!volume || (data.size() == 2 && !sweep))
    return false;
  const MemImage* labels = volume->mem(-1);
  if (!labels || labels->descriptor().pixelType() != PixelType::UByte)
    return false;
  // A null `out` asks whether the data fits, without building the algorithm and its noise volumes.
  if (!out)
    return true;
  // Catching runtime_error is enough for failures in the constructor's try block, which rethrows
  // them as that type. `*out` keeps its old value then, since the assignment is not reached.
  try {
    *out = new UltrasoundSimulationHybrid(volume, sweep);
  } catch (const std::runtime_error& e) {
    Log::error("", e.what());
    return false;
  }
  return true;
}

UltrasoundSimulationHybrid::UltrasoundSimulationHybrid(SharedImageSet* labelMap, UltrasoundSweep* sweep,
                                                       int noiseVolumeSize)
  : m_labelMap(labelMap),
    m_inputLabelMap(labelMap),
    m_sweep(sweep),
    m_frameGeometry(std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image)) {
  declareParameters();
  // Whatever goes wrong in here, including the invalid_argument for the noise size, is logged with
  // its own text and leaves as one runtime_error, the type createCompatible() catches.
  try {
    if (!labelMap || !labelMap->mem(-1))
      throw std::runtime_error("The hybrid simulation needs a label map");
    // Without a sweep m_sweep stays null until compute() has run this algorithm and points m_sweep
    // at the result.
    if (!sweep)
      m_syntheticAlgorithm = std::make_unique<SyntheticUltrasoundSweepAlgorithm>(labelMap);
    reinitTissues();
    if (!ensureContext())
      throw std::runtime_error("No OpenGL context for the noise volumes");
    // The size is checked before allocating because memory grows with its cube: 256 voxels a side
    // make 16,777,216 floats, or 64 MiB, for each of the two volumes.
    if (noiseVolumeSize < 1 || noiseVolumeSize > kLargestNoiseVolume)
      throw std::invalid_argument("The noise volumes must be between 1 and " + std::to_string(kLargestNoiseVolume) +
                                  " voxels wide");
    m_scatterTextures = generateRandomTextures(noiseVolumeSize, noiseVolumeSize, noiseVolumeSize);
    if (!changeLabelMapToTissues())
      throw std::runtime_error("Input labelmap unsuited for UltrasoundSimulationHybrid");
  } catch (const std::exception& e) {
    Log::error("", e.what());
    throw std::runtime_error("Initializing the UltrasoundSimulationHybrid failed!");
  }
}

UltrasoundSimulationHybrid::~UltrasoundSimulationHybrid() {
  // A connection id of -1, the initial value, means that nothing was connected.
  if (m_labelMapConnection >= 0 && m_inputLabelMap)
    m_inputLabelMap->signalTransformationChanged.disconnect(m_labelMapConnection);
  disconnectAll();
  removeData();
}

// -- parameters ---------------------------------------------------------------------------------

void UltrasoundSimulationHybrid::setScatterTextures(std::unique_ptr<SharedImageSet> textures) {
  // Everything is checked before a member changes, so a refused set leaves the current textures in
  // use.
  if (!textures || textures->size() != 2)
    throw std::invalid_argument("The scatter textures are two noise volumes");
  for (int i = 0; i < 2; ++i)
    if (!textures->mem(i) || textures->mem(i)->descriptor().pixelType() != PixelType::Float)
      throw std::invalid_argument("The scatter textures are float volumes");
  // The OpenCL copies are looked up by image address. They have to go before the old textures do,
  // or a new image at a reused address would be given the copy of an old one.
  removeData();
  m_scatterTextures = std::move(textures);
}

// -- pipeline -----------------------------------------------------------------------------------

void UltrasoundSimulationHybrid::compute() {
  // Error is set up front so that the early returns below report a failure without setting it
  // themselves; Success is set at the very end.
  setStatus(Error);
  if (!ensureContext())
    return;
  if (!ClEnvironment::hasOpenCL()) {
    Log::error(kCategory, "The hybrid simulation needs OpenCL: " + ClEnvironment::deviceDescription());
    return;
  }
  // Parameters first, so that a bad value is named before the splines are looked at.
  if (const std::string problem = invalidSetup(); !problem.empty()) {
    Log::error(kCategory, problem);
    setStatus(InvalidInput);
    return;
  }
  // What the acoustic editor set on the label map since the last run.
  prepareLabelMap();
  if (m_syntheticAlgorithm) {
    m_syntheticAlgorithm->compute();
    OwningDataList built;
    if (m_syntheticAlgorithm->status() == Success)
      built = m_syntheticAlgorithm->takeOutput();
    std::unique_ptr<UltrasoundSweep> synthetic;
    // Takes the first sweep out of the output list. The dynamic_cast has proved the type, so the
    // static_cast of the released pointer is sound, and `synthetic` becomes the owner.
    for (size_t i = 0; i < built.size() && !synthetic; ++i)
      if (dynamic_cast<UltrasoundSweep*>(built[i]))
        synthetic.reset(static_cast<UltrasoundSweep*>(built.take(i).release()));
    if (!synthetic) {
      Log::error(kCategory, "Splines are not defined correctly.");
      return;
    }
    synthetic->setSelection(Selection::fromAll(synthetic->size()));
    // On a repeated run this destroys the sweep m_sweep still points to, so m_sweep has to be
    // redirected before anything reads it.
    m_syntheticSweep = std::move(synthetic);
    m_sweep = m_syntheticSweep.get();
  }
  m_outputSweep.reset();
  if (!m_sweep || m_sweep->size() == 0) {
    Log::error(kCategory, "There is no sweep to simulate");
    return;
  }
  // Checked a second time because the sweep may have just been built: its geometry and frame count
  // were not known to the first check.
  if (const std::string problem = invalidSetup(); !problem.empty()) {
    Log::error(kCategory, problem);
    setStatus(InvalidInput);
    return;
  }
  std::unique_ptr<UltrasoundSweep> result;
  try {
    result = computeSweep();
  } catch (const std::exception& e) {
    Log::error("", kFailedPrefix + std::string(e.what()));
    return;
  }
  if (!result)
    return;
  // computeSweep() carries on after a failed frame and just sets this flag, so the sweep is
  // withheld here as a whole. A direct caller of computeSweep() does not get this check.
  if (m_frameFailed) {
    Log::error(kCategory, "Some frames could not be simulated; the sweep is not handed out");
    return;
  }
  result->setSelection(Selection::fromAll(result->size()));
  m_outputSweep = std::move(result);
  setStatus(Success);
}

// Hands over ownership and empties the members, so a second call returns an empty list. A finished
// computeSweep() leaves no current frame behind; the single frame comes from computeSlice().
OwningDataList UltrasoundSimulationHybrid::takeOutput() {
  OwningDataList out;
  if (m_outputSweep)
    out.add(std::move(m_outputSweep));
  if (m_currentFrame) {
    auto set = std::make_unique<SharedImageSet>();
    set->setModality(Data::Modality::Ultrasound);
    set->add(m_currentFrame);
    out.add(std::move(set));
    m_currentFrame.reset();
  }
  return out;
}

std::string UltrasoundSimulationHybrid::dataHandedOut() const {
  return "the simulated sweep";
}

void UltrasoundSimulationHybrid::prepareFrame(const FrameGeometry& input) {
  // The cast gives access to asLinear() and asConvex(); the geometry is read through const
  // pointers and not changed.
  FrameGeometry& g = const_cast<FrameGeometry&>(input);
  if (const FrameGeometryLinear* linear = g.asLinear())
    lateralWidth = linear->width();
  else if (const FrameGeometryConvex* convex = g.asConvex())
    lateralWidth = 2 * convex->shortRadius() * std::sin(convex->openingAngle() * M_PI / 180.0);
  m_currentFrame.reset();
}

// Returns null without a sweep and throws invalid_argument on a setup that cannot be traced. All
// RF lines are held until the last frame is traced, because the normalisation needs the largest
// value of the whole sweep.
std::unique_ptr<UltrasoundSweep> UltrasoundSimulationHybrid::computeSweep() {
  if (!m_sweep || m_sweep->size() == 0)
    return nullptr;
  if (const std::string problem = invalidSetup(); !problem.empty())
    throw std::invalid_argument(problem);
  m_frameFailed = false;
  std::unique_ptr<FrameGeometry> geometry = m_sweep->frameGeometry(CoordinateSystem::Image);
  prepareFrame(*geometry);
  auto output = std::make_unique<UltrasoundSweep>();
  output->setName("Simulated sweep");  // the data list shows it by this name
  TrackingSequence* track = nullptr;
  const TrackingSequence* inputTracking = m_sweep->numTracking() > 0 ? m_sweep->tracking(-1) : nullptr;
  const bool timed = m_sweep->hasTimestamps() && m_sweep->useTimestamps() && inputTracking &&
                     inputTracking->hasTimestamps();
  // With usable timestamps on both images and tracking, the input's tracking sequences are copied
  // whole. Otherwise a new sequence receives one pose per simulated frame, in the loop below, so
  // that a partial selection still gets matching poses.
  if (timed) {
    for (int t = 0; t < m_sweep->numTracking(); ++t)
      output->addTracking(std::make_unique<TrackingSequence>(*m_sweep->tracking(t)));
    output->setUseTracking(m_sweep->trackingUsed());
    output->setUseTimestamps(true);
  } else {
    auto sequence = std::make_unique<TrackingSequence>();
    track = sequence.get();
    output->addTracking(std::move(sequence));
    output->setUseTimestamps(false);
  }
  const Eigen::Vector3d extent = m_sweep->descriptor(-1).extent();
  // The loop replaces the pose; what counts here is the half size. An extent of 60 by 40 gives 30
  // and 20.
  m_currentSlice = Slice(Eigen::Matrix4d::Identity(), extent.x() / 2, extent.y() / 2);
  m_frameGeometry = std::move(geometry);
  // The geometry overrides the depth parameter, and simulateFrame() compares this value with the
  // cached ray model's.
  depth = m_frameGeometry->depth();
  Eigen::Matrix4d flip = Eigen::Matrix4d::Identity();
  // The flip is multiplied on the right of the pose, so it acts in the slice's own coordinates:
  // with sliceFlipX the point (10, 5) becomes (-10, 5) before the pose moves it into the world.
  if (sliceFlipX)
    flip(0, 0) = -1;
  if (sliceFlipY)
    flip(1, 1) = -1;

  const std::vector<int> frames = framesToSimulate();
  const int n = static_cast<int>(frames.size());
  std::unique_ptr<ProgressTask> task =
      progress() ? progress()->addTask(n, "Computing ultrasound simulation...") : nullptr;
  // Counted in size_t so that products over a long sweep do not overflow an int. With 128 lines of
  // 512 samples a frame has 65,536 values, and frame 3 starts at value 196,608.
  const size_t frameValues = static_cast<size_t>(linesCount) * static_cast<size_t>(axialSamplePoints);
  m_scanlineBuffer = std::make_unique<TypedImage<float>>(linesCount, axialSamplePoints, std::max(n, 1));
  std::fill_n(static_cast<float*>(m_scanlineBuffer->data()), frameValues * std::max(n, 1), 0.0f);
  std::vector<double> timestamps;
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    const int index = frames[static_cast<size_t>(i)];
    if (m_sweep->hasTimestamps())
      timestamps.push_back(m_sweep->timestamp(index));
    const Eigen::Matrix4d pose = m_sweep->matrixToWorld(index);
    m_currentSlice = Slice(pose * flip, m_currentSlice.halfWidth(), m_currentSlice.halfHeight());
    if (track)
      track->add(pose);
    // The index in the sweep, not the loop counter: with a random seed, frame 7 gets the same
    // noise whether it is simulated alone or among all frames.
    m_noiseFrame = index;
    simulateFrame(static_cast<float*>(m_scanlineBuffer->data()) + frameValues * static_cast<size_t>(i));
    // Counted before the cancel test, so a cancelled run still delivers the frames traced up to
    // that point, including the current one.
    kept = i + 1;
    if (task) {
      task->setProgress(i + 1);
      if (task->wasCanceled())
        break;
    }
  }
  float* values = static_cast<float*>(m_scanlineBuffer->data());
  // One scale for the frames kept, so that brightness stays comparable along the sweep. Scaling
  // them one by one would stretch a dark frame to full range.
  if (!(geometryTestMode & 1))
    normalize(values, frameValues * static_cast<size_t>(kept));
  for (int j = 0; j < kept; ++j) {
    scanlinesToFrame(values + frameValues * static_cast<size_t>(j));
    if (m_currentFrame) {
      output->add(m_currentFrame);
      // The output shares the frame now; letting go here keeps takeOutput() from handing out the
      // last frame a second time.
      m_currentFrame.reset();
    }
    if (m_sweep->hasTimestamps() && j < static_cast<int>(timestamps.size()))
      output->setTimestamp(timestamps[static_cast<size_t>(j)], output->size() - 1);
  }
  m_scanlineBuffer.reset();
  // A clone, because m_frameGeometry stays with the simulation for later slices.
  output->setFrameGeometry(m_frameGeometry->clone());
  bool topDown = true;
  m_sweep->properties().getParam("topDown", topDown);
  output->properties().setParam("topDown", topDown);
  // Frees the tracer and its OpenCL images once the sweep is done; the next simulateFrame() builds
  // them again.
  removeData();
  return output;
}

std::vector<int> UltrasoundSimulationHybrid::framesToSimulate() const {
  std::vector<int> frames = m_sweep->selection().selectedIndices();
  if (frames.empty())
    frames = Selection::fromAll(m_sweep->size()).selectedIndices();
  return frames;
}

long long UltrasoundSimulationHybrid::sweepFrameCount() const {
  // The guard comes first because framesToSimulate() dereferences m_sweep unchecked.
  return m_sweep && m_sweep->size() > 0 ? static_cast<long long>(framesToSimulate().size()) : 0;
}

// Expects the caller to have set m_currentSlice, m_noiseFrame and the geometry. The frame is
// scaled by its own maximum, so its brightness can differ from that of the same frame in a
// simulated sweep.
void UltrasoundSimulationHybrid::simulateOneFrame() {
  const size_t frameValues = static_cast<size_t>(linesCount) * static_cast<size_t>(axialSamplePoints);
  m_scanlineBuffer = std::make_unique<TypedImage<float>>(linesCount, axialSamplePoints, 1);
  float* values = static_cast<float*>(m_scanlineBuffer->data());
  std::fill_n(values, frameValues, 0.0f);
  simulateFrame(values);
  if (!(geometryTestMode & 1))
    normalize(values, frameValues);
  scanlinesToFrame(values);
}

void UltrasoundSimulationHybrid::computeSlice(int frame) {
  // A frame index outside the sweep is ignored and m_currentFrame stays as it was.
  if (!m_sweep || m_sweep->size() == 0 || frame < 0 || frame >= m_sweep->size())
    return;
  if (const std::string problem = invalidSetup(Frames::One); !problem.empty()) {
    Log::error(kCategory, problem);
    return;
  }
  if (!ensureContext())
    return;
  prepareLabelMap();
  m_frameFailed = false;
  std::unique_ptr<FrameGeometry> geometry = m_sweep->frameGeometry(CoordinateSystem::Image);
  prepareFrame(*geometry);
  const Eigen::Vector3d extent = m_sweep->descriptor(-1).extent();
  m_frameGeometry = std::move(geometry);
  depth = m_frameGeometry->depth();
  Eigen::Matrix4d flip = Eigen::Matrix4d::Identity();
  if (sliceFlipX)
    flip(0, 0) = -1;
  if (sliceFlipY)
    flip(1, 1) = -1;
  // The sweep's pose comes first and the flip second, as in computeSweep(), so that a single frame
  // lies where its counterpart in the sweep does.
  m_currentSlice = Slice(m_sweep->matrixToWorld(frame) * flip, extent.x() / 2, extent.y() / 2);
  m_noiseFrame = frame;
  simulateOneFrame();
}

void UltrasoundSimulationHybrid::computeSlice(const Slice& slice, const FrameGeometry* geometry) {
  // Stored before the checks and without the flip, since sliceChanged() compares it with the slice
  // as callers pass it. A slice refused below therefore counts as seen.
  m_lastSlice = slice;
  // A null geometry keeps the one from the previous call. A given one is converted, or cloned if
  // the conversion returns nothing, so the caller's object is not held.
  if (geometry) {
    std::unique_ptr<FrameGeometry> converted = geometry->convertTo(CoordinateSystem::Image);
    m_frameGeometry = converted ? std::move(converted) : geometry->clone();
  }
  if (const std::string problem = invalidSetup(Frames::One); !problem.empty()) {
    Log::error(kCategory, problem);
    return;
  }
  if (!ensureContext())
    return;
  prepareLabelMap();
  m_frameFailed = false;
  Eigen::Matrix4d flip = Eigen::Matrix4d::Identity();
  if (sliceFlipX)
    flip(0, 0) = -1;
  if (sliceFlipY)
    flip(1, 1) = -1;
  m_currentSlice = Slice(slice.pose() * flip, slice.halfWidth(), slice.halfHeight());
  // This slice belongs to no sweep, which -1 marks for the noise.
  m_noiseFrame = -1;
  simulateOneFrame();
}

bool UltrasoundSimulationHybrid::sliceChanged(const Slice& slice) const {
  // An exact comparison without tolerance: the smallest change in pose or size counts as a new
  // slice.
  return !(slice.pose() == m_lastSlice.pose() && slice.halfWidth() == m_lastSlice.halfWidth() &&
           slice.halfHeight() == m_lastSlice.halfHeight());
}

// Writes linesCount * axialSamplePoints values to `out`. Failures are logged and recorded in
// m_frameFailed instead of thrown, so a sweep can go on to its next frame.
void UltrasoundSimulationHybrid::simulateFrame(float* out) {
  const int L = linesCount, S = axialSamplePoints, E = elevationRayCount;
  if (!computeGradient()) {
    Log::error("", "US Simulation failed to create the gradient volume!");
    m_frameFailed = true;
    return;
  }
  parametersChanged();
  // Derived, so a configured rayCount is overwritten: 128 lines with 10 elevation rays give 1280.
  rayCount = L * E;
  // The ray model is built for fixed counts, depth and sound speed. If one of them differs, the
  // whole cache goes, as the tracer and its images were made alongside that model. Without
  // multiple reflections there is one pass, hence multReflection + 1.
  if (m_rayModel && (m_rayModel->rayCount != rayCount || m_rayModel->lineCount != L ||
                     m_rayModel->sampleCount != S || m_rayModel->passCount != multReflection + 1 ||
                     m_rayModel->depth != depth || m_rayModel->soundSpeed != soundSpeed))
    removeData();
  std::vector<Eigen::Vector3d> origins, directions;
  if (!layOutScanlines(origins, directions)) {
    Log::error(kCategory, "The hybrid simulation traces linear and convex frame geometries only");
    m_frameFailed = true;
    return;
  }
  try {
    if (!m_rayModel)
      m_rayModel = std::make_unique<ClRayModel>(rayCount, multReflection + 1, L, S, depth, soundSpeed, nullptr);
    traceRays(out, origins, directions);
  } catch (const std::exception& e) {
    Log::error("", kFailedPrefix + std::string(e.what()));
    m_currentFrame.reset();
    m_frameFailed = true;
  }
}

bool UltrasoundSimulationHybrid::computeGradient() {
  // Computed once and then reused, also across removeData(). Code that changes the labels has to
  // reset m_gradientImage, or the old boundaries stay in use.
  if (m_gradientImage)
    return true;
  try {
    const MemImage& labels = *m_labelMap->mem(-1);
    auto floats = ImageProcessing::createFloat(labels, 0);
    GlImage copy(*floats);
    GlImage smoothed(PixelType::Float, labels.width(), labels.height(), labels.slices(), 1);
    GlSmoothingFilter smoothing(4);
    smoothing.apply(copy, smoothed);
    GlImage gradient(PixelType::Float, labels.width(), labels.height(), labels.slices(), 4);
    GlGradient().apply(smoothed, gradient);
    auto image = gradient.download();
    // The fourth channel: the label map smoothed lightly, which places the boundaries between
    // media below the voxel grid (the kernel's mediumAt).
    GlImage lightlySmoothed(PixelType::Float, labels.width(), labels.height(), labels.slices(), 1);
    GlSmoothingFilter(kBoundarySmoothing).apply(copy, lightlySmoothed);
    const auto values = lightlySmoothed.download();
    const auto* from = static_cast<const float*>(values->data());
    auto* to = static_cast<float*>(image->data());
    // The first factor is widened so that the product is formed in 64 bits: 2048 * 2048 * 1024
    // voxels would not fit an int.
    const long long voxels = static_cast<long long>(labels.width()) * labels.height() * labels.slices();
#pragma omp parallel for
    // Four floats are stored per voxel, so the smoothed label of voxel 10 goes to element 43.
    // Iterations write separate elements, which allows the parallel loop.
    for (long long i = 0; i < voxels; ++i)
      to[4 * i + 3] = from[i];
    // The label map's spacing makes the gradient volume cover the same physical extent.
    image->setSpacing(labels.descriptor().spacing(), labels.descriptor().isMetric());
    m_gradientImage = std::make_shared<SharedImage>(std::move(image));
    Log::info("", "Ultrasound Simulation: Gradient volume is prepared.");
    return true;
  } catch (const std::exception& e) {
    Log::error("", e.what());
    return false;
  }
}

// Needs a current OpenGL context, which the constructor ensures beforehand. The seeds are the
// constants 1 and 2, not drawn from the clock.
std::unique_ptr<SharedImageSet> UltrasoundSimulationHybrid::generateRandomTextures(int x, int y, int z) const {
  auto set = std::make_unique<SharedImageSet>();
  for (uint32_t volume = 0; volume < 2; ++volume) {
    GlImage image(PixelType::Float, x, y, z, 1);
    GlNoiseFilter noise;
    // Two independent volumes: one decides where scatterers are, the other their amplitude.
    noise.setSeed(volume + 1);
    noise.apply(image, image);
    set->add(std::make_shared<SharedImage>(image.download()));
  }
  return set;
}

ClImage* UltrasoundSimulationHybrid::getClImage(SharedImage& image, bool buffer) {
  // The address alone is the key. `buffer` matters on the first request for an image; a later call
  // with the other value gets the kind made first. The map owns the result, which stays valid
  // until removeData().
  auto it = m_clImages.find(&image);
  if (it == m_clImages.end())
    it = m_clImages
             .emplace(&image, std::make_unique<ClImage>(buffer ? ClImage::Buffer : ClImage::Image, ClImage::ReadWrite,
                                                        *image.mem()))
             .first;
  return it->second.get();
}

void UltrasoundSimulationHybrid::removeData() {
  // Drops what depends on the device and the current line counts. The gradient and noise volumes
  // stay, since they depend on neither and take long to make.
  m_rayTracing.reset();
  m_rayModel.reset();
  m_scanlineImage.reset();
  m_hilbertInput.clear();
  m_hilbertOutput.clear();
  m_envelope.clear();
  m_hilbertFilter.clear();
  m_clImages.clear();
}

// -- RF post-processing -----------------------------------------------------------------------

}  // namespace Velkaron::US
