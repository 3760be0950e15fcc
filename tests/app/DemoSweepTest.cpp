// velkaron-demo-sweep as the guide uses it: what it refuses, and the files the calibration
// examples need beside the sweeps.
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesXml.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TemporarySettings.h"
#include "tests/support/TestHelpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

class DemoSweepTest : public testing::Test {
protected:
  fs::path path(const std::string& name) const { return fs::path(settings.folder()) / name; }
  Velkaron::Test::ProcessOutcome demoSweep(const std::string& arguments) {
    return Velkaron::Test::runProcess("cd '" + settings.folder() + "' && '" +
                                      Velkaron::Test::buildPath("DEMO_SWEEP_EXECUTABLE") + "' " + arguments);
  }
  Velkaron::Test::TemporarySettings settings;
};

}  // namespace

TEST_F(DemoSweepTest, ACommandLineItCannotRunIsRefusedAndWritesNothing) {
  struct Case {
    const char* arguments;
    const char* reason;
  };
  const Case cases[] = {
    {"typo.vkf --label", "unknown option '--label' (did you mean --labels?)"},
    {"typo.vkf 20 --ct --bone", "give one of --ct and --bone"},
    {"typo.vkf 20 30", "unexpected argument '30'"},
    {"typo.vkf 0", "FRAMES must be 1..1000"},
    {"typo.txt", "OUTPUT must end in .vkf or .mha"},
    {"typo.mha --needle", "--needle writes a .vkf file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const auto r = demoSweep(c.arguments);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_THAT(r.err, HasSubstr(c.reason));
    for (const char* written : {"typo.vkf", "typo.txt", "typo.mha"})
      EXPECT_FALSE(fs::exists(path(written))) << written;
  }
}

TEST_F(DemoSweepTest, CalibrationKindsWriteTheFilesTheirExamplesRunOn) {
  ASSERT_EQ(demoSweep("c.vkf 4 --crossing").exitCode, 0);
  for (const char* name : {"c.vkf", "c-a.vkf", "c-b.vkf", "c-calib.xml"})
    EXPECT_TRUE(fs::exists(path(name))) << name;
  EXPECT_NO_THROW(Velkaron::PropertiesXml::loadFile(path("c-calib.xml").string()));

  ASSERT_EQ(demoSweep("n.vkf 7 --needle").exitCode, 0);
  const auto marks = Velkaron::PropertiesXml::loadFile(path("n-marks.xml").string());
  const Velkaron::Properties* points = marks->subProperties("PointsOnImage");
  ASSERT_NE(points, nullptr);
  EXPECT_EQ(points->subPropertiesAll("Point").size(), 3u) << "frames 0, 3 and 6";
}
