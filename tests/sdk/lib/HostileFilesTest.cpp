// Hand-made hostile files for the readers of the SDK library: each must end in one clear
// error (or, for inputs that are merely large, in a result) with memory bounded by the
// file's size and in bounded time. The files are built small, in the test.
#include "sdk/core/ByteBuffer.h"
#include "sdk/core/Log.h"
#include "sdk/lib/ImageSetIoAlgorithm.h"
#include "sdk/lib/Mesh.h"
#include "sdk/lib/MeshIO.h"
#include "sdk/lib/MetaImageReader.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TrackingSequenceIO.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/VelkaronFile.h"
#include "tests/support/ResourceBounds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Velkaron;
using ::testing::AllOf;
using ::testing::HasSubstr;
using Velkaron::Test::ResourceBounds;
namespace fs = std::filesystem;

namespace HostileFilesTest {

// Owns a scratch folder named after the process id, emptied on construction and deleted on
// destruction. Two instances alive in one process would share the path and delete each other's
// files, so a test holds one at a time.
class Folder {
public:
  Folder() {
    m_path = fs::temp_directory_path() / ("velkaron-hostile-" + std::to_string(::getpid()));
    fs::remove_all(m_path);
    fs::create_directories(m_path);
  }
  ~Folder() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    fs::remove_all(m_path, ec);
  }
  std::string path(const std::string& name) const { return (m_path / name).string(); }
  std::string write(const std::string& name, std::string_view bytes) const {
    // The temporary stream is closed at the end of the statement, so the bytes are on disk when
    // the path is returned. The explicit length keeps embedded zero bytes, and subfolders in the
    // name must exist already.
    std::ofstream(path(name), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path(name);
  }
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. A
  // reader therefore has to look at the file type before it opens the path.
  std::string fifo(const std::string& name) const {
    ::mkfifo(path(name).c_str(), 0600);
    return path(name);
  }
  /// A file of `bytes` bytes that takes no room on disk.
  std::string sparse(const std::string& name, uint64_t bytes) const {
    write(name, "");
    fs::resize_file(path(name), bytes);
    return path(name);
  }
  const fs::path& root() const { return m_path; }

private:
  fs::path m_path;
};

// Turns the outcome of work into text that a matcher can search. Success becomes a text of its
// own, so a missing error fails the match with a readable message; exceptions not derived from
// std::exception pass through.
std::string messageOf(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Follows links, and gives 0 for a FIFO, a device or a path that cannot be examined. As a budget
// for expectWithin, that grants such inputs nothing for their size.
uint64_t sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
}

// Appends the lowest byte first, whatever the byte order of the machine: 0xFD2FB528 becomes 28 B5
// 2F FD.
void appendU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void appendU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i)
    out += static_cast<char>((v >> (8 * i)) & 0xff);
}

/// A zstd frame without a recorded content size, made of `blocks` RLE blocks of 128 KiB
/// each: 4 bytes per block that expand 32768 times.
std::string expandingZstdFrame(int blocks) {
  std::string frame;
  appendU32(frame, 0xFD2FB528);  // magic
  frame += '\x00';               // no content size, no checksum, no dictionary, windowed
  frame += static_cast<char>(7 << 3);  // window 2^17: blocks of 128 KiB
  for (int b = 0; b < blocks; ++b) {
    // A block header has 24 bits: the size from bit 3 up, the type in bits 1 and 2 (1 is RLE), and
    // the last-block flag in bit 0. 131072 << 3 is 0x100000, so an inner block reads 0x100002 and
    // the last one 0x100003, written lowest byte first and followed by the byte to repeat.
    const uint32_t header = (uint32_t(128 << 10) << 3) | (1u << 1) | (b + 1 == blocks ? 1u : 0u);
    frame += static_cast<char>(header & 0xff);
    frame += static_cast<char>((header >> 8) & 0xff);
    frame += static_cast<char>((header >> 16) & 0xff);
    frame += 'x';
  }
  return frame;
}

/// A native file of one zstd block that declares `raw` bytes and holds `payload`.
std::string nativeFile(uint64_t raw, const std::string& payload) {
  std::string file = "VELKARON";
  appendU32(file, 1);
  appendU32(file, 1);
  appendU32(file, 1);  // block type: image set
  appendU32(file, 1);
  appendU32(file, 1);  // zstd
  appendU32(file, 0);
  // The stored size is the true one, while the raw size comes from the caller and may contradict
  // what the payload expands to.
  appendU64(file, payload.size());
  appendU64(file, raw);
  return file + payload;
}

// The CRC-32 that PNG chunks carry, computed bit by bit from the low end. 0 - (crc & 1) is a mask
// of ones when the low bit is set and zero otherwise, so the polynomial is applied without a
// branch.
uint32_t crc32Of(std::string_view bytes) {
  uint32_t crc = 0xffffffffu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k)
      crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// PNG stores its integers highest byte first, the reverse of the two helpers above: 13 becomes 00
// 00 00 0D.
void appendBigEndian(std::string& out, uint32_t v) {
  for (int i = 3; i >= 0; --i)
    out += static_cast<char>((v >> (8 * i)) & 0xff);
}

/// A PNG of `width` x `height` 8-bit RGBA pixels without pixel data: enough for a reader
/// to state the size, nothing to decode.
std::string pngHeader(uint32_t width, uint32_t height) {
  // The chunk type is kept together with the data because the CRC covers both, but not the length
  // in front of them.
  std::string chunk = "IHDR";
  appendBigEndian(chunk, width);
  appendBigEndian(chunk, height);
  chunk += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace
  std::string png = "\x89PNG\r\n\x1a\n";
  // The length counts the data alone: 4 bytes of width, 4 of height and 5 of format make 13,
  // without the 4 bytes of the type.
  appendBigEndian(png, 13);
  png += chunk;
  appendBigEndian(png, crc32Of(chunk));
  for (const char* empty : {"IDAT", "IEND"}) {  // the reader of the header stops at the data
    appendBigEndian(png, 0);
    png += empty;
    appendBigEndian(png, crc32Of(empty));
  }
  return png;
}

/// Every case of a reader: a name, the file it makes, and the error it must end in.
struct HostileCase {
  std::string name;
  std::function<std::string(const Folder&)> make;  ///< returns the path to read
  // A part of the expected message, not the whole, so that the temporary path need not be known
  // here.
  std::string error;
};

}  // namespace HostileFilesTest

using namespace HostileFilesTest;

TEST(HostileFiles, NativeFileCostsMemoryInProportionToItsSize) {
  const Folder folder;
  // 600 blocks of 128 KiB: a 2.4 KB frame of 75 MiB, declared as 64 GiB or in excess.
  const std::string bomb = expandingZstdFrame(600);
  // The first two cases hold the same frame and differ in the size declared. One claims far more
  // than a file this small may hold; the other claims 1 MiB, which the 75 MiB in the frame overrun
  // during decoding.
  const std::vector<HostileCase> cases = {
    {"block declaring 64 GiB", [&](const Folder& f) { return f.write("bomb.vkf", nativeFile(VelkaronFile::kMaxBlockSize, bomb)); },
     "more than the 1073741824 bytes left of what a file of this size may hold"},
    {"frame larger than the block", [&](const Folder& f) { return f.write("over.vkf", nativeFile(1 << 20, bomb)); },
     "does not hold the 1048576 bytes the block declares"},
    {"FIFO", [](const Folder& f) { return f.fifo("pipe.vkf"); }, "is a FIFO (named pipe), not a regular file"},
    {"device", [](const Folder&) { return std::string("/dev/zero"); }, "is a device, not a regular file"},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make(folder);
    // Measuring starts after the file is made, so the cost of building the input is not charged to
    // the reader.
    const ResourceBounds bounds;
    EXPECT_THAT(messageOf([&] { VelkaronFile(path).load(); }), HasSubstr(c.error));
    bounds.expectWithin(sizeOf(path));
  }
}

TEST(HostileFiles, NativeFileWritesLargeBlocksWithoutAssemblingThem) {
  const Folder folder;
  constexpr int kSide = 512;  // 128 MiB of floats in one frame
  auto set = std::make_unique<SharedImageSet>();
  auto image = std::make_unique<TypedImage<float>>(kSide, kSide, kSide / 4);
  for (size_t i = 0; i < image->valueCount(); ++i)
    image->pointer()[i] = static_cast<float>(i % 1000);
  set->add(std::make_shared<SharedImage>(std::move(image)));
  // 512 * 512 * 128 values of 4 bytes make 134217728 bytes, the 128 MiB that the memory limit
  // below is derived from.
  const uint64_t imageBytes = uint64_t(kSide) * kSide * (kSide / 4) * sizeof(float);

  for (const int level : {0, 1}) {
    SCOPED_TRACE(level ? "compressed" : "stored");
    VelkaronFile file(folder.path("large.vkf"));
    file.setCompressionOptions(level ? 1 : 0, level);
    // Created inside the loop and right before save(), so the image itself, allocated earlier,
    // does not count as growth.
    const ResourceBounds bounds;
    file.save({set.get()});
    // Assembling the block would take the image's size again (twice when compressed).
    EXPECT_LT(bounds.peakGrowth(), imageBytes / 4 + ResourceBounds::slackBytes());
    const OwningDataList loaded = VelkaronFile(folder.path("large.vkf")).load();
    ASSERT_EQ(loaded.size(), 1u);
    const auto* read = static_cast<const SharedImageSet*>(loaded[0]);
    // Comparing raw bytes demands that the floats come back bit for bit, both stored and
    // compressed.
    EXPECT_EQ(std::memcmp(read->mem(0)->data(), set->mem(0)->data(), imageBytes), 0);
  }
}

TEST(HostileFiles, NativeFileReadsLongTrackingAndManyAttributesInLinearTime) {
  // 400000 tracking samples stored in decreasing time, and one property with 200000
  // attributes: each sorted in or looked up one by one, they took minutes.
  constexpr int kSamples = 400000;
  constexpr int kAttributes = 200000;
  const Folder folder;
  auto set = std::make_unique<TrackedSharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::make_unique<TypedImage<uint8_t>>(2, 2)));
  std::vector<TrackingSequence::Sample> samples;
  for (int i = 0; i < kSamples; ++i) {
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    // The x translation records the order of insertion, so a sample can be recognised after
    // sorting. Sample 0 has time 400000 and sample 399999 has time 1.
    pose(0, 3) = i;
    samples.push_back({pose, double(kSamples - i), 1.0});
  }
  auto sequence = std::make_unique<TrackingSequence>("backwards");
  sequence->add(std::move(samples));
  set->addTracking(std::move(sequence));
  set->properties().setParam("labelled", 1);
  AttributeList attributes;
  for (int a = 0; a < kAttributes; ++a)
    attributes.emplace_back("a" + std::to_string(a), "v");
  set->properties().setParamAttributes("labelled", std::move(attributes));
  VelkaronFile(folder.path("long.vkf")).save({set.get()});

  // Saving is done by now, so the bounds cover the load alone.
  const ResourceBounds bounds;
  const OwningDataList loaded = VelkaronFile(folder.path("long.vkf")).load();
  bounds.expectWithin(sizeOf(folder.path("long.vkf")));
  ASSERT_EQ(loaded.size(), 1u);
  const auto* read = dynamic_cast<const TrackedSharedImageSet*>(loaded[0]);
  ASSERT_NE(read, nullptr);
  ASSERT_EQ(read->tracking(0)->size(), kSamples);
  // The latest time belongs to the first sample added, with x = 0, and time 1 to the last, with x
  // = 399999. Swapped values would mean that times and poses had come apart.
  EXPECT_DOUBLE_EQ(read->tracking(0)->matrixAt(kSamples)(0, 3), 0.0);
  EXPECT_DOUBLE_EQ(read->tracking(0)->matrixAt(1)(0, 3), kSamples - 1);
  EXPECT_EQ(read->properties().paramAttributes("labelled").size(), size_t(kAttributes));
  EXPECT_EQ(read->properties().paramAttribute("labelled", "a199999"), "v");
}

TEST(HostileFiles, MetaImageDataMustExistOnceAndInsideTheFolder) {
  const Folder folder;
  // Exactly one slice of 1024 x 1024 single-byte values. The header below asks for 512 of them,
  // which would be 512 MiB out of a file of 1 MiB.
  const std::string megabyte(1 << 20, '\x7f');
  const std::string header = "ObjectType = Image\nNDims = 3\nDimSize = 1024 1024 512\nElementType = MET_UCHAR\n";
  fs::create_directories(folder.root() / "inside");
  folder.write("outside.raw", megabyte);
  fs::create_symlink(folder.root() / "outside.raw", folder.root() / "inside" / "link.raw");
  folder.write("inside/real.raw", megabyte);
  // A hard link is a second name for the same file, so comparing names or resolving symbolic links
  // would not reveal the repetition.
  fs::create_hard_link(folder.root() / "inside" / "real.raw", folder.root() / "inside" / "hard.raw");
  const std::vector<HostileCase> cases = {
    {"one file for every slice",
     [&](const Folder& f) {
       f.write("a.raw", megabyte);
       std::string names;
       for (int i = 0; i < 512; ++i)
         names += "a.raw\n";
       return f.write("same.mhd", header + "ElementDataFile = LIST\n" + names);
     },
     "the data files 'a.raw' and 'a.raw' are the same file"},
    {"a hard link to an earlier slice",
     [&](const Folder& f) {
       return f.write("inside/hard.mhd",
                      "NDims = 3\nDimSize = 1024 1024 2\nElementType = MET_UCHAR\nElementDataFile = LIST\nreal.raw\nhard.raw\n");
     },
     "'real.raw' and 'hard.raw' are the same file"},
    {"a link out of the folder",
     [&](const Folder& f) {
       return f.write("inside/link.mhd", "NDims = 2\nDimSize = 1024 1024\nElementType = MET_UCHAR\nElementDataFile = link.raw\n");
     },
     "the data file 'link.raw' is a link to"},
    {"a FIFO as data file",
     [&](const Folder& f) {
       f.fifo("pipe.raw");
       return f.write("pipe.mhd", "NDims = 2\nDimSize = 4 4\nElementType = MET_UCHAR\nElementDataFile = pipe.raw\n");
     },
     "data file 'pipe.raw': it is a FIFO (named pipe), not a regular file"},
    {"a FIFO as header", [](const Folder& f) { return f.fifo("pipe.mha"); }, "it is a FIFO (named pipe)"},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make(folder);
    const ResourceBounds bounds;
    EXPECT_THAT(messageOf([&] { MetaImageReader::load(path); }), HasSubstr(c.error));
    // path names just the header, a few kilobytes at most, so two slices of 1 MiB are allowed on
    // top for data read before the refusal.
    bounds.expectWithin(sizeOf(path), 2 * megabyte.size());
  }
}

TEST(HostileFiles, TrackingFilesAreReadOnlyWhenRegularAndNotTooLarge) {
  const Folder folder;
  const std::vector<HostileCase> cases = {
    {"device", [](const Folder&) { return std::string("/dev/zero"); }, "/dev/zero is a device, not a regular file"},
    {"FIFO", [](const Folder& f) { return f.fifo("pipe.txt"); }, "pipe.txt is a FIFO (named pipe)"},
    {"folder", [](const Folder& f) {
       fs::create_directories(f.root() / "dir.txt");
       return f.path("dir.txt");
     },
     "dir.txt is a folder"},
    {"too large", [](const Folder& f) { return f.sparse("huge.txt", TrackingSequenceIO::kMaxFileBytes + 1); },
     "huge.txt is 268435457 bytes long, more than the 268435456 bytes read"},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make(folder);
    // The capture has to exist before the calls, since these readers report a refusal as a warning
    // and a return value instead of throwing.
    const Log::Capture log;
    const ResourceBounds bounds;
    TrackingSequence sequence;
    // The same path serves as pose file and as times file, so neither argument offers the reader a
    // usable input.
    EXPECT_FALSE(TrackingSequenceIO::loadText(path, path, sequence).opened);
    EXPECT_FALSE(TrackingSequenceIO::loadTimes(path).has_value());
    EXPECT_EQ(sequence.size(), 0);
    // Two warnings are expected, one from loadText and one from loadTimes.
    EXPECT_EQ(log.count(Log::Warning, "TrackingSequenceIO", c.error), 2u);
    // A budget of zero for the file: the refusal must come from its type or its size, before the
    // content is read. The sparse file is one byte over the limit, the smallest size that is
    // refused.
    bounds.expectWithin(0);
  }
}

TEST(HostileFiles, TrackingAndPoseFilesThrowForSpecialAndOversizedFiles) {
  const Folder folder;
  const std::vector<HostileCase> cases = {
    {"device", [](const Folder&) { return std::string("/dev/zero"); }, "'/dev/zero': is a device, not a regular file"},
    {"FIFO", [](const Folder& f) { return f.fifo("pipe.csv"); }, "pipe.csv': is a FIFO (named pipe)"},
    {"too large", [](const Folder& f) { return f.sparse("huge.csv", TrackingSequenceIO::kMaxFileBytes + 1); },
     "huge.csv': is 268435457 bytes long, more than the 268435456 bytes read"},
  };
  // Column names are required by load(), but the expected error concerns the file, so their
  // presence in it plays no part.
  const std::vector<std::string> columns = {"x", "y", "z", "rx", "ry", "rz"};
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make(folder);
    const ResourceBounds bounds;
    EXPECT_THAT(messageOf([&] { TrackingSequenceIO::loadSequence(path); }),
                AllOf(HasSubstr("Cannot open tracking file"), HasSubstr(c.error)));
    TrackingSequence sequence;
    EXPECT_THAT(messageOf([&] { TrackingSequenceIO::load(sequence, path, columns, "", "", 0, true, 1.0, false); }),
                AllOf(HasSubstr("Pose file"), HasSubstr(c.error)));
    // The sequence was passed in by reference, and a refused file must leave it empty.
    EXPECT_EQ(sequence.size(), 0);
    bounds.expectWithin(0);
  }
}

TEST(HostileFiles, ImageFoldersAreRefusedBeforeAnythingIsDecoded) {
  const Folder folder;
  // With 4 bytes per pixel, 20000 x 20000 takes about 1526 MiB and breaks the limit for one image.
  // 4096 x 4096 takes 64 MiB, which is within it, but 40 of those add up to 2560 MiB and break the
  // limit for the folder.
  const std::vector<HostileCase> cases = {
    {"one huge image", [](const Folder& f) {
       fs::create_directories(f.root() / "huge");
       f.write("huge/a.png", pngHeader(20000, 20000));
       return f.path("huge");
     },
     "a.png' states 20000 x 20000 pixels, beyond the 256 MiB an image may take"},
    {"many large images", [](const Folder& f) {
       fs::create_directories(f.root() / "many");
       for (int i = 0; i < 40; ++i)
         f.write("many/" + std::to_string(100 + i) + ".png", pngHeader(4096, 4096));
       return f.path("many");
     },
     "take 2560 MiB decoded, more than the 2048 MiB a folder is read into"},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make(folder);
    const Log::Capture log;
    const ResourceBounds bounds;
    ImageSetIoAlgorithm reader;
    reader.setLocation(path);
    reader.compute();
    // This reader does not throw: the failure shows in its status, and the reason in a single
    // logged error.
    EXPECT_EQ(reader.status(), Algorithm::Error);
    EXPECT_EQ(log.count(Log::Error, "ImageSetIoAlgorithm", c.error), 1u);
    bounds.expectWithin(0);
  }
}

TEST(HostileFiles, TrackingSamplesInDecreasingTimeAreSortedOnce) {
  const Folder folder;
  constexpr int kRecords = 400000;
  std::string poses, times;
  for (int i = 0; i < kRecords; ++i) {
    // A line holds a 4 x 4 matrix row by row, so the fourth number is the x translation and equals
    // the record's index.
    poses += "1 0 0 " + std::to_string(i) + " 0 1 0 0 0 0 1 0 0 0 0 1\n";
    times += std::to_string(kRecords - i) + "\n";
  }
  const std::string path = folder.write("backwards.txt", poses);
  // The name has to be the one timesPathFor() derives from the pose file; timesFromFile below
  // confirms that it was found.
  folder.write("backwards-TT.txt", times);
  const ResourceBounds bounds;
  TrackingSequence sequence;
  const auto result = TrackingSequenceIO::loadText(path, TrackingSequenceIO::timesPathFor(path), sequence);
  EXPECT_LE(bounds.processorSeconds(), ResourceBounds::slackSeconds());
  ASSERT_EQ(result.records, kRecords);
  EXPECT_TRUE(result.timesFromFile);
  // The latest time is that of the first record, at x = 0; the earliest the last one's.
  EXPECT_DOUBLE_EQ(sequence.matrixAt(kRecords)(0, 3), 0.0);
  EXPECT_DOUBLE_EQ(sequence.matrixAt(1)(0, 3), kRecords - 1);
  // Time 399999.5 lies halfway between record 1 at x = 1 and record 0 at x = 0. Interpolation
  // gives 0.5 if the two ended up as neighbours.
  EXPECT_DOUBLE_EQ(sequence.matrixAt(kRecords - 0.5)(0, 3), 0.5);
}

TEST(HostileFiles, MeshFilesAreReadOnlyWhenRegularAndFacesStayBounded) {
  const Folder folder;
  // The link has a harmless name and is itself no device, so the reader must judge the file it
  // leads to.
  fs::create_symlink("/dev/zero", folder.path("zero.obj"));
  // One face of ten million corners, 20 MB: collecting them before the first check took
  // 400 MB.
  std::string face = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf";
  // A corner takes two characters, a space and a digit, which makes 20 million for the loop.
  // Reserving them at once avoids repeated growth of the string.
  face.reserve(face.size() + 20'000'001);
  for (int k = 0; k < 10'000'000; ++k)
    face += k % 2 ? " 2" : " 3";
  // The face uses vertices 2 and 3, which exist, so the number of corners is what must stop the
  // reader. The lambda captures the text by reference to avoid another copy of 20 MB.
  const std::vector<HostileCase> cases = {
    {"FIFO", [](const Folder& f) { return f.fifo("pipe.obj"); }, "pipe.obj': it is a FIFO (named pipe)"},
    {"link to a device", [](const Folder& f) { return f.path("zero.obj"); }, "zero.obj': it is a device"},
    {"face of ten million corners", [&face](const Folder& f) { return f.write("face.obj", face); },
     "face.obj' line 4: a face has more than the 65536 corners read of one face"},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make(folder);
    const ResourceBounds bounds;
    EXPECT_THAT(messageOf([&] { MeshIO::readObj(path); }), HasSubstr(c.error));
    bounds.expectWithin(sizeOf(path));
  }
}
