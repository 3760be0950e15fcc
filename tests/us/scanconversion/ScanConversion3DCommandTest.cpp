// A scanline volume taken through the host's command line: scan-converted from a MetaImage
// file, and its geometry detected in place in the native file.
#include "sdk/lib/MetaImageReader.h"
#include "tests/support/TestHelpers.h"
#include "sdk/lib/MetaImageWriter.h"
#include "sdk/lib/VelkaronFile.h"
#include "tests/support/GlTestContext.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TemporarySettings.h"
#include "tests/us/scanconversion/ScanConversion3DTestSupport.h"
#include "us/geometry/FrameGeometry3D.h"
#include "us/plugin/USPlugin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

// Outside an anonymous namespace: the test classes derived from it are not in one either.
class ScanConversion3DCommandTest : public Velkaron::Testing::GlTestContext {
protected:
  void SetUp() override {
    GlTestContext::SetUp();
    // A return inside the base SetUp does not end this one, so a skip or a fatal failure there has
    // to be checked here before the plugin and the input file are prepared.
    if (IsSkipped() || HasFatalFailure())
      return;
    ASSERT_EQ(plugin.init(), 0);
    auto scanlines = Velkaron::US::Testing::makeUltrasoundVolume(60, 24, 24, [](int, int, int) { return 150; });
    Velkaron::MetaImageWriter((folder / "scanlines.mha").string()).write(*scanlines);
  }

  // The command goes through a shell that first changes to the test folder, so bare file names in
  // the arguments resolve there. Both paths stand in single quotes and may hold spaces, while the
  // arguments are passed unquoted and are split by the shell.
  Velkaron::Test::ProcessOutcome velkaron(const std::string& arguments) {
    return Velkaron::Test::runProcess("cd '" + folder.string() + "' && '"
        + Velkaron::Test::buildPath("VELKARON_EXECUTABLE") + "' " + arguments);
  }

  // Has to stay declared before folder, which is initialised from it: members are built in
  // declaration order.
  Velkaron::Test::TemporarySettings settings;
  const std::filesystem::path folder{settings.folder()};
  Velkaron::US::USPlugin plugin;
};

TEST_F(ScanConversion3DCommandTest, ScanlineFileConvertedAndItsGeometryDetectedInPlace) {
  using namespace Velkaron;
  auto r = velkaron("run US.ScanConversion3D scanlines.mha --set beamEndDepth=120 --set forceCPU=1 -o volume.mha");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto volume = MetaImageReader::load((folder / "volume.mha").string());
  EXPECT_EQ(volume->modality(), Data::Modality::Ultrasound);
  // The default grid: one step of a beam's samples, (120 - 50) / 59 mm.
  EXPECT_NEAR(volume->get(0)->descriptor().spacing().x(), 70.0 / 59.0, 1e-9);

  // The geometry is read back as a component of the data set, so this run writes the native file
  // that the detection then takes as input.
  r = velkaron("run US.ScanConversion3D scanlines.mha --set beamEndDepth=120 -o volume.vkf");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = velkaron("run US.Geometry3DDetection volume.vkf --in-place -o detected.vkf");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  OwningDataList data = VelkaronFile((folder / "detected.vkf").string()).load();
  ASSERT_EQ(data.size(), 1u);
  // The set and the geometry are borrowed from data, which has to outlive both pointers.
  const auto* set = dynamic_cast<const SharedImageSet*>(data[0]);
  ASSERT_NE(set, nullptr);
  const auto* geometry = set->components().get<US::FrameGeometry3D>();
  ASSERT_NE(geometry, nullptr);
  EXPECT_NEAR(geometry->beamEndDepth.value(), 120.0, 1.0);
  // The start depth is not on the command line; 50 mm is the default it was converted with.
  EXPECT_NEAR(geometry->beamStartDepth.value(), 50.0, 1.0);
  ASSERT_TRUE(geometry->scanlineDimensions.has_value());  // kept from the conversion
  EXPECT_EQ(geometry->scanlineDimensions->numSamples.value(), 60);
}

TEST_F(ScanConversion3DCommandTest, OutputSizeForcedFromTheCommandLine) {
  using namespace Velkaron;
  // The escaped quotes keep the three numbers together as one shell argument.
  const auto r = velkaron("run US.ScanConversion3D scanlines.mha --set forceCPU=1 "
                          "--set outputDimensions=\"20 21 22\" -o forced.mha");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto volume = MetaImageReader::load((folder / "forced.mha").string());
  const ImageDescriptor d = volume->get(0)->descriptor();
  EXPECT_EQ(Eigen::Vector3i(d.width(), d.height(), d.slices()), Eigen::Vector3i(20, 21, 22));
}
