#include "sdk/core/AtomicFileSet.h"
#include "sdk/core/AtomicFileWriter.h"
#include "sdk/core/FileReplacement.h"
#include "sdk/core/InputFile.h"
#include "sdk/core/InterruptCleanup.h"
#include "sdk/core/Log.h"
#include "sdk/core/OutputGate.h"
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
namespace OutputGateTestFile {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class OutputGateTest : public Velkaron::Test::FolderTest {
protected:
  OutputGateTest() : FolderTest("velkaron-gate") {}

  void write(const std::string& name, const std::string& text) const {
    Velkaron::Test::writeTextFile(path(name), text);
  }
  std::string read(const std::string& name) const { return Velkaron::Test::readTextFile(path(name)); }
  size_t entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }
  /// Commits `files` (name and content, in this order) in a child process that is killed
  /// outright as it renames a temporary onto `killedAt`: what `kill -9` leaves mid-commit.
  void commitKilledAsItReplaces(const std::vector<std::pair<std::string, std::string>>& files,
                                const std::string& killedAt) const {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      FileReplacement::setRenameForTesting([&](const std::string& from, const std::string& to) {
        if (to == path(killedAt))
          ::kill(::getpid(), SIGKILL);
        return ::rename(from.c_str(), to.c_str());
      });
      AtomicFileSet set;
      for (const auto& [name, content] : files)
        set.addFile(path(name), content);
      set.commit();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  }
  /// The names in the folder, sorted: what a run left behind.
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
      found.insert(entry.path().filename().string());
    return found;
  }
  /// The message check() throws for a run that reads `input` and writes `outputs` (in order),
  /// or "" when it passes.
  std::string refusal(const std::vector<OutputGate::Target>& outputs, bool inPlace = false) const {
    OutputGate gate;
    gate.addInput(path("sweep.vkf"), "input 1 of this run");
    for (const OutputGate::Target& target : outputs)
      gate.addOutput(target, inPlace);
    try {
      gate.check();
      return "";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  }
};

// Every refusal names the very file, the reason and what named it, before anything is written.
TEST_F(OutputGateTest, RefusesTargetsThatWouldLoseDataBeforeAnyWork) {
  write("sweep.vkf", "the sweep");
  write("readonly.csv", "kept");
  ::chmod(path("readonly.csv").c_str(), 0444);
  fs::create_symlink("sweep.vkf", path("sweep-link.vkf"));
  fs::create_hard_link(path("sweep.vkf"), path("sweep-hard.vkf"));
  ASSERT_EQ(::mkfifo(path("pipe.csv").c_str(), 0600), 0);
  fs::create_directory(path("folder.csv"));
  struct Case {
    std::string output;
    std::string message;
  };
  const Case cases[] = {
    {"sweep.vkf", "cannot write '" + path("sweep.vkf") + "': it is input 1 of this run (named by the setting resultFilename)"},
    {"sweep-link.vkf", "it is input 1 of this run"},
    {"sweep-hard.vkf", "it is input 1 of this run"},
    {"pipe.csv", "cannot write '" + path("pipe.csv") + "': it is a FIFO (named pipe), not a regular file (named by the setting resultFilename)"},
    {"folder.csv", "it is a folder, not a regular file"},
    {"readonly.csv", "it is read-only"},
    {"missing/table.csv", "cannot write '" + path("missing/table.csv") + "': its folder '" + path("missing") + "' does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_THAT(refusal({{path(c.output), "the setting resultFilename"}}), HasSubstr(c.message));
  }
  // Two outputs of one run onto one file: the second says which output had it.
  EXPECT_EQ(refusal({{path("skin.vkf"), "-o"}, {path("skin.vkf"), "the setting resultFilename"}}),
            "cannot write '" + path("skin.vkf") + "': it is also the output named by -o (named by the setting resultFilename)");
  EXPECT_THAT(refusal({{path("skin.vkf"), "-o"}, {path("./skin.vkf"), "the setting resultFilename"}}),
              HasSubstr("it is also the output named by -o"));
  // A new file beside the inputs, and the in-place save of the main data onto its own file.
  EXPECT_EQ(refusal({{path("table.csv"), "the setting resultFilename"}}), "");
  EXPECT_EQ(refusal({{path("sweep.vkf"), "-o"}}, true), "");
  EXPECT_EQ(read("sweep.vkf"), "the sweep");
  EXPECT_EQ(read("readonly.csv"), "kept");
  EXPECT_EQ(entries(), 6u) << "checking writes nothing";
}

// An open run stages the outputs it listed and replaces them only at commit; a run that ends
// without commit leaves every earlier file byte for byte and no temporary. A writer of a file the
// run did not list is refused when that file is an input. An output another program makes while
// the run works is still the run's, and staged.
TEST_F(OutputGateTest, AnOpenRunReplacesItsOutputsOnlyWhenItSucceeds) {
  write("sweep.vkf", "the sweep");
  write("table.csv", "earlier table");
  for (const bool succeeds : {false, true}) {
    SCOPED_TRACE(succeeds ? "succeeds" : "fails");
    fs::remove(path("made.csv"));
    OutputGate gate;
    gate.addInput(path("sweep.vkf"), "input 1 of this run");
    gate.addOutput({path("table.csv"), "the setting resultFilename"});
    gate.addOutput({path("made.csv"), "the setting Stats File"});
    gate.check();
    gate.open();
    AtomicFileWriter::writeFile(path("table.csv"), "new table");
    EXPECT_EQ(read("table.csv"), "earlier table") << "staged until the run succeeds";
    write("made.csv", "another program's");
    AtomicFileWriter::writeFile(path("made.csv"), "new stats");
    EXPECT_EQ(read("made.csv"), "another program's");
    EXPECT_THAT([&] { AtomicFileWriter::writeFile(path("table.csv"), "again"); },
                ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("this run has written it already")));
    EXPECT_THAT([&] { AtomicFileWriter::writeFile(path("sweep.vkf"), "lost"); },
                ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("it is input 1 of this run")));
    AtomicFileWriter::writeFile(path("log.txt"), "not listed: written at once");
    EXPECT_EQ(read("log.txt"), "not listed: written at once");
    if (succeeds)
      gate.commit();
  }
  EXPECT_EQ(read("table.csv"), "new table");
  EXPECT_EQ(read("made.csv"), "new stats");
  EXPECT_EQ(read("sweep.vkf"), "the sweep");
  EXPECT_EQ(entries(), 4u) << "no temporary is left behind";
  // Closed, the gate guards nothing beyond the target itself.
  AtomicFileWriter::writeFile(path("sweep.vkf"), "saved again");
  EXPECT_EQ(read("sweep.vkf"), "saved again");
}

// A run opened inside another (a panel's run in a workstation session) is checked against the
// session's inputs too; the session's own saves of listed outputs are written at once.
TEST_F(OutputGateTest, ARunInsideASessionKeepsTheSessionsInputs) {
  write("ct.mha", "the CT");
  OutputGate session;
  session.addInput(path("ct.mha"), "a file this session loaded");
  session.open(OutputGate::Staging::None);
  OutputGate run;
  run.addOutput({path("ct.mha"), "the setting resultFilename"});
  EXPECT_THAT([&] { run.check(); },
              ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("it is a file this session loaded")));
  EXPECT_THAT([&] { AtomicFileWriter::writeFile(path("ct.mha"), "lost"); },
              ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("it is a file this session loaded")));
  EXPECT_EQ(read("ct.mha"), "the CT");
}

// A symbolic link as the target stays a link; the file it names gets the new content, and its
// temporary is made beside that file.
TEST_F(OutputGateTest, AWriteThroughALinkReplacesTheFileItNames) {
  fs::create_directory(path("elsewhere"));
  write("elsewhere/volume.mha", "old");
  fs::create_symlink("elsewhere/volume.mha", path("link.mha"));
  fs::create_symlink(path("link.mha"), path("link-to-link.mha"));
  AtomicFileWriter::writeFile(path("link-to-link.mha"), "new");
  EXPECT_TRUE(fs::is_symlink(path("link.mha")));
  EXPECT_TRUE(fs::is_symlink(path("link-to-link.mha")));
  EXPECT_EQ(read("elsewhere/volume.mha"), "new");
  EXPECT_EQ(OutputGate::fileBehindLinks(path("link-to-link.mha")), path("elsewhere/volume.mha"));
  EXPECT_TRUE(OutputGate::sameFile(path("link.mha"), path("elsewhere/volume.mha")));

  fs::create_symlink("loop-b", path("loop-a"));
  fs::create_symlink("loop-a", path("loop-b"));
  EXPECT_EQ(OutputGate::targetProblem(path("loop-a")), "it is a loop of symbolic links");
}

// The moment between a run's check and its commit: a link to an input made then (by another
// process, a script, a sync tool), before the output is written or after, is refused at the
// commit, and no file of the run is replaced. The in-place save the run was checked as stays.
TEST_F(OutputGateTest, ALinkToAnInputMadeAfterTheCheckIsRefusedAtTheCommit) {
  struct Case {
    const char* name;
    bool symbolic;
    bool beforeTheWrite;
  };
  const Case cases[] = {
      {"symbolic link, made while the run worked", true, true},
      {"symbolic link, made after the output was written", true, false},
      {"hard link, made while the run worked", false, true},
      {"hard link, made after the output was written", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("demo.vkf", "the sweep");
    write("stats.csv", "earlier stats");
    fs::remove(path("out.mha"));
    {
      OutputGate gate;
      gate.addInput(path("demo.vkf"), "input 1 of this run");
      gate.addOutput({path("stats.csv"), "the setting resultFilename"});
      gate.addOutput({path("out.mha"), "-o"});
      gate.check();
      gate.open();
      const auto link = [&] {
        if (c.symbolic)
          fs::create_symlink("demo.vkf", path("out.mha"));
        else
          fs::create_hard_link(path("demo.vkf"), path("out.mha"));
      };
      AtomicFileWriter::writeFile(path("stats.csv"), "new stats");
      if (c.beforeTheWrite)
        link();
      AtomicFileWriter::writeFile(path("out.mha"), "the volume");
      if (!c.beforeTheWrite)
        link();
      EXPECT_EQ(Velkaron::Test::runtimeErrorMessage([&] { gate.commit(); }),
                "cannot write '" + path("out.mha") +
                    "': it became input 1 of this run after the run checked it (a link made meanwhile) (named by -o); "
                    "nothing was written");
    }
    EXPECT_EQ(read("demo.vkf"), "the sweep");
    EXPECT_EQ(read("stats.csv"), "earlier stats") << "nothing of the run is replaced";
    EXPECT_EQ(names(), (std::set<std::string>{"demo.vkf", "out.mha", "stats.csv"})) << "no temporary is left";
  }

  // The in-place save onto the input it was checked as is the one output that replaces an input.
  OutputGate gate;
  gate.addInput(path("demo.vkf"), "input 1 of this run");
  gate.addOutput({path("demo.vkf"), "-o with --in-place"}, true);
  gate.check();
  gate.open();
  AtomicFileWriter::writeFile(path("demo.vkf"), "the sweep, registered");
  gate.commit();
  EXPECT_EQ(read("demo.vkf"), "the sweep, registered");
}

// A commit whose second rename fails (a target made immutable, another user's file in a sticky
// folder: here an injected failure) puts back the file it had replaced, removes a file it had
// made, and leaves no temporary and no backup; when even putting back fails, the message names
// the file left replaced. The files a set writes without a run (a .mhd header and its data
// file) are replaced all or nothing as well.
TEST_F(OutputGateTest, ACommitThatFailsHalfWayPutsBackWhatItReplaced) {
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

// Ctrl-C, a kill, a closed terminal or the file size limit while a run writes or commits: the
// process still ends by the signal and leaves no temporary, no kept earlier content and no
// journal; the files are all as they were, or, once the commit has renamed the last of them, all
// new (each case in a child process, which the signal ends). Its last line says so, also when
// its standard error goes to a file.
TEST_F(OutputGateTest, AnInterruptedRunLeavesEveryFileAsItWasAndNoTemporary) {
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
                    (at.allNew ? ": the files it had completed are kept: " + table + ", " + volume + ", " + stats +
                                     "; those it was still writing are as they were\n"
                               : ": nothing was written; the earlier files are as they were: " + stats + ", " + table +
                                     ", " + volume + "\n"));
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
  fs::remove(errors);
}

// A run may have thousands of files open or staged at once (a training data set): an interrupt
// still removes every temporary and puts back an interrupted commit, however many there are.
TEST_F(OutputGateTest, AnInterruptCleansUpAfterThousandsOfFiles) {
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

// A process killed outright (SIGKILL) in the middle of a commit leaves its files mixed, with
// the earlier content kept and its journal beside them. While another process holds the
// journal's lock, the run is alive, whatever its process number says (here it is a process
// that has ended, as a run in another PID namespace or on another machine looks): nothing is
// touched. Once the lock is free, the next writer into the folder puts the set back first,
// says so naming the files, and removes only what the journal names.
TEST_F(OutputGateTest, AKilledCommitIsPutBackByTheNextWriterOnceItsJournalIsFree) {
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
TEST_F(OutputGateTest, AKilledCommitThatCannotBePutBackIsRefusedNamingWhereTheEarlierContentIs) {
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
TEST_F(OutputGateTest, ACommitOverTwoFoldersKilledOutrightIsPutBackTheSameWayInBoth) {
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
TEST_F(OutputGateTest, AFileChangedAfterTheKillIsNotPutBack) {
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

// A journal acts only on the files its own run makes: one naming any other file (planted, or
// from a program that is not ours) is named in a warning and nothing it names is touched, and
// another user's journal, or another user's file, is left to that user.
TEST_F(OutputGateTest, AJournalActsOnlyOnTheFilesItsOwnRunMakes) {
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
TEST_F(OutputGateTest, ACommitPointRecordedInOneFolderOnlyReachesTheOtherBeforeItsJournalGoes) {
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
TEST_F(OutputGateTest, APeerThatIsAPipeIsPassedOver) {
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
TEST_F(OutputGateTest, AReaderOfAFolderItMayNotChangeRefusesAKilledSet) {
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
TEST_F(OutputGateTest, AJournalLiesBesideItsTemporaryWhateverTheLinksOnTheWay) {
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

// Writers name themselves by an id of the inventory, so none can be added without its entry.
TEST_F(OutputGateTest, TheInventoryNamesEachWriterOnce) {
  std::set<std::string_view> ids;
  for (const OutputGate::Writer& writer : OutputGate::inventory()) {
    EXPECT_TRUE(ids.insert(writer.id).second) << writer.id;
    EXPECT_FALSE(writer.namedBy.empty()) << writer.id;
    EXPECT_FALSE(writer.code.empty()) << writer.id;
  }
  EXPECT_EQ(OutputGate::writer("velkaron run -o").namedBy, "-o");
  EXPECT_THROW(OutputGate::writer("no such writer"), std::logic_error);
}

}  // namespace OutputGateTestFile
}  // namespace Velkaron
