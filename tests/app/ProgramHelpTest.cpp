// Every program the project builds answers --help or -h, wherever it stands among the arguments,
// with its usage on standard output and exit 0, and writes nothing: before, velkaron-make-models
// made a folder named "--help" with nine models in it, and velkaron-model-check checked a model
// file named "-h". A usage that cannot be written fails the program, with the reason on standard
// error, and so does any other output it cannot deliver.
#include "tests/support/FolderTest.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/torch/ModelCheckSkip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <set>
#include <string>

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

class ProgramHelpTest : public Velkaron::Test::FolderTest {
protected:
  ProgramHelpTest() : FolderTest("program_help") {}
};

TEST_F(ProgramHelpTest, EveryProgramAnswersHelpAnywhereAndWritesNothing) {
  struct Program {
    const char* path;  ///< the test environment's name of the program
    const char* arguments;
    const char* usage;
  };
  const Program programs[] = {
    {"VELKARON_MAKE_MODELS", "--help", "usage: velkaron-make-models MODEL_FOLDER"},
    {"VELKARON_MAKE_MODELS", "-h", "usage: velkaron-make-models MODEL_FOLDER"},
    {"VELKARON_MAKE_MODELS", "models --help", "usage: velkaron-make-models MODEL_FOLDER"},
    {"DEMO_SWEEP_EXECUTABLE", "out.vkf --help", "usage: velkaron-demo-sweep OUTPUT.vkf"},
    {"DEMO_SWEEP_EXECUTABLE", "out.vkf 20 --ct -h", "usage: velkaron-demo-sweep OUTPUT.vkf"},
    {"VELKARON_BONE_TRAINING_FRAMES", "out.bin 1 1 --help", "usage: velkaron-bone-training-frames"},
    {"VELKARON_BONE_TRAINING_FRAMES", "out.bin 1 1 --frames -h", "usage: velkaron-bone-training-frames"},
    {"VELKARON_DISA_TRAINING_DATA", "data 1 1 --help", "usage: velkaron-disa-training-data"},
    {"VELKARON_DISA_TRAINING_DATA", "-h", "usage: velkaron-disa-training-data"},
    {"VELKARON_RENDER_CONE_PHANTOM", "out.bin 2 1 --help", "usage: velkaron-render-cone-phantom"},
    {"VELKARON_EMBED_RESOURCES", "--output out.cpp --help", "usage: --name NAME"},
    {"VELKARON_WORKSTATION", "scan.vkf --size 10x10 --help", "usage: velkaron-workstation"},
    {"VELKARON_EXECUTABLE", "info scan.vkf --help", "Usage: velkaron COMMAND"},
    {"VELKARON_EXECUTABLE", "run -o out.vkf -h", "Usage: velkaron COMMAND"},
    {"VELKARON_EXECUTABLE", "list -h", "Usage: velkaron COMMAND"},
    {"VELKARON_EXECUTABLE", "run US.GlSweepCompounding --help", "Usage: velkaron run US.GlSweepCompounding"},
    {"VELKARON_MODEL_CHECK", "-h", "usage: velkaron-model-check"},
    {"VELKARON_MODEL_CHECK", "model.pt --help", "usage: velkaron-model-check"},
    {"VELKARON_TORCHSCRIPT_WRITER", "source.py model.pt -h", "usage: velkaron-write-torchscript"},
    {"SCREENSHOT_EXECUTABLE", "scan.vkf out.png --help", "usage: velkaron-screenshot"},
  };
  std::set<fs::path> answered;
  std::set<std::string> usagesUnwritable;
  for (const Program& program : programs) {
    SCOPED_TRACE(std::string(program.path) + " " + program.arguments);
    const std::string commandLine =
        "cd '" + folder.string() + "' && '" + Velkaron::Test::buildPath(program.path) + "' " + program.arguments;
    const Velkaron::Test::ProcessOutcome outcome = Velkaron::Test::runProcess(commandLine);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr(program.usage));
    // Once per usage: the programs that link libtorch take seconds to start.
    if (usagesUnwritable.insert(std::string(program.path) + program.usage).second) {
      const Velkaron::Test::ProcessOutcome full = Velkaron::Test::runProcess(commandLine + " > /dev/full");
      EXPECT_NE(full.exitCode, 0);
      EXPECT_THAT(full.err, HasSubstr("the usage cannot be written: No space left on device"));
    }
    EXPECT_TRUE(fs::is_empty(folder)) << "nothing is written";
    answered.insert(fs::path(Velkaron::Test::buildPath(program.path)).filename());
  }
  // The table holds every program built beside velkaron.
  for (const fs::directory_entry& entry :
       fs::directory_iterator(fs::path(Velkaron::Test::buildPath("VELKARON_EXECUTABLE")).parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name == "velkaron" || name.starts_with("velkaron-")) {
      EXPECT_TRUE(answered.contains(name)) << name << " is not in the table";
    }
  }
}

// A mistyped option of the programs whose other refusals are tested elsewhere (the build's
// resource embedding, the model check) is answered with the one meant, as by every program.
TEST_F(ProgramHelpTest, AMistypedOptionIsAnsweredWithTheOneMeant) {
  const struct {
    const char* path;
    const char* arguments;
    int exitCode;
    const char* answer;
  } programs[] = {
    {"VELKARON_MODEL_CHECK", "--time-limt 5 model.pt", 2,
     "velkaron-model-check: unknown option --time-limt (did you mean --time-limit?)\n"},
    {"VELKARON_EMBED_RESOURCES", "--manfest list.txt", 1,
     "velkaron-embed-resources: unknown argument --manfest (did you mean --manifest?)\n"},
  };
  for (const auto& program : programs) {
    SCOPED_TRACE(program.arguments);
    const Velkaron::Test::ProcessOutcome outcome = Velkaron::Test::runProcess(
        "cd '" + folder.string() + "' && '" + Velkaron::Test::buildPath(program.path) + "' " + program.arguments);
    EXPECT_EQ(outcome.exitCode, program.exitCode);
    EXPECT_THAT(outcome.err, HasSubstr(program.answer));
    EXPECT_TRUE(fs::is_empty(folder)) << "nothing is written";
  }
}

// An ordinary run whose standard output cannot be written fails, with the reason on standard error,
// where every program exited 0; the files it wrote before its report stay. One run of each program
// that prints something and ends within a second or two: the training-data tools print only between
// seconds of simulation, the model and build tools and the two windows print nothing when they
// succeed. All of them end through the same check.
TEST_F(ProgramHelpTest, AnOrdinaryRunWhoseOutputIsLostFailsAndSaysWhy) {
  struct Run {
    const char* path;  ///< the test environment's name of the program
    std::string arguments;
    const char* message;
  };
  const Run runs[] = {
    // First: the later rows read the sweep, which is written before its name is printed.
    {"DEMO_SWEEP_EXECUTABLE", "demo.vkf 2", "velkaron-demo-sweep: the output cannot be written: No space left on device"},
    {"VELKARON_EXECUTABLE", "list", "velkaron: the output cannot be written: "},
    {"VELKARON_EXECUTABLE", "info demo.vkf", "velkaron: the output cannot be written: "},
    {"VELKARON_EXECUTABLE", "run US.GlSweepCompounding demo.vkf -o volume.vkf",
     "velkaron: the output cannot be written: No space left on device"},
    // Its first line is flushed before the model loads: by the end the reason of that write is gone.
    {"VELKARON_MODEL_CHECK", Velkaron::Test::buildPath("VELKARON_SHIPPED_MODELS") + "/US-Bone/FixedShadowFilter/model.pt",
     "velkaron-model-check: the output cannot be written: a write to it failed earlier"},
  };
  const std::string settings = "env VELKARON_SETTINGS_FILE=settings.xml XDG_CONFIG_HOME=config ";
  for (const Run& run : runs) {
    if (std::string(run.path) == "VELKARON_MODEL_CHECK" && !Velkaron::Test::kModelCheckRuns) {
      std::cout << "[ not run ] " << run.path << ": " << Velkaron::Test::kModelCheckCannotRun << "\n";
      continue;
    }
    SCOPED_TRACE(std::string(run.path) + " " + run.arguments);
    const Velkaron::Test::ProcessOutcome outcome = Velkaron::Test::runProcess(
        "cd '" + folder.string() + "' && " + settings + "'" + Velkaron::Test::buildPath(run.path) + "' " +
        run.arguments + " > /dev/full");
    EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr(run.message));
  }
  // The files are complete: only the report of them was lost.
  EXPECT_EQ(Velkaron::Test::runVelkaron(folder, "info '" + path("demo.vkf") + "'").exitCode, 0);
  EXPECT_EQ(Velkaron::Test::runVelkaron(folder, "info '" + path("volume.vkf") + "'").exitCode, 0);

  // Standard error is output too: a run whose log was lost fails (with nowhere to say why).
  const Velkaron::Test::ProcessOutcome logLost = Velkaron::Test::runVelkaron(
      folder, "run US.GlSweepCompounding '" + path("demo.vkf") + "' -o '" + path("volume.vkf") + "' 2> /dev/full");
  EXPECT_EQ(logLost.exitCode, 1);
  EXPECT_THAT(logLost.out, HasSubstr("1 item written"));
}

}  // namespace
