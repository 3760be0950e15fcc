#pragma once

#include "sdk/reg/RegExport.h"
#include "sdk/reg/SimilarityMeasure.h"

#include <memory>

namespace Velkaron {

class GlImage;
class SharedImage;
namespace GL {
class ImageProgram;
}

/// LC2 (class LC2) on the GPU: one fragment per pixel of the first image fits its patch in
/// double precision ("VelkaronReg/LC2.frag") and writes (value · weight, weight, value,
/// entered); the sums over the pixels give the weighted mean. Reads intensity, gradient and
/// weight from channels 0, 1 and 3 of the first image and the ultrasound from the second
/// image's channel 0 sampled at the first's pixel centres (linear filtering), or from the
/// first's channel 2 without a second image. Image masks are not read: the weight channel
/// says which pixels enter. Needs a current GL context.
class VELKARON_REG_EXPORT SimilarityMeasureLC2_GPU : public SimilarityMeasure {
public:
  SimilarityMeasureLC2_GPU();
  ~SimilarityMeasureLC2_GPU() override;

  Result compute(const SimilarityMeasureWrapper& settings, const ImageTransformer* transformer) override;

  /// The per-pixel LC2 values of the last compute() as a new float image (one channel, the
  /// first image's size and spacing); null before the first compute().
  std::unique_ptr<SharedImage> computePerPixel() const;
  /// Writes the per-pixel values of the last compute() into `map` (made anew when its size
  /// differs); nothing before the first compute().
  void computePerPixel(std::unique_ptr<SharedImage>& map) const;

private:
  std::unique_ptr<GL::ImageProgram> m_program;
  std::unique_ptr<GlImage> m_output;
};

}  // namespace Velkaron
