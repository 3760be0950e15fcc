#include "sdk/core/write/AtomicFileSet.h"
#include "sdk/core/write/CommitRecord.h"
#include "sdk/core/write/FileReplacement.h"
#include "sdk/core/write/WriteJournal.h"
#include "tests/support/FolderTest.h"
#include "tests/support/TestHelpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

namespace Velkaron {
namespace CommitRecordTestFile {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Files = std::map<std::string, std::string>;

/// Where a commit of a pair is ended by a signal.
enum class Moment { BeforeTheLastRename, AtTheCommitPoint, AfterTheCommitPoint };

class CommitRecordTest : public Velkaron::Test::FolderTest {
protected:
  CommitRecordTest() : FolderTest("velkaron-commit-record") {}

  /// Every file in `sub` with its content.
  Files filesIn(const std::string& sub) const {
    Files found;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder / sub))
      found[entry.path().filename().string()] = Velkaron::Test::readTextFile(entry.path().string());
    return found;
  }

  /// A child process replaces "<sub>/a.csv" (which has earlier content) and makes "<sub>/b.csv"
  /// (new) as one set, and raises `signal` at `moment`; then the next program meets the folder.
  /// Returns the files it finds; `lastLine` gets what the child said on standard error.
  Files endedAt(const std::string& sub, Moment moment, int signal, std::string& lastLine) const {
    fs::create_directories(folder / sub);
    Velkaron::Test::writeTextFile(path(sub + "/a.csv"), "earlier a");
    const std::string said = path(sub + ".stderr");
    const pid_t child = ::fork();
    if (child == 0) {
      const int fd = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, STDERR_FILENO);
      const auto end = [signal] { ::raise(signal); };
      FileReplacement::setRenameForTesting([&](const std::string& from, const std::string& to) {
        if (moment == Moment::BeforeTheLastRename && to == path(sub + "/b.csv"))
          end();
        return ::rename(from.c_str(), to.c_str());
      });
      CommitRecord::setCommitPointForTesting([&] {
        if (moment == Moment::AtTheCommitPoint)
          end();
      });
      FileReplacement::setReleaseForTesting([&](const std::string&) {
        if (moment == Moment::AfterTheCommitPoint)
          end();
      });
      AtomicFileSet set;
      set.addFile(path(sub + "/a.csv"), "new a");
      set.addFile(path(sub + "/b.csv"), "new b");
      set.commit();
      ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
    lastLine = Velkaron::Test::readTextFile(said);
    WriteJournal::recoverFolder((folder / sub).string());
    return filesIn(sub);
  }
};

// An interrupt, which the handler cleans up after, and a kill, which the next program cleans up
// after by the journal, agree at every moment of a commit: both read the one record of it. Before
// the commit point (also with the folders flushed and the point about to be set) the earlier
// files are back and the new one gone; after it both files are new; nothing else is left.
TEST_F(CommitRecordTest, AnInterruptAndAKillAtTheSameMomentLeaveTheSameFiles) {
  const Files earlier{{"a.csv", "earlier a"}};
  const Files fresh{{"a.csv", "new a"}, {"b.csv", "new b"}};
  const struct {
    Moment moment;
    Files expected;
    const char* line;
  } cases[] = {
      {Moment::BeforeTheLastRename, earlier, "nothing was written; the earlier files are as they were"},
      {Moment::AtTheCommitPoint, earlier, "nothing was written; the earlier files are as they were"},
      {Moment::AfterTheCommitPoint, fresh, "the files it had completed are kept: '"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "moment " << static_cast<int>(c.moment));
    std::string interruptLine;
    std::string killLine;
    const Files interrupted = endedAt("interrupted" + std::to_string(n), c.moment, SIGTERM, interruptLine);
    const Files killed = endedAt("killed" + std::to_string(n), c.moment, SIGKILL, killLine);
    ++n;
    EXPECT_EQ(interrupted, c.expected);
    EXPECT_EQ(killed, c.expected);
    EXPECT_THAT(interruptLine, HasSubstr("interrupted by SIGTERM: " + std::string(c.line)));
  }
}

}  // namespace CommitRecordTestFile
}  // namespace Velkaron
