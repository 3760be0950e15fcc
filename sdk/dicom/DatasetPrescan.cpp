#include "sdk/dicom/DatasetPrescan.h"

#include "sdk/core/AsciiText.h"
#include "sdk/lib/VelkaronFile.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctag.h>

#include <fmt/format.h>
#include <zlib.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Velkaron::Dicom {

namespace Prescan {

constexpr uint32_t kUndefinedLength = 0xFFFFFFFFu;
constexpr uint16_t kItemGroup = 0xFFFE;
constexpr uint16_t kItem = 0xE000, kItemEnd = 0xE00D, kSequenceEnd = 0xE0DD;
constexpr const char* kImplicitLittle = "1.2.840.10008.1.2";
constexpr const char* kExplicitBig = "1.2.840.10008.1.2.2";
constexpr const char* kDeflated = "1.2.840.10008.1.2.1.99";

/// Bytes read in order; counts what it gave.
class ByteSource {
public:
  virtual ~ByteSource() = default;
  /// Exactly `n` bytes; false when the stream ends before.
  bool read(uint8_t* out, size_t n) {
    if (!readRaw(out, n))
      return false;
    m_position += n;
    return true;
  }
  bool skip(uint64_t n) {
    if (!skipRaw(n))
      return false;
    m_position += n;
    return true;
  }
  uint64_t position() const { return m_position; }
  /// Told of a value of `n` bytes about to be skipped; a source that bounds what it gives
  /// refuses it here, before producing the bytes.
  virtual void announce(uint64_t n) { (void)n; }

protected:
  virtual bool readRaw(uint8_t* out, size_t n) = 0;
  virtual bool skipRaw(uint64_t n) = 0;

private:
  uint64_t m_position = 0;
};

class FileSource : public ByteSource {
public:
  /// `size`: the whole file's, so that skips beyond its end fail.
  FileSource(std::FILE* file, uint64_t size) : m_file(file), m_size(size) {}

protected:
  bool readRaw(uint8_t* out, size_t n) override { return std::fread(out, 1, n, m_file) == n; }
  bool skipRaw(uint64_t n) override {
    const off_t at = ::ftello(m_file);
    if (at < 0 || n > m_size - std::min<uint64_t>(m_size, static_cast<uint64_t>(at)))
      return false;
    return ::fseeko(m_file, static_cast<off_t>(n), SEEK_CUR) == 0;
  }

private:
  std::FILE* m_file;
  uint64_t m_size;
};

/// The raw deflate stream from the file's current position on, inflated as it is read;
/// throws once more than `limit` bytes came out.
class InflateSource : public ByteSource {
public:
  InflateSource(std::FILE* file, uint64_t limit) : m_file(file), m_limit(limit), m_in(1 << 16), m_out(1 << 16) {
    m_ready = inflateInit2(&m_stream, -MAX_WBITS) == Z_OK;
  }
  ~InflateSource() override {
    if (m_ready)
      inflateEnd(&m_stream);
  }
  void announce(uint64_t n) override {
    if (n > m_limit - std::min(m_limit, position()))
      throw std::runtime_error(limitExceeded());
  }

protected:
  bool readRaw(uint8_t* out, size_t n) override {
    while (n > 0) {
      if (m_next == m_end && !refill())
        return false;
      const size_t part = std::min(n, m_end - m_next);
      std::memcpy(out, m_out.data() + m_next, part);
      m_next += part;
      out += part;
      n -= part;
    }
    return true;
  }
  /// DCMTK allocates a value of a deflated data set at its declared length before it inflates
  /// it, so a stream that ends inside a value is refused here rather than left to DCMTK.
  bool skipRaw(uint64_t n) override {
    const uint64_t declared = n;
    while (n > 0) {
      if (m_next == m_end && !refill())
        throw std::runtime_error(
          fmt::format("the deflated data set ends inside a value of {} bytes, {} bytes short", declared, n));
      const size_t part = static_cast<size_t>(std::min<uint64_t>(n, m_end - m_next));
      m_next += part;
      n -= part;
    }
    return true;
  }

private:
  bool refill() {
    if (!m_ready || m_finished)
      return false;
    m_stream.next_out = m_out.data();
    m_stream.avail_out = static_cast<uInt>(m_out.size());
    while (m_stream.avail_out == m_out.size() && !m_finished) {
      if (m_stream.avail_in == 0) {
        const size_t got = std::fread(m_in.data(), 1, m_in.size(), m_file);
        if (got == 0) {
          m_finished = true;
          break;
        }
        m_stream.next_in = m_in.data();
        m_stream.avail_in = static_cast<uInt>(got);
      }
      const int code = inflate(&m_stream, Z_NO_FLUSH);
      if (code != Z_OK && code != Z_BUF_ERROR)
        m_finished = true;  // the end of the stream, or damage that DCMTK reports
    }
    m_next = 0;
    m_end = m_out.size() - m_stream.avail_out;
    m_total += m_end;
    if (m_total > m_limit)
      throw std::runtime_error(limitExceeded());
    return m_end > 0;
  }

  std::string limitExceeded() const {
    return fmt::format("the deflated data set inflates to more than {} bytes", m_limit);
  }

  std::FILE* m_file;
  uint64_t m_limit;
  z_stream m_stream{};
  bool m_ready = false;
  bool m_finished = false;
  std::vector<uint8_t> m_in, m_out;
  size_t m_next = 0, m_end = 0;
  uint64_t m_total = 0;
};

struct Tag {
  uint16_t group = 0, element = 0;
};

/// A sequence or an item whose content the walk is inside.
struct Level {
  bool sequence = false;
  bool fragments = false;  ///< encapsulated pixel data: its items are no data sets
  bool explicitVr = true;  ///< how the content is encoded
  uint64_t end = UINT64_MAX;  ///< where a defined length ends it
  bool spanned = false;  ///< the sequence whose span is recorded, or one of its items
};

constexpr Tag kPerFrameGroups{0x5200, 0x9230};

/// Walks the elements of a data set (see DatasetPrescan).
class Walker {
public:
  /// `spanned`: the top-level sequence whose span is recorded.
  Walker(ByteSource& source, bool explicitVr, bool bigEndian, std::optional<Tag> spanned = std::nullopt)
    : m_source(source), m_explicitVr(explicitVr), m_bigEndian(bigEndian), m_spanned(spanned) {}

  void walk() {
    while (true) {
      while (!m_levels.empty() && m_levels.back().end <= m_source.position())
        pop();
      const std::optional<Tag> tag = nextTag();
      if (!tag)
        return;
      const bool more = tag->group == kItemGroup ? itemTag(*tag) : element(*tag);
      if (!more)
        return;
    }
  }

  /// The recorded sequence's span; none when it is absent or cannot be cut out of the file
  /// (see DatasetPrescan::perFrameGroups). Throws when it overruns the file or itself.
  std::optional<DatasetPrescan::SequenceSpan> span() const {
    if (!m_span || !m_spanUsable)
      return std::nullopt;
    if (!m_spanClosed)
      throw std::runtime_error(fmt::format("the {} runs past the end of the file", spannedName()));
    if (m_spanDeclaredEnd && *m_spanDeclaredEnd != m_span->end)
      throw std::runtime_error(fmt::format("an item of the {} runs past the sequence's end", spannedName()));
    return m_span;
  }

private:
  std::optional<Tag> nextTag() {
    if (m_pending)
      return std::exchange(m_pending, std::nullopt);
    uint16_t group = 0, element = 0;
    if (!read16(group) || !read16(element))
      return std::nullopt;
    return Tag{group, element};
  }

  bool itemTag(Tag tag) {
    uint32_t length = 0;
    if (!read32(length))
      return false;
    const bool inSequence = !m_levels.empty() && m_levels.back().sequence;
    if (tag.element == kItem && inSequence && !m_levels.back().fragments) {
      const bool spanned = m_levels.back().spanned;
      if (spanned)
        m_span->items.push_back({m_source.position(), 0, length == kUndefinedLength});
      push({false, false, m_levels.back().explicitVr, endOf(length), spanned});
      return true;
    }
    if (tag.element == kItemEnd) {
      if (!m_levels.empty() && !m_levels.back().sequence)
        pop();
      return true;
    }
    if (tag.element == kSequenceEnd) {
      if (!m_levels.empty() && !m_levels.back().sequence)
        pop();  // an item left open
      if (!m_levels.empty() && m_levels.back().sequence)
        pop();
      return true;
    }
    return length == kUndefinedLength || m_source.skip(length);
  }

  bool element(Tag tag) {
    const bool spanned =
      m_levels.empty() && m_spanned && tag.group == m_spanned->group && tag.element == m_spanned->element;
    const uint64_t tagStart = m_source.position() - 4;
    const bool explicitVr = m_levels.empty() ? m_explicitVr : m_levels.back().explicitVr;
    std::array<char, 2> vr{};
    uint32_t length = 0;
    if (explicitVr) {
      if (!m_source.read(reinterpret_cast<uint8_t*>(vr.data()), 2))
        return false;
      if (longLength(vr)) {
        uint16_t reserved = 0;
        if (!read16(reserved) || !read32(length))
          return false;
      } else {
        uint16_t shortLength = 0;
        if (!read16(shortLength))
          return false;
        length = shortLength;
      }
    } else if (!read32(length)) {
      return false;
    }
    if (spanned)
      startSpan(tagStart, !explicitVr || isVr(vr, "SQ"), length);

    if (length == kUndefinedLength) {
      // Pixel data of undefined length holds fragments; anything else of undefined length is
      // read as a sequence, an unknown one ("UN") in implicit little endian.
      const bool fragments = tag.group == 0x7FE0 && tag.element == 0x0010;
      push({true, fragments, explicitVr && !isVr(vr, "UN"), UINT64_MAX});
      return true;
    }
    const bool declaredSequence = explicitVr ? isVr(vr, "SQ") : DcmTag(tag.group, tag.element).getEVR() == EVR_SQ;
    const bool pixels = tag.group == 0x7FE0 && tag.element == 0x0010;
    if (declaredSequence || (length >= 8 && !pixels && (!explicitVr || isVr(vr, "UN"))))
      return sequenceOfDefinedLength(length, declaredSequence, explicitVr && !isVr(vr, "UN"));
    m_source.announce(length);
    return m_source.skip(length);
  }

  /// A sequence of `length` bytes. A value of unknown type is one when it starts with an item
  /// (as private sequences in implicit VR do, whose type the dictionary cannot know).
  bool sequenceOfDefinedLength(uint32_t length, bool declared, bool explicitVr) {
    const uint64_t end = m_source.position() + length;
    if (!declared) {
      uint16_t group = 0, element = 0;
      if (!read16(group) || !read16(element))
        return false;
      if (group != kItemGroup || element != kItem)
        return m_source.skip(end - m_source.position());
      m_pending = Tag{group, element};
    }
    push({true, false, explicitVr, end});
    return true;
  }

  static bool isVr(const std::array<char, 2>& vr, const char* name) { return vr[0] == name[0] && vr[1] == name[1]; }

  static bool longLength(const std::array<char, 2>& vr) {
    for (const char* name : {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"})
      if (isVr(vr, name))
        return true;
    return false;
  }

  uint64_t endOf(uint32_t length) const {
    return length == kUndefinedLength ? UINT64_MAX : m_source.position() + length;
  }

  void push(Level level) {
    if (level.sequence && ++m_sequences > DatasetPrescan::kMaxSequenceDepth)
      throw std::runtime_error(
        fmt::format("sequences are nested deeper than {} levels", DatasetPrescan::kMaxSequenceDepth));
    if (level.sequence && std::exchange(m_spanStarting, false))
      level.spanned = true;
    m_levels.push_back(level);
  }
  void pop() {
    const Level level = m_levels.back();
    if (level.sequence)
      --m_sequences;
    m_levels.pop_back();
    if (!level.spanned)
      return;
    if (level.sequence) {
      m_span->end = m_source.position();
      m_spanClosed = true;
    } else {
      DatasetPrescan::SequenceSpan::Item& item = m_span->items.back();
      const uint64_t end = m_source.position();
      if (level.end != UINT64_MAX && level.end != end)
        throw std::runtime_error(fmt::format("item {} of the {} runs past its own end", m_span->items.size(),
                                             spannedName()));
      if (end - item.begin > UINT32_MAX)
        m_spanUsable = false;  // left to DCMTK
      item.size = static_cast<uint32_t>(end - item.begin);
    }
  }

  /// The recorded sequence starts at `begin` with its header read: only its first occurrence,
  /// and only as a sequence of the data set's own encoding, can be cut out.
  void startSpan(uint64_t begin, bool sequenceVr, uint32_t length) {
    if (m_span || !sequenceVr) {
      m_spanUsable = false;
      return;
    }
    m_span = DatasetPrescan::SequenceSpan{begin, m_source.position(), 0, {}};
    if (length != kUndefinedLength)
      m_spanDeclaredEnd = m_source.position() + length;
    m_spanStarting = true;
  }

  std::string spannedName() const {
    return m_spanned->group == kPerFrameGroups.group && m_spanned->element == kPerFrameGroups.element
             ? "Per-frame Functional Groups Sequence"
             : fmt::format("sequence ({:04X},{:04X})", m_spanned->group, m_spanned->element);
  }

  bool read16(uint16_t& value) {
    uint8_t b[2];
    if (!m_source.read(b, 2))
      return false;
    value = m_bigEndian ? static_cast<uint16_t>(b[0] << 8 | b[1]) : static_cast<uint16_t>(b[1] << 8 | b[0]);
    return true;
  }
  bool read32(uint32_t& value) {
    uint8_t b[4];
    if (!m_source.read(b, 4))
      return false;
    value = m_bigEndian ? uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]
                        : uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0];
    return true;
  }

  ByteSource& m_source;
  bool m_explicitVr;
  bool m_bigEndian;
  std::vector<Level> m_levels;
  int m_sequences = 0;
  std::optional<Tag> m_pending;
  std::optional<Tag> m_spanned;
  std::optional<DatasetPrescan::SequenceSpan> m_span;  // offsets from the walk's start
  std::optional<uint64_t> m_spanDeclaredEnd;
  bool m_spanStarting = false;
  bool m_spanClosed = false;
  bool m_spanUsable = true;
};

/// The transfer syntax named by the file meta header at the file's position (explicit VR
/// little endian, group 0002), which it reads past; empty when there is none.
std::string readMetaHeader(std::FILE* file) {
  std::string syntax;
  while (true) {
    const off_t start = ::ftello(file);
    uint8_t head[8];
    if (std::fread(head, 1, 8, file) != 8 || (head[0] | head[1] << 8) != 0x0002) {
      ::fseeko(file, start, SEEK_SET);
      return syntax;
    }
    const uint16_t element = static_cast<uint16_t>(head[2] | head[3] << 8);
    uint32_t length = static_cast<uint32_t>(head[6] | head[7] << 8);
    const std::array<char, 2> vr{static_cast<char>(head[4]), static_cast<char>(head[5])};
    if ((vr[0] == 'O' && vr[1] == 'B') || (vr[0] == 'U' && (vr[1] == 'N' || vr[1] == 'T'))) {
      uint8_t longLength[4];
      if (std::fread(longLength, 1, 4, file) != 4)
        return syntax;
      length = uint32_t(longLength[3]) << 24 | uint32_t(longLength[2]) << 16 | uint32_t(longLength[1]) << 8 |
               longLength[0];
    }
    if (element == 0x0010 && length < 256) {
      syntax.resize(length);
      if (std::fread(syntax.data(), 1, length, file) != length)
        return {};
      while (!syntax.empty() && (syntax.back() == '\0' || syntax.back() == ' '))
        syntax.pop_back();
    } else if (length == kUndefinedLength || ::fseeko(file, static_cast<off_t>(length), SEEK_CUR) != 0) {
      return syntax;
    }
  }
}

/// Without a meta header DCMTK guesses: explicit VR when the first element's VR bytes are
/// two upper-case letters.
bool looksExplicit(std::FILE* file) {
  const off_t start = ::ftello(file);
  uint8_t head[6];
  const bool read = std::fread(head, 1, 6, file) == 6;
  ::fseeko(file, start, SEEK_SET);
  return read && AsciiText::isUpper(static_cast<char>(head[4])) && AsciiText::isUpper(static_cast<char>(head[5]));
}

}  // namespace Prescan

void DatasetPrescan::check(const std::string& path) {
  perFrameGroups(path);
}

std::optional<DatasetPrescan::SequenceSpan> DatasetPrescan::perFrameGroups(const std::string& path) {
  using namespace Prescan;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;  // the reader says why
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file)
    return std::nullopt;
  const auto size = static_cast<uint64_t>(st.st_size);

  uint8_t preamble[132];
  if (std::fread(preamble, 1, sizeof preamble, file.get()) != sizeof preamble ||
      std::memcmp(preamble + 128, "DICM", 4) != 0)
    std::rewind(file.get());
  std::string syntax = readMetaHeader(file.get());
  if (syntax.empty())
    syntax = looksExplicit(file.get()) ? "" : kImplicitLittle;

  if (syntax == kDeflated) {
    InflateSource source(file.get(), VelkaronFile::decompressedLimit(size));
    Walker(source, true, false).walk();
    return std::nullopt;  // its offsets are not the file's
  }
  const auto datasetStart = static_cast<uint64_t>(::ftello(file.get()));
  FileSource source(file.get(), size);
  Walker walker(source, syntax != kImplicitLittle, syntax == kExplicitBig, kPerFrameGroups);
  walker.walk();
  std::optional<SequenceSpan> span = walker.span();
  if (span) {
    for (uint64_t* offset : {&span->begin, &span->valueBegin, &span->end})
      *offset += datasetStart;
    for (SequenceSpan::Item& item : span->items)
      item.begin += datasetStart;
  }
  return span;
}

}  // namespace Velkaron::Dicom
