// Merging and the sweep's mesh through the host's command line, compared with the same
// algorithms run in this process on the files the host read.
#include "sdk/lib/Mesh.h"
#include "sdk/lib/MeshIO.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/VelkaronFile.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TemporarySettings.h"
#include "tests/support/TestHelpers.h"
#include "tests/us/sweep/SyntheticSweep.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/plugin/USPlugin.h"
#include "us/processing/SweepToMeshAlgorithm.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace Velkaron::US {
namespace {

// `frames` upright frames one millimetre apart from `start` on, all selected, with a linear
// fan and timestamps 10 apart from `firstTime`.
std::unique_ptr<UltrasoundSweep> commandSweep(int frames, double start, double firstTime) {
  Testing::SyntheticSweepSpec spec;
  for (int f = 0; f < frames; ++f)
    spec.poses.push_back(Testing::pose(Testing::uprightRotation(), Eigen::Vector3d(0, start + f, 0)));
  auto fan = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixels);
  fan->setOffset(Eigen::Vector2d(49.5, 9.5));
  fan->setWidth(60);
  fan->setDepth(50);
  spec.fan = std::move(fan);
  // The spec is moved away here, so times and selection are set on the finished sweep.
  auto sweep = Testing::makeSyntheticSweep(std::move(spec));
  for (int f = 0; f < frames; ++f)
    sweep->setTimestamp(firstTime + 10.0 * f, f);
  sweep->setSelection(Selection::fromAll(frames));
  return sweep;
}

// Loads a file that must hold exactly one sweep and passes ownership to the caller; null for other
// content, which the tests assert against.
std::unique_ptr<UltrasoundSweep> loadCommandSweep(const std::filesystem::path& path) {
  OwningDataList data = VelkaronFile(path.string()).load();
  if (data.size() != 1 || !dynamic_cast<UltrasoundSweep*>(data[0]))
    return nullptr;
  // take() removes the entry from the list, so the list does not delete it as well. The type was
  // checked above, which makes the static cast valid.
  return std::unique_ptr<UltrasoundSweep>(static_cast<UltrasoundSweep*>(data.take(0).release()));
}

class SweepCommandTest : public testing::Test {
protected:
  // A fatal failure here keeps the test body from running, so no test goes on with a plugin that
  // did not start.
  void SetUp() override { ASSERT_EQ(plugin.init(), 0); }

  Velkaron::Test::ProcessOutcome velkaron(const std::string& arguments) const {
    return Velkaron::Test::runProcess("cd '" + folder.string() + "' && '" +
                                      Velkaron::Test::buildPath("VELKARON_EXECUTABLE") + "' " + arguments);
  }
  void save(const UltrasoundSweep& sweep, const char* name) const {
    // DataList takes non-const pointers, hence the cast.
    VelkaronFile((folder / name).string()).save(DataList{const_cast<UltrasoundSweep*>(&sweep)});
  }

  // Must stay above folder: members are initialised in order of declaration, and folder asks
  // settings for its path.
  Velkaron::Test::TemporarySettings settings;
  std::filesystem::path folder = settings.folder();
  USPlugin plugin;
};

TEST_F(SweepCommandTest, MergedFileHoldsBothSweepsAtTheirPoses) {
  auto a = commandSweep(3, 0.0, 0.0);
  auto b = commandSweep(2, 40.0, 500.0);
  save(*a, "a.vkf");
  save(*b, "b.vkf");
  // The first sweep ends at 20. A gap of 10 puts the second at 30 and 40 instead of 500 and 510,
  // so the five times run 0, 10, ..., 40.
  const auto run = velkaron("run US.MergeSweeps a.vkf b.vkf --set timeBetweenSweeps=10 -o merged.vkf");
  ASSERT_EQ(run.exitCode, 0) << run.err;

  auto merged = loadCommandSweep(folder / "merged.vkf");
  ASSERT_NE(merged, nullptr);
  ASSERT_EQ(merged->size(), 5);
  for (int f = 0; f < 5; ++f) {
    EXPECT_EQ(merged->timestamp(f), 10.0 * f);
    // Merged frames 3 and 4 are the second sweep's 0 and 1. Their times shift but their poses do
    // not.
    const Eigen::Matrix4d expected = f < 3 ? a->matrix(f) : b->matrix(f - 3);
    EXPECT_TRUE(Velkaron::Test::matricesNear(merged->matrix(f), expected, 1e-9)) << "frame " << f;
  }
}

TEST_F(SweepCommandTest, MeshSavedAsObjReadsBackAsComputed) {
  save(*commandSweep(9, 0.0, 0.0), "s.vkf");
  const auto run = velkaron("run US.SweepToMesh s.vkf -o region.obj");
  ASSERT_EQ(run.exitCode, 0) << run.err;

  // Starts from the saved file rather than the sweep in memory, so both meshes are computed from
  // the same input.
  auto sweep = loadCommandSweep(folder / "s.vkf");
  ASSERT_NE(sweep, nullptr);
  SweepToMeshAlgorithm algorithm(sweep.get());
  algorithm.compute();
  OwningDataList output = algorithm.takeOutput();
  ASSERT_EQ(output.size(), 1u);
  // Refers into output, which therefore has to live until the last comparison.
  const auto& expected = dynamic_cast<const Mesh&>(*output[0]);
  const std::unique_ptr<Mesh> read = MeshIO::readObj((folder / "region.obj").string());
  // Compared exactly, without tolerance: writing and reading the text file must not lose digits.
  EXPECT_EQ(read->vertices(), expected.vertices());
  EXPECT_EQ(read->triangles(), expected.triangles());
  // Four points for each of the three frames used, plus two more, make 14.
  EXPECT_EQ(read->numberOfVertices(), 2 + 3 * 4);  // frames 0, 4, 8

  const auto info = velkaron("info region.obj");
  ASSERT_EQ(info.exitCode, 0) << info.err;
  EXPECT_NE(info.out.find("kind: mesh"), std::string::npos) << info.out;
  // The counts fit a closed surface: 24 triangles have 36 edges, and 14 - 36 + 24 = 2.
  EXPECT_NE(info.out.find("vertices: 14, triangles: 24"), std::string::npos) << info.out;

  // A mesh is no image: a MetaImage output is refused before anything is written.
  const auto refused = velkaron("run US.SweepToMesh s.vkf -o region.mhd");
  EXPECT_NE(refused.exitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(folder / "region.mhd"));
}

}  // namespace
}  // namespace Velkaron::US
