#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class DcmItem;

namespace Velkaron::Test::PrivateCollectionFixture {

/// Writers of the private collections one vendor keeps in group 200D (the layout that
/// us/dicom/PrivateDataCollection.h reads), of its private 3D geometry elements and of the
/// private spacing element of a stacked-frame system. Tests that use them link DCMTK.

using Bytes = std::vector<uint8_t>;

/// One entry of a collection: the time and value written into its header entry (also in the
/// header table) and its payload.
struct EntrySpec {
  int32_t time = 0;
  int32_t value = 0;
  Bytes payload;
};

struct CollectionSpec {
  std::string type = "UDM_USD_DATATYPE_DIN_3D_ECHO";
  /// Bytes per header entry: 32 (times in microseconds) or 16 (times in 50 microseconds).
  int entrySize = 16;
  std::vector<EntrySpec> entries;
  /// Replace what the entries give, to write damaged or lying collections.
  std::optional<std::string> countText;
  std::optional<Bytes> headerTable;
  std::optional<Bytes> entryElement;
  /// Items in the inner sequence (200D,3CF1); the collection item is the first.
  int innerItems = 1;
};

/// The header table (200D,3CFB) of the entries.
Bytes headerTable(const std::vector<EntrySpec>& entries, int entrySize);
/// The entry element (200D,3CF3): 8 bytes, the offset table, then each entry's header and payload.
Bytes entryElement(const std::vector<EntrySpec>& entries, int entrySize);
/// Appends a collection item to the list (200D,3CF5) of the data set, creating the list.
void addCollection(DcmItem& dataset, const CollectionSpec& collection);

/// The bytes zlib makes of `bytes`.
Bytes compressed(const Bytes& bytes);
/// A zlib stream of `bytes` zero bytes, made without holding them.
Bytes compressedZeros(size_t bytes);
/// Little-endian 32-bit value at `offset` of `bytes`.
void putInt32(Bytes& bytes, size_t offset, int32_t value);

/// A scan-line volume of the given dimensions (samples, beams, planes) whose bytes show its
/// beam and plane periods to the dimension search: every beam the same depth profile,
/// scaled per plane. With `contentLower` and `contentUpper` (inclusive voxel indices) the
/// voxels outside that box are 0.
Bytes scanlineVolume(const Eigen::Vector3i& dimensions, int seed = 0,
                     const Eigen::Vector3i& contentLower = Eigen::Vector3i::Zero(),
                     const Eigen::Vector3i& contentUpper = Eigen::Vector3i::Constant(1 << 30));
/// A 3D echo collection of the volumes, one entry per volume (payload zlib, header value the
/// voxel byte count, times 1000 * (i + 1) in the units of the entry size).
CollectionSpec echoCollection(const std::vector<Bytes>& volumes, int entrySize = 32);

/// An ECG payload of `size` bytes: `sample` at byte 0 and `value` at byte 36 (16-bit).
Bytes ecgPayload(int16_t sample, int16_t value, size_t size = 40);
/// An ECG collection of `entries` entries one second apart, entry k with sample k and a
/// heart rate of 72.
CollectionSpec steadyEcgCollection(int entries);

/// The seven private geometry elements as text (DS).
struct GeometrySpec {
  std::string startFirst = "10", startSecond = "2", end = "110";
  std::string lateral0 = "-0.6", lateral1 = "0.6";
  std::string elevational0 = "0.2", elevational1 = "-0.3";
};
void addGeometry(DcmItem& dataset, const GeometrySpec& geometry);

/// Manufacturer, model name and the private spacing (1129,1016) as text (DS) of the
/// stacked-frame system; an empty spacing text writes no element.
void addStackTags(DcmItem& dataset, const std::string& manufacturer, const std::string& model,
                  const std::string& spacing);

}  // namespace Velkaron::Test::PrivateCollectionFixture
