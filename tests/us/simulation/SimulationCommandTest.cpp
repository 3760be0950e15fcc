/*
 * Runs the simulation algorithms through the command line and checks exit codes, error text and
 * the files that come out. A test writes its input into the fixture's folder, builds a command
 * string with acousticCommand() or sweepCommand(), runs it, and loads the saved result back into
 * this process. The error cases share one file name, config.xml, so the command strings stay fixed
 * while the file behind them changes. The last test leaves the command out and hands a parsed file
 * straight to the algorithm, so that its memory can be measured here.
 */
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesXml.h"
#include "sdk/lib/LabelDataComponent.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/VelkaronFile.h"
#include "tests/support/CommandFolderTest.h"
#include "tests/support/ResourceBounds.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/simulation/AcousticParametersDataComponent.h"
#include "us/simulation/LabelPhantom.h"
#include "us/simulation/SyntheticUltrasoundSweepAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

namespace Velkaron::US {
namespace {

// Points are a flat list of numbers, three to a point: nine values give the transducer three
// points, and three values give the direction spline its single point (50, 0, 60).
constexpr const char* kSplines = R"(<block name="">
  <param name="frameCount" value="12"/>
  <param name="frameGeometry" value="1"/>
  <block name="transducerSpline"><param name="points" value="0 0 0 50 0 2 100 0 0"/></block>
  <block name="directionSpline"><param name="points" value="50 0 60"/></block>
</block>)";

class SimulationCommandTest : public Test::CommandFolderTest {
protected:
  SimulationCommandTest() : CommandFolderTest("simulation_command") {}
  void write(const std::string& name, const std::string& text) const { std::ofstream(path(name)) << text; }
  /// The file's path in the test's folder, quoted for the shell.
  std::string quoted(const std::string& name) const { return "'" + path(name) + "'"; }
  // Reads labels.vkf, so writeLabels() has to run before this command does.
  std::string acousticCommand(const std::string& config) const {
    return "run US.AcousticProperties " + quoted("labels.vkf") + " --config " + quoted(config) + " --in-place -o " +
           quoted("out.vkf");
  }
  std::string sweepCommand(const std::string& config, const std::string& output = "out.vkf") const {
    return "run US.SyntheticUltrasoundSweep --config " + quoted(config) + " -o " + quoted(output);
  }
  void writeLabels() const {
    auto phantom = LabelPhantom::create(16, 2.0);
    VelkaronFile(path("labels.vkf")).save(DataList({phantom.get()}));
  }
  // Gives null when the file does not hold exactly one item or when the item is no image set, so
  // callers assert on the pointer before using it. The item is taken out of the list and therefore
  // outlives it.
  std::unique_ptr<SharedImageSet> loadFirst(const std::string& name) const {
    OwningDataList items = VelkaronFile(path(name)).load();
    if (items.size() != 1)
      return nullptr;
    return std::unique_ptr<SharedImageSet>(dynamic_cast<SharedImageSet*>(items.take(0).release()));
  }
  const USAlgorithmFactory plugin;  // reads sweeps and acoustic models in this process too
};

TEST_F(SimulationCommandTest, AcousticPropertiesAreSavedWithTheLabelMap) {
  writeLabels();
  write("acoustic.xml", R"(<block name=""><block name="Label_2">
    <param name="ultrasoundMedium" value="6"/><param name="SoundSpeed_m_s" value="1561.5"/>
  </block></block>)");
  const auto outcome = run(acousticCommand("acoustic.xml"));
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  const auto labels = loadFirst("out.vkf");
  ASSERT_NE(labels, nullptr);
  const auto* model = labels->components().get<AcousticParametersDataComponent>();
  ASSERT_NE(model, nullptr);
  // Five labels have parameters although the configuration names one: the others keep the defaults
  // of their medium.
  ASSERT_EQ(model->acousticParameters().size(), 5u);
  // The expected value starts from the liver defaults because the configuration changes two
  // fields. Choosing another medium replaces the medium field alone and does not load that
  // medium's other parameters. 1561.5 has an exact float value, so comparing for equality works.
  AcousticTissueParameters liver(Medium::Liver);
  liver.medium = Medium::Kidney;
  liver.speedOfSound = 1561.5f;
  EXPECT_EQ(*model->acousticParameters(2), liver);
  AcousticTissueParameters bone(Medium::Bone);
  EXPECT_EQ(*model->acousticParameters(4), bone);
  EXPECT_EQ(model->acousticParameters(0)->medium, Medium::Background);
  EXPECT_NE(labels->components().get<LabelDataComponent>(), nullptr);
}

TEST_F(SimulationCommandTest, SyntheticSweepFromAConfigurationFile) {
  write("splines.xml", kSplines);
  const auto outcome = run(sweepCommand("splines.xml", "sweep.vkf"));
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  const auto loaded = loadFirst("sweep.vkf");
  // The cast also gives null when loadFirst() did, so one assertion covers a missing file item and
  // a wrong type.
  const auto* sweep = dynamic_cast<const UltrasoundSweep*>(loaded.get());
  ASSERT_NE(sweep, nullptr);
  EXPECT_EQ(sweep->size(), 12);
  EXPECT_TRUE(sweep->frameGeometry().isConvex());
  // Every frame looks at the one direction point.
  for (int k = 0; k < sweep->size(); ++k) {
    const Eigen::Matrix4d pose = sweep->matrix(k);
    const Eigen::Vector3d depthAxis = pose.block<3, 1>(0, 1);
    // Column 1 of the pose is the depth axis and column 3 the image's origin. The cross product of
    // two unit vectors has the sine of their angle as its length, so it is near 0 when the axis
    // lies on the line to the point.
    const Eigen::Vector3d towards = Eigen::Vector3d(50, 0, 60) - pose.block<3, 1>(0, 3);
    EXPECT_LT(depthAxis.cross(towards.normalized()).norm(), 1e-9) << k;
  }
}

// Configurations that are cut off, hold values that are no number or medium, lists that are
// no points, or that are no file at all end in a clear error and a failed run.
TEST_F(SimulationCommandTest, HostileConfigurationsEndInOneClearError) {
  writeLabels();
  struct Case {
    const char* name;
    const char* command;
    std::string text;
    const char* reason;  ///< what the error names
  };
  // The cases keep c_str() pointers into these two strings, so both must outlive the table and
  // stay unchanged.
  const std::string acoustic = acousticCommand("config.xml");
  const std::string sweep = sweepCommand("config.xml");
  // The first case keeps 120 characters, which ends the text inside the name of the
  // transducerSpline block. The document cannot be parsed, so the error names the file, while the
  // later cases name the parameter or block at fault.
  const std::vector<Case> cases{
    {"truncated", sweep.c_str(), std::string(kSplines).substr(0, 120), "config.xml"},
    {"speed not a number", acoustic.c_str(),
     R"(<block name=""><block name="Label_1"><param name="SoundSpeed_m_s" value="nan"/></block></block>)",
     "SoundSpeed_m_s"},
    {"no medium", acoustic.c_str(),
     R"(<block name=""><block name="Label_1"><param name="ultrasoundMedium" value="99"/></block></block>)",
     "ultrasoundMedium"},
    {"negative impedance", acoustic.c_str(),
     R"(<block name=""><block name="Label_1"><param name="AcousticImpedance_g_cm2s" value="-4"/></block></block>)",
     "AcousticImpedance_g_cm2s"},
    {"points not a number", sweep.c_str(),
     R"(<block name=""><block name="transducerSpline"><param name="points" value="0 0 nan 1 1 1"/></block>
        <block name="directionSpline"><param name="points" value="0 0 9"/></block></block>)",
     "transducerSpline"},
    {"points not in threes", sweep.c_str(),
     R"(<block name=""><block name="transducerSpline"><param name="points" value="0 0 0 1"/></block>
        <block name="directionSpline"><param name="points" value="0 0 9"/></block></block>)",
     "transducerSpline"},
    {"frame count out of range", sweep.c_str(),
     R"(<block name=""><param name="frameCount" value="99999999"/>
        <block name="transducerSpline"><param name="points" value="0 0 0 10 0 0"/></block>
        <block name="directionSpline"><param name="points" value="0 0 9"/></block></block>)",
     "frameCount"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("config.xml", c.text);
    const auto outcome = run(c.command);
    EXPECT_EQ(outcome.exitCode, 1) << outcome.out;
    EXPECT_NE(outcome.err.find(c.reason), std::string::npos) << outcome.err;
  }
  // mkfifo() fails on a path that exists, so the regular file goes first. Opening a pipe without a
  // writer normally blocks a reader, so the test also shows that the command ends instead of
  // waiting.
  std::filesystem::remove(path("config.xml"));
  ASSERT_EQ(::mkfifo(path("config.xml").c_str(), 0600), 0);
  for (const std::string& command : {acoustic, sweep}) {
    const auto outcome = run(command);
    EXPECT_NE(outcome.exitCode, 0) << command;
    EXPECT_NE(outcome.err.find("config.xml"), std::string::npos) << outcome.err;
  }
}

// A huge point list is read within memory proportional to the file and refused.
TEST_F(SimulationCommandTest, HugePointListIsRefusedWithinBoundedMemory) {
  std::string points;
  // 400,000 points of 12 characters make 4.8 MB of text, and 1.2 million numbers take 9.6 MB as
  // doubles, twice the file.
  for (int i = 0; i < 400000; ++i)
    points += "1.5 2.5 3.5 ";
  write("huge.xml", "<block name=\"\"><block name=\"transducerSpline\"><param name=\"points\" value=\"" + points +
                      "\"/></block></block>");
  const uint64_t fileBytes = std::filesystem::file_size(path("huge.xml"));
  Velkaron::Test::ResourceBounds bounds;
  const std::unique_ptr<Properties> block = PropertiesXml::loadFile(path("huge.xml"));
  ASSERT_NE(block, nullptr);
  SyntheticUltrasoundSweepAlgorithm algorithm;
  algorithm.configure(block.get());
  // The list is well formed, with complete and finite points, so its size is what gets it refused.
  // A new algorithm has no earlier spline to fall back on, hence null.
  EXPECT_EQ(algorithm.getTransducerSpline(), nullptr);
  // The values as text and as numbers, each at most a few times the file.
  bounds.expectWithin(fileBytes, 8 * fileBytes);
}

}  // namespace
}  // namespace Velkaron::US
