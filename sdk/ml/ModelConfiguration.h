#pragma once

#include "sdk/core/Properties.h"
#include "sdk/ml/MlExport.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Velkaron::ML {

/// What a model configuration file (YAML, docs/sdk.md "Learned models") says about a model.
struct VELKARON_ML_EXPORT ModelConfiguration {
  /// How input pixels are scaled before they reach the model.
  enum class Normalization {
    None,    ///< values as stored
    Unit,    ///< divided by `scale` (255 by default: 8-bit images to 0..1)
    MinMax,  ///< each frame mapped to 0..1 by its own smallest and largest value
  };

  std::string name;          ///< "name", optional
  std::string engine;        ///< "engine", required: "torch" or "onnx"
  std::string modelFile;     ///< "model_file", required, relative to the configuration
  int inputChannels = 1;     ///< "input_channels": colour frames are reduced to grey for 1
  Normalization normalization = Normalization::Unit;  ///< "normalization": none, unit, minmax
  double scale = 255.0;      ///< "scale", finite and positive

  /// What a prediction is taken as when the caller leaves it to the configuration.
  enum class Output {
    Image,   ///< the model's float output as it comes
    Labels,  ///< one unsigned 8-bit label per pixel: the channel of the highest score
  };
  Output output = Output::Image;  ///< "output": image or labels

  /// One learning operation run on the frames before the model, by its factory name and
  /// its parameters.
  struct OperationEntry {
    std::string name;
    Properties parameters;
  };
  /// "preprocessing": a list of single-key maps, operation name to its parameters (scalars
  /// or lists of scalars), run in order.
  std::vector<OperationEntry> preprocessing;
  static constexpr size_t maxOperations = 64;

  /// Configurations are small; a larger file is refused before it is parsed.
  static constexpr uint64_t maxBytes = 1u << 20;
  /// The text a configuration may stand for once its aliases are expanded (names and values of
  /// the preprocessing); more is refused while it is read.
  static constexpr uint64_t maxExpandedBytes = 4u << 20;

  /// Parses the YAML text. Throws std::runtime_error naming the key that is missing, of the
  /// wrong type or out of range ("not a model configuration: ..." for text that is no YAML
  /// mapping).
  static ModelConfiguration parse(const std::string& text);
};

}  // namespace Velkaron::ML
