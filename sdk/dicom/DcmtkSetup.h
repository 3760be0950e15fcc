#pragma once

#include "sdk/dicom/DicomExport.h"

namespace Velkaron::Dicom::DcmtkSetup {

/// Prepares DCMTK once per process: registers the RLE and JPEG decoders (and the RLE encoder),
/// keeps DCMTK's own log quiet (problems reach the user through the loader's messages) and
/// checks that the data dictionary is loaded. The JPEG decoders come from the module
/// libVelkaronDicomJpeg.so beside the SDK's DICOM library. Thread-safe; throws
/// std::runtime_error when the module or the dictionary is missing.
VELKARON_DICOM_EXPORT void ensure();

}  // namespace Velkaron::Dicom::DcmtkSetup
