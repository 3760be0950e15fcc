// Feeds arbitrary bytes to the native container reader as a file held in memory. Damaged or
// hostile input may only end in std::runtime_error; any other exception, a crash, a
// sanitizer report or memory beyond the fuzzer's limit is a finding.
#include "sdk/core/ByteBuffer.h"
#include "sdk/lib/VelkaronFile.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

using namespace Velkaron;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const OwningDataList items = VelkaronFile::load(ByteBufferView(data, size));
    (void)items.size();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
