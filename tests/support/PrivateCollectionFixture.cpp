/*
 * Builds DICOM content in memory for tests. addCollection turns a CollectionSpec into nested
 * private sequences and takes the header table and entry element from the spec's entries unless
 * the spec overrides them. Both byte builders go through entryHeader, so a table and an element
 * made from the same entries agree. echoCollection and steadyEcgCollection return ready specs,
 * with payloads from compressed and ecgPayload. addGeometry and addStackTags write plain elements
 * straight into the data set and need no collection.
 */
#include "tests/support/PrivateCollectionFixture.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Velkaron::Test::PrivateCollectionFixture {

namespace {

// A 16-byte header keeps the value in its last four bytes, 12 to 15. An entry size of 0 to 15
// leaves no room for it, and putInt32 then throws std::out_of_range.
int valueByte(int entrySize) {
  return entrySize == 32 ? 16 : 12;
}

Bytes entryHeader(const EntrySpec& entry, int entrySize) {
  Bytes header(static_cast<size_t>(entrySize), 0);
  putInt32(header, 0, entry.time);
  putInt32(header, static_cast<size_t>(valueByte(entrySize)), entry.value);
  return header;
}

void putBytes(DcmItem& item, Uint16 element, const Bytes& bytes) {
  if (item.putAndInsertUint8Array(DcmTag(0x200D, element, EVR_OB), bytes.data(), bytes.size()).bad())
    throw std::runtime_error("cannot write a private byte element");
}

// The false keeps the search on this item's own level, so a sequence of the same tag nested deeper
// is not picked up. The item owns a newly inserted sequence; callers only borrow the pointer.
DcmSequenceOfItems* sequenceIn(DcmItem& item, const DcmTag& tag) {
  DcmSequenceOfItems* sequence = nullptr;
  if (item.findAndGetSequence(tag, sequence, false).good() && sequence)
    return sequence;
  sequence = new DcmSequenceOfItems(tag);
  item.insert(sequence);
  return sequence;
}

}  // namespace

// Converting to unsigned first makes the shifts work on the plain bit pattern of negative values
// too. The low byte comes first: 1000 (0x3E8) is stored as E8 03 00 00. The bytes must already
// exist, as at() throws and does not grow the vector.
void putInt32(Bytes& bytes, size_t offset, int32_t value) {
  const auto bits = static_cast<uint32_t>(value);
  for (int b = 0; b < 4; ++b)
    bytes.at(offset + static_cast<size_t>(b)) = static_cast<uint8_t>(bits >> (8 * b));
}

Bytes headerTable(const std::vector<EntrySpec>& entries, int entrySize) {
  Bytes table;
  for (const EntrySpec& entry : entries) {
    const Bytes header = entryHeader(entry, entrySize);
    table.insert(table.end(), header.begin(), header.end());
  }
  return table;
}

// Offsets count from the start of the element. Two entries with 16-byte headers and 40-byte
// payloads have a 16-byte front part (8 + 2 * 4), so their offsets are 16 and 16 + 16 + 40 = 72.
// The first 8 bytes stay zero.
Bytes entryElement(const std::vector<EntrySpec>& entries, int entrySize) {
  Bytes element(8 + 4 * entries.size(), 0);
  for (size_t k = 0; k < entries.size(); ++k) {
    // This must come before the two inserts: the current size is where this entry's header is
    // about to start.
    putInt32(element, 8 + 4 * k, static_cast<int32_t>(element.size()));
    const Bytes header = entryHeader(entries[k], entrySize);
    element.insert(element.end(), header.begin(), header.end());
    element.insert(element.end(), entries[k].payload.begin(), entries[k].payload.end());
  }
  return element;
}

void addCollection(DcmItem& dataset, const CollectionSpec& collection) {
  auto* item = new DcmItem();
  // Appending first hands the new item to the sequence, so it is not leaked if putBytes throws
  // further down. A second call finds the same list and adds another item to it.
  sequenceIn(dataset, DcmTag(0x200D, 0x3CF5, EVR_SQ))->append(item);
  item->putAndInsertString(DcmTag(0x200D, 0x300D, EVR_LO), collection.type.c_str());
  DcmSequenceOfItems* inner = sequenceIn(*item, DcmTag(0x200D, 0x3CF1, EVR_SQ));
  for (int i = 0; i < collection.innerItems; ++i) {
    auto* collectionItem = new DcmItem();
    inner->append(collectionItem);
    // Only the first inner item gets content: with innerItems = 3 the other two stay empty, and
    // with 0 nothing of the entries is written.
    if (i > 0)
      continue;
    const std::string count = collection.countText.value_or(std::to_string(collection.entries.size()));
    collectionItem->putAndInsertString(DcmTag(0x200D, 0x3010, EVR_IS), count.c_str());
    // value_or evaluates its argument even when an override is present, so entries and entrySize
    // must be valid for entryHeader in that case too.
    putBytes(*collectionItem, 0x3CFB, collection.headerTable.value_or(headerTable(collection.entries, collection.entrySize)));
    putBytes(*collectionItem, 0x3CF3,
             collection.entryElement.value_or(entryElement(collection.entries, collection.entrySize)));
  }
}

// compressBound gives the worst-case size for the buffer. compress2 then replaces length with the
// size really used, and the resize cuts off the rest.
Bytes compressed(const Bytes& bytes) {
  uLongf length = compressBound(static_cast<uLong>(bytes.size()));
  Bytes out(length);
  if (compress2(out.data(), &length, bytes.data(), static_cast<uLong>(bytes.size()), Z_BEST_SPEED) != Z_OK)
    throw std::runtime_error("zlib cannot compress the test frame");
  out.resize(length);
  return out;
}

Bytes compressedZeros(size_t bytes) {
  z_stream stream{};
  if (deflateInit(&stream, Z_BEST_COMPRESSION) != Z_OK)
    throw std::runtime_error("zlib cannot start a stream");
  const Bytes zeros(1 << 20, 0);
  Bytes out;
  Bytes chunk(1 << 16);
  size_t left = bytes;
  int code = Z_OK;
  do {
    const size_t take = std::min(left, zeros.size());
    stream.next_in = const_cast<Bytef*>(zeros.data());
    stream.avail_in = static_cast<uInt>(take);
    left -= take;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    // A completely filled chunk may mean that deflate holds more output, so it is called again
    // with the same flush mode until it leaves room. Only then is the block used up and next_in
    // free to be reset.
    do {
      stream.next_out = chunk.data();
      stream.avail_out = static_cast<uInt>(chunk.size());
      code = deflate(&stream, flush);
      out.insert(out.end(), chunk.begin(), chunk.end() - stream.avail_out);
    } while (stream.avail_out == 0);
  } while (left > 0);
  // Frees zlib's state before the result is checked, so the throw below does not leak it.
  deflateEnd(&stream);
  if (code != Z_STREAM_END)
    throw std::runtime_error("zlib cannot finish the stream");
  return out;
}

Bytes scanlineVolume(const Eigen::Vector3i& dimensions, int seed, const Eigen::Vector3i& contentLower,
                     const Eigen::Vector3i& contentUpper) {
  Bytes volume(static_cast<size_t>(dimensions.prod()), 0);
  size_t i = 0;
  for (int z = 0; z < dimensions.z(); ++z)
    for (int y = 0; y < dimensions.y(); ++y)
      for (int x = 0; x < dimensions.x(); ++x, ++i) {
        const Eigen::Vector3i voxel(x, y, z);
        if ((voxel.array() < contentLower.array()).any() || (voxel.array() > contentUpper.array()).any())
          continue;
        // A depth profile that repeats in every beam, with a gain that changes smoothly
        // across the beams of a plane and a little between planes: the beam length and the
        // plane length are the two strongest periods of the bytes.
        const double profile = 0.5 + 0.5 * std::sin(0.37 * x + seed) * std::cos(0.011 * x * x);
        // The fractional part of this large sine serves as a repeatable pseudo-random number per
        // beam. It is spread to -1 to 1 below and weighted by 0.15, so every run gives the same
        // bytes.
        const double beamNoise = std::sin(12.9898 * y + 78.233) * 43758.5453;
        const double beamGain = 0.5 + 0.35 * std::cos(2.0 * 3.141592653589793 * y / dimensions.y()) +
                                0.15 * (2.0 * (beamNoise - std::floor(beamNoise)) - 1.0);
        const double planeGain = 0.6 + 0.4 * std::cos(2.0 * 3.141592653589793 * z / 6.0 + seed);
        const double planeGainUnused = 0.0;
        (void)planeGainUnused;
        // The profile and beam gain lie in 0 to 1 and the plane gain in 0.2 to 1, so the value
        // stays within 1 to 251. Content is therefore never 0, which is left to voxels outside the
        // box.
        volume[i] = static_cast<uint8_t>(std::clamp(1.0 + 250.0 * profile * beamGain * planeGain, 1.0, 255.0));
      }
  return volume;
}

CollectionSpec echoCollection(const std::vector<Bytes>& volumes, int entrySize) {
  CollectionSpec collection;
  collection.entrySize = entrySize;
  for (size_t i = 0; i < volumes.size(); ++i)
    collection.entries.push_back(
      {static_cast<int32_t>(1000 * (i + 1)), static_cast<int32_t>(volumes[i].size()), compressed(volumes[i])});
  return collection;
}

Bytes ecgPayload(int16_t sample, int16_t value, size_t size) {
  Bytes payload(size, 0);
  // Skips a value that would cross the end, so short payloads can be made: a size of 37 keeps the
  // sample but drops the value at byte 36, which needs 38.
  const auto put16 = [&payload](size_t offset, int16_t v) {
    if (offset + 2 > payload.size())
      return;
    payload[offset] = static_cast<uint8_t>(static_cast<uint16_t>(v) & 0xFF);
    payload[offset + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
  };
  put16(0, sample);
  put16(36, value);
  return payload;
}

// 20000 units of 50 microseconds make one second, so entry 3 is stamped 60000. The sample number
// is narrowed to 16 bits and matches k only up to 32767.
CollectionSpec steadyEcgCollection(int entries) {
  CollectionSpec ecg;
  ecg.type = "UDM_USD_DATATYPE_DIN_PHYSIO";
  for (int k = 0; k < entries; ++k)  // the default 16-byte headers count 50 microseconds
    ecg.entries.push_back({20000 * k, 0, ecgPayload(static_cast<int16_t>(k), 72)});
  return ecg;
}

void addGeometry(DcmItem& dataset, const GeometrySpec& geometry) {
  // The table points into the caller's spec and copies no text, so it is valid only during this
  // call.
  const std::pair<Uint16, const std::string*> elements[] = {
    {0x3101, &geometry.startFirst}, {0x3102, &geometry.startSecond},   {0x3103, &geometry.end},
    {0x3104, &geometry.lateral0},   {0x3105, &geometry.lateral1},      {0x3203, &geometry.elevational0},
    {0x3204, &geometry.elevational1}};
  for (const auto& [element, text] : elements)
    dataset.putAndInsertString(DcmTag(0x200D, element, EVR_DS), text->c_str());
}

void addStackTags(DcmItem& dataset, const std::string& manufacturer, const std::string& model,
                  const std::string& spacing) {
  dataset.putAndInsertString(DCM_Manufacturer, manufacturer.c_str());
  dataset.putAndInsertString(DCM_ManufacturerModelName, model.c_str());
  if (!spacing.empty())
    dataset.putAndInsertString(DcmTag(0x1129, 0x1016, EVR_DS), spacing.c_str());
}

}  // namespace Velkaron::Test::PrivateCollectionFixture
