#include "sdk/core/write/AtomicFileSet.h"
#include "sdk/core/write/AtomicFileWriter.h"
#include "sdk/core/write/CommitRecord.h"
#include "sdk/core/write/FileReplacement.h"
#include "sdk/core/write/InputFile.h"
#include "sdk/core/write/InterruptCleanup.h"
#include "sdk/core/Log.h"
#include "sdk/core/write/OutputGate.h"
#include "tests/sdk/core/write/WritePathTest.h"
#include "tests/support/FolderTest.h"
#include "tests/support/TestHelpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>

namespace Velkaron {
namespace FileReplacementTestFile {

using WritePathTestFile::WritePathTest;

namespace fs = std::filesystem;
using ::testing::HasSubstr;


class FileReplacementTest : public WritePathTest {};

// A commit whose second rename fails (a target made immutable, another user's file in a sticky
// folder: here an injected failure) puts back the file it had replaced, removes a file it had
// made, and leaves no temporary and no backup; when even putting back fails, the message names
// the file left replaced. The files a set writes without a run (a .mhd header and its data
// file) are replaced all or nothing as well.
TEST_F(FileReplacementTest, ACommitThatFailsHalfWayPutsBackWhatItReplaced) {
  struct FailingRename {
    int failAt;
    std::function<void()> beforeFailing;
    int calls = 0;
    int operator()(const std::string& from, const std::string& to) {
      if (++calls == failAt) {
        if (beforeFailing)
          beforeFailing();
        errno = EPERM;
        return -1;
      }
      return ::rename(from.c_str(), to.c_str());
    }
  };
  struct ResetRename {
    ~ResetRename() { FileReplacement::setRenameForTesting(nullptr); }
  } reset;
  const auto runWritingThree = [&](std::function<void()> beforeFailing) {
    write("demo.vkf", "the sweep");
    write("stats.csv", "earlier stats");
    write("skin.vkf", "earlier skin");
    auto failing = std::make_shared<FailingRename>(FailingRename{3, std::move(beforeFailing)});
    FileReplacement::setRenameForTesting([failing](const std::string& from, const std::string& to) {
      return (*failing)(from, to);
    });
    OutputGate gate;
    gate.addInput(path("demo.vkf"), "input 2 of this run");
    gate.addOutput({path("stats.csv"), "the setting resultFilename"});
    gate.addOutput({path("new.csv"), "the setting Stats File"});
    gate.addOutput({path("skin.vkf"), "-o"});
    gate.check();
    gate.open();
    AtomicFileWriter::writeFile(path("stats.csv"), "new stats");
    AtomicFileWriter::writeFile(path("new.csv"), "new table");
    AtomicFileWriter::writeFile(path("skin.vkf"), "new skin");
    return Velkaron::Test::runtimeErrorMessage([&] { gate.commit(); });
  };

  EXPECT_EQ(runWritingThree(nullptr), "cannot write '" + path("skin.vkf") + "': cannot replace it (Operation not permitted)");
  EXPECT_EQ(read("stats.csv"), "earlier stats");
  EXPECT_EQ(read("skin.vkf"), "earlier skin");
  EXPECT_EQ(names(), (std::set<std::string>{"demo.vkf", "skin.vkf", "stats.csv"}));

  // Putting back fails too (here its kept copy is gone): the message names what stays replaced.
  const std::string message = runWritingThree([&] {
    for (const std::string& name : names())
      if (name.starts_with("stats.csv.tmp-"))
        fs::remove(path(name));
  });
  EXPECT_THAT(message, HasSubstr("cannot write '" + path("skin.vkf") + "': cannot replace it (Operation not permitted); "
                                 "the files replaced before it could not all be put back: '" +
                                 path("stats.csv") + "' (its earlier content is in '" + path("stats.csv.tmp-")));
  EXPECT_EQ(read("skin.vkf"), "earlier skin");
  EXPECT_FALSE(fs::exists(path("new.csv")));

  // Without a run, a set's files: the data file goes first, its header second.
  fs::remove(path("stats.csv"));
  write("out.raw", "earlier pixels");
  write("out.mhd", "earlier header");
  auto failing = std::make_shared<FailingRename>(FailingRename{2, nullptr});
  FileReplacement::setRenameForTesting([failing](const std::string& from, const std::string& to) {
    return (*failing)(from, to);
  });
  {
    AtomicFileSet files;
    files.addFile(path("out.raw"), "new pixels");
    files.addFile(path("out.mhd"), "new header");
    EXPECT_EQ(Velkaron::Test::runtimeErrorMessage([&] { files.commit(); }),
              "cannot write '" + path("out.mhd") + "': cannot replace it (Operation not permitted)");
  }
  EXPECT_EQ(read("out.raw"), "earlier pixels");
  EXPECT_EQ(read("out.mhd"), "earlier header");
  EXPECT_EQ(names(), (std::set<std::string>{"demo.vkf", "out.mhd", "out.raw", "skin.vkf"}));
}

// Once the commit point is past, the earlier content kept aside goes, but only while its name is
// still that content: a file someone else put under the name meanwhile stays.
TEST_F(FileReplacementTest, AKeptEarlierContentGoesOnlyWhileItsNameIsStillIt) {
  write("a.csv", "earlier a");
  write("b.csv", "earlier b");
  FileReplacement::setReleaseForTesting([&](const std::string& file) {
    if (file != path("a.csv"))
      return;
    for (const std::string& name : names())
      if (name.rfind("a.csv.tmp-", 0) == 0) {
        write("elsewhere", "someone else's");  // made before the name is taken: another file
        fs::rename(path("elsewhere"), path(name));
      }
  });
  {
    AtomicFileSet files;
    files.addFile(path("a.csv"), "new a");
    files.addFile(path("b.csv"), "new b");
    files.commit();
  }
  FileReplacement::setReleaseForTesting(nullptr);
  std::vector<std::string> others;
  for (const std::string& name : names())
    if (name.rfind("a.csv.tmp-", 0) == 0)
      others.push_back(name);
  ASSERT_EQ(others.size(), 1u) << "the file under the kept content's name stays";
  EXPECT_EQ(read(others.front()), "someone else's");
  EXPECT_EQ(read("a.csv"), "new a");
  EXPECT_EQ(read("b.csv"), "new b");
}

// A name the folder takes is written, however near its limit (255 bytes): the temporaries and
// the kept earlier contents beside it are made from the name shortened at its end, and the next
// program after a kill still knows them as the killed run's and puts the pair back.
TEST_F(FileReplacementTest, NamesUpToTheFoldersLimitAreWrittenAndPutBackAfterAKill) {
  for (const size_t length : {238u, 242u, 250u, 255u}) {
    SCOPED_TRACE(::testing::Message() << length << " bytes");
    const std::string raw = std::string(length - 4, 'v') + ".raw";
    const std::string mhd = std::string(length - 4, 'v') + ".mhd";
    write(raw, "earlier pixels");
    write(mhd, "earlier header");
    {
      AtomicFileSet files;
      files.addFile(path(raw), "new pixels");
      files.addFile(path(mhd), "new header");
      files.commit();
    }
    EXPECT_EQ(read(raw), "new pixels");
    EXPECT_EQ(read(mhd), "new header");
    EXPECT_EQ(names(), (std::set<std::string>{mhd, raw}));

    write(raw, "earlier pixels");
    write(mhd, "earlier header");
    ASSERT_NO_FATAL_FAILURE(commitKilledAsItReplaces({{raw, "new pixels"}, {mhd, "new header"}}, mhd));
    EXPECT_NO_THROW(InputFile::requireRegular(path(mhd)));
    EXPECT_EQ(read(raw), "earlier pixels");
    EXPECT_EQ(read(mhd), "earlier header");
    EXPECT_EQ(names(), (std::set<std::string>{mhd, raw}));
    fs::remove(path(raw));
    fs::remove(path(mhd));
  }
}

// A kept earlier content whose name cannot be made (here its path is longer than the system takes,
// while the file's own path is not) ends the commit at once, refused with nothing replaced and
// naming the file and why; it never looks for a free name for good (the commit runs in a child,
// which a search without end would leave stuck).
TEST_F(FileReplacementTest, AKeptContentThatCannotBeNamedEndsTheCommitAtOnceWithNothingReplaced) {
  // Folders deep enough that the files' paths come within ten bytes of PATH_MAX (4096 with its
  // end): a kept content's name ("<file>.tmp-<pid>-old<n>") passes it.
  const size_t length = 4096 - 10;
  fs::path deep = folder;
  while (length - deep.string().size() - 1 > 250)
    deep /= std::string(200, 'd');
  fs::create_directories(deep);
  const std::string stem(length - deep.string().size() - 1 - 4, 'f');
  const std::string a = (deep / (stem + ".raw")).string();
  const std::string b = (deep / (stem + ".mhd")).string();
  ASSERT_EQ(a.size(), 4096u - 10u);
  Velkaron::Test::writeTextFile(a, "earlier pixels");
  Velkaron::Test::writeTextFile(b, "earlier header");
  // The finished temporaries lie in the same folder, reached by a shorter way.
  fs::create_directory_symlink(deep, folder / "short");
  write("short/new-pixels", "new pixels");
  write("short/new-header", "new header");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(60);  // ends a child that hangs; never reached when it works
    FileReplacement replacement;
    replacement.add({"out.raw", path("short/new-pixels"), a});
    replacement.add({"out.mhd", path("short/new-header"), b});
    const std::string refusal = Velkaron::Test::runtimeErrorMessage([&] { replacement.commit(); });
    const bool named = refusal.starts_with("cannot write 'out.raw': cannot keep its earlier content under the name '" +
                                           a + ".tmp-") &&
                       refusal.ends_with("' (File name too long)");
    ::_exit(named ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(Velkaron::Test::readTextFile(a), "earlier pixels");
  EXPECT_EQ(Velkaron::Test::readTextFile(b), "earlier header");
  std::set<std::string> left;
  for (const fs::directory_entry& entry : fs::directory_iterator(deep))
    left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{stem + ".mhd", stem + ".raw"})) << "the temporaries are removed";
}

// A set removes a file of an earlier result with the files it replaces, all or nothing: kept
// aside until the commit point like a replaced file's earlier content, the removed file comes
// back when a later step fails, and when the process is killed before the commit point the next
// writer into the folder puts it back; once committed, it is gone and nothing of it stays. A
// file gone already is passed over; a file the set writes, or one the gate refuses, is not
// removed.
TEST_F(FileReplacementTest, ACommitRemovesAFileAllOrNothing) {
  struct ResetSeams {
    ~ResetSeams() {
      FileReplacement::setRenameForTesting(nullptr);
      CommitRecord::setCommitPointForTesting(nullptr);
    }
  } reset;
  write("new.csv", "earlier new");
  write("old.csv", "earlier old");
  {
    // The removal first, then a rename that fails: the removed file is back.
    FileReplacement::setRenameForTesting([](const std::string&, const std::string&) {
      errno = EPERM;
      return -1;
    });
    FileReplacement replacement;
    replacement.add({path("old.csv"), "", path("old.csv")});
    AtomicFileWriter writer(path("new.csv"));
    writer.write("new");
    writer.handOver(replacement);
    EXPECT_EQ(Velkaron::Test::runtimeErrorMessage([&] { replacement.commit(); }),
              "cannot write '" + path("new.csv") + "': cannot replace it (Operation not permitted)");
    FileReplacement::setRenameForTesting(nullptr);
  }
  EXPECT_EQ(read("old.csv"), "earlier old");
  EXPECT_EQ(names(), (std::set<std::string>{"new.csv", "old.csv"}));

  // Killed before the commit point: the next writer puts the removed file back.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CommitRecord::setCommitPointForTesting([] { ::kill(::getpid(), SIGKILL); });
    AtomicFileSet files;
    files.addFile(path("new.csv"), "new");
    files.remove(path("old.csv"));
    files.commit();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  EXPECT_FALSE(fs::exists(path("old.csv"))) << "removed when the process was killed";
  {
    Log::Capture log;
    AtomicFileWriter::writeFile(path("other.csv"), "other");
    EXPECT_EQ(log.count(Log::Warning, nullptr, "'" + path("old.csv") + "'"), 1u);
  }
  EXPECT_EQ(read("old.csv"), "earlier old");
  EXPECT_EQ(read("new.csv"), "earlier new");
  EXPECT_EQ(names(), (std::set<std::string>{"new.csv", "old.csv", "other.csv"}));

  // Committed: gone, with nothing kept; a file gone already is passed over.
  {
    AtomicFileSet files;
    files.addFile(path("new.csv"), "new");
    files.remove(path("old.csv"));
    files.remove(path("never.csv"));
    files.commit();
  }
  EXPECT_EQ(read("new.csv"), "new");
  EXPECT_EQ(names(), (std::set<std::string>{"new.csv", "other.csv"}));

  AtomicFileSet files;
  files.addFile(path("new.csv"), "newer");
  EXPECT_THAT(Velkaron::Test::runtimeErrorMessage([&] { files.remove(path("./new.csv")); }),
              HasSubstr("which this set writes"));
  if (::geteuid() != 0) {  // permissions do not hold back the superuser
    fs::permissions(path("other.csv"), fs::perms::owner_read);
    EXPECT_THAT(Velkaron::Test::runtimeErrorMessage([&] { files.remove(path("other.csv")); }),
                HasSubstr("it is read-only"));
    fs::permissions(path("other.csv"), fs::perms::owner_read | fs::perms::owner_write);
  }
  files.commit();
  EXPECT_EQ(read("other.csv"), "other");
}

}  // namespace FileReplacementTestFile
}  // namespace Velkaron
