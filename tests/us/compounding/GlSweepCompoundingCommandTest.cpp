// The whole way a user takes: a sweep in a native data file, compounded by the host's command
// line into a MetaImage volume that is read back and compared with the phantom.
#include "tests/support/GlTestContext.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TemporarySettings.h"
#include "tests/us/compounding/CompoundingTestSweeps.h"
#include "us/plugin/USAlgorithmFactory.h"

#include "sdk/lib/MetaImageReader.h"
#include "sdk/lib/MetaImageWriter.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/VelkaronFile.h"

#include <gmock/gmock.h>

#include <array>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace Velkaron;
using namespace Velkaron::US;
using namespace Velkaron::US::Testing;
using ::testing::HasSubstr;

namespace {

using Outcome = Velkaron::Test::ProcessOutcome;

class GlSweepCompoundingCommandTest : public Velkaron::Testing::GlTestContext {
protected:
  void SetUp() override {
    GlTestContext::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    executable = Velkaron::Test::buildPath("VELKARON_EXECUTABLE");
    ASSERT_TRUE(fs::exists(executable)) << executable;
    std::string pattern = (fs::temp_directory_path() / "velkaron-compounding-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder = pattern;
  }
  void TearDown() override {
    if (!folder.empty())
      fs::remove_all(folder);
    GlTestContext::TearDown();
  }

  std::string path(const std::string& name) const { return (folder / name).string(); }

  /// Runs the host (with the build's plug-ins: the folder next to the host, or the one
  /// VELKARON_PLUGIN_DIR names); `terminal`: under a pseudo-terminal, whose
  /// output (stdout and stderr together) comes back in `out`.
  Outcome run(const std::string& arguments, bool terminal = false) {
    const std::string command = "'" + executable.string() + "' " + arguments;
    const std::string line = "cd '" + folder.string() + "' && " +
                             (terminal ? Velkaron::Test::underTerminal(command) : command);
    return Velkaron::Test::runProcess(line);
  }

  fs::path executable;
  fs::path folder;
  Velkaron::Test::TemporarySettings settings;
};

TEST_F(GlSweepCompoundingCommandTest, SweepFileBecomesAMetaImageVolumeOfThePhantom) {
  const FrameLayout layout;
  constexpr double maxAngle = 15.0;
  {
    auto sweep = makePhantomSweep(layout, fannedPoses(layout, 31, maxAngle), rampPhantom);
    sweep->setName("fan");
    // The plug-in's file plug-in writes the sweep as a sweep.
    USAlgorithmFactory factory;
    VelkaronFile(path("sweep.vkf")).save({sweep.get()});
  }

  const Outcome r = run("run US.GlSweepCompounding sweep.vkf --set spacing=0.5 --set boundingBox=0 "
                        "--set backgroundIntensity=7 -o volume.mha");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "volume.mha: 1 item written\n");

  std::unique_ptr<SharedImageSet> volume = MetaImageReader::load(path("volume.mha"));
  ASSERT_TRUE(volume);
  ASSERT_EQ(volume->size(), 1);
  EXPECT_EQ(volume->descriptor(0).pixelType(), PixelType::UByte);
  EXPECT_TRUE(volume->descriptor(0).spacing().isApprox(Eigen::Vector3d::Constant(0.5)));
  // The file's pose places the volume where the compounding put it: the phantom inside the
  // fan, the background outside.
  const VolumeComparison result =
      compareWithPhantom(*volume, rampPhantom, fanRegion(layout, maxAngle, 1.0), 1.5, 7.0);
  EXPECT_GT(result.inside, 100000);
  EXPECT_EQ(result.insideWrong, 0) << "largest difference " << result.maxError;
  EXPECT_GT(result.outside, 10000);
  EXPECT_EQ(result.outsideWrong, 0);
}

TEST_F(GlSweepCompoundingCommandTest, ShowsProgressWhileLayersAreRenderedAndReportsFailures) {
  const FrameLayout layout;
  {
    auto sweep = makePhantomSweep(layout, fannedPoses(layout, 11, 10.0), rampPhantom);
    USAlgorithmFactory factory;
    VelkaronFile(path("sweep.vkf")).save({sweep.get()});
  }
  const Outcome shown = run("run US.GlSweepCompounding sweep.vkf -o volume.mha", /*terminal=*/true);
  ASSERT_EQ(shown.exitCode, 0) << shown.out;
  EXPECT_THAT(shown.out, HasSubstr("Compounding sweep ["));
  EXPECT_THAT(shown.out, HasSubstr("] 100%"));

  const Outcome refused = run("run US.GlSweepCompounding sweep.vkf --set mode=3 -o other.mha");
  EXPECT_NE(refused.exitCode, 0);
  EXPECT_THAT(refused.err, HasSubstr("CPU compounding is not supported anymore."));
  EXPECT_THAT(refused.err, HasSubstr("US.GlSweepCompounding failed with status 1"));
  EXPECT_FALSE(fs::exists(folder / "other.mha"));
}

// Where the CPU compounds, no OpenGL driver is started: with none to be found (an empty
// list of EGL vendors) the automatic choice still gives the volume, the GPU forced does not.
TEST_F(GlSweepCompoundingCommandTest, CpuCompoundingNeedsNoOpenGlDriver) {
  const FrameLayout layout;
  {
    auto sweep = makePhantomSweep(layout, fannedPoses(layout, 11, 10.0), rampPhantom);
    USAlgorithmFactory factory;
    VelkaronFile(path("sweep.vkf")).save({sweep.get()});
  }
  const auto runWithoutDriver = [&](const std::string& arguments) {
    return Velkaron::Test::runProcess("cd '" + folder.string() + "' && __EGL_VENDOR_LIBRARY_FILENAMES=" +
                                      (folder / "none.json").string() + " '" + executable.string() + "' " +
                                      arguments);
  };
  const Outcome automatic = runWithoutDriver(
      "run US.GlSweepCompounding sweep.vkf --set mode=8 --set frameThickness=3 -o volume.mha");
  ASSERT_EQ(automatic.exitCode, 0) << automatic.err;
  std::unique_ptr<SharedImageSet> volume = MetaImageReader::load(path("volume.mha"));
  ASSERT_TRUE(volume);
  const VolumeComparison result = compareWithPhantom(*volume, rampPhantom, fanRegion(layout, 10.0, 1.5), 1.5, 0.0);
  EXPECT_GT(result.inside, 10000);
  EXPECT_EQ(result.insideWrong, 0) << "largest difference " << result.maxError;

  const Outcome gpu = runWithoutDriver("run US.GlSweepCompounding sweep.vkf --set device=1 -o other.mha");
  EXPECT_NE(gpu.exitCode, 0);
  EXPECT_THAT(gpu.err, HasSubstr("Sweep compounding needs an OpenGL context"));
}

// A volume file cut along a sweep file's frames by the command line: the resliced sweep holds
// the phantom at every pixel the volume covers.
TEST_F(GlSweepCompoundingCommandTest, VolumeResliceAlongASweepFile) {
  const FrameLayout layout;
  const std::vector<Eigen::Matrix4d> poses = fannedPoses(layout, 5, 10.0);
  {
    auto sweep = makePhantomSweep(layout, poses, [](const Eigen::Vector3d&) { return 0.0; });
    USAlgorithmFactory factory;
    VelkaronFile(path("sweep.vkf")).save({sweep.get()});
    // 1 mm voxels covering the fan (x -25..25, y -11..11, z 0..40) with a margin.
    TypedImage<float> ramp(64, 32, 48);
    ramp.setSpacing(Eigen::Vector3d::Ones(), true);
    for (int z = 0; z < 48; ++z)
      for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x)
          ramp.at(x, y, z) = static_cast<float>(rampPhantom(Eigen::Vector3d(x - 31.5, y - 15.5, z - 23.5 + 20)));
    MetaImageWriter(path("volume.mha")).write(ramp, translation(Eigen::Vector3d(0, 0, 20)));
  }
  const Outcome r = run("run US.VolumeReslicing volume.mha sweep.vkf -o out.vkf");
  ASSERT_EQ(r.exitCode, 0) << r.err;

  USAlgorithmFactory factory;
  OwningDataList loaded = VelkaronFile(path("out.vkf")).load();
  ASSERT_EQ(loaded.size(), 1u);
  auto* resliced = dynamic_cast<UltrasoundSweep*>(loaded[0]);
  ASSERT_NE(resliced, nullptr);
  ASSERT_EQ(resliced->size(), 5);
  for (int i = 0; i < 5; ++i) {
    const auto& pixels = dynamic_cast<const TypedImage<float>&>(*resliced->get(i)->mem());
    for (const auto& [x, y] : {std::pair{10, 10}, std::pair{50, 40}, std::pair{90, 70}}) {
      const Eigen::Vector3d local = pixels.descriptor().pixelToImage(Eigen::Vector3d(x, y, 0));
      const Eigen::Vector3d world = (poses[static_cast<size_t>(i)] * local.homogeneous()).head<3>();
      EXPECT_NEAR(pixels.at(x, y), rampPhantom(world), 0.02) << "frame " << i << " pixel " << x << ", " << y;
    }
  }
}

// Label frames with poses of their own, compounded by the command line into a label volume.
TEST_F(GlSweepCompoundingCommandTest, LabelFramesBecomeALabelVolume) {
  const FrameLayout layout;
  {
    SharedImageSet labels;
    for (const Eigen::Matrix4d& framePose : fannedPoses(layout, 9, 10.0)) {
      auto image = std::make_unique<TypedImage<unsigned char>>(layout.width, layout.height);
      image->setSpacing(Eigen::Vector3d(layout.pixelSize, layout.pixelSize, 1.0), true);
      for (int y = 20; y < 60; ++y)
        for (int x = 30; x < 70; ++x)
          image->at(x, y) = x < 50 ? 2 : 3;
      labels.add(std::make_shared<SharedImage>(std::move(image)));
      labels.setMatrixToWorld(framePose, labels.size() - 1);
    }
    labels.setModality(Data::Modality::Label);
    VelkaronFile(path("labels.vkf")).save({&labels});
  }
  const Outcome r = run("run US.LabelCompounding labels.vkf -o volume.vkf");
  ASSERT_EQ(r.exitCode, 0) << r.err;

  OwningDataList loaded = VelkaronFile(path("volume.vkf")).load();
  ASSERT_EQ(loaded.size(), 1u);
  auto* volume = dynamic_cast<SharedImageSet*>(loaded[0]);
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->modality(), Data::Modality::Label);
  EXPECT_EQ(volume->kind(), Data::Kind::Volume);
  std::array<int, 4> counts{};
  const auto& voxels = volumeImage(*volume);
  for (size_t i = 0; i < voxels.valueCount(); ++i) {
    const int label = voxels.pointer()[i];
    ASSERT_TRUE(label == 0 || label == 2 || label == 3) << "voxel " << i << " holds " << label;
    ++counts[static_cast<size_t>(label)];
  }
  EXPECT_GT(counts[2], 1000);
  EXPECT_GT(counts[3], 1000);
}

}  // namespace
