/*
 * Scores an image pair with a learned model: the pair is brought together, merged into one input
 * by the pairing function, passed to the model, and the finite pixels of the predicted map are
 * averaged. A configuration path must be set before compute(), which builds the model on demand.
 * The pairing function is replaceable, and the default one interleaves channel 0 of both images.
 */
#include "sdk/reg/SimilarityMeasureML.h"

#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/ml/MachineLearningModel.h"
#include "sdk/reg/ImageTransformer.h"
#include "sdk/reg/SimilarityMeasureWrapper.h"

#include <cmath>
#include <stdexcept>

namespace Velkaron {

SimilarityMeasureML::SimilarityMeasureML() : m_pairing(&SimilarityMeasureML::pairMriUs) {}
SimilarityMeasureML::~SimilarityMeasureML() = default;

// The output takes the first image's size and spacing. Matching is by size alone: a second image
// with equal dimensions is read index by index, without resampling.
std::unique_ptr<MemImage> SimilarityMeasureML::pairMriUs(const MemImage& first, const MemImage& second) {
  std::unique_ptr<MemImage> onGrid;
  const MemImage* other = &second;
  if (second.width() != first.width() || second.height() != first.height() || second.slices() != first.slices()) {
    onGrid = ImageTransformer::resample(second, first.width(), first.height(), first.slices());
    other = onGrid.get();
  }
  auto pair = MemImage::create(ImageDescriptor(PixelType::Float, first.width(), first.height(), first.slices(), 2));
  pair->setSpacing(first.descriptor().spacing(), first.descriptor().isMetric());
  float* out = static_cast<float*>(pair->data());
  for (int z = 0; z < first.slices(); ++z)
    for (int y = 0; y < first.height(); ++y)
      for (int x = 0; x < first.width(); ++x) {
        // Pixels are stored row by row and slice by slice, with the two channels interleaved. At
        // width 4 and height 3, pixel (1, 1, 1) has i = (1 * 3 + 1) * 4 + 1 = 17 and fills out[34]
        // and out[35].
        const size_t i = (static_cast<size_t>(z) * first.height() + y) * first.width() + x;
        out[i * 2] = static_cast<float>(first.valueAsDouble(x, y, z, 0));
        out[i * 2 + 1] = static_cast<float>(other->valueAsDouble(x, y, z, 0));
      }
  return pair;
}

void SimilarityMeasureML::setPredictionModelConfig(const std::string& path) {
  // Setting the same path again keeps the loaded model; the comparison has to come before m_config
  // is overwritten.
  if (path != m_config)
    m_model.reset();
  m_config = path;
}

SimilarityMeasure::Result SimilarityMeasureML::compute(const SimilarityMeasureWrapper& settings,
                                                       const ImageTransformer* transformer) {
  SharedImage* first = settings.firstImage();
  SharedImage* second = settings.secondImage();
  if (!first || (!second && first->descriptor().channels() < 3))
    throw std::invalid_argument("the similarity measure needs two images");
  if (m_config.empty())
    throw std::runtime_error("the learned similarity has no model configuration");
  if (!m_model)
    m_model = ML::MachineLearningModel::create(m_config, ML::PredictionOutput::Image);
  std::unique_ptr<MemImage> secondImage;
  // With a second image but no transformer, secondImage stays null and the image's own pixels go
  // to the pairing function, which then has to deal with any difference in size.
  if (second && transformer)
    secondImage = transformer->secondOnFirstGrid();
  else if (!second) {
    // The first image's channel 2 holds the ultrasound.
    const MemImage& mem = *first->mem();
    secondImage = MemImage::create(ImageDescriptor(PixelType::Float, mem.width(), mem.height(), mem.slices(), 1));
    float* out = static_cast<float*>(secondImage->data());
    for (int z = 0; z < mem.slices(); ++z)
      for (int y = 0; y < mem.height(); ++y)
        for (int x = 0; x < mem.width(); ++x)
          *out++ = static_cast<float>(mem.valueAsDouble(x, y, z, 2));
  }
  const std::unique_ptr<MemImage> input = m_pairing(*first->mem(), secondImage ? *secondImage : *second->mem());
  const std::unique_ptr<MemImage> prediction = m_model->predictImage(*input);
  double sum = 0.0;
  long long count = 0;
  for (int z = 0; z < prediction->slices(); ++z)
    for (int y = 0; y < prediction->height(); ++y)
      for (int x = 0; x < prediction->width(); ++x) {
        const double v = prediction->valueAsDouble(x, y, z, 0);
        // NaN or infinite predictions are skipped, as a single one would spoil the mean.
        if (std::isfinite(v)) {
          sum += v;
          ++count;
        }
      }
  Result result;
  // Counts finite pixels of the predicted map, which need not equal the number of input pixels.
  result.pixels = count;
  result.defined = count > 0;
  result.value = count > 0 ? sum / static_cast<double>(count) : 0.0;
  return result;
}

}  // namespace Velkaron
