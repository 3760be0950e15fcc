#pragma once

#include "us/UsExport.h"

#include <cstdint>
#include <vector>

class DcmItem;

namespace Velkaron::US::PrivateDataCollection {

/// Readers of the private data collections of one ultrasound vendor (group 200D, addressed
/// without a private creator). A collection item holds the entry count N (200D,3010) IS, a
/// table of N equal header entries (200D,3CFB) OB and the entries themselves (200D,3CF3) OB:
/// 8 bytes not read, N little-endian 32-bit offsets counted from the element's start, then
/// the entries, each a header followed by its payload up to the next offset (the last to the
/// element's end).
///
/// A header entry of 32 bytes holds a time in microseconds at byte 0 and a value at byte 16;
/// any other size (in practice 16) a time in units of 50 microseconds at byte 0 and a value
/// at byte 12 (both signed 32-bit). Times are turned into microseconds on the system clock
/// as trunc((t / D + 315360000) * 1e6), D = 1e6 or 20000.
///
/// Counts, entry sizes and offsets are checked against their elements before anything is
/// read: data that does not fit gives a warning (category "US.DicomPhilips") and an empty
/// result, never a read outside the element.

struct VELKARON_US_EXPORT Header {
  int64_t timeMicroseconds = 0;
  int32_t value = 0;
};

struct VELKARON_US_EXPORT Headers {
  std::vector<Header> entries;
  /// Bytes per header entry: the header element's length divided by N; 0 when unread.
  int entrySize = 0;
};

struct VELKARON_US_EXPORT Entry {
  int64_t timeMicroseconds = 0;
  int32_t value = 0;
  /// Into the DCMTK element's memory: valid while the data set lives.
  const uint8_t* payload = nullptr;
  int64_t payloadSize = 0;
};

/// The smallest header entry the layout defines.
inline constexpr int kMinimumEntrySize = 16;

/// The header table of the collection item. Missing elements or a negative N give an empty
/// list with entry size 0, silently; entries smaller than 16 bytes are refused with a
/// warning.
VELKARON_US_EXPORT Headers readCollectionHeaders(DcmItem& collection);

/// The entries of the collection item, read with the entry size its header table gave.
/// Missing elements give an empty list silently; a negative N logs "Could not extract number
/// of volumes"; an entry size below 16, an offset table longer than the element, or an entry
/// that does not lie inside the element, after the table and after the previous entry, logs
/// a warning saying which. Each of these gives an empty list.
VELKARON_US_EXPORT std::vector<Entry> readCollection(DcmItem& collection, int entrySize);

/// Microseconds for a header time `t` of an entry of `entrySize` bytes.
VELKARON_US_EXPORT int64_t entryTimeMicroseconds(int32_t t, int entrySize);

}  // namespace Velkaron::US::PrivateDataCollection
