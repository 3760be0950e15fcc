#include "sdk/core/write/AtomicFileSet.h"
#include "sdk/core/write/AtomicFileWriter.h"
#include "sdk/core/write/FileReplacement.h"
#include "sdk/core/write/InputFile.h"
#include "sdk/core/write/InterruptCleanup.h"
#include "sdk/core/Log.h"
#include "sdk/core/write/OutputGate.h"
#include "sdk/core/Random.h"
#include "sdk/core/write/CommitRecord.h"
#include "tests/sdk/core/write/WritePathTest.h"
#include "tests/support/FolderTest.h"
#include "tests/support/StepHold.h"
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
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace Velkaron {
namespace WriteJournalRecoveryTestFile {

using WritePathTestFile::WritePathTest;

namespace fs = std::filesystem;
using ::testing::HasSubstr;


class WriteJournalRecoveryTest : public WritePathTest {};

/// A journal of a dead process, written by hand, as a killed run or anyone else may leave one.
std::string journalText(const std::vector<std::string>& lines) {
  std::string text = "velkaron write journal 1\n";
  for (const std::string& line : lines)
    text += line + "\n";
  return text;
}

std::string identityOf(const std::string& file) {
  struct stat st {};
  EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
  return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);
}

// A process killed outright (SIGKILL) in the middle of a commit leaves its files mixed, with
// the earlier content kept and its journal beside them. While another process holds the
// journal's lock, the run is alive, whatever its process number says (here it is a process
// that has ended, as a run in another PID namespace or on another machine looks): nothing is
// touched. Once the lock is free, the next writer into the folder puts the set back first,
// says so naming the files, and removes only what the journal names.
TEST_F(WriteJournalRecoveryTest, AKilledCommitIsPutBackByTheNextWriterOnceItsJournalIsFree) {
  write("a.csv", "earlier a");
  write("b.csv", "earlier b");
  int release[2];
  int ended[2];
  ASSERT_EQ(::pipe(release), 0);
  ASSERT_EQ(::pipe(ended), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FileReplacement::setRenameForTesting([&](const std::string& from, const std::string& to) {
      if (to == path("b.csv")) {
        // A process that keeps the journal open (and so its lock) outlives the one that dies.
        if (::fork() == 0) {
          char byte = 0;
          ::close(release[1]);
          [[maybe_unused]] const ssize_t n = ::read(release[0], &byte, 1);
          ::_exit(0);
        }
        ::kill(::getpid(), SIGKILL);
      }
      return ::rename(from.c_str(), to.c_str());
    });
    AtomicFileSet files;
    files.addFile(path("a.csv"), "new a");
    files.addFile(path("b.csv"), "new b");
    files.commit();
    ::_exit(0);
  }
  ::close(release[0]);
  ::close(ended[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  ASSERT_EQ(read("a.csv"), "new a") << "the kill left the set mixed";
  const std::set<std::string> left = names();
  // The user's own files that look like temporaries are never the killed run's.
  const std::string killed = std::to_string(child);
  for (const std::string& own : {"a.csv.tmp-" + killed + "-old-copy", "b.csv.tmp-" + killed + "-99"})
    write(own, "the user's");
  {
    Log::Capture log;
    AtomicFileWriter::writeFile(path("c.csv"), "c");
    EXPECT_EQ(log.count(Log::Warning), 0u);
  }
  std::set<std::string> kept = names();
  kept.erase("c.csv");
  kept.erase("a.csv.tmp-" + killed + "-old-copy");
  kept.erase("b.csv.tmp-" + killed + "-99");
  EXPECT_EQ(kept, left) << "the live run's files stay";
  EXPECT_EQ(read("a.csv"), "new a");

  ::close(release[1]);
  char byte = 0;
  ASSERT_EQ(::read(ended[0], &byte, 1), 0) << "the holder of the lock has ended";
  ::close(ended[0]);
  for (const bool inARun : {true, false}) {
    SCOPED_TRACE(inARun ? "in a run" : "without a run");
    Log::Capture log;
    std::optional<OutputGate> run;
    if (inARun) {
      run.emplace();
      run->addOutput({path("c.csv"), "-o"});
      run->check();
      run->open();
    }
    AtomicFileWriter::writeFile(path("c.csv"), "new c");
    if (run)
      run->commit();
    if (inARun) {
      EXPECT_EQ(log.count(Log::Warning, nullptr,
                          "a run killed while it replaced files was undone: '" + path("a.csv") + "' is as before it"),
                1u);
      EXPECT_EQ(log.count(Log::Warning, nullptr, "removed the temporaries a killed run left: '" + path("b.csv.tmp-")),
                1u);
    } else {
      EXPECT_EQ(log.count(Log::Warning), 0u) << "done once";
    }
    EXPECT_EQ(read("a.csv"), "earlier a");
    EXPECT_EQ(read("b.csv"), "earlier b");
    EXPECT_EQ(read("c.csv"), "new c");
    EXPECT_EQ(read("a.csv.tmp-" + killed + "-old-copy"), "the user's");
    EXPECT_EQ(read("b.csv.tmp-" + killed + "-99"), "the user's");
    EXPECT_EQ(names(), (std::set<std::string>{"a.csv", "a.csv.tmp-" + killed + "-old-copy", "b.csv",
                                              "b.csv.tmp-" + killed + "-99", "c.csv"}));
  }
}

// Where a killed run's set cannot be put back (here a folder has taken a file's place since),
// the next program that meets it refuses to go on, naming the file and where its earlier
// content is, and keeps that content and the journal: once the way is free, the next one puts
// the set back.
TEST_F(WriteJournalRecoveryTest, AKilledCommitThatCannotBePutBackIsRefusedNamingWhereTheEarlierContentIs) {
  write("a.csv", "earlier a");
  write("b.csv", "earlier b");
  ASSERT_NO_FATAL_FAILURE(commitKilledAsItReplaces({{"a.csv", "new a"}, {"b.csv", "new b"}}, "b.csv"));
  std::string backup;
  for (const std::string& name : names())
    if (name.starts_with("a.csv.tmp-") && name.find("-old") != std::string::npos)
      backup = name;
  ASSERT_FALSE(backup.empty());
  fs::remove(path("a.csv"));
  fs::create_directories(folder / "a.csv" / "inside");
  EXPECT_THAT(Velkaron::Test::runtimeErrorMessage([&] { InputFile::requireRegular(path("b.csv")); }),
              HasSubstr("could not be put back: '" + path("a.csv") + "' (its earlier content is in '" + path(backup) +
                        "': Is a directory)"));
  EXPECT_EQ(read(backup), "earlier a");

  fs::remove_all(folder / "a.csv");
  Log::Capture log;
  EXPECT_NO_THROW(InputFile::requireRegular(path("b.csv")));
  EXPECT_EQ(log.count(Log::Warning, nullptr, "'" + path("a.csv") + "' is as before it"), 1u);
  EXPECT_EQ(read("a.csv"), "earlier a");
  EXPECT_EQ(read("b.csv"), "earlier b");
  EXPECT_EQ(names(), (std::set<std::string>{"a.csv", "b.csv"}));
}

// The files of one commit may lie in two folders, each with its journal: whichever folder the
// next program meets first, it learns from the journals together whether the commit reached its
// commit point, so the two folders are never put back one way and kept the other.
TEST_F(WriteJournalRecoveryTest, ACommitOverTwoFoldersKilledOutrightIsPutBackTheSameWayInBoth) {
  fs::create_directories(folder / "one");
  fs::create_directories(folder / "two");
  for (const bool pastTheCommitPoint : {false, true}) {
    SCOPED_TRACE(pastTheCommitPoint ? "killed as the earlier content is let go" : "killed before the last rename");
    write("one/a.csv", "earlier a");
    write("two/b.csv", "earlier b");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      FileReplacement::setRenameForTesting([&](const std::string& from, const std::string& to) {
        if (!pastTheCommitPoint && to == path("two/b.csv"))
          ::kill(::getpid(), SIGKILL);
        return ::rename(from.c_str(), to.c_str());
      });
      FileReplacement::setReleaseForTesting([&](const std::string&) {
        if (pastTheCommitPoint)
          ::kill(::getpid(), SIGKILL);
      });
      AtomicFileSet files;
      files.addFile(path("one/a.csv"), "new a");
      files.addFile(path("two/b.csv"), "new b");
      files.commit();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    InputFile::requireRegular(path("two/b.csv"));
    InputFile::requireRegular(path("one/a.csv"));
    EXPECT_EQ(read("one/a.csv"), pastTheCommitPoint ? "new a" : "earlier a");
    EXPECT_EQ(read("two/b.csv"), pastTheCommitPoint ? "new b" : "earlier b");
    for (const char* each : {"one", "two"}) {
      std::set<std::string> left;
      for (const fs::directory_entry& entry : fs::directory_iterator(folder / each))
        left.insert(entry.path().filename().string());
      EXPECT_EQ(left.size(), 1u) << each << ": nothing of the killed run stays";
    }
  }
}

// A file the killed run replaced and the user changed after the kill (replaced by another file,
// or rewritten in place) is the user's later work: it stays, the earlier content stays beside it
// under the name the warning gives, and a new file of the run changed since stays as well.
TEST_F(WriteJournalRecoveryTest, AFileChangedAfterTheKillIsNotPutBack) {
  for (const bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "rewritten in place" : "replaced by another file");
    write("a.csv", "earlier a");
    write("b.csv", "earlier b");
    ASSERT_NO_FATAL_FAILURE(commitKilledAsItReplaces({{"a.csv", "new a"}, {"c.csv", "new c"}, {"b.csv", "new b"}}, "b.csv"));
    ASSERT_EQ(read("a.csv"), "new a");
    std::string backup;
    for (const std::string& name : names())
      if (name.starts_with("a.csv.tmp-") && name.find("-old") != std::string::npos)
        backup = name;
    ASSERT_FALSE(backup.empty());
    for (const char* name : {"a.csv", "c.csv"}) {
      if (!inPlace) {
        write("later", std::string("the user's later ") + name);
        fs::rename(path("later"), path(name));
      } else {
        write(name, std::string("the user's later ") + name);
      }
    }
    Log::Capture log;
    EXPECT_NO_THROW(InputFile::requireRegular(path("b.csv")));
    EXPECT_EQ(log.count(Log::Warning, nullptr,
                        "a file a killed run replaced was changed after it, and the change is kept: '" + path("a.csv") +
                            "' (its earlier content stays in '" + path(backup) + "')"),
              1u);
    EXPECT_EQ(read("a.csv"), "the user's later a.csv");
    EXPECT_EQ(read("c.csv"), "the user's later c.csv");
    EXPECT_EQ(read("b.csv"), "earlier b");
    EXPECT_EQ(read(backup), "earlier a");
    EXPECT_EQ(names(), (std::set<std::string>{"a.csv", backup, "b.csv", "c.csv"}));
    fs::remove(path(backup));
    fs::remove(path("c.csv"));
  }
}

// A journal acts only on the files its own run makes: one naming any other file (planted, or
// from a program that is not ours) is named in a warning and nothing it names is touched, and
// another user's journal, or another user's file, is left to that user.
TEST_F(WriteJournalRecoveryTest, AJournalActsOnlyOnTheFilesItsOwnRunMakes) {
  write("victim.mha", "the user's volume");
  write("out.csv", "the user's table");
  write("stale", "stale");
  write("a.csv.tmp-999-0", "a temporary of the run");
  const std::string victim = identityOf(path("victim.mha"));
  const std::string stale = identityOf(path("stale"));
  const struct {
    const char* name;
    std::vector<std::string> lines;
    std::string named;
  } planted[] = {
    {"a temporary that is the user's file", {"T victim.mha", "I " + victim + " victim.mha"}, "victim.mha"},
    {"a backup that is another file", {"O 0", "B 0 " + stale + " stale out.csv " + victim + " m0.0s5"}, "stale"},
    {"a temporary of another process", {"T victim.mha.tmp-998-0", "I " + victim + " victim.mha.tmp-998-0"},
     "victim.mha.tmp-998-0"},
  };
  const std::string journal = path(".velkaron-journal-999-0");
  for (const auto& each : planted) {
    SCOPED_TRACE(each.name);
    write(".velkaron-journal-999-0", journalText(each.lines));
    Log::Capture log;
    EXPECT_NO_THROW(InputFile::requireRegular(path("out.csv")));
    EXPECT_EQ(log.count(Log::Warning, nullptr,
                        "the journal '" + journal + "' names '" + path(each.named) + "', which no run of ours makes"),
              1u);
    EXPECT_EQ(read("victim.mha"), "the user's volume");
    EXPECT_EQ(read("out.csv"), "the user's table");
    EXPECT_EQ(read("stale"), "stale");
    EXPECT_TRUE(fs::exists(journal));
  }
  // Its own temporary, in a journal or as a file of another user, stays.
  const std::string temporary = "I " + identityOf(path("a.csv.tmp-999-0")) + " a.csv.tmp-999-0";
  for (const bool journalIsAnothers : {true, false}) {
    SCOPED_TRACE(journalIsAnothers ? "another user's journal" : "another user's temporary");
    write(".velkaron-journal-999-0", journalText({"T a.csv.tmp-999-0", temporary}));
    if (::chown((journalIsAnothers ? journal : path("a.csv.tmp-999-0")).c_str(), ::geteuid() + 1000, -1) != 0)
      GTEST_SKIP() << "files of another user cannot be made here";
    Log::Capture log;
    EXPECT_NO_THROW(InputFile::requireRegular(path("out.csv")));
    EXPECT_EQ(log.count(Log::Warning), 0u);
    EXPECT_EQ(read("a.csv.tmp-999-0"), "a temporary of the run");
    ASSERT_EQ(::chown(path("a.csv.tmp-999-0").c_str(), ::geteuid(), -1), 0);
    fs::remove(journal);
  }
}

// A commit over two folders killed between recording its commit point in the one and in the
// other: the folder met first keeps its files new and, before its journal goes, tells the other
// journal, so the folder met later keeps its files new as well.
TEST_F(WriteJournalRecoveryTest, ACommitPointRecordedInOneFolderOnlyReachesTheOtherBeforeItsJournalGoes) {
  const std::map<std::string, std::string> journals = {{"one", path("one/.velkaron-journal-999-0")},
                                                       {"two", path("two/.velkaron-journal-999-1")}};
  const std::map<std::string, std::string> files = {{"one", "a.csv"}, {"two", "b.csv"}};
  for (const auto& [each, file] : files) {
    write(each + "/" + file, "new " + file);
    write(each + "/" + file + ".tmp-999-old0", "earlier " + file);
    write(each + "/.velkaron-journal-999-" + (each == "one" ? "0" : "1"), "");
  }
  for (const auto& [each, file] : files) {
    const std::string other = each == "one" ? "two" : "one";
    std::vector<std::string> lines = {
        "O 0", "P 0 " + identityOf(journals.at(other)) + " " + journals.at(other),
        "B 0 " + identityOf(path(each + "/" + file + ".tmp-999-old0")) + " " + file + ".tmp-999-old0 " + file + " " +
            identityOf(path(each + "/" + file)) + " m0.0s0"};
    if (each == "one")
      lines.push_back("C 0");
    write(journals.at(each).substr(folder.string().size() + 1), journalText(lines));
  }
  InputFile::requireRegular(path("one/a.csv"));
  EXPECT_THAT(read("two/.velkaron-journal-999-1"), ::testing::EndsWith("\nC 0\n"));
  Log::Capture log;
  InputFile::requireRegular(path("two/b.csv"));
  EXPECT_EQ(log.count(Log::Warning, nullptr, "a run killed after it had replaced its files keeps them new: '" +
                                                 path("two/b.csv") + "'"),
            1u);
  for (const auto& [each, file] : files) {
    EXPECT_EQ(read(each + "/" + file), "new " + file);
    std::set<std::string> left;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder / each))
      left.insert(entry.path().filename().string());
    EXPECT_EQ(left, std::set<std::string>{file}) << each;
  }
}

// A journal's peer that is a pipe (named as a journal or not) is no journal: recovery goes on
// without waiting for a writer that never comes (in a child, which a hang would leave stuck).
TEST_F(WriteJournalRecoveryTest, APeerThatIsAPipeIsPassedOver) {
  for (const std::string pipe : {"pipe", ".velkaron-journal-998-0"}) {
    SCOPED_TRACE(pipe);
    fs::create_directories(folder / "elsewhere");
    ASSERT_EQ(::mkfifo(path("elsewhere/" + pipe).c_str(), 0600), 0);
    write("a.csv", "new a");
    write("a.csv.tmp-999-old0", "earlier a");
    write(".velkaron-journal-999-0",
          journalText({"O 0", "P 0 " + identityOf(path("elsewhere/" + pipe)) + " " + path("elsewhere/" + pipe),
                       "B 0 " + identityOf(path("a.csv.tmp-999-old0")) + " a.csv.tmp-999-old0 a.csv " +
                           identityOf(path("a.csv")) + " m0.0s0"}));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(120);  // ends a child that hangs; never reached when it works
      InputFile::requireRegular(path("a.csv"));
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    fs::remove_all(folder / "elsewhere");
  }
}

// A killed run's set in a folder the reader may not change (here: made read-only, and not the
// reader's to change when the test runs with every right) cannot be put back by a reader: it
// says so naming where the earlier content is and refuses the set rather than read it mixed; a
// writer there is refused.
TEST_F(WriteJournalRecoveryTest, AReaderOfAFolderItMayNotChangeRefusesAKilledSet) {
  fs::create_directories(folder / "ro");
  write("ro/a.csv", "earlier a");
  write("ro/b.csv", "earlier b");
  const pid_t killed = ::fork();
  ASSERT_GE(killed, 0);
  if (killed == 0) {
    FileReplacement::setRenameForTesting([&](const std::string& from, const std::string& to) {
      if (to == path("ro/b.csv"))
        ::kill(::getpid(), SIGKILL);
      return ::rename(from.c_str(), to.c_str());
    });
    AtomicFileSet files;
    files.addFile(path("ro/a.csv"), "new a");
    files.addFile(path("ro/b.csv"), "new b");
    files.commit();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(killed, &status, 0), killed);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  const uid_t reader = ::geteuid() == 0 ? 65534 : ::geteuid();
  for (const fs::directory_entry& entry : fs::directory_iterator(folder / "ro"))
    ASSERT_EQ(::lchown(entry.path().c_str(), reader, -1), 0);
  ASSERT_EQ(::chown(path("ro").c_str(), reader, -1), 0);
  ::chmod(path("ro").c_str(), 0555);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() != reader && ::setuid(reader) != 0)
      ::_exit(2);
    Log::Capture log;
    const std::string refusal =
        Velkaron::Test::runtimeErrorMessage([&] { InputFile::requireRegular(path("ro/b.csv")); });
    if (refusal.find("may be half replaced") == std::string::npos)
      ::_exit(3);
    const bool warned = log.count(Log::Warning, nullptr,
                                  "cannot be put back from here: '" + path("ro/a.csv") + "' (its earlier content is in '" +
                                      path("ro/a.csv.tmp-" + std::to_string(killed) + "-old")) == 1;
    bool refused = false;
    try {
      AtomicFileWriter::writeFile(path("ro/c.csv"), "c");
    } catch (const std::runtime_error& e) {
      refused = std::string(e.what()).find("could not be put back") != std::string::npos;
    }
    ::_exit(warned && refused ? 0 : 4);
  }
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(path("ro").c_str(), 0755);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(read("ro/a.csv"), "new a");
}

// A file named through a link and ".." has its journal in the folder the system writes it to,
// beside its temporary, not in the folder the name seems to give.
TEST_F(WriteJournalRecoveryTest, AJournalLiesBesideItsTemporaryWhateverTheLinksOnTheWay) {
  fs::create_directories(folder / "sub" / "deep");
  fs::create_directory_symlink(folder / "sub" / "deep", folder / "link");
  AtomicFileWriter writer(path("link/../out.csv"));
  std::set<std::string> beside;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder / "sub")) {
    const std::string name = entry.path().filename().string();
    const size_t dash = name.find('-');  // the name up to its number
    beside.insert(dash == std::string::npos ? name : name.substr(0, dash + 1));
  }
  EXPECT_EQ(beside, (std::set<std::string>{".velkaron-", "deep", "out.csv.tmp-"}));
  EXPECT_EQ(names(), (std::set<std::string>{"link", "sub"}));
}

// Writers of one pair, each ready to commit before the one ahead of it commits, commit one after
// another and are killed outright at a moment drawn at random (seeded: the same moments at every
// run): before either rename, before the header's, at the commit point, as the earlier content is
// let go, or not at all; readers meet the folder between them now and then. Every read finds one
// whole pair, and once the last reader has met the folder nothing is left beside the pair: a
// writer that commits after a killed one puts that one's set back first, so no kept earlier
// content is ever taken for the user's, and stays.
TEST_F(WriteJournalRecoveryTest, WritersKilledAtRandomAmongReadersLeaveNothingBehind) {
  enum Moment { NotKilled, BeforeTheData, BeforeTheHeader, AtTheCommitPoint, AsItLetsGo, Moments };
  Random::Generator random(109);
  int sets = 0;
  write("out.raw", "pixels of set 0");
  write("out.mhd", "header of set 0");
  const auto readWhole = [&] {
    const InputFile::SetHold hold = InputFile::holdSet(path("out.mhd"));
    const std::string header = read("out.mhd");
    const std::string pixels = read("out.raw");
    EXPECT_EQ(header.substr(header.find(" of ")), pixels.substr(pixels.find(" of "))) << "a mixed pair";
  };
  for (int round = 0; round < 5; ++round) {
    constexpr int kWriters = 3;
    std::vector<std::unique_ptr<Velkaron::Test::StepHold>> ready;
    for (int w = 0; w < kWriters; ++w)
      ready.push_back(std::make_unique<Velkaron::Test::StepHold>());
    std::vector<std::pair<pid_t, Moment>> writers;
    for (int w = 0; w < kWriters; ++w) {
      const auto moment = static_cast<Moment>(random.next() % Moments);
      const std::string set = " of set " + std::to_string(++sets);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        for (int other = 0; other < kWriters; ++other)
          if (other != w)
            ready[other]->leaveToTheTest();
        const auto killedAt = [moment](Moment at) {
          if (moment == at)
            ::kill(::getpid(), SIGKILL);
        };
        FileReplacement::setRenameForTesting([&](const std::string& from, const std::string& to) {
          killedAt(to == path("out.raw") ? BeforeTheData : BeforeTheHeader);
          return ::rename(from.c_str(), to.c_str());
        });
        CommitRecord::setCommitPointForTesting([&] { killedAt(AtTheCommitPoint); });
        FileReplacement::setReleaseForTesting([&](const std::string&) { killedAt(AsItLetsGo); });
        AtomicFileSet files;
        files.addFile(path("out.raw"), "pixels" + set);
        files.addFile(path("out.mhd"), "header" + set);
        ready[w]->reachAndWait();
        files.commit();
        ::_exit(0);
      }
      writers.emplace_back(child, moment);
    }
    for (int w = 0; w < kWriters; ++w)
      ASSERT_TRUE(ready[w]->awaitReached());
    for (int w = 0; w < kWriters; ++w) {
      SCOPED_TRACE(::testing::Message() << "round " << round << ", writer " << w << ", moment " << writers[w].second);
      if (random.next() % 2 == 0)
        readWhole();
      ready[w]->letGo();
      int status = 0;
      ASSERT_EQ(::waitpid(writers[w].first, &status, 0), writers[w].first);
      EXPECT_EQ(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, writers[w].second != NotKilled) << status;
    }
  }
  readWhole();
  EXPECT_EQ(names(), (std::set<std::string>{"out.mhd", "out.raw"}));
}

// Another user's run killed while it replaced a pair, here between recording the kept copy of its
// second file and making it: the journal is that user's to act on, and nothing it names is touched.
// It is named in a warning that says truly where each file's earlier content is (the second file
// still holds its own), and the files are refused rather than read mixed. (Files of another user
// are made by the super-user only: skipped elsewhere.)
TEST_F(WriteJournalRecoveryTest, AnotherUsersKilledRunIsNamedInAWarningAndItsFilesAreRefused) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "files of another user cannot be made here";
  write("a.csv", "earlier a");
  write("b.csv", "earlier b");
  ASSERT_NO_FATAL_FAILURE(commitKilledAsItReplaces({{"a.csv", "new a"}, {"b.csv", "new b"}}, "b.csv"));
  std::string journal;
  std::string keptA;
  for (const std::string& name : names()) {
    if (name.starts_with(".velkaron-journal-"))
      journal = path(name);
    if (name.starts_with("a.csv.tmp-"))
      keptA = path(name);
    if (name.starts_with("b.csv.tmp-"))
      fs::remove(path(name));  // its copy not made yet: b.csv holds its earlier content alone
  }
  ASSERT_FALSE(journal.empty());
  ASSERT_FALSE(keptA.empty());
  const uid_t another = 65534;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    ASSERT_EQ(::lchown(entry.path().c_str(), another, -1), 0);
  const std::set<std::string> before = names();
  Log::Capture log;
  EXPECT_THAT(Velkaron::Test::runtimeErrorMessage([&] { InputFile::requireRegular(path("b.csv")); }),
              HasSubstr("may be half replaced: a run killed while it replaced it left the journal '" + journal +
                        "', which belongs to another user's run that ended"));
  EXPECT_EQ(log.count(Log::Warning, nullptr,
                      "the journal '" + journal + "' belongs to another user's run that ended, and only that user may "
                      "put its files back: nothing it names is touched, and these are not read while it is there: '" +
                          path("a.csv") + "' (its earlier content is in '" + keptA + "'), '" + path("b.csv") +
                          "' (it still holds its earlier content: the run was killed before it replaced it)"),
            1u);
  EXPECT_EQ(read("a.csv"), "new a");
  EXPECT_EQ(read("b.csv"), "earlier b");
  EXPECT_EQ(names(), before);
}

}  // namespace WriteJournalRecoveryTestFile
}  // namespace Velkaron
