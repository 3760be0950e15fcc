#include "tests/support/torch/TorchScriptWriter.h"

#include <caffe2/serialize/inline_container.h>
#include <torch/csrc/jit/api/module.h>

#include <sstream>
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

std::vector<std::pair<std::string, std::string>> torchScriptMembers(const std::string& forwardSource) {
  std::stringstream archive;
  try {
    torch::jit::Module module("VelkaronTestModel");
    module.define(forwardSource);
    module.save(archive);
    caffe2::serialize::PyTorchStreamReader reader(&archive);
    std::vector<std::pair<std::string, std::string>> members;
    for (const std::string& name : reader.getAllRecords()) {
      auto [data, size] = reader.getRecord(name);
      members.emplace_back(name, std::string(static_cast<const char*>(data.get()), size));
    }
    return members;
  } catch (const c10::Error& e) {
    throw std::runtime_error(std::string("the test model could not be read back: ") + e.what_without_backtrace());
  }
}

}  // namespace Velkaron::Testing
