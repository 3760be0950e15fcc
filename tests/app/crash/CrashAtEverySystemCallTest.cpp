// A crash test in the manner of a database's. The command line writes a set of files over an
// earlier set of the same names: the compounding a .mhd/.raw pair, the recording-folder export
// its folder. Each run is ended by a signal at every system call of its own that touches the
// output's folder or syncs, in turn (KillAtSystemCall.c counts them on a run that is not ended,
// then raises the signal before the Nth): SIGKILL, which nothing can clean up after, and
// SIGTERM, which the program handles. The next program that meets the folder (`velkaron info`,
// the folder import) then finds every file of the earlier set or every file of the new one, byte
// for byte, and nothing else: no temporary, probe, journal or kept earlier content. After
// SIGTERM the run's last line says which files are new and which are as they were, truly.
#include "tests/support/FolderTest.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TestHelpers.h"
#include "tests/us/compounding/CompoundingTestSweeps.h"
#include "us/plugin/USAlgorithmFactory.h"

#include "sdk/lib/VelkaronFile.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace Velkaron;
using namespace Velkaron::US;
using namespace Velkaron::US::Testing;

namespace {

using Files = std::map<std::string, std::string>;

class CrashAtEverySystemCallTest : public Velkaron::Test::FolderTest {
protected:
  CrashAtEverySystemCallTest() : FolderTest("velkaron-crash") {}

  void SetUp() override {
    FolderTest::SetUp();
    // Tiny sweeps of the same geometry and different content: the earlier and the new set have
    // the same names and sizes.
    const FrameLayout layout{12, 10, 1.0};
    const auto poses = parallelPoses(Eigen::Matrix4d::Identity(), 4, 1.0);
    USAlgorithmFactory factory;  // writes sweeps as sweeps
    VelkaronFile(path("sweep.vkf")).save({makePhantomSweep(layout, poses, rampPhantom).get()});
    const auto otherPhantom = [](const Eigen::Vector3d& p) { return 200.0 - 3.0 * p.x(); };
    VelkaronFile(path("earlier.vkf")).save({makePhantomSweep(layout, poses, otherPhantom).get()});
    // An earlier recording of other frames and poses as well: every file of its export differs.
    VelkaronFile(path("earlier-recording.vkf"))
        .save({makePhantomSweep(FrameLayout{14, 10, 0.8}, parallelPoses(translation(Eigen::Vector3d(1, 2, 3)), 4, 1.5),
                                otherPhantom)
                   .get()});
  }

  Velkaron::Test::ProcessOutcome velkaron(const std::string& arguments, const std::string& environment = "") {
    return Velkaron::Test::runVelkaron(folder, arguments, environment);
  }

  /// Every entry of `out` with its content ("" for one that is no regular file).
  static Files filesIn(const fs::path& out) {
    Files files;
    for (const fs::directory_entry& entry : fs::directory_iterator(out))
      files[entry.path().filename().string()] =
          entry.is_regular_file() ? Velkaron::Test::readTextFile(entry.path().string()) : "";
    return files;
  }

  static void layOut(const fs::path& out, const Files& files) {
    fs::remove_all(out);
    fs::create_directories(out);
    for (const auto& [name, content] : files)
      Velkaron::Test::writeTextFile((out / name).string(), content);
  }

  /// A command line that writes a set of files into an output folder, and the next program to
  /// meet that folder, each given the folder.
  struct Writing {
    std::function<std::string(const fs::path& out)> command;
    std::function<std::string(const fs::path& out)> next;
  };

  /// The set `command` writes into `out`, over whatever is there.
  Files written(const std::string& command, const fs::path& out) {
    const Velkaron::Test::ProcessOutcome r = velkaron(command);
    EXPECT_EQ(r.exitCode, 0) << command << "\n" << r.err;
    return filesIn(out);
  }

  static std::string preload(const fs::path& out, const std::string& more) {
    return "LD_PRELOAD='" + Velkaron::Test::buildPath("VELKARON_KILL_AT_SYSTEM_CALL") + "' VELKARON_TEST_KILL_FOLDER='" +
           out.string() + "' " + more;
  }

  /// The system calls of `writing` that the library counts, on a run over `earlier`.
  int callsOf(const Writing& writing, const Files& earlier, const Files& newer) {
    const fs::path out = folder / "counted";
    layOut(out, earlier);
    const std::string count = path("count");
    const Velkaron::Test::ProcessOutcome r =
        velkaron(writing.command(out), preload(out, "VELKARON_TEST_KILL_COUNT='" + count + "'"));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(filesIn(out), newer) << "the counted run writes the new set";
    return std::stoi(Velkaron::Test::readTextFile(count));
  }

  /// Ends `writing` over `earlier` with SIGKILL, then SIGTERM, at each of its counted calls in
  /// turn, runs its next program after it, and returns what was wrong, one line per kill point.
  /// The kill points are shared out among two workers, each with an output folder of its own.
  std::string crashEverywhere(const Writing& writing, const Files& earlier, const Files& newer) {
    const int calls = callsOf(writing, earlier, newer);
    // A count far below the expected tens would say that the library misses calls.
    EXPECT_GE(calls, 20);
    const int signals[] = {SIGKILL, SIGTERM};
    std::vector<std::string> faults(2 * static_cast<size_t>(calls));
    std::atomic<int> nextPoint{0};
    const auto work = [&](const fs::path& out) {
      for (int point; (point = nextPoint++) < 2 * calls;)
        faults[point] = crashAt(writing, out, point % calls + 1, signals[point / calls], earlier, newer);
    };
    std::thread second(work, folder / "out-2");
    work(folder / "out-1");
    second.join();
    std::string all;
    for (const std::string& fault : faults)
      all += fault;
    return all;
  }

  /// Ends `writing` into `out` with `signal` before call `at`; what was wrong then, "" for nothing.
  std::string crashAt(const Writing& writing, const fs::path& out, int at, int signal, const Files& earlier,
                      const Files& newer) {
    layOut(out, earlier);
    const Velkaron::Test::ProcessOutcome ended = velkaron(
        writing.command(out), preload(out, "VELKARON_TEST_KILL_AT=" + std::to_string(at) + ":" + std::to_string(signal)));
    const std::string point = (signal == SIGKILL ? "SIGKILL at call " : "SIGTERM at call ") + std::to_string(at) + ": ";
    if (ended.exitCode == 0)
      return point + "the run was not ended\n";
    std::string faults;
    const Velkaron::Test::ProcessOutcome after = velkaron(writing.next(out));
    if (after.exitCode != 0)
      faults += point + "the next program failed: " + after.err + "\n";
    const Files found = filesIn(out);
    if (found != earlier && found != newer) {
      faults += point + "the folder holds";
      for (const auto& [name, content] : found)
        faults += " " + name + (earlier.count(name) && earlier.at(name) == content ? " (earlier)"
                                : newer.count(name) && newer.at(name) == content ? " (new)"
                                                                                 : " (neither)");
      faults += "\n";
    }
    std::vector<std::string> targets;
    for (const auto& [name, content] : newer)
      targets.push_back((out / name).string());
    if (signal == SIGTERM)
      if (const std::string wrong = lineFault(ended.err, found == newer, targets); !wrong.empty())
        faults += point + wrong + "\n";
    return faults;
  }

  /// What is untrue in the last line of an interrupted run that left the new set (`keptNew`) or
  /// the earlier one: the files it names as completed and kept are new, all others as they were.
  static std::string lineFault(const std::string& err, bool keptNew, const std::vector<std::string>& targets) {
    const size_t start = err.rfind("interrupted by SIGTERM: ");
    if (start == std::string::npos)
      return "no line says it was interrupted: " + err;
    const std::string line = err.substr(start, err.find('\n', start) - start);
    const std::string kept = "the files it had completed are kept";
    const size_t keptAt = line.find(kept);
    const std::string saidNew =
        keptAt == std::string::npos ? "" : line.substr(keptAt, line.find("; those it was still writing") - keptAt);
    if (keptAt != std::string::npos && saidNew.find('\'') == std::string::npos)
      return "its last line \"" + line + "\" says that files were completed and kept, and names none";
    for (const std::string& target : targets) {
      const bool namedNew = saidNew.find("'" + target + "'") != std::string::npos;
      if (namedNew != keptNew)
        return "its last line \"" + line + "\" says '" + target + "' is " + (namedNew ? "new" : "not new") +
               ", which it is " + (keptNew ? "" : "not");
    }
    return "";
  }

};

TEST_F(CrashAtEverySystemCallTest, APairCompoundedOverAnEarlierPairIsFoundWholeAfterAnEndAtAnyCall) {
  const auto compounding = [this](const std::string& sweep, const fs::path& out) {
    return "run US.GlSweepCompounding '" + path(sweep) + "' --set spacing=1 -o '" + (out / "out.mhd").string() + "'";
  };
  const fs::path out = folder / "out";
  fs::create_directories(out);
  const Files earlier = written(compounding("earlier.vkf", out), out);
  const Files newer = written(compounding("sweep.vkf", out), out);
  ASSERT_EQ(earlier.size(), 2u);
  ASSERT_NE(earlier, newer);
  ASSERT_EQ(earlier.at("out.raw").size(), newer.at("out.raw").size()) << "the same geometry";
  const Writing writing{[&](const fs::path& to) { return compounding("sweep.vkf", to); },
                        [](const fs::path& to) { return "info '" + (to / "out.mhd").string() + "'"; }};
  EXPECT_EQ(crashEverywhere(writing, earlier, newer), "");
}

TEST_F(CrashAtEverySystemCallTest, AFolderExportedOverAnEarlierExportIsImportedWholeAfterAnEndAtAnyCall) {
  const auto exportOf = [this](const std::string& sweep, const fs::path& out) {
    return "run US.FreehandUSFolderIo '" + path(sweep) + "' --set location='" + out.string() + "'";
  };
  const fs::path out = folder / "out";
  const Files earlier = written(exportOf("earlier-recording.vkf", out), out);
  const Files newer = written(exportOf("sweep.vkf", out), out);
  ASSERT_GE(earlier.size(), 3u);
  ASSERT_EQ(written(exportOf("sweep.vkf", out), out), newer) << "the export writes the same bytes again";
  for (const auto& [name, content] : earlier)
    ASSERT_NE(content, newer.at(name)) << name;
  const Writing writing{[&](const fs::path& to) { return exportOf("sweep.vkf", to); },
                        [](const fs::path& to) {
                          return "run US.FreehandUSFolderIo --set location='" + to.string() + "' -o '" +
                                 (to.string() + ".vkf") + "'";
                        }};
  EXPECT_EQ(crashEverywhere(writing, earlier, newer), "");
}

// Ctrl-C at a terminal while a progress bar holds the line open: the run's last line starts on a
// line of its own, not glued to the bar ("...]  43%interrupted by SIGINT"), at any call.
TEST_F(CrashAtEverySystemCallTest, AnInterruptAtATerminalSaysSoOnALineOfItsOwn) {
  const auto compounding = [this](const fs::path& out) {
    return "run US.GlSweepCompounding '" + path("sweep.vkf") + "' --set spacing=1 -o '" + (out / "out.mhd").string() + "'";
  };
  const fs::path out = folder / "out";
  fs::create_directories(out);
  const int calls = callsOf({compounding, nullptr}, {}, written(compounding(out), out));
  const std::string command = compounding(out);
  int barsOpen = 0;
  for (int at = 1; at <= calls; ++at) {
    SCOPED_TRACE(::testing::Message() << "SIGINT at call " << at);
    fs::remove_all(out);
    fs::create_directories(out);
    const std::string shown = Velkaron::Test::runProcess(Velkaron::Test::underTerminal(
        "env " + preload(out, "VELKARON_TEST_KILL_AT=" + std::to_string(at) + ":" + std::to_string(SIGINT)) +
        " VELKARON_SETTINGS_FILE='" + path("settings.xml") + "' XDG_CONFIG_HOME='" + path("config") + "' '" +
        Velkaron::Test::buildPath("VELKARON_EXECUTABLE") + "' " + command)).out;
    const size_t line = shown.rfind("interrupted by SIGINT: ");
    ASSERT_NE(line, std::string::npos) << shown;
    // Before it: the end of a line, or a line the bar erased ("\r" and "erase line").
    const std::string before = shown.substr(0, line);
    EXPECT_TRUE(before.empty() || before.back() == '\n' || before.ends_with("\r\033[K")) << shown;
    barsOpen += before.ends_with("%\r\n") ? 1 : 0;
  }
  EXPECT_GT(barsOpen, 0) << "no call came while a bar was open";
}

}  // namespace
