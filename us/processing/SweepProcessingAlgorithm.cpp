/*
 * Prepares a sweep in steps that each change one working sweep in place for the next: compute()
 * checks the resampled sizes, picks the input or a clone of it, drops frames, resamples, thins out
 * and masks. Selection and duplicate removal come before resampling, so no pixels are resampled
 * for frames they drop. The mask comes last because it is drawn from the fan as it stands after
 * resampling. The size and spacing queries read the input sweep, not the clone, and analyze() may
 * also write the resampling parameters, so a panel calls it before it reads them.
 */
#include "us/processing/SweepProcessingAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/ImageResamplingAlgorithm.h"
#include "sdk/lib/ImageSizeCheck.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImage.h"
#include "us/geometry/FanMask.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometrySector.h"
#include "us/processing/RemoveDuplicateFrames.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Geometry>

#include <fmt/format.h>

#include <algorithm>

namespace Velkaron::US {

namespace {

// Rounds to the nearest whole pixel by truncating after adding a half, which holds for lengths
// that are not negative: 199.6 gives 200 and 199.4 gives 199.
int roundedPixelCount(double length) { return static_cast<int>(length + 0.5); }

Eigen::Vector2d extentOfFirstFrame(const UltrasoundSweep& sweep) { return sweep.descriptor(0).extent().head<2>(); }

Eigen::Vector2i sizeOfFirstFrame(const UltrasoundSweep& sweep) {
  return sweep.descriptor(0).dimensions().head<2>().cast<int>();
}

// A litre is 1e6 cubic millimetres, so a box of 100 x 200 x 50 mm gives 1.
double boxVolumeInLitres(const Eigen::Vector3d& extentMm) { return extentMm.prod() * 1e-6; }

/// The geometry with its top moved `margin` mm into the fan and its bottom kept: for linear,
/// convex and sector fans the apex side stays put and the fan shortens; a circular fan only
/// moves.
void lowerFanTop(FrameGeometry& geometry, double margin) {
  // The image's y axis runs towards the bottom of a top-down fan and away from it otherwise, hence
  // the sign.
  const double towardsBottom = geometry.isTopDown() ? margin : -margin;
  geometry.setOffset(geometry.offset() + Eigen::Vector2d(0.0, towardsBottom));
  // Moving the offset alone would shift the whole fan, so the size is corrected by the same
  // margin. For a top-down convex fan with its top at y = 0 and a short radius of 40, a margin of
  // 5 gives a top at 5 and a radius of 45: the centre of the arcs stays at -40.
  if (FrameGeometryLinear* linear = geometry.asLinear())
    linear->setDepth(linear->depth() - margin);
  else if (FrameGeometryConvex* convex = geometry.asConvex())
    convex->setShortRadius(convex->shortRadius() + margin);
  else if (FrameGeometrySector* sector = geometry.asSector())
    sector->setShortRadius(sector->shortRadius() + margin);
}

}  // namespace

// With a null `out` the call only answers whether the data fits and allocates nothing.
bool SweepProcessingAlgorithm::createCompatible(const DataList& data, Algorithm** out) {
  if (data.size() != 1)
    return false;
  const std::vector<SharedImageSet*> sets = data.getImages(Data::Kind::ImageSet, Data::Modality::Ultrasound);
  auto* sweep = sets.size() == 1 ? dynamic_cast<UltrasoundSweep*>(sets.front()) : nullptr;
  if (!sweep)
    return false;
  if (out)
    *out = new SweepProcessingAlgorithm(*sweep);
  return true;
}

SweepProcessingAlgorithm::SweepProcessingAlgorithm(UltrasoundSweep& sweep) : m_sweep(sweep) {
  // The parameters are members with initialisers in the class, so they exist before this body runs
  // and can be addressed here.
  const std::pair<ParameterBase*, const char*> texts[] = {
    {&frameMode, "label: 'Frames', description: '0 all frames, 1 the selected ones, 2 a custom list'"},
    {&setMask, "label: 'Set fan mask', description: 'mask the frames with their fan'"},
    {&maskTopMargin, "label: 'Mask top margin [mm]', description: 'how far the top of the fan mask moves into the fan'"},
    {&resample, "label: 'Resample', description: 'resample the frames to square pixels of resampleSpacing'"},
    {&resampleSpacing, "label: 'Resample spacing [mm]', description: 'pixel size of the resampled frames'"},
    {&removeDuplicates, "label: 'Remove duplicates', description: 'drop frames that repeat the one before'"},
    {&skipFrames, "label: 'Skip close frames', description: 'drop frames closer than a pixel to the one kept before'"},
    {&createNew, "label: 'Create new sweep', description: 'hand out a processed copy and leave the input as it is'"},
  };
  for (const auto& [parameter, attributes] : texts)
    parameter->setAttributes(attributes);
}

// Defined here because the header only forward-declares UltrasoundSweep, and destroying the
// unique_ptr to it needs the complete type.
SweepProcessingAlgorithm::~SweepProcessingAlgorithm() = default;

void SweepProcessingAlgorithm::compute() {
  // Before anything changes: a spacing whose frames cannot be made is refused, not met by a
  // failed allocation half-way through an in-place run.
  if (resample) {
    if (const std::string problem = resamplingProblem(); !problem.empty()) {
      Log::logf(Log::Error, "", "Cannot resample the frames at a \"resampleSpacing\" of {} mm: {}", resampleSpacing.value(), problem);
      setStatus(InvalidInput);
      return;
    }
  }
  // Cloned only after the check above, so a refused run leaves no copy behind.
  if (createNew)
    m_newSweep = m_sweep.clone();
  UltrasoundSweep& working = m_newSweep ? *m_newSweep : m_sweep;

  if (frameMode == Selection)
    keepSelectedFrames(working);
  if (removeDuplicates) {
    RemoveDuplicateFrames duplicates(&working);
    duplicates.compute();
  }
  // The test reads m_sweep: in an in-place run that is the sweep already thinned by the steps
  // above, with a copy it is the untouched input. When the rounded frame size would not change,
  // the pixels are left as they are.
  if (resample && isDifferentSpacing(resampleSpacing))
    resampleFrames(working);
  if (skipFrames)
    skipOversampledFrames(&working);
  // Called even when "setMask" is off, since that setting means taking masks away.
  applyMask(working);
  setStatus(Success);
}

// Once the copy is moved out, m_newSweep is null: a second call returns an empty list, and a later
// compute() without "createNew" works on the input again.
OwningDataList SweepProcessingAlgorithm::takeOutput() {
  OwningDataList out;
  if (m_newSweep)
    out.add(std::move(m_newSweep));
  return out;
}

std::string SweepProcessingAlgorithm::dataHandedOut() const {
  return createNew ? "the processed copy of the sweep" : "";
}

void SweepProcessingAlgorithm::keepSelectedFrames(UltrasoundSweep& sweep) const {
  // A copy, so removing frames below cannot disturb the test. The name is qualified because plain
  // Selection means the value of Frames inside this class.
  const Velkaron::Selection selection = sweep.selection();
  // Runs backwards because a removal shifts the later frames down by one. With five frames and 1
  // and 3 selected, it removes 4, 2 and 0 without touching an index still to be tested.
  for (int i = sweep.size() - 1; i >= 0; --i)
    if (!selection.isSelected(i, SelectionNonePolicy::All))
      sweep.remove(i);
  // The old indices no longer match the remaining frames, so all of them are selected and the
  // focus goes to the first, or to -1 when none is left.
  Velkaron::Selection all = Velkaron::Selection::fromAll(sweep.size());
  all.setFocus(sweep.size() > 0 ? 0 : -1);
  sweep.setSelection(all);
}

// The frames are replaced in place; the fan is set again in millimetres afterwards, so that
// it is re-anchored on the new pixels and keeps its place in the image.
void SweepProcessingAlgorithm::resampleFrames(UltrasoundSweep& sweep) const {
  // Must be read before the first replace(), while the fan still belongs to the old pixels.
  std::unique_ptr<FrameGeometry> fanInMm = sweep.frameGeometry(CoordinateSystem::Image);
  const Eigen::Vector3d target(resampleSpacing, resampleSpacing, 1.0);
  for (int i = 0; i < sweep.size(); ++i) {
    // A frame that yields no MemImage is passed over and keeps what it has.
    const MemImage* pixels = sweep.mem(i);
    if (!pixels)
      continue;
    Eigen::Vector3d frameTarget = target;
    frameTarget.z() = pixels->descriptor().spacing().z();  // a frame has one slice; its thickness stays
    // The new image is complete before replace() runs, so `pixels` is read while the old frame is
    // still in place; do not use it after this line.
    sweep.replace(i, std::make_shared<SharedImage>(ImageResamplingAlgorithm::resample(*pixels, frameTarget, false)));
  }
  sweep.setFrameGeometry(std::move(fanInMm));
}

std::string SweepProcessingAlgorithm::resamplingProblem() const {
  ImageSizeCheck check("the resampled frames");
  for (int i = 0; i < m_sweep.size(); ++i)
    if (const MemImage* pixels = m_sweep.mem(i)) {
      // The target must match the one in resampleFrames(), including the frame's own z spacing, or
      // the check judges sizes other than those that get made. It covers all frames of the input,
      // even those a later step would drop.
      const ImageDescriptor& frame = pixels->descriptor();
      const Eigen::Vector3d target(resampleSpacing, resampleSpacing, frame.spacing().z());
      check.add(ImageResamplingAlgorithm::resampledPixels(frame, target), static_cast<double>(frame.pixelSize()));
    }
  return check.problem();
}

void SweepProcessingAlgorithm::applyMask(UltrasoundSweep& sweep) const {
  if (!setMask) {
    if (sweep.size() > 0 && sweep.mask(0))
      sweep.setMask(nullptr);
    return;
  }
  std::shared_ptr<const FanMask> mask;
  if (maskTopMargin > 0.0) {
    // The margin is in millimetres, so the fan is taken in millimetre coordinates. The caller owns
    // the returned geometry, so lowering it leaves the sweep's own fan as it was.
    std::unique_ptr<FrameGeometry> lowered = sweep.frameGeometry(CoordinateSystem::Image);
    lowerFanTop(*lowered, maskTopMargin);
    mask = std::make_shared<FanMask>(std::move(lowered));
  } else {
    mask = std::make_shared<FanMask>(sweep.frameGeometry());
  }
  // All frames share the one mask object, which is const for that reason: a change through one
  // frame would show in the others.
  for (int i = 0; i < sweep.size(); ++i)
    sweep.setMask(mask, i);
}

// Starts from a fresh selection, so the previous frames and focus are dropped, whereas
// resetSweepSelection() edits a copy of the current selection and thereby keeps the focus.
void SweepProcessingAlgorithm::setSweepSelection(const std::vector<int>& frames) {
  Velkaron::Selection selection;
  for (int frame : frames)
    selection.setSelected(frame, true);
  m_sweep.setSelection(selection);
}

void SweepProcessingAlgorithm::resetSweepSelection() {
  Velkaron::Selection selection = m_sweep.selection();
  selection.setAll(m_sweep.size());
  m_sweep.setSelection(selection);
}

Eigen::Vector2d SweepProcessingAlgorithm::frameExtent() const { return extentOfFirstFrame(m_sweep); }

// Compares rounded pixel counts rather than spacings. For a frame of 100 x 80 mm with 200 x 160
// pixels, 0.501 mm still gives 200 x 160 and counts as the same, while 0.4 mm gives 250 x 200 and
// counts as different.
bool SweepProcessingAlgorithm::isDifferentSpacing(double spacing) const {
  const Eigen::Vector2d extent = frameExtent();
  const Eigen::Vector2i target(roundedPixelCount(extent.x() / spacing), roundedPixelCount(extent.y() / spacing));
  return target != sizeOfFirstFrame(m_sweep);
}

void SweepProcessingAlgorithm::skipOversampledFrames(UltrasoundSweep* sweep) const {
  if (!sweep || sweep->size() == 0)
    return;
  double threshold = resampleSpacing;
  if (!resample) {
    // Extent divided by pixel count for each axis: 60 x 40 mm with 300 x 400 pixels gives 0.2 and
    // 0.1 mm, so the threshold is 0.1.
    const Eigen::Vector2d pixel = extentOfFirstFrame(*sweep).cwiseQuotient(sizeOfFirstFrame(*sweep).cast<double>());
    threshold = pixel.minCoeff();
  }
  Log::logf(Log::Debug, "", "Spacing for oversampled frames: {}", threshold);
  // The position is the translation column of the frame's matrix. A frame that only turns about
  // its origin has moved by zero and is dropped.
  Eigen::Vector3d lastKept = sweep->matrix(0).block<3, 1>(0, 3);
  int skipped = 0;
  // Each frame is measured against the last one kept, not its neighbour, so a slow sweep is
  // thinned rather than emptied. At positions 0, 0.3, 0.6 and 0.9 mm with a threshold of 0.5, the
  // frames at 0 and 0.6 stay. After a removal `i` stands still, because the next frame has moved
  // into its place.
  for (int i = 1; i < sweep->size();) {
    const Eigen::Vector3d position = sweep->matrix(i).block<3, 1>(0, 3);
    if ((position - lastKept).norm() < threshold) {
      sweep->remove(i);
      ++skipped;
    } else {
      lastKept = position;
      ++i;
    }
  }
  Log::logf(Log::Info, "", "Skipped {} oversampled frames.", skipped);
}

std::string SweepProcessingAlgorithm::analyze() {
  const Eigen::Vector3d spacing = m_sweep.descriptor(0).spacing();
  if (spacing.x() != spacing.y()) {
    // The coarser spacing adds no pixels along either axis. A frame of 60 x 60 mm at 0.2 x 0.3 mm
    // has 300 x 200 pixels; at 0.3 mm it becomes 200 x 200, so resampling is proposed.
    const double coarser = std::max(spacing.x(), spacing.y());
    if (isDifferentSpacing(coarser)) {
      resample = true;
      resampleSpacing = coarser;
    }
  }

  std::string text;
  Eigen::Matrix4d localPose;
  Eigen::Vector3d localExtent, globalCentre, globalExtent;
  // Only the two extents are used below; the pose and the centre are there because the calls fill
  // them too.
  m_sweep.localBoundingBox(false, true, localPose, localExtent);
  m_sweep.globalBoundingBox(false, true, globalCentre, globalExtent);
  text = fmt::format("Bounding volumes: {:.3g} / {:.3g} liters", boxVolumeInLitres(localExtent),
                     boxVolumeInLitres(globalExtent));
  const Eigen::Vector3d elevational = averageOutOfPlaneSpacing();
  // The line is left out when there are fewer than two frames or the frames do not move.
  if (elevational.cwiseAbs().maxCoeff() > 1e-12)
    text += fmt::format("\nElevational spacing: {:.3g} top, {:.3g} center, {:.3g} bottom (mm)", elevational[0],
                        elevational[1], elevational[2]);
  return text;
}

Eigen::Vector3d SweepProcessingAlgorithm::averageOutOfPlaneSpacing() const {
  const int frames = m_sweep.size();
  if (frames <= 1)
    return Eigen::Vector3d::Zero();
  std::unique_ptr<FrameGeometry> fan = m_sweep.frameGeometry(CoordinateSystem::Image);
  Eigen::Vector2d probes[3];
  // For a convex fan the probes start at its offset and go down by half and full depth. Otherwise
  // they lie on the image's vertical centre line, with the origin in the middle: a height of 80 mm
  // gives y = -40, 0 and 40.
  if (fan->isConvex()) {
    const Eigen::Vector2d top = fan->offset();
    probes[0] = top;
    probes[1] = top + Eigen::Vector2d(0.0, fan->depth() / 2);
    probes[2] = top + Eigen::Vector2d(0.0, fan->depth());
  } else {
    const double height = frameExtent().y();
    probes[0] = Eigen::Vector2d(0.0, -height / 2);
    probes[1] = Eigen::Vector2d::Zero();
    probes[2] = Eigen::Vector2d(0.0, height / 2);
  }
  Eigen::Vector3d sums = Eigen::Vector3d::Zero();
  for (int i = 1; i < frames; ++i) {
    const Eigen::Matrix4d current = m_sweep.matrix(i);
    const Eigen::Matrix4d previous = m_sweep.matrix(i - 1);
    for (int p = 0; p < 3; ++p) {
      const Eigen::Vector4d point(probes[p].x(), probes[p].y(), 0.0, 1.0);
      // The same image point is placed in the world by both matrices, and the full length between
      // the two results is added, movement within the image plane included.
      sums[p] += (current * point - previous * point).head<3>().norm();
    }
  }
  // There is one step fewer than frames: three frames with steps of 1 and 3 mm average to 2 mm.
  return sums / (frames - 1);
}

void SweepProcessingAlgorithm::resamplingParameters(double& spacing, int& width, int& height, int target) const {
  const Eigen::Vector2d extent = frameExtent();
  // For an extent of 100 x 80 mm, target 1 with a width of 200 gives a spacing of 0.5 and a height
  // of 160. The value named by the target must not be zero, since it is divided by; the others are
  // overwritten.
  switch (target) {
    case 1:
      spacing = extent.x() / width;
      height = roundedPixelCount(extent.y() / spacing);
      return;
    case 2:
      spacing = extent.y() / height;
      width = roundedPixelCount(extent.x() / spacing);
      return;
    default:
      if (target != 0)
        spacing = resampleSpacing;
      width = roundedPixelCount(extent.x() / spacing);
      height = roundedPixelCount(extent.y() / spacing);
  }
}

// Counterpart of dataHandedOut(): for either value of "createNew" exactly one of the two texts is
// empty.
std::string SweepProcessingAlgorithm::inputsChanged() const {
  return createNew ? "" : "the sweep";
}

}  // namespace Velkaron::US
