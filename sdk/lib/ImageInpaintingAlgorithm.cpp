#include "sdk/lib/ImageInpaintingAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/SharedImage.h"

#include <opencv2/core.hpp>
#include <opencv2/photo.hpp>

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
  if (!image || !mask || !inpaintable(*image) || mask->pixelType() != PixelType::UByte ||
      mask->channels() != 1 || mask->width() != image->width() || mask->height() != image->height()) {
    Log::error(kInpaintingCategory, "Inpainting needs an unsigned 8-bit image of 1 or 3 channels and a one-channel "
                                    "unsigned 8-bit mask of the same size");
    setStatus(InvalidInput);
    return;
  }
  const int type = image->channels() == 3 ? CV_8UC3 : CV_8UC1;
  cv::Mat pixels(image->height(), image->width(), type, image->data());
  const cv::Mat keep(mask->height(), mask->width(), CV_8UC1, const_cast<void*>(mask->data()));
  // OpenCV fills where its mask is non-zero: the opposite of ours.
  const cv::Mat missing = keep == 0;
  if (cv::countNonZero(missing) > 0) {
    cv::Mat filled;
    cv::inpaint(pixels, missing, filled, 0.5 * m_kernelSize, cv::INPAINT_TELEA);
    filled.copyTo(pixels);
    m_image.setDirtyMem();
  }
  setStatus(Success);
}

}  // namespace Velkaron
