/*
 * Stores a list of data items as one header followed by a block per item, and reads such files
 * back, leaving the content of each block to a plug-in. Saving checks the items, then writes them
 * to memory or through an atomic file writer. Loading checks the file header, takes each block in
 * turn (decompressed in memory or read in place), splits its payload into sections and gives the
 * plug-in a stream confined to the content section. The plug-ins sit in one process-wide registry;
 * the public functions that use it hold its mutex, and the helpers rely on that. Errors gain
 * context on the way out: item or block first, then the file name.
 */
#include "sdk/lib/VelkaronFile.h"

#include "sdk/core/write/AtomicFileSet.h"
#include "sdk/core/write/AtomicFileWriter.h"
#include "sdk/core/write/InputFile.h"
#include "sdk/core/ProgressSteps.h"
#include "sdk/core/Properties.h"
#include "sdk/core/ZstdContext.h"
#include "sdk/lib/BinaryReader.h"
#include "sdk/lib/BinaryWriter.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/PointCloudVelkaronFilePlugin.h"
#include "sdk/lib/TrackedImageSetVelkaronFilePlugin.h"
#include "sdk/lib/VelkaronFilePlugin.h"

#include <fmt/format.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace Velkaron {

namespace {

/// The plug-ins, the built-in one first; asked from the back. The recursive mutex lets a
/// plug-in load or save a nested file (a component holding a whole file) on the same thread.
struct Registry {
  std::recursive_mutex mutex;
  std::vector<std::unique_ptr<VelkaronFilePlugin>> plugins;

  Registry() {
    // Index 0 is out of removePlugin's reach, whose search starts at 1. Lookups run from the back,
    // so the point cloud plug-in is asked before this one.
    plugins.push_back(std::make_unique<TrackedImageSetVelkaronFilePlugin>());
    plugins.push_back(std::make_unique<PointCloudVelkaronFilePlugin>());
  }
};

Registry& registry() {
  static Registry* instance = new Registry();  // outlives other statics that may still save files
  return *instance;
}

/// A read-only, seekable stream buffer over bytes in memory.
class ViewStreamBuf : public std::streambuf {
public:
  // setg takes char*, hence the const_cast; the class offers no way to write. Only pointers are
  // kept, so the viewed bytes must outlive the buffer.
  explicit ViewStreamBuf(ByteBufferView view) {
    char* begin = const_cast<char*>(reinterpret_cast<const char*>(view.data()));
    setg(begin, begin, begin + view.size());
  }

protected:
  // All bytes are already in the get area, so a seek only moves the read pointer. The end itself
  // is a valid target: with 10 bytes and the pointer at 4, an offset of 6 from the current
  // position gives 10, while 7 is refused and the position stays at 4.
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    if (!(which & std::ios_base::in))
      return pos_type(off_type(-1));
    const off_type size = egptr() - eback();
    const off_type base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? gptr() - eback() : size;
    const off_type target = base + off;
    if (target < 0 || target > size)
      return pos_type(off_type(-1));
    setg(eback(), eback() + target, egptr());
    return pos_type(target);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }
};

/// An input stream over bytes in memory.
class ViewStream : public std::istream {
public:
  // The base class is built before m_buffer exists, so it starts with a null buffer, which sets
  // badbit. The rdbuf call attaches the real buffer and clears that state.
  explicit ViewStream(ByteBufferView view) : std::istream(nullptr), m_buffer(view) { rdbuf(&m_buffer); }

private:
  ViewStreamBuf m_buffer;
};

/// A read-only, seekable window [begin, begin + size) of another stream buffer, positions
/// counted from the window's start. Small reads go through a chunk of its own; a read larger
/// than a chunk goes straight from the source into the caller's memory, so a frame's pixels
/// travel once, from the file into the image.
class RegionStreamBuf : public std::streambuf {
public:
  RegionStreamBuf(std::streambuf& source, std::streamoff begin, std::streamoff size)
      : m_source(source), m_begin(begin), m_size(size) {}

protected:
  // Refills the chunk from the current position, never past the window's end. A window of 100000
  // bytes read in small steps is filled with 65536 bytes, then 34464, and then count is 0 and the
  // stream ends, even if the source goes on.
  int_type underflow() override {
    if (gptr() < egptr())
      return traits_type::to_int_type(*gptr());
    const std::streamoff here = position();
    const std::streamsize count = static_cast<std::streamsize>(std::min<std::streamoff>(m_size - here, kChunk));
    // The source is positioned before every read, because others use the same source and may have
    // moved it since the last chunk.
    if (count <= 0 || !seekSource(here))
      return traits_type::eof();
    const std::streamsize got = m_source.sgetn(m_chunk.data(), count);
    if (got <= 0)
      return traits_type::eof();
    // position() is derived from m_chunkStart and the get area together, so the two must change
    // together. The area covers only the bytes received, which may be fewer than asked for.
    m_chunkStart = here;
    setg(m_chunk.data(), m_chunk.data(), m_chunk.data() + got);
    return traits_type::to_int_type(*gptr());
  }

  // Serves what the chunk still holds, then picks a path for the rest. With 1000 bytes buffered
  // and 100000 wanted from a long enough window, 1000 are copied and the other 99000, being at
  // least a chunk, are read straight into `out`.
  std::streamsize xsgetn(char* out, std::streamsize count) override {
    std::streamsize done = std::min<std::streamsize>(egptr() - gptr(), count);
    std::memcpy(out, gptr(), static_cast<size_t>(done));
    gbump(static_cast<int>(done));
    const std::streamoff here = position();
    // The limit to the window's remainder keeps a direct read from running into whatever follows
    // the window in the source.
    const std::streamsize direct = static_cast<std::streamsize>(std::min<std::streamoff>(count - done, m_size - here));
    if (direct <= 0)
      return done;
    // The base version fills small remainders through underflow(), so the bytes after them are
    // buffered for the next read.
    if (direct < kChunk)
      return done + std::streambuf::xsgetn(out + done, direct);
    if (!seekSource(here))
      return done;
    const std::streamsize got = std::max<std::streamsize>(m_source.sgetn(out + done, direct), 0);
    // The direct read bypassed the chunk, so its old bytes no longer match the position. An empty
    // get area starting at here + got makes position() right and the next small read refill.
    m_chunkStart = here + got;
    setg(m_chunk.data(), m_chunk.data(), m_chunk.data());
    return done + got;
  }

  // Moves the window position without touching the source; the next read that needs the source
  // positions it. A target outside 0 to m_size is refused and leaves the position as it was.
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    if (!(which & std::ios_base::in))
      return pos_type(off_type(-1));
    const off_type base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? position() : m_size;
    const off_type target = base + off;
    if (target < 0 || target > m_size)
      return pos_type(off_type(-1));
    // A target inside the chunk keeps the buffered bytes, so asking for the current position costs
    // no new read. With a chunk starting at 65536 and holding 34464 bytes, target 70000 becomes
    // offset 4464. The chunk's end counts as inside: the get area is then used up and the next
    // read refills.
    if (target >= m_chunkStart && target <= m_chunkStart + (egptr() - eback())) {
      setg(eback(), eback() + (target - m_chunkStart), egptr());
    } else {
      m_chunkStart = target;
      setg(m_chunk.data(), m_chunk.data(), m_chunk.data());
    }
    return pos_type(target);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }

private:
  static constexpr std::streamoff kChunk = 64 * 1024;

  std::streamoff position() const { return m_chunkStart + (gptr() - eback()); }
  // Turns a window position into a source position. A failed seek returns -1, which the comparison
  // reports as false.
  bool seekSource(std::streamoff here) {
    return m_source.pubseekpos(m_begin + here, std::ios_base::in) == pos_type(m_begin + here);
  }

  // Borrowed: the source buffer must outlive this one.
  std::streambuf& m_source;
  std::streamoff m_begin;
  std::streamoff m_size;
  // Window position of the first byte in the get area, not of the next byte to read.
  std::streamoff m_chunkStart = 0;
  std::vector<char> m_chunk = std::vector<char>(kChunk);
};

/// An input stream over a window of another stream (RegionStreamBuf).
class RegionStream : public std::istream {
public:
  RegionStream(std::istream& source, std::streamoff begin, std::streamoff size)
      : std::istream(nullptr), m_buffer(*source.rdbuf(), begin, size) {
    rdbuf(&m_buffer);
  }

private:
  RegionStreamBuf m_buffer;
};

/// Forgets a plug-in's open sections of a stream when the stream goes away.
struct SectionGuard {
  VelkaronFilePlugin& plugin;
  const void* stream;
  // Runs on exceptions too. Sections are looked up by the stream's address, which a later stream
  // may reuse, so none may stay behind.
  ~SectionGuard() { plugin.resetSections(stream); }
};

// Names an item in error messages, such as "item 2 ('Liver')", or "item 2" when it is null or
// unnamed. Items count from 0 here, while block messages count from 1.
std::string describe(const Data* d, size_t index) {
  const std::string& name = d ? d->name() : std::string();
  return name.empty() ? fmt::format("item {}", index) : fmt::format("item {} ('{}')", index, name);
}

}  // namespace

// How many bytes the blocks of a file may hold in total once decompressed. The division comes
// first because the product could wrap around to a small number; such sizes get UINT64_MAX
// instead. The lower bound keeps the allowance for tiny files from becoming too small.
uint64_t VelkaronFile::decompressedLimit(uint64_t fileSize) {
  const uint64_t scaled = fileSize > UINT64_MAX / kMaxExpansion ? UINT64_MAX : fileSize * kMaxExpansion;
  return std::max(scaled, kMinDecompressedLimit);
}

VelkaronFile::VelkaronFile(std::string path) : m_name(std::move(path)) {}

VelkaronFile::VelkaronFile(ByteBuffer& buffer) : m_name("<memory>"), m_buffer(&buffer) {}

// Bit 1 of `mode` turns the level on, bit 64 the thread settings; a setting whose bit is missing
// becomes 0. Mode 65 with level 0 and 4 workers gives level 3 and 4 workers; mode 64 with level 9
// gives level 0. Negative worker counts become 0, while overlapLog is passed on as given.
void VelkaronFile::setCompressionOptions(int mode, int level, int workers, int overlapLog) {
  constexpr int kCompressMode = 1;
  constexpr int kThreadsMode = 64;
  m_compressionLevel = (mode & kCompressMode) ? (level > 0 ? level : 3) : 0;
  m_compressionWorkers = (mode & kThreadsMode) ? std::max(workers, 0) : 0;
  m_compressionOverlapLog = (mode & kThreadsMode) ? overlapLog : 0;
}

// The new plug-in goes to the back and is therefore asked first, so it can take over kinds of data
// that the built-in ones handle too. Null is ignored.
void VelkaronFile::addPlugin(std::unique_ptr<VelkaronFilePlugin> plugin) {
  if (!plugin)
    return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.plugins.push_back(std::move(plugin));
}

// Hands ownership back to the caller. Returns null for a plug-in that is not registered and for
// the one at index 0, which the search leaves out.
std::unique_ptr<VelkaronFilePlugin> VelkaronFile::removePlugin(const VelkaronFilePlugin* plugin) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (size_t i = 1; i < r.plugins.size(); ++i)
    if (r.plugins[i].get() == plugin) {
      std::unique_ptr<VelkaronFilePlugin> taken = std::move(r.plugins[i]);
      // The slot holds a null pointer after the move and must go, since the lookups call through
      // every entry.
      r.plugins.erase(r.plugins.begin() + static_cast<std::ptrdiff_t>(i));
      return taken;
    }
  return nullptr;
}

// -- saving --------------------------------------------------------------------------------

namespace {

/// The plug-in that writes item `i`, `d` (the last registered whose saveType is not 0).
VelkaronFilePlugin& pluginFor(Registry& r, Data* d, size_t i) {
  for (auto it = r.plugins.rbegin(); it != r.plugins.rend(); ++it)
    if ((*it)->saveType(d) != 0)
      return **it;
  throw std::runtime_error(describe(d, i) + ": no file plug-in writes this kind of data");
}

// The caller must hold the registry's mutex. The list's size goes into the header before any
// block, so the item count is fixed from the start.
void writeFile(std::ostream& out, const DataList& data, int level, Progress* progress) {
  Registry& r = registry();
  // Every item is checked before anything is written: a value its reader would refuse costs
  // no writing or compressing of the items before it.
  for (size_t i = 0; i < data.size(); ++i) {
    try {
      pluginFor(r, data[i], i).requireStorable(data[i]);
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(fmt::format("{}: {}", describe(data[i], i), e.what()));
    }
  }
  BinaryWriter w(out);
  w.bytes(VelkaronFile::kMagic, 8);
  w.u32(VelkaronFile::kVersion);
  w.u32(static_cast<uint32_t>(data.size()));
  ProgressSteps steps(progress, static_cast<int>(data.size()), "Saving data");
  for (size_t i = 0; i < data.size(); ++i) {
    Data* d = data[i];
    VelkaronFilePlugin& chosen = pluginFor(r, d, i);
    int result = 0;
    try {
      // The plug-in writes the whole block, its header included; nothing is written here between
      // the file header and the first block, or between blocks.
      result = chosen.save(d, out, progress, level);
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(fmt::format("{}: {}", describe(d, i), e.what()));
    }
    // A plug-in can fail by exception or by a non-zero code; both end the save with an error that
    // names the item.
    if (result != 0)
      throw std::runtime_error(fmt::format("{}: the file plug-in failed with code {}", describe(d, i), result));
    steps.step();
  }
}

/// Writes the file's content through `file`'s stream and finishes it. A write that the stream
/// refused stops the writer at its bad state; the file then says why (the disk is full, the
/// file is too large).
void writeThrough(AtomicFileWriter& file, const DataList& data, int level, Progress* progress) {
  try {
    writeFile(file.stream(), data, level, progress);
  } catch (const std::exception&) {
    file.flush();
    // Reached only when flush() did not throw an error of its own; the writer's original error
    // then goes on unchanged.
    throw;
  }
  file.finish();
}

}  // namespace

void VelkaronFile::save(const DataList& data, AtomicFileSet& files, Progress* progress) {
  // Stands outside the try block, so this misuse reaches the caller as a logic_error and not as a
  // failed write.
  if (m_buffer)
    throw std::logic_error("VelkaronFile::save: a file in memory joins no set of files");
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  VelkaronFilePlugin::setCompressionThreads({m_compressionWorkers, m_compressionOverlapLog});
  try {
    // The file is finished here but not committed: it belongs to `files`, and committing is left
    // to whoever handles the set.
    writeThrough(files.add(m_name), data, m_compressionLevel, progress);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("cannot write '{}': {}", m_name, e.what()));
  }
}

void VelkaronFile::save(const DataList& data, Progress* progress) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // The thread settings are static in VelkaronFilePlugin and not tied to this object, so each save
  // sets its own under the lock; otherwise those of an earlier save would apply.
  VelkaronFilePlugin::setCompressionThreads({m_compressionWorkers, m_compressionOverlapLog});
  try {
    if (m_buffer) {
      // The content is built apart and assigned only when complete, so a save that throws leaves
      // the caller's buffer as it was.
      std::ostringstream out(std::ios::binary);
      writeFile(out, data, m_compressionLevel, progress);
      const std::string bytes = std::move(out).str();
      *m_buffer = ByteBuffer(ByteBufferView(bytes));
      return;
    }
    AtomicFileWriter file(m_name);
    writeThrough(file, data, m_compressionLevel, progress);
    // Comes after the content is written and finished; an exception before this point skips it.
    file.commit();
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("cannot write '{}': {}", m_name, e.what()));
  }
}

// -- loading -------------------------------------------------------------------------------

namespace {

// The fixed start of a block, with fields in file order. A reserved word follows `flags` and is
// checked but not kept, which makes 32 bytes in the file.
struct BlockHeader {
  uint32_t type = 0;
  uint32_t count = 0;
  uint32_t flags = 0;
  // Payload bytes in the file; `raw` is their number after decompression. Without the compression
  // flag the two must be equal.
  uint64_t stored = 0;
  uint64_t raw = 0;
};

// Reads and checks a block header before anything is allocated or skipped on its word.
// `expansionLeft` is the allowance shared by all blocks of the file, lowered here by each block's
// `raw`.
BlockHeader readBlockHeader(BinaryReader& r, uint64_t& expansionLeft) {
  r.require(VelkaronFile::kBlockHeaderSize, "block header");
  BlockHeader h;
  h.type = r.u32("block header");
  h.count = r.u32("block header");
  h.flags = r.u32("block header");
  const uint32_t reserved = r.u32("block header");
  h.stored = r.u64("block header");
  h.raw = r.u64("block header");
  // Any bit other than kFlagZstd is refused, because a block with an unknown flag might need
  // handling this reader lacks.
  if (reserved != 0 || (h.flags & ~VelkaronFile::kFlagZstd) != 0)
    throw std::runtime_error(fmt::format("unknown block flags 0x{:x} / 0x{:x}", h.flags, reserved));
  if (h.stored > r.remaining())
    throw std::runtime_error(
      fmt::format("the file is cut off or damaged: the block declares {} bytes, only {} are left", h.stored,
                  r.remaining()));
  if (h.raw > VelkaronFile::kMaxBlockSize)
    throw std::runtime_error(
      fmt::format("the block declares {} bytes, more than the limit of {}", h.raw, VelkaronFile::kMaxBlockSize));
  if (!(h.flags & VelkaronFile::kFlagZstd) && h.raw != h.stored)
    throw std::runtime_error(
      fmt::format("the block declares {} stored bytes but {} uncompressed bytes", h.stored, h.raw));
  if (h.raw > expansionLeft)
    throw std::runtime_error(fmt::format(
      "the block declares {} bytes once decompressed, more than the {} bytes left of what a file of this size may "
      "hold (the larger of {} times its size and {} bytes)",
      h.raw, expansionLeft, VelkaronFile::kMaxExpansion, VelkaronFile::kMinDecompressedLimit));
  // The check above keeps this unsigned subtraction from wrapping. With 1000 bytes left, a block
  // of 600 leaves 400, and a following block of 500 is refused.
  expansionLeft -= h.raw;
  return h;
}

/// The decompressed payload of a compressed block.
ByteBuffer decompressPayload(BinaryReader& r, const BlockHeader& h) {
  // Both sizes passed the checks in readBlockHeader: `stored` fits in what is left of the file,
  // and `raw` is within the block limit and the file's allowance.
  ByteBuffer stored(static_cast<size_t>(h.stored));
  r.bytes(stored.data(), h.stored, "block payload");
  std::optional<ByteBuffer> raw = Compression::zstd::Context(static_cast<size_t>(h.raw)).decompress(stored);
  if (!raw || raw->size() != h.raw)
    throw std::runtime_error(
      fmt::format("the compressed payload is damaged or does not hold the {} bytes the block declares", h.raw));
  // The move is spelled out because *raw is not a local variable by itself; a plain return would
  // copy the payload.
  return std::move(*raw);
}

/// The sections of a block payload: where its content lies in the stream, and the (optional)
/// custom property block.
struct Sections {
  // Position in the stream that holds the payload, not within the payload; RegionStream needs it
  // that way.
  std::streamoff contentBegin = 0;
  std::streamoff contentSize = 0;
  // Null when the payload has no such section.
  std::unique_ptr<Properties> custom;
};

/// Reads the section headers of the payload that lies in `in` from its current position up to
/// `payloadEnd`; leaves the position at the payload's end.
Sections splitPayload(std::istream& in, std::streamoff payloadEnd) {
  // Walks from header to header. The header fields take 16 bytes, so a first section of 100 bytes
  // has its data at payload offsets 16 to 115 and the next header at 116. Content is only located,
  // as the plug-in reads it later; custom properties are read at once.
  BinaryReader r(in, payloadEnd);
  const std::streamoff payloadBegin = r.position();
  Sections s;
  bool haveContent = false;
  while (r.remaining() > 0) {
    const std::streamoff start = r.position() - payloadBegin;
    r.require(VelkaronFilePlugin::kSectionHeaderSize, "section header");
    const uint32_t tag = r.u32("section header");
    const uint32_t reserved = r.u32("section header");
    const uint64_t size = r.u64("section header");
    if (reserved != 0)
      throw std::runtime_error(fmt::format("section '{}' at payload offset {}: damaged header",
                                           VelkaronFilePlugin::tagName(tag), start));
    // Checked before the size is cast to a signed offset, so `end` can neither overflow nor pass
    // the payload's end.
    if (size > r.remaining())
      throw std::runtime_error(fmt::format("section '{}' at payload offset {} declares {} bytes, only {} are left",
                                           VelkaronFilePlugin::tagName(tag), start, size, r.remaining()));
    const std::streamoff begin = r.position();
    const std::streamoff end = begin + static_cast<std::streamoff>(size);
    if (tag == VelkaronFilePlugin::kContentTag) {
      if (haveContent)
        throw std::runtime_error("the block holds two content sections");
      s.contentBegin = begin;
      s.contentSize = static_cast<std::streamoff>(size);
      haveContent = true;
    } else if (tag == VelkaronFilePlugin::kCustomPropertiesTag) {
      // A second reader on the same stream, bounded by this section, so damaged properties cannot
      // read on into the next one.
      BinaryReader pr(in, end);
      s.custom = pr.properties("custom properties");
      if (pr.remaining() != 0)
        throw std::runtime_error(fmt::format("{} unread bytes after the custom properties", pr.remaining()));
    }
    // Sections of unknown tags are skipped: later versions may add some.
    r.seek(end, fmt::format("section '{}' at payload offset {}: cannot skip it", VelkaronFilePlugin::tagName(tag),
                            start).c_str());
  }
  if (!haveContent)
    throw std::runtime_error("the block has no content section");
  return s;
}

/// Reads the block whose payload lies in `in` from its current position up to `payloadEnd`.
std::unique_ptr<Data> readBlock(const BlockHeader& h, std::istream& in, std::streamoff payloadEnd,
                                Progress* progress) {
  Registry& r = registry();
  const Sections sections = splitPayload(in, payloadEnd);

  VelkaronFilePlugin* plugin = nullptr;
  std::unique_ptr<Data> item;
  // The last registered plug-in that returns an object wins. The loop stops as soon as there is an
  // item, so `plugin` is the one that created it and must also load it.
  for (auto it = r.plugins.rbegin(); it != r.plugins.rend() && !item; ++it) {
    item = (*it)->loadInstance(h.type, h.count);
    plugin = it->get();
  }
  if (!item)
    throw std::runtime_error(fmt::format("no file plug-in reads blocks of type {} (holding {} items)", h.type, h.count));

  {
    RegionStream content(in, sections.contentBegin, sections.contentSize);
    // Declared after `content` and so destroyed before it: the plug-in forgets the sections while
    // the stream still exists.
    SectionGuard guard{*plugin, &content};
    if (const int result = plugin->load(h.type, item.get(), content, progress); result != 0)
      throw std::runtime_error(fmt::format("the file plug-in could not read the block (code {})", result));
  }
  // Stands in when the block has no custom properties, so the plug-in gets a valid object either
  // way.
  Properties empty;
  Properties* custom = sections.custom ? sections.custom.get() : &empty;
  if (!plugin->loadCustomProperties(item.get(), custom))
    throw std::runtime_error("the file plug-in refused the stored custom properties");
  // The mark is read from the item's own properties, so this has to follow the loading of content
  // and custom properties. Without the mark the default false leaves the images alone.
  if (auto* set = dynamic_cast<SharedImageSet*>(item.get());
      set && set->properties().param<bool>(VelkaronFilePlugin::kStoredUpsideDownProperty, false))
    plugin->applyFlipToEnsureConsistency(item.get());
  return item;
}

// A negative `index` loads every block; otherwise only that one, counted from 0. `in` must be
// seekable, as payloads are skipped and revisited.
OwningDataList readFile(std::istream& in, int index, Progress* progress) {
  BinaryReader r(in, BinaryReader::streamEnd(in));
  const uint64_t size = r.remaining();
  char magic[8] = {};
  // A short file is compared as far as it goes. One that ends after "VELK" is reported as cut off,
  // as is an empty one, while a short file of another kind is reported as not a container.
  const uint64_t magicBytes = std::min<uint64_t>(size, 8);
  r.bytes(magic, magicBytes, "file header");
  if (std::memcmp(magic, VelkaronFile::kMagic, magicBytes) != 0)
    throw std::runtime_error("not a Velkaron container file (its first bytes are not \"VELKARON\")");
  if (size < VelkaronFile::kFileHeaderSize)
    throw std::runtime_error(
      fmt::format("the file is cut off: its header has {} of {} bytes", size, VelkaronFile::kFileHeaderSize));
  const uint32_t version = r.u32("file header");
  if (version != VelkaronFile::kVersion)
    throw std::runtime_error(fmt::format("unsupported format version {} (this build reads version {})", version,
                                         VelkaronFile::kVersion));
  const uint32_t blocks = r.u32("file header");
  // Catches an absurd count before the loop starts. With block headers of 32 bytes, 100 bytes
  // after the file header allow at most 3 blocks. The widening to 64 bits keeps the product from
  // wrapping.
  if (uint64_t(blocks) * VelkaronFile::kBlockHeaderSize > r.remaining())
    throw std::runtime_error(fmt::format(
      "the file is cut off or damaged: it announces {} block(s), more than the {} bytes after its header can hold",
      blocks, r.remaining()));
  if (index >= 0 && static_cast<uint32_t>(index) >= blocks)
    throw std::runtime_error(fmt::format("the file holds {} items, there is no item {}", blocks, index));

  OwningDataList result;
  ProgressSteps steps(progress, static_cast<int>(blocks), "Loading data");
  // One allowance for the whole file, so many blocks that are each within the limit cannot add up
  // past it.
  uint64_t expansionLeft = VelkaronFile::decompressedLimit(size);
  for (uint32_t b = 0; b < blocks; ++b) {
    // Taken before the header is read, so an error names where the block starts.
    const std::streamoff offset = r.position();
    try {
      const BlockHeader h = readBlockHeader(r, expansionLeft);
      // Unwanted blocks still have their headers checked and counted against the allowance; only
      // their payload is skipped. The walk goes on past the wanted block, so damaged later headers
      // and trailing bytes are found as well.
      if (index >= 0 && b != static_cast<uint32_t>(index)) {
        r.seek(r.position() + static_cast<std::streamoff>(h.stored), "cannot skip the block");
        continue;
      }
      if (h.flags & VelkaronFile::kFlagZstd) {
        const ByteBuffer payload = decompressPayload(r, h);
        // Views `payload` without copying it, so `payload` is declared first and outlives the
        // stream.
        ViewStream decompressed(payload);
        result.add(readBlock(h, decompressed, static_cast<std::streamoff>(payload.size()), progress));
      } else {
        // Read in place: the plug-in takes the pixels straight from the file.
        const std::streamoff payloadEnd = r.position() + static_cast<std::streamoff>(h.stored);
        result.add(readBlock(h, in, payloadEnd, progress));
        // End-of-file or failure bits left by reading the block would make the following seek and
        // reads fail.
        in.clear();
        // The plug-in may stop before the end of its content, and the custom properties may lie
        // before or after it, so the position is set explicitly for the next block.
        r.seek(payloadEnd, "cannot go past the block");
      }
    } catch (const std::exception& e) {
      throw std::runtime_error(fmt::format("block {} of {} at offset {}: {}", b + 1, blocks, offset, e.what()));
    }
    steps.step();
  }
  if (r.remaining() != 0)
    throw std::runtime_error(fmt::format("{} unexpected bytes after the last block", r.remaining()));
  return result;
}

// Adds the outermost part of the message, giving for instance "cannot read 'a.dat': block 2 of 3
// at offset 128: ...".
OwningDataList loadNamed(const std::string& name, std::istream& in, int index, Progress* progress) {
  try {
    return readFile(in, index, progress);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("cannot read '{}': {}", name, e.what()));
  }
}

}  // namespace

OwningDataList VelkaronFile::load(int index, Progress* progress) const {
  Registry& r = registry();
  // Held for the whole load, since the plug-ins are used until the last block is read.
  std::lock_guard lock(r.mutex);
  if (m_buffer) {
    ViewStream in(m_buffer->view());
    return loadNamed(m_name, in, index, progress);
  }
  try {
    // Has to pass before the path is opened: opening a FIFO, for one, could wait for a writer.
    InputFile::requireRegular(m_name);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(fmt::format("cannot read '{}': {}", m_name, e.what()));
  }
  std::ifstream in(m_name, std::ios::binary);
  if (!in)
    throw std::runtime_error(
      fmt::format("cannot read '{}': cannot open the file ({})", m_name, std::strerror(errno)));
  return loadNamed(m_name, in, index, progress);
}

// Reads from `data` and not from this object's file or buffer, and reports no progress. The bytes
// must stay valid during the call.
OwningDataList VelkaronFile::load(ByteBufferView data, int index) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  ViewStream in(data);
  return loadNamed("<memory>", in, index, nullptr);
}

}  // namespace Velkaron
