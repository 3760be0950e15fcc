#pragma once

#include "sdk/ml/Engine.h"
#include "sdk/ml/MlExport.h"

namespace Velkaron::ML {

/// The "torch" engine: TorchScript modules through libtorch (CPU). Only TorchEngine.cpp sees
/// libtorch's headers.
class VELKARON_ML_EXPORT TorchEngine : public Engine {
public:
  /// Throws std::runtime_error ("not a TorchScript module: ...") when the bytes are none.
  explicit TorchEngine(const ByteBuffer& model);
  ~TorchEngine() override;
  std::string name() const override { return "torch"; }
  std::unique_ptr<MemImage> predict(const MemImage& input) override;

private:
  struct Module;
  std::unique_ptr<Module> m_module;
};

}  // namespace Velkaron::ML
