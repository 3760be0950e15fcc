#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dctagkey.h>

#include <Eigen/Core>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace Velkaron::Test::MovieTree {

/// One named parameter of a node of the private movie tree, written as a parameter item of
/// three elements: the private creator, the id (FD, from the movie group's dictionary unless
/// `forcedId` is given) and the value under `valueTag`, whose VR the value's type gives.
struct Param {
  using Value = std::variant<uint32_t, int32_t, double, std::string, std::vector<int32_t>, std::vector<double>>;

  std::string name;
  DcmTagKey valueTag;
  Value value;
  /// Written as the id instead of the dictionary's (an id the dictionary lacks, 12.9, ...).
  std::optional<double> forcedId;

  static Param flag(std::string name, bool value);            // (7FE1,1049) UL
  static Param real(std::string name, double value);          // (7FE1,1052) FD
  static Param count(std::string name, uint32_t value);       // (7FE1,1053) UL
  static Param integer(std::string name, int32_t value);      // (7FE1,1054) SL
  static Param text(std::string name, std::string value);     // (7FE1,1057) LT
  static Param ints(std::string name, std::vector<int32_t> values);  // (7FE1,1086) SL
  static Param angles(std::string name, std::vector<double> values); // (7FE1,1077) FD
  static Param origin(std::string name, std::vector<double> values); // (7FE1,1087) FD
};

/// Raw frame data of a simplex movie: 8-bit blocks become (7FE1,1060) OB, 16-bit blocks
/// (7FE1,1061) OW. One block lies in the simplex-movie item itself; several lie one per item
/// of a sub-sequence (7FE1,1027), in order.
struct SimplexMovie {
  std::vector<Param> params;
  std::vector<std::vector<uint8_t>> byteBlocks;
  std::vector<std::vector<uint16_t>> wordBlocks;
};

struct Movie {
  std::vector<Param> params;
  std::vector<SimplexMovie> simplexMovies;
};

struct MovieGroup {
  std::vector<Param> params;
  std::vector<Movie> movies;
  /// False: the group has no dictionary (7FE1,1070) at all.
  bool withDictionary = true;
  /// Dictionary entries written besides those of the names used (id, name), after them.
  std::vector<std::pair<uint32_t, std::string>> extraDictionary;
};

/// Adds the movie tree (7FE1,1001) with the groups to the data set, with the private creator
/// of block 10. Every group's dictionary names each parameter used in it (ids from 100 on, in
/// the order of first use: group, movies, simplex movies).
void addMovieTree(DcmItem& dataset, const std::vector<MovieGroup>& groups);

/// The id the dictionary of `group` gives `name` (as addMovieTree assigns them), or -1.
int dictionaryId(const MovieGroup& group, const std::string& name);

/// A parameter item of the given elements count written into `sequence` of `node`: 3 is the
/// usual item; 2 leaves out the value; 4 adds a stray element. For tests of odd items.
void addParameterItem(DcmItem& node, const DcmTagKey& sequence, double id, const Param& param, int elements = 3);

/// A simplex movie of 8-bit frames: "GridSize" (x, y[, z]) and "SampleSize", data of `frames`
/// frames plus `extraBytes`, each byte (f * 7 + i) mod 251 for byte i of frame f.
SimplexMovie byteMovie(const std::vector<int32_t>& grid, int sampleSize, int frames, int extraBytes = 0);
/// The byte byteMovie writes at offset i of frame f.
uint8_t byteMovieValue(int frame, size_t i);

/// The volume group block (7FE1,0020) with its creator, dimensions (7FE1,2003) UL, spacing
/// (7FE1,2004) FD in metres and one item of (7FE1,2050) per volume with (7FE1,2051) FD and the
/// voxels (7FE1,2053) OB. An empty creator writes none; wrong value counts are written as given.
struct VolumeGroup {
  std::string creator = "GEMS_Ultrasound_VolumeGroup_001";
  std::vector<uint32_t> dimensions;
  std::vector<double> spacingMetres;
  std::vector<std::vector<uint8_t>> volumes;
};
void addVolumeGroup(DcmItem& dataset, const VolumeGroup& group);
/// Voxel i of volume v of a test volume group: (v * 31 + i * 3) mod 256.
uint8_t volumeValue(int volume, size_t i);
std::vector<uint8_t> volumeVoxels(int volume, size_t count);

}  // namespace Velkaron::Test::MovieTree
