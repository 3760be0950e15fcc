// The training-data writers (velkaron-bone-training-frames, velkaron-disa-training-data) and the
// model maker (velkaron-make-models), run as a user runs them: every argument is checked against
// its range before any work, and what they write replaces an earlier file only once complete.
#include "sdk/lib/TypedImage.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/FolderTest.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TestHelpers.h"
#include "us/segmentation/BoneTrainingFrames.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Velkaron::Test::buildPath;
using Velkaron::Test::ProcessOutcome;
using Velkaron::Test::readTextFile;
using Velkaron::Test::runProcess;
using Velkaron::Test::writeTextFile;

namespace {

// Before these programs refused a FIFO they waited on it for ever; the time limit turns that
// into a failure (exit code 124) instead of a test run that never ends.
constexpr const char* kTimeLimit = "timeout 300 ";

struct RefusedArguments {
  const char* arguments;
  const char* reason;
};

class TrainingToolsTest : public Velkaron::Test::FolderTest {
protected:
  TrainingToolsTest() : FolderTest("training_tools") {}

  ProcessOutcome run(const char* program, const std::string& arguments) const {
    return runProcess("cd '" + folder.string() + "' && " + kTimeLimit + "'" + buildPath(program) + "' " + arguments);
  }
  /// Only the files the test made itself are in the folder.
  void expectOnly(std::initializer_list<const char*> names) const {
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder))
      ++entries;
    EXPECT_EQ(entries, names.size());
    for (const char* name : names)
      EXPECT_TRUE(fs::exists(folder / name)) << name;
  }
  /// Each command line is refused with its reason and the usage (exit code 2), and nothing is
  /// written.
  void expectRefused(const char* program, const char* usage, std::initializer_list<RefusedArguments> cases) const {
    for (const RefusedArguments& c : cases) {
      SCOPED_TRACE(c.arguments);
      const ProcessOutcome outcome = run(program, c.arguments);
      EXPECT_EQ(outcome.exitCode, 2);
      EXPECT_THAT(outcome.err, HasSubstr(c.reason));
      EXPECT_THAT(outcome.err, HasSubstr(usage));
      expectOnly({});
    }
  }
};

TEST_F(TrainingToolsTest, BoneFramesRefuseArgumentsOutsideTheirRangeBeforeAnyWork) {
  expectRefused("VELKARON_BONE_TRAINING_FRAMES", "usage: velkaron-bone-training-frames", {
    {"out.bin abc 1", "'FIRST_SEED' expects a whole number from 0 to 4294967295, got 'abc'"},
    {"out.bin 1 0", "'PHANTOMS' expects a whole number from 1 to 1000000, got '0'"},
    {"out.bin 1 1 --spacing inf", "'--spacing' expects a number from 0.05 to 5, got 'inf'"},
    {"out.bin 1 1 --spacing 1e-9", "'--spacing' expects a number from 0.05 to 5, got '1e-9'"},
    {"out.bin 1 1 --spacing nan", "'--spacing' expects a number from 0.05 to 5, got 'nan'"},
    {"out.bin 1 1 --frames 1", "'--frames' expects a whole number from 2 to 1000, got '1'"},
    {"out.bin 1 1 --gl-every -1", "'--gl-every' expects a whole number from 0 to 2147483647, got '-1'"},
    {"out.bin 1 1 --frames", "--frames needs a value"},
    {"out.bin 1 1 --phantoms 4", "unknown option '--phantoms'\n"},
    {"out.bin 1 1 --frmes 4", "unknown option '--frmes' (did you mean --frames?)"},
    {"out.bin 1", "OUTPUT, FIRST_SEED and PHANTOMS are needed"},
  });
}

// Before the simulations: a FIFO would block the writer for ever, and the others cannot take
// the file.
TEST_F(TrainingToolsTest, BoneFramesRefuseAnOutputTheyCannotReplaceAtOnce) {
  ASSERT_EQ(::mkfifo(path("pipe.bin").c_str(), 0600), 0);
  fs::create_directory(folder / "folder.bin");
  const RefusedArguments cases[] = {
    {"pipe.bin", "cannot write 'pipe.bin': it is a FIFO (named pipe), not a regular file"},
    {"folder.bin", "cannot write 'folder.bin': it is a folder, not a regular file"},
    {"missing/frames.bin", "cannot write 'missing/frames.bin': its folder 'missing' does not exist"},
  };
  for (const RefusedArguments& c : cases) {
    SCOPED_TRACE(c.arguments);
    const ProcessOutcome outcome =
        run("VELKARON_BONE_TRAINING_FRAMES", std::string(c.arguments) + " 1 1 --gl-every 0 --frames 2");
    EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr(c.reason));
    EXPECT_EQ(outcome.out, "") << "nothing was simulated";
  }
  EXPECT_TRUE(fs::is_fifo(path("pipe.bin")));
  EXPECT_TRUE(fs::is_empty(folder / "folder.bin"));
  expectOnly({"pipe.bin", "folder.bin"});
}

using Velkaron::Test::FileSizeLimit;

// The program writes its frames with BoneTrainingFrames::write; on a full disk the earlier file
// stays whole, and no temporary is left beside it.
TEST_F(TrainingToolsTest, BoneFramesKeepTheEarlierFileWhenTheDiskIsFull) {
  using Velkaron::US::BoneTrainingFrames;
  std::vector<BoneTrainingFrames::Sample> samples(2);
  for (BoneTrainingFrames::Sample& sample : samples) {
    sample.frame = std::make_shared<Velkaron::TypedImage<uint8_t>>(1024, 1024);
    sample.labels = std::make_shared<Velkaron::TypedImage<uint8_t>>(1024, 1024);
  }
  const std::string earlier = "frames of an earlier run";
  writeTextFile(path("frames.bin"), earlier);
  std::string message;
  {
    const FileSizeLimit fullDisk(1 << 20);  // of the 4 MiB the frames take
    ASSERT_TRUE(fullDisk.applied());
    message = Velkaron::Test::runtimeErrorMessage([&] { BoneTrainingFrames::write(path("frames.bin"), samples, 0.3); });
  }
  EXPECT_THAT(message, HasSubstr("cannot write '" + path("frames.bin") + "': writing failed (File too large)"));
  EXPECT_TRUE(readTextFile(path("frames.bin")) == earlier) << "the earlier file is kept";
  expectOnly({"frames.bin"});

  BoneTrainingFrames::write(path("frames.bin"), samples, 0.3);
  EXPECT_EQ(fs::file_size(path("frames.bin")), 16u + 2u * (10u + 2u * 1024u * 1024u));
}

TEST_F(TrainingToolsTest, DisaDataRefusesArgumentsOutsideTheirRangeBeforeAnyWork) {
  expectRefused("VELKARON_DISA_TRAINING_DATA", "usage: velkaron-disa-training-data", {
    {"data abc 1", "'FIRST_SEED' expects a whole number from 0 to 4294967295, got 'abc'"},
    {"data 1 -1", "'COUNT' expects a whole number from 1 to 4294967295, got '-1'"},
    {"data 4294967295 2", "'COUNT' expects a whole number from 1 to 1, got '2'"},
    {"data 1 1 nan", "'SPACING' expects a number from 0.5 to 10, got 'nan'"},
    {"data 1 1 0", "'SPACING' expects a number from 0.5 to 10, got '0'"},
    {"data 1 1 2 inf", "'SPACING' expects a number from 0.5 to 10, got 'inf'"},
    {"data 1 1 1.52 1.54", "SPACING 1.52 and 1.54 would write the same files (-15)"},
    {"data 1", "OUTPUT_DIR, FIRST_SEED and COUNT are needed"},
  });
}

TEST_F(TrainingToolsTest, DisaDataRefusesAFileAsItsOutputFolder) {
  writeTextFile(path("data"), "a file");
  const ProcessOutcome outcome = run("VELKARON_DISA_TRAINING_DATA", "data 1 1 2");
  EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
  EXPECT_THAT(outcome.err, HasSubstr("cannot write 'data': it is a file, not a folder (named by its output folder argument)"));
  EXPECT_EQ(readTextFile(path("data")), "a file");
}

// Every file of the run is checked before the first simulation (seconds per sweep): a FIFO or
// a folder in the place of one of the run's last files, or a folder that cannot take files, is
// refused before anything is simulated or written.
TEST_F(TrainingToolsTest, DisaDataRefusesOutputsItCannotReplaceBeforeSimulating) {
  struct Case {
    void (*make)(const fs::path& data);
    const char* reason;
    size_t entries;  // what the folder holds afterwards: only what the case put there
  };
  std::vector<Case> cases = {
    {[](const fs::path& data) { ASSERT_EQ(::mkfifo((data / "0001-2-20.txt").c_str(), 0600), 0); },
     "cannot write 'data/0001-2-20.txt': it is a FIFO (named pipe), not a regular file", 1},
    {[](const fs::path& data) { fs::create_directory(data / "0001-2-20.ct.f32"); },
     "cannot write 'data/0001-2-20.ct.f32': it is a folder", 1},
  };
  if (::geteuid() != 0)  // permissions do not hold back the superuser
    cases.push_back({[](const fs::path& data) { fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec); },
                     "cannot write 'data/0001-0-20.us.f32': cannot create a temporary file beside it", 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    fs::create_directory(folder / "data");
    c.make(folder / "data");
    const ProcessOutcome outcome = run("VELKARON_DISA_TRAINING_DATA", "data 1 1 2");
    fs::permissions(folder / "data", fs::perms::owner_all);
    EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr(c.reason));
    EXPECT_EQ(outcome.out, "") << "nothing was simulated";
    EXPECT_EQ(size_t(std::distance(fs::directory_iterator(folder / "data"), fs::directory_iterator())), c.entries)
        << "nothing was written";
    fs::remove_all(folder / "data");
  }
}

TEST_F(TrainingToolsTest, ModelMakerRefusesAFifoWhereAModelGoes) {
  fs::create_directories(folder / "models/DISA/Weighting");
  ASSERT_EQ(::mkfifo(path("models/DISA/Weighting/Brain.pt").c_str(), 0600), 0);
  const ProcessOutcome outcome = run("VELKARON_MAKE_MODELS", "models");
  EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
  EXPECT_THAT(outcome.err, HasSubstr("cannot write 'models/DISA/Weighting/Brain.pt': it is a FIFO (named pipe)"));
  EXPECT_TRUE(fs::is_fifo(path("models/DISA/Weighting/Brain.pt")));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder / "models/DISA/Weighting"), fs::directory_iterator()), 1)
      << "no temporary is left beside it";
}

// Over a complete earlier set, a run whose writes fail (a full disk: the file-size limit) fails
// naming the file and the reason, and every earlier file stays as it was, none cut off.
TEST_F(TrainingToolsTest, ModelMakerKeepsTheEarlierSetWhenTheDiskIsFull) {
  ASSERT_EQ(run("VELKARON_MAKE_MODELS", "models").exitCode, 0);
  std::vector<std::pair<fs::path, std::string>> earlier;
  for (const auto& entry : fs::recursive_directory_iterator(folder / "models"))
    if (entry.is_regular_file())
      earlier.emplace_back(entry.path(), readTextFile(entry.path().string()));
  ASSERT_EQ(earlier.size(), 9u);

  const ProcessOutcome outcome = runProcess("cd '" + folder.string() + "' && " +
                                            Velkaron::Test::kShellFileSizeLimit + "'" +
                                            buildPath("VELKARON_MAKE_MODELS") + "' models");
  EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
  EXPECT_THAT(outcome.err, HasSubstr("cannot write 'models/DISA/Weighting/Brain.pt': "));
  EXPECT_THAT(outcome.err, HasSubstr("(File too large)"));
  for (const auto& [file, content] : earlier)
    EXPECT_TRUE(readTextFile(file.string()) == content) << file << " is kept as it was";
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder / "models"))
    files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 9u) << "no temporary is left beside them";

  // Into a new folder the failed run leaves nothing, not even the folders it made for its files.
  fs::create_directory(folder / "fresh");
  const ProcessOutcome fresh = runProcess("cd '" + folder.string() + "' && " + Velkaron::Test::kShellFileSizeLimit +
                                          "'" + buildPath("VELKARON_MAKE_MODELS") + "' fresh/models");
  EXPECT_EQ(fresh.exitCode, 1) << fresh.err;
  EXPECT_FALSE(fs::exists(folder / "fresh/models"));
  EXPECT_TRUE(fs::is_directory(folder / "fresh")) << "the folder it was given a place in stays";
}

}  // namespace
