// Feeds arbitrary bytes to the MetaImage reader as the separate data file(s) of a fixed
// ".mhd" header: the first two bytes choose the header (one raw or compressed data file, a
// list or a numbered pattern of two slice files; element type, byte order, size), the rest
// is the data. Reading may only end in
// std::runtime_error; any other exception, a crash or a sanitizer report is a finding.
#include "sdk/lib/MetaImageReader.h"
#include "sdk/lib/SharedImageSet.h"

#include "tests/fuzz/FuzzScratchFolder.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

using namespace Velkaron;

namespace {

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

constexpr std::array<std::string_view, 4> kTypes{"MET_UCHAR", "MET_SHORT", "MET_FLOAT", "MET_DOUBLE"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2)
    return 0;
  const unsigned choice = data[0];
  const unsigned side = 1 + data[1] % 16;
  const std::string_view payload(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::string_view type = kTypes[choice % kTypes.size()];
  const unsigned layout = (choice / 4) % 4;  // 0 raw, 1 compressed, 2 list, 3 pattern of two slices

  std::string header = "ObjectType = Image\nNDims = 3\nDimSize = " + std::to_string(side) + " " + std::to_string(side) +
                       " 2\nElementType = " + std::string(type) + "\nElementByteOrderMSB = " +
                       ((choice & 16) ? "True" : "False") + "\n";
  if (layout == 1)
    header += "CompressedData = True\n";
  if (layout >= 2) {
    const size_t half = payload.size() / 2;
    writeFile(Fuzz::fuzzScratchFolder() / "slice0.raw", payload.substr(0, half));
    writeFile(Fuzz::fuzzScratchFolder() / "slice1.raw", payload.substr(half));
    header += layout == 2 ? "ElementDataFile = LIST\nslice0.raw\nslice1.raw\n" : "ElementDataFile = slice%d.raw 0 1 1\n";
  } else {
    writeFile(Fuzz::fuzzScratchFolder() / "data.raw", payload);
    header += "ElementDataFile = data.raw\n";
  }
  writeFile(Fuzz::fuzzScratchFolder() / "image.mhd", header);
  try {
    const auto set = MetaImageReader::load((Fuzz::fuzzScratchFolder() / "image.mhd").string());
    if (set->size() != 1)
      __builtin_trap();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
