/*
 * Checks how MetaImage files are read, using two sources: images put through the writer and read
 * back, and headers typed by hand with chosen bytes behind them, which give layouts and faults
 * with known answers. Most tests share a fixture that gives them a scratch folder and small file
 * helpers. They then compare pixels, spacing and pose, or the wording of the error, because the
 * messages are part of what is fixed here. Two tests parse a buffer in memory and touch no files.
 * The first test forks a writer and a reader to catch a pair of files in mid-replacement, and the
 * last reads recorded samples and is skipped when their folder is not available.
 */
#include "sdk/lib/MetaImageReader.h"

#include "sdk/core/write/AtomicFileSet.h"
#include "sdk/core/write/FileReplacement.h"
#include "sdk/core/Log.h"
#include "sdk/core/write/WriteJournal.h"

#include "sdk/lib/MemImage.h"
#include "sdk/lib/MetaImageWriter.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/StepHold.h"
#include "tests/support/TestHelpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace Velkaron;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

class MetaImageFiles : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and the test name together keep test programs that run at the same time out
    // of each other's folders, so tests can reuse plain names such as a.mha.
    m_dir = fs::temp_directory_path() /
            ("velkaron-metaimage-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that ended before its TearDown may have left a folder of
    // this name. Tests that count the files or expect an empty folder need it gone.
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  std::string path(const std::string& name) const { return (m_dir / name).string(); }
  // Replaces a file of the same name and returns its full path. The stream closes as the function
  // returns, so the bytes are on file before the caller reads them. A name with a folder in it
  // needs that folder made first, since ofstream creates none.
  std::string write(const std::string& name, const std::string& bytes) const {
    std::ofstream out(path(name), std::ios::binary);
    out << bytes;
    return path(name);
  }
  // A file that cannot be opened gives an empty string rather than an error, so a caller who must
  // tell missing from empty has to ask fs::exists.
  static std::string readAll(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path m_dir;
};

/// An image of the given layout whose bytes are pseudo-random: every value type, NaN
/// patterns included, must come back bit for bit.
std::unique_ptr<MemImage> randomImage(PixelType type, const Eigen::Vector3i& dims, int channels, unsigned seed) {
  ImageDescriptor d(type, dims, channels);
  // The z spacing differs from 1 only when there are several slices. The round trip compares whole
  // descriptors, and a two-dimensional header has no third spacing to carry, so a single slice
  // must hold the value the reader gives it.
  d.setSpacing(Eigen::Vector3d(0.25, 0.5, dims.z() > 1 ? 1.5 : 1.0), true);
  auto image = MemImage::create(d);
  // The output of mt19937 is fixed by the C++ standard, so a seed gives the same bytes on each
  // platform and a failing case can be repeated. The cast below keeps the low 8 bits of each draw.
  std::mt19937 random(seed);
  auto* bytes = static_cast<unsigned char*>(image->data());
  for (size_t i = 0; i < image->byteSize(); ++i)
    bytes[i] = static_cast<unsigned char>(random());
  return image;
}

/// A rotation about z with a shift in the plane z = 0 (exact zeros and ones where a 2D
/// image keeps its plane), or a rotation about a slanted axis with a shift out of it.
Eigen::Matrix4d rotatedPose(bool inPlane) {
  if (inPlane) {
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose.block<2, 2>(0, 0) << std::cos(0.7), -std::sin(0.7), std::sin(0.7), std::cos(0.7);
    pose.block<2, 1>(0, 3) << 12.5, -3.25;
    return pose;
  }
  // The product turns first and shifts afterwards, so the shift itself is not rotated. AngleAxisd
  // expects a unit axis, hence normalized().
  const Eigen::Affine3d pose =
      Eigen::Translation3d(12.5, -3.25, 40.0) * Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized());
  return pose.matrix();
}

// Compresses in one call, without a loop. windowBits selects the wrapper: 15 gives a zlib stream,
// and 31 (15 + 16) gives a gzip stream with the same window.
std::string zlibCompress(const std::string& data, int windowBits = 15) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  // deflateBound is the largest size the result can have, so the single Z_FINISH call below has
  // room to end the stream. The string is cut to total_out afterwards.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

const std::string kShortHeader3 = "ObjectType = Image\nNDims = 3\nDimSize = 2 2 2\nElementType = MET_SHORT\n";

}  // namespace

// A header and its data file of the same geometry, replaced as a pair while a reader reads them:
// a reader started between the renames waits and reads the new pair whole, or refuses when it is
// not whole within its wait; never the new data under the earlier header (the sizes agree, so no
// size check would tell).
TEST_F(MetaImageFiles, APairBeingReplacedIsReadWholeOrRefused) {
  const auto header = [](const char* spacing) {
    return "ObjectType = Image\nNDims = 2\nDimSize = 2 2\nElementType = MET_UCHAR\nElementSpacing = " +
           std::string(spacing) + "\nElementDataFile = out.raw\n";
  };
  // Both runs start the reader on the same half-replaced pair. With the writer held, the reader's
  // wait must run out and end in a refusal; with the writer let go, the same reader must end up
  // with the new pair.
  for (const bool writerLetGo : {false, true}) {
    SCOPED_TRACE(writerLetGo ? "the writer let go while the reader waits" : "the writer held");
    write("out.mhd", header("1 1"));
    write("out.raw", std::string(4, '\x01'));
    // The hold is made before either fork, so that the test and both child processes work with the
    // same one.
    Velkaron::Test::StepHold hold;
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      // Set in the child alone, so the parent's renames are untouched. Only the header's rename
      // stops; the data file's goes straight through, which leaves 2s in out.raw under a header
      // that still says spacing 1.
      FileReplacement::setRenameForTesting([&](const std::string& from, const std::string& to) {
        if (to == path("out.mhd"))  // between the renames: the new data under the earlier header
          hold.reachAndWait();
        return ::rename(from.c_str(), to.c_str());
      });
      AtomicFileSet files;
      files.addFile(path("out.raw"), std::string(4, '\x02'));
      files.addFile(path("out.mhd"), header("2 2"));
      // The child then leaves by _exit, so it never reaches TearDown, which would delete the
      // folder the other processes still use, nor the exit handlers of the test program.
      files.commit();
      ::_exit(0);
    }
    // The reader is forked only once the writer stands between its renames. Started earlier, it
    // could read the untouched old pair and the test would show nothing.
    ASSERT_TRUE(hold.awaitReached());
    Velkaron::Test::OneSignal waiting;
    const pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
      hold.leaveToTheTest();
      // The wait is 60 s where the writer will be released, so a slow machine does not turn
      // success into a refusal, and 200 ms where it stays held, so the refusal comes quickly. The
      // callback tells the parent that the reader has begun to wait.
      WriteJournal::setWaitForTesting(std::chrono::milliseconds(writerLetGo ? 60000 : 200), [&] { waiting.say(); });
      try {
        MetaImageReader reader(path("out.mhd"));
        const std::unique_ptr<SharedImage> image = reader.readImage();
        // The first pixel shows which data file was read and the spacing shows which header. Both
        // 2 is the new pair (exit 0), both 1 the earlier one (exit 1), and pixel 2 with spacing 1
        // is the mix this test is about (exit 2).
        const auto value = static_cast<const unsigned char*>(image->mem()->data())[0];
        const double spacing = reader.header().spacing().x();
        ::_exit(value == 2 && spacing == 2 ? 0 : value == 1 && spacing == 1 ? 1 : 2);
      } catch (const std::runtime_error&) {
        ::_exit(3);
      }
    }
    // Waiting for the reader's signal before letting the writer go proves that the reader met the
    // unfinished pair and did not simply arrive after it was complete.
    if (writerLetGo) {
      waiting.await();
      hold.letGo();
    }
    int status = 0;
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    // In the held run this is the first release, and it must come after the reader has ended but
    // before the waitpid on the writer, which would otherwise never return. In the other run the
    // writer has already been let go.
    hold.letGo();
    // A reader killed by a signal has no exit code; -1 matches neither expected outcome, so it
    // fails the check.
    const int outcome = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    EXPECT_EQ(outcome, writerLetGo ? 0 : 3) << "0: the new pair, 1: the earlier, 2: a mix, 3: refused";
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

TEST_F(MetaImageFiles, RoundTripEveryElementTypeLayoutAndCompression) {
  const PixelType types[] = {PixelType::UByte, PixelType::Byte, PixelType::UShort, PixelType::Short,
                             PixelType::UInt,  PixelType::Int,  PixelType::Float,  PixelType::Double};
  // The seed also spreads the channel counts: there are 64 images, and those with a seed divisible
  // by 3 get three channels. Each layout, compression and extension takes 8 seeds that lie 8
  // apart, so it meets three channels with two or three of the eight types.
  unsigned seed = 1;
  for (PixelType type : types)
    for (bool threeD : {false, true})
      for (bool compress : {false, true})
        for (const char* extension : {".mha", ".MHD"}) {
          const int channels = (seed % 3 == 0) ? 3 : 1;
          const Eigen::Vector3i dims = threeD ? Eigen::Vector3i(7, 5, 3) : Eigen::Vector3i(9, 4, 1);
          SCOPED_TRACE(testing::Message() << "type " << static_cast<int>(type) << (threeD ? " 3D " : " 2D ")
                                          << (compress ? "compressed " : "") << extension << " channels " << channels);
          const auto image = randomImage(type, dims, channels, seed++);
          const Eigen::Matrix4d pose = rotatedPose(!threeD);
          // The seed has already been advanced, so the first file is image2.mha. What matters is
          // that no two images share a name.
          const std::string file = path("image" + std::to_string(seed) + extension);
          MetaImageWriter writer(file);
          writer.setCompression(compress);
          writer.write(*image, pose);

          MetaImageReader reader(file);
          // The header can be asked before read(), since the constructor has parsed it. A single
          // slice whose pose stays in its plane must be written with two dimensions, not as a
          // volume one slice deep.
          EXPECT_EQ(reader.header().nDims(), threeD ? 3 : 2);
          EXPECT_EQ(reader.header().compressed(), compress);
          const auto set = reader.read();
          ASSERT_EQ(set->size(), 1);
          const MemImage& back = *set->mem(0);
          EXPECT_EQ(back.descriptor(), image->descriptor());
          ASSERT_EQ(back.byteSize(), image->byteSize());
          // Compares bytes because the random float and double data may hold NaN, which is unequal
          // to itself when compared as a number.
          EXPECT_EQ(std::memcmp(back.data(), image->data(), image->byteSize()), 0);
          // The pose is not compared exactly: the file holds the position of the first pixel, so
          // the pose is computed over again on reading and may be rounded in its last digits.
          EXPECT_TRUE(set->matrix(0).isApprox(pose, 1e-12)) << set->matrix(0);
          if (std::string(extension) == ".MHD") {
            EXPECT_TRUE(fs::exists(writer.dataFilePath()));
          }
        }
}

TEST_F(MetaImageFiles, WrittenHeaderHasTheUsualKeysInTheUsualOrder) {
  const auto image = randomImage(PixelType::UShort, {4, 3, 2}, 1, 7);
  MetaImageWriter writer(path("volume.mhd"));
  writer.setCompression(true);
  writer.write(*image, Eigen::Matrix4d::Identity());
  const std::string text = readAll(path("volume.mhd"));
  // The text is compared whole, so a changed key, order or number format fails. Offset is the
  // centre of the first pixel, while the pose places the centre of the image: with 4 pixels 0.25
  // apart, x is -(4 - 1) / 2 * 0.25 = -0.375, and likewise y is -0.5 and z is -0.75.
  EXPECT_EQ(text,
            "ObjectType = Image\n"
            "NDims = 3\n"
            "BinaryData = True\n"
            "BinaryDataByteOrderMSB = False\n"
            "CompressedData = True\n"
            "CompressedDataSize = " +
                std::to_string(fs::file_size(path("volume.zraw"))) +
                "\n"
                "TransformMatrix = 1 0 0 0 1 0 0 0 1\n"
                "Offset = -0.375 -0.5 -0.75\n"
                "CenterOfRotation = 0 0 0\n"
                "AnatomicalOrientation = RAI\n"
                "ElementSpacing = 0.25 0.5 1.5\n"
                "DimSize = 4 3 2\n"
                "ElementNumberOfChannels = 1\n"
                "ElementType = MET_USHORT\n"
                "ElementDataFile = volume.zraw\n");
  // No temporary files are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()), 2);
}

TEST_F(MetaImageFiles, UltrasoundCtAndMrModalitiesAreWrittenAndReadBack) {
  struct Case {
    Data::Modality modality;
    const char* line;
  };
  // A null line means that the header must carry no Modality key at all. The cases write to the
  // same file, so each one also replaces the file of the case before.
  for (const Case& c : {Case{Data::Modality::Ultrasound, "Modality = MET_MOD_US\n"},
                        Case{Data::Modality::CT, "Modality = MET_MOD_CT\n"},
                        Case{Data::Modality::MRI, "Modality = MET_MOD_MR\n"}, Case{Data::Modality::None, nullptr},
                        Case{Data::Modality::Label, nullptr}}) {
    SharedImageSet set;
    set.add(std::make_shared<SharedImage>(randomImage(PixelType::UByte, {4, 3, 2}, 1, 3)));
    set.setModality(c.modality);
    MetaImageWriter(path("volume.mha")).write(set);
    const std::string text = readAll(path("volume.mha"));
    if (c.line)
      EXPECT_NE(text.find(c.line), std::string::npos);
    else
      EXPECT_EQ(text.find("Modality ="), std::string::npos);
    // Label has no line in the header, so the file cannot tell it from None, and None is what
    // comes back.
    EXPECT_EQ(MetaImageReader::load(path("volume.mha"))->modality(),
              c.modality == Data::Modality::Label ? Data::Modality::None : c.modality);
  }
}

// A two-dimensional header has no room for a tilt or a shift in z, so this single slice must be
// written with three dimensions and a depth of 1. It must still come back as an image set, not as
// a volume set.
TEST_F(MetaImageFiles, TwoDimensionalImagesOutOfThePlaneKeepTheirPose) {
  const auto image = randomImage(PixelType::Float, {6, 5, 1}, 1, 3);
  const Eigen::Matrix4d pose = rotatedPose(false);
  MetaImageWriter(path("tilted.mha")).write(*image, pose);
  MetaImageReader reader(path("tilted.mha"));
  EXPECT_EQ(reader.header().nDims(), 3);
  EXPECT_EQ(reader.header().dimSize(), Eigen::Vector3i(6, 5, 1));
  const auto set = reader.read();
  EXPECT_EQ(set->kind(), Data::Kind::ImageSet);
  EXPECT_TRUE(set->matrix(0).isApprox(pose, 1e-12));
  EXPECT_EQ(set->name(), "tilted");
}

TEST_F(MetaImageFiles, WriterRefusesBadPosesAndNames) {
  const auto image = randomImage(PixelType::UByte, {2, 2, 1}, 1, 1);
  Eigen::Matrix4d singular = Eigen::Matrix4d::Identity();
  // A zero in place of the z scale makes the determinant 0, so the pose flattens space and cannot
  // be inverted.
  singular(2, 2) = 0;
  EXPECT_THROW(MetaImageWriter(path("a.mha")).write(*image, singular), std::invalid_argument);
  Eigen::Matrix4d nan = Eigen::Matrix4d::Identity();
  nan(0, 3) = std::nan("");
  EXPECT_THROW(MetaImageWriter(path("a.mha")).write(*image, nan), std::invalid_argument);
  EXPECT_THAT([&] { MetaImageWriter(path("a.png")).write(*image, Eigen::Matrix4d::Identity()); },
              ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("must end in .mha or .mhd")));
  EXPECT_THAT([&] { MetaImageWriter((m_dir / "missing" / "a.mha").string()).write(*image, Eigen::Matrix4d::Identity()); },
              ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("its folder '" + (m_dir / "missing").string() + "' does not exist")));
  SharedImageSet empty;
  EXPECT_THROW(MetaImageWriter(path("a.mha")).write(empty), std::invalid_argument);
  // A data-file name its header cannot name so that the reader reads it back.
  for (const char* name : {"a b\nc.mhd", " a.mhd", "list a.mhd"})
    EXPECT_THAT([&] { MetaImageWriter(path(name)).write(*image, Eigen::Matrix4d::Identity()); },
                ::testing::ThrowsMessage<std::invalid_argument>(HasSubstr("nothing was written: ")))
        << name;
  // The folder began empty, so this one check covers the refusals above together: none of them may
  // leave an image, a data file or a temporary file behind.
  EXPECT_TRUE(fs::is_empty(m_dir));
}

// A header the reader would refuse is refused by the writer with the reader's own words,
// before anything is written: the files it would replace (header and data file) stay as they
// were.
TEST_F(MetaImageFiles, WriterRefusesWhatItsReaderRefusesAndKeepsTheFiles) {
  const auto withSpacing = [](const Eigen::Vector3d& spacing) {
    std::unique_ptr<MemImage> image = MemImage::create(ImageDescriptor(PixelType::UByte, 2, 2, 2));
    image->setSpacing(spacing, true);
    return image;
  };
  // The second case has a spacing that is a valid number in itself. Only its product with the
  // pixel count fails: 2 * 1e308 is above the largest double, about 1.8e308, and becomes infinite.
  const struct {
    Eigen::Vector3d spacing;
    const char* message;
  } cases[] = {
      {{1.0, std::nan(""), 1.0}, "key 'ElementSpacing': the y spacing nan is not a positive number"},
      {{1e308, 1.0, 1.0}, "key 'ElementSpacing': the x spacing 1e+308 mm makes the 2 pixels span inf mm"},
  };
  for (const std::string name : {"a.mha", "a.mhd"}) {
    // A valid write comes first, so that the refused ones have real files they could damage.
    MetaImageWriter(path(name)).write(*withSpacing(Eigen::Vector3d::Ones()), Eigen::Matrix4d::Identity());
    const std::vector<std::string> files = {path(name), path("a.raw")};
    std::vector<std::string> before;
    // A missing file is recorded as empty text. In the a.mha round no a.raw has been written yet,
    // so that entry also shows that a refused write creates none.
    for (const std::string& file : files)
      before.push_back(fs::exists(file) ? readAll(file) : std::string());
    for (const auto& c : cases) {
      SCOPED_TRACE(name + ": " + c.message);
      EXPECT_THAT([&] { MetaImageWriter(path(name)).write(*withSpacing(c.spacing), Eigen::Matrix4d::Identity()); },
                  ::testing::ThrowsMessage<std::invalid_argument>(HasSubstr(c.message)));
      for (size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(fs::exists(files[i]) ? readAll(files[i]) : std::string(), before[i]);
    }
  }
}

TEST_F(MetaImageFiles, BigEndianDataHeaderSizeAndGzipStreams) {
  // Values 1, -2, 300, -32768, ... stored big-endian.
  const std::string be("\x00\x01\xff\xfe\x01\x2c\x80\x00\x7f\xff\x00\x00\x00\x05\x12\x34", 16);
  write("be.mha", kShortHeader3 + "BinaryDataByteOrderMSB = True\nElementDataFile = LOCAL\n" + be);
  auto set = MetaImageReader::load(path("be.mha"));
  // The cast is not checked at run time; it holds because the header says MET_SHORT. x runs
  // fastest, then y, then z, so the third stored value, bytes 01 2c or 300, is at (0, 1, 0) and
  // the eighth is at (1, 1, 1).
  const auto& values = static_cast<const TypedImage<int16_t>&>(*set->mem(0));
  EXPECT_EQ(values.at(0, 0, 0), 1);
  EXPECT_EQ(values.at(1, 0, 0), -2);
  EXPECT_EQ(values.at(0, 1, 0), 300);
  EXPECT_EQ(values.at(1, 1, 0), -32768);
  EXPECT_EQ(values.at(1, 1, 1), 0x1234);

  // A data file with a 5-byte preamble, and one whose data is the last bytes (HeaderSize -1).
  std::string little(16, '\0');
  // Stores the shorts 1 to 8 with the low byte first; the high bytes stay at the zeros the string
  // was filled with.
  for (int i = 0; i < 8; ++i)
    little[static_cast<size_t>(2 * i)] = static_cast<char>(i + 1);
  write("pre.raw", "XXXXX" + little);
  write("pre.mhd", kShortHeader3 + "HeaderSize = 5\nElementDataFile = pre.raw\n");
  write("tail.mhd", kShortHeader3 + "HeaderSize = -1\nElementDataFile = pre.raw\n");
  // Both headers must reach the same pixels. pre.raw has 5 + 16 = 21 bytes, so skipping 5 bytes
  // and taking the last 16 start at the same place.
  for (const char* name : {"pre.mhd", "tail.mhd"}) {
    set = MetaImageReader::load(path(name));
    EXPECT_EQ(static_cast<const TypedImage<int16_t>&>(*set->mem(0)).at(1, 1, 1), 8) << name;
  }

  // A gzip stream without CompressedDataSize: the rest of the file is the stream.
  write("gz.mha", kShortHeader3 + "CompressedData = True\nElementDataFile = LOCAL\n" + zlibCompress(little, 31));
  set = MetaImageReader::load(path("gz.mha"));
  // Position (0, 1, 1) is index 0 + 2 * 1 + 4 * 1 = 6, so it holds the seventh value.
  EXPECT_EQ(static_cast<const TypedImage<int16_t>&>(*set->mem(0)).at(0, 1, 1), 7);
}

TEST_F(MetaImageFiles, SliceFilesByListAndByPattern) {
  fs::create_directories(m_dir / "slices");
  write("slices/s07.raw", std::string("\x01\x02\x03\x04", 4));
  write("slices/s09.raw", std::string("\x05\x06\x07\x08", 4));
  const std::string common = "NDims = 3\nDimSize = 2 2 2\nElementType = MET_UCHAR\n";
  write("list.mhd", common + "ElementDataFile = LIST\nslices/s07.raw\nslices/s09.raw\n");
  // The three numbers are first, last and step: 7 to 9 by 2 gives s07.raw and s09.raw, with %02d
  // adding the leading zero. There is no s08.raw, so ignoring the step would fail.
  write("pattern.mhd", common + "ElementDataFile = slices/s%02d.raw 7 9 2\n");
  // Each file holds one slice of 4 bytes, so 1 to 4 must land at z = 0 and 5 to 8 at z = 1,
  // whichever way the files are named.
  for (const char* name : {"list.mhd", "pattern.mhd"}) {
    SCOPED_TRACE(name);
    const auto set = MetaImageReader::load(path(name));
    const auto& values = static_cast<const TypedImage<uint8_t>&>(*set->mem(0));
    EXPECT_EQ(values.at(0, 0, 0), 1);
    EXPECT_EQ(values.at(1, 1, 0), 4);
    EXPECT_EQ(values.at(0, 0, 1), 5);
    EXPECT_EQ(values.at(1, 1, 1), 8);
  }
}

TEST_F(MetaImageFiles, ReadIntoAppendsToAnExistingSet) {
  const auto image = randomImage(PixelType::UByte, {3, 3, 4}, 1, 11);
  MetaImageWriter(path("v.mha")).write(*image, Eigen::Matrix4d::Identity());
  SharedImageSet set;
  MetaImageReader(path("v.mha")).readInto(set);
  MetaImageReader(path("v.mha")).readInto(set);
  EXPECT_EQ(set.size(), 2);
  EXPECT_EQ(set.kind(), Data::Kind::VolumeSet);

  // A failed read leaves the set as it was.
  write("bad.mha", "NDims = 3\nDimSize = 3 3 4\nElementType = MET_UCHAR\nElementDataFile = LOCAL\nshort");
  // The header asks for 3 * 3 * 4 = 36 bytes, and only the 5 of "short" follow it.
  EXPECT_THROW(MetaImageReader(path("bad.mha")).readInto(set), std::runtime_error);
  EXPECT_EQ(set.size(), 2);
}

TEST_F(MetaImageFiles, MalformedOrTruncatedFilesGiveClearErrors) {
  const std::string header = kShortHeader3;  // 16 bytes of pixel data
  const std::string pixels(16, '\x11');
  const std::string stream = zlibCompress(pixels);
  // A sound stream that unpacks to 20 bytes, 4 more than the header describes.
  const std::string longer = zlibCompress(pixels + "more");
  std::string damaged = stream;
  damaged[0] = static_cast<char>(damaged[0] ^ 0xff);  // the zlib header
  const std::string compressed = header + "CompressedData = True\n";
  // Builds a header with a free choice of CompressedDataSize, so that the stated size can disagree
  // with the stream that follows.
  const auto sized = [&](size_t size) { return compressed + "CompressedDataSize = " + std::to_string(size) + "\n"; };

  // A folder with an image's name serves twice: opened as the image itself, and named as the data
  // file by device.mhd.
  fs::create_directories(m_dir / "folder.mha");
  write("data.raw", pixels);
  write("short.raw", pixels.substr(0, 10));
  write("tiny.raw", pixels.substr(0, 4));
  // Exactly one slice of the header's image, so a list can start with a good file and fail at its
  // second one.
  write("half.raw", pixels.substr(0, 8));
  struct Case {
    std::string name;
    std::string content;  // empty: do not write (the file is missing or is a folder)
    // Only a part of the expected message; the prefix with the file's path is checked apart from
    // it for each case.
    std::string message;
  };
  // In cut.mha the 4 bytes left out are the checksum that ends a zlib stream, so the pixels are
  // all there but the end is not. toolittle.mha wants 2 * 2 * 3 shorts, 24 bytes, from a stream of
  // 16. bomb.mha wants 2000^3 doubles, 64000000000 bytes, from 10; deflate expands about 1032 to 1
  // at best, so the sizes alone rule it out. empty.mha holds one space because empty content means
  // that no file is written.
  const Case cases[] = {
      {"missing.mha", "", "cannot open it (No such file or directory)"},
      {"folder.mha", "", "not a regular file"},
      {"empty.mha", " ", "no 'ElementDataFile' line"},
      {"badline.mha", header + "oops\nElementDataFile = LOCAL\n", "header, line 5: expected 'Key = Value'"},
      {"truncated.mha", header + "ElementDataFile = LOCAL\n" + pixels.substr(0, 15),
       "the pixel data is truncated: the image needs 16 bytes of pixel data, 15 are present"},
      {"nodata.mha", header + "ElementDataFile = LOCAL", "the image needs 16 bytes of pixel data, 0 are present"},
      {"text.mha", header + "BinaryData = False\nElementDataFile = LOCAL\n1 2 3 4 5 6 7 8",
       "text pixel data (BinaryData = False) is not read"},
      {"headersize.mha", header + "HeaderSize = 100\nElementDataFile = LOCAL\n" + pixels,
       "HeaderSize 100 reaches beyond the end of the file"},
      {"sizebeyond.mha", sized(stream.size() + 1) + "ElementDataFile = LOCAL\n" + stream,
       "truncated: CompressedDataSize is " + std::to_string(stream.size() + 1) + " bytes, " +
           std::to_string(stream.size()) + " are present"},
      {"cut.mha", sized(stream.size() - 4) + "ElementDataFile = LOCAL\n" + stream,
       "truncated: the compressed stream does not end"},
      {"half.mha", sized(stream.size() / 2) + "ElementDataFile = LOCAL\n" + stream, "is truncated"},
      {"damaged.mha", sized(damaged.size()) + "ElementDataFile = LOCAL\n" + damaged, "the compressed data is damaged"},
      {"toomuch.mha", sized(longer.size()) + "ElementDataFile = LOCAL\n" + longer,
       "the compressed data holds more than the 16 bytes"},
      {"toolittle.mha", "NDims = 3\nDimSize = 2 2 3\nElementType = MET_SHORT\n" + std::string("CompressedData = True\n") +
                            "ElementDataFile = LOCAL\n" + stream,
       "the compressed data ends after 16 of the 24 bytes the image needs"},
      {"bomb.mha", "NDims = 3\nDimSize = 2000 2000 2000\nElementType = MET_DOUBLE\nCompressedData = True\n"
                   "CompressedDataSize = 10\nElementDataFile = LOCAL\n0123456789",
       "10 compressed bytes cannot hold the 64000000000 bytes the image needs"},
      {"zero.mha", sized(0) + "ElementDataFile = LOCAL\n", "no compressed data"},
      {"nofile.mhd", header + "ElementDataFile = nothing.raw\n", "data file 'nothing.raw': cannot open it"},
      {"shortfile.mhd", header + "ElementDataFile = short.raw\n",
       "data file 'short.raw' holds 10 bytes where the header describes 16; the header and its data file do not "
       "belong together"},
      {"absolute.mhd", header + "ElementDataFile = " + path("data.raw") + "\n", "is named by an absolute path"},
      {"escape.mhd", header + "ElementDataFile = sub/../../data.raw\n", "lies outside the header's folder"},
      {"device.mhd", header + "ElementDataFile = folder.mha\n", "data file 'folder.mha': it is a folder, not a regular file"},
      {"listmissing.mhd", header + "ElementDataFile = LIST\nhalf.raw\nnone.raw\n",
       "data file 'none.raw': cannot open it"},
      {"listshort.mhd", header + "ElementDataFile = LIST\nhalf.raw\ntiny.raw\n",
       "data file 'tiny.raw' holds 4 bytes where the header describes 8"},
      {"listzip.mhd", compressed + "ElementDataFile = LIST\ndata.raw\ndata.raw\n",
       "compressed pixel data in a list of files is not read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.content.empty())
      write(c.name, c.content);
    try {
      MetaImageReader::load(path(c.name));
      // This adds a failure without throwing, so the handler below does not take it for the
      // reader's error.
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith("MetaImage file '" + path(c.name) + "': "));
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

// A header and a data file from two writes (a pair replaced half-way) are refused by size,
// whichever of the two is larger; what the writer makes, and a data file that is by definition
// the end of a larger file, still read.
TEST_F(MetaImageFiles, ADataFileOfAnotherSizeThanItsHeaderDescribesIsRefused) {
  const auto small = randomImage(PixelType::UShort, {5, 3, 2}, 1, 3);  // 60 bytes
  const auto large = randomImage(PixelType::UShort, {8, 3, 2}, 1, 4);  // 96 bytes
  const std::string header = kShortHeader3;                            // 16 bytes
  write("large.raw", std::string(static_cast<const char*>(large->data()), large->byteSize()));
  // The filler and the 16 pixel bytes differ, so the value read shows which part of the file it
  // came from.
  write("ends.raw", std::string(100, '\x01') + std::string(16, '\x02'));
  write("slice.raw", std::string(8, '\x03'));
  write("thick.raw", std::string(12, '\x03'));
  // HeaderSize counts towards the expected size: 40 + 16 = 56. In a list each file is measured
  // against one slice, so thick.raw fails with 12 bytes against 8, although the two files together
  // hold more than the 16 the image needs.
  const struct {
    std::string header;
    std::string message;
  } refused[] = {
      {header + "ElementDataFile = large.raw\n", "data file 'large.raw' holds 96 bytes where the header describes 16"},
      {header + "HeaderSize = 40\nElementDataFile = large.raw\n",
       "data file 'large.raw' holds 96 bytes where the header describes 56"},
      {header + "ElementDataFile = LIST\nslice.raw\nthick.raw\n",
       "data file 'thick.raw' holds 12 bytes where the header describes 8"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.header);
    write("mixed.mhd", c.header);
    EXPECT_THAT([&] { MetaImageReader::load(path("mixed.mhd")); },
                ::testing::ThrowsMessage<std::runtime_error>(::testing::StartsWith(
                    "MetaImage file '" + path("mixed.mhd") + "': " + c.message +
                    "; the header and its data file do not belong together")));
  }
  // HeaderSize = -1: the data is the last 16 bytes of a file that holds more.
  write("end.mhd", header + "HeaderSize = -1\nElementDataFile = ends.raw\n");
  // Two bytes of 02 make 0x0202; reading from the start of the file would give 0x0101.
  EXPECT_EQ(static_cast<const TypedImage<int16_t>&>(*MetaImageReader::load(path("end.mhd"))->mem(0)).at(0, 0, 0),
            0x0202);

  for (const bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "raw");
    const std::string dataName = compress ? "pair.zraw" : "pair.raw";
    MetaImageWriter writer(path("pair.mhd"));
    writer.setCompression(compress);
    writer.write(*large, Eigen::Matrix4d::Identity());
    // These are the bytes of the first, larger image, kept here because the next write replaces
    // the file.
    const std::string newData = readAll(path(dataName));
    writer.write(*small, Eigen::Matrix4d::Identity());
    // The pair as written must read before it is spoilt, or the refusals below would prove
    // nothing.
    EXPECT_EQ(MetaImageReader::load(path("pair.mhd"))->mem(0)->byteSize(), small->byteSize());
    // The earlier header with the data of the later write, and the other way round.
    const std::string smallData = readAll(path(dataName));
    // Tries a data file that is too large, then one that lacks a single byte. In the compressed
    // run the size that the header describes is that of the compressed stream, which is why the
    // message is built from smallData and not from the 60 bytes of pixels.
    for (const std::string& data : {newData, smallData.substr(0, smallData.size() - 1)}) {
      write(dataName, data);
      EXPECT_THAT([&] { MetaImageReader::load(path("pair.mhd")); },
                  ::testing::ThrowsMessage<std::runtime_error>(HasSubstr(
                      "data file '" + dataName + "' holds " + std::to_string(data.size()) + " bytes where the header "
                      "describes " + std::to_string(smallData.size()) + "; the header and its data file do not belong "
                      "together")));
    }
  }
}

TEST(MetaImageMemory, ReadsLocalDataAndRefusesSeparateFiles) {
  const std::string file = kShortHeader3 + "ElementDataFile = LOCAL\n" + std::string(16, '\x02');
  const auto set = MetaImageReader::fromMemory(file).read();
  EXPECT_EQ(static_cast<const TypedImage<int16_t>&>(*set->mem(0)).at(1, 1, 1), 0x0202);
  // The second argument stands in for a file name in the messages. A buffer has no folder in which
  // x.raw could be looked up, so the read must be refused.
  EXPECT_THAT([] { MetaImageReader::fromMemory(kShortHeader3 + "ElementDataFile = x.raw\n", "buffer").read(); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  HasSubstr("MetaImage file 'buffer': the pixel data is in a separate file")));
}

// The image reads as the format defines, and the user learns which key it went without.
TEST(MetaImageMemory, AMisspeltKeyIsWarnedAboutNamingTheFileAndTheKeyMeant) {
  const std::string file = kShortHeader3 + "ElementSpacinq = 2 2 2\nElementDataFile = LOCAL\n" + std::string(16, '\x02');
  // The capture has to exist before the file is read, or the warning would be missed.
  Log::Capture log;
  const auto set = MetaImageReader::fromMemory(file, "scan.mha").read();
  // The misspelt line asks for 2 2 2, so a spacing of 1 shows that its value was not used under
  // the name it resembles.
  EXPECT_EQ(set->mem(0)->descriptor().spacing(), Eigen::Vector3d::Ones());
  EXPECT_EQ(log.count(Log::Warning, nullptr,
                      "MetaImage file 'scan.mha': ElementSpacinq (line 5) is ignored: no such key is read (did you "
                      "mean ElementSpacing?)"),
            1u);
}

TEST(MetaImageSharedData, RecordedSequenceFilesReadAsPlainImages) {
  const char* root = std::getenv("VELKARON_SHARED_DATA");
  if (!root || !fs::is_directory(fs::path(root) / "plus"))
    VELKARON_SKIP_WITHOUT_DEVICE() << "VELKARON_SHARED_DATA/plus is not available: the recorded sample files are not tested";
  struct Expected {
    const char* file;
    Eigen::Vector3i dims;
    Eigen::Vector3d spacing;
    bool compressed;
    // A key that belongs to one recorded frame. The reader has to keep it in the header although
    // it plays no part in decoding the pixels.
    const char* frameKey;
  };
  const Expected expected[] = {
      {"NwirePhantomFreehandCropped.igs.mha", {200, 150, 20}, {1, 1, 1}, true, "Seq_Frame0019_ProbeToTrackerTransform"},
      {"SyntheticVideoBuffer20.igs.mha", {320, 240, 20}, {0.3, 0.3, 1}, true, "Seq_Frame0000_ToolToTrackerTransform"},
      {"BkCurvilinearScanConvertedData.igs.mha", {600, 400, 1}, {1, 1, 1}, false,
       "Seq_Frame0000_StylusToTrackerTransformStatus"},
      {"UltrasonixLinearScanConvertedData.igs.mha", {260, 400, 1}, {1, 1, 1}, false, "Seq_Frame0000_Timestamp"},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.file);
    MetaImageReader reader((fs::path(root) / "plus" / e.file).string());
    const MetaImageHeader& h = reader.header();
    EXPECT_EQ(h.elementType(), PixelType::UByte);
    EXPECT_EQ(h.compressed(), e.compressed);
    EXPECT_TRUE(h.contains(e.frameKey));
    // The entries keep the order of the file, and ElementDataFile closes the header: with local
    // data, the pixels begin right after its line.
    EXPECT_EQ(h.entries().back().key, "ElementDataFile");
    const auto set = reader.read();
    ASSERT_EQ(set->size(), 1);
    const MemImage& image = *set->mem(0);
    EXPECT_EQ(image.descriptor().dimensions(), e.dims);
    EXPECT_EQ(image.pixelType(), PixelType::UByte);
    EXPECT_EQ(image.channels(), 1);
    EXPECT_TRUE(image.descriptor().spacing().isApprox(e.spacing));
    EXPECT_TRUE(image.descriptor().isMetric());
    // Real ultrasound: some pixels are bright, some dark.
    const auto* bytes = static_cast<const uint8_t*>(image.data());
    // Looking at single bytes is enough, since the checks above establish one channel of unsigned
    // bytes. A buffer left at one constant value would fail one of the two bounds.
    const auto [low, high] = std::minmax_element(bytes, bytes + image.byteSize());
    EXPECT_LT(*low, 20);
    EXPECT_GT(*high, 100);
  }
}
