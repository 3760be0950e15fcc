#include "sdk/dicom/DcmtkSetup.h"

#include "sdk/core/ModuleLoader.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/oflog/oflog.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace Velkaron::Dicom::DcmtkSetup {

void ensure() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The JPEG decoders live in a module beside this library (sdk/dicom/jpeg). It is loaded
    // first: when it is missing, nothing is registered and the next call tries again.
    using RegisterDecoders = void (*)();
    const auto registerJpegDecoders = reinterpret_cast<RegisterDecoders>(ModuleLoader::entryBeside(
        reinterpret_cast<const void*>(&ensure), "libVelkaronDicomJpeg.so", "velkaronRegisterDicomJpegDecoders"));
    OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
    DcmRLEDecoderRegistration::registerCodecs();
    DcmRLEEncoderRegistration::registerCodecs();
    registerJpegDecoders();
    // DCMTK keeps the codecs until they are cleaned up; at exit, so that nothing is left over.
    std::atexit([] {
      DcmRLEEncoderRegistration::cleanup();
      DcmRLEDecoderRegistration::cleanup();
    });
  });
  if (!dcmDataDict.isDictionaryLoaded())
    throw std::runtime_error("the DICOM data dictionary is not loaded (is DCMDICTPATH set to a missing file?)");
}

}  // namespace Velkaron::Dicom::DcmtkSetup
