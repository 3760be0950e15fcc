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

/// How a run is ended at a counted call: by `signal`, raised before the call, or `after` it.
struct Ending {
  int signal;
  bool after;
};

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
    const std::string trace = path("trace");
    fs::remove(trace);
    const Velkaron::Test::ProcessOutcome r = velkaron(
        writing.command(out),
        preload(out, "VELKARON_TEST_KILL_COUNT='" + count + "' VELKARON_TEST_KILL_TRACE='" + trace + "'"));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(filesIn(out), newer) << "the counted run writes the new set";
    countedTrace = Velkaron::Test::readTextFile(trace);
    return std::stoi(Velkaron::Test::readTextFile(count));
  }

  /// The counted calls of the last callsOf() that are `call`.
  size_t countedCallsOf(const std::string& call) const {
    size_t n = 0;
    for (size_t at = 0; (at = countedTrace.find(" " + call + " ", at)) != std::string::npos; ++at)
      ++n;
    return n;
  }

  /// One line per counted call of the last callsOf(): "N call path".
  std::string countedTrace;

  /// Ends `writing` over `earlier` in each of `endings` at each of its counted calls in turn (at
  /// least `fewestCalls` of them), runs its next program after it, and returns what was wrong, one
  /// line per kill point. The kill points are shared out among two workers, each with an output
  /// folder of its own.
  std::string crashEverywhere(const Writing& writing, const Files& earlier, const Files& newer,
                              const std::vector<Ending>& endings = {{SIGKILL, false}, {SIGTERM, false}},
                              int fewestCalls = 20) {
    const int calls = callsOf(writing, earlier, newer);
    // A count far below the expected tens would say that the library misses calls.
    EXPECT_GE(calls, fewestCalls);
    const int points = static_cast<int>(endings.size()) * calls;
    std::vector<std::string> faults(static_cast<size_t>(points));
    std::atomic<int> nextPoint{0};
    const auto work = [&](const fs::path& out) {
      for (int point; (point = nextPoint++) < points;)
        faults[point] = crashAt(writing, out, point % calls + 1, endings[point / calls], earlier, newer);
    };
    std::thread second(work, folder / "out-2");
    work(folder / "out-1");
    second.join();
    std::string all;
    for (const std::string& fault : faults)
      all += fault;
    return all;
  }

  /// Ends `writing` into `out` as `ending` says at call `at`; what was wrong then, "" for nothing.
  std::string crashAt(const Writing& writing, const fs::path& out, int at, const Ending& ending, const Files& earlier,
                      const Files& newer) {
    layOut(out, earlier);
    const int signal = ending.signal;
    const Velkaron::Test::ProcessOutcome ended =
        velkaron(writing.command(out), preload(out, "VELKARON_TEST_KILL_AT=" + std::to_string(at) + ":" +
                                                        std::to_string(signal) + (ending.after ? ":after" : "")));
    const std::string point = (signal == SIGKILL ? "SIGKILL " : "SIGTERM ") + std::string(ending.after ? "after" : "at") +
                              " call " + std::to_string(at) + ": ";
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
    if (signal == SIGTERM)
      if (const std::string wrong = lineFault(ended.err, out, earlier, newer, found); !wrong.empty())
        faults += point + wrong + "\n";
    return faults;
  }

  /// The names a part of an interrupted run's last line gives ("...: 'a', 'b'").
  static std::vector<std::string> namesIn(const std::string& part) {
    std::vector<std::string> names;
    for (size_t open = part.find(": '"); open != std::string::npos;) {
      const size_t start = open + (names.empty() ? 3 : 4);
      const size_t close = part.find('\'', start);
      if (close == std::string::npos)
        break;
      names.push_back(part.substr(start, close - start));
      open = part.compare(close, 4, "', '") == 0 ? close : std::string::npos;
    }
    return names;
  }

  /// What is untrue in the last line of a run interrupted while it wrote `newer` into `out` over
  /// `earlier`, which left `found`: each file it names as completed and kept is new (and every file
  /// is, once any is), each it names as it was is there with its earlier content, each it names as
  /// not made is not there, and a list it announces names its files.
  static std::string lineFault(const std::string& err, const fs::path& out, const Files& earlier, const Files& newer,
                               const Files& found) {
    const size_t start = err.rfind("interrupted by SIGTERM: ");
    if (start == std::string::npos)
      return "no line says it was interrupted: " + err;
    const std::string line = err.substr(start, err.find('\n', start) - start);
    const std::string said = "its last line \"" + line + "\" ";
    const auto nameOf = [&out](const std::string& path) {
      return path.rfind(out.string() + "/", 0) == 0 ? path.substr(out.string().size() + 1) : path;
    };
    bool namedNew = false;
    for (size_t at = line.find(": ") + 2, end; at < line.size(); at = end + 2) {
      end = std::min(line.find("; ", at), line.size());
      const std::string part = line.substr(at, end - at);
      const std::vector<std::string> names = namesIn(part);
      const bool kept = part.starts_with("the files it had completed are kept");
      const bool asTheyWere = part.find("as they were") != std::string::npos;
      const bool notMade = part.starts_with("these new files were not made");
      if ((kept || asTheyWere || notMade) && names.empty())
        return said + "announces files in \"" + part + "\" and names none";
      for (const std::string& path : names) {
        const std::string name = nameOf(path);
        const auto now = found.find(name);
        if (kept && (found != newer || !newer.count(name)))
          return said + "names '" + path + "' new, which it is not";
        if (asTheyWere && (now == found.end() || !earlier.count(name) || now->second != earlier.at(name)))
          return said + "names '" + path + "' as it was, which it is not";
        if (notMade && now != found.end())
          return said + "names '" + path + "' as not made, and it is there";
      }
      namedNew = namedNew || kept;
    }
    if (found == newer && found != earlier && !namedNew)
      return said + "names no file new, and the new set is there";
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
  // The journal is made without a name: its writes count all the same, one per record once it
  // has its name (its temporaries, the commit's opening, kept contents, point and close; 9 of
  // the 37 calls strace shows for this run).
  EXPECT_GT(countedCallsOf("write"), 0u) << countedTrace;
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

// A file written alone is replaced by one rename: a run ended at any call, also by SIGTERM just as
// that rename has returned, leaves the earlier or the new calibration store, and its last line
// names it as what it is. The store and the sweep it is exported from lie in the folder; the next
// program reads the sweep.
TEST_F(CrashAtEverySystemCallTest, AStoreWrittenAloneIsFoundWholeAndNamedTrulyAfterAnEndAtAnyCall) {
  const auto exportTo = [this](const std::string& sweep, const fs::path& out) {
    return "run US.ExportCalibration '" + (out / sweep).string() + "' --set path='" + (out / "cal.vkc").string() + "'";
  };
  const fs::path out = folder / "out";
  fs::create_directories(out);
  fs::copy_file(path("earlier-recording.vkf"), out / "earlier.vkf");
  written(exportTo("earlier.vkf", out), out);
  fs::remove(out / "earlier.vkf");
  fs::copy_file(path("sweep.vkf"), out / "sweep.vkf");
  const Files earlier = filesIn(out);
  const Files newer = written(exportTo("sweep.vkf", out), out);
  ASSERT_EQ(earlier.size(), 2u);
  ASSERT_NE(earlier.at("cal.vkc"), newer.at("cal.vkc"));
  const Writing writing{[&](const fs::path& to) { return exportTo("sweep.vkf", to); },
                        [](const fs::path& to) { return "info '" + (to / "sweep.vkf").string() + "'"; }};
  EXPECT_EQ(crashEverywhere(writing, earlier, newer, {{SIGKILL, false}, {SIGTERM, false}, {SIGTERM, true}}, 5), "");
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
