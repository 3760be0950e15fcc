/*
 * Turns one image and its pose into a MetaImage header and pixel data, written through an
 * AtomicFileSet. The overload given a file set keeps its address in m_files, the one given an
 * image set picks the frame and keeps its modality in m_modality, and both end in the overload for
 * a single image, which reads these members. That one checks extension, pose, data file name and a
 * trial header before it compresses or writes anything. Since the overloads pass state through
 * members, one writer must not run two writes at the same time.
 */
#include "sdk/lib/MetaImageWriter.h"

#include "sdk/core/AsciiText.h"
#include "sdk/core/write/AtomicFileSet.h"
#include "sdk/core/write/AtomicFileWriter.h"
#include "sdk/core/NumberText.h"
#include "sdk/core/Progress.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/MetaImageHeader.h"
#include "sdk/lib/SharedImageSet.h"

#include <fmt/format.h>
#include <zlib.h>

#include <Eigen/LU>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <filesystem>
#include <type_traits>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace Velkaron {

namespace {

// 16 MiB, the most handed to zlib or to a file in one step. It keeps the count within zlib's uInt
// fields and lets progress move between steps.
constexpr size_t kChunk = size_t(16) << 20;

std::string lowerExtension(const std::string& path) {
  return AsciiText::lower(fs::path(path).extension().string());
}

/// `name` with its control bytes written as escapes ("\n", "\x7F"), for a message on one line.
std::string withEscapes(const std::string& name) {
  std::string shown;
  for (const char c : name) {
    // As a signed char, a byte of 0x80 or more would be negative and pass the test for control
    // bytes, so UTF-8 names would come out as escapes.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n')
      shown += "\\n";
    else if (c == '\r')
      shown += "\\r";
    else if (c == '\t')
      shown += "\\t";
    else if (byte < 0x20 || byte == 0x7f)
      shown += fmt::format("\\x{:02X}", byte);
    else
      shown += c;
  }
  return shown;
}

// `count` may be below the vector's size: a 2D image passes vectors of three values and writes the
// first two.
template <typename Vector>
std::string joined(const Vector& values, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i)
      text += ' ';
    if constexpr (std::is_integral_v<std::decay_t<decltype(values[i])>>)
      text += NumberText::format(static_cast<long long>(values[i]));
    else  // adding 0.0 turns -0 into 0: rotations written as "-0" confuse readers of the header
      text += NumberText::format(values[i] + 0.0);
  }
  return text;
}

/// The orientation code other tools expect beside TransformMatrix: per voxel axis the
/// letter of the world axis it mostly follows ("RAI" for the identity); "???" when two
/// voxel axes follow the same world axis.
std::string anatomicalOrientation(const Eigen::Matrix3d& direction, int nDims) {
  static constexpr char kPositive[] = {'R', 'A', 'I'};
  static constexpr char kNegative[] = {'L', 'P', 'S'};
  std::string code;
  std::vector<bool> used(3, false);
  for (int axis = 0; axis < nDims; ++axis) {
    Eigen::Index world = 0;
    // The largest absolute component wins, among x and y alone for a 2D image. A column (0.1,
    // -0.9, 0.2) picks world axis 1 and, being negative there, gives 'P'.
    direction.col(axis).head(nDims).cwiseAbs().maxCoeff(&world);
    if (used[static_cast<size_t>(world)])
      return std::string(static_cast<size_t>(nDims), '?');
    used[static_cast<size_t>(world)] = true;
    code += direction(world, axis) >= 0 ? kPositive[world] : kNegative[world];
  }
  return code;
}

// Returns the whole stream in memory, because the header must state its size and, in an ".mha"
// file, comes before it.
std::vector<unsigned char> deflateAll(const unsigned char* data, uint64_t bytes, int level, ProgressTask* task) {
  z_stream zs{};
  if (deflateInit(&zs, level) != Z_OK)
    throw std::runtime_error("cannot start zlib");
  // Frees zlib's state on every way out, also when growing `out` throws.
  struct End {
    z_stream* zs;
    ~End() { deflateEnd(zs); }
  } end{&zs};
  std::vector<unsigned char> out;
  uint64_t consumed = 0;
  int result = Z_OK;
  while (result != Z_STREAM_END) {
    // New input is given only once zlib has used up the last piece. Compression accounts for the
    // first 90 of the task's 100 steps.
    if (zs.avail_in == 0 && consumed < bytes) {
      const size_t count = static_cast<size_t>(std::min<uint64_t>(kChunk, bytes - consumed));
      zs.next_in = const_cast<unsigned char*>(data + consumed);
      zs.avail_in = static_cast<uInt>(count);
      consumed += count;
      if (task)
        task->setProgress(static_cast<int>(consumed * 90 / std::max<uint64_t>(bytes, 1)));
    }
    // The vector may move when it grows, so the output pointer is set anew in each round. If zlib
    // leaves 1 MiB of the 4 MiB unused, the resize after the call cuts `out` back to old + 3 MiB.
    const size_t old = out.size();
    out.resize(old + kChunk / 4);
    zs.next_out = out.data() + old;
    zs.avail_out = static_cast<uInt>(kChunk / 4);
    // Once the last piece is handed in, `consumed` stays equal to `bytes`, so Z_FINISH is repeated
    // until the stream ends, as zlib requires. With no bytes at all, the first call already
    // finishes an empty stream.
    result = deflate(&zs, consumed == bytes ? Z_FINISH : Z_NO_FLUSH);
    out.resize(out.size() - zs.avail_out);
    // Z_BUF_ERROR only says that this call could make no progress; the next round offers fresh
    // output space.
    if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
      throw std::runtime_error(fmt::format("compression failed (zlib: {})", zs.msg ? zs.msg : std::to_string(result)));
  }
  return out;
}

}  // namespace

MetaImageWriter::MetaImageWriter(std::string path) : m_path(std::move(path)) {}

void MetaImageWriter::setCompression(bool compress, int level) {
  m_compress = compress;
  m_level = std::clamp(level, 1, 9);
}

std::string MetaImageWriter::dataFilePath() const {
  if (lowerExtension(m_path) != ".mhd")
    return {};
  return fs::path(m_path).replace_extension(m_compress ? ".zraw" : ".raw").string();
}

// Asks the parser itself instead of repeating its rules, so the answer follows any change in how
// names are read.
std::optional<std::string> MetaImageWriter::dataFileNameProblem() const {
  const std::string dataFile = dataFilePath();
  if (dataFile.empty())
    return std::nullopt;
  const std::string name = fs::path(dataFile).filename().string();
  // Read back as the reader reads it: the smallest header that names it.
  std::optional<std::string> readAs;
  try {
    const MetaImageHeader header = MetaImageHeader::parse(
        fmt::format("NDims = 3\nDimSize = 1 1 1\nElementType = MET_UCHAR\nElementDataFile = {}\n", name));
    if (header.dataFile().kind == MetaImageHeader::DataFile::Kind::File)
      readAs = header.dataFile().name;
  } catch (const std::runtime_error&) {
    // read as no one file: said below
  }
  // An empty `readAs` (the parse failed or found something other than one file) never equals a
  // name.
  if (readAs == name)
    return std::nullopt;
  if (name.find_first_of("\n\r") != std::string::npos)
    return fmt::format("its name holds a line break ('{}'), which would end the header's ElementDataFile line: a "
                       "MetaImage reader would look for '{}'; give the header a name without one",
                       withEscapes(name), withEscapes(readAs.value_or("")));
  if (readAs)
    return fmt::format("a MetaImage reader would read its name from the header as '{}'; give the header a name it "
                       "reads back",
                       withEscapes(*readAs));
  return "a MetaImage reader would not read its name from the header as one file (\"LIST\" or a numbered pattern "
         "names several); give the header another name";
}

void MetaImageWriter::write(const SharedImageSet& set, AtomicFileSet& files, int index, Progress* progress) {
  m_files = &files;
  try {
    write(set, index, progress);
  } catch (...) {
    // A pointer left behind would send a later write without a set into this caller's files, which
    // may be gone by then.
    m_files = nullptr;
    throw;
  }
  m_files = nullptr;
}

void MetaImageWriter::write(const SharedImageSet& set, int index, Progress* progress) {
  const MemImage* image = set.mem(index);
  if (!image)
    throw std::invalid_argument(
        fmt::format("MetaImage file '{}': the image set has no frame {} ({} frames)", m_path, index, set.size()));
  // MetaImage names the modalities it knows: ultrasound, CT and MR.
  switch (set.modality()) {
    case Data::Modality::Ultrasound:
      m_modality = "MET_MOD_US";
      break;
    case Data::Modality::CT:
      m_modality = "MET_MOD_CT";
      break;
    case Data::Modality::MRI:
      m_modality = "MET_MOD_MR";
      break;
    // Any other modality leaves the "Modality" line out of the header.
    default:
      m_modality.clear();
  }
  try {
    write(*image, set.matrix(index), progress);
  } catch (...) {
    m_modality.clear();
    throw;
  }
  // Cleared so that a later write of a bare image does not carry this set's modality.
  m_modality.clear();
}

void MetaImageWriter::write(const MemImage& image, const Eigen::Matrix4d& imageToWorld, Progress* progress) {
  const std::string extension = lowerExtension(m_path);
  if (extension != ".mha" && extension != ".mhd")
    throw std::runtime_error(fmt::format("MetaImage file '{}': the name must end in .mha or .mhd", m_path));
  const Eigen::Matrix3d direction = imageToWorld.block<3, 3>(0, 0);
  // Written as "not greater" so that a determinant that comes out as NaN is refused too.
  if (!imageToWorld.allFinite() || !(std::abs(direction.determinant()) > 1e-12))
    throw std::invalid_argument(
        fmt::format("MetaImage file '{}': the image's pose is not finite or its rotation is singular", m_path));

  const ImageDescriptor& d = image.descriptor();
  const Eigen::Vector3d spacing = d.spacing();
  // Two dimensions are used only if dropping the third row and column loses nothing. The tests are
  // exact: a slice at z = 5, or tilted ever so slightly, is written with NDims = 3 and a depth of
  // 1.
  const bool planar = d.slices() == 1 && spacing.z() == 1.0 && imageToWorld(2, 3) == 0.0 && direction(2, 0) == 0.0 &&
                      direction(2, 1) == 0.0 && direction(0, 2) == 0.0 && direction(1, 2) == 0.0 &&
                      direction(2, 2) == 1.0;
  const int n = planar ? 2 : 3;
  // The centre in voxel steps from the first voxel's centre: 4 voxels give 1.5. With spacing 2, no
  // rotation and the pose at the origin, the offset is 0 - 1.5 * 2 = -3.
  const Eigen::Vector3d centre = (d.dimensions().cast<double>() - Eigen::Vector3d::Ones()) / 2.0;
  const Eigen::Vector3d offset = imageToWorld.block<3, 1>(0, 3) - direction * centre.cwiseProduct(spacing);
  // The file lists the direction of voxel axis 0 first: the columns of the matrix.
  std::vector<double> transform;
  // A quarter turn about z, with columns (0, 1, 0), (-1, 0, 0) and (0, 0, 1), is listed as "0 1 0
  // -1 0 0 0 0 1".
  for (int axis = 0; axis < n; ++axis)
    for (int world = 0; world < n; ++world)
      transform.push_back(direction(world, axis));

  const std::string dataFile = dataFilePath();
  if (const std::optional<std::string> problem = dataFileNameProblem())
    throw std::invalid_argument(fmt::format("MetaImage file '{}': nothing was written: {}", m_path, *problem));
  // Built twice, for the trial parse and for the file; only CompressedDataSize depends on the
  // argument.
  const auto headerFor = [&](uint64_t dataBytes) {
    std::string header;
    header += "ObjectType = Image\n";
    header += fmt::format("NDims = {}\n", n);
    header += "BinaryData = True\n";
    header += fmt::format("BinaryDataByteOrderMSB = {}\n", std::endian::native == std::endian::big ? "True" : "False");
    header += fmt::format("CompressedData = {}\n", m_compress ? "True" : "False");
    if (m_compress)
      header += fmt::format("CompressedDataSize = {}\n", dataBytes);
    header += fmt::format("TransformMatrix = {}\n", joined(transform, n * n));
    header += fmt::format("Offset = {}\n", joined(offset, n));
    header += fmt::format("CenterOfRotation = {}\n", joined(Eigen::Vector3d::Zero().eval(), n));
    header += fmt::format("AnatomicalOrientation = {}\n", anatomicalOrientation(direction, n));
    if (!m_modality.empty())
      header += fmt::format("Modality = {}\n", m_modality);
    header += fmt::format("ElementSpacing = {}\n", joined(spacing, n));
    header += fmt::format("DimSize = {}\n", joined(d.dimensions(), n));
    header += fmt::format("ElementNumberOfChannels = {}\n", d.channels());
    header += fmt::format("ElementType = {}\n", MetaImageHeader::elementTypeName(d.pixelType()));
    // Must stay the last key: after "LOCAL" the pixels begin right behind this line's break. A
    // separate data file is named without its directory, so the pair can be moved together.
    header += fmt::format("ElementDataFile = {}\n",
                          dataFile.empty() ? std::string("LOCAL") : fs::path(dataFile).filename().string());
    return header;
  };
  // The reader's own checks, before any work: a header it would refuse (a spacing no image can
  // have, a pose that is not finite) is never written.
  try {
    // The compressed size is not known yet, so the uncompressed one takes its place; the parsed
    // result is dropped.
    MetaImageHeader::parse(headerFor(image.byteSize()));
  } catch (const std::runtime_error& e) {
    throw std::invalid_argument(
        fmt::format("MetaImage file '{}': nothing was written, its reader would refuse it: {}", m_path, e.what()));
  }

  try {
    std::unique_ptr<ProgressTask> task;
    if (progress)
      task = progress->addTask(100, "Writing " + fs::path(m_path).filename().string());
    const auto* pixels = static_cast<const unsigned char*>(image.data());
    std::vector<unsigned char> compressed;
    if (m_compress)
      compressed = deflateAll(pixels, image.byteSize(), m_level, task.get());
    const unsigned char* data = m_compress ? compressed.data() : pixels;
    const uint64_t dataBytes = m_compress ? compressed.size() : image.byteSize();
    const std::string header = headerFor(dataBytes);

    const auto writeData = [&](AtomicFileWriter& file) {
      // Without data the loop body never runs, so the division by dataBytes cannot meet a zero.
      for (uint64_t offset = 0; offset < dataBytes;) {
        const size_t count = static_cast<size_t>(std::min<uint64_t>(kChunk, dataBytes - offset));
        file.write(data + offset, count);
        offset += count;
        // Halfway through, this reports 95 for compressed data (90 + 5) and 50 otherwise.
        if (task)
          task->setProgress(static_cast<int>((m_compress ? 90 : 0) + offset * (m_compress ? 10 : 100) / dataBytes));
      }
    };
    // The data first: the set replaces its files in the order they were added, so a header is
    // never left naming data that is not there yet.
    AtomicFileSet ownFiles;
    AtomicFileSet& files = m_files ? *m_files : ownFiles;
    if (!dataFile.empty()) {
      // Its own name: a FIFO or a full disk there is no fault of the header.
      try {
        AtomicFileWriter& rawFile = files.add(dataFile);
        writeData(rawFile);
        rawFile.finish();
      } catch (const std::runtime_error& e) {
        // The handler below puts the header's name in front, so the message names both files.
        throw std::runtime_error(fmt::format("cannot write its data file '{}': {}", dataFile, e.what()));
      }
    }
    AtomicFileWriter& headerFile = files.add(m_path);
    headerFile.write(header);
    if (dataFile.empty())
      writeData(headerFile);
    headerFile.finish();
    // A caller's set is left uncommitted: its owner decides when all its files replace their
    // targets.
    if (!m_files)
      ownFiles.commit();
  } catch (const std::bad_alloc&) {
    // std::bad_alloc is no std::runtime_error, so it needs a handler of its own to reach callers
    // as one.
    throw std::runtime_error(fmt::format("MetaImage file '{}': not enough memory to compress the image", m_path));
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(fmt::format("MetaImage file '{}': {}", m_path, e.what()));
  }
}

}  // namespace Velkaron
