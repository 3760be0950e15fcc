// The point correspondences on the command line: a sweep carrying its landmarks (and the CT's
// landmarks as world positions) and a CT phantom in; the registered pair out, ready to open.

#include "sdk/core/AlignedBox.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/MetaImageWriter.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/PointsStorageComponent.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/VelkaronFile.h"
#include "tests/support/CommandFolderTest.h"
#include "tests/support/PhantomPair.h"
#include "tests/support/TestHelpers.h"
#include "us/plugin/USAlgorithmFactory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace Velkaron::US {
namespace SweepPointCorrCommandTestFile {

const Eigen::Matrix4d knownOffset = Pose::eulerToMat(Eigen::Vector3d(5, 3, -7), Eigen::Vector3d(4, 6, -10));

class SweepPointCorrCommandTest : public Velkaron::Test::CommandFolderTest {
protected:
  SweepPointCorrCommandTest() : CommandFolderTest("sweep_point_corr_command") {}
  std::string quoted(const std::string& name) const { return "'" + path(name) + "'"; }

  // Writes ct.mha and sweep.vkf: four landmarks on the sweep's frames, and the CT's landmarks
  // where those would lie after moving the sweep by knownOffset.
  void writeInputs() {
    std::vector<double> volumePoints;
    PointsOnImage& us = PointsOnImage::getOrCreate(*pair.sweep, "SweepPointCorr");
    for (const auto& [position, frame] : std::vector<std::pair<Eigen::Vector3d, int>>{
             {{-10, -20, 0}, 1}, {{12, -5, 0}, 3}, {{0, 15, 0}, 6}, {{-15, 25, 0}, 9}}) {
      const size_t i = us.addImagePoint(position, frame);
      us.setSelected(i, true);
      const Eigen::Vector3d target = (knownOffset * us.worldPoint(i).homogeneous()).head<3>();
      volumePoints.insert(volumePoints.end(), {target.x(), target.y(), target.z()});
    }
    pair.sweep->properties().setParam("volumePoints", volumePoints);
    MetaImageWriter(path("ct.mha")).write(*pair.volume);
    VelkaronFile(path("sweep.vkf")).save(DataList({pair.sweep.get()}));
  }

  const USAlgorithmFactory plugin;  // reads sweeps in this process too
  Velkaron::Testing::PhantomPair pair = Velkaron::Testing::makePhantomPair();
};

TEST_F(SweepPointCorrCommandTest, RegistersBySavedLandmarksAndTheResultCompounds) {
  writeInputs();
  const Eigen::Matrix4d frame5 = pair.sweep->matrix(5);
  const auto outcome = run("run US.SweepPointCorr " + quoted("sweep.vkf") + " " + quoted("ct.mha") + " --in-place -o " +
                           quoted("out.vkf"));
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_NE(outcome.err.find("4 point correspondences, error after registration"), std::string::npos) << outcome.err;

  OwningDataList items = VelkaronFile(path("out.vkf")).load();
  const DataList loaded = items.asDataList();
  auto* sweep = loaded.getFirst<UltrasoundSweep>();
  ASSERT_NE(sweep, nullptr);
  ASSERT_NE(loaded.getImage(Data::Kind::Volume), nullptr) << "the CT is saved beside the sweep";
  EXPECT_TRUE(Velkaron::Test::matricesNear(sweep->matrix(5), knownOffset * frame5, 1e-6));
  // The landmarks travel with the saved sweep.
  const auto* points = dynamic_cast<const PointsOnImage*>(
      sweep->components().get<PointsStorageComponent>()->get("SweepPointCorr"));
  ASSERT_NE(points, nullptr);
  EXPECT_EQ(points->size(), 4u);

  // The next feature a user reaches for: compounding the registered sweep where it now lies.
  VelkaronFile(path("registered.vkf")).save(DataList({sweep}));
  const auto compounded = run("run US.GlSweepCompounding " + quoted("registered.vkf") + " --set spacing=1 -o " +
                              quoted("volume.vkf"));
  ASSERT_EQ(compounded.exitCode, 0) << compounded.err;
  OwningDataList volumes = VelkaronFile(path("volume.vkf")).load();
  ASSERT_EQ(volumes.size(), 1u);
  const Geometry::AlignedBox box = static_cast<SharedImageSet*>(volumes[0])->bounds();
  EXPECT_TRUE(box.contains((knownOffset * pair.sweep->matrix(5).col(3)).head<3>())) << "compounded where registered";
}

TEST_F(SweepPointCorrCommandTest, HostileConfigurationsEndInOneClearError) {
  writeInputs();
  const std::string base = "run US.SweepPointCorr " + quoted("sweep.vkf") + " " + quoted("ct.mha") + " --in-place -o " +
                           quoted("out.vkf") + " --config ";
  Velkaron::Test::writeTextFile(path("truncated.xml"), "<block name=\"\"><param name=\"usIsMoving\" value=\"0\"/><blo");
  const auto truncated = run(base + quoted("truncated.xml"));
  EXPECT_NE(truncated.exitCode, 0);
  EXPECT_NE(truncated.err.find("truncated.xml"), std::string::npos) << truncated.err;

  ASSERT_EQ(mkfifo(path("fifo.xml").c_str(), 0600), 0);
  const auto fifo = run(base + quoted("fifo.xml"));
  EXPECT_NE(fifo.exitCode, 0);
  EXPECT_NE(fifo.err.find("fifo.xml"), std::string::npos) << fifo.err;

  // Coordinates that are not finite numbers are refused as the key's type says, before the run:
  // the sweep is not moved on what is left.
  Velkaron::Test::writeTextFile(path("nan.xml"), "<block name=\"\"><param name=\"sweepCoords\" value=\"nan 0 0\"/>"
                                                 "<param name=\"sweepFrames\" value=\"0\"/></block>");
  const auto nan = run(base + quoted("nan.xml"));
  EXPECT_EQ(nan.exitCode, 1) << nan.err;
  EXPECT_NE(nan.err.find("'nan 0 0' is not allowed for 'sweepCoords'"), std::string::npos) << nan.err;
}

// A CT whose header gives a spacing no image can have (finite, but its extent is not) is
// refused where it is read, naming the file and the key: the registration moved the sweep by
// "-nan mm" and replaced it with a file no reader takes, the simulation wrote frames that did
// not load.
TEST_F(SweepPointCorrCommandTest, ACtWhoseSpacingSpansNoFiniteExtentIsRefusedAndTheSweepKept) {
  writeInputs();
  std::string header = Velkaron::Test::readTextFile(path("ct.mha"));
  const size_t spacing = header.find("ElementSpacing = ");
  ASSERT_NE(spacing, std::string::npos);
  header.replace(spacing, header.find('\n', spacing) - spacing, "ElementSpacing = 1e308 1e308 1e308");
  Velkaron::Test::writeTextFile(path("ct.mha"), header);
  const std::string sweepBefore = Velkaron::Test::readTextFile(path("sweep.vkf"));

  for (const std::string& command :
       {"run US.SweepPointCorr " + quoted("sweep.vkf") + " " + quoted("ct.mha") + " --in-place -o " + quoted("sweep.vkf"),
        "run US.UltrasoundSimulation " + quoted("ct.mha") + " " + quoted("sweep.vkf") +
          " --set simulateSweep=1 -o " + quoted("simulated.vkf")}) {
    SCOPED_TRACE(command);
    const auto outcome = run(command);
    EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
    EXPECT_NE(outcome.err.find("ct.mha"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("key 'ElementSpacing': the x spacing 1e+308 mm"), std::string::npos) << outcome.err;
  }
  EXPECT_EQ(Velkaron::Test::readTextFile(path("sweep.vkf")), sweepBefore);
  EXPECT_FALSE(std::filesystem::exists(path("simulated.vkf")));
}

// A landmark with a coordinate that is not a number is refused with the file and the key named:
// it went into the fit as four correspondences and left the sweep further off. As with the
// demonstration data, the sweep carries no landmarks and the file gives them all, laid out as
// the workstation writes it (typed values).
TEST_F(SweepPointCorrCommandTest, ALandmarkThatIsNotANumberIsRefusedNamingFileLandmarkAndKey) {
  MetaImageWriter(path("ct.mha")).write(*pair.volume);
  VelkaronFile(path("sweep.vkf")).save(DataList({pair.sweep.get()}));
  const std::string sweepBefore = Velkaron::Test::readTextFile(path("sweep.vkf"));
  const auto param = [](const std::string& name, const std::string& type, const std::string& value) {
    return "<param name=\"" + name + "\" type=\"" + type + "\" value=\"" + value + "\"/>";
  };
  std::string usPoints, volumePoints;
  const std::vector<std::pair<std::string, int>> marks = {
    {"-10 -20 0", 1}, {"12 nan 0", 3}, {"0 15 0", 6}, {"-15 25 0", 9}};
  for (size_t i = 0; i < marks.size(); ++i) {
    const std::string common =
      param("name", "string", "Correspondence " + std::to_string(i + 1)) + param("selected", "bool", "1");
    usPoints += "<block name=\"Point\">" + param("world", "vec3", "0 0 0") + common +
                param("image", "vec3", marks[i].first) + param("frame", "int", std::to_string(marks[i].second)) +
                "</block>";
    volumePoints += "<block name=\"Point\">" + param("world", "vec3", "1 2 3") + common + "</block>";
  }
  Velkaron::Test::writeTextFile(path("landmarks.xml"),
                                "<block name=\"\"><block name=\"pointCorrespondences\"><block name=\"usPoints\">" +
                                  usPoints + "</block><block name=\"volumePoints\">" + volumePoints +
                                  "</block></block></block>");
  const auto outcome = run("run US.SweepPointCorr " + quoted("sweep.vkf") + " " + quoted("ct.mha") + " --config " +
                           quoted("landmarks.xml") + " --in-place -o " + quoted("sweep.vkf"));
  EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
  for (const char* named : {"landmarks.xml", "image", "12 nan 0", "'Correspondence 2'"})
    EXPECT_NE(outcome.err.find(named), std::string::npos) << named << " in " << outcome.err;
  EXPECT_EQ(Velkaron::Test::readTextFile(path("sweep.vkf")), sweepBefore);
}

}  // namespace SweepPointCorrCommandTestFile
}  // namespace Velkaron::US
