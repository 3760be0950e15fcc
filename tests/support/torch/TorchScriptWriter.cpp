#include "tests/support/torch/TorchScriptWriter.h"

#include <torch/script.h>

#include <stdexcept>
#include <string>

namespace Velkaron::Testing {

void writeTorchScriptModule(const std::string& path, const std::string& forwardSource) {
  try {
    torch::jit::Module module("VelkaronTestModel");
    module.define(forwardSource);
    module.save(path);
  } catch (const c10::Error& e) {
    throw std::runtime_error(std::string("the test model could not be written: ") + e.what_without_backtrace());
  }
}

}  // namespace Velkaron::Testing
