#include "sdk/lib/MeshIO.h"

#include "sdk/core/AtomicFileWriter.h"
#include "sdk/lib/Mesh.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace Velkaron {

namespace {

/// The statements of one OBJ line as words, comment removed.
std::vector<std::string_view> objWords(std::string_view line) {
  if (const size_t hash = line.find('#'); hash != std::string_view::npos)
    line = line.substr(0, hash);
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < line.size()) {
    const size_t start = line.find_first_not_of(" \t\r\v\f", at);
    if (start == std::string_view::npos)
      break;
    const size_t end = std::min(line.find_first_of(" \t\r\v\f", start), line.size());
    words.push_back(line.substr(start, end - start));
    at = end;
  }
  return words;
}

class ObjParser {
public:
  explicit ObjParser(std::string source) : m_source(std::move(source)) {}

  void parseLine(std::string_view line) {
    ++m_lineNumber;
    const std::vector<std::string_view> words = objWords(line);
    if (words.empty())
      return;
    if (words[0] == "v")
      parseVertex(words);
    else if (words[0] == "f")
      parseFace(words);
  }

  std::unique_ptr<Mesh> finish() {
    if (m_vertices.empty())
      throw std::runtime_error(fmt::format("'{}': the file holds no vertex", m_source));
    const int count = static_cast<int>(m_vertices.size());
    for (const FaceCorner& corner : m_corners)
      if (corner.index < 0 || corner.index >= count)
        fail(corner.line, fmt::format("face corner refers to vertex {} of {}", corner.index + 1, count));
    std::vector<Eigen::Vector3i> triangles;
    for (size_t t = 0; t < m_corners.size(); t += 3)
      triangles.emplace_back(m_corners[t].index, m_corners[t + 1].index, m_corners[t + 2].index);
    return std::make_unique<Mesh>(std::move(m_vertices), std::move(triangles));
  }

private:
  struct FaceCorner {
    int index;  ///< from 0; checked against the vertices at the end
    int line;
  };

  [[noreturn]] void fail(int line, const std::string& why) const {
    throw std::runtime_error(fmt::format("'{}' line {}: {}", m_source, line, why));
  }

  double number(std::string_view word) const {
    double value = 0.0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (error != std::errc() || end != word.data() + word.size() || !std::isfinite(value))
      fail(m_lineNumber, fmt::format("'{}' is no finite number", word));
    return value;
  }

  void parseVertex(const std::vector<std::string_view>& words) {
    if (words.size() < 4)
      fail(m_lineNumber, "a vertex needs three coordinates");
    m_vertices.emplace_back(number(words[1]), number(words[2]), number(words[3]));
  }

  /// The vertex index of a corner ("i", "i/t", "i//n", "i/t/n"), from 0.
  int cornerIndex(std::string_view word) const {
    const std::string_view digits = word.substr(0, word.find('/'));
    long value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || value == 0)
      fail(m_lineNumber, fmt::format("'{}' is no vertex index (they count from 1)", word));
    const long count = static_cast<long>(m_vertices.size());
    const long index = value > 0 ? value - 1 : count + value;
    if (index < 0 || index > std::numeric_limits<int>::max())
      fail(m_lineNumber, fmt::format("face corner '{}' refers to no vertex ({} read so far)", word, count));
    return static_cast<int>(index);
  }

  void parseFace(const std::vector<std::string_view>& words) {
    if (words.size() < 4)
      fail(m_lineNumber, "a face needs at least three corners");
    const int first = cornerIndex(words[1]);
    int previous = cornerIndex(words[2]);
    for (size_t k = 3; k < words.size(); ++k) {
      const int next = cornerIndex(words[k]);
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
  if (in.bad())
    throw std::runtime_error(fmt::format("'{}': read error", source));
  return parser.finish();
}

std::unique_ptr<Mesh> MeshIO::readObj(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error(fmt::format("cannot open '{}'", path));
  return readObj(in, path);
}

void MeshIO::writeObj(const Mesh& mesh, std::ostream& out) {
  for (const Eigen::Vector3d& v : mesh.vertices())
    out << fmt::format("v {} {} {}\n", v.x(), v.y(), v.z());
  for (const Eigen::Vector3i& t : mesh.triangles())
    out << fmt::format("f {} {} {}\n", t[0] + 1, t[1] + 1, t[2] + 1);
}

void MeshIO::writeObj(const Mesh& mesh, const std::string& path) {
  try {
    AtomicFileWriter file(path);
    writeObj(mesh, file.stream());
    file.commit();
  } catch (const std::exception& error) {
    throw std::runtime_error(fmt::format("cannot write '{}': {}", path, error.what()));
  }
}

}  // namespace Velkaron
