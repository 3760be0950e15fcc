#pragma once

#include "sdk/lib/Algorithm.h"
#include "sdk/lib/LibExport.h"

namespace Velkaron {

class SharedImage;

/// Fills the pixels of an image that a mask marks as missing from their surroundings, in
/// place (the fast-marching method of Telea, over OpenCV's photo module).
///
/// The mask has the image's width and height, one channel of unsigned 8-bit values: 0 marks
/// a pixel to fill, any other value a pixel that stays. The image holds unsigned 8-bit
/// values with 1 or 3 channels. The kernel size (default 9, at least 1) is the diameter of
/// the neighbourhood a filled pixel is taken from.
///
/// Status: 0 when filled (also when nothing was missing), 2 (InvalidInput) with a log line
/// (level 4, category "ImageInpaintingAlgorithm") for an image or mask of another kind or
/// size; the image is then unchanged. Nothing is handed out: the image is changed in place.
class VELKARON_LIB_EXPORT ImageInpaintingAlgorithm : public Algorithm {
public:
  /// Neither is owned; both must outlive compute().
  ImageInpaintingAlgorithm(SharedImage& image, const SharedImage& mask);
  ~ImageInpaintingAlgorithm() override;

  static bool createCompatible(const DataList& data, Algorithm** out);

  void setKernelSize(int size) { m_kernelSize = size < 1 ? 1 : size; }
  int kernelSize() const { return m_kernelSize; }

  void compute() override;

private:
  SharedImage& m_image;
  const SharedImage& m_mask;
  int m_kernelSize = 9;
};

}  // namespace Velkaron
