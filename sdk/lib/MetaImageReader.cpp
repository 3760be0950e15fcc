#include "sdk/lib/MetaImageReader.h"

#include "sdk/core/write/InputFile.h"
#include "sdk/core/Log.h"
#include "sdk/core/ModuleLoader.h"
#include "sdk/core/Progress.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelMemory.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <fmt/format.h>
#include <libdeflate.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace Velkaron {

namespace detail {

/// Random access to the bytes of a file on disk or in memory. read() throws
/// std::runtime_error (without the file's name; the reader adds it).
class MetaImageSource {
public:
  virtual ~MetaImageSource() = default;
  virtual uint64_t size() const = 0;
  /// Reads exactly `count` bytes at `offset`; the caller keeps within size().
  virtual void read(uint64_t offset, void* out, size_t count) const = 0;
};

}  // namespace detail

namespace {

using detail::MetaImageSource;

constexpr const char* kCategory = "MetaImageReader";
constexpr size_t kHeaderChunk = size_t(64) << 10;
/// Sequence files keep thousands of per-frame keys in the header; beyond this it is not one.
constexpr uint64_t kMaxHeaderBytes = uint64_t(256) << 20;
/// Pixel data is read and inflated in pieces of this size (progress, cancellation).
constexpr size_t kDataChunk = size_t(16) << 20;
/// deflate never compresses better than about 1032:1; a stream claiming to hold more than
/// this many times its size is not a deflate stream, so nothing that large is allocated.
constexpr uint64_t kMaxDeflateRatio = 1032;

class FileSource final : public MetaImageSource {
public:
  explicit FileSource(const std::string& path) {
    // A FIFO would block the open until a writer comes, a device never ends: only regular
    // files are opened, and O_NONBLOCK keeps a path swapped for a FIFO since from blocking.
    if (const std::optional<std::string> problem = InputFile::problem(path))
      throw std::runtime_error("it " + *problem);
    m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (m_fd < 0)
      throw std::runtime_error(fmt::format("cannot open it ({})", std::strerror(errno)));
    struct stat st {};
    if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(m_fd);
      throw std::runtime_error("not a regular file");
    }
    m_size = static_cast<uint64_t>(st.st_size);
    m_identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }
  /// Device and inode: the same for every name of one file (links, hard links).
  std::pair<uint64_t, uint64_t> identity() const { return m_identity; }
  ~FileSource() override { ::close(m_fd); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  uint64_t size() const override { return m_size; }
  void read(uint64_t offset, void* out, size_t count) const override {
    auto* dest = static_cast<char*>(out);
    while (count > 0) {
      const ssize_t n = ::pread(m_fd, dest, std::min<size_t>(count, size_t(1) << 30), static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        throw std::runtime_error(fmt::format("reading failed ({})", std::strerror(errno)));
      if (n == 0)
        throw std::runtime_error("the file ended early (it changed while being read)");
      dest += n;
      offset += static_cast<uint64_t>(n);
      count -= static_cast<size_t>(n);
    }
  }

private:
  int m_fd = -1;
  uint64_t m_size = 0;
  std::pair<uint64_t, uint64_t> m_identity;
};

class MemorySource final : public MetaImageSource {
public:
  explicit MemorySource(std::string_view bytes) : m_bytes(bytes) {}
  uint64_t size() const override { return m_bytes.size(); }
  void read(uint64_t offset, void* out, size_t count) const override {
    std::memcpy(out, m_bytes.data() + offset, count);
  }
  std::string_view bytes() const { return m_bytes; }

private:
  std::string_view m_bytes;
};

/// The header of a file on disk: everything up to and including the "ElementDataFile" line
/// (and, for a file list, the names after it). Reads no more than it needs, in pieces.
std::string readHeaderText(const MetaImageSource& source) {
  std::string text;
  size_t scan = 0;
  bool readAll = false;
  while (text.size() < source.size()) {
    if (text.size() >= kMaxHeaderBytes)
      throw std::runtime_error(fmt::format("no 'ElementDataFile' line within the first {} MiB: not a MetaImage file",
                                           kMaxHeaderBytes >> 20));
    const size_t old = text.size();
    const size_t count = static_cast<size_t>(std::min<uint64_t>(kHeaderChunk, source.size() - old));
    text.resize(old + count);
    source.read(old, text.data() + old, count);
    if (readAll)
      continue;
    const bool atEnd = text.size() == source.size();
    while (true) {
      const size_t newline = text.find('\n', scan);
      if (newline == std::string::npos && !atEnd)
        break;
      const size_t end = newline == std::string::npos ? text.size() : newline;
      const std::string_view line(text.data() + scan, end - scan);
      if (MetaImageHeader::keyOf(line) == "ElementDataFile") {
        if (MetaImageHeader::namesFileList(line.substr(line.find('=') + 1))) {
          readAll = true;
          break;
        }
        text.resize(newline == std::string::npos ? text.size() : newline + 1);
        return text;
      }
      if (newline == std::string::npos)
        break;
      scan = newline + 1;
    }
  }
  return text;
}

void swapBytes(void* data, uint64_t bytes, size_t typeSize) {
  auto* p = static_cast<unsigned char*>(data);
  if (typeSize < 2)
    return;
  for (uint64_t i = 0; i + typeSize <= bytes; i += typeSize)
    std::reverse(p + i, p + i + typeSize);
}

/// Reports the share of the pixel data read so far and stops when the work is canceled.
class DataProgress {
public:
  DataProgress(Progress* progress, const std::string& name, uint64_t total) : m_total(total) {
    if (progress)
      m_task = progress->addTask(100, "Reading " + name);
  }
  void update(uint64_t done) {
    if (!m_task)
      return;
    if (m_task->wasCanceled())
      throw std::runtime_error("reading was canceled");
    m_task->setProgress(m_total ? static_cast<int>(done * 100 / m_total) : 100);
  }

private:
  std::unique_ptr<ProgressTask> m_task;
  uint64_t m_total;
};

/// Where one piece of pixel data lies: `source` from `start` on, `what` naming it in errors.
struct Piece {
  const MetaImageSource* source;
  uint64_t base;  ///< where the data would start without "HeaderSize"
  std::string what;
};

/// Start of the stored data in a piece of `stored` bytes (0 when not known), after the
/// header's "HeaderSize" rule.
uint64_t dataStart(const Piece& piece, long long headerSize, uint64_t stored) {
  const uint64_t size = piece.source->size();
  if (piece.base > size)
    throw std::runtime_error(fmt::format("{}: the data would start beyond the end of the file", piece.what));
  if (headerSize == -1) {
    if (stored > size - piece.base)
      throw std::runtime_error(fmt::format("{} is truncated: {} bytes of data expected, {} present", piece.what, stored,
                                           size - piece.base));
    return stored ? size - stored : piece.base;
  }
  if (static_cast<uint64_t>(headerSize) > size - piece.base)
    throw std::runtime_error(
        fmt::format("{}: HeaderSize {} reaches beyond the end of the file ({} bytes)", piece.what, headerSize, size));
  return piece.base + static_cast<uint64_t>(headerSize);
}

/// Start of `bytes` bytes of raw data in the piece; throws when they are not all there.
uint64_t rawStart(const Piece& piece, long long headerSize, uint64_t bytes) {
  const uint64_t start = dataStart(piece, headerSize, bytes);
  const uint64_t available = piece.source->size() - start;
  if (available < bytes)
    throw std::runtime_error(fmt::format("{} is truncated: the image needs {} bytes of pixel data, {} are present",
                                         piece.what, bytes, available));
  return start;
}

struct CompressedRange {
  uint64_t start;
  uint64_t stored;
};

/// Where the compressed stream of an image of `bytes` bytes lies in the piece; throws when
/// it cannot be there or cannot hold that much.
CompressedRange compressedRange(const Piece& piece, long long headerSize, std::optional<uint64_t> compressedSize,
                                uint64_t bytes) {
  const uint64_t start = dataStart(piece, headerSize, compressedSize.value_or(0));
  const uint64_t available = piece.source->size() - start;
  if (compressedSize && *compressedSize > available)
    throw std::runtime_error(fmt::format("{} is truncated: CompressedDataSize is {} bytes, {} are present", piece.what,
                                         *compressedSize, available));
  const uint64_t stored = compressedSize.value_or(available);
  if (stored == 0)
    throw std::runtime_error(fmt::format("{}: no compressed data", piece.what));
  if (bytes / kMaxDeflateRatio > stored)
    throw std::runtime_error(fmt::format("{}: {} compressed bytes cannot hold the {} bytes the image needs",
                                         piece.what, stored, bytes));
  return {start, stored};
}

/// A separate data file holds exactly what its header describes (after "HeaderSize"): one
/// longer or shorter is the usual sign of a header and a data file from two different writes
/// (a pair replaced half-way), and read as it is it would give pixels of neither. `stored` is
/// the size of the data in the file, unknown for a compressed stream without
/// "CompressedDataSize" (whose inflated size is checked instead); with "HeaderSize = -1" the
/// data is the end of a file that may hold more.
void checkDataFileSize(const Piece& piece, long long headerSize, std::optional<uint64_t> stored) {
  if (headerSize == -1 || !stored)
    return;
  const uint64_t size = piece.source->size();
  const uint64_t skipped = static_cast<uint64_t>(headerSize);
  if (size >= skipped && size - skipped == *stored)
    return;
  throw std::runtime_error(fmt::format("{} holds {} bytes where the header describes {}; the header and its data file "
                                       "do not belong together",
                                       piece.what, size, skipped + *stored));
}

void readRaw(const Piece& piece, long long headerSize, unsigned char* dest, uint64_t bytes, DataProgress& progress,
             uint64_t& done) {
  const uint64_t start = rawStart(piece, headerSize, bytes);
  for (uint64_t offset = 0; offset < bytes;) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(kDataChunk, bytes - offset));
    piece.source->read(start + offset, dest + offset, count);
    offset += count;
    done += count;
    progress.update(done);
  }
}

/// Images up to this size are inflated in one call (larger ones in pieces, with progress).
constexpr uint64_t kWholeInflateLimit = uint64_t(64) << 20;

// libdeflate is opened on the first compressed image, not at the start of every process.
#define LIBDEFLATE(name) VELKARON_LIBRARY_FUNCTION("libdeflate.so.0", name)

/// Inflates a whole zlib stream in one call through libdeflate, about twice as fast as zlib's
/// inflate in pieces. False when the stream is not a zlib stream (gzip) or does not give
/// exactly `bytes` bytes: the piecewise reading then reads it again and says what is wrong.
bool inflateWhole(const Piece& piece, uint64_t start, uint64_t stored, unsigned char* dest, uint64_t bytes) {
  if (stored > kWholeInflateLimit || bytes > kWholeInflateLimit)
    return false;
  const size_t size = static_cast<size_t>(stored);
  struct Buffer {
    std::byte* data;
    size_t size;
    ~Buffer() { PixelMemory::release(data, size); }
  } buffer{PixelMemory::allocate(size, false), size};
  piece.source->read(start, buffer.data, size);
  const auto* header = reinterpret_cast<const unsigned char*>(buffer.data);
  // A zlib stream starts with the method deflate and a check of its first two bytes.
  if (size < 2 || (header[0] & 0x0f) != 8 || ((header[0] << 8) | header[1]) % 31 != 0)
    return false;
  libdeflate_decompressor* decompressor = LIBDEFLATE(libdeflate_alloc_decompressor)();
  if (!decompressor)
    throw std::bad_alloc();
  size_t read = 0, written = 0;
  const libdeflate_result result = LIBDEFLATE(libdeflate_zlib_decompress_ex)(
      decompressor, buffer.data, size, dest, static_cast<size_t>(bytes), &read, &written);
  LIBDEFLATE(libdeflate_free_decompressor)(decompressor);
  return result == LIBDEFLATE_SUCCESS && written == bytes;
}

void readCompressed(const Piece& piece, long long headerSize, std::optional<uint64_t> compressedSize,
                    unsigned char* dest, uint64_t bytes, DataProgress& progress, uint64_t& done) {
  const auto [start, stored] = compressedRange(piece, headerSize, compressedSize, bytes);
  if (inflateWhole(piece, start, stored, dest, bytes)) {
    done += bytes;
    progress.update(done);
    return;
  }

  z_stream zs{};
  if (inflateInit2(&zs, 15 + 32) != Z_OK)  // 32: accept zlib and gzip streams
    throw std::runtime_error("cannot start zlib");
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};

  std::vector<unsigned char> input(static_cast<size_t>(std::min<uint64_t>(kDataChunk, stored)));
  uint64_t consumed = 0;  // compressed bytes handed to zlib
  uint64_t produced = 0;
  const auto corrupt = [&](int code) {
    return std::runtime_error(fmt::format("{}: the compressed data is damaged (zlib: {})", piece.what,
                                          zs.msg ? zs.msg : std::to_string(code)));
  };
  const auto endsEarly = [&] {
    return std::runtime_error(fmt::format("{} is truncated: the compressed data ends after {} of the {} bytes the "
                                          "image needs",
                                          piece.what, produced, bytes));
  };
  while (true) {
    if (zs.avail_in == 0 && consumed < stored) {
      const size_t count = static_cast<size_t>(std::min<uint64_t>(input.size(), stored - consumed));
      piece.source->read(start + consumed, input.data(), count);
      zs.next_in = input.data();
      zs.avail_in = static_cast<uInt>(count);
      consumed += count;
    }
    const bool inputLeft = zs.avail_in > 0;
    if (produced == bytes) {
      // The image is full: the stream must end here, with nothing more in it.
      unsigned char extra = 0;
      zs.next_out = &extra;
      zs.avail_out = 1;
      const int result = inflate(&zs, Z_NO_FLUSH);
      if (zs.avail_out == 0)
        throw std::runtime_error(fmt::format("{}: the compressed data holds more than the {} bytes DimSize, "
                                             "ElementType and ElementNumberOfChannels describe",
                                             piece.what, bytes));
      if (result == Z_STREAM_END)
        return;
      if (result == Z_OK)
        continue;
      if (result == Z_BUF_ERROR && !inputLeft)
        throw std::runtime_error(fmt::format("{} is truncated: the compressed stream does not end", piece.what));
      throw corrupt(result);
    }
    zs.next_out = dest + produced;
    zs.avail_out = static_cast<uInt>(std::min<uint64_t>(bytes - produced, UINT_MAX));
    const uInt before = zs.avail_out;
    const int result = inflate(&zs, Z_NO_FLUSH);
    produced += before - zs.avail_out;
    done += before - zs.avail_out;
    progress.update(done);
    if (result == Z_STREAM_END) {
      if (produced < bytes)
        throw endsEarly();
      return;
    }
    if (result == Z_BUF_ERROR && !inputLeft)
      throw endsEarly();
    if (result != Z_OK && result != Z_BUF_ERROR)
      throw corrupt(result);
  }
}

bool isInside(const fs::path& folder, const fs::path& path) {
  auto part = path.begin();
  for (const fs::path& step : folder) {
    if (part == path.end() || *part != step)
      return false;
    ++part;
  }
  return part != path.end();
}

/// The path of a separate data file, which must stay in the header's folder or below it,
/// also once symbolic links in its name are followed.
std::string resolveDataFile(const fs::path& headerFolder, const std::string& name) {
  const fs::path relative(name);
  if (relative.is_absolute())
    throw std::runtime_error(fmt::format(
        "the data file '{}' is named by an absolute path; only names relative to the header's folder are read", name));
  for (const fs::path& part : relative)
    if (part == "..")
      throw std::runtime_error(fmt::format("the data file '{}' lies outside the header's folder", name));
  const fs::path path = headerFolder / relative;
  std::error_code error;
  const fs::path resolved = fs::canonical(path, error);
  if (error)
    return path.string();  // opening it reports why it cannot be read
  const fs::path folder = fs::canonical(headerFolder.empty() ? fs::path(".") : headerFolder, error);
  if (error || !isInside(folder, resolved))
    throw std::runtime_error(
        fmt::format("the data file '{}' is a link to '{}', outside the header's folder", name, resolved.string()));
  return resolved.string();
}

/// Refuses a data file that serves two slices: each slice's pixels must be data of their
/// own, or a small file named many times would describe a huge image.
class DistinctFiles {
public:
  void add(const std::pair<uint64_t, uint64_t>& identity, const std::string& name) {
    const auto [it, added] = m_names.emplace(identity, name);
    if (!added)
      throw std::runtime_error(fmt::format("the data files '{}' and '{}' are the same file; every slice needs data "
                                           "of its own",
                                           it->second, name));
  }

private:
  std::map<std::pair<uint64_t, uint64_t>, std::string> m_names;
};

}  // namespace

// -- MetaImageReader -----------------------------------------------------------------------

MetaImageReader::MetaImageReader(std::string path) : m_name(std::move(path)) {}

MetaImageReader MetaImageReader::fromMemory(std::string_view bytes, std::string name) {
  MetaImageReader reader;
  reader.m_name = std::move(name);
  reader.m_inMemory = true;
  reader.m_source = std::make_unique<MemorySource>(bytes);
  return reader;
}

MetaImageReader::MetaImageReader(MetaImageReader&&) noexcept = default;
MetaImageReader& MetaImageReader::operator=(MetaImageReader&&) noexcept = default;
MetaImageReader::~MetaImageReader() = default;

void MetaImageReader::fail(const std::string& problem) const {
  std::string_view text = problem;
  if (text.starts_with("MetaImage "))
    text.remove_prefix(10);
  throw std::runtime_error(fmt::format("MetaImage file '{}': {}", m_name, text));
}

const MetaImageHeader& MetaImageReader::header() {
  if (m_header)
    return *m_header;
  try {
    if (!m_source) {
      m_setHold = InputFile::holdSet(m_name);
      m_source = std::make_unique<FileSource>(m_name);
    }
    if (m_inMemory)
      m_header = MetaImageHeader::parse(static_cast<const MemorySource&>(*m_source).bytes());
    else
      m_header = MetaImageHeader::parse(readHeaderText(*m_source));
  } catch (const std::runtime_error& e) {
    m_source.reset();
    m_setHold.reset();
    fail(e.what());
  }
  if (const std::string& ignored = m_header->ignoredKeysWarning(); m_warnsOfIgnoredKeys && !ignored.empty())
    Log::warning(kCategory, fmt::format("MetaImage file '{}': {}", m_name, ignored));
  return *m_header;
}

ImageDescriptor MetaImageReader::descriptor() {
  const MetaImageHeader& h = header();
  ImageDescriptor d(h.elementType(), h.dimSize(), h.channels());
  d.setSpacing(h.spacing(), h.hasSpacing());
  return d;
}

std::unique_ptr<SharedImage> MetaImageReader::readImage(Progress* progress) {
  // The header and its data files are read under one hold of their set: a header read under an
  // earlier one is read again.
  if (!m_inMemory && !m_setHold) {
    m_header.reset();
    m_source.reset();
  }
  struct LetGo {
    std::optional<InputFile::SetHold>& hold;
    ~LetGo() { hold.reset(); }
  } letGo{m_setHold};
  const MetaImageHeader& h = header();
  const ImageDescriptor layout = descriptor();
  try {
    if (!h.binaryData())
      throw std::runtime_error("text pixel data (BinaryData = False) is not read; only binary data is");
    using Kind = MetaImageHeader::DataFile::Kind;
    const MetaImageHeader::DataFile& dataFile = h.dataFile();
    if (m_inMemory && dataFile.kind != Kind::Local)
      throw std::runtime_error("the pixel data is in a separate file, which a file held in memory cannot name");
    if (h.compressed() && (dataFile.kind == Kind::List || dataFile.kind == Kind::Pattern))
      throw std::runtime_error("compressed pixel data in a list of files is not read");

    // Each piece is opened and checked before anything is allocated, and opened again to be
    // read: a list may name more files than a process may keep open.
    const fs::path folder = fs::path(m_name).parent_path();
    const size_t pieceCount = dataFile.kind == Kind::Local ? 1 : dataFile.fileCount();
    const uint64_t pieceBytes = h.dataSize() / pieceCount;
    DistinctFiles distinct;
    const auto withPiece = [&](size_t i, const auto& work) {
      if (dataFile.kind == Kind::Local)
        return work(Piece{m_source.get(), h.dataOffset(), "the pixel data"}, nullptr);
      const std::string name = dataFile.fileName(i);
      const std::string path = resolveDataFile(folder, name);
      std::unique_ptr<FileSource> file;
      try {
        file = std::make_unique<FileSource>(path);
      } catch (const std::runtime_error& e) {
        throw std::runtime_error(fmt::format("data file '{}': {}", name, e.what()));
      }
      return work(Piece{file.get(), 0, fmt::format("data file '{}'", name)}, file.get());
    };
    for (size_t i = 0; i < pieceCount; ++i)
      withPiece(i, [&](const Piece& piece, const FileSource* file) {
        if (file) {
          distinct.add(file->identity(), dataFile.fileName(i));
          checkDataFileSize(piece, h.headerSize(), h.compressed() ? h.compressedDataSize() : pieceBytes);
        }
        if (h.compressed())
          compressedRange(piece, h.headerSize(), h.compressedDataSize(), h.dataSize());
        else
          rawStart(piece, h.headerSize(), pieceBytes);
      });

    std::unique_ptr<MemImage> pixels;
    try {
      pixels = MemImage::create(layout, MemImage::Initial::Undefined);
    } catch (const std::bad_alloc&) {
      throw std::runtime_error(fmt::format("not enough memory for the image ({} bytes)", h.dataSize()));
    }
    auto* dest = static_cast<unsigned char*>(pixels->data());
    DataProgress reporter(progress, fs::path(m_name).filename().string(), h.dataSize());
    uint64_t done = 0;
    for (size_t i = 0; i < pieceCount; ++i)
      withPiece(i, [&](const Piece& piece, const FileSource*) {
        if (h.compressed())
          readCompressed(piece, h.headerSize(), h.compressedDataSize(), dest, h.dataSize(), reporter, done);
        else
          readRaw(piece, h.headerSize(), dest + i * pieceBytes, pieceBytes, reporter, done);
      });
    if (h.byteOrderMSB() != (std::endian::native == std::endian::big))
      swapBytes(dest, h.dataSize(), layout.typeSize());

    auto image = std::make_unique<SharedImage>(std::move(pixels));
    image->setMatrix(h.imageToWorld());
    return image;
  } catch (const std::runtime_error& e) {
    fail(e.what());
  }
}

std::unique_ptr<SharedImageSet> MetaImageReader::read(Progress* progress) {
  auto set = std::make_unique<SharedImageSet>();
  readInto(*set, progress);
  set->setName(fs::path(m_name).stem().string());
  return set;
}

void MetaImageReader::readInto(SharedImageSet& set, Progress* progress) {
  set.add(readImage(progress));
  // The modality is the one header key that says what kind of data the set holds.
  if (const auto* modality = header().find("Modality")) {
    if (modality->value == "MET_MOD_US")
      set.setModality(Data::Modality::Ultrasound);
    else if (modality->value == "MET_MOD_CT")
      set.setModality(Data::Modality::CT);
    else if (modality->value == "MET_MOD_MR")
      set.setModality(Data::Modality::MRI);
  }
}

std::unique_ptr<SharedImageSet> MetaImageReader::load(const std::string& path, Progress* progress) {
  return MetaImageReader(path).read(progress);
}

}  // namespace Velkaron
