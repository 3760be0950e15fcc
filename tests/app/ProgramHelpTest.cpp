// Every program of the host and the build tools answers --help or -h, wherever it stands among
// the arguments, with its usage on standard output and exit 0, and writes nothing: before,
// velkaron-make-models made a folder named "--help" with nine models in it.
#include "tests/support/FolderTest.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TestHelpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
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
  };
  for (const Program& program : programs) {
    SCOPED_TRACE(std::string(program.path) + " " + program.arguments);
    const Velkaron::Test::ProcessOutcome outcome = Velkaron::Test::runProcess(
        "cd '" + folder.string() + "' && '" + Velkaron::Test::buildPath(program.path) + "' " + program.arguments);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr(program.usage));
    EXPECT_TRUE(fs::is_empty(folder)) << "nothing is written";
  }
}

}  // namespace
