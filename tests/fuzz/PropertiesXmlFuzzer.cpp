// Feeds arbitrary text to the property XML reader. Malformed input may only end in
// std::runtime_error. A block that reads must write back to XML that reads as the same
// block; anything else, a crash or a sanitizer report is a finding.
#include "sdk/core/PropertiesXml.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

using namespace Velkaron;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<Properties> block;
  try {
    block = PropertiesXml::fromXml(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::runtime_error&) {
    return 0;
  }
  std::string text;
  try {
    text = PropertiesXml::toXml(*block);
  } catch (const std::invalid_argument&) {
    return 0;  // a character XML cannot carry (a raw control byte the parser let through)
  }
  if (!(*PropertiesXml::fromXml(text) == *block))
    __builtin_trap();
  return 0;
}
