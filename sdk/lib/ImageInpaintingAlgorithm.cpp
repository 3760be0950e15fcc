/*
 * Checks an image and its mask, wraps their memory in views and lets the OpenCV operations fill
 * the image in place. compute() reports every outcome through the status, turning a
 * std::runtime_error or a negative count into Error, and marks the image as changed only when
 * pixels were filled.
 */
#include "sdk/lib/ImageInpaintingAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/OpenCvOperations.h"
#include "sdk/lib/SharedImage.h"

#include <stdexcept>

namespace Velkaron {

namespace {

constexpr const char* kInpaintingCategory = "ImageInpaintingAlgorithm";

bool inpaintable(const MemImage& image) {
  return image.pixelType() == PixelType::UByte && image.slices() == 1 &&
         (image.channels() == 1 || image.channels() == 3);
}

}  // namespace

ImageInpaintingAlgorithm::ImageInpaintingAlgorithm(SharedImage& image, const SharedImage& mask)
  : m_image(image), m_mask(mask) {}

ImageInpaintingAlgorithm::~ImageInpaintingAlgorithm() = default;

// Works on single images given by reference, never on a selection of data.
bool ImageInpaintingAlgorithm::createCompatible(const DataList&, Algorithm**) { return false; }

void ImageInpaintingAlgorithm::compute() {
  MemImage* image = m_image.mem();
  const MemImage* mask = m_mask.mem();
  // The null tests must stay first, since the later conditions dereference both pointers.
  if (!image || !mask || !inpaintable(*image) || mask->pixelType() != PixelType::UByte ||
      mask->channels() != 1 || mask->width() != image->width() || mask->height() != image->height()) {
    Log::error(kInpaintingCategory, "Inpainting needs an unsigned 8-bit image of 1 or 3 channels and a one-channel "
                                    "unsigned 8-bit mask of the same size");
    setStatus(InvalidInput);
    return;
  }
  const OpenCv::ImageView pixels{image->width(), image->height(), image->channels(), false, image->data()};
  // ImageView takes a non-const pointer, hence the cast on the mask data.
  const OpenCv::ImageView keep{mask->width(), mask->height(), 1, false, const_cast<void*>(mask->data())};
  int filled = -1;
  try {
    // The kernel size is a diameter and the call takes half of it: the default 9 gives 4.5.
    filled = OpenCv::operations().inpaintWhereZero(pixels, keep, 0.5 * m_kernelSize);
  } catch (const std::runtime_error& error) {
    Log::error(kInpaintingCategory, std::string("Cannot inpaint: ") + error.what());
    setStatus(Error);
    return;
  }
  // A negative count signals failure without an exception, unlike 0, which means there was nothing
  // to fill and still ends in Success.
  if (filled < 0) {
    Log::error(kInpaintingCategory, "Inpainting failed in the image-processing library");
    setStatus(Error);
    return;
  }
  if (filled > 0)
    m_image.setDirtyMem();
  setStatus(Success);
}

}  // namespace Velkaron
