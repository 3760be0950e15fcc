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
namespace OutputGateTestFile {

using WritePathTestFile::WritePathTest;
class OutputGateTest : public WritePathTest {};

namespace fs = std::filesystem;
using ::testing::HasSubstr;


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
