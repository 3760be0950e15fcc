// Feeds arbitrary bytes, as a calibration file (".vkc") on disk, to the calibration store's
// reader, then asks the store what the import asks of it (its keys, their counts and
// tip-of-probe matrices) and writes it back. A file that is no calibration file may only give
// no store; a crash, an exception, a sanitizer report, or a written store that cannot be read
// again is a finding.
#include "sdk/core/Log.h"
#include "us/calibration/SweepCalibrationData.h"
#include "us/calibration/SweepCalibrationDataIO.h"

#include "tests/fuzz/FuzzScratchFolder.h"

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

using namespace Velkaron;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = (Log::setConsoleEnabled(false), (Fuzz::fuzzScratchFolder() / "calibration").string());
  std::ofstream(path + ".vkc", std::ios::binary | std::ios::trunc)
    .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  const std::optional<US::SweepCalibrationData> store = US::SweepCalibrationDataIO::load(path + ".vkc");
  if (!store)
    return 0;
  for (const US::ProbeTrackerPair& key : store->knownProbeTrackerPairs()) {
    if (store->calibrationDataCount(key) < 0)
      __builtin_trap();
    (void)store->tipOfProbeCalibration(key);
  }
  if (US::SweepCalibrationDataIO::save(path + "-written.vkc", *store) &&
      !US::SweepCalibrationDataIO::load(path + "-written.vkc"))
    __builtin_trap();
  return 0;
}
