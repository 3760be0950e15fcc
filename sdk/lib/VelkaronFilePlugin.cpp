/*
 * Writes one data item as a block, and provides the nested sections that a block's payload is made
 * of. Saving puts down a header with zero sizes, lets the plug-in's own save fill a content
 * section, adds a section for custom properties if there are any, then goes back to fill in the
 * sizes. Open sections are kept as one stack per stream address, separately for writing and
 * reading, so begin and end calls must pair up in nested order.
 */
#include "sdk/lib/VelkaronFilePlugin.h"

#include "sdk/core/Properties.h"
#include "sdk/core/ZstdContext.h"
#include "sdk/lib/BinaryReader.h"
#include "sdk/lib/BinaryWriter.h"
#include "sdk/lib/VelkaronFile.h"

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace Velkaron {

namespace {

/// Forgets the sections of a stream that goes away, also when an exception leaves early, so
/// that a later stream at the same address starts clean.
class SectionReset {
public:
  SectionReset(std::map<const void*, std::vector<std::streamoff>>& writes, const void* stream)
    : m_writes(writes), m_stream(stream) {}
  // After a complete write the entry is already gone, since endBlockWrite erases it with the last
  // section; erasing a missing key does nothing.
  ~SectionReset() { m_writes.erase(m_stream); }
  SectionReset(const SectionReset&) = delete;
  SectionReset& operator=(const SectionReset&) = delete;

private:
  std::map<const void*, std::vector<std::streamoff>>& m_writes;
  const void* m_stream;
};

}  // namespace

VelkaronFilePlugin::VelkaronFilePlugin() = default;
VelkaronFilePlugin::~VelkaronFilePlugin() = default;

// Takes the lowest byte as the first character: 0x41424344 gives "DCBA". A single byte outside
// printable ASCII turns the whole tag into hex, so 1 gives "0x00000001".
std::string VelkaronFilePlugin::tagName(uint32_t tag) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((tag >> (8 * i)) & 0xff);
    if (c < 0x20 || c > 0x7e)
      return fmt::format("0x{:08x}", tag);
    text += c;
  }
  return text;
}

namespace {

/// An anonymous temporary file: the uncompressed payload of a block that is compressed
/// afterwards, so that a large block never has to fit in memory. Removed when closed.
class SpillFile {
public:
  SpillFile() {
    std::string path = (std::filesystem::temp_directory_path() / "velkaron-block-XXXXXX").string();
    // mkstemp replaces the X's in place and creates the file, so `path` then holds the unique name
    // that the stream opens.
    const int fd = ::mkstemp(path.data());
    if (fd < 0)
      throw std::runtime_error(fmt::format("cannot create a temporary file ({})", std::strerror(errno)));
    m_stream.open(path, std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
    ::unlink(path.c_str());  // the open stream keeps it until it is closed
    ::close(fd);
    if (!m_stream)
      throw std::runtime_error("cannot open a temporary file");
  }
  std::fstream& stream() { return m_stream; }

private:
  std::fstream m_stream;
};

}  // namespace

// Returns a non-zero result of the plug-in's save unchanged, with the content section still
// unfinished; `reset` then discards its entry.
int VelkaronFilePlugin::writePayload(Data* d, std::ostream& out, Progress* progress) {
  SectionReset reset(m_openWrites, &out);
  beginBlockWrite(out, kContentTag);
  if (const int result = save(d, out, progress); result != 0)
    return result;
  endBlockWrite(out);
  // Taken after the content: a component may save a whole file of its own through the
  // same plug-ins, which changes their current block type.
  if (std::unique_ptr<Properties> custom = customPropertiesToSave(d)) {
    beginBlockWrite(out, kCustomPropertiesTag);
    BinaryWriter(out).properties(*custom);
    endBlockWrite(out);
  }
  // Stream errors stay set without throwing, so one check here catches a failure in the writes
  // before it.
  if (!out)
    throw std::runtime_error("writing failed");
  return 0;
}

namespace {
// Guarded by VelkaronFile's lock of loads and saves, like the plug-ins' per-block state.
VelkaronFilePlugin::CompressionThreads saveCompressionThreads;
}  // namespace

void VelkaronFilePlugin::setCompressionThreads(CompressionThreads threads) {
  saveCompressionThreads = threads;
}

// Returns 0 on success or the plug-in's own non-zero result; in that case the header already
// written keeps its zero sizes. `out` must be seekable, as the header is completed last.
int VelkaronFilePlugin::save(Data* d, std::ostream& out, Progress* progress, int compressionLevel) {
  // Asked before anything is written, so a refused item leaves the stream untouched.
  const unsigned int type = saveType(d);
  if (type == 0)
    throw std::logic_error("VelkaronFilePlugin::save: the plug-in does not write this item");
  const bool compress = compressionLevel > 0;

  // The header first, its sizes filled in once the payload is written: the payload goes
  // straight to the file (or, to be compressed, to a temporary file), never whole into memory.
  const std::streamoff headerAt = out.tellp();
  if (headerAt < 0)
    throw std::runtime_error("writing failed: the stream cannot tell its position");
  BinaryWriter w(out);
  w.u32(type);
  w.u32(1);
  w.u32(compress ? VelkaronFile::kFlagZstd : 0);
  w.u32(0);
  w.u64(0);
  w.u64(0);
  const std::streamoff payloadAt = out.tellp();

  uint64_t raw = 0;
  uint64_t stored = 0;
  if (compress) {
    SpillFile spill;
    if (const int result = writePayload(d, spill.stream(), progress); result != 0)
      return result;
    // The spill file starts empty, so the write position after the payload is its uncompressed
    // size.
    raw = static_cast<uint64_t>(std::streamoff(spill.stream().tellp()));
    checkBlockSize(raw);
    // Returns to the start for compression; a file stream also needs a seek between writing and
    // reading.
    spill.stream().seekg(0);
    Compression::zstd::Context context;
    context.setWorkers(saveCompressionThreads.workers, saveCompressionThreads.overlapLog);
    stored = context.compress(spill.stream(), raw, out, compressionLevel);
  } else {
    if (const int result = writePayload(d, out, progress); result != 0)
      return result;
    // Without compression both sizes are the distance written since the header. It is measured
    // from `payloadAt` because the block may start anywhere in the stream.
    raw = stored = static_cast<uint64_t>(std::streamoff(out.tellp()) - payloadAt);
    checkBlockSize(raw);
  }

  const std::streampos end = out.tellp();
  // The two sizes follow four 32-bit fields, hence 16 bytes in. For a header at 100 they go to 116
  // and 124, and the payload starts at 132.
  out.seekp(headerAt + 16);
  w.u64(stored);
  w.u64(raw);
  // Back to the end of the payload, so that whatever is written next follows this block instead of
  // overwriting it.
  out.seekp(end);
  if (!out)
    throw std::runtime_error("writing failed: the stream cannot seek");
  return 0;
}

void VelkaronFilePlugin::checkBlockSize(uint64_t size) {
  if (size > VelkaronFile::kMaxBlockSize)
    throw std::runtime_error(
      fmt::format("the block of {} bytes exceeds the limit of {} bytes", size, VelkaronFile::kMaxBlockSize));
}

void VelkaronFilePlugin::requireStorable(const Data*) const {}

// The default null makes writePayload leave out the custom properties section.
std::unique_ptr<Properties> VelkaronFilePlugin::customPropertiesToSave(Data*) { return nullptr; }

bool VelkaronFilePlugin::loadCustomProperties(Data*, Properties*) { return true; }

void VelkaronFilePlugin::applyFlipToEnsureConsistency(Data*) {}

void VelkaronFilePlugin::beginBlockWrite(std::ostream& out, uint32_t tag) {
  const std::streampos start = out.tellp();
  if (start == std::streampos(-1))
    throw std::runtime_error("writing failed: the stream cannot tell its position");
  BinaryWriter w(out);
  w.u32(tag);
  w.u32(0);
  w.u64(0);  // filled in by endBlockWrite
  // Remembers where the header starts, not the payload; endBlockWrite needs it both to find the
  // size field and to compute the size. Sections opened inside this one are pushed on top of it.
  m_openWrites[&out].push_back(std::streamoff(start));
}

// Closes the innermost open section of the stream and fills in its size, which includes any
// sections nested in it but not its own header.
void VelkaronFilePlugin::endBlockWrite(std::ostream& out) {
  auto it = m_openWrites.find(&out);
  if (it == m_openWrites.end() || it->second.empty())
    throw std::logic_error("VelkaronFilePlugin::endBlockWrite: no section is open");
  const std::streamoff start = it->second.back();
  it->second.pop_back();
  if (it->second.empty())
    m_openWrites.erase(it);

  const std::streampos end = out.tellp();
  if (end == std::streampos(-1))
    throw std::runtime_error("writing failed: the stream cannot tell its position");
  const uint64_t size = static_cast<uint64_t>(std::streamoff(end) - start) - kSectionHeaderSize;
  // The size field comes after the tag and a zero word, 4 bytes each. A section starting at 200
  // has its size at 208.
  out.seekp(start + 8);
  BinaryWriter(out).u64(size);
  out.seekp(end);
  if (!out)
    throw std::runtime_error("writing failed: the stream cannot seek");
}

// The end of the innermost open section, or the end of the stream when none is open. This keeps a
// nested section from reaching past the one around it.
std::streamoff VelkaronFilePlugin::readLimit(std::istream& in) const {
  auto it = m_openReads.find(&in);
  if (it != m_openReads.end() && !it->second.empty())
    return it->second.back();
  return BinaryReader::streamEnd(in);
}

// Returns false, leaving `tag` and `size` unchanged, when nothing remains in the enclosing section
// or stream; a plug-in can therefore loop until false. Once it returns true, endBlockRead must
// follow before the next sibling section is read.
bool VelkaronFilePlugin::beginBlockRead(std::istream& in, uint32_t& tag, uint64_t& size) {
  BinaryReader r(in, readLimit(in));
  if (r.remaining() == 0)
    return false;
  const std::streamoff start = r.position();
  r.require(kSectionHeaderSize, "section header");
  const uint32_t t = r.u32("section header");
  const uint32_t reserved = r.u32("section header");
  const uint64_t s = r.u64("section header");
  if (reserved != 0)
    throw std::runtime_error(fmt::format("section '{}' at offset {}: damaged header", tagName(t), start));
  // The header has been consumed by now, so `s` is compared with the payload bytes that are left.
  // Passing this check also keeps the end offset computed below within the enclosing limit.
  if (s > r.remaining())
    throw std::runtime_error(fmt::format("section '{}' at offset {} declares {} bytes, only {} are left",
                                         tagName(t), start, s, r.remaining()));
  m_openReads[&in].push_back(r.position() + static_cast<std::streamoff>(s));
  tag = t;
  size = s;
  return true;
}

// Closes the innermost section and moves to its end whatever was left unread, so a reader may skip
// content it does not need. Having read past the end is an error.
void VelkaronFilePlugin::endBlockRead(std::istream& in) {
  auto it = m_openReads.find(&in);
  if (it == m_openReads.end() || it->second.empty())
    throw std::logic_error("VelkaronFilePlugin::endBlockRead: no section is open");
  const std::streamoff end = it->second.back();
  // Popped before the position is checked, so the section is closed even when the check throws.
  it->second.pop_back();
  if (it->second.empty())
    m_openReads.erase(it);

  const std::streampos pos = in.tellg();
  if (pos == std::streampos(-1) || std::streamoff(pos) > end)
    throw std::runtime_error("a section was read beyond its end");
  in.seekg(end);
  if (!in)
    throw std::runtime_error("reading failed: the stream cannot seek");
}

// Drops both stacks for this address, for a stream abandoned with sections still open. Otherwise a
// later stream at the same address would inherit their limits.
void VelkaronFilePlugin::resetSections(const void* stream) {
  m_openReads.erase(stream);
  m_openWrites.erase(stream);
}

}  // namespace Velkaron
