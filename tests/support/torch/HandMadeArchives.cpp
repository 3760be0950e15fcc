/*
 * Assembles zip archives as byte strings, with zlib used for compression and checksums only.
 * Members are made first, then zipParts gives them headers and offsets, and zipArchive appends the
 * directory and end record. The offsets count from the start of the member data, so that data must
 * come first in the archive. The module functions feed the same path with members of a TorchScript
 * module whose code has been swapped.
 */
#include "tests/support/torch/HandMadeArchives.h"

#include "tests/support/torch/TorchScriptWriter.h"

#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace Velkaron::Testing {

namespace {

// Writes the low byte first, as zip requires: 20 in two bytes becomes 14 00 in hexadecimal. Bits
// beyond the width are dropped.
void put(std::string& out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i)
    out += static_cast<char>((value >> (8 * i)) & 0xff);
}

std::string rawDeflate(const std::string& data, int flush) {
  z_stream s{};
  // Negative window bits give raw deflate without the zlib header and trailer, the form zip
  // members hold.
  deflateInit2(&s, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The output has to fit in one deflate call; the extra 64 bytes leave room for the marker that a
  // flush adds.
  std::string out(deflateBound(&s, data.size()) + 64, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, flush);
  out.resize(static_cast<size_t>(s.total_out));
  deflateEnd(&s);
  return out;
}

/// The local (`central` false) or central directory header of `m`, its data at `offset`.
std::string header(const ZipMember& m, bool central, uint64_t offset) {
  std::string to;
  put(to, central ? 0x02014b50 : 0x04034b50, 4);
  if (central)
    put(to, 20, 2);  // made by
  put(to, 20, 2);    // needed
  put(to, 0, 2);     // flags
  put(to, m.deflated ? 8 : 0, 2);
  put(to, 0, 4);  // time and date
  put(to, m.crc, 4);
  // Sizes and checksum come from the member unchecked, so a value that a test altered reaches both
  // headers.
  put(to, m.data.size(), 4);
  put(to, m.inflated, 4);
  put(to, m.name.size(), 2);
  put(to, 0, 2);  // extra
  if (central) {
    put(to, 0, 2);  // comment
    put(to, 0, 2);  // disk
    put(to, 0, 2);  // internal attributes
    put(to, 0, 4);  // external attributes
    put(to, offset, 4);
  }
  return to + m.name;
}

}  // namespace

ZipMember stored(const std::string& name, const std::string& data) {
  return {name, data, false, data.size(),
          static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())))};
}

ZipMember deflated(const std::string& name, const std::string& data) {
  // Checksum and inflated size must describe the plain data, so they are taken before the data is
  // compressed.
  ZipMember m = stored(name, data);
  m.data = rawDeflate(data, Z_FINISH);
  m.deflated = true;
  return m;
}

ZipMember inflatingTo(const std::string& name, uint32_t mebibytes) {
  // One flushed block of a MiB, repeated (it refers to nothing before it), and an empty last block.
  const std::string mebibyte(1u << 20, ' ');
  const std::string block = rawDeflate(mebibyte, Z_FULL_FLUSH);
  ZipMember m{name, "", true, uint64_t(mebibytes) << 20, 0};
  m.data.reserve(block.size() * mebibytes + 8);
  const uLong blockCrc = crc32(0, reinterpret_cast<const Bytef*>(mebibyte.data()), static_cast<uInt>(mebibyte.size()));
  uLong crc = 0;
  for (uint32_t i = 0; i < mebibytes; ++i) {
    m.data += block;
    // Combining checksums gives the value for the whole content without reading each repeated MiB
    // again.
    crc = crc32_combine(crc, blockCrc, static_cast<z_off_t>(mebibyte.size()));
  }
  // The flushed blocks leave the stream open; this one carries the final-block mark that ends it.
  m.data += rawDeflate("", Z_FINISH);
  m.crc = static_cast<uint32_t>(crc);
  return m;
}

ZipParts zipParts(const std::vector<ZipMember>& members) {
  ZipParts parts;
  for (const ZipMember& m : members) {
    // Where this member's local header starts. A first member named "a" with 5 bytes of data takes
    // 30 + 1 + 5 bytes, so the second starts at 36.
    const uint64_t offset = parts.data.size();
    parts.data += header(m, false, offset) + m.data;
    parts.entries.push_back(header(m, true, offset));
  }
  return parts;
}

std::string endRecord(uint64_t count, uint64_t size, uint64_t offset) {
  std::string out;
  put(out, 0x06054b50, 4);
  put(out, 0, 4);  // disks
  put(out, std::min<uint64_t>(count, 0xffff), 2);
  put(out, std::min<uint64_t>(count, 0xffff), 2);
  put(out, std::min<uint64_t>(size, 0xffffffff), 4);
  put(out, std::min<uint64_t>(offset, 0xffffffff), 4);
  put(out, 0, 2);  // comment
  return out;
}

std::string zip64EndRecords(uint64_t count, uint64_t size, uint64_t offset, uint64_t at) {
  std::string out;
  put(out, 0x06064b50, 4);
  // 44 is the full 56 bytes less the signature and this size field (4 + 8).
  put(out, 44, 8);  // the size of the rest of the record
  put(out, 45, 2);  // made by
  put(out, 45, 2);  // needed
  put(out, 0, 4);   // this disk
  put(out, 0, 4);   // the directory's disk
  put(out, count, 8);
  put(out, count, 8);
  put(out, size, 8);
  put(out, offset, 8);
  put(out, 0x07064b50, 4);
  put(out, 0, 4);  // the record's disk
  put(out, at, 8);
  put(out, 1, 4);  // disks
  return out;
}

std::string zipArchive(const std::vector<ZipMember>& members) {
  const ZipParts parts = zipParts(members);
  std::string directory;
  for (const std::string& entry : parts.entries)
    directory += entry;
  return parts.data + directory + endRecord(members.size(), directory.size(), parts.data.size());
}

std::vector<ZipMember> moduleWithCode(const std::string& code) {
  std::vector<ZipMember> members;
  for (const auto& [name, data] : torchScriptMembers(identityForward)) {
    if (name.ends_with(".debug_pkl"))
      continue;
    const std::string path = "archive/" + name;
    members.push_back(name == "code/__torch__.py" ? deflated(path, code)
                      : name.starts_with("code/") ? deflated(path, data)
                                                  : stored(path, data));
  }
  return members;
}

std::string originalCode() {
  for (const auto& [name, data] : torchScriptMembers(identityForward))
    if (name == "code/__torch__.py")
      return data;
  return {};
}

std::string codeReturning(const std::string& expression) {
  std::string code = originalCode();
  // The last match is replaced and the text around it kept; 8 is the length of "return x", which
  // the saved code must contain.
  const size_t at = code.rfind("return x");
  return code.substr(0, at) + "return " + expression + code.substr(at + 8);
}

std::string writeModelThatCrashesLibtorch(const std::string& folder, const std::string& tail) {
  const std::filesystem::path model = std::filesystem::path(folder) / "crashing.pt";
  const std::filesystem::path configuration = std::filesystem::path(folder) / "crashing.yaml";
  // The folder must already exist, since the stream creates files but no directories. Each
  // temporary stream closes at the end of its statement, so both files are complete on return.
  std::ofstream(model, std::ios::binary) << zipArchive(moduleWithCode(codeReturning(std::string(100000, '-') + "x")));
  std::ofstream(configuration, std::ios::binary) << "engine: torch\nmodel_file: crashing.pt\n" << tail;
  return configuration.string();
}

}  // namespace Velkaron::Testing
