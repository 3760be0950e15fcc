// Feeds arbitrary bytes, as a DICOM file on disk, to the DICOM loader as the program loads a
// user's file (Dicom::Loader::load: the prescan, the per-frame groups left in the file and read
// through the spliced file stream, large values read on demand), with the plug-in's DICOM
// registrations (the sweep container, the ultrasound regions extension) in place. Loading must
// either give image sets whose frames hold the pixels their descriptors promise, or throw
// std::runtime_error; a crash, another exception or a sanitizer report is a finding.
#include "sdk/core/Log.h"
#include "sdk/dicom/Loader.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/dicom/SweepDicomRegistration.h"

#include "tests/fuzz/FuzzScratchFolder.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Velkaron;

// The hostile layouts (deep nesting, long item lists, deflated or zlib bombs) need inputs far
// larger than the seeds, which set libFuzzer's default length: 1 MiB unless -max_len is given.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i)
    if (std::strncmp((*argv)[i], "-max_len=", 9) == 0)
      return 0;
  static std::vector<char*> arguments(*argv, *argv + *argc);
  static char maxLength[] = "-max_len=1048576";
  arguments.push_back(maxLength);
  arguments.push_back(nullptr);
  *argc += 1;
  *argv = arguments.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Recorded element errors are logged as warnings; on the console they would only slow down.
  static const bool prepared = (Log::setConsoleEnabled(false), !US::SweepDicomRegistration::registerAll().empty());
  (void)prepared;
  static const std::string path = (Fuzz::fuzzScratchFolder() / "input.dcm").string();
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  try {
    Dicom::Loader loader;
    const OwningDataList items = loader.load(path);
    for (size_t i = 0; i < items.size(); ++i)
      if (const auto* set = dynamic_cast<const SharedImageSet*>(items[i]))
        for (int f = 0; f < set->size(); ++f)
          if (!set->mem(f) || set->mem(f)->byteSize() != set->descriptor(f).byteSize())
            __builtin_trap();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
