// The module libVelkaronDicomJpeg.so: DCMTK's JPEG decoders behind one C entry. Registering them
// is all the SDK asks of DCMTK's JPEG library, which brings four more (the three IJG codecs and
// the image library); linked directly, every process would map and relocate them at its start.
// DcmtkSetup::ensure loads this module when DICOM is first read or written.

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmjpeg/djdecode.h>

#include <cstdlib>

extern "C" __attribute__((visibility("default"))) void velkaronRegisterDicomJpegDecoders() {
  DJDecoderRegistration::registerCodecs();
  // DCMTK keeps the codecs until they are cleaned up; at exit, so that nothing is left over.
  std::atexit([] { DJDecoderRegistration::cleanup(); });
}
