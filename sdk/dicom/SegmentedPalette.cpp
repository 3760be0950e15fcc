/*
 * Expands palette segments in one pass, appending to a single growing table. expand() walks the
 * top-level segments; segment() dispatches on the type and returns the position of the next one,
 * while indirect() calls back into segment() for the ones it copies. Lengths are checked before
 * words are read or values appended, and the total is compared with the descriptor at the end.
 */
#include "sdk/dicom/SegmentedPalette.h"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace Velkaron::Dicom {

namespace {
enum SegmentType : uint16_t { Discrete = 0, Linear = 1, Indirect = 2 };
}  // namespace

struct SegmentedPalette::Expansion {
  const uint16_t* words;
  size_t count;
  size_t entries;
  std::vector<uint16_t> values;
  // Segments expanded so far. A table whose segments each give at least one value needs no
  // more visits than it has entries and words; more come only from indirect segments that
  // repeat empty ones, which would keep a reader busy for nothing.
  size_t visits = 0;

  // Needs at <= count, or the subtraction would wrap; positions returned by segment() keep to that
  // because each segment's words were checked first.
  void requireWords(size_t at, size_t needed, const char* what) const {
    if (needed > count - at)
      throw std::runtime_error(fmt::format("its {} segment at word {} runs past the end of its {} words", what, at,
                                           count));
  }
  void requireRoom(size_t at, size_t more) const {
    if (more > entries - values.size())
      throw std::runtime_error(fmt::format("its segment at word {} gives more values than the descriptor's {}", at,
                                           entries));
  }

  /// Expands the segment at word `at`; returns the word after it.
  size_t segment(size_t at, bool copiedByIndirect) {
    // The budget covers copied segments too: 256 entries and 20 words allow 276 visits.
    if (++visits > entries + count)
      throw std::runtime_error("its indirect segments repeat segments more often than the table has entries");
    // Also stops an indirect copy that has run on to the end of the data, where `at` equals count.
    requireWords(at, 2, "next");
    const uint16_t type = words[at];
    const size_t n = words[at + 1];
    switch (type) {
      case Discrete:
        requireWords(at, 2 + n, "discrete");
        requireRoom(at, n);
        values.insert(values.end(), words + at + 2, words + at + 2 + n);
        return at + 2 + n;
      case Linear: return linear(at, n);
      case Indirect: return indirect(at, n, copiedByIndirect);
      default: throw std::runtime_error(fmt::format("its segment at word {} has the unknown type {}", at, type));
    }
  }

  size_t linear(size_t at, size_t n) {
    requireWords(at, 3, "linear");
    if (values.empty())
      throw std::runtime_error(fmt::format("its linear segment at word {} has no value before it to start from", at));
    requireRoom(at, n);
    // Taken before the loop, since values.back() changes with each push. From 100 to 110 with n =
    // 4 the steps 102.5, 105, 107.5 and 110 are stored as 103, 105, 108 and 110. With n = 0
    // nothing is added.
    const double from = values.back(), to = words[at + 2];
    for (size_t i = 1; i <= n; ++i)
      values.push_back(static_cast<uint16_t>(std::lround(from + (to - from) * static_cast<double>(i) / n)));
    return at + 3;
  }

  size_t indirect(size_t at, size_t n, bool copiedByIndirect) {
    if (copiedByIndirect)
      throw std::runtime_error(fmt::format("its indirect segment at word {} is itself copied by an indirect segment",
                                           at));
    requireWords(at, 4, "indirect");
    // Low word first: the words 2 and 1 give byte 65538, which is word 32769.
    const uint32_t offset = uint32_t(words[at + 2]) | uint32_t(words[at + 3]) << 16;
    if (offset % 2 != 0 || offset / 2 >= count)
      throw std::runtime_error(fmt::format("its indirect segment at word {} points to byte {}, outside its {} bytes",
                                           at, offset, 2 * count));
    size_t copied = offset / 2;
    // n counts segments, not values. `copied` moves through the source while the caller resumes
    // after this segment's own four words.
    for (size_t k = 0; k < n; ++k)
      copied = segment(copied, true);
    return at + 4;
  }
};

std::vector<uint16_t> SegmentedPalette::expand(const uint16_t* words, size_t count, size_t entries) {
  Expansion expansion{words, count, entries, {}};
  expansion.values.reserve(entries);
  // Ends because each segment returns a position at least two words further on.
  for (size_t at = 0; at < count;)
    at = expansion.segment(at, false);
  if (expansion.values.size() != entries)
    throw std::runtime_error(fmt::format("its segments give {} values where the descriptor announces {}",
                                         expansion.values.size(), entries));
  // A member is not moved implicitly on return, so without std::move the table would be copied.
  return std::move(expansion.values);
}

}  // namespace Velkaron::Dicom
