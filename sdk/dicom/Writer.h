#pragma once

#include "sdk/dicom/DicomExport.h"
#include "sdk/lib/DataCodes.h"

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
  /// Throws, as save() would once there is a set, when no default writer may take an image set
  /// of the kind (IOD_Registry::mayWriteKind): lets a host refuse before the work that makes it.
  static void checkKind(DataKind kind, const std::string& path);
};

}  // namespace Velkaron::Dicom
