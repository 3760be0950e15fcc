// Feeds arbitrary bytes to the check that TorchScript model files pass before libtorch reads
// them. Anything may be refused, with std::runtime_error only; a crash, a read outside the
// input or a sanitizer report is a finding.
#include "sdk/ml/TorchScriptArchive.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

using namespace Velkaron;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    ML::TorchScriptArchive::check(ByteBufferView(data, size));
  } catch (const std::runtime_error&) {
  }
  return 0;
}
