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

#include <filesystem>
#include <map>
#include <string>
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
    out = folder / "out";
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

  /// Every entry of the output folder with its content ("" for one that is no regular file).
  Files filesInOut() const {
    Files files;
    for (const fs::directory_entry& entry : fs::directory_iterator(out))
      files[entry.path().filename().string()] =
          entry.is_regular_file() ? Velkaron::Test::readTextFile(entry.path().string()) : "";
    return files;
  }

  void layOut(const Files& files) const {
    fs::remove_all(out);
    fs::create_directories(out);
    for (const auto& [name, content] : files)
      Velkaron::Test::writeTextFile((out / name).string(), content);
  }

  /// The set `command` writes into the output folder, over whatever is there.
  Files written(const std::string& command) {
    const Velkaron::Test::ProcessOutcome r = velkaron(command);
    EXPECT_EQ(r.exitCode, 0) << command << "\n" << r.err;
    return filesInOut();
  }

  std::string preload(const std::string& more) const {
    return "LD_PRELOAD='" + Velkaron::Test::buildPath("VELKARON_KILL_AT_SYSTEM_CALL") + "' VELKARON_TEST_KILL_FOLDER='" +
           out.string() + "' " + more;
  }

  /// The system calls of `command` that the library counts, on a run over `earlier`.
  int callsOf(const std::string& command, const Files& earlier) {
    layOut(earlier);
    const std::string count = path("count");
    const Velkaron::Test::ProcessOutcome r = velkaron(command, preload("VELKARON_TEST_KILL_COUNT='" + count + "'"));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(filesInOut(), written(command)) << "the counted run writes the new set";
    return std::stoi(Velkaron::Test::readTextFile(count));
  }

  /// Ends `command` over `earlier` with `signal` at each of its counted calls in turn, runs `next`
  /// after it, and returns what was wrong, one line per kill point.
  std::vector<std::string> crashEverywhere(const std::string& command, const std::string& next, const Files& earlier,
                                           const Files& newer, int signal, const std::vector<std::string>& targets) {
    const int calls = callsOf(command, earlier);
    // A count far below the expected tens would say that the library misses calls.
    EXPECT_GE(calls, 20) << command;
    std::vector<std::string> faults;
    for (int at = 1; at <= calls; ++at) {
      layOut(earlier);
      const Velkaron::Test::ProcessOutcome ended = velkaron(
          command, preload("VELKARON_TEST_KILL_AT=" + std::to_string(at) + ":" + std::to_string(signal)));
      const std::string point = (signal == SIGKILL ? "SIGKILL at call " : "SIGTERM at call ") + std::to_string(at);
      if (ended.exitCode == 0) {
        faults.push_back(point + ": the run was not ended");
        continue;
      }
      const Velkaron::Test::ProcessOutcome after = velkaron(next);
      if (after.exitCode != 0)
        faults.push_back(point + ": the next program failed: " + after.err);
      const Files found = filesInOut();
      if (found != earlier && found != newer) {
        std::string what;
        for (const auto& [name, content] : found)
          what += " " + name + (earlier.count(name) && earlier.at(name) == content ? " (earlier)"
                                : newer.count(name) && newer.at(name) == content ? " (new)"
                                                                                 : " (neither)");
        faults.push_back(point + ": the folder holds" + what);
      }
      if (signal == SIGTERM)
        if (std::string wrong = lineFault(ended.err, found == newer, targets); !wrong.empty())
          faults.push_back(point + ": " + wrong);
    }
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
    for (const std::string& target : targets) {
      const bool namedNew = saidNew.find("'" + target + "'") != std::string::npos;
      if (namedNew != keptNew)
        return "its last line \"" + line + "\" says '" + target + "' is " + (namedNew ? "new" : "not new") +
               ", which it is " + (keptNew ? "" : "not");
    }
    return "";
  }

  fs::path out;
};

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines)
    text += line + "\n";
  return text;
}

TEST_F(CrashAtEverySystemCallTest, APairCompoundedOverAnEarlierPairIsFoundWholeAfterAnEndAtAnyCall) {
  const std::string mhd = (out / "out.mhd").string();
  const std::string raw = (out / "out.raw").string();
  const std::string compounding = "run US.GlSweepCompounding '" + path("sweep.vkf") + "' --set spacing=1 -o '" + mhd + "'";
  fs::create_directories(out);
  const Files earlier = written("run US.GlSweepCompounding '" + path("earlier.vkf") + "' --set spacing=1 -o '" + mhd + "'");
  const Files newer = written(compounding);
  ASSERT_EQ(earlier.size(), 2u);
  ASSERT_NE(earlier, newer);
  ASSERT_EQ(earlier.at("out.raw").size(), newer.at("out.raw").size()) << "the same geometry";
  for (const int signal : {SIGKILL, SIGTERM})
    EXPECT_EQ(joined(crashEverywhere(compounding, "info '" + mhd + "'", earlier, newer, signal, {mhd, raw})), "");
}

TEST_F(CrashAtEverySystemCallTest, AFolderExportedOverAnEarlierExportIsImportedWholeAfterAnEndAtAnyCall) {
  const std::string exportOf = "run US.FreehandUSFolderIo '";
  const std::string location = "' --set location='" + out.string() + "'";
  const Files earlier = written(exportOf + path("earlier-recording.vkf") + location);
  const Files newer = written(exportOf + path("sweep.vkf") + location);
  ASSERT_GE(earlier.size(), 3u);
  ASSERT_EQ(written(exportOf + path("sweep.vkf") + location), newer) << "the export writes the same bytes again";
  for (const auto& [name, content] : earlier)
    ASSERT_NE(content, newer.at(name)) << name;
  std::vector<std::string> targets;
  for (const auto& [name, content] : newer)
    targets.push_back((out / name).string());
  const std::string import = "run US.FreehandUSFolderIo --set location='" + out.string() + "' -o '" + path("imported.vkf") + "'";
  for (const int signal : {SIGKILL, SIGTERM})
    EXPECT_EQ(joined(crashEverywhere(exportOf + path("sweep.vkf") + location, import, earlier, newer, signal, targets)),
              "");
}

}  // namespace
