// The hybrid simulation on the command line: a label phantom becomes a simulated sweep, which
// compounds into a volume that is saved; hostile configurations end in one clear error.

#include "sdk/cl/ClEnvironment.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/VelkaronFile.h"
#include "tests/support/CommandFolderTest.h"
#include "tests/support/TestHelpers.h"
#include "tests/us/simulation/SmallNoiseVolumes.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/simulation/LabelPhantom.h"
#include "us/sweep/UltrasoundSweep.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace Velkaron::US {
namespace {

// Small and quick: 32 lines of 96 samples, 2 elevation rays, one convolution sub-run; 6 frames
// along splines over the phantom (40 mm cube centred on the origin), looking down through
// skin, liver and bone.
const std::string kSmallTrace = R"(
  <param name="linesCount" value="32"/>
  <param name="axialSamplePoints" value="96"/>
  <param name="elevationRayCount" value="2"/>
  <param name="convolutionParallelRuns" value="1"/>
  <param name="noiseSizeScale" value="1"/>)";
const std::string kHybridSmall = "<block name=\"\">" + kSmallTrace + "\n</block>";
const std::string kHybridSplines = "<block name=\"\">" + kSmallTrace + R"(
  <block name="SyntheticUltrasoundSweepAlgorithm">
    <param name="frameCount" value="6"/>
    <param name="depth" value="30"/>
    <param name="probeWidth" value="24"/>
    <block name="transducerSpline"><param name="points" value="-6 -18 0 0 -18 0 6 -18 0"/></block>
    <block name="directionSpline"><param name="points" value="0 60 0"/></block>
  </block>
</block>)";

class HybridSimulationCommandTest : public Test::CommandFolderTest {
protected:
  HybridSimulationCommandTest() : CommandFolderTest("hybrid_simulation_command") {}
  void SetUp() override {
    CommandFolderTest::SetUp();
    if (!ClEnvironment::hasOpenCL())
      VELKARON_SKIP_WITHOUT_DEVICE() << "No OpenCL device: " << ClEnvironment::deviceDescription();
    Velkaron::Test::writeSmallNoiseSettings(path("settings.xml"));
    auto phantom = LabelPhantom::create(40, 1.0);
    VelkaronFile(path("labels.vkf")).save(DataList({phantom.get()}));
  }
  void write(const std::string& name, const std::string& text) const {
    std::filesystem::remove(path(name));  // a FIFO a previous run left would block
    std::ofstream(path(name)) << text;
  }
  std::string quoted(const std::string& name) const { return "'" + path(name) + "'"; }
  std::string hybrid(const std::string& inputs, const std::string& config, const std::string& output) const {
    return "run US.UltrasoundSimulationHybrid " + inputs + (config.empty() ? "" : " --config " + quoted(config)) +
           " -o " + quoted(output);
  }
  const USAlgorithmFactory plugin;  // reads sweeps in this process too
};

TEST_F(HybridSimulationCommandTest, PhantomToSimulatedSweepToCompoundedVolume) {
  write("splines.xml", kHybridSplines);
  auto outcome = run(hybrid(quoted("labels.vkf"), "splines.xml", "simulated.vkf"));
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  OwningDataList loaded = VelkaronFile(path("simulated.vkf")).load();
  ASSERT_EQ(loaded.size(), 1u);
  const auto* sweep = dynamic_cast<const UltrasoundSweep*>(loaded[0]);
  ASSERT_NE(sweep, nullptr);
  ASSERT_EQ(sweep->size(), 6);
  EXPECT_EQ(sweep->get(0)->width(), 32);
  EXPECT_EQ(sweep->get(0)->height(), 96);
  size_t bright = 0;
  const auto* bytes = static_cast<const uint8_t*>(sweep->mem(3)->data());
  for (int p = 0; p < 32 * 96; ++p)
    bright += bytes[p] > 20;
  EXPECT_GT(bright, 100u) << "the frames show echoes";

  // The simulated sweep along a recorded one: the same frames again, as a second input.
  write("small.xml", kHybridSmall);
  outcome = run(hybrid(quoted("labels.vkf") + " " + quoted("simulated.vkf"), "small.xml", "again.vkf"));
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;

  // The next step a user takes: compound the simulated sweep and save the volume.
  outcome = run("run US.GlSweepCompounding " + quoted("simulated.vkf") + " -o " + quoted("volume.mha"));
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_GT(std::filesystem::file_size(path("volume.mha")), 100u);
}

// The mean grey of the frames of the sweep a file holds.
double meanGrey(const std::string& file) {
  OwningDataList loaded = VelkaronFile(file).load();
  const auto* sweep = loaded.size() == 1 ? dynamic_cast<const UltrasoundSweep*>(loaded[0]) : nullptr;
  double sum = 0.0;
  size_t count = 0;
  for (int i = 0; sweep && i < sweep->size(); ++i) {
    const auto* bytes = static_cast<const uint8_t*>(sweep->mem(i)->data());
    const size_t size = sweep->mem(i)->descriptor().byteSize();
    for (size_t p = 0; p < size; ++p)
      sum += bytes[p];
    count += size;
  }
  return count ? sum / static_cast<double>(count) : 0.0;
}

// The guide's sequence: an acoustic edit of one label (the liver made kidney) keeps what the
// probe looks through. The editor gives every label the medium its name names, the region
// above the skin included, where the splines place the probe: the frames stay a B-mode of the
// body, as bright as those of the unedited map, not a bright skin line with black beneath.
TEST_F(HybridSimulationCommandTest, AnAcousticEditOfOneLabelKeepsTheImageOfTheBody) {
  write("splines.xml", kHybridSplines);
  auto outcome = run(hybrid(quoted("labels.vkf"), "splines.xml", "unedited.vkf"));
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  write("acoustic.xml", R"(<block name=""><block name="Label_2"><param name="ultrasoundMedium" value="Kidney"/>
    <param name="SoundSpeed_m_s" value="1560"/></block></block>)");
  outcome = run("run US.AcousticProperties " + quoted("labels.vkf") + " --config " + quoted("acoustic.xml") +
                " --in-place -o " + quoted("labels.vkf"));
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  outcome = run(hybrid(quoted("labels.vkf"), "splines.xml", "edited.vkf"));
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  const double unedited = meanGrey(path("unedited.vkf")), edited = meanGrey(path("edited.vkf"));
  EXPECT_GT(unedited, 20.0);
  EXPECT_GT(edited, 0.6 * unedited) << "unedited " << unedited << ", edited " << edited;
  EXPECT_LT(edited, 1.5 * unedited) << "unedited " << unedited << ", edited " << edited;
}

// The frames of the sweep a file holds, byte for byte.
std::vector<std::vector<uint8_t>> sweepBytes(const std::string& file) {
  OwningDataList loaded = VelkaronFile(file).load();
  const auto* sweep = loaded.size() == 1 ? dynamic_cast<const UltrasoundSweep*>(loaded[0]) : nullptr;
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; sweep && i < sweep->size(); ++i) {
    const auto* bytes = static_cast<const uint8_t*>(sweep->mem(i)->data());
    frames.emplace_back(bytes, bytes + sweep->mem(i)->descriptor().byteSize());
  }
  return frames;
}

// --seed reaches the simulation's RF noise (strong here): two runs with one seed write the same
// frames, another seed other frames.
TEST_F(HybridSimulationCommandTest, RunsWithOneSeedWriteTheSameFrames) {
  write("splines.xml", kHybridSplines);
  for (const auto& [seed, file] : {std::pair{"11", "first.vkf"}, {"11", "second.vkf"}, {"12", "other.vkf"}}) {
    const auto outcome = run(hybrid(quoted("labels.vkf"), "splines.xml", file) + " --set RFNoise=0.02 --seed " + seed);
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.err.find("--seed is ignored"), std::string::npos) << outcome.err;
  }
  const auto first = sweepBytes(path("first.vkf"));
  ASSERT_EQ(first.size(), 6u);
  EXPECT_TRUE(sweepBytes(path("second.vkf")) == first);
  EXPECT_FALSE(sweepBytes(path("other.vkf")) == first);
}

// A configuration of `depth` blocks, each inside the one before.
std::string nested(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i)
    text += "<block name=\"AcousticParameters\">";
  for (int i = 0; i < depth; ++i)
    text += "</block>";
  return text;
}

TEST_F(HybridSimulationCommandTest, HostileConfigurationsEndInOneClearError) {
  struct Case {
    const char* name;
    std::string text;
    int exitCode;
    const char* reason;
  };
  const std::string& splines = kHybridSplines;
  const std::vector<Case> cases{
      {"truncated", splines.substr(0, 150), 1, "splines.xml"},
      {"zero frequency", R"(<block name=""><param name="signalFreq" value="0"/></block>)", 1, "signal frequency"},
      {"frequency not a number", R"(<block name=""><param name="signalFreq" value="nan"/></block>)", 1,
       "signalFreq must be a finite number"},
      {"deeply nested", nested(100000), 1, "nested too deeply"},
      {"huge frame", R"(<block name=""><param name="linesCount" value="100000"/><param name="axialSamplePoints" value="100000"/></block>)",
       1, "Cannot simulate with a \"linesCount\" of 100000 and an \"axialSamplePoints\" of 100000: one frame of "
          "100000 x 100000 RF values would need 38147 MB, more than the 256 MB a frame may take"},
      {"too many reflections", R"(<block name=""><param name="multReflection" value="40"/></block>)", 1,
       "and a \"multReflection\" of 40: 1.407e+15 ray slots would need "},
      // The documented table saved as a file of its own: nothing of it would be read, and its
      // entries are keys the simulation does not have there.
      {"label media as the outer block",
       R"(<block name="LabelMedia"><param name="Label_0" type="int" value="17"/></block>)", 1,
       "US.UltrasoundSimulationHybrid has no parameter 'Label_0' in '"},
      {"label medium not a number",
       R"(<block name=""><block name="LabelMedia"><param name="Label_1" value="nan"/></block></block>)", 1,
       R"(LabelMedia refuses Label_1="nan")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("splines.xml", c.text);
    const auto outcome = run(hybrid(quoted("labels.vkf"), "splines.xml", "out.vkf"));
    EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.out;
    EXPECT_NE(outcome.err.find(c.reason), std::string::npos) << outcome.err;
    EXPECT_FALSE(std::filesystem::exists(path("out.vkf")));
  }
  std::filesystem::remove(path("splines.xml"));
  ASSERT_EQ(::mkfifo(path("splines.xml").c_str(), 0600), 0);
  const auto outcome = run(hybrid(quoted("labels.vkf"), "splines.xml", "out.vkf"));
  EXPECT_NE(outcome.exitCode, 0);
  EXPECT_NE(outcome.err.find("splines.xml"), std::string::npos) << outcome.err;
}

// --help shows where the table of label media goes, with an example, and says that label
// maps without names are taken.
TEST_F(HybridSimulationCommandTest, HelpShowsTheLabelMediaBlockAndTakesUnnamedLabelMaps) {
  const auto help = run("run US.UltrasoundSimulationHybrid --help");
  ASSERT_EQ(help.exitCode, 0) << help.err;
  EXPECT_NE(help.out.find("  LabelMedia: the user's table of label values to media"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("e.g. <block name=\"LabelMedia\"><param name=\"Label_0\" value=\"17\"/>"),
            std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("a label map without names"), std::string::npos) << help.out;
}

TEST_F(HybridSimulationCommandTest, SettingsThatSizeTheWorkAreRefusedWithTheirRange) {
  const struct {
    std::string setting;
    std::string error;
  } cases[] = {
    {"convolutionParallelRuns=2147483647", "'2147483647' is not allowed for 'convolutionParallelRuns': it takes a whole number from 0 to 64"},
    {"depth=1e308", "'1e308' is not allowed for 'depth': it takes a number from 1 to 500"},
    {"soundSpeed=0", "'0' is not allowed for 'soundSpeed': it takes a number from 300 to 5000"},
  };
  write("splines.xml", kHybridSplines);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    const auto outcome = run(hybrid(quoted("labels.vkf"), "splines.xml", "out.vkf") + " --set " + c.setting);
    EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
    EXPECT_NE(outcome.err.find(c.error), std::string::npos) << outcome.err;
    EXPECT_FALSE(std::filesystem::exists(path("out.vkf")));
  }
}

TEST_F(HybridSimulationCommandTest, SplinesThatEvaluateToInfinityAreRefused) {
  // Finite control points whose differences overflow: the sweep's poses would be NaN.
  std::string text = kHybridSplines;
  const std::string points = "-6 -18 0 0 -18 0 6 -18 0";
  text.replace(text.find(points), points.size(), "0 0 0 1e308 0 2 -1e308 0 0");
  write("infinite.xml", text);
  const auto outcome = run(hybrid(quoted("labels.vkf"), "infinite.xml", "out.vkf"));
  EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
  EXPECT_NE(outcome.err.find("The splines give no finite pose for frame 0"), std::string::npos) << outcome.err;
  EXPECT_FALSE(std::filesystem::exists(path("out.vkf")));
}

}  // namespace
}  // namespace Velkaron::US
