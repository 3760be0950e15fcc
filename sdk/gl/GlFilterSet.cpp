/*
 * Filters a fixed list of images one after another, each into a fresh float image. compute() then
 * either collects these in a new set or swaps their textures into the inputs. The new set is
 * published only after every image has succeeded, and takeOutput() hands it over. Images are held
 * by plain pointer, so they must outlive the last compute().
 */
#include "sdk/gl/GlFilterSet.h"

#include "sdk/core/Log.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/GlSeparableConvolutionFilter.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <exception>
#include <stdexcept>

namespace Velkaron {

namespace {

std::unique_ptr<GlFilter> filterOfKind(int kind, std::unique_ptr<GlFilter> given) {
  // A filter passed along with this kind is not used and is destroyed on return.
  if (kind == GlFilterSet::kindSmoothing)
    return std::make_unique<GlSmoothingFilter>(1);
  if (kind == GlFilterSet::kindOwnFilter && given)
    return given;
  throw std::invalid_argument("GlFilterSet: unknown filter kind " + std::to_string(kind) +
                              (kind == GlFilterSet::kindOwnFilter ? " without a filter" : ""));
}

// A null set gives an empty list, for which compute() succeeds without work. Images added to the
// set later are not picked up.
std::vector<SharedImage*> imagesOf(SharedImageSet* set) {
  std::vector<SharedImage*> images;
  for (int i = 0; set && i < set->size(); ++i)
    images.push_back(set->get(i));
  return images;
}

}  // namespace

GlFilterSet::GlFilterSet(SharedImageSet* input, int kind, std::unique_ptr<GlFilter> filter)
  : GlFilterSet(imagesOf(input), kind, std::move(filter)) {}

GlFilterSet::GlFilterSet(std::vector<SharedImage*> images, int kind, std::unique_ptr<GlFilter> filter)
  : m_images(std::move(images)), m_filter(filterOfKind(kind, std::move(filter))) {}

GlFilterSet::~GlFilterSet() = default;

void GlFilterSet::setHalfKernelSize(int halfSize) {
  m_filter->setHalfKernelSize(halfSize);
}

int GlFilterSet::kernelSize() const {
  return m_filter->kernelSize();
}

bool GlFilterSet::compute() {
  // Dropped first, so a failed run cannot leave an earlier result for takeOutput().
  m_result.reset();
  auto result = m_output ? std::make_unique<SharedImageSet>() : nullptr;
  try {
    for (SharedImage* image : m_images) {
      const GlImage& input = *image->gl();
      auto output = std::make_shared<GlImage>(PixelType::Float, input.width(), input.height(), input.slices(),
                                              m_filter->outputChannels(input.channels()));
      m_filter->apply(input, *output);
      if (result) {
        auto filtered = std::make_shared<SharedImage>(output);
        // The GL image was created from pixel sizes alone, so spacing and pose are copied from the
        // input.
        filtered->setSpacing(image->descriptor().spacing(), image->descriptor().isMetric());
        filtered->setMatrix(image->matrix());
        result->add(filtered);
      } else {
        // A filter that turns 3 channels into 1 ends here; the handler below makes it a false
        // return.
        if (input.type() != PixelType::Float || output->channels() != input.channels())
          throw std::invalid_argument("filtering in place needs float images the filter keeps the channels of");
        // The input gets the filtered texture, and its old one goes away with the temporary
        // output.
        image->gl()->swapTexID(*output);
        image->setDirtyGl();
      }
    }
  } catch (const std::exception& e) {
    // In place, images handled before the failure stay filtered: if the third fails, the first two
    // are already changed.
    Log::error("GlFilterSet", e.what());
    return false;
  }
  m_result = std::move(result);
  return true;
}

std::vector<std::unique_ptr<SharedImageSet>> GlFilterSet::takeOutput() {
  std::vector<std::unique_ptr<SharedImageSet>> out;
  // Moving empties m_result, so a second call returns an empty vector.
  if (m_result)
    out.push_back(std::move(m_result));
  return out;
}

}  // namespace Velkaron
