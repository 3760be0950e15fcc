#include "sdk/core/write/AtomicFileSet.h"
#include "sdk/core/write/FileReplacement.h"
#include "sdk/core/write/InputFile.h"
#include "sdk/core/Log.h"
#include "sdk/core/write/WriteJournal.h"
#include "sdk/core/write/WriteJournalRecord.h"
#include "tests/support/FolderTest.h"
#include "tests/support/StepHold.h"
#include "tests/support/TestHelpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

namespace Velkaron {
namespace WriteJournalTestFile {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

/// What a reader in a child process found, as its exit status says.
enum ReadOutcome { EarlierWhole = 0, NewWhole = 1, Mixed = 2, Refused = 3 };

/// Runs `work` in a child process and returns its exit status (-1 when a signal ended it).
int statusOfChild(const std::function<int()>& work) {
  const pid_t child = ::fork();
  if (child == 0)
    ::_exit(work());
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child)
    return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class WriteJournalTest : public Velkaron::Test::FolderTest {
protected:
  WriteJournalTest() : FolderTest("velkaron-journal") {}

  void write(const std::string& name, const std::string& text) const {
    Velkaron::Test::writeTextFile(path(name), text);
  }
  std::string read(const std::string& name) const { return Velkaron::Test::readTextFile(path(name)); }
  std::set<std::string> names(const std::string& sub = "") const {
    std::set<std::string> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder / sub))
      found.insert(entry.path().filename().string());
    return found;
  }
  /// The name in `sub` that starts with `prefix` ("" when none does).
  std::string nameStarting(const std::string& sub, const std::string& prefix) const {
    for (const std::string& name : names(sub))
      if (name.starts_with(prefix))
        return name;
    return "";
  }
  /// "<sub>/a.csv" and "<sub>/b.csv" replaced by a child process killed outright as it renames
  /// the second: "new a" and "earlier b" are left, with a's earlier content kept aside.
  void pairKilledMidCommit(const std::string& sub) const {
    fs::create_directories(folder / sub);
    write(sub + "/a.csv", "earlier a");
    write(sub + "/b.csv", "earlier b");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      FileReplacement::setRenameForTesting([&](const std::string& from, const std::string& to) {
        if (to == path(sub + "/b.csv"))
          ::kill(::getpid(), SIGKILL);
        return ::rename(from.c_str(), to.c_str());
      });
      AtomicFileSet set;
      set.addFile(path(sub + "/a.csv"), "new a");
      set.addFile(path(sub + "/b.csv"), "new b");
      set.commit();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    ASSERT_EQ(read(sub + "/a.csv"), "new a") << "the kill left the pair mixed";
  }
  /// Reads "<sub>/a.csv" and "<sub>/b.csv" as one set, as a reader of a header and its data file
  /// does, and says what it found.
  ReadOutcome readPair(const std::string& sub) const {
    const fs::path at = folder / sub;
    try {
      const InputFile::SetHold hold = InputFile::holdSet((at / "a.csv").string());
      const std::string a = InputFile::readText((at / "a.csv").string(), 100);
      const std::string b = InputFile::readText((at / "b.csv").string(), 100);
      if (a == "earlier a" && b == "earlier b")
        return EarlierWhole;
      return a == "new a" && b == "new b" ? NewWhole : Mixed;
    } catch (const std::runtime_error&) {
      return Refused;
    }
  }
};

// The parser is the one reader of a journal's text: what a run writes reads back, field for
// field, a last line cut off by a kill is left out, and anything no run writes is refused whole.
TEST_F(WriteJournalTest, TheParserReadsWhatRunsWriteAndRefusesAnythingElse) {
  const std::string header = WriteJournalRecord::kHeader;
  const std::string name = "out put%.raw.tmp-7-0";
  const std::string escaped = WriteJournalRecord::escaped(name);
  EXPECT_EQ(escaped, "out%20put%25.raw.tmp-7-0");
  const std::optional<WriteJournalRecord> record = WriteJournalRecord::parse(
      header + "T " + escaped + "\nI 1 2 " + escaped + "\nO 3\nP 3 4 5 /other/.velkaron-journal-7-1\n" +
      "B 3 6 7 a.mhd.tmp-7-old0 a.mhd 8 9 m1.2s3\nN 3 a.raw a.raw.tmp-7-1 10 11 b1.1m1.2s4\nC 3\nX 3\nT cut-off");
  ASSERT_TRUE(record);
  ASSERT_EQ(record->temporaries.size(), 1u);
  EXPECT_EQ(record->temporaries[0].name, name);
  ASSERT_TRUE(record->temporaries[0].identity);
  EXPECT_EQ(record->temporaries[0].identity->inode, 2u);
  const WriteJournalRecord::Commit& commit = record->commits.at(3);
  EXPECT_TRUE(commit.committed && commit.closed);
  ASSERT_EQ(commit.peers.size(), 1u);
  EXPECT_EQ(commit.peers[0].path, "/other/.velkaron-journal-7-1");
  ASSERT_EQ(commit.steps.size(), 2u);
  EXPECT_EQ(commit.steps[0].backup, "a.mhd.tmp-7-old0");
  EXPECT_EQ(commit.steps[0].kept.inode, 7u);
  EXPECT_EQ(commit.steps[0].made.generation, "m1.2s3");
  EXPECT_EQ(commit.steps[1].file, "a.raw");
  EXPECT_EQ(commit.steps[1].temporary, "a.raw.tmp-7-1");
  EXPECT_TRUE(commit.steps[1].backup.empty());

  const struct {
    const char* what;
    std::string text;
  } refused[] = {
      {"no header", "T a.tmp-7-0\n"},
      {"another header", "velkaron write journal 2\n"},
      {"an unknown record", header + "Z 1\n"},
      {"a field too many", header + "C 1 2\n"},
      {"a field missing", header + "B 1 2 3 a.tmp-7-old0 a 4 5\n"},
      {"a name with a folder", header + "T ../a.tmp-7-0\n"},
      {"a name that is the folder above", header + "T ..\n"},
      {"a broken escape", header + "T a%2\n"},
      {"an identity that is no number", header + "T a\nI x 2 a\n"},
      {"an identity of a temporary never named", header + "I 1 2 a\n"},
      {"a commit that is no number", header + "O one\n"},
      {"an empty line", header + "\n"},
  };
  for (const auto& each : refused)
    EXPECT_FALSE(WriteJournalRecord::parse(each.text)) << each.what;
}

// A reader started while a writer is held at a step of its commit never reads the pair half
// replaced: it waits while the set changes and then reads it whole, or, when the set does not
// become whole within its wait (the writer stays held), refuses. The writer and the reader are
// processes of their own, as the locks are those of an open file.
TEST_F(WriteJournalTest, AReaderDuringACommitWaitsAndReadsTheSetWholeOrRefuses) {
  const struct {
    const char* name;
    const char* file;
    bool atRename;  // held as it renames the temporary onto the file; else as it lets go its earlier content
  } steps[] = {{"before the first rename", "a.csv", true},
               {"between the renames", "b.csv", true},
               {"as the first earlier content is let go", "a.csv", false},
               {"as the last earlier content is let go", "b.csv", false}};
  for (const auto& step : steps)
    for (const bool writerLetGo : {false, true}) {
      SCOPED_TRACE(std::string(step.name) + (writerLetGo ? ", the writer let go while the reader waits" : ""));
      write("a.csv", "earlier a");
      write("b.csv", "earlier b");
      Velkaron::Test::StepHold hold;
      const pid_t writer = ::fork();
      ASSERT_GE(writer, 0);
      if (writer == 0) {
        const auto holdAt = [&](const std::string& file) {
          if (file == path(step.file))
            hold.reachAndWait();
        };
        FileReplacement::setRenameForTesting([&](const std::string& from, const std::string& to) {
          if (step.atRename)
            holdAt(to);
          return ::rename(from.c_str(), to.c_str());
        });
        FileReplacement::setReleaseForTesting([&](const std::string& file) {
          if (!step.atRename)
            holdAt(file);
        });
        AtomicFileSet set;
        set.addFile(path("a.csv"), "new a");
        set.addFile(path("b.csv"), "new b");
        set.commit();
        ::_exit(0);
      }
      ASSERT_TRUE(hold.awaitReached()) << "the writer reached the step";
      Velkaron::Test::OneSignal waiting;
      const pid_t reader = ::fork();
      ASSERT_GE(reader, 0);
      if (reader == 0) {
        hold.leaveToTheTest();
        // Told once that the reader waits; a reader held off for good gives up soon.
        WriteJournal::setWaitForTesting(std::chrono::milliseconds(writerLetGo ? 60000 : 200),
                                        [&] { waiting.say(); });
        ::_exit(readPair(""));
      }
      // Let go once the reader waits for it (or has ended without waiting), or after the reader.
      if (writerLetGo) {
        waiting.await();
        hold.letGo();
      }
      int status = 0;
      ASSERT_EQ(::waitpid(reader, &status, 0), reader);
      hold.letGo();
      const int outcome = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      int writerStatus = 0;
      ASSERT_EQ(::waitpid(writer, &writerStatus, 0), writer);
      EXPECT_TRUE(WIFEXITED(writerStatus) && WEXITSTATUS(writerStatus) == 0) << "status " << writerStatus;
      EXPECT_EQ(outcome, writerLetGo ? NewWhole : Refused);
      EXPECT_EQ(names(), (std::set<std::string>{"a.csv", "b.csv"}));
    }
}

// A recovery holds the set while it puts a killed run's pair back: a reader meanwhile does not
// take the journal it finds locked for a live run's and read the mix, but waits, and reads the
// pair put back (or refuses when the recovery does not end within its wait).
TEST_F(WriteJournalTest, AReaderDuringARecoveryWaitsAndReadsThePairPutBack) {
  ASSERT_NO_FATAL_FAILURE(pairKilledMidCommit("run"));
  Velkaron::Test::StepHold hold;
  const pid_t recovering = ::fork();
  ASSERT_GE(recovering, 0);
  if (recovering == 0) {
    WriteJournal::setRecoveryForTesting([&](const std::string&) { hold.reachAndWait(); });
    Log::Capture log;
    InputFile::requireRegular(path("run/b.csv"));
    ::_exit(0);
  }
  ASSERT_TRUE(hold.awaitReached()) << "the recovery has read the journal";
  EXPECT_EQ(statusOfChild([&] {
              hold.leaveToTheTest();
              WriteJournal::setWaitForTesting(std::chrono::milliseconds(200), nullptr);
              return readPair("run");
            }),
            Refused)
      << "the recovery stays held";
  Velkaron::Test::OneSignal waiting;
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    hold.leaveToTheTest();
    WriteJournal::setWaitForTesting(std::chrono::milliseconds(60000), [&] { waiting.say(); });
    ::_exit(readPair("run"));
  }
  waiting.await();
  hold.letGo();
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == EarlierWhole) << "status " << status;
  ASSERT_EQ(::waitpid(recovering, &status, 0), recovering);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(names("run"), (std::set<std::string>{"a.csv", "b.csv"}));
}

// A killed run's pair on a read-only mount cannot be put back by a reader: it refuses the pair,
// naming where the earlier content is, and says so in a warning; a file the journal does not
// name reads as before. The mount is a read-only bind of the folder in a mount namespace of the
// reader's own, which needs the right to mount.
TEST_F(WriteJournalTest, AReaderOnAReadOnlyMountRefusesThePairItCannotPutBack) {
  ASSERT_NO_FATAL_FAILURE(pairKilledMidCommit("ro"));
  write("ro/c.csv", "c");
  const std::string backup = nameStarting("ro", "a.csv.tmp-");
  ASSERT_FALSE(backup.empty());
  constexpr int kCannotMount = 77;
  const int status = statusOfChild([&] {
    const std::string ro = path("ro");
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      return kCannotMount;
    Log::Capture log;
    const std::string refusal =
        Velkaron::Test::runtimeErrorMessage([&] { InputFile::requireRegular(path("ro/a.csv")); });
    const bool refused = refusal.find("may be half replaced") != std::string::npos &&
                         refusal.find("its earlier content is in '" + path("ro/" + backup) + "'") != std::string::npos;
    const bool warned = log.count(Log::Warning, nullptr, "cannot be put back from here: '" + path("ro/a.csv")) == 1;
    const bool pairRefused = readPair("ro") == Refused;
    const bool othersRead = InputFile::readText(path("ro/c.csv"), 10) == "c";
    return refused && warned && pairRefused && othersRead ? 0 : 1;
  });
  if (status == kCannotMount)
    GTEST_SKIP() << "no right to mount here";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read("ro/a.csv"), "new a") << "nothing is touched";
}

// A killed run's folder copied with `cp -a` holds a journal whose recorded files are other files
// now: it is named in a warning with the files it may have left half replaced and where their
// earlier content is, nothing is touched, and its readers refuse those files until the user has
// removed the journal. The folder it was copied from is put back as ever.
TEST_F(WriteJournalTest, ACopiedFoldersJournalTouchesNothingAndItsPairIsRefused) {
  ASSERT_NO_FATAL_FAILURE(pairKilledMidCommit("run"));
  ASSERT_EQ(std::system(("cp -a '" + path("run") + "' '" + path("copy") + "'").c_str()), 0);
  const std::set<std::string> copied = names("copy");
  const std::string journal = path("copy/" + nameStarting("copy", ".velkaron-journal-"));
  const std::string backup = path("copy/" + nameStarting("copy", "a.csv.tmp-"));
  {
    Log::Capture log;
    EXPECT_THAT(Velkaron::Test::runtimeErrorMessage([&] { InputFile::requireRegular(path("copy/b.csv")); }),
                HasSubstr("may be half replaced"));
    EXPECT_EQ(log.count(Log::Warning, nullptr, "the journal '" + journal + "' of a killed run names"), 1u);
    EXPECT_EQ(log.count(Log::Warning, nullptr, "'" + path("copy/a.csv") + "' (its earlier content is in '" + backup + "')"),
              1u);
  }
  EXPECT_EQ(readPair("copy"), Refused);
  EXPECT_EQ(names("copy"), copied);
  EXPECT_EQ(read("copy/a.csv"), "new a");

  fs::remove(journal);
  EXPECT_EQ(readPair("copy"), Mixed) << "read as it is once the user removed the journal";
  EXPECT_EQ(readPair("run"), EarlierWhole);
}

// A record the journal cannot take whole (here a file-size limit cuts it short, as a full disk
// would) is cut off again and fails the write before anything is replaced: the journal stays one
// the next program can read.
TEST_F(WriteJournalTest, ARecordWrittenShortIsCutOffAndFailsTheWrite) {
  write("a.csv", "earlier a");
  write("b.csv", "earlier b");
  const int status = statusOfChild([&] {
    AtomicFileSet set;
    set.addFile(path("a.csv"), "new a");
    set.addFile(path("b.csv"), "new b");
    const std::string journal = path(nameStarting("", ".velkaron-journal-"));
    const int fd = ::open(journal.c_str(), O_RDONLY);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
      return 10;
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{static_cast<rlim_t>(st.st_size + 12), RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const std::string refusal = Velkaron::Test::runtimeErrorMessage([&] { set.commit(); });
    if (refusal.find("cannot write its record") == std::string::npos)
      return 11;
    // Read through the descriptor: the journal goes with the write.
    std::string text(1 << 16, '\0');
    text.resize(static_cast<size_t>(std::max<ssize_t>(::pread(fd, text.data(), text.size(), 0), 0)));
    if (!text.ends_with("\n") || !WriteJournalRecord::parse(text))
      return 12;
    return read("a.csv") == "earlier a" && read("b.csv") == "earlier b" ? 0 : 13;
  });
  EXPECT_EQ(status, 0);
}

// A journal of an ended run the next program cannot read, or will not for its size, is named in a
// warning, and it and everything else stay as they are.
TEST_F(WriteJournalTest, AJournalTooLargeOrUnreadableIsNamedInAWarning) {
  write("out.csv", "the user's table");
  const struct {
    const char* what;
    std::function<void(const std::string&)> make;
    std::string says;
  } journals[] = {
      {"larger than any run writes",
       [](const std::string& journal) {
         Velkaron::Test::writeTextFile(journal, WriteJournalRecord::kHeader);
         fs::resize_file(journal, (std::uintmax_t(64) << 20) + 1);
       },
       "cannot be read (it is "},
      {"one no run writes",
       [](const std::string& journal) {
         Velkaron::Test::writeTextFile(journal, std::string(WriteJournalRecord::kHeader) + "B 0 cut\nX 0\n");
       },
       "cannot be read; it and the files it names are left as they are"},
  };
  for (const auto& each : journals) {
    SCOPED_TRACE(each.what);
    const std::string journal = path(".velkaron-journal-999-0");
    each.make(journal);
    Log::Capture log;
    EXPECT_NO_THROW(InputFile::requireRegular(path("out.csv")));
    EXPECT_EQ(log.count(Log::Warning, nullptr, "the journal '" + journal + "' of a run that ended " + each.says), 1u);
    EXPECT_TRUE(fs::exists(journal));
    EXPECT_EQ(read("out.csv"), "the user's table");
    fs::remove(journal);
  }
}

// A writer keeps its journal beside the file a symbolic link names: a reader of the file through
// the link puts a killed run's pair back there, not beside the link.
TEST_F(WriteJournalTest, AReaderThroughALinkRecoversWhereTheWriterKeptItsJournal) {
  ASSERT_NO_FATAL_FAILURE(pairKilledMidCommit("real"));
  fs::create_directories(folder / "elsewhere");
  fs::create_symlink("../real/b.csv", folder / "elsewhere" / "b.csv");
  Log::Capture log;
  EXPECT_EQ(InputFile::readText(path("elsewhere/b.csv"), 100), "earlier b");
  EXPECT_EQ(log.count(Log::Warning, nullptr, "'" + path("real/a.csv") + "' is as before it"), 1u);
  EXPECT_EQ(read("real/a.csv"), "earlier a");
  EXPECT_EQ(names("real"), (std::set<std::string>{"a.csv", "b.csv"}));
}

}  // namespace WriteJournalTestFile
}  // namespace Velkaron
