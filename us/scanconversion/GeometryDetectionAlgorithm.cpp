/*
 * Feeds the frames of one ultrasound image set to an inherited fan detection and hands on the
 * result. compute() takes frames from chosenFrames(), copies the 8-bit ones into the inherited
 * list, flips the copies when topDown() is false and leaves the search to computeImpl(). Status
 * and detectedGeometry then decide whether the fan is logged or given to the sweep. A changed
 * selection can start the same run again.
 */
#include "us/scanconversion/GeometryDetectionAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/geometry/FrameGeometry.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometrySector.h"
#include "us/sweep/UltrasoundSweep.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

namespace Velkaron::US {

namespace {

/// The detected fan in words, in pixels: "a convex fan, opening angle +-70.1 degrees, ...".
std::string describe(FrameGeometry& g) {
  const std::string orientation = g.isTopDown() ? "top-down" : "bottom-up";
  const std::string offset = fmt::format("offset ({:.1f}, {:.1f}) px, {}", g.offset().x(), g.offset().y(), orientation);
  // The first cast that yields a non-null pointer picks the wording, so a geometry answering to
  // several kinds would be reported as a sector first.
  if (const FrameGeometrySector* sector = g.asSector())
    return fmt::format("a sector fan: opening angle +-{:.1f} degrees, radii {:.1f} to {:.1f} px, bottom curvature "
                       "{:.2f}, {}",
                       sector->openingAngle(), sector->shortRadius(), sector->longRadius(), sector->bottomCurvature(),
                       offset);
  if (const FrameGeometryConvex* convex = g.asConvex())
    return fmt::format("a convex fan: opening angle +-{:.1f} degrees, radii {:.1f} to {:.1f} px, {}",
                       convex->openingAngle(), convex->shortRadius(), convex->longRadius(), offset);
  if (const FrameGeometryLinear* linear = g.asLinear())
    return fmt::format("a linear fan: {:.1f} px wide, {:.1f} px deep, {}", linear->width(), linear->depth(), offset);
  return "a fan of depth " + fmt::format("{:.1f} px, {}", g.depth(), offset);
}

}  // namespace

GeometryDetectionAlgorithm::GeometryDetectionAlgorithm(SharedImageSet* set) : m_imageSet(set) {
  useSelection.setAttributes("label: 'Use selection', description: 'take the frames from the selection (thinned "
                             "to numFramesLimit); off: up to numFramesLimit frames from the focus frame on'");
  applyGeometry.setAttributes("label: 'Apply geometry', description: 'give the detected geometry to the sweep "
                              "after each detection'");
  configureDefaults();
  // A null set is accepted: there is nothing to connect to, and compute() ends with
  // IncompleteInput.
  if (!m_imageSet)
    return;
  m_imageSet->signalSelectionChanged.connect(this, [this](Data*) { selectionChanged(); });
  // Clearing the pointer lets topDown(), compute() and selectionChanged() notice that the set is
  // gone.
  m_imageSet->signalDeleted.connect(this, [this](Data*) { m_imageSet = nullptr; });
}

GeometryDetectionAlgorithm::~GeometryDetectionAlgorithm() = default;

bool GeometryDetectionAlgorithm::createCompatible(const DataList& data, Algorithm** out) {
  if (data.size() != 1)
    return false;
  SharedImageSet* set = data.getImage(Data::Kind::ImageSet, Data::Modality::Ultrasound);
  if (!set || set->size() == 0 || set->descriptor(-1).pixelType() != PixelType::UByte)
    return false;
  // With a null out the call just answers whether the data fits and creates nothing.
  if (out)
    *out = new GeometryDetectionAlgorithm(set);
  return true;
}

// Only a set marked bottom-up ("topDown" false) is flipped: a recording that does not say is
// detected in its own orientation, as the frames show it.
bool GeometryDetectionAlgorithm::topDown() const {
  return !m_imageSet || m_imageSet->properties().param<bool>("topDown", true);
}

// Dereferences m_imageSet without a test, so callers must have checked it, as compute() does.
std::vector<SharedImage*> GeometryDetectionAlgorithm::chosenFrames() const {
  const SharedImageSet& set = *m_imageSet;
  const int count = set.size();
  if (count == 1)
    return {set.get(0)};
  std::vector<SharedImage*> chosen;
  if (useSelection) {
    Selection selection = set.selection();
    // One more frame skipped at a time over the selection's span, until the limit is kept.
    const int first = selection.firstSelected();
    // Both ends are read before the loop because thinning can move the last selected frame. For
    // frames 0 to 9 and a limit of 4, skip 1 leaves 0, 2, 4, 6, 8 and skip 2 leaves 0, 3, 6, 9;
    // measured from the shrunken end 8 it would leave 0, 3, 6.
    const int last = selection.lastSelected();
    while (numFramesLimit >= 2 && selection.size() > numFramesLimit)
      selection.setFirstLastSkip(first, last, selection.skip() + 1);
    for (int i : selection.selectedIndices())
      chosen.push_back(set.get(i));
  } else {
    // A negative focus index counts as 0. With 100 frames, focus 95 and a limit of 10, the loop
    // stops at the set's end and gives frames 95 to 99.
    const int first = std::max(0, set.focusFrame());
    for (int i = first; i < std::min(count, first + numFramesLimit); ++i)
      chosen.push_back(set.get(i));
  }
  return chosen;
}

void GeometryDetectionAlgorithm::compute() {
  // Error stands until a later step replaces it, and the old frames go first so that two runs
  // never mix.
  setStatus(Error);
  frames.clear();
  if (!m_imageSet) {
    Log::error("GeometryDetectionAlgorithm", "There is no image set to detect a geometry in.");
    setStatus(IncompleteInput);
    signalOutputChanged.emitSignal();
    return;
  }
  const bool flip = !topDown();
  for (SharedImage* image : chosenFrames()) {
    // createCompatible() looked at one descriptor, so each frame's pixel type is tested here and
    // other types are left out.
    const auto* pixels = dynamic_cast<const TypedImage<unsigned char>*>(image->mem());
    if (!pixels)
      continue;
    // The flip works in place, so it needs a copy; otherwise the set's own pixels would be turned
    // over.
    std::unique_ptr<TypedImage<unsigned char>> frame = pixels->cloneTyped();
    if (flip)
      ImageProcessing::computeFlipped(*frame, 1);
    frames.push_back(std::move(frame));
  }
  if (flip)
    Log::debug("", "Temporarily flipping image");
  computeImpl();
  if (status() == Success && !applyGeometry && detectedGeometry)
    Log::info("GeometryDetectionAlgorithm", "Detected " + describe(*detectedGeometry) +
                                               "; not applied to the frames (\"applyGeometry\" is 0)");
  // An image set that is not a sweep, or a sweep without frames, keeps Success with nothing
  // applied.
  if (status() == Success && applyGeometry)
    if (auto* sweep = dynamic_cast<UltrasoundSweep*>(m_imageSet); sweep && sweep->size() > 0)
      if (!applyGeometryTo(*sweep, mask))
        setStatus(Error);
  // Emitted last, so that listeners read the final status, including an Error from applying the
  // geometry.
  signalOutputChanged.emitSignal();
}

void GeometryDetectionAlgorithm::selectionChanged() {
  if (useSelection && m_imageSet && m_imageSet->focus() >= numFramesLimit - 1)
    compute();
}

std::string GeometryDetectionAlgorithm::inputsChanged() const {
  // Without applyGeometry it only reports the fan it found.
  return applyGeometry ? "the frames' geometry" : "";
}

}  // namespace Velkaron::US
