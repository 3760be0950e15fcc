// Feeds arbitrary bytes to the MetaImage header parser and to the reader (as an ".mha" file
// held in memory). Malformed input may only end in std::runtime_error; any other exception,
// a crash or a sanitizer report is a finding.
#include "sdk/lib/MetaImageHeader.h"
#include "sdk/lib/MetaImageReader.h"
#include "sdk/lib/SharedImageSet.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

using namespace Velkaron;

namespace {

/// What callers of a parsed header do: typed reads of any key (a sequence reader reads
/// 16-number transforms), the data file names, the pose.
void useHeader(const MetaImageHeader& header) {
  for (const MetaImageHeader::Entry& entry : header.entries()) {
    try {
      header.numbers(entry.key, 16);
    } catch (const std::runtime_error&) {
    }
    try {
      header.integer(entry.key);
    } catch (const std::runtime_error&) {
    }
  }
  const MetaImageHeader::DataFile& file = header.dataFile();
  for (size_t i = 0; i < std::min<size_t>(file.fileCount(), 4); ++i)
    (void)file.fileName(i);
  (void)header.imageToWorld();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    useHeader(MetaImageHeader::parse(bytes));
  } catch (const std::runtime_error&) {
  }
  try {
    MetaImageReader reader = MetaImageReader::fromMemory(bytes, "fuzz input");
    const auto set = reader.read();
    if (set->size() != 1)
      __builtin_trap();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
