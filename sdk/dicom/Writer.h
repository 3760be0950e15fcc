#pragma once

#include "sdk/dicom/DicomExport.h"

#include <string>

namespace Velkaron {
class SharedImageSet;
}

namespace Velkaron::Dicom {

/// Writes image sets as DICOM files through the writers registered with IOD_Registry.
class VELKARON_DICOM_EXPORT Writer {
public:
  /// Writes the set with the named writer (with the first default writer that takes the set
  /// when no name is given) to `path` (Part 10 file, explicit VR little endian). The file
  /// appears complete or not at all. Throws std::runtime_error naming the file when no writer
  /// takes the set or writing fails.
  static void save(SharedImageSet& set, const std::string& path, const std::string& writerName = {});
};

}  // namespace Velkaron::Dicom
