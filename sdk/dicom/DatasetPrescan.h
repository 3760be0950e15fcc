#pragma once

#include "sdk/dicom/DicomExport.h"

#include <cstdint>
#include <string>

namespace Velkaron::Dicom {

/// Walks a DICOM file's byte stream once, element by element, before DCMTK parses it, and
/// refuses what DCMTK's parser cannot survive or bound:
/// - sequences nested deeper than kMaxSequenceDepth levels: DCMTK reads every nested sequence
///   and item by recursion, so some thousand levels (a few hundred KB of file) overflow the
///   stack and end the process. Real data sets nest a few levels, structured reports some
///   dozens.
/// - a deflated data set (transfer syntax 1.2.840.10008.1.2.1.99) that inflates to more than
///   VelkaronFile::decompressedLimit of the file's size (1024 times, at least 1 GiB), since
///   DCMTK inflates it whole into memory. A value whose declared length would pass the limit is
///   refused before it is inflated, and so is a value the stream ends inside (DCMTK would
///   allocate its declared length first: a 400-byte file could ask for a gigabyte).
/// The walk follows the file meta header's transfer syntax (explicit or implicit VR, little
/// or big endian, deflated), items and sequences of defined and undefined length, and
/// encapsulated pixel data (whose fragments are skipped); values are skipped, not read.
/// Everything else that is wrong with the file (a value beyond its end, a bad tag) ends the
/// walk quietly and is left to DCMTK to report.
class VELKARON_DICOM_EXPORT DatasetPrescan {
public:
  static constexpr int kMaxSequenceDepth = 128;

  /// Throws std::runtime_error with the reason ("sequences are nested deeper than 128
  /// levels", "the deflated data set inflates to more than N bytes") when the file at `path`
  /// is refused; the caller names the file.
  static void check(const std::string& path);
};

}  // namespace Velkaron::Dicom
