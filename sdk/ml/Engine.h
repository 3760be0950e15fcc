#pragma once

#include "sdk/core/ByteBuffer.h"
#include "sdk/ml/MlExport.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Velkaron {
class MemImage;
}

namespace Velkaron::ML {

/// Runs one kind of learned model (TorchScript, ONNX, ...) on images.
///
/// Engines are found by name in a registry. "torch" runs TorchScript modules (.pt) through
/// libtorch; "onnx" is a known name without a runtime in this build: asking for it throws
/// "ML engine \"onnx\" is not available in this build" so that a configuration naming it
/// fails clearly instead of silently. docs/sdk.md describes the tensor layout.
class VELKARON_ML_EXPORT Engine {
public:
  /// Builds an engine on the bytes of a model file; throws std::runtime_error when the
  /// model cannot be read.
  using Maker = std::function<std::unique_ptr<Engine>(const ByteBuffer& model)>;

  virtual ~Engine();
  /// The registry name ("torch").
  virtual std::string name() const = 0;
  /// Runs the model on one image: a float image of W x H x D pixels and C channels goes in
  /// as a tensor [1, C, H, W] (2D) or [1, C, D, H, W] (3D); the model's first output tensor
  /// of the same rank comes back as a float image of its own size and channel count, with
  /// the input's spacing scaled to the output's size. Throws std::runtime_error when the
  /// model fails or returns something else.
  virtual std::unique_ptr<MemImage> predict(const MemImage& input) = 0;

  /// Registers (or replaces) an engine maker under `name`.
  static void registerEngine(const std::string& name, Maker maker);
  /// The names the registry knows, available or not, sorted.
  static std::vector<std::string> knownNames();
  /// Whether an engine of that name can be built here.
  static bool isAvailable(const std::string& name);
  /// A new engine of that name on the model bytes. Throws std::runtime_error naming the
  /// engine when it is unknown or not available, and what the maker throws.
  static std::unique_ptr<Engine> create(const std::string& name, const ByteBuffer& model);
  /// Loads the module of the "torch" engine, and with it libtorch, as its first model would, so
  /// that a failure to load them is told from a model's. Throws std::runtime_error ("the torch
  /// engine cannot be loaded: " and the loader's reason) when they cannot be loaded.
  static void loadTorch();
};

}  // namespace Velkaron::ML
