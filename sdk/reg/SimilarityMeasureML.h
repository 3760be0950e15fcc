#pragma once

#include "sdk/reg/RegExport.h"
#include "sdk/reg/SimilarityMeasure.h"

#include <functional>
#include <memory>
#include <string>

namespace Velkaron {

class MemImage;
namespace ML {
class MachineLearningModel;
}

/// A learned similarity: a pairing function puts the two images into one model input, a
/// learned model (its YAML configuration, docs/sdk.md "Learned models") predicts a map from
/// it, and the similarity is the mean of the map's channel 0 over its pixels. The model is
/// built on first use and kept until the configuration changes.
class VELKARON_REG_EXPORT SimilarityMeasureML : public SimilarityMeasure {
public:
  /// Makes the model input from the first image and the second (brought onto the first's
  /// pixels; the first's channel 2 stands in for it when there is no second image).
  using Pairing = std::function<std::unique_ptr<MemImage>(const MemImage& first, const MemImage& second)>;

  SimilarityMeasureML();
  ~SimilarityMeasureML() override;

  /// The pairing of an MR or CT rendering with an ultrasound frame: a two-channel float
  /// image, channel 0 the first image's channel 0, channel 1 the second's channel 0.
  static std::unique_ptr<MemImage> pairMriUs(const MemImage& first, const MemImage& second);

  void setPairingFunction(Pairing pairing) { m_pairing = std::move(pairing); }
  void setPredictionModelConfig(const std::string& path);
  const std::string& predictionModelConfig() const { return m_config; }

  /// Throws std::runtime_error when no configuration is set or the model cannot be built or
  /// run (the model's own one-line reason).
  Result compute(const SimilarityMeasureWrapper& settings, const ImageTransformer* transformer) override;

private:
  Pairing m_pairing;
  std::string m_config;
  std::unique_ptr<ML::MachineLearningModel> m_model;
};

}  // namespace Velkaron
