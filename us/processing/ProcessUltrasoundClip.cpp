/*
 * Applies one frame processor to the frames of an ultrasound clip and writes the results either
 * into a new set or back over the input. The constructor seeds the processing geometry from the
 * input, and the panel-facing calls then adjust or detect it. A run picks a working set, shifts
 * its tracking calibration, processes the frames in order and finally stores the last resulting
 * geometry on a sweep. The calibration step has to come before the frames, because it reads the
 * input's spacing and fan while they still describe unprocessed images. Output is handed over
 * once, and only after a successful run.
 */
#include "us/processing/ProcessUltrasoundClip.h"

#include "sdk/core/Log.h"
#include "sdk/core/ParameterDeclaration.h"
#include "sdk/core/Progress.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/ReduceToSelection.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/geometry/Angles.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/processing/ConvertToSweep.h"
#include "us/scanconversion/GeometryDetection.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <cmath>

namespace Velkaron::US {

namespace {

constexpr const char* kClipCategory = "US.ProcessUltrasoundClip";

// Homogeneous matrix with the shift in its last column; z is left alone because the shifts here
// lie in the image plane.
Eigen::Matrix4d translationOf(const Eigen::Vector2d& shift) {
  Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
  t(0, 3) = shift.x();
  t(1, 3) = shift.y();
  return t;
}

// Multiplying on the right applies the shift to image coordinates before the calibration maps them
// on. Successive calls therefore add their shifts: (2, 0) followed by (1, 3) acts like (3, 3).
void multiplyCalibrations(TrackedSharedImageSet& set, const Eigen::Matrix4d& transform) {
  for (int i = 0; i < set.numTracking(); ++i)
    set.tracking(i)->setCalibration(set.tracking(i)->calibration() * transform);
}

/// The calibrations of a tracked set's sequences, put back unless the run succeeded.
class CalibrationRestorer {
public:
  // A null set is accepted and makes the whole object inert, which is how a run that creates a new
  // image set uses it.
  explicit CalibrationRestorer(TrackedSharedImageSet* set) : m_set(set) {
    for (int i = 0; m_set && i < m_set->numTracking(); ++i)
      m_calibrations.push_back(m_set->tracking(i)->calibration());
  }
  // Runs on every way out of the scope, exceptions included. It puts back calibrations only, not
  // frames or the selection.
  ~CalibrationRestorer() {
    if (m_keep || !m_set)
      return;
    // Bounded by both counts, so a set whose number of sequences changed in the meantime is never
    // indexed past the saved values.
    for (int i = 0; i < m_set->numTracking() && i < static_cast<int>(m_calibrations.size()); ++i)
      m_set->tracking(i)->setCalibration(m_calibrations[i]);
  }
  // A copy would restore a second time, even after keep() was called on the other object.
  CalibrationRestorer(const CalibrationRestorer&) = delete;
  CalibrationRestorer& operator=(const CalibrationRestorer&) = delete;
  void keep() { m_keep = true; }

private:
  TrackedSharedImageSet* m_set;
  std::vector<Eigen::Matrix4d> m_calibrations;
  bool m_keep = false;
};

// True as soon as one frame carries a component of its own. Appending transfers just images and
// timestamps, so such data is cloned and reduced instead when only part of the clip is selected.
bool hasElementwiseComponents(const SharedImageSet& set) {
  for (int i = 0; i < set.size(); ++i)
    if (set.elementwiseComponents(i).size() > 0)
      return true;
  return false;
}

}  // namespace

// Holds the input by reference and the tracking as a plain pointer, so both must outlive this
// object. The tracking is used only when the result is converted to a sweep.
ProcessUltrasoundClip::ProcessUltrasoundClip(SharedImageSet& input, TrackingSequence* tracking)
  : m_input(input), m_tracking(tracking) {
  p_createNewImage.setAttributes("label: 'Create new image', description: 'write the processed frames into a new "
                                 "image set that is handed out; off: replace the frames of the input'");
  p_convertToSweep.setAttributes("label: 'Convert to sweep', description: 'with a new image set that is not yet "
                                 "a sweep, make it a sweep'");
  p_frameGeometryCalibCorrection.setAttributes(
      "label: 'Frame geometry calibration correction', description: 'shift the tracking calibration by the "
      "difference between the offset of the fan the sweep carries and that of the processing fan'");
  initGeometry();
}

ProcessUltrasoundClip::~ProcessUltrasoundClip() = default;

// Accepts one image set, optionally with one tracking sequence, in either order; two image sets
// are refused because the second entry has to be tracking. With a null `out` it only answers
// whether the data fits. Otherwise the caller receives a newly allocated object.
bool ProcessUltrasoundClip::createCompatible(const DataList& data, Algorithm** out) {
  if (data.size() < 1 || data.size() > 2)
    return false;
  SharedImageSet* images = nullptr;
  TrackingSequence* tracking = nullptr;
  for (Data* item : data) {
    if (auto* sequence = dynamic_cast<TrackingSequence*>(item); sequence && !tracking)
      tracking = sequence;
    else if (auto* set = dynamic_cast<SharedImageSet*>(item); set && !images)
      images = set;
  }
  if (!images || (data.size() == 2 && !tracking))
    return false;
  if (images->size() < 1 || images->descriptor(-1).slices() != 1)
    return false;
  if (out)
    *out = new ProcessUltrasoundClip(*images, tracking);
  return true;
}

// A missing "processing" block leaves the frame processor's current settings as they are.
void ProcessUltrasoundClip::configure(const Properties* p) {
  if (!p)
    return;
  Algorithm::configure(p);
  if (const Properties* block = p->subProperties("processing"))
    m_processing.configure(block);
}

void ProcessUltrasoundClip::configuration(Properties* p) const {
  if (!p)
    return;
  Algorithm::configuration(p);
  Properties* block = p->addSubProperties("processing");
  block->setAttribute("description", "the processing applied to every frame of the clip, as US.ProcessUltrasound "
                                     "reads its settings (cropping, frame geometry and the other steps)");
  m_processing.configuration(block);
}

void ProcessUltrasoundClip::declareConfigureOnly(Properties& declarations) const {
  addDeclarations(declareBlock(declarations, "processing", ""), m_processing.declarations());
}

// The returned frame is discarded on purpose: the call is made for what the processor remembers
// from it, such as the processed geometry and the last descriptor.
void ProcessUltrasoundClip::init() {
  if (m_input.size() > 0)
    m_processing.processFrame(*m_input.mem(-1));
}

// Without geometry metadata the processor builds a default geometry from the descriptor. With
// metadata that holds no geometry yet, one covering the entire image is stored in the input
// itself, so this call can modify the input. The geometry is converted to pixels because the
// processor works in them, and -1 keeps its depth parameter.
void ProcessUltrasoundClip::initGeometry() {
  if (m_input.size() == 0)
    return;
  if (!hasFrameGeometryMetadata(m_input)) {
    m_processing.initGeometry(m_input.descriptor(-1));
    return;
  }
  FrameGeometryMetadata& component = getFrameGeometryMetadata(m_input);
  if (!component.frameGeometry())
    component.setFrameGeometry(FrameGeometryUtils::entireImage(m_input.descriptor(-1)));
  m_processing.updateGeometry(component.frameGeometry()->convertTo(CoordinateSystem::Pixels), -1);
}

void ProcessUltrasoundClip::setGeometryToWholeImage() {
  if (m_input.size() > 0)
    m_processing.setGeometryToWholeImage(m_input.descriptor(-1));
}

// On failure the processing geometry stays unchanged.
bool ProcessUltrasoundClip::detectGeometry() {
  if (m_input.size() == 0)
    return false;
  std::vector<const TypedImage<unsigned char>*> frames;
  const Selection& selection = m_input.selection();
  for (int i = 0; i < m_input.size(); ++i)
    if (selection.isSelected(i, Selection::NonePolicy::Empty))
      frames.push_back(dynamic_cast<const TypedImage<unsigned char>*>(m_input.mem(i)));
  // Reached with work to do only when nothing is selected; the first frames, eight at most, then
  // serve as the sample.
  for (int i = 0; frames.empty() && i < std::min(m_input.size(), 8); ++i)
    frames.push_back(dynamic_cast<const TypedImage<unsigned char>*>(m_input.mem(i)));
  GeometryDetection detection;
  if (std::unique_ptr<FrameGeometry> found = detection.compute(frames)) {
    m_processing.updateGeometry(std::move(found), -1);
    return true;
  }
  Log::error(kClipCategory, "Geometry detection failed");
  return false;
}

void ProcessUltrasoundClip::updateGeometry(std::unique_ptr<FrameGeometry> geometry) {
  m_processing.updateGeometry(std::move(geometry), -1);
}

// -- compute ----------------------------------------------------------------------------

SharedImageSet* ProcessUltrasoundClip::prepareWorkingSet(int count, bool& appendMode) {
  // A copy, since it may be filled below before it is applied to the working set.
  Selection selection = m_input.selection();
  appendMode = false;
  if (p_createNewImage) {
    // Appending into an empty clone avoids copying frames that would be dropped. With 3 of 10
    // frames selected, timestamps and no per-frame components, three results are appended; without
    // timestamps, all 10 frames are cloned and then reduced to 3.
    appendMode = count == m_input.size() || (m_input.hasTimestamps() && !hasElementwiseComponents(m_input));
    if (appendMode) {
      m_output = m_input.clone(SharedImageSet::CloneOptions::NoFrames);
      return m_output.get();
    }
    if (!m_input.hasTimestamps())
      Log::debug(kClipCategory, "Data without timestamps require a cloning of all images to process clip. Consider "
                                "reducing to selection beforehand to avoid overhead.");
    if (hasElementwiseComponents(m_input))
      Log::debug(kClipCategory, "Data with elementwise components require a cloning of all images to process clip. "
                                "Consider reducing to selection beforehand to avoid overhead.");
    m_output = m_input.clone();
  }
  // In place, this is the input itself, so its unselected frames are removed for good.
  SharedImageSet& reduced = m_output ? *m_output : m_input;
  // Only an in-place run gets here with an empty selection, as a new set with nothing selected has
  // already taken the append path. `count` is then the full number of frames.
  if (selection.size() == 0)
    selection.setAll(count);
  reduced.setSelection(selection);
  ReduceToSelection::apply(reduced);
  return &reduced;
}

// Up to two shifts are applied, and they add up: one for the differing fan offsets of a sweep, one
// for cropping. Without a processing geometry nothing is changed.
void ProcessUltrasoundClip::correctCalibration(TrackedSharedImageSet& working) {
  const ProcessUltrasoundParameters parameters = m_processing.parameters();
  std::unique_ptr<FrameGeometry> processingGeometry = m_processing.frameGeometry();
  if (!processingGeometry)
    return;
  double scale = 1.0;
  if (auto* sweep = dynamic_cast<UltrasoundSweep*>(&m_input); sweep && p_frameGeometryCalibCorrection) {
    // Works on a clone, so the descriptor set here does not reach the geometry used for cropping
    // below.
    std::unique_ptr<FrameGeometry> g = processingGeometry->clone();
    g->setImgDesc(m_input.descriptor(-1));
    g = g->convertTo(CoordinateSystem::Image);
    // Ratio of the requested depth to the one the geometry has in the input image: 120 against 100
    // gives 1.2. The crop shift further down is multiplied by it as well.
    if (parameters.applyDepth)
      scale = parameters.depth / g->depth();
    const Eigen::Vector2d own = sweep->frameGeometry(CoordinateSystem::Image)->offset();
    multiplyCalibrations(working, translationOf(own - scale * g->offset()));
  }
  if (!parameters.applyCrop)
    return;
  std::unique_ptr<FrameGeometry> g = processingGeometry->convertTo(CoordinateSystem::Image);
  Eigen::Vector2d p = g->offset();
  // Moves from the fan's offset by half the height of its bounds.
  p.y() += 0.5 * g->bounds().extent().y();
  // For a convex fan the height of the arc at the top is taken off: a short radius of 10 and an
  // angle of 60 degrees give 10 * (1 - 0.5) = 5.
  if (const FrameGeometryConvex* convex = g->asConvex())
    p.y() -= convex->shortRadius() * (1.0 - std::cos(degreesToRadians(convex->openingAngle())));
  const Eigen::Vector3d spacing = m_input.descriptor(-1).spacing();
  const Eigen::Vector4i& margins = parameters.extraCrop;  // left, right, top, bottom
  // Equal margins on opposite sides cancel out. With left 10, right 30 and a spacing of 0.5, p.x
  // drops by 0.5 * 20 * 0.5 = 5.
  p.x() -= spacing.x() * (margins[1] - margins[0]) * 0.5;
  p.y() -= spacing.y() * (margins[3] - margins[2]) * 0.5;
  p *= scale;
  Log::info(kClipCategory,
            fmt::format("Calibration matrix adjusted to compensate for frame geometry offset ({:g}, {:g})", p.x(), p.y()));
  multiplyCalibrations(working, translationOf(p));
}

void ProcessUltrasoundClip::processFrames(SharedImageSet& working, bool appendMode, int count) {
  std::unique_ptr<ProgressTask> task = m_progress ? m_progress->addTask(count, "Processing frames...") : nullptr;
  const Selection& selection = m_input.selection();
  const bool all = selection.size() == 0;
  // Append mode reads the selected frames of the input; the reduced forms hold exactly the
  // selected frames, in order, and are processed frame by frame.
  const int sources = appendMode ? m_input.size() : working.size();
  // Two counters, because `handled` also advances for skipped frames while `timestampIndex`
  // follows the appended ones. If frames 2, 5 and 7 are selected and 5 is skipped, the timestamps
  // of 2 and 7 go to positions 0 and 1.
  int handled = 0, timestampIndex = 0;
  for (int j = 0; j < sources; ++j) {
    if (appendMode && !all && !selection.isSelected(j, Selection::NonePolicy::Empty))
      continue;
    if (task)
      task->setProgress(handled);
    ++handled;
    const SharedImageSet& source = appendMode ? m_input : working;
    std::unique_ptr<ProcessedFrame> result = m_processing.processFrame(*source.mem(j));
    if (!result) {
      Log::log(Log::Trace, kClipCategory, "Unsuccessful processing of frame " + std::to_string(j) + "; skipping");
      continue;
    }
    if (appendMode) {
      working.add(std::make_shared<SharedImage>(std::move(result->image)));
      if (m_input.hasTimestamps())
        working.setTimestamp(m_input.timestamp(j), timestampIndex++);
    } else {
      working.replace(j, std::make_shared<SharedImage>(std::move(result->image)));
    }
    // Overwritten by each successful frame, so the last one decides the geometry the sweep
    // receives.
    m_lastGeometry = std::move(result->frameGeometry);
  }
}

// The status is Error until the very end, so an early return or an exception never looks like
// success. The results of an earlier run are dropped first.
void ProcessUltrasoundClip::compute() {
  setStatus(Error);
  m_output.reset();
  m_lastGeometry.reset();
  std::unique_ptr<ProgressTask> overall = m_progress ? m_progress->addTask(100, "Processing frames...") : nullptr;
  const int selected = m_input.selection().size();
  const int count = selected > 0 ? selected : m_input.size();
  // In place, the input's own calibration is changed before the frames; a failure puts it back.
  CalibrationRestorer restorer(p_createNewImage ? nullptr : dynamic_cast<TrackedSharedImageSet*>(&m_input));
  bool appendMode = false;
  SharedImageSet* working = prepareWorkingSet(count, appendMode);
  if (auto* tracked = dynamic_cast<TrackedSharedImageSet*>(working))
    correctCalibration(*tracked);
  processFrames(*working, appendMode, count);
  if (p_createNewImage) {
    // An input that already was a sweep yields a clone that is one too, and needs no conversion.
    if (p_convertToSweep && !dynamic_cast<UltrasoundSweep*>(m_output.get()) && !convertOutput()) {
      m_output.reset();
      return;
    }
    m_output->setSelection(Selection::fromAll(m_output->size()));
    m_output->completeSelection();
    m_output->setModality(Data::Modality::Ultrasound);
    if (auto* sweep = dynamic_cast<UltrasoundSweep*>(m_output.get()); sweep && m_lastGeometry)
      sweep->setFrameGeometry(*m_lastGeometry);
  } else if (auto* sweep = dynamic_cast<UltrasoundSweep*>(&m_input); sweep && m_lastGeometry) {
    sweep->setFrameGeometry(*m_lastGeometry);
  }
  // In place there is no early return before this point, so the saved calibrations come back only
  // when an exception leaves the method.
  restorer.keep();
  setStatus(Success);
}

// Replaces the output with the converted sweep on success; on failure it leaves the output for the
// caller to drop.
bool ProcessUltrasoundClip::convertOutput() {
  ConvertToSweep conversion(m_output.get(), m_tracking);
  conversion.compute();
  OwningDataList converted = conversion.takeOutput();
  // Only a complete conversion counts: a partly built sweep of a failed one is dropped.
  if (conversion.status() != Success || converted.empty() || !dynamic_cast<UltrasoundSweep*>(converted[0])) {
    Log::error(kClipCategory, "The processed clip could not be converted to a sweep (status " +
                                  Algorithm::statusText(conversion.status()) + ")");
    return false;
  }
  // The cast needs no further check, as the element was just confirmed to be a sweep, which is
  // also an image set.
  m_output.reset(static_cast<SharedImageSet*>(converted.take(0).release()));
  return true;
}

// Ownership passes to the caller. Setting the status to Error makes a second call return an empty
// list until the next successful run; an in-place run keeps its status, having nothing to hand
// out.
OwningDataList ProcessUltrasoundClip::takeOutput() {
  OwningDataList list;
  if (!p_createNewImage)
    return list;
  if (status() == Success && m_output)
    list.add(std::move(m_output));
  setStatus(Error);
  return list;
}

// Counterpart of inputsChanged: for either setting of the create-new option, exactly one of the
// two returns text.
std::string ProcessUltrasoundClip::dataHandedOut() const {
  if (!p_createNewImage)
    return "";
  return p_convertToSweep ? "the processed clip as a new sweep" : "the processed clip as a new image set";
}

std::string ProcessUltrasoundClip::inputsChanged() const {
  return p_createNewImage ? "" : "the frames of the clip";
}

}  // namespace Velkaron::US
