#pragma once

#include "sdk/dicom/DicomExport.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Velkaron::Dicom {

/// Expands a segmented palette colour lookup table ((0028,1221) to (0028,1223)) into the plain
/// table its descriptor announces.
///
/// The data is a run of 16-bit words made of segments, each starting with its type and a count:
/// - discrete (0, n, v1 .. vn): the n values as they stand;
/// - linear (1, n, y): n values rising (or falling) evenly from the last value so far to y,
///   the last of them y itself; it needs a value before it;
/// - indirect (2, n, offset low, offset high): the n segments found at the 32-bit byte offset
///   from the start of the data, expanded again here; they may not be indirect themselves, so
///   no table can refer to itself.
///
/// Every fault throws std::runtime_error naming it: a segment running past the end of the
/// data, an unknown type, a linear segment with nothing before it, an indirect offset outside
/// the data or pointing at another indirect segment, more values than `entries`, or fewer.
class VELKARON_DICOM_EXPORT SegmentedPalette {
public:
  SegmentedPalette() = delete;
  static std::vector<uint16_t> expand(const uint16_t* words, size_t count, size_t entries);

private:
  struct Expansion;
};

}  // namespace Velkaron::Dicom
