#include "sdk/ml/TorchScriptArchive.h"

#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Velkaron::ML {

namespace {

constexpr uint32_t kEndOfDirectory = 0x06054b50;
constexpr uint32_t kZip64EndLocator = 0x07064b50;
constexpr uint32_t kZip64End = 0x06064b50;
constexpr uint32_t kDirectoryEntry = 0x02014b50;
constexpr uint32_t kLocalHeader = 0x04034b50;
constexpr size_t kEndOfDirectorySize = 22;
constexpr size_t kDirectoryEntrySize = 46;
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kZip64EndLocatorSize = 20;
constexpr size_t kZip64EndSize = 56;

[[noreturn]] void refuse(const std::string& why) {
  throw std::runtime_error("not a TorchScript module: " + why);
}

/// Little-endian fields of the archive, every read checked against its end.
class Reader {
public:
  explicit Reader(ByteBufferView bytes) : m_bytes(bytes) {}
  uint64_t size() const { return m_bytes.size(); }
  bool fits(uint64_t offset, uint64_t length) const { return offset <= size() && length <= size() - offset; }
  uint64_t field(uint64_t offset, int width) const {
    if (!fits(offset, static_cast<uint64_t>(width)))
      refuse("the zip directory runs past the end of the file");
    uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i)
      value = (value << 8) | m_bytes[static_cast<size_t>(offset) + static_cast<size_t>(i)];
    return value;
  }
  std::string_view text(uint64_t offset, uint64_t length) const {
    if (!fits(offset, length))
      refuse("the zip directory runs past the end of the file");
    return m_bytes.asStringView().substr(static_cast<size_t>(offset), static_cast<size_t>(length));
  }
  ByteBufferView bytes(uint64_t offset, uint64_t length) const {
    return m_bytes.sub(static_cast<size_t>(offset), static_cast<size_t>(length));
  }

private:
  ByteBufferView m_bytes;
};

struct Directory {
  uint64_t entries = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};

Directory findDirectory(const Reader& zip) {
  if (zip.size() < kEndOfDirectorySize)
    refuse("the file is too short for a zip archive");
  // The end record sits at the end, behind a comment of up to 65535 bytes.
  const uint64_t lowest = zip.size() > kEndOfDirectorySize + 0xffff ? zip.size() - kEndOfDirectorySize - 0xffff : 0;
  for (uint64_t at = zip.size() - kEndOfDirectorySize + 1; at-- > lowest;) {
    if (zip.field(at, 4) != kEndOfDirectory)
      continue;
    const Directory narrow{zip.field(at + 10, 2), zip.field(at + 16, 4), zip.field(at + 12, 4)};
    // Without a zip64 locator just before it, the end record says all there is: 65,535 members
    // is a count like any other, and an offset of 0xffffffff lies outside any model file.
    // (libtorch's reader looks for the locator only where a zip64 end record fits before it.)
    if (at < kZip64EndLocatorSize + kZip64EndSize || zip.field(at - kZip64EndLocatorSize, 4) != kZip64EndLocator)
      return narrow;
    const uint64_t end64 = zip.field(at - 12, 8);
    if (zip.field(end64, 4) != kZip64End)
      refuse("the zip64 end record is missing");
    const Directory wide{zip.field(end64 + 32, 8), zip.field(end64 + 48, 8), zip.field(end64 + 40, 8)};
    // libtorch's reader takes the zip64 record whenever a locator names one, whatever the end
    // record says: an end record naming another directory would show the check other members.
    if ((narrow.entries != 0xffff && narrow.entries != wide.entries) ||
        (narrow.offset != 0xffffffff && narrow.offset != wide.offset) ||
        (narrow.size != 0xffffffff && narrow.size != wide.size))
      refuse("the zip end records name two different directories");
    return wide;
  }
  refuse("no zip directory at the end of the file");
}

struct Member {
  std::string name;
  int method = 0;
  uint64_t compressed = 0;
  uint64_t inflated = 0;
  uint64_t localHeader = 0;
  uint64_t dataOffset = 0;
};

/// The 64-bit sizes and offset of the zip64 extra field, for the fields that say 0xffffffff.
void readZip64Extra(const Reader& zip, uint64_t extra, uint64_t extraLength, Member& m) {
  for (uint64_t at = extra; at + 4 <= extra + extraLength;) {
    const uint64_t id = zip.field(at, 2), length = zip.field(at + 2, 2);
    if (id == 0x0001) {
      uint64_t field = at + 4;
      for (uint64_t* value : {&m.inflated, &m.compressed, &m.localHeader}) {
        if (*value != 0xffffffff)
          continue;
        if (field + 8 > at + 4 + length)
          refuse("a truncated zip64 field");
        *value = zip.field(field, 8);
        field += 8;
      }
      return;
    }
    at += 4 + length;
  }
}

Member readMember(const Reader& zip, uint64_t& at, uint64_t directoryEnd) {
  if (at + kDirectoryEntrySize > directoryEnd || zip.field(at, 4) != kDirectoryEntry)
    refuse("a broken zip directory entry");
  Member m;
  m.method = static_cast<int>(zip.field(at + 10, 2));
  m.compressed = zip.field(at + 20, 4);
  m.inflated = zip.field(at + 24, 4);
  const uint64_t nameLength = zip.field(at + 28, 2), extraLength = zip.field(at + 30, 2);
  const uint64_t commentLength = zip.field(at + 32, 2);
  m.localHeader = zip.field(at + 42, 4);
  m.name = std::string(zip.text(at + kDirectoryEntrySize, nameLength));
  readZip64Extra(zip, at + kDirectoryEntrySize + nameLength, extraLength, m);
  at += kDirectoryEntrySize + nameLength + extraLength + commentLength;
  if (m.method != 0 && m.method != 8)
    refuse(fmt::format("the member \"{}\" is compressed by method {} (stored or deflated only)", m.name, m.method));
  if (m.method == 0 && m.compressed != m.inflated)
    refuse(fmt::format("the stored member \"{}\" declares two sizes", m.name));
  if (zip.field(m.localHeader, 4) != kLocalHeader)
    refuse(fmt::format("the member \"{}\" has no local header", m.name));
  m.dataOffset = m.localHeader + kLocalHeaderSize + zip.field(m.localHeader + 26, 2) + zip.field(m.localHeader + 28, 2);
  if (!zip.fits(m.dataOffset, m.compressed))
    refuse(fmt::format("the member \"{}\" runs past the end of the file", m.name));
  return m;
}

bool endsWith(std::string_view text, std::string_view ending) {
  return text.size() >= ending.size() && text.substr(text.size() - ending.size()) == ending;
}

bool isCode(std::string_view name) {
  return name.find("code/") != std::string_view::npos || endsWith(name, ".pkl") || endsWith(name, ".py");
}

/// Follows the nesting of brackets and the indentation of lines of TorchScript source, piece
/// by piece, outside strings and comments.
class NestingScan {
public:
  explicit NestingScan(const std::string& member) : m_member(member) {}

  void feed(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i)
      step(text[i]);
  }

private:
  void step(char c) {
    if (m_escaped) {
      m_escaped = false;
      return;
    }
    if (c == '\n') {
      m_comment = false;
      m_column = 0;
      m_lineStart = true;
      return;
    }
    // TorchScript's lexer takes every blank before a line's first token as indentation,
    // vertical tabs, form feeds and carriage returns too.
    if (m_lineStart && (c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r')) {
      m_column += c == '\t' ? 8 : 1;
      if (m_column > TorchScriptArchive::maxIndentColumns)
        throw std::runtime_error(fmt::format("the member \"{}\" indents a line by more than {} columns", m_member,
                                             TorchScriptArchive::maxIndentColumns));
      return;
    }
    m_lineStart = false;
    if (m_comment)
      return;
    if (m_quote) {
      if (c == '\\')
        m_escaped = true;
      else if (c == m_quote)
        m_quote = 0;
      return;
    }
    switch (c) {
      case '#': m_comment = true; break;
      case '"':
      case '\'': m_quote = c; break;
      case '(':
      case '[':
      case '{':
        if (++m_depth > TorchScriptArchive::maxNesting)
          throw std::runtime_error(fmt::format("the member \"{}\" nests brackets deeper than {}", m_member,
                                               TorchScriptArchive::maxNesting));
        break;
      case ')':
      case ']':
      case '}':
        if (m_depth > 0)
          --m_depth;
        break;
      default: break;
    }
  }

  const std::string& m_member;
  int m_depth = 0;
  int m_column = 0;
  char m_quote = 0;
  bool m_escaped = false;
  bool m_comment = false;
  bool m_lineStart = true;
};

/// Inflates a deflated member a piece at a time, into the scan when there is one, refusing
/// more than its declared size: libtorch's reader gives a member a buffer of that size.
void inflateInto(const Member& m, ByteBufferView data, NestingScan* scan) {
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
    throw std::runtime_error("zlib could not be started");
  std::array<char, 1 << 16> piece;
  uint64_t consumed = 0, produced = 0;
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    const uint64_t chunk = std::min<uint64_t>(data.size() - consumed, 1u << 30);
    stream.next_in = const_cast<Bytef*>(data.data() + consumed);
    stream.avail_in = static_cast<uInt>(chunk);
    stream.next_out = reinterpret_cast<Bytef*>(piece.data());
    stream.avail_out = static_cast<uInt>(piece.size());
    status = inflate(&stream, Z_NO_FLUSH);
    consumed += chunk - stream.avail_in;
    const size_t out = piece.size() - stream.avail_out;
    produced += out;
    if (produced > m.inflated) {
      inflateEnd(&stream);
      throw std::runtime_error(
        fmt::format("the member \"{}\" inflates to more than its declared {} bytes", m.name, m.inflated));
    }
    try {
      if (scan)
        scan->feed(piece.data(), out);
    } catch (...) {
      inflateEnd(&stream);
      throw;
    }
    if (status == Z_BUF_ERROR) {
      inflateEnd(&stream);
      refuse(fmt::format("the member \"{}\" ends before its deflate stream does", m.name));
    }
    if (status != Z_OK && status != Z_STREAM_END) {
      inflateEnd(&stream);
      refuse(fmt::format("the member \"{}\" is no valid deflate stream", m.name));
    }
  }
  inflateEnd(&stream);
}

/// Checks one member's stream against its declared size, and the code among them against
/// the code limits (the size of code and pickles; the nesting of the source).
void checkMember(const Reader& zip, const Member& m) {
  if (isCode(m.name) && m.inflated > TorchScriptArchive::maxCodeBytes)
    throw std::runtime_error(fmt::format("the code member \"{}\" declares {} bytes, more than {}", m.name, m.inflated,
                                         TorchScriptArchive::maxCodeBytes));
  std::optional<NestingScan> scan;
  if (endsWith(m.name, ".py"))
    scan.emplace(m.name);
  const ByteBufferView data = zip.bytes(m.dataOffset, m.compressed);
  if (m.method == 8)
    inflateInto(m, data, scan ? &*scan : nullptr);
  else if (scan)
    scan->feed(reinterpret_cast<const char*>(data.data()), data.size());
}

}  // namespace

uint64_t TorchScriptArchive::check(ByteBufferView archive) {
  const Reader zip(archive);
  const Directory directory = findDirectory(zip);
  if (directory.entries == 0)
    refuse("the zip archive is empty");
  if (directory.entries > maxMembers)
    refuse(fmt::format("the zip archive lists {} members, more than {}", directory.entries, maxMembers));
  if (!zip.fits(directory.offset, directory.size))
    refuse("the zip directory lies outside the file");
  uint64_t at = directory.offset, total = 0;
  const uint64_t directoryEnd = directory.offset + directory.size;
  for (uint64_t i = 0; i < directory.entries; ++i) {
    const Member m = readMember(zip, at, directoryEnd);
    total += std::min(m.inflated, maxInflatedBytes + 1);
    if (total > maxInflatedBytes)
      throw std::runtime_error(fmt::format("the archive's members inflate to more than {} bytes", maxInflatedBytes));
    checkMember(zip, m);
  }
  return total;
}

}  // namespace Velkaron::ML
