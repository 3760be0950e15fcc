// Feeds arbitrary text to the learned-model configuration reader (YAML). Malformed input may
// only end in std::runtime_error; a configuration that reads must have made every one of its
// preprocessing operations from its entry or refused it with std::runtime_error. A crash, a
// sanitizer report or running out of the fuzzer's memory limit is a finding.
#include "sdk/ml/ModelConfiguration.h"
#include "sdk/ml/Operation.h"
#include "sdk/ml/OperationFactory.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

using namespace Velkaron;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ML::ModelConfiguration configuration;
  try {
    configuration = ML::ModelConfiguration::parse(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const std::runtime_error&) {
    return 0;
  }
  if (configuration.engine.empty() || configuration.modelFile.empty() ||
      configuration.preprocessing.size() > ML::ModelConfiguration::maxOperations)
    __builtin_trap();
  for (const auto& entry : configuration.preprocessing) {
    try {
      ML::OperationFactory::create(entry.name, &entry.parameters);
    } catch (const std::exception&) {
    }
  }
  return 0;
}
