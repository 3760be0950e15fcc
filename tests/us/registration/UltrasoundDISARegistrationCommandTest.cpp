// The DISA registration on the command line: the demo sweep and its CT in Hounsfield units in,
// the registered sweep out, back where it belongs.

#include "sdk/core/Pose.h"
#include "sdk/lib/MetaImageReader.h"
#include "sdk/lib/MetaImageWriter.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/VelkaronFile.h"
#include "tests/support/CommandFolderTest.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TestHelpers.h"
#include "tests/us/registration/DisaTestData.h"
#include "tests/us/registration/ProbeDeformationTestSupport.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cstdio>

namespace Velkaron::US {
namespace {

class UltrasoundDISARegistrationCommandTest : public Test::CommandFolderTest {
protected:
  UltrasoundDISARegistrationCommandTest() : CommandFolderTest("disa_registration_command") {}
  std::string quoted(const std::string& name) const { return "'" + path(name) + "'"; }
  const USAlgorithmFactory plugin;  // writes sweeps in this process too
};

TEST_F(UltrasoundDISARegistrationCommandTest, TheDemoSweepComesBackOnItsCtInHounsfieldUnits) {
  // The documented command on the demo data (a longer sweep than the default 20 frames: DISA
  // needs 7 voxels of sweep across at the feature spacing), with the learned weighting the docs
  // give for abdominal sweeps; the demo CT is stored in Hounsfield units (int16), as scanners
  // store a CT.
  const auto made = Velkaron::Test::runProcess("'" + Velkaron::Test::buildPath("DEMO_SWEEP_EXECUTABLE") + "' " +
                                               quoted("demo.vkf") + " 80 --ct");
  ASSERT_EQ(made.exitCode, 0) << made.err;
  OwningDataList demo = VelkaronFile(path("demo.vkf")).load();
  auto* sweep = dynamic_cast<UltrasoundSweep*>(demo[0]);
  ASSERT_NE(sweep, nullptr);
  auto targets = [](const UltrasoundSweep& s) {
    std::vector<Eigen::Vector3d> points;
    for (int i = 0; i < s.size(); i += 10) {
      const ImageDescriptor& d = s.get(i)->descriptor();
      for (const Eigen::Vector3d& pixel : {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(d.width() - 1, d.height() - 1, 0),
                                           Eigen::Vector3d(d.width() / 2.0, d.height() / 2.0, 0)})
        points.push_back((s.matrix(i) * d.pixelToImage(pixel).homogeneous()).head<3>());
    }
    return points;
  };
  const std::vector<Eigen::Vector3d> truth = targets(*sweep);
  // 8 mm and 5 degrees off, about the middle frame.
  const Eigen::Matrix4d centre = sweep->matrix(sweep->size() / 2);
  sweep->setRegistration(centre * Pose::eulerToMat(Eigen::Vector3d(4.8, -3.84, 5.12), Eigen::Vector3d(3, 3.2, -2.4)) *
                         centre.inverse() * sweep->registration());
  VelkaronFile(path("sweep.vkf")).save(DataList({sweep}));
  const auto outcome = run("run US.UltrasoundDISARegistration " + quoted("sweep.vkf") + " " + quoted("demo-ct.mha") +
                           " --set spacing=2 --set weighting=1 --in-place -o " + quoted("out.vkf"));
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  OwningDataList items = VelkaronFile(path("out.vkf")).load();
  UltrasoundSweep* registered = nullptr;
  for (size_t i = 0; i < items.size(); ++i)
    if (auto* s = dynamic_cast<UltrasoundSweep*>(items[i]))
      registered = s;
  ASSERT_NE(registered, nullptr);
  ASSERT_EQ(registered->size(), sweep->size());
  const std::vector<Eigen::Vector3d> found = targets(*registered);
  double sum = 0.0;
  for (size_t i = 0; i < found.size(); ++i)
    sum += (found[i] - truth[i]).norm();
  std::printf("demo sweep: %.2f mm mean target error after DISA\n", sum / double(found.size()));
  EXPECT_LT(sum / double(found.size()), 2.0);
}

TEST_F(UltrasoundDISARegistrationCommandTest, TwoVolumesWithPointCorrespondencesFail) {
  // 54 mm: thick enough to register at 4 mm, so that the point correspondences are what fails.
  auto us = Testing::phantomUltrasoundVolume(Testing::phantomUltrasoundPose(), 36);
  MetaImageWriter(path("us.mha")).write(*us);
  MetaImageWriter(path("ct.mha")).write(*Testing::disaPhantomCt());
  const auto outcome = run("run US.UltrasoundDISARegistration " + quoted("us.mha") + " " + quoted("ct.mha") +
                           " --set considerPointCorrespondences=1 --set spacing=4 --in-place -o " + quoted("out.vkf"));
  EXPECT_NE(outcome.exitCode, 0);
  EXPECT_NE(outcome.err.find("Point correspondences only supported for sweeps"), std::string::npos) << outcome.err;
}

}  // namespace
}  // namespace Velkaron::US
