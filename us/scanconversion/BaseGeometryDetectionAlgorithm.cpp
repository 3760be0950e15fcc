/*
 * Runs a detector over a buffer of frames and keeps what it finds in the row order of the image
 * set. computeImpl passes the buffer to the detector, refreshes the debug picture and stores the
 * geometry, mirrored when the buffer is upside down. applyGeometryTo and maskImage build on that
 * state: the first needs a stored geometry, the second a mask that applyGeometryTo made. A failed
 * run or a refused mask leaves the earlier results in place.
 */
#include "us/scanconversion/BaseGeometryDetectionAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/geometry/FanMask.h"
#include "us/scanconversion/GeometryDetection.h"
#include "us/sweep/UltrasoundSweep.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace Velkaron::US {

namespace BaseGeometryDetectionDetail {

constexpr const char* kCategory = "BaseGeometryDetectionAlgorithm";

}  // namespace BaseGeometryDetectionDetail

BaseGeometryDetectionAlgorithm::BaseGeometryDetectionAlgorithm() : detection(std::make_unique<GeometryDetection>()) {
  numFramesLimit.setAttributes("label: 'Frames limit', description: 'most frames one detection compares (the "
                               "selection thinned evenly to them); 1 takes every selected frame'");
  // applyGeometryTo does not read this value; it goes by its own withMask argument.
  mask.setAttributes("label: 'Fan mask', description: 'when the geometry is given to a sweep, also give every "
                     "frame a fan mask of it'");
}

// Defined here because the header only forward-declares the types held by unique_ptr, and deleting
// them needs their full definitions.
BaseGeometryDetectionAlgorithm::~BaseGeometryDetectionAlgorithm() = default;

// Both calls read the same block, so a detector key must not repeat the name of an algorithm
// parameter.
void BaseGeometryDetectionAlgorithm::configure(const Properties* p) {
  Algorithm::configure(p);
  detection->configure(p);
}

void BaseGeometryDetectionAlgorithm::configuration(Properties* p) const {
  Algorithm::configuration(p);
  detection->configuration(p);
}

void BaseGeometryDetectionAlgorithm::configureDefaults() {
  Algorithm::configureDefaults();
  detection->configureDefaults();
}

void BaseGeometryDetectionAlgorithm::computeImpl() {
  using namespace BaseGeometryDetectionDetail;
  if (frames.empty()) {
    Log::error(kCategory, "At least one frame needs to be selected.");
    setStatus(IncompleteInput);
    return;
  }
  // Stored before the detection runs, because geometryBoundingBox needs this height to mirror
  // rows.
  frameDescriptor = frames.back()->descriptor();
  std::unique_ptr<FrameGeometry> found;
  if (frames.size() >= 2) {
    // Plain pointers for the call only; the deque keeps ownership of the frames.
    std::vector<const TypedImage<unsigned char>*> pointers;
    for (const auto& frame : frames)
      pointers.push_back(frame.get());
    found = detection->compute(pointers);
  } else {
    // Clamped before the cast, which would otherwise wrap: 300 would become 44.
    const auto threshold = static_cast<unsigned char>(std::clamp(detection->intensityThreshold.value(), 0, 255));
    found = detection->compute(frames.front().get(), threshold, Eigen::Vector2i::Zero(), Eigen::Vector2i::Zero());
  }
  // Comes before the check on the result, so the stages of a failed detection can be seen too.
  updateDebugImageSet();
  if (!found) {
    Log::error(kCategory, "No ultrasound geometry was found in the frames; the previous result is kept.");
    setStatus(Error);
    return;
  }
  if (!topDown()) {
    // The buffer held the frames upside down: the geometry of the set's own rows is the
    // mirror image.
    found->setTopDown(!found->isTopDown());
    // With 480 rows, an offset of y = 100 becomes 380.
    found->setOffset(Eigen::Vector2d(found->offset().x(), found->imgDesc().height() - found->offset().y()));
  }
  detectedGeometry = std::move(found);
  setStatus(Success);
}

void BaseGeometryDetectionAlgorithm::updateDebugImageSet() {
  if (!debugImageSet) {
    debugImageSet = std::make_unique<SharedImageSet>();
    debugImageSet->setName("Geometry detection stages");
    // A placeholder, so that get(0) below has an image to update.
    debugImageSet->add(std::make_shared<SharedImage>(std::make_unique<TypedImage<unsigned char>>(10, 10, 1, 3)));
  }
  const std::shared_ptr<TypedImage<unsigned char>> stages = detection->debugImage();
  if (!stages)
    return;
  // The flip is done on a copy, which leaves the detector's own image unchanged.
  std::unique_ptr<TypedImage<unsigned char>> shown = stages->cloneTyped();
  if (!topDown())
    ImageProcessing::computeFlipped(*shown, 1);
  debugImageSet->get(0)->update(*shown);
}

// Also null while the option is on but no detection has got as far as creating the set.
SharedImageSet* BaseGeometryDetectionAlgorithm::debugImage() const {
  return detection->enableDebugImage ? debugImageSet.get() : nullptr;
}

void BaseGeometryDetectionAlgorithm::geometryBoundingBox(Eigen::Vector2i& origin, Eigen::Vector2i& size) const {
  auto [min, max] = detection->boundingBox();
  if (!topDown()) {
    const int height = frameDescriptor.height();
    // Mirroring swaps the two limits, so the old minimum is saved before it is overwritten. With
    // 480 rows, 50 to 400 becomes 80 to 430, and the size stays 350.
    const int minY = min.y();
    min.y() = height - max.y();
    max.y() = height - minY;
  }
  origin = min;
  size = max - min;
}

bool BaseGeometryDetectionAlgorithm::applyGeometryTo(UltrasoundSweep& sweep, bool withMask) {
  using namespace BaseGeometryDetectionDetail;
  if (!detectedGeometry || sweep.size() == 0)
    return false;
  // A copy, because the sweep takes ownership and the descriptor is replaced; detectedGeometry
  // stays ready for another sweep.
  std::unique_ptr<FrameGeometry> geometry = detectedGeometry->clone();
  // The focus frame's layout (the first selected frame's while the sweep has no focus).
  geometry->setImgDesc(sweep.descriptor(-1));
  std::shared_ptr<FanMask> newMask;
  if (withMask) {
    // Made before anything changes, so that a refusal leaves the sweep as it was.
    try {
      newMask = std::make_shared<FanMask>(*geometry);
    } catch (const std::runtime_error& error) {
      Log::error(kCategory, std::string("The fan mask of the detected geometry cannot be made: ") + error.what());
      return false;
    }
  }
  sweep.setFrameGeometry(std::move(geometry));
  // Without a new mask, fanMask keeps the one applied earlier, and maskImage goes on using that.
  if (newMask) {
    fanMask = newMask;
    for (int i = 0; i < sweep.size(); ++i)
      sweep.setMask(fanMask, i);
  }
  return true;
}

void BaseGeometryDetectionAlgorithm::maskImage(MemImage* image) const {
  if (!image)
    return;
  if (!fanMask) {
    Log::warning(BaseGeometryDetectionDetail::kCategory, "No fan mask was applied yet: the image is left as it is.");
    return;
  }
  // One memset per pixel clears all its channels, which relies on them lying next to each other
  // from channel 0 on. The mask is read at slice 0 for every z, so all slices are cut alike.
  const size_t pixelBytes = image->descriptor().pixelSize();
  auto* bytes = static_cast<std::byte*>(image->data());
  for (int z = 0; z < image->slices(); ++z)
    for (int y = 0; y < image->height(); ++y)
      for (int x = 0; x < image->width(); ++x)
        if (fanMask->maskValue(Eigen::Vector3i(x, y, 0), Eigen::Vector4f::Zero()) == 0)
          std::memset(bytes + image->valueIndex(x, y, z, 0) * image->descriptor().typeSize(), 0, pixelBytes);
}

}  // namespace Velkaron::US
