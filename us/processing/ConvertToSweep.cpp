/*
 * Builds an UltrasoundSweep from an image set by running a chain of steps on one shared object,
 * m_sweep, which compute() creates and takeOutput() gives away. Tracking goes in first, because
 * its sample count decides how many frames a volume is cut into and whether untimed 2D frames need
 * fitting. Frames follow, then the timestamp checks, and only a sweep that passed them receives
 * metadata and the optional time offset. The step that ends the chain early has already set the
 * status, so compute() only drops the half-built sweep. configure() prepares the tracking reader
 * that copyTracking() may run later.
 */
#include "us/processing/ConvertToSweep.h"

#include "sdk/core/Log.h"
#include "sdk/core/ParameterBase.h"
#include "sdk/core/ParameterDeclaration.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TrackingSequenceIO.h"
#include "sdk/lib/TypedImage.h"
#include "us/compounding/VolumeReslicingAlgorithm.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace Velkaron::US {

namespace {

constexpr const char* kConvertCategory = "ConvertToSweep";
constexpr const char* kConvertStepCategory = "Convert to Sweep";
// configure() looks for the first name of each pair and falls back to the older one;
// configuration() writes only the first.
constexpr const char* kTrackingFileKey = "Tracking sequence file";
constexpr const char* kTrackingFileKeyOld = "Tracking stream file";
constexpr const char* kTrackingBlock = "Tracking Sequence";
constexpr const char* kTrackingBlockOld = "Tracking Stream";

/// A descriptor-only stand-in for a frame that reslicing fills.
std::shared_ptr<SharedImage> placeholderFrame(int size, double spacing) {
  auto frame = std::make_unique<TypedImage<unsigned char>>(size, size);
  frame->setSpacing(Eigen::Vector3d(spacing, spacing, 1.0), true);
  return std::make_shared<SharedImage>(std::move(frame));
}

}  // namespace

bool ConvertToSweep::createCompatible(const DataList& data, Algorithm** out) {
  if (data.size() < 1 || data.size() > 2)
    return false;
  SharedImageSet* set = nullptr;
  TrackingSequence* tracking = nullptr;
  // The entries may come in either order, and the first match of each kind wins.
  for (Data* item : data) {
    auto* image = dynamic_cast<SharedImageSet*>(item);
    if (!set && image && image->modality() == Data::Modality::Ultrasound)
      set = image;
    if (auto* sequence = dynamic_cast<TrackingSequence*>(item); sequence && !tracking)
      tracking = sequence;
  }
  // With two entries the second must be a tracking sequence: two image sets, or an image set
  // beside some unrelated data, are refused here.
  if (!set || (!tracking && data.size() != 1) || set->size() < 1)
    return false;
  const ImageDescriptor focus = set->descriptor(-1);
  if (focus.dimension() == 3) {
    if (set->size() != 1 || (focus.pixelType() != PixelType::UByte && focus.pixelType() != PixelType::Float))
      return false;
  } else if (dynamic_cast<UltrasoundSweep*>(set)) {
    return false;
  }
  // A null `out` makes this a pure compatibility test; otherwise the caller receives a new
  // algorithm to own.
  if (out)
    *out = new ConvertToSweep(set, tracking);
  return true;
}

ConvertToSweep::ConvertToSweep(SharedImageSet* input) : ConvertToSweep(input, nullptr) {}

ConvertToSweep::ConvertToSweep(SharedImageSet* input, TrackingSequence* tracking)
    : m_input(input), m_tracking(tracking) {
  offsetImageTimestampsToTrackingTime.setAttributes(
      "label: 'Offset Image Timestamps to Tracking Time', description: 'add the time of the first tracking sample "
      "to every frame time (frames with times only)'");
  fitImageSetToTracking.setAttributes(
      "label: 'Fit Image Set to Tracking', description: 'frames without times and fewer or more than the tracking "
      "samples: spread them evenly over the time the tracking covers (else the run fails)'");
}

ConvertToSweep::~ConvertToSweep() = default;

void ConvertToSweep::configure(const Properties* p) {
  if (!p)
    return;
  Algorithm::configure(p);
  std::string path;
  if (!p->getParam(kTrackingFileKey, path))
    p->getParam(kTrackingFileKeyOld, path);
  // A non-empty path starts a fresh reader, dropping the settings of an earlier one. The location
  // is set before the sub-block is applied, so the block configures the reader that already has
  // its file.
  if (!path.empty()) {
    m_reader = std::make_unique<TrackingSequenceIO>();
    m_reader->setLocation(path);
  }
  const Properties* block = p->subProperties(kTrackingBlock);
  if (!block)
    block = p->subProperties(kTrackingBlockOld);
  if (block) {
    // A block without a path is enough to create a reader, and a reader left from an earlier
    // configure() is kept and reconfigured.
    if (!m_reader)
      m_reader = std::make_unique<TrackingSequenceIO>();
    m_reader->configure(block);
  }
}

void ConvertToSweep::configuration(Properties* p) const {
  if (!p)
    return;
  Algorithm::configuration(p);
  std::string path;
  if (m_reader) {
    path = m_reader->location();
    m_reader->configuration(p->addSubProperties(kTrackingBlock));
  }
  // With an explicit sequence copyTracking() never reaches the file, so the key is left out;
  // without a reader it is written with an empty path.
  if (!m_tracking)
    writeTrackingFileKey(*p, path);
}

void ConvertToSweep::declareConfigureOnly(Properties& declarations) const {
  // Read even where an explicit sequence leaves it unwritten.
  writeTrackingFileKey(declarations, "");
  declareKey<std::string>(declarations, kTrackingFileKeyOld,
                          fmt::format("label: 'Tracking stream file (older key)', description: 'read in the place "
                                      "of \"{}\"', kind: {}",
                                      kTrackingFileKey, ParameterBase::KindFilePath));
  Properties& reader = declareBlock(declarations, kTrackingBlock,
                                    "description: 'settings of the reader of the tracking file'");
  // A temporary reader supplies the declarations, so they are complete even when m_reader is null.
  addDeclarations(reader, TrackingSequenceIO().declarations());
  declareBlock(declarations, kTrackingBlockOld,
               fmt::format("description: 'the older name of the block \"{}\"', {}: '{}'", kTrackingBlock,
                           kKeysOfAttribute, kTrackingBlock));
}

// Shared by configuration() and declareConfigureOnly(), so the key carries the same attributes in
// both.
void ConvertToSweep::writeTrackingFileKey(Properties& p, const std::string& path) {
  p.setParam(kTrackingFileKey, path);
  p.setParamAttribute(kTrackingFileKey, "kind", std::to_string(ParameterBase::KindFilePath));
  p.setParamAttribute(kTrackingFileKey, "type", "OpenFile");
  p.setParamAttribute(kTrackingFileKey, "label", "Tracking sequence file");
  p.setParamAttribute(kTrackingFileKey, "description",
                      "a tracking file whose first sequence places the frames; empty: the tracking the frames "
                      "carry, else one pose per frame from the frames' own matrices");
}

void ConvertToSweep::compute() {
  m_sweep.reset();
  if (!m_input || m_input->size() == 0) {
    Log::error(kConvertStepCategory, "Unsuitable input: the algorithm expects at least one 2D image");
    setStatus(IncompleteInput);
    return;
  }
  m_sweep = std::make_unique<UltrasoundSweep>();
  // The short-circuit order matters: reslicing needs the tracking already in the sweep, the
  // timestamp check needs the frames, and fitting relies on timed frames having been checked
  // against timed tracking. The first false skips the rest.
  const bool built = copyTracking() && copyImages() && checkTrackingTimestamps() && fitImageSetIfNecessary();
  if (!built) {
    // A half-built sweep is of no use to anyone: nothing is handed out after a failure.
    m_sweep.reset();
    return;
  }
  copyMetadata();
  offsetTimestamps();
  // Every frame selected and the first one in focus, as imported sweeps are.
  m_sweep->setSelection(Selection::fromAll(m_sweep->size()));
  m_sweep->completeSelection();
  setStatus(Success);
}

// Tries the sources in order of precedence and copies sequences the caller or the input owns, so
// the sweep never shares them. Only attached tracking can bring several sequences; `used` then
// keeps the input's choice, and stays 0 for the other sources.
bool ConvertToSweep::copyTracking() {
  int used = 0;
  auto* tracked = dynamic_cast<TrackedSharedImageSet*>(m_input);
  if (m_tracking) {
    Log::debug(kConvertStepCategory, "Tracking sequence is provided explicitly. All other sources will be ignored.");
    m_sweep->addTracking(std::make_unique<TrackingSequence>(*m_tracking));
  } else if (loadTrackingFromFile()) {
    Log::debug(kConvertStepCategory, "Using tracking sequence which was loaded from file. All other sources will be ignored.");
  } else if (tracked && tracked->numTracking() > 0) {
    Log::debug(kConvertStepCategory, "Using tracking sequences attached to the image set");
    for (int i = 0; i < tracked->numTracking(); ++i)
      m_sweep->addTracking(std::make_unique<TrackingSequence>(*tracked->tracking(i)));
    used = tracked->trackingUsed();
    if (tracked->useTimestamps())
      m_sweep->setUseTimestamps(true);
  } else {
    Log::warning(kConvertStepCategory, "No tracking attached creating default empty tracking");
    auto sequence = std::make_unique<TrackingSequence>(std::string());
    const bool timed = m_input->hasTimestamps();
    // One sample per frame makes both counts equal, so untimed 2D frames pass
    // fitImageSetIfNecessary() without fitting. An input of a single image gets a single sample
    // here and fails the size check below.
    for (int i = 0; i < m_input->size(); ++i)
      sequence->add(m_input->matrixToWorld(i), timed ? m_input->timestamp(i) : TrackingSequence::kNotGiven);
    m_sweep->addTracking(std::move(sequence));
  }
  m_sweep->setUseTracking(used);
  // Checked after the use of a sequence is set, so that the sequence in use is the one counted,
  // whichever source it came from.
  const int samples = m_sweep->tracking(-1)->size();
  if (samples < 2) {
    Log::logf(Log::Error, kConvertCategory, "Provided tracking size is {}. At least 2 elements needed.", samples);
    setStatus(IncompleteInput);
    return false;
  }
  return true;
}

// Sets no status on failure: false only tells copyTracking() to go on to the attached or default
// tracking.
bool ConvertToSweep::loadTrackingFromFile() {
  if (!m_reader)
    return false;
  m_reader->compute();
  OwningDataList loaded = m_reader->takeOutput();
  if (loaded.empty()) {
    Log::error(kConvertCategory, "Could not load tracking from file " + m_reader->location());
    return false;
  }
  for (size_t i = 0; i < loaded.size(); ++i) {
    if (dynamic_cast<TrackingSequence*>(loaded[i])) {
      std::unique_ptr<Data> item = loaded.take(i);
      // The dynamic_cast above has proved the type, so the released pointer can be cast
      // statically; the sweep then takes ownership. Further sequences in the file are ignored.
      m_sweep->addTracking(std::unique_ptr<TrackingSequence>(static_cast<TrackingSequence*>(item.release())));
      return true;
    }
  }
  return false;
}

bool ConvertToSweep::copyImages() {
  const int dimension = m_input->descriptor(-1).dimension();
  // compute() has refused empty sets, so fewer than two images means exactly one volume.
  if (dimension == 3 && m_input->size() < 2) {
    if (resliceVolumeImage())
      return true;
    Log::error(kConvertCategory, "Volume reslicing failed unexpectedly.");
    setStatus(Error);
    return false;
  }
  if (dimension == 3) {
    Log::error(kConvertCategory, "There are several volume images in the image set. Not clear which one to choose.");
    setStatus(InvalidInput);
    return false;
  }
  const bool timed = m_input->hasTimestamps();
  for (int i = 0; i < m_input->size(); ++i) {
    // The pixels are cloned into a new SharedImage, so changes to the sweep's frames leave the
    // input untouched. Name and matrix are not part of that image memory and are set separately.
    auto frame = std::make_shared<SharedImage>(m_input->mem(i)->clone());
    frame->setName(m_input->get(i)->name());
    frame->setMatrix(m_input->get(i)->matrix());
    m_sweep->add(std::move(frame));
    if (timed)
      m_sweep->setTimestamp(m_input->timestamp(i), i);
  }
  if (timed)
    m_sweep->setUseTimestamps(true);
  return true;
}

// Catches timed frames paired with untimed tracking, for example a set with timestamps and an
// explicit sequence without any. The default sequence passes, since it took its times from the
// frames.
bool ConvertToSweep::checkTrackingTimestamps() {
  // Looked up on the sweep as it now stands: reslicing replaces the sweep.
  if (m_sweep->useTimestamps() && !m_sweep->tracking(-1)->hasTimestamps()) {
    Log::error(kConvertCategory, "Input tracked image set uses timestamps. But the used tracking does not have any");
    setStatus(InvalidInput);
    return false;
  }
  return true;
}

// Adds one empty square frame per tracking sample for VolumeReslicingAlgorithm to work on, then
// adopts the sweep it outputs. Returns false without a status when there is none; copyImages()
// sets that.
bool ConvertToSweep::resliceVolumeImage() {
  const ImageDescriptor volume = m_input->descriptor(0);
  const Eigen::Vector3d spacing = volume.spacing();
  // The pixel size is the root mean square of the three spacings, and the side is the volume's
  // diagonal in such pixels, rounded up. Spacings 1, 1, 2 give s = sqrt(6 / 3) = 1.414; an extent
  // of 100 along each axis has a diagonal of 173.2, so n = 123.
  const double s = std::sqrt(spacing.squaredNorm() / 3.0);
  const int n = static_cast<int>(std::ceil(volume.extent().norm() / s));
  for (int i = 0; i < m_sweep->tracking(-1)->size(); ++i)
    m_sweep->add(placeholderFrame(n, s));
  m_sweep->setSelection(Selection::fromAll(m_sweep->size()));

  VolumeReslicingAlgorithm reslicing(m_input, m_sweep.get());
  reslicing.compute();
  OwningDataList resliced = reslicing.takeOutput();
  for (size_t i = 0; i < resliced.size(); ++i) {
    if (dynamic_cast<UltrasoundSweep*>(resliced[i])) {
      // This destroys the sweep that copyTracking() filled. References or pointers into it are
      // dead from here on, so later steps must fetch the tracking again.
      m_sweep.reset(static_cast<UltrasoundSweep*>(resliced.take(i).release()));
      m_sweep->setSelection(Selection::fromAll(m_sweep->size()));
      return true;
    }
  }
  return false;
}

bool ConvertToSweep::fitImageSetIfNecessary() {
  TrackingSequence& tracking = *m_sweep->tracking(-1);
  const int frames = m_sweep->size();
  const int samples = tracking.size();
  // Timestamps or equal counts already tie frames to samples, so the fitting flag has nothing to
  // do and is only reported as ignored.
  if (m_sweep->useTimestamps() || frames == samples) {
    if (fitImageSetToTracking)
      Log::warning(kConvertCategory,
                   "\"Fitting Image Set to Tracking\" flag is ignored. There is enough data to map images to tracking. ");
    return true;
  }
  Log::logf(Log::Warning, kConvertCategory,
            "Provided image set does not use timestamps and its size ({}) is {} tracking size ({}).", frames,
            frames < samples ? "less than" : "greater than", samples);
  if (!fitImageSetToTracking) {
    Log::error(kConvertCategory, "\"Fitting Image Set to Tracking\" flag is set false. Cannot map images to the tracking.");
    setStatus(InvalidInput);
    return false;
  }
  Log::warning(kConvertCategory, "\"Fitting Image Set to Tracking\" flag is set true. Trying to fit images into tracking.");
  std::vector<double> times;
  // NaN entries must go before sorting, because they have no place in the order std::sort relies
  // on.
  for (double t : tracking.timestamps())
    if (!std::isnan(t))
      times.push_back(t);
  std::sort(times.begin(), times.end());
  if (times.empty()) {
    Log::error(kConvertCategory, "There are no timestamps in tracking. Cannot fit images into tracking.");
    setStatus(InvalidInput);
    return false;
  }
  // The first frame gets the earliest time and the last the latest: 5 frames over 10 to 18 are 2
  // apart, at 10, 12, 14, 16 and 18. A single frame would divide by zero, so it takes step 0 and
  // the earliest time.
  const double step = frames > 1 ? (times.back() - times.front()) / (frames - 1) : 0.0;
  double time = times.front();
  for (int i = 0; i < frames; ++i) {
    m_sweep->setTimestamp(time, i);
    time += step;
  }
  m_sweep->setUseTimestamps(true);
  return true;
}

void ConvertToSweep::copyMetadata() {
  m_sweep->setName(m_input->name());
  m_sweep->properties() = m_input->properties();
  for (const DataComponent* component : m_input->components().all())
    if (auto copy = component->clone())
      m_sweep->components().add(std::move(copy));
  // Without a geometry on the whole set, the one stored with the first image is promoted to the
  // sweep.
  if (!m_input->components().get<FrameGeometryMetadata>()) {
    if (const auto* perFrame = m_input->elementwiseComponents(0).get<FrameGeometryMetadata>())
      m_sweep->components().add(perFrame->clone());
  }
  // The counts differ for a resliced volume: its one input image passes its per-image components
  // to the first frame only.
  const int frames = std::min(m_sweep->size(), m_input->size());
  for (int i = 0; i < frames; ++i)
    m_sweep->elementwiseComponents(i) = m_input->elementwiseComponents(i);
}

void ConvertToSweep::offsetTimestamps() {
  if (!offsetImageTimestampsToTrackingTime)
    return;
  if (!m_sweep->useTimestamps()) {
    Log::warning(kConvertCategory,
                 "Timestamp offset flag ignored. Timestamps cannot be shifted because there no use of timestamps.");
    return;
  }
  // The offset is read once and added to each frame time: with a first sample at 100, frames at 0
  // and 0.5 move to 100 and 100.5.
  const double offset = m_sweep->tracking(-1)->timestamp(0);
  for (int i = 0; i < m_sweep->size(); ++i)
    m_sweep->setTimestamp(m_sweep->timestamp(i) + offset, i);
}

OwningDataList ConvertToSweep::takeOutput() {
  OwningDataList out;
  // Moving leaves m_sweep null, so a second call returns an empty list until compute() succeeds
  // again.
  if (m_sweep)
    out.add(std::move(m_sweep));
  return out;
}

std::string ConvertToSweep::dataHandedOut() const {
  return "the sweep made of the frames";
}

}  // namespace Velkaron::US
