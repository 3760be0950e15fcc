// The demo sweep taken through the host's command line: to its prescan layout and back, and
// cropped in place and as a copy; `velkaron info` describes each result's geometry.
#include "tests/support/GlTestContext.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TemporarySettings.h"
#include "us/geometry/FrameGeometry.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/plugin/USPlugin.h"
#include "us/sweep/UltrasoundMetadata.h"
#include "us/sweep/UltrasoundSweep.h"

#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesXml.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/VelkaronFile.h"

#include <gmock/gmock.h>

#include <Eigen/Geometry>

#include <filesystem>
#include <memory>
#include <string>

namespace fs = std::filesystem;
using namespace Velkaron;
using namespace Velkaron::US;
using ::testing::HasSubstr;

using Outcome = Velkaron::Test::ProcessOutcome;

// Outside an anonymous namespace: the test classes derived from it are not in one either.
class ScanConversionCommandTest : public Velkaron::Testing::GlTestContext {
protected:
  void SetUp() override {
    GlTestContext::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    ASSERT_EQ(plugin.init(), 0);
    const Outcome demo = shell("'" + Velkaron::Test::buildPath("DEMO_SWEEP_EXECUTABLE") + "' fan.vkf 6");
    ASSERT_EQ(demo.exitCode, 0) << demo.err;
  }

  Outcome shell(const std::string& command) {
    return Velkaron::Test::runProcess("cd '" + folder.string() + "' && " + command);
  }
  Outcome velkaron(const std::string& arguments) { return shell("'"
      + Velkaron::Test::buildPath("VELKARON_EXECUTABLE") + "' " + arguments); }

  std::unique_ptr<UltrasoundSweep> load(const std::string& name) {
    OwningDataList data = VelkaronFile((folder / name).string()).load();
    if (data.size() != 1)
      return nullptr;
    auto* sweep = dynamic_cast<UltrasoundSweep*>(data.asDataList()[0]);
    if (!sweep)
      return nullptr;
    data.take(0).release();
    return std::unique_ptr<UltrasoundSweep>(sweep);
  }

  static double meanInside(const UltrasoundSweep& sweep, int frame) {
    const FrameGeometry& g = sweep.frameGeometry();
    const std::unique_ptr<FrameGeometry> mm = g.convertTo(CoordinateSystem::Image);
    const auto& image = static_cast<const TypedImage<uint8_t>&>(*sweep.mem(frame));
    double sum = 0;
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (mm->contains(image.descriptor().pixelToImage(Eigen::Vector3d(x, y, 0)).head<2>())) {
          sum += image.at(x, y);
          ++n;
        }
    return n ? sum / n : 0.0;
  }

  Velkaron::Test::TemporarySettings settings;
  const fs::path folder{settings.folder()};
  USPlugin plugin;  // reads sweeps and their components in this process too
};

TEST_F(ScanConversionCommandTest, DemoSweepToPrescanAndBack) {
  Outcome r = velkaron("run US.ScanConversion fan.vkf -o prescan.vkf");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = velkaron("run US.ScanConversion prescan.vkf -o back.vkf");
  ASSERT_EQ(r.exitCode, 0) << r.err;

  const auto fan = load("fan.vkf");
  const auto prescan = load("prescan.vkf");
  const auto back = load("back.vkf");
  ASSERT_TRUE(fan && prescan && back);
  ASSERT_EQ(prescan->size(), 6);
  // Handed out with every frame selected, ready for the next algorithm.
  EXPECT_EQ(prescan->selection().size(), 6);
  EXPECT_TRUE(prescan->selection().isSelected(prescan->focus()));
  EXPECT_EQ(prescan->descriptor(0).width(), 128);
  EXPECT_EQ(prescan->descriptor(0).height(), 225);
  EXPECT_FALSE(prescan->components().get<UltrasoundMetadata>()->scanConverted);
  EXPECT_EQ(back->descriptor(0).width(), 256);
  EXPECT_EQ(back->descriptor(0).height(), 256);
  EXPECT_TRUE(back->components().get<UltrasoundMetadata>()->scanConverted);
  // The tracking comes along: frame poses are those of the input.
  EXPECT_TRUE(back->matrix(5).isApprox(fan->matrix(5)));
  // Speckle loses detail through 128 beams, but the fan keeps its brightness.
  EXPECT_NEAR(meanInside(*back, 3), meanInside(*fan, 3), 0.05 * meanInside(*fan, 3));

  const Outcome info = velkaron("info prescan.vkf");
  ASSERT_EQ(info.exitCode, 0) << info.err;
  EXPECT_THAT(info.out, HasSubstr("FrameGeometryMetadata"));
  EXPECT_THAT(info.out, HasSubstr("128 225"));
}

TEST_F(ScanConversionCommandTest, DemoSweepCroppedInPlaceAndAsACopy) {
  Outcome r = velkaron("run US.SweepCropping fan.vkf --set cropLower=\"10 20\" --set binning=\"2 2\" --in-place "
                       "-o cropped.vkf");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "cropped.vkf: 1 item written (the inputs, changed in place)\n");
  r = velkaron("run US.SweepCropping fan.vkf --set cropLower=\"10 20\" --set binning=\"2 2\" --set createNew=1 "
               "-o copy.vkf");
  ASSERT_EQ(r.exitCode, 0) << r.err;

  const auto fan = load("fan.vkf");
  for (const char* name : {"cropped.vkf", "copy.vkf"}) {
    SCOPED_TRACE(name);
    const auto cropped = load(name);
    ASSERT_TRUE(fan && cropped);
    EXPECT_EQ(cropped->descriptor(0).width(), 128 - 5);
    EXPECT_EQ(cropped->descriptor(0).height(), 128 - 10);
    EXPECT_EQ(cropped->frameGeometry().imgDesc(), cropped->descriptor(0));
    // The new first pixel lies where the old 2 x 2 block at (10, 20) lay.
    const Eigen::Vector3d before = (fan->matrix(2) * fan->descriptor(0).pixelToImage({10.5, 20.5, 0}).homogeneous()).head<3>();
    const Eigen::Vector3d after = (cropped->matrix(2) * cropped->descriptor(0).pixelToImage({0, 0, 0}).homogeneous()).head<3>();
    EXPECT_LT((after - before).norm(), 1e-9);
  }
  EXPECT_EQ(velkaron("run US.SweepCropping fan.vkf --set cropLower=\"200 0\" --set cropUpper=\"60 0\" --in-place "
                     "-o none.vkf").exitCode == 0,
            false);
  EXPECT_FALSE(fs::exists(folder / "none.vkf"));

  const Outcome info = velkaron("info cropped.vkf");
  ASSERT_EQ(info.exitCode, 0) << info.err;
  EXPECT_THAT(info.out, HasSubstr("FrameGeometryMetadata"));
  EXPECT_THAT(info.out, HasSubstr("123 118"));
}

// Prescan frames that arrive without a prescan layout (an import: metadata that calls them
// scan-converted, a geometry covering the frame) get their fan from a geometry file and are
// declared prescan in the same run, then convert forward into the file's fan image. Without
// the declaration the conversion is refused, naming the direction it would have taken.
TEST_F(ScanConversionCommandTest, PrescanFramesDeclaredFromTheCommandLineConvertForward) {
  ASSERT_EQ(velkaron("run US.ScanConversion fan.vkf -o prescan.vkf").exitCode, 0);
  std::unique_ptr<UltrasoundSweep> imported = load("prescan.vkf");
  ASSERT_TRUE(imported);
  Properties geometryFile;
  imported->components().get<FrameGeometryMetadata>()->configuration(geometryFile.addSubProperties("frameGeometry"));
  PropertiesXml::saveFile(geometryFile, (folder / "fan.xml").string());
  imported->components().erase<UltrasoundMetadata>();
  for (int i = 0; i < imported->size(); ++i)
    imported->elementwiseComponents(i).erase<UltrasoundMetadata>();
  imported->setFrameGeometry(FrameGeometryUtils::entireImage(imported->descriptor(0)));
  VelkaronFile((folder / "imported.vkf").string()).save(DataList({imported.get()}));
  fs::copy_file(folder / "imported.vkf", folder / "undeclared.vkf");

  Outcome r = velkaron("run US.FrameGeometryProperties imported.vkf --config fan.xml --set scanConverted=0 "
                       "--in-place -o imported.vkf");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = velkaron("run US.ScanConversion imported.vkf -o converted.vkf");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto fan = load("fan.vkf");
  const auto converted = load("converted.vkf");
  ASSERT_TRUE(fan && converted);
  EXPECT_EQ(converted->descriptor(0).width(), 256);
  EXPECT_EQ(converted->descriptor(0).height(), 256);
  EXPECT_TRUE(converted->components().get<UltrasoundMetadata>()->scanConverted);
  EXPECT_NEAR(meanInside(*converted, 3), meanInside(*fan, 3), 0.05 * meanInside(*fan, 3));

  r = velkaron("run US.FrameGeometryProperties undeclared.vkf --config fan.xml --in-place -o undeclared.vkf");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("\"scanConverted\" to false"));
  r = velkaron("run US.ScanConversion undeclared.vkf -o backwards.vkf");
  EXPECT_NE(r.exitCode, 0);
  EXPECT_THAT(r.err, HasSubstr("Cannot convert backwards (fan image to prescan)"));
  EXPECT_FALSE(fs::exists(folder / "backwards.vkf"));
}
