/*
 * Parses OBJ text line by line into vertices and triangle corners, and writes meshes back as text.
 * Faces are cut into triangles while their words are read, and a corner may name a vertex that
 * comes later in the file, so the upper bound is checked in finish, once the vertex count is
 * final. The overloads taking a path add file handling around the stream overloads.
 */
#include "sdk/lib/MeshIO.h"

#include "sdk/core/AsciiText.h"
#include "sdk/core/write/AtomicFileWriter.h"
#include "sdk/core/write/InputFile.h"
#include "sdk/core/NumberText.h"
#include "sdk/lib/Mesh.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace Velkaron {

namespace {

/// The words of one OBJ line, comment removed, taken one at a time: a face line may hold
/// millions of corners, which are checked as they come instead of being collected first.
class ObjWords {
public:
  // Without a '#' find returns npos and substr keeps the whole line. The words handed out are
  // views into the caller's line and last only as long as it does.
  explicit ObjWords(std::string_view line) : m_line(line.substr(0, line.find('#'))) {}

  std::optional<std::string_view> next() {
    while (m_at < m_line.size() && AsciiText::isBlank(m_line[m_at]))
      ++m_at;
    if (m_at == m_line.size())
      return std::nullopt;
    const size_t start = m_at;
    while (m_at < m_line.size() && !AsciiText::isBlank(m_line[m_at]))
      ++m_at;
    return m_line.substr(start, m_at - start);
  }

private:
  std::string_view m_line;
  size_t m_at = 0;
};

/// A word as error messages quote it: a hostile file may hold one of many megabytes.
std::string_view quoted(std::string_view word) { return word.substr(0, 64); }

class ObjParser {
public:
  explicit ObjParser(std::string source) : m_source(std::move(source)) {}

  void parseLine(std::string_view line) {
    // Counts skipped and empty lines too, so error messages give the real line number, starting at
    // 1.
    ++m_lineNumber;
    ObjWords words(line);
    const std::optional<std::string_view> statement = words.next();
    if (statement == "v")
      parseVertex(words);
    else if (statement == "f")
      parseFace(words);
  }

  // Moves the vertices into the mesh, so it can be called only once per parser, after the last
  // line.
  std::unique_ptr<Mesh> finish() {
    if (m_vertices.empty())
      throw std::runtime_error(fmt::format("'{}': the file holds no vertex", m_source));
    const int count = static_cast<int>(m_vertices.size());
    for (const FaceCorner& corner : m_corners)
      if (corner.index < 0 || corner.index >= count)  // the vertex number in 64 bits: INT_MAX + 1 is one
        fail(corner.line, fmt::format("face corner refers to vertex {} of {}", int64_t(corner.index) + 1, count));
    std::vector<Eigen::Vector3i> triangles;
    // parseFace adds corners three at a time, so the size is a multiple of three and t + 2 stays
    // in range.
    for (size_t t = 0; t < m_corners.size(); t += 3)
      triangles.emplace_back(m_corners[t].index, m_corners[t + 1].index, m_corners[t + 2].index);
    return std::make_unique<Mesh>(std::move(m_vertices), std::move(triangles));
  }

private:
  struct FaceCorner {
    int index;  ///< from 0; checked against the vertices at the end
    // Lets finish name the face's line long after that line was parsed.
    int line;
  };

  [[noreturn]] void fail(int line, const std::string& why) const {
    throw std::runtime_error(fmt::format("'{}' line {}: {}", m_source, line, why));
  }

  double number(std::string_view word) const {
    const std::optional<double> value = NumberText::parseDouble(word);
    if (!value || !std::isfinite(*value))
      fail(m_lineNumber, fmt::format("'{}' is no finite number", quoted(word)));
    return *value;
  }

  void parseVertex(ObjWords& words) {
    double xyz[3];
    for (double& coordinate : xyz) {
      const std::optional<std::string_view> word = words.next();
      if (!word)
        fail(m_lineNumber, "a vertex needs three coordinates");
      coordinate = number(*word);
    }
    m_vertices.emplace_back(xyz[0], xyz[1], xyz[2]);
  }

  /// The vertex index of a corner ("i", "i/t", "i//n", "i/t/n"), from 0.
  int cornerIndex(std::string_view word) const {
    const std::string_view digits = word.substr(0, word.find('/'));
    const std::optional<long long> value = NumberText::parseInteger(digits);
    if (!value || *value == 0)
      fail(m_lineNumber, fmt::format("'{}' is no vertex index (they count from 1)", quoted(word)));
    const int64_t count = static_cast<int64_t>(m_vertices.size());
    // With 8 vertices read, 5 gives index 4, -1 gives 7 and -9 gives -1, which is refused.
    // Negative numbers must be resolved now, because the count they refer to grows with later
    // vertices.
    const int64_t index = *value > 0 ? *value - 1 : count + *value;
    // Only the range of int bounds the index from above here; a vertex not read yet is legal until
    // finish.
    if (index < 0 || index > std::numeric_limits<int>::max())
      fail(m_lineNumber, fmt::format("face corner '{}' refers to no vertex ({} read so far)", quoted(word), count));
    return static_cast<int>(index);
  }

  void parseFace(ObjWords& words) {
    const std::optional<std::string_view> firstWord = words.next();
    const std::optional<std::string_view> secondWord = words.next();
    std::optional<std::string_view> word = words.next();
    // Testing the third word covers the first two: next keeps returning nothing once the line is
    // used up, so a third word implies the others.
    if (!word)
      fail(m_lineNumber, "a face needs at least three corners");
    const int first = cornerIndex(*firstWord);
    int previous = cornerIndex(*secondWord);
    // Each further corner forms a triangle with the first and the previous one: "f 1 2 3 4" gives
    // (1, 2, 3) and (1, 3, 4). The count starts at 3 because word already holds the third corner.
    // A face of exactly 65536 corners passes and yields 65534 triangles.
    for (int corners = 3; word; word = words.next(), ++corners) {
      if (corners > MeshIO::kMaxFaceCorners)
        fail(m_lineNumber, fmt::format("a face has more than the {} corners read of one face", MeshIO::kMaxFaceCorners));
      const int next = cornerIndex(*word);
      m_corners.insert(m_corners.end(), {{first, m_lineNumber}, {previous, m_lineNumber}, {next, m_lineNumber}});
      previous = next;
    }
  }

  std::string m_source;
  int m_lineNumber = 0;
  std::vector<Eigen::Vector3d> m_vertices;
  std::vector<FaceCorner> m_corners;
};

}  // namespace

std::unique_ptr<Mesh> MeshIO::readObj(std::istream& in, const std::string& source) {
  ObjParser parser(source);
  std::string line;
  while (std::getline(in, line))
    parser.parseLine(line);
  // getline ends the loop at the end of the file and on a failure alike; without this test a read
  // error would pass for a complete, shorter mesh.
  if (in.bad())
    throw std::runtime_error(fmt::format("'{}': read error", source));
  return parser.finish();
}

std::unique_ptr<Mesh> MeshIO::readObj(const std::string& path) {
  // A FIFO would block the reader and a device such as /dev/zero never end.
  if (const std::optional<std::string> problem = InputFile::problem(path))
    throw std::runtime_error(fmt::format("cannot read mesh file '{}': it {}", path, *problem));
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error(fmt::format("cannot open '{}'", path));
  return readObj(in, path);
}

void MeshIO::writeObj(const Mesh& mesh, std::ostream& out) {
  for (const Eigen::Vector3d& v : mesh.vertices())
    out << "v " << NumberText::format(v.x()) << ' ' << NumberText::format(v.y()) << ' ' << NumberText::format(v.z())
        << '\n';
  // The mesh counts vertices from 0 and the file from 1, so triangle (0, 1, 2) is written as "f 1
  // 2 3".
  for (const Eigen::Vector3i& t : mesh.triangles())
    out << fmt::format("f {} {} {}\n", t[0] + 1, t[1] + 1, t[2] + 1);
}

void MeshIO::writeObj(const Mesh& mesh, const std::string& path) {
  try {
    AtomicFileWriter file(path);
    writeObj(mesh, file.stream());
    // Comes last, so an exception while writing the mesh skips the commit and goes to the handler,
    // which adds the path to the message.
    file.commit();
  } catch (const std::exception& error) {
    throw std::runtime_error(fmt::format("cannot write '{}': {}", path, error.what()));
  }
}

}  // namespace Velkaron
