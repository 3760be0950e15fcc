// The DISA registration on the command line: a sweep and a CT file in, the registered sweep
// out, opening with its new registration.

#include "sdk/core/Pose.h"
#include "sdk/lib/MetaImageWriter.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/VelkaronFile.h"
#include "tests/support/CommandFolderTest.h"
#include "tests/us/registration/DisaTestData.h"
#include "tests/us/registration/ProbeDeformationTestSupport.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

namespace Velkaron::US {
namespace {

class UltrasoundDISARegistrationCommandTest : public Test::CommandFolderTest {
protected:
  UltrasoundDISARegistrationCommandTest() : CommandFolderTest("disa_registration_command") {}
  std::string quoted(const std::string& name) const { return "'" + path(name) + "'"; }
  const USAlgorithmFactory plugin;  // writes sweeps in this process too
};

TEST_F(UltrasoundDISARegistrationCommandTest, GlobalRegistrationOfASweepInPlace) {
  auto sweep = Velkaron::Testing::makePhantomSweep(false, 21);
  Testing::toEchoes(*sweep);
  const Eigen::Matrix4d offset = Pose::eulerToMat(Eigen::Vector3d(7, -6, 8), Eigen::Vector3d(6, -8, 7));
  sweep->setRegistration(offset);
  MetaImageWriter(path("ct.mha")).write(*Testing::disaPhantomCt());
  VelkaronFile(path("sweep.vkf")).save(DataList({sweep.get()}));
  const auto outcome = run("run US.UltrasoundDISARegistration " + quoted("sweep.vkf") + " " + quoted("ct.mha") +
                           " --set mode=1 --set spacing=3 --in-place -o " + quoted("out.vkf"));
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  OwningDataList items = VelkaronFile(path("out.vkf")).load();
  UltrasoundSweep* registered = nullptr;
  for (size_t i = 0; i < items.size(); ++i)
    if (auto* s = dynamic_cast<UltrasoundSweep*>(items[i]))
      registered = s;
  ASSERT_NE(registered, nullptr);
  double translation = 0.0, rotation = 0.0;
  Pose::distance(Eigen::Matrix4d::Identity(), registered->registration(), translation, rotation, nullptr, true);
  EXPECT_LT(translation, 2.0);
  EXPECT_LT(rotation, 2.0);
  EXPECT_EQ(registered->size(), sweep->size());
}

TEST_F(UltrasoundDISARegistrationCommandTest, TwoVolumesWithPointCorrespondencesFail) {
  auto us = Testing::phantomUltrasoundVolume(Testing::phantomUltrasoundPose(), 12);
  MetaImageWriter(path("us.mha")).write(*us);
  MetaImageWriter(path("ct.mha")).write(*Testing::disaPhantomCt());
  const auto outcome = run("run US.UltrasoundDISARegistration " + quoted("us.mha") + " " + quoted("ct.mha") +
                           " --set considerPointCorrespondences=1 --set spacing=4 --in-place -o " + quoted("out.vkf"));
  EXPECT_NE(outcome.exitCode, 0);
  EXPECT_NE(outcome.err.find("Point correspondences only supported for sweeps"), std::string::npos) << outcome.err;
}

}  // namespace
}  // namespace Velkaron::US
