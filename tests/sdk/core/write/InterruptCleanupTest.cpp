#include "sdk/core/write/AtomicFileSet.h"
#include "sdk/core/write/AtomicFileWriter.h"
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
namespace InterruptCleanupTestFile {

using WritePathTestFile::WritePathTest;

namespace fs = std::filesystem;
using ::testing::HasSubstr;


class InterruptCleanupTest : public WritePathTest {};

// Ctrl-C, a kill, a closed terminal or the file size limit while a run writes or commits: the
// process still ends by the signal and leaves no temporary, no kept earlier content and no
// journal; the files are all as they were, or, once the commit has renamed the last of them, all
// new (each case in a child process, which the signal ends). Its last line says so, also when
// its standard error goes to a file, and names only what is so: a file that was not there is
// no earlier file, but a new one not made.
TEST_F(InterruptCleanupTest, AnInterruptedRunLeavesEveryFileAsItWasAndNoTemporary) {
  struct ResetSeams {
    ~ResetSeams() {
      FileReplacement::setRenameForTesting(nullptr);
      FileReplacement::setReleaseForTesting(nullptr);
    }
  } reset;
  enum class Moment { BeforeTheCommit, AsTheLastFileIsRenamed, AfterTheNewFileIsRenamed, AsTheCommitLetsGo };
  const struct {
    Moment moment;
    const char* name;
    bool allNew;
  } moments[] = {
    {Moment::BeforeTheCommit, "before the commit", false},
    {Moment::AsTheLastFileIsRenamed, "as the last file is renamed", false},
    {Moment::AfterTheNewFileIsRenamed, "right after the file that had none is renamed", false},
    {Moment::AsTheCommitLetsGo, "after the last rename, as the earlier content is let go", true},
  };
  const std::string errors = folder.string() + ".err";
  const std::map<int, std::string> signalNames = {
      {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGXFSZ, "SIGXFSZ (the file size limit)"}};
  for (const auto& [signal, signalName] : signalNames) {
    for (const auto& at : moments) {
      SCOPED_TRACE(::testing::Message() << "signal " << signal << ", " << at.name);
      write("volume.mha", "earlier volume");
      write("stats.csv", "earlier stats");
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // As a program started at a terminal has them (a test runner may start with some ignored).
        for (const int each : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ})
          ::signal(each, SIG_DFL);
        const int log = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(log, STDERR_FILENO);
        OutputGate gate;
        gate.addOutput({path("stats.csv"), "the setting resultFilename"});
        gate.addOutput({path("volume.mha"), "-o"});
        gate.addOutput({path("new.csv"), "the setting Stats File"});
        gate.check();
        gate.open();
        AtomicFileWriter::writeFile(path("stats.csv"), "new stats");
        AtomicFileWriter::writeFile(path("new.csv"), "new table");
        AtomicFileWriter volume(path("volume.mha"));
        volume.write("new volume");
        if (at.moment == Moment::BeforeTheCommit)
          ::raise(signal);
        volume.commit();
        // The commit renames stats.csv, new.csv, then volume.mha.
        FileReplacement::setRenameForTesting([&](const std::string& from, const std::string& to) {
          if (at.moment == Moment::AsTheLastFileIsRenamed && to == path("volume.mha"))
            ::raise(signal);
          const int result = ::rename(from.c_str(), to.c_str());
          if (at.moment == Moment::AfterTheNewFileIsRenamed && to == path("new.csv"))
            ::raise(signal);
          return result;
        });
        FileReplacement::setReleaseForTesting([&](const std::string& file) {
          if (at.moment == Moment::AsTheCommitLetsGo && file == path("new.csv"))
            ::raise(signal);
        });
        gate.commit();
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
      // Each file named, as what it is now.
      const std::string stats = "'" + path("stats.csv") + "'";
      const std::string table = "'" + path("new.csv") + "'";
      const std::string volume = "'" + path("volume.mha") + "'";
      EXPECT_EQ(Velkaron::Test::readTextFile(errors),
                "interrupted by " + signalName +
                    (at.allNew ? ": the files it had completed are kept: " + table + ", " + volume + ", " + stats + "\n"
                               : ": nothing was written; the earlier files are as they were: " + stats + ", " + volume +
                                     "; these new files were not made: " + table + "\n"));
      if (at.allNew) {
        EXPECT_EQ(read("volume.mha"), "new volume");
        EXPECT_EQ(read("stats.csv"), "new stats");
        EXPECT_EQ(read("new.csv"), "new table");
        EXPECT_EQ(names(), (std::set<std::string>{"new.csv", "stats.csv", "volume.mha"}));
      } else {
        EXPECT_EQ(read("volume.mha"), "earlier volume");
        EXPECT_EQ(read("stats.csv"), "earlier stats");
        EXPECT_EQ(names(), (std::set<std::string>{"stats.csv", "volume.mha"}));
      }
      fs::remove(path("new.csv"));
    }
  }
  // Into an empty folder: there were no earlier files.
  fs::create_directories(folder / "empty");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGINT, SIG_DFL);
    ::dup2(::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
    AtomicFileSet files;
    files.addFile(path("empty/new.raw"), "new pixels");
    files.addFile(path("empty/new.mhd"), "new header");
    ::raise(SIGINT);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(Velkaron::Test::readTextFile(errors), "interrupted by SIGINT: nothing was written; these new files were not "
                                                  "made: '" + path("empty/new.raw") + "', '" + path("empty/new.mhd") +
                                                      "'\n");
  EXPECT_TRUE(fs::is_empty(folder / "empty"));
  fs::remove(errors);
}

// A run may have thousands of files open or staged at once (a training data set): an interrupt
// still removes every temporary and puts back an interrupted commit, however many there are.
TEST_F(InterruptCleanupTest, AnInterruptCleansUpAfterThousandsOfFiles) {
  struct ResetRename {
    ~ResetRename() { FileReplacement::setRenameForTesting(nullptr); }
  } reset;
  write("a.csv", "earlier a");
  write("b.csv", "earlier b");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGTERM, SIG_DFL);
    for (int i = 0; i < 5000; ++i) {
      const std::string temporary = path("left-" + std::to_string(i) + ".tmp");
      ::close(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
      InterruptCleanup::removeOnInterrupt(temporary);
    }
    AtomicFileSet files;
    files.addFile(path("a.csv"), "new a");
    files.addFile(path("b.csv"), "new b");
    FileReplacement::setRenameForTesting([&](const std::string& from, const std::string& to) {
      if (to == path("b.csv"))
        ::raise(SIGTERM);
      return ::rename(from.c_str(), to.c_str());
    });
    files.commit();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
  EXPECT_EQ(read("a.csv"), "earlier a");
  EXPECT_EQ(read("b.csv"), "earlier b");
  EXPECT_EQ(names(), (std::set<std::string>{"a.csv", "b.csv"}));
}

}  // namespace InterruptCleanupTestFile
}  // namespace Velkaron
