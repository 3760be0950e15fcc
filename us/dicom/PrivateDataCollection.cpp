/*
 * Decodes one private collection item in two passes that share the entry count, the time
 * conversion and the position of the value. The header table comes first, because the entry size
 * it yields by division tells the second pass where each payload begins. Nothing is kept between
 * the two calls, so the caller carries that size across. Payloads are handed out as pointers into
 * the element, not as copies.
 */
#include "us/dicom/PrivateDataCollection.h"

#include "sdk/core/Log.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dctag.h>

#include <cstring>
#include <optional>

namespace Velkaron::US::PrivateDataCollection {

namespace {

constexpr const char* kCollectionLogCategory = "US.DicomPhilips";
const DcmTagKey kEntryCountTag(0x200D, 0x3010);
const DcmTagKey kHeaderTableTag(0x200D, 0x3CFB);
const DcmTagKey kEntriesTag(0x200D, 0x3CF3);
constexpr int kMicrosecondEntrySize = 32;
constexpr size_t kOffsetTableStart = 8;

// Built byte by byte, so neither the alignment of the pointer nor the host's byte order matters.
// The casts precede the shifts because a byte promoted to int could be shifted into the sign bit.
// The copy keeps the bit pattern, so FF FF FF FF reads as -1.
int32_t readLittleEndianInt32(const uint8_t* bytes) {
  const uint32_t value = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  int32_t signedValue = 0;
  std::memcpy(&signedValue, &value, sizeof value);
  return signedValue;
}

// The four bytes of the value end at byte 20 or 16 of the entry, so both readers refuse sizes
// below kMinimumEntrySize before they get here.
int valueOffset(int entrySize) {
  return entrySize == kMicrosecondEntrySize ? 16 : 12;
}

// Passes zero and negative counts through, since only readCollection warns about a negative one.
std::optional<int32_t> entryCount(DcmItem& collection) {
  Sint32 count = 0;
  if (collection.findAndGetSint32(kEntryCountTag, count).bad())
    return std::nullopt;
  return count;
}

struct ByteElement {
  const uint8_t* bytes = nullptr;
  size_t length = 0;
};

std::optional<ByteElement> byteElement(DcmItem& collection, const DcmTagKey& tag) {
  const Uint8* bytes = nullptr;
  unsigned long length = 0;
  if (collection.findAndGetUint8Array(tag, bytes, &length).bad() || !bytes)
    return std::nullopt;
  return ByteElement{bytes, length};
}

}  // namespace

// A t of 40000 with 16-byte entries is 2 seconds and gives 315360002000000; with 32-byte entries
// the same result takes a t of 2000000.
int64_t entryTimeMicroseconds(int32_t t, int entrySize) {
  const double unitsPerSecond = entrySize == kMicrosecondEntrySize ? 1000000.0 : 20000.0;
  constexpr double kTenYearsOfSeconds = 315360000.0;
  return static_cast<int64_t>((t / unitsPerSecond + kTenYearsOfSeconds) * 1000000.0);
}

Headers readCollectionHeaders(DcmItem& collection) {
  const std::optional<int32_t> count = entryCount(collection);
  const std::optional<ByteElement> table = byteElement(collection, kHeaderTableTag);
  if (!count || !table || *count <= 0)
    return {};
  // The division drops a remainder: 650 bytes for 20 entries give a size of 32, and the last 10
  // bytes stay unread.
  const size_t entrySize = table->length / static_cast<size_t>(*count);
  if (entrySize < static_cast<size_t>(kMinimumEntrySize)) {
    Log::warning(kCollectionLogCategory,
                 fmt::format("Collection header table of {} bytes is too small for {} entries of at least {} bytes",
                             table->length, *count, kMinimumEntrySize));
    return {};
  }
  Headers headers;
  headers.entrySize = entrySize > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(entrySize);
  headers.entries.reserve(static_cast<size_t>(*count));
  for (size_t k = 0; k < static_cast<size_t>(*count); ++k) {
    const uint8_t* entry = table->bytes + k * entrySize;
    headers.entries.push_back({entryTimeMicroseconds(readLittleEndianInt32(entry), headers.entrySize),
                               readLittleEndianInt32(entry + valueOffset(headers.entrySize))});
  }
  return headers;
}

std::vector<Entry> readCollection(DcmItem& collection, int entrySize) {
  const std::optional<ByteElement> element = byteElement(collection, kEntriesTag);
  const std::optional<int32_t> count = entryCount(collection);
  if (!element || !count)
    return {};
  if (*count < 0) {
    Log::warning(kCollectionLogCategory, "Could not extract number of volumes");
    return {};
  }
  if (*count == 0)
    return {};
  // Headers that could not be read carry entry size 0, which ends here when the collection does
  // hold entries.
  if (entrySize < kMinimumEntrySize) {
    Log::warning(kCollectionLogCategory,
                 fmt::format("Collection entries with headers of {} bytes cannot be read", entrySize));
    return {};
  }
  const size_t n = static_cast<size_t>(*count);
  // For 3 entries the table ends at byte 20. Checking this before the reserve below also bounds
  // the count by the element's length.
  const size_t tableEnd = kOffsetTableStart + 4 * n;
  if (tableEnd > element->length) {
    Log::warning(kCollectionLogCategory, fmt::format("Collection offset table of {} entries does not fit in {} bytes",
                                                         n, element->length));
    return {};
  }
  const auto offsetOf = [&](size_t k) {
    return static_cast<int64_t>(readLittleEndianInt32(element->bytes + kOffsetTableStart + 4 * k));
  };
  std::vector<Entry> entries;
  entries.reserve(n);
  int64_t previousEnd = static_cast<int64_t>(tableEnd);
  for (size_t k = 0; k < n; ++k) {
    const int64_t offset = offsetOf(k);
    const int64_t end = k + 1 < n ? offsetOf(k + 1) : static_cast<int64_t>(element->length);
    // From the second entry on, offset equals previousEnd, so the first test matters for entry 0,
    // which must not overlap the table. Offsets that run backwards make end - offset too small.
    // With 2 entries of size 16, offsets 16 and 50 and a length of 100, the payloads are 18 and 34
    // bytes. One misfit discards the entries already gathered.
    if (offset < previousEnd || end > static_cast<int64_t>(element->length) || end - offset < entrySize) {
      Log::warning(kCollectionLogCategory,
                   fmt::format("Collection entry {} from byte {} to {} does not fit in {} bytes after byte {}", k,
                               offset, end, element->length, previousEnd));
      return {};
    }
    const uint8_t* start = element->bytes + offset;
    entries.push_back({entryTimeMicroseconds(readLittleEndianInt32(start), entrySize),
                       readLittleEndianInt32(start + valueOffset(entrySize)), start + entrySize,
                       end - offset - entrySize});
    previousEnd = end;
  }
  return entries;
}

}  // namespace Velkaron::US::PrivateDataCollection
