#pragma once

#include "sdk/dicom/DicomExport.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
///
/// The same walk finds where the Per-frame Functional Groups Sequence (5200,9230) lies, so
/// that the loader can leave it to PerFrameGroups instead of DCMTK's object tree.
class VELKARON_DICOM_EXPORT DatasetPrescan {
public:
  static constexpr int kMaxSequenceDepth = 128;

  /// Where a sequence at the top level of the data set lies in the file: byte offsets from
  /// the file's start.
  struct SequenceSpan {
    /// One item's content: `size` bytes from after its item header to its end (with its
    /// delimiter when of undefined length). Sixteen bytes, as a file holds one per frame.
    struct Item {
      uint64_t begin = 0;
      uint32_t size = 0;
      bool undefinedLength = false;
    };
    uint64_t begin = 0;  ///< the sequence's tag
    uint64_t valueBegin = 0;  ///< after the sequence's header: its first item
    uint64_t end = 0;  ///< after its last byte (its delimiter, when of undefined length)
    std::vector<Item> items;
  };

  /// Throws std::runtime_error with the reason ("sequences are nested deeper than 128
  /// levels", "the deflated data set inflates to more than N bytes") when the file at `path`
  /// is refused; the caller names the file.
  static void check(const std::string& path);
  /// check(), and where the file's Per-frame Functional Groups Sequence lies: none when the
  /// data set is deflated, holds no such sequence at its top level, holds it twice, encodes
  /// it as another VR than SQ or holds an item of 4 GiB or more. Also throws when the sequence or one of its items runs past
  /// the end of the file or the sequence's own end.
  static std::optional<SequenceSpan> perFrameGroups(const std::string& path);
};

}  // namespace Velkaron::Dicom
