/*
 * Applies one set of edits to a group of sweeps, in place. createCompatible first checks that the
 * sweeps match closely enough to share such edits. configure writes size, geometry and calibration
 * changes at once but only notes a fan mode, which waits for compute; a direct applyFan runs
 * immediately and clears a waiting mode. configuration goes the other way and describes the group
 * by its first sweep.
 */
#include "us/processing/SweepPropertiesAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/NumberText.h"
#include "sdk/core/ParameterDeclaration.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/sweep/UltrasoundSweep.h"

#include <cmath>
#include <typeinfo>
#include <utility>

namespace Velkaron::US {

namespace {

constexpr const char* kSweepPropertiesLog = "SweepPropertiesAlgorithm";

// Missing tracking and tracking without timestamps both give false. The separate comparison of
// tracking counts in editableAlongside tells a sweep without any tracking from one that has some.
bool usedTrackingHasTimestamps(const UltrasoundSweep& sweep) {
  const TrackingSequence* tracking = sweep.tracking(-1);
  return tracking && tracking->hasTimestamps();
}

/// Whether `other` can be edited together with `first`: the same tracking layout and frames
/// of the same layout, spacing and fan kind.
bool editableAlongside(const UltrasoundSweep& first, const UltrasoundSweep& other) {
  if (first.numTracking() != other.numTracking() || first.hasTimestamps() != other.hasTimestamps() ||
      usedTrackingHasTimestamps(first) != usedTrackingHasTimestamps(other))
    return false;
  // Needed before get(0) below. As a result an empty sweep can be edited alone, where no
  // comparison takes place, but not in a group.
  if (first.size() == 0 || other.size() == 0)
    return false;
  const ImageDescriptor& a = first.get(0)->descriptor();
  const ImageDescriptor& b = other.get(0)->descriptor();
  const Flags<ImageDescriptor::Comparison> layout = Flags<ImageDescriptor::Comparison>(ImageDescriptor::Comparison::Size) |
                                                    ImageDescriptor::Comparison::PixelType |
                                                    ImageDescriptor::Comparison::Channels |
                                                    ImageDescriptor::Comparison::Slices;
  // The flags leave spacing out of isApprox, so it is compared separately, and exactly, without a
  // tolerance.
  if (!a.isApprox(b, layout) || a.spacing() != b.spacing())
    return false;
  // Compares the kind of geometry, not its parameters, so two fans of the same kind with different
  // angles can be edited together.
  return typeid(first.frameGeometry()) == typeid(other.frameGeometry());
}

/// `calibration` followed by a move of `dy` mm along the image's y axis.
Eigen::Matrix4d shiftedAlongImageHeight(const Eigen::Matrix4d& calibration, double dy) {
  // The shift is multiplied on the right, so it acts along the image's own y axis before the
  // calibration applies. If the calibration turns by 90 degrees about z, a dy of -10 moves the
  // calibrated origin by +10 along x.
  Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
  shift(1, 3) = dy;
  return calibration * shift;
}

void shiftCalibration(UltrasoundSweep& sweep, double dy) {
  if (TrackingSequence* tracking = sweep.tracking(-1))
    tracking->setCalibration(shiftedAlongImageHeight(tracking->calibration(), dy));
}

/// A sweep without frames has no fan; it is skipped so that the others still get the operation.
void applyFanToSweep(UltrasoundSweep& sweep, SweepPropertiesAlgorithm::FanMode mode) {
  if (sweep.size() == 0) {
    Log::warning(kSweepPropertiesLog, "Fan operation skipped for a sweep without frames: it has no frame geometry.");
    return;
  }
  FrameGeometryPropertiesAlgorithm::applyFanOperation(sweep, sweep.frameGeometry(), mode);
}

}  // namespace

// A vector of derived pointers does not convert to a vector of base pointers, so the pointers are
// copied one by one. The sweeps themselves are shared.
std::vector<TrackedSharedImageSet*> vectorCast(const std::vector<UltrasoundSweep*>& sweeps) {
  return std::vector<TrackedSharedImageSet*>(sweeps.begin(), sweeps.end());
}

bool SweepPropertiesAlgorithm::createCompatible(const DataList& data, Algorithm** out) {
  const std::vector<SharedImageSet*> sets = data.getImages(Data::Kind::ImageSet, Data::Modality::Ultrasound);
  // One item of another kind refuses the whole selection: two ultrasound sets among three selected
  // items give sizes 2 and 3, and the answer is false.
  if (sets.empty() || sets.size() != data.size())
    return false;
  std::vector<UltrasoundSweep*> sweeps;
  for (SharedImageSet* set : sets) {
    auto* sweep = dynamic_cast<UltrasoundSweep*>(set);
    if (!sweep || (!sweeps.empty() && !editableAlongside(*sweeps.front(), *sweep)))
      return false;
    sweeps.push_back(sweep);
  }
  // A null `out` asks only whether the data fits. Otherwise the algorithm is created with new, and
  // its constructor may already add tracking to the sweeps.
  if (out)
    *out = new SweepPropertiesAlgorithm(sweeps);
  return true;
}

SweepPropertiesAlgorithm::SweepPropertiesAlgorithm(const std::vector<UltrasoundSweep*>& sweeps)
    : TrackedSharedImageSetPropertiesAlgorithm(vectorCast(sweeps)) {
  for (TrackedSharedImageSet* image : images()) {
    // The static cast holds because the base class was given these same sweeps through vectorCast.
    auto* sweep = static_cast<UltrasoundSweep*>(image);
    m_sweeps.push_back(sweep);
    if (!sweep->tracking(-1))
      sweep->addTracking(std::make_unique<TrackingSequence>());
  }
}

SweepPropertiesAlgorithm::SweepPropertiesAlgorithm(UltrasoundSweep* first, UltrasoundSweep* second)
    : SweepPropertiesAlgorithm(std::vector<UltrasoundSweep*>{first, second}) {}

SweepPropertiesAlgorithm::~SweepPropertiesAlgorithm() = default;

UltrasoundSweep* SweepPropertiesAlgorithm::sweep() const { return static_cast<UltrasoundSweep*>(image()); }

void SweepPropertiesAlgorithm::configure(const Properties* p) {
  if (!p)
    return;
  TrackedSharedImageSetPropertiesAlgorithm::configure(p);
  double sizeX = 0.0, sizeY = 0.0;
  // With sizeX alone the second lookup fails and the size is left as it is.
  const bool hasSize = p->getParam("sizeX", sizeX) && p->getParam("sizeY", sizeY);
  for (UltrasoundSweep* sweep : m_sweeps) {
    // Size comes before geometry, because resizing also stretches the fan and would distort one
    // that had just been set.
    if (hasSize)
      sweep->setSize(sizeX, sizeY, true);
    FrameGeometryPropertiesAlgorithm::copyTopDown(*sweep, *p);
    // An empty sweep has no image to describe, so the geometry is configured without a descriptor.
    const SharedImage* current = sweep->size() > 0 ? sweep->get() : nullptr;
    sweep->setFrameGeometry(
        FrameGeometryPropertiesAlgorithm::configuredGeometry(*p, current ? &current->descriptor() : nullptr));
  }
  // The offset is relative to the current calibration, so configuring it again adds up: an offset
  // of 10 moves the calibration by -5 mm each time. configuration does not write this key or
  // verticalStretch, so its output does not repeat them.
  double value = 0.0;
  if (p->getParam("calibrationHeightOffset", value))
    applyCalibrationHeightShift(value);
  int mode = 0;
  // fanMode() and configuration report the new mode from here on, although the frames change only
  // in compute. A configured 0 cancels a mode that was still waiting.
  if (p->getParam("applyFan", mode))
    m_fanMode = m_pendingFanMode = static_cast<FanMode>(mode);
  // Works on the size set above. With sizeY 40, an offset of 10 and a stretch of 1.5, the height
  // becomes 60 and the calibration moves by -5 and then -10, together -15 mm.
  if (p->getParam("verticalStretch", value))
    applyVerticalStretch(value);
}

void SweepPropertiesAlgorithm::configuration(Properties* p) const {
  if (!p)
    return;
  TrackedSharedImageSetPropertiesAlgorithm::configuration(p);
  // The group is described by its first sweep alone; differences in the other sweeps do not appear
  // in the properties.
  if (const UltrasoundSweep* main = sweep()) {
    p->setParam("sizeX", main->sizeX());
    p->setParam("sizeY", main->sizeY());
    p->setParamAttributes("sizeX", {{"label", "Frame width [mm]"},
                                    {"description", "with sizeY: the width every frame covers"}});
    p->setParamAttributes("sizeY", {{"label", "Frame height [mm]"},
                                    {"description", "with sizeX: the height every frame covers"}});
    bool topDown = false;
    if (main->properties().getParam("topDown", topDown))
      p->setParam("topDown", topDown);
    // Without frames a sweep has no geometry to describe.
    if (main->size() > 0) {
      main->frameGeometry();  // stores the whole-frame default when the sweep has none yet
      Properties* geometryBlock = p->addSubProperties("frameGeometry");
      geometryBlock->setAttribute("description", FrameGeometryMetadata::blockDescription);
      getFrameGeometryMetadata(*main).configuration(geometryBlock);
    }
  }
  if (m_fanMode != FanMode::NoFan)
    p->setParam("applyFan", static_cast<int>(m_fanMode));
}

void SweepPropertiesAlgorithm::declareConfigureOnly(Properties& declarations) const {
  TrackedSharedImageSetPropertiesAlgorithm::declareConfigureOnly(declarations);
  declareKey<double>(declarations, "calibrationHeightOffset",
                     "label: 'Calibration height offset [mm]', description: 'shifts the calibration of every sweep "
                     "by minus half this offset along the vertical axis of the frames'");
  FrameGeometryPropertiesAlgorithm::declareSharedKeys(declarations);
  declareKey<double>(declarations, "verticalStretch",
                     "label: 'Vertical stretch', description: 'factor (above 0) on the frame height in mm; the "
                     "calibration moves so that the top of the frames stays where it was'");
}

void SweepPropertiesAlgorithm::compute() {
  // A mode applied by hand (applyFan) is done; only a configured one still waits.
  if (m_pendingFanMode != FanMode::NoFan)
    applyFan(m_pendingFanMode);
  TrackedSharedImageSetPropertiesAlgorithm::compute();
}

void SweepPropertiesAlgorithm::applyFan(FanMode mode) {
  // Other modes, such as NoFan, leave the frames alone but are still recorded below and still
  // cancel a waiting mode.
  const bool changesFrames = mode == FanMode::MaskFan || mode == FanMode::CropFan || mode == FanMode::MaskZero;
  if (changesFrames)
    for (UltrasoundSweep* sweep : m_sweeps)
      applyFanToSweep(*sweep, mode);
  // Both values are set after the loop. If a sweep throws, the last mode stays as it was, and a
  // configured mode keeps waiting for the next compute.
  m_fanMode = mode;
  m_pendingFanMode = FanMode::NoFan;
}

void SweepPropertiesAlgorithm::applyVerticalStretch(double factor) {
  // Written as a negated comparison so that NaN is refused along with zero and negative factors;
  // isfinite then catches infinity.
  if (!(factor > 0.0) || !std::isfinite(factor)) {
    Log::error(kSweepPropertiesLog, "Stretch factor must be a positive value.");
    return;
  }
  for (UltrasoundSweep* sweep : m_sweeps) {
    // A sweep without frames has no size to stretch.
    if (sweep->size() == 0)
      continue;
    // The old height has to be read before setSize, because the shift below is computed from it.
    const double width = sweep->sizeX(), height = sweep->sizeY();
    sweep->setSize(width, height * factor, true);
    // Moves by half the change in height, against its sign. A height of 40 with factor 1.5 becomes
    // 60 and gives -10 mm; factor 0.5 gives 20 and a shift of +10 mm.
    shiftCalibration(*sweep, -(height * factor - height) / 2.0);
  }
  Log::logf(Log::Info, kSweepPropertiesLog, "Vertical stretch is applied on US sweeps. Value: {}",
            NumberText::forPerson(factor));
}

void SweepPropertiesAlgorithm::applyCalibrationHeightShift(double offset) {
  // Half the offset, with the sign turned: 10 gives -5 mm and -4 gives +2 mm. Frames and their
  // size stay untouched, so sweeps without frames are shifted too.
  for (UltrasoundSweep* sweep : m_sweeps)
    shiftCalibration(*sweep, -offset / 2.0);
  Log::logf(Log::Info, kSweepPropertiesLog, "Calibration-height-shift is applied on US sweeps. Offset was {}mm",
            NumberText::forPerson(offset));
}

std::string SweepPropertiesAlgorithm::inputsChanged() const {
  return "the sweep's frames, geometry and calibration";
}

}  // namespace Velkaron::US
