// The user's walk on the command line: a sweep and the CT it was cut from, the sweep misplaced;
// the slice-to-volume registration puts it back in place, and the registered sweep compounds
// and saves like any other.

#include "sdk/lib/MetaImageWriter.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/VelkaronFile.h"
#include "tests/support/CommandFolderTest.h"
#include "tests/support/PhantomPair.h"
#include "tests/support/TestHelpers.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/registration/RegistrationSweepCompounding.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

namespace Velkaron::US {
namespace {

class SliceToVolumeRegistrationCommandTest : public Test::CommandFolderTest {
protected:
  SliceToVolumeRegistrationCommandTest() : CommandFolderTest("slice_to_volume_command") {}
  std::string quoted(const std::string& name) const { return "'" + path(name) + "'"; }
  const USAlgorithmFactory plugin;  // reads and writes sweeps in this process too
};

UltrasoundSweep* sweepIn(const OwningDataList& items) {
  for (size_t i = 0; i < items.size(); ++i)
    if (auto* sweep = dynamic_cast<UltrasoundSweep*>(items[i]))
      return sweep;
  return nullptr;
}

TEST_F(SliceToVolumeRegistrationCommandTest, RegistersAMisplacedSweepThenCompoundsIt) {
  Velkaron::Testing::PhantomPair pair = Velkaron::Testing::makePhantomPair();
  const Eigen::Matrix4d truth = pair.sweep->registration();
  pair.sweep->setRegistration(Velkaron::Test::translationMatrix(2.0, -1.5, 0.0) * truth);
  MetaImageWriter(path("ct.mha")).write(*pair.volume);
  VelkaronFile(path("sweep.vkf")).save(DataList({pair.sweep.get()}));

  const auto registered = run("run US.SliceToVolumeRegistration " + quoted("sweep.vkf") + " " + quoted("ct.mha") +
                              " --set downsampling=1 --in-place -o " + quoted("out.vkf"));
  ASSERT_EQ(registered.exitCode, 0) << registered.err;
  OwningDataList items = VelkaronFile(path("out.vkf")).load();
  UltrasoundSweep* sweep = sweepIn(items);
  ASSERT_NE(sweep, nullptr);
  const Eigen::Vector3d error = (sweep->registration() * truth.inverse()).block<3, 1>(0, 3);
  // The ramp of this phantom leaves little to hold translations (its recovery to half a
  // millimetre is shown on a richer phantom); here the run must at least halve the error.
  EXPECT_LT(error.norm(), 1.25) << "of the 2.5 mm misplacement: " << error.transpose();

  // The registered sweep compounds for the next registration and saves as a volume.
  std::unique_ptr<SharedImageSet> compounded = compoundSweep(*sweep);
  ASSERT_TRUE(compounded);
  VelkaronFile(path("volume.vkf")).save(DataList({compounded.get()}));
  OwningDataList volume = VelkaronFile(path("volume.vkf")).load();
  ASSERT_EQ(volume.size(), 1u);
  auto* set = dynamic_cast<SharedImageSet*>(volume[0]);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->kind(), Data::Kind::Volume);
}

TEST_F(SliceToVolumeRegistrationCommandTest, ASweepWithoutAVolumeIsRefused) {
  Velkaron::Testing::PhantomPair pair = Velkaron::Testing::makePhantomPair(false, 3);
  VelkaronFile(path("sweep.vkf")).save(DataList({pair.sweep.get()}));
  const auto outcome = run("run US.SliceToVolumeRegistration " + quoted("sweep.vkf") + " --in-place -o " + quoted("out.vkf"));
  EXPECT_NE(outcome.exitCode, 0);
  EXPECT_NE(outcome.err.find("velkaron:"), std::string::npos) << outcome.err;
}

}  // namespace
}  // namespace Velkaron::US
