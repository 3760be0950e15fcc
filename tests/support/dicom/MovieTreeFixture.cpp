/*
 * Builds private DICOM elements inside a data set the caller owns, either as a nested movie tree
 * or as a flat volume group. The tree is made from the top down: a new item is attached to its
 * parent sequence first and filled afterwards, so DCMTK owns it while it is being filled.
 * Parameter ids are not stored anywhere but derived from the order of names in the movie group,
 * which is how parameter items and dictionary agree. A DCMTK call that fails under check() throws
 * and leaves the data set partly filled.
 */
#include "tests/support/dicom/MovieTreeFixture.h"

#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcvrfd.h>
#include <dcmtk/dcmdata/dcvrlo.h>
#include <dcmtk/dcmdata/dcvrlt.h>
#include <dcmtk/dcmdata/dcvrobow.h>
#include <dcmtk/dcmdata/dcvrsl.h>
#include <dcmtk/dcmdata/dcvrul.h>

#include <algorithm>
#include <stdexcept>

namespace Velkaron::Test::MovieTree {

namespace {

const DcmTagKey kTreeCreatorTag(0x7FE1, 0x0010);
const char* const kTreeCreator = "ULTRASOUND_MOVIE_TREE_001";
const DcmTagKey kFixtureIdTag(0x7FE1, 0x1048);
const DcmTagKey kFixtureBlocksTag(0x7FE1, 0x1027);

void check(const OFCondition& status, const char* what) {
  if (status.bad())
    throw std::runtime_error(std::string("movie tree fixture: ") + what + ": " + status.text());
}

// Passing true replaces an element that already has this tag, so inserting twice keeps the last
// one. The item owns the element once it is inserted.
void insert(DcmItem& item, DcmElement* element) {
  check(item.insert(element, true), "insert");
}

// A private creator at (7FE1,0010) reserves the elements 1000 to 10FF of that group, but only in
// the item that holds it. Nested items do not inherit it, so the data set and each tree item need
// their own.
void putTreeCreator(DcmItem& item) {
  check(item.putAndInsertString(DcmTag(kTreeCreatorTag, EVR_LO), kTreeCreator), "creator");
}

// Finds the sequence in the parent itself, without searching nested items, and creates it on first
// use. Repeated calls with one tag therefore add items to the same sequence in call order. The
// returned pointer stays owned by the sequence.
DcmItem* appendItem(DcmItem& parent, const DcmTagKey& sequenceTag) {
  DcmSequenceOfItems* sequence = nullptr;
  if (parent.findAndGetSequence(sequenceTag, sequence).bad() || !sequence) {
    sequence = new DcmSequenceOfItems(DcmTag(sequenceTag, EVR_SQ));
    insert(parent, sequence);
  }
  auto* item = new DcmItem;
  check(sequence->append(item), "append item");
  putTreeCreator(*item);
  return item;
}

// The type held by the variant picks the VR, and the tag supplies only the number. A tag paired
// with another value type is written with that type's VR, without complaint.
void putValue(DcmItem& item, const DcmTagKey& tag, const Param::Value& value) {
  std::visit(
    [&](const auto& v) {
      using V = std::decay_t<decltype(v)>;
      if constexpr (std::is_same_v<V, uint32_t>) {
        auto* e = new DcmUnsignedLong(DcmTag(tag, EVR_UL));
        e->putUint32Array(&v, 1);
        insert(item, e);
      } else if constexpr (std::is_same_v<V, int32_t>) {
        auto* e = new DcmSignedLong(DcmTag(tag, EVR_SL));
        e->putSint32Array(&v, 1);
        insert(item, e);
      } else if constexpr (std::is_same_v<V, double>) {
        auto* e = new DcmFloatingPointDouble(DcmTag(tag, EVR_FD));
        e->putFloat64Array(&v, 1);
        insert(item, e);
      } else if constexpr (std::is_same_v<V, std::string>) {
        auto* e = new DcmLongText(DcmTag(tag, EVR_LT));
        e->putString(v.c_str());
        insert(item, e);
      } else if constexpr (std::is_same_v<V, std::vector<int32_t>>) {
        // Same VR as the single integer above; only the number of values differs.
        auto* e = new DcmSignedLong(DcmTag(tag, EVR_SL));
        e->putSint32Array(v.data(), static_cast<unsigned long>(v.size()));
        insert(item, e);
      } else {
        // What remains here is the vector of doubles. A new alternative in Param::Value would also
        // land in this branch unless it gets its own.
        auto* e = new DcmFloatingPointDouble(DcmTag(tag, EVR_FD));
        e->putFloat64Array(v.data(), static_cast<unsigned long>(v.size()));
        insert(item, e);
      }
    },
    value);
}

// Collects the distinct names in order of first use, which fixes the ids. If the group uses A and
// B and a movie uses B and C, the result is A, B, C. The linear search keeps that order, which a
// sorted set would lose.
std::vector<std::string> namesOf(const MovieGroup& group) {
  std::vector<std::string> names;
  const auto take = [&names](const std::vector<Param>& params) {
    for (const Param& p : params)
      if (std::find(names.begin(), names.end(), p.name) == names.end())
        names.push_back(p.name);
  };
  take(group.params);
  for (const Movie& movie : group.movies) {
    take(movie.params);
    for (const SimplexMovie& simplex : movie.simplexMovies)
      take(simplex.params);
  }
  return names;
}

void addParameters(DcmItem& node, const DcmTagKey& sequence, const MovieGroup& group, const std::vector<Param>& params) {
  // A forced id replaces the number in the item only. The parameter's name still counts in
  // namesOf, so it keeps its dictionary entry and the ids of later names do not shift.
  for (const Param& p : params)
    addParameterItem(node, sequence, p.forcedId.value_or(dictionaryId(group, p.name)), p);
}

// The index runs through the byte blocks first and then the word blocks. With two byte blocks and
// one word block, i = 2 selects wordBlocks[0].
void addRawBlock(DcmItem& item, const SimplexMovie& simplex, size_t i) {
  if (i < simplex.byteBlocks.size()) {
    const auto& block = simplex.byteBlocks[i];
    check(item.putAndInsertUint8Array(DcmTag(0x7FE1, 0x1060, EVR_OB), block.data(),
                                      static_cast<unsigned long>(block.size())),
          "OB data");
  } else {
    const auto& block = simplex.wordBlocks[i - simplex.byteBlocks.size()];
    // The length counts 16-bit words here, not bytes.
    check(item.putAndInsertUint16Array(DcmTag(0x7FE1, 0x1061, EVR_OW), block.data(),
                                       static_cast<unsigned long>(block.size())),
          "OW data");
  }
}

void addSimplexMovie(DcmItem& movie, const MovieGroup& group, const SimplexMovie& simplex) {
  DcmItem* item = appendItem(movie, DcmTagKey(0x7FE1, 0x1020));
  addParameters(*item, DcmTagKey(0x7FE1, 0x1026), group, simplex.params);
  const size_t blocks = simplex.byteBlocks.size() + simplex.wordBlocks.size();
  // The count covers both kinds together, so one byte block and one word block already go into the
  // sub-sequence. With no blocks at all the loop does nothing and the item holds just its
  // parameters.
  if (blocks == 1)
    addRawBlock(*item, simplex, 0);
  else
    for (size_t i = 0; i < blocks; ++i)
      addRawBlock(*appendItem(*item, kFixtureBlocksTag), simplex, i);
}

}  // namespace

Param Param::flag(std::string name, bool value) {
  // The explicit uint32_t matters: a plain int would select the int32_t alternative and be written
  // as SL instead of UL.
  return {std::move(name), DcmTagKey(0x7FE1, 0x1049), uint32_t(value ? 1 : 0), {}};
}
Param Param::real(std::string name, double value) {
  return {std::move(name), DcmTagKey(0x7FE1, 0x1052), value, {}};
}
Param Param::count(std::string name, uint32_t value) {
  return {std::move(name), DcmTagKey(0x7FE1, 0x1053), value, {}};
}
Param Param::integer(std::string name, int32_t value) {
  return {std::move(name), DcmTagKey(0x7FE1, 0x1054), value, {}};
}
Param Param::text(std::string name, std::string value) {
  return {std::move(name), DcmTagKey(0x7FE1, 0x1057), std::move(value), {}};
}
Param Param::ints(std::string name, std::vector<int32_t> values) {
  return {std::move(name), DcmTagKey(0x7FE1, 0x1086), std::move(values), {}};
}
Param Param::angles(std::string name, std::vector<double> values) {
  return {std::move(name), DcmTagKey(0x7FE1, 0x1077), std::move(values), {}};
}
Param Param::origin(std::string name, std::vector<double> values) {
  return {std::move(name), DcmTagKey(0x7FE1, 0x1087), std::move(values), {}};
}

// The position in namesOf plus 100, so the third distinct name gets 102. The list is rebuilt on
// each call, so adding a parameter to the group earlier in the order changes the ids of the names
// after it.
int dictionaryId(const MovieGroup& group, const std::string& name) {
  const std::vector<std::string> names = namesOf(group);
  const auto found = std::find(names.begin(), names.end(), name);
  return found == names.end() ? -1 : 100 + static_cast<int>(found - names.begin());
}

// The thresholds are cumulative: each higher count keeps the elements of the lower ones, and 1
// leaves the creator alone in the item. The id is a double so that tests can write fractional ids.
void addParameterItem(DcmItem& node, const DcmTagKey& sequence, double id, const Param& param, int elements) {
  DcmItem* item = appendItem(node, sequence);  // the creator is the first element
  if (elements >= 2) {
    auto* idElement = new DcmFloatingPointDouble(DcmTag(kFixtureIdTag, EVR_FD));
    idElement->putFloat64(id);
    insert(*item, idElement);
  }
  if (elements >= 3)
    putValue(*item, param.valueTag, param.value);
  if (elements >= 4)
    check(item->putAndInsertString(DcmTag(0x7FE1, 0x10FF, EVR_LO), "stray"), "stray element");
}

void addMovieTree(DcmItem& dataset, const std::vector<MovieGroup>& groups) {
  putTreeCreator(dataset);
  for (const MovieGroup& group : groups) {
    DcmItem* groupItem = appendItem(dataset, DcmTagKey(0x7FE1, 0x1001));
    if (group.withDictionary) {
      auto* dictionary = new DcmSequenceOfItems(DcmTag(0x7FE1, 0x1070, EVR_SQ));
      // Inserted before any entry exists, so a group that uses no names still gets an empty
      // dictionary, unlike a group with withDictionary false.
      insert(*groupItem, dictionary);
      std::vector<std::pair<uint32_t, std::string>> entries;
      for (const std::string& name : namesOf(group))
        entries.emplace_back(static_cast<uint32_t>(dictionaryId(group, name)), name);
      // Extra entries are not compared with the generated ones, so a test can repeat an id or a
      // name on purpose.
      entries.insert(entries.end(), group.extraDictionary.begin(), group.extraDictionary.end());
      for (const auto& [id, name] : entries) {
        auto* entry = new DcmItem;
        check(dictionary->append(entry), "dictionary entry");
        putTreeCreator(*entry);
        check(entry->putAndInsertUint32(DcmTag(0x7FE1, 0x1071, EVR_UL), id), "dictionary id");
        check(entry->putAndInsertString(DcmTag(0x7FE1, 0x1072, EVR_LO), name.c_str()), "dictionary name");
      }
    }
    addParameters(*groupItem, DcmTagKey(0x7FE1, 0x1008), group, group.params);
    for (const Movie& movie : group.movies) {
      DcmItem* movieItem = appendItem(*groupItem, DcmTagKey(0x7FE1, 0x1010));
      addParameters(*movieItem, DcmTagKey(0x7FE1, 0x1018), group, movie.params);
      for (const SimplexMovie& simplex : movie.simplexMovies)
        addSimplexMovie(*movieItem, group, simplex);
    }
  }
}

// Each frame shifts the pattern by 7, so neighbouring frames differ at every offset. Byte 240 of
// frame 2 is (14 + 240) mod 251 = 3. As 251 is odd, rows whose length is a power of two do not all
// look alike.
uint8_t byteMovieValue(int frame, size_t i) {
  return static_cast<uint8_t>((static_cast<size_t>(frame) * 7 + i) % 251);
}

SimplexMovie byteMovie(const std::vector<int32_t>& grid, int sampleSize, int frames, int extraBytes) {
  size_t frameBytes = static_cast<size_t>(sampleSize);
  // Extents below 1 count as 1 in the data size, while the GridSize parameter keeps the value as
  // given. A grid of 4 by 3 with sample size 2 gives 24 bytes per frame.
  for (int32_t n : grid)
    frameBytes *= static_cast<size_t>(std::max(n, 1));
  std::vector<uint8_t> bytes;
  bytes.reserve(frameBytes * frames + extraBytes);
  for (int f = 0; f < frames; ++f)
    for (size_t i = 0; i < frameBytes; ++i)
      bytes.push_back(byteMovieValue(f, i));
  // The surplus follows the last frame as zeros and belongs to no frame.
  bytes.insert(bytes.end(), static_cast<size_t>(extraBytes), uint8_t(0));
  SimplexMovie movie;
  movie.params = {Param::ints("GridSize", grid), Param::count("SampleSize", static_cast<uint32_t>(sampleSize))};
  movie.byteBlocks.push_back(std::move(bytes));
  return movie;
}

// This creator sits at (7FE1,0020) and so reserves 2000 to 20FF, which does not collide with the
// movie tree's block in the same data set. Empty dimensions, spacing or volumes leave out their
// element altogether.
void addVolumeGroup(DcmItem& dataset, const VolumeGroup& group) {
  if (!group.creator.empty())
    check(dataset.putAndInsertString(DcmTag(0x7FE1, 0x0020, EVR_LO), group.creator.c_str()), "creator");
  if (!group.dimensions.empty()) {
    auto* dims = new DcmUnsignedLong(DcmTag(0x7FE1, 0x2003, EVR_UL));
    dims->putUint32Array(group.dimensions.data(), static_cast<unsigned long>(group.dimensions.size()));
    insert(dataset, dims);
  }
  if (!group.spacingMetres.empty()) {
    auto* spacing = new DcmFloatingPointDouble(DcmTag(0x7FE1, 0x2004, EVR_FD));
    spacing->putFloat64Array(group.spacingMetres.data(), static_cast<unsigned long>(group.spacingMetres.size()));
    insert(dataset, spacing);
  }
  if (group.volumes.empty())
    return;
  auto* sequence = new DcmSequenceOfItems(DcmTag(0x7FE1, 0x2050, EVR_SQ));
  insert(dataset, sequence);
  for (size_t v = 0; v < group.volumes.size(); ++v) {
    auto* item = new DcmItem;
    check(sequence->append(item), "volume item");
    check(item->putAndInsertString(DcmTag(0x7FE1, 0x0020, EVR_LO), group.creator.c_str()), "item creator");
    // The time is simply the volume's index: 0.0, 1.0, 2.0 and so on.
    check(item->putAndInsertFloat64(DcmTag(0x7FE1, 0x2051, EVR_FD), static_cast<double>(v)), "volume time");
    check(item->putAndInsertUint8Array(DcmTag(0x7FE1, 0x2053, EVR_OB), group.volumes[v].data(),
                                       static_cast<unsigned long>(group.volumes[v].size())),
          "voxels");
  }
}

// Voxel 80 of volume 1 is (31 + 240) mod 256 = 15. Neighbouring volumes differ by 31 at each
// voxel, so a mix-up of volumes shows.
uint8_t volumeValue(int volume, size_t i) {
  return static_cast<uint8_t>((static_cast<size_t>(volume) * 31 + i * 3) % 256);
}

std::vector<uint8_t> volumeVoxels(int volume, size_t count) {
  std::vector<uint8_t> voxels(count);
  for (size_t i = 0; i < count; ++i)
    voxels[i] = volumeValue(volume, i);
  return voxels;
}

}  // namespace Velkaron::Test::MovieTree
