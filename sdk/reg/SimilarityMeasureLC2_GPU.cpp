/*
 * Runs the LC2 shader over the first image's pixels and reduces its four-channel output on the CPU
 * to one weighted mean. The program is built on the first compute() and then kept, while the
 * output image is remade when the first image's size changes. That output stays alive between
 * calls, because the per-pixel map is cut from it later without running the shader again.
 */
#include "sdk/reg/SimilarityMeasureLC2_GPU.h"

#include "sdk/gl/GlImage.h"
#include "sdk/gl/ImageProgram.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/reg/SimilarityMeasureWrapper.h"

#include <stdexcept>

namespace Velkaron {

// Constructor and destructor are defaulted here, not in the header, because the unique_ptr members
// need the complete GL types that the header only forward-declares.
SimilarityMeasureLC2_GPU::SimilarityMeasureLC2_GPU() = default;
SimilarityMeasureLC2_GPU::~SimilarityMeasureLC2_GPU() = default;

SimilarityMeasure::Result SimilarityMeasureLC2_GPU::compute(const SimilarityMeasureWrapper& settings,
                                                            const ImageTransformer*) {
  SharedImage* first = settings.firstImage();
  SharedImage* second = settings.secondImage();
  if (!first || (!second && first->descriptor().channels() < 3))
    throw std::invalid_argument("the similarity measure needs two images");
  if (!m_program)
    m_program = std::make_unique<GL::ImageProgram>("VelkaronReg/LC2.frag");
  const int w = first->width(), h = first->height();
  if (!m_output || m_output->width() != w || m_output->height() != h)
    m_output = std::make_unique<GlImage>(PixelType::Float, w, h, 1, 4);
  // Set on every call, since a reused output may now serve an image of equal size but different
  // spacing.
  m_output->setSpacing(first->descriptor().spacing(), first->descriptor().isMetric());
  GL::Program& program = m_program->program();
  m_program->enable();
  program.setArgument("u_first", *first->gl());
  program.setArgument("u_second", second ? *second->gl() : *first->gl());
  program.setArgument("u_hasSecond", second != nullptr);
  program.setArgument("u_patchSize", settings.patchSize());
  m_program->compute(*m_output);
  program.unbindImages(true);
  m_program->disable();

  const std::unique_ptr<MemImage> sums = m_output->download();
  const float* data = static_cast<const float*>(sums->data());
  // Summed in double so that small weights are not lost against a large running total. Values 0.8
  // and 0.2 with weights 3 and 1 give (2.4 + 0.2) / 4 = 0.65.
  double sumVW = 0.0, sumW = 0.0;
  long long pixels = 0;
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
    sumVW += data[i * 4];
    sumW += data[i * 4 + 1];
    pixels += data[i * 4 + 3] > 0.5f;
  }
  Result result;
  result.pixels = pixels;
  result.defined = sumW > 0.0;
  result.value = result.defined ? sumVW / sumW : 0.0;
  return result;
}

std::unique_ptr<SharedImage> SimilarityMeasureLC2_GPU::computePerPixel() const {
  std::unique_ptr<SharedImage> map;
  computePerPixel(map);
  return map;
}

void SimilarityMeasureLC2_GPU::computePerPixel(std::unique_ptr<SharedImage>& map) const {
  if (!m_output)
    return;
  const std::unique_ptr<MemImage> sums = m_output->download();
  const int w = sums->width(), h = sums->height();
  auto values = MemImage::create(ImageDescriptor(PixelType::Float, w, h, 1, 1));
  values->setSpacing(m_output->spacing(), m_output->isMetric());
  const float* from = static_cast<const float*>(sums->data());
  float* to = static_cast<float*>(values->data());
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i)
    to[i] = from[i * 4 + 2];
  // A fitting map is updated in place, so pointers to the SharedImage stay valid; otherwise the
  // old object is destroyed and replaced.
  if (map && map->width() == w && map->height() == h && map->descriptor().channels() == 1 &&
      map->descriptor().pixelType() == PixelType::Float)
    map->update(*values);
  else
    map = std::make_unique<SharedImage>(std::move(values));
}

}  // namespace Velkaron
