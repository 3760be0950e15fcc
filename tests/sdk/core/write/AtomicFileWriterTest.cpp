#include "sdk/core/write/AtomicFileSet.h"
#include "sdk/core/write/AtomicFileWriter.h"
#include "sdk/core/write/OutputGate.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/TestHelpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

using namespace Velkaron;
namespace fs = std::filesystem;

namespace {

class AtomicFileWriterTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velkaron-atomic-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
  }
  void TearDown() override { fs::remove_all(m_dir); }

  std::string path(const std::string& name) const { return (m_dir / name).string(); }
  static std::string read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static void write(const std::string& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
  size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(m_dir), fs::directory_iterator())); }

  fs::path m_dir;
};

TEST_F(AtomicFileWriterTest, CommitReplacesTheTargetOnlyAtTheEnd) {
  const std::string target = path("a.bin");
  write(target, "old");
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  {
    AtomicFileWriter file(target);
    EXPECT_EQ(fs::path(file.temporaryPath()).parent_path(), m_dir);
    // Direct writes and the stream land in the order they were made, large blocks included.
    file.write("head:");
    file.stream() << "streamed:" << 42;
    file.write(std::string_view("|"));
    const std::string big(200000, 'x');
    file.stream().write(big.data(), static_cast<std::streamsize>(big.size()));
    file.stream() << ":tail";
    file.finish();
    EXPECT_EQ(read(target), "old") << "nothing is visible before commit";
    file.commit();
    EXPECT_EQ(read(target), "head:streamed:42|" + big + ":tail");
  }
  EXPECT_EQ(entries(), 1u) << "no temporary left beside the file";
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(AtomicFileWriterTest, AbandonedWriteLeavesTheOldFileAndNoTemporary) {
  const std::string target = path("keep.txt");
  write(target, "previous");
  {
    AtomicFileWriter file(target);
    file.write("half of the new");
    EXPECT_TRUE(fs::exists(file.temporaryPath()));
  }
  EXPECT_EQ(read(target), "previous");
  EXPECT_EQ(entries(), 1u);

  { AtomicFileWriter never(path("new.txt")); }
  EXPECT_FALSE(fs::exists(path("new.txt")));
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileWriterTest, ReadOnlyTargetsAreNotReplaced) {
  const std::string target = path("kept.txt");
  write(target, "protected");
  fs::permissions(target, fs::perms::owner_read | fs::perms::group_read);
  EXPECT_THAT([&] { AtomicFileWriter{target}; },
              ::testing::ThrowsMessage<std::runtime_error>(::testing::HasSubstr("it is read-only")));
  EXPECT_EQ(read(target), "protected");
  EXPECT_EQ(entries(), 1u) << "no temporary is left behind";
}

// A writer that streams its content: what it wrote appears only once it returns; a FIFO in the
// target's place is refused before it is opened (opening it would wait for a reader).
TEST_F(AtomicFileWriterTest, StreamedFilesAreReplacedWholeOrNotAtAll) {
  const std::string target = path("model.pt");
  write(target, "previous");
  EXPECT_THROW(AtomicFileWriter::writeFile(target,
                                           [](std::ostream& out) {
                                             out << "half";
                                             throw std::runtime_error("the writer gave up");
                                           }),
               std::runtime_error);
  EXPECT_EQ(read(target), "previous");
  EXPECT_EQ(entries(), 1u);
  AtomicFileWriter::writeFile(target, [](std::ostream& out) { out << "new " << 2; });
  EXPECT_EQ(read(target), "new 2");

  ASSERT_EQ(::mkfifo(path("pipe.pt").c_str(), 0600), 0);
  EXPECT_THAT([&] { AtomicFileWriter::writeFile(path("pipe.pt"), [](std::ostream& out) { out << "x"; }); },
              ::testing::ThrowsMessage<std::runtime_error>(::testing::HasSubstr("it is a FIFO (named pipe)")));
  EXPECT_TRUE(fs::is_fifo(path("pipe.pt")));
}

TEST_F(AtomicFileWriterTest, StreamSeeksToFillInSizesAfterTheData) {
  AtomicFileWriter file(path("sized.bin"));
  std::ostream& out = file.stream();
  out << "size:....|";
  const std::streampos end = out.tellp();
  EXPECT_EQ(std::streamoff(end), 10);
  out.seekp(5);
  out << "0010";
  out.seekp(end);
  out << "more";
  file.commit();
  EXPECT_EQ(read(path("sized.bin")), "size:0010|more");
}

TEST_F(AtomicFileWriterTest, ErrorsSayWhy) {
  EXPECT_THAT([&] { AtomicFileWriter(path("missing/x.txt")); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  ::testing::HasSubstr("its folder '" + path("missing") + "' does not exist")));
  AtomicFileWriter file(path("x.txt"));
  file.write("x");
  file.commit();
  EXPECT_THROW(file.write("more"), std::logic_error) << "a finished file takes no more bytes";
}

// The rename would put a regular file where a FIFO, a device or a link to one was, and fail on a
// folder; every writer refuses such a target with its kind named before it writes anything.
TEST_F(AtomicFileWriterTest, TargetsThatAreNoRegularFileAreRefusedBeforeWriting) {
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", path("null-link"));
  fs::create_symlink("/dev/full", path("full-link"));
  fs::create_directory(path("folder"));
  struct Case {
    const char* name;
    const char* reason;
  };
  const Case cases[] = {
    {"pipe", "it is a FIFO (named pipe), not a regular file"},
    {"null-link", "it is a device, not a regular file"},
    {"full-link", "it is a device, not a regular file"},
    {"folder", "it is a folder, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { OutputGate::checkTarget(path(c.name)); },
                ::testing::ThrowsMessage<std::runtime_error>(::testing::HasSubstr(c.reason)));
    EXPECT_THAT([&] { AtomicFileWriter{path(c.name)}; },
                ::testing::ThrowsMessage<std::runtime_error>(::testing::HasSubstr(c.reason)));
  }
  EXPECT_TRUE(fs::is_fifo(path("pipe")));
  EXPECT_TRUE(fs::is_symlink(path("null-link")));
  EXPECT_TRUE(fs::is_symlink(path("full-link")));
  EXPECT_EQ(entries(), 4u) << "no temporary is left behind";

  OutputGate::checkTarget(path("new.txt"));
  EXPECT_EQ(entries(), 4u) << "checking a target writes nothing";
}

// The files of one result replace their targets together: a file of the set that cannot be
// written leaves every target as it was, and no temporary behind.
TEST_F(AtomicFileWriterTest, AFileSetReplacesItsTargetsTogetherOrNotAtAll) {
  write(path("sweep.vkf"), "earlier sweep");
  write(path("ct.mha"), "earlier ct");
  fs::create_directory(path("landmarks.xml"));
  {
    AtomicFileSet files;
    files.add(path("sweep.vkf")).write("new sweep");
    EXPECT_THAT([&] { files.add(path("landmarks.xml")); },
                ::testing::ThrowsMessage<std::runtime_error>(::testing::HasSubstr("it is a folder")));
  }
  EXPECT_EQ(read(path("sweep.vkf")), "earlier sweep");
  EXPECT_EQ(entries(), 3u);

  // A stream whose writes failed on a full disk is found when the set commits, before any
  // file is replaced.
  {
    AtomicFileSet files;
    files.add(path("sweep.vkf")).write("new sweep");
    std::string message;
    {
      const Velkaron::Test::FileSizeLimit fullDisk(4096);
      ASSERT_TRUE(fullDisk.applied());
      files.add(path("ct.mha")).stream() << std::string(100000, 'c');
      message = Velkaron::Test::runtimeErrorMessage([&] { files.commit(); });
    }
    EXPECT_THAT(message, ::testing::HasSubstr("cannot write '" + path("ct.mha") + "': writing failed (File too large)"));
  }
  EXPECT_EQ(read(path("sweep.vkf")), "earlier sweep");
  EXPECT_EQ(read(path("ct.mha")), "earlier ct");
  EXPECT_EQ(entries(), 3u);

  fs::remove(path("landmarks.xml"));
  AtomicFileSet files;
  files.add(path("sweep.vkf")).write("new sweep");
  files.add(path("ct.mha")).stream() << "new ct";
  files.add(path("landmarks.xml")).write("new landmarks");
  EXPECT_EQ(read(path("sweep.vkf")), "earlier sweep") << "nothing is replaced before commit";
  files.commit();
  EXPECT_EQ(read(path("sweep.vkf")), "new sweep");
  EXPECT_EQ(read(path("ct.mha")), "new ct");
  EXPECT_EQ(read(path("landmarks.xml")), "new landmarks");
  EXPECT_EQ(files.targets(), (std::vector<std::string>{path("sweep.vkf"), path("ct.mha"), path("landmarks.xml")}));
  EXPECT_EQ(entries(), 3u);
}

// One file added to a set under two names would be replaced twice, the first content lost: the
// second name is refused whatever it is (another spelling, a symbolic or a hard link, also for
// a file yet to be made), and the set leaves every file as it was.
TEST_F(AtomicFileWriterTest, AFileSetRefusesOneFileAddedUnderTwoNames) {
  write(path("a.csv"), "earlier");
  fs::create_symlink(path("a.csv"), path("link.csv"));
  fs::create_hard_link(path("a.csv"), path("hard.csv"));
  const struct {
    std::string first, second;
  } cases[] = {
      {path("a.csv"), path("./a.csv")},
      {path("a.csv"), path("link.csv")},
      {path("hard.csv"), path("a.csv")},
      {path("new.csv"), m_dir.string() + "/../" + m_dir.filename().string() + "/new.csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    {
      AtomicFileSet files;
      files.add(c.first).write("first");
      EXPECT_THAT([&] { files.add(c.second); },
                  ::testing::ThrowsMessage<std::runtime_error>(
                      ::testing::HasSubstr("it is the same file as '" + c.first + "', which this set writes too")));
    }
    EXPECT_EQ(read(path("a.csv")), "earlier");
    EXPECT_FALSE(fs::exists(path("new.csv")));
    EXPECT_EQ(entries(), 3u) << "no temporary is left behind";
  }
}

}  // namespace
