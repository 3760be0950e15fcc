#include "sdk/dicom/DcmtkSetup.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/oflog/oflog.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace Velkaron::Dicom::DcmtkSetup {

void ensure() {
  static std::once_flag once;
  std::call_once(once, [] {
    OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
    DcmRLEDecoderRegistration::registerCodecs();
    DcmRLEEncoderRegistration::registerCodecs();
    DJDecoderRegistration::registerCodecs();
    // DCMTK keeps the codecs until they are cleaned up; at exit, so that nothing is left over.
    std::atexit([] {
      DJDecoderRegistration::cleanup();
      DcmRLEEncoderRegistration::cleanup();
      DcmRLEDecoderRegistration::cleanup();
    });
  });
  if (!dcmDataDict.isDictionaryLoaded())
    throw std::runtime_error("the DICOM data dictionary is not loaded (is DCMDICTPATH set to a missing file?)");
}

}  // namespace Velkaron::Dicom::DcmtkSetup
