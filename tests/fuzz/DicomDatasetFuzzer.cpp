// Feeds arbitrary bytes to the DICOM loader as a file's content, with the plug-in's DICOM
// registrations (the sweep container, the ultrasound regions extension) in place. Loading must
// either give image sets whose frames hold the pixels their descriptors promise, or throw
// std::runtime_error; a crash, another exception or a sanitizer report is a finding.
#include "sdk/core/Log.h"
#include "sdk/dicom/Loader.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/dicom/SweepDicomRegistration.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

using namespace Velkaron;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Recorded element errors are logged as warnings; on the console they would only slow down.
  static const bool prepared = (Log::setConsoleEnabled(false), !US::SweepDicomRegistration::registerAll().empty());
  (void)prepared;
  try {
    Dicom::Loader loader;
    const OwningDataList items = loader.loadDatasets({Dicom::Loader::readBytes(data, size, "fuzz input")}, "fuzz input");
    for (size_t i = 0; i < items.size(); ++i)
      if (const auto* set = dynamic_cast<const SharedImageSet*>(items[i]))
        for (int f = 0; f < set->size(); ++f)
          if (!set->mem(f) || set->mem(f)->byteSize() != set->descriptor(f).byteSize())
            __builtin_trap();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
