/*
 * Gives image sets the frame geometry held in a settings block and runs one fan operation on their
 * frames: mask, crop or zero outside. configure() changes the sets at once, but only stores the
 * chosen operation, which compute() later runs on each set through applyFan(). configuration()
 * writes settings back from the first set alone. The main decision lies in configuredGeometry(),
 * which fits the geometry to the frames according to whether they are fan images or prescan
 * frames.
 */
#include "us/display/FrameGeometryPropertiesAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/ParameterDeclaration.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/ApplyMaskAlgorithm.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "us/geometry/FanMask.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/scanconversion/SweepCroppingAlgorithm.h"
#include "us/sweep/UltrasoundMetadata.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Velkaron::US {

// Accepts a list only when it holds nothing but image sets and each has frame geometry metadata;
// differing counts mean that other data is among them. `out` may be null to ask without creating
// anything.
bool FrameGeometryPropertiesAlgorithm::createCompatible(const DataList& data, Algorithm** out) {
  const std::vector<SharedImageSet*> sets = data.getAll<SharedImageSet>();
  if (sets.empty() || sets.size() != data.size())
    return false;
  if (!std::all_of(sets.begin(), sets.end(), [](const SharedImageSet* set) { return hasFrameGeometryMetadata(*set); }))
    return false;
  if (out)
    *out = new FrameGeometryPropertiesAlgorithm(sets);
  return true;
}

FrameGeometryPropertiesAlgorithm::FrameGeometryPropertiesAlgorithm(const std::vector<SharedImageSet*>& sets)
    : m_images(sets) {
  fanMode.setAttributes("label: Fan, description: 'what compute does to the frames of every set: nothing, toggle "
                        "one fan mask on all frames, crop them to the fan, or set the pixels outside it to 0'");
  fanMode.setKind(ParameterBase::KindEnumeration);
  // The position of a name is the number used by "applyFan". declareSharedKeys() repeats the list,
  // so both have to change together.
  fanMode.setAttribute("values", "No fan, Mask fan, Crop to fan, Mask zero");
  // configuration() reads the first set without checking, so an empty list is refused here.
  if (m_images.empty())
    throw std::runtime_error("List of images for frame geometry properties is empty");
  for (const SharedImageSet* set : m_images)
    if (!set || !hasFrameGeometryMetadata(*set))
      throw std::runtime_error("Input image for FrameGeometryPropertiesAlgorithm has no frame geometry");
}

FrameGeometryPropertiesAlgorithm::~FrameGeometryPropertiesAlgorithm() = default;

void FrameGeometryPropertiesAlgorithm::configure(const Properties* p) {
  if (!p)
    return;
  for (SharedImageSet* set : m_images)
    configureSet(*set, *p);
  // A missing key leaves the current mode alone. The number is not checked against a range; one
  // without a case in applyFanOperation() does nothing.
  int mode = 0;
  if (p->getParam("applyFan", mode))
    fanMode = static_cast<FanMode>(mode);
}

void FrameGeometryPropertiesAlgorithm::declareConfigureOnly(Properties& declarations) const {
  // "scanConverted" is declared only here because configure() reads it but configuration() does
  // not write it.
  declareSharedKeys(declarations);
  declareKey<bool>(declarations, "scanConverted",
                   "label: 'Scan-converted', description: '1 the frames show the fan, 0 they are prescan (beam) "
                   "frames, which scan conversion converts forward'");
}

void FrameGeometryPropertiesAlgorithm::declareSharedKeys(Properties& declarations) {
  declareKey<bool>(declarations, "topDown",
                   "label: 'Top down', description: 'whether the frames are stored top row first (1) or upside "
                   "down (0); copied into every set'");
  FrameGeometryMetadata::declareBlock(declarations);
  FrameGeometryMetadata::declareOlderBlock(declarations);
  declareKey<int>(declarations, "applyFan",
                  "label: 'Fan operation', description: 'what the next compute does to the frames of every set: "
                  "nothing, toggle one fan mask on all frames, crop them to the fan, or set the pixels outside it "
                  "to 0', kind: 8, values: 'No fan, Mask fan, Crop to fan, Mask zero'");
}

void FrameGeometryPropertiesAlgorithm::configureSet(SharedImageSet& set, const Properties& p) const {
  copyTopDown(set, p);
  // Has to come before the metadata is read below, so that a value in this block already decides
  // how its geometry is fitted. Without the key no metadata is created, and a set without metadata
  // counts as scan-converted.
  bool scanConverted = true;
  if (p.getParam("scanConverted", scanConverted))
    set.components().getOrCreate<UltrasoundMetadata>()->scanConverted = scanConverted;
  const UltrasoundMetadata* metadata = set.components().get<UltrasoundMetadata>();
  const bool prescanFrames = metadata && !metadata->scanConverted;
  // The current frame stands for the whole set; an empty set gives null, and the geometry is then
  // not fitted to any frame.
  const SharedImage* current = set.size() > 0 ? set.get() : nullptr;
  // A null result means the settings hold no usable geometry, and the set keeps the one it has.
  if (std::unique_ptr<FrameGeometry> geometry =
          configuredGeometry(p, current ? &current->descriptor() : nullptr, prescanFrames))
    set.components().getOrCreate<FrameGeometryMetadata>()->setFrameGeometry(std::move(geometry));
}


void FrameGeometryPropertiesAlgorithm::copyTopDown(SharedImageSet& set, const Properties& p) {
  bool topDown = false;
  if (!p.getParam("topDown", topDown))
    return;
  set.properties().setParam("topDown", topDown);
  // The nested block gets the value only if it exists already, so that the two copies agree.
  if (Properties* metaData = set.properties().subProperties("MetaData"))
    metaData->setParam("topDown", topDown);
}

// Returns null when there is nothing to set. The older "Geometry" block wins when both blocks are
// present.
std::unique_ptr<FrameGeometry> FrameGeometryPropertiesAlgorithm::configuredGeometry(const Properties& p,
                                                                                    const ImageDescriptor* frame,
                                                                                    bool prescanFrames) {
  if (const Properties* legacy = p.subProperties("Geometry")) {
    // The older block describes the fan in pixels of the set's own frames, so it needs one.
    if (!frame)
      return nullptr;
    return FrameGeometryUtils::fromUltrasoundGeometryProperties(*legacy, *frame);
  }
  const Properties* block = p.subProperties("frameGeometry");
  if (!block)
    return nullptr;
  // Read into a temporary object, so a block without a geometry leaves the set untouched. The
  // result is cloned because the temporary owns what it read.
  FrameGeometryMetadata read;
  read.configure(block);
  if (!read.frameGeometry())
    return nullptr;
  std::unique_ptr<FrameGeometry> geometry = read.frameGeometry()->clone();
  if (!frame)
    return geometry;
  // An invalid layout has no size that frames could have.
  constexpr auto size = ImageDescriptor::Comparison::Size;
  // Sizes alone are compared. With a prescan layout of 128 x 512 and a fan image of 640 x 480,
  // frames of 128 x 512 count as prescan. If both layouts have the frames' size, this is false and
  // only the set's own flag can make them prescan.
  const bool prescanSized =
      frame->isApprox(geometry->imgDescPrescan(), size) && !frame->isApprox(geometry->imgDesc(), size);
  // This only warns: the geometry is fitted as for prescan frames below, while the set's flag
  // stays unchanged.
  if (prescanSized && !prescanFrames)
    Log::warning("FrameGeometryPropertiesAlgorithm",
                 fmt::format("The frames have the size of the geometry's prescan layout ({} x {}): the geometry keeps "
                             "its fan image. Set \"scanConverted\" to false to declare them prescan, as scan "
                             "conversion needs to convert them forward.",
                             frame->width(), frame->height()));
  if (prescanFrames || prescanSized) {
    // The fan image these frames convert to keeps the size the block gives it, in the frames'
    // pixel type; a block's metric prescan spacing outlives frames that carry none.
    ImageDescriptor prescan = *frame;
    // Spacing is borrowed only at equal size, since declared prescan frames may have another size,
    // and the block's spacing belongs to its own pixel grid.
    if (prescan.isApprox(geometry->imgDescPrescan(), size) && !prescan.isMetric() &&
        geometry->imgDescPrescan().isMetric())
      prescan.setSpacing(geometry->imgDescPrescan().spacing(), true);
    geometry->setImgDescPrescan(prescan);
    if (geometry->imgDesc().isValid()) {
      ImageDescriptor fan = geometry->imgDesc();
      fan.setPixelType(frame->pixelType());
      fan.setChannels(frame->channels());
      geometry->setImgDesc(fan);
    }
  } else if (!(geometry->imgDesc() == *frame)) {
    // The frames are the fan image itself, so their whole descriptor replaces the block's, size
    // and spacing included.
    geometry->setImgDesc(*frame);
  }
  return geometry;
}

void FrameGeometryPropertiesAlgorithm::configuration(Properties* p) const {
  if (!p)
    return;
  const SharedImageSet& first = *m_images.front();
  bool topDown = false;
  if (first.properties().getParam("topDown", topDown))
    p->setParam("topDown", topDown);
  const FrameGeometryMetadata& metadata = getFrameGeometryMetadata(first);
  if (metadata.frameGeometry()) {
    Properties* geometryBlock = p->addSubProperties("frameGeometry");
    geometryBlock->setAttribute("description", FrameGeometryMetadata::blockDescription);
    metadata.configuration(geometryBlock);
  }
  // No operation is written as a missing key, which configure() takes as no change to the mode.
  if (fanMode.value() != NoFan)
    p->setParam("applyFan", static_cast<int>(fanMode.value()));
}

void FrameGeometryPropertiesAlgorithm::compute() { applyFan(fanMode); }

void FrameGeometryPropertiesAlgorithm::applyFan(FanMode mode) {
  for (SharedImageSet* set : m_images) {
    const FrameGeometry* geometry = getFrameGeometryMetadata(*set).frameGeometry();
    // Every operation needs the fan and at least one frame to work on.
    if (!geometry || set->size() == 0)
      continue;
    applyFanOperation(*set, *geometry, mode);
  }
  // Stored only after all sets are done: if an operation throws, the old mode stays, though sets
  // handled earlier are already changed.
  fanMode = mode;
}

void FrameGeometryPropertiesAlgorithm::applyFanOperation(SharedImageSet& set, const FrameGeometry& geometry,
                                                         FanMode mode) {
  switch (mode) {
    case MaskFan: toggleFanMask(set, geometry); break;
    case CropFan: cropToFan(set, geometry); break;
    case MaskZero: zeroOutsideFan(set, geometry); break;
    default: break;
  }
}

void FrameGeometryPropertiesAlgorithm::toggleFanMask(SharedImageSet& set, const FrameGeometry& geometry) {
  // Frame 0 decides for the whole set: a mask there means masking is on, and this call removes it
  // from the set. Running the operation twice therefore ends without a mask.
  if (set.mask(0)) {
    set.setMask(nullptr);
    return;
  }
  // One mask object shared by every frame.
  set.setMask(std::make_shared<const FanMask>(geometry));
}

// Gives the number of pixels to cut at each side, lower for left and top in index order, upper for
// the far ends. For a width of 640 and a box from 100.3 to 539.6, lower is 100 and upper is 640 -
// 1 - 539 = 100, which keeps pixels 100 to 539. A box reaching past the frame would give negative
// margins, which become 0.
void FrameGeometryPropertiesAlgorithm::fanCropMargins(const FrameGeometry& geometry, const Eigen::Vector2i& frameSize,
                                                      Eigen::Vector2i& lower, Eigen::Vector2i& upper) {
  const Geometry::AlignedBox box = SweepCroppingAlgorithm::cropBounds(geometry);
  for (int axis = 0; axis < 2; ++axis) {
    // Pixel centres lie at whole numbers: pixel floor(max) is the last whose centre the box
    // holds, so a fan that fills the frame (max = size - 0.5) loses no column.
    lower[axis] = std::max(static_cast<int>(std::floor(box.min()[axis])), 0);
    upper[axis] = std::max(frameSize[axis] - 1 - static_cast<int>(std::floor(box.max()[axis])), 0);
  }
}

void FrameGeometryPropertiesAlgorithm::cropToFan(SharedImageSet& set, const FrameGeometry& geometry) {
  // There is a current frame because applyFan() skips empty sets. Its size sets the margins for
  // the whole set.
  const SharedImage& current = *set.get();
  Eigen::Vector2i lower, upper;
  fanCropMargins(geometry, Eigen::Vector2i(current.width(), current.height()), lower, upper);
  if (lower.isZero() && upper.isZero())
    return;
  SweepCroppingAlgorithm crop(set);
  crop.setBinning(Eigen::Vector2i::Ones());
  // The frames are cropped in the set itself; no separate result is fetched after compute().
  crop.setCreateNew(false);
  crop.setCropLower(lower);
  crop.setCropUpper(upper);
  crop.compute();
}

void FrameGeometryPropertiesAlgorithm::zeroOutsideFan(SharedImageSet& set, const FrameGeometry& geometry) {
  const FanMask fan(geometry);
  // One mask, made at the layout of the current frame, serves the whole set. If none can be made,
  // the frames stay as they are.
  std::unique_ptr<TypedImage<uint8_t>> explicitMask = fan.createExplicitMask(*set.get());
  if (!explicitMask)
    return;
  const SharedImage maskImage(std::move(explicitMask));
  ApplyMaskAlgorithm apply(set, maskImage);
  // Raises zeros inside the fan to 1, so that a value of 0 afterwards marks only pixels outside
  // it.
  apply.setInsideAtLeastOne(true);
  apply.compute();
}

std::string FrameGeometryPropertiesAlgorithm::inputsChanged() const {
  // configure() gives the frames the geometry a settings block holds, compute() the fan operation.
  return "the frames, their geometry and fan";
}

}  // namespace Velkaron::US
