// Each registration's documented command brings a sweep moved off a CT back, on the command line
// as a user runs it: a CT stored as scanners store it (int16 Hounsfield units, a MetaImage file
// without a modality line) and a sweep simulated from that CT by the plug-in's own ultrasound
// simulation, then moved 8 mm and 5 degrees off.
#include "sdk/core/Pose.h"
#include "sdk/core/ResourceRepository.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/lib/MetaImageWriter.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/VelkaronFile.h"
#include "tests/support/CommandFolderTest.h"
#include "tests/support/PhantomPair.h"
#include "tests/support/TestHelpers.h"
#include "us/plugin/Repository_VelkaronUS.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/simulation/UltrasoundSimulation.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

namespace Velkaron::US {
namespace {

using Velkaron::Testing::PhantomPair;

/// Organs of the phantom: spheres of their own density, placed apart in all three axes under
/// the probe, so that their walls fix the sweep in every direction.
struct Organ {
  Eigen::Vector3d centre;
  double radius;
  double hu;
};
const Organ kOrgans[] = {
    {{10, -22, 5}, 6, 20},   // a hypodense lesion in the liver
    {{-12, -42, -6}, 5, 140},  // a dense lesion
    {{-6, -14, 8}, 4, -40},  // a fatty nodule
    {{14, -36, -8}, 5, 90},
};

/// The skin lies 4 mm above the probe (the top of the frames): the simulated fan sees no air.
constexpr double kSkinY = PhantomPair::skinY - 4.0;

/// Hounsfield units at a world point: air above the skin, a fat layer, muscle, then liver with
/// a vessel and the organs; the layers' boundaries slant so that no shift repeats them.
double hounsfield(const Eigen::Vector3d& p) {
  if (p.y() < kSkinY || std::abs(p.x()) > PhantomPair::halfBodyWidth)
    return -1000.0;
  for (const Organ& organ : kOrgans)
    if ((p - organ.centre).norm() < organ.radius)
      return organ.hu;
  // A vessel with contrast, crossing the sweep obliquely.
  const Eigen::Vector3d axis = Eigen::Vector3d(1.0, 0.3, 0.6).normalized();
  const Eigen::Vector3d fromVessel = p - Eigen::Vector3d(0, -30, 0);
  if ((fromVessel - fromVessel.dot(axis) * axis).norm() < 2.5)
    return 180.0;
  const double texture = 12.0 * std::sin(0.4 * p.x() + 0.5) * std::sin(0.35 * p.y()) * std::cos(0.3 * p.z() + 1.0);
  if (p.y() < kSkinY + 10.0 + 0.05 * p.x())
    return -100.0 + texture;  // fat
  if (p.y() < kSkinY + 22.0 + 0.1 * p.z())
    return 45.0 + texture;  // muscle
  return 60.0 + texture;  // liver
}

/// The CT: 2 mm voxels, int16 Hounsfield units, no modality (as a MetaImage file of common
/// tools states none).
std::unique_ptr<SharedImageSet> huPhantom() {
  auto image = std::make_unique<TypedImage<int16_t>>(80, 70, 50);
  image->setSpacing(Eigen::Vector3d(2, 2, 2), true);
  for (int z = 0; z < image->slices(); ++z)
    for (int y = 0; y < image->height(); ++y)
      for (int x = 0; x < image->width(); ++x)
        image->at(x, y, z) = static_cast<int16_t>(
            std::lround(hounsfield(image->descriptor().pixelToImage(Eigen::Vector3d(x, y, z)))));
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::move(image)));
  set->setName("ct");
  return set;
}

/// Where the sweep's middle frame lies in the CT: what a registration must restore.
Eigen::Matrix4d relationInCt(const SharedImageSet& ct, const UltrasoundSweep& sweep) {
  return ct.matrix(-1).inverse() * sweep.matrix(sweep.size() / 2);
}

std::pair<double, double> offsetFromTruth(const Eigen::Matrix4d& truth, const Eigen::Matrix4d& found) {
  double t = 0, r = 0;
  Pose::distance(truth, found, t, r, nullptr, false);
  return {t, r};
}

class RegistrationCommandRecovery : public Velkaron::Test::CommandFolderTest {
protected:
  RegistrationCommandRecovery() : CommandFolderTest("registration_command_recovery") {}

  static void SetUpTestSuite() {
    shaders() = std::make_unique<Repository_VelkaronUS>();
    Resource::addRepository(shaders().get());
  }
  static void TearDownTestSuite() {
    data().reset();
    shaders().reset();
  }
  static std::unique_ptr<Repository_VelkaronUS>& shaders() {
    static std::unique_ptr<Repository_VelkaronUS> r;
    return r;
  }

  struct Data {
    std::unique_ptr<SharedImageSet> ct;
    std::unique_ptr<UltrasoundSweep> sweep;  // simulated at its true place
  };
  /// The CT and the simulated sweep, made once for the suite.
  static std::unique_ptr<Data>& data() {
    static std::unique_ptr<Data> d;
    return d;
  }

  void SetUp() override {
    CommandFolderTest::SetUp();
    if (!GL::ContextManager::get().ensureLocalContext())
      VELKARON_SKIP_WITHOUT_DEVICE() << "No OpenGL context: " << GL::ContextManager::get().errorMessage();
    if (data())
      return;
    auto made = std::make_unique<Data>();
    made->ct = huPhantom();
    std::unique_ptr<UltrasoundSweep> geometry = Velkaron::Testing::makePhantomSweep(false, 15);
    // The simulation reads the CT in Hounsfield units as it is stored (docs/simulation.md).
    UltrasoundSimulation simulation(made->ct.get(), geometry.get(), nullptr);
    made->sweep = simulation.computeSweep();
    ASSERT_NE(made->sweep, nullptr);
    made->sweep->setName("sweep");
    // The middle frame in focus: the pose the reports and `velkaron info` show.
    Selection all = Selection::fromAll(made->sweep->size());
    all.setFocus(made->sweep->size() / 2);
    made->sweep->setSelection(all);
    data() = std::move(made);
  }

  std::string quoted(const std::string& name) const { return "'" + path(name) + "'"; }

  /// Writes ct.mha and sweep.vkf, the sweep moved 8 mm and 5 degrees about its middle frame;
  /// returns the true relation.
  Eigen::Matrix4d writeMisplaced(bool withLandmarks = false) {
    return writeMisplaced(folder, withLandmarks);
  }
  Eigen::Matrix4d writeMisplaced(const std::filesystem::path& into, bool withLandmarks) {
    std::unique_ptr<UltrasoundSweep> copy = data()->sweep->clone();
    UltrasoundSweep& sweep = *copy;
    const Eigen::Matrix4d truth = relationInCt(*data()->ct, sweep);
    if (withLandmarks)
      addLandmarks(sweep);
    const Eigen::Matrix4d centre = sweep.matrix(sweep.size() / 2);
    const Eigen::Matrix4d offset = Pose::eulerToMat(Eigen::Vector3d(5.0, -4.0, 5.0), Eigen::Vector3d(3.0, 2.5, -3.0));
    sweep.setRegistration(centre * offset * centre.inverse() * sweep.registration());
    MetaImageWriter((into / "ct.mha").string()).write(*data()->ct);
    VelkaronFile((into / "sweep.vkf").string()).save(DataList({&sweep}));
    return truth;
  }

  /// The organs' centres marked on the frames nearest to them and, as the volume's landmarks,
  /// at their world positions (the sweep's "volumePoints" property).
  static void addLandmarks(UltrasoundSweep& sweep) {
    PointsOnImage& points = PointsOnImage::getOrCreate(sweep, "SweepPointCorr");
    std::vector<double> world;
    for (const Organ& organ : kOrgans) {
      int frame = 0;
      for (int i = 1; i < sweep.size(); ++i)
        if (std::abs(sweep.matrix(i)(2, 3) - organ.centre.z()) < std::abs(sweep.matrix(frame)(2, 3) - organ.centre.z()))
          frame = i;
      const Eigen::Vector3d onFrame = (sweep.matrix(frame).inverse() * organ.centre.homogeneous()).head<3>();
      points.setSelected(points.addImagePoint(Eigen::Vector3d(onFrame.x(), onFrame.y(), 0.0), frame), true);
      const Eigen::Vector3d marked = (sweep.matrix(frame) * Eigen::Vector4d(onFrame.x(), onFrame.y(), 0.0, 1.0)).head<3>();
      world.insert(world.end(), marked.data(), marked.data() + 3);
    }
    sweep.properties().setParam("volumePoints", world);
  }

  /// The relation in the saved result, whichever side moved.
  Eigen::Matrix4d savedRelation() const {
    OwningDataList items = VelkaronFile(path("out.vkf")).load();
    const SharedImageSet* ct = nullptr;
    const UltrasoundSweep* sweep = nullptr;
    for (size_t i = 0; i < items.size(); ++i) {
      if (auto* s = dynamic_cast<UltrasoundSweep*>(items[i]))
        sweep = s;
      else if (auto* set = dynamic_cast<SharedImageSet*>(items[i]); set && set->modality() == DataModality::CT && !ct)
        ct = set;
    }
    EXPECT_TRUE(ct && sweep);
    return ct && sweep ? relationInCt(*ct, *sweep) : Eigen::Matrix4d::Identity();
  }

  const USAlgorithmFactory plugin;  // writes sweeps in this process too
};

TEST_F(RegistrationCommandRecovery, EachDocumentedCommandBringsTheSweepBackAndPrintsItsResult) {
  struct Case {
    const char* name;
    std::string command;
    bool landmarks;
  };
  const Case cases[] = {
      {"ultrasound registration", "run US.UltrasoundRegistration sweep.vkf ct.mha --modality CT --set transformationMode=3",
       false},
      // Slice to volume refines locally; from 8 mm off, the slice-based passes search first.
      {"slice to volume", "run US.UltrasoundRegistration sweep.vkf ct.mha --modality CT --set sliceBased=1 --set "
                          "transformationMode=3", false},
      {"global initialization", "run US.SweepGlobalInit sweep.vkf ct.mha --modality CT --set usePredMap=1", false},
      {"point correspondences", "run US.SweepPointCorr sweep.vkf ct.mha --modality CT", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Eigen::Matrix4d truth = writeMisplaced(c.landmarks);
    std::string command = c.command;
    for (const char* file : {"sweep.vkf", "ct.mha"})
      command.replace(command.find(file), std::string(file).size(), quoted(file));
    const auto outcome = run(command + " --in-place -o " + quoted("out.vkf"));
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    const std::string printed = outcome.out + outcome.err;
    EXPECT_NE(printed.find("result ("), std::string::npos) << printed;
    EXPECT_NE(printed.find("change of pose (world):"), std::string::npos) << printed;
    const auto [t, r] = offsetFromTruth(truth, savedRelation());
    EXPECT_LT(t, 1.0);
    EXPECT_LT(r, 1.0);
  }
}

// Slice to volume alone from 8 mm and 5 degrees off, as docs/cli.md gives it: a coarse run
// (4 mm pixels, whose large patches smooth the measure's landscape) then a run at the default
// resolution on its result. At the default resolution alone it stops in a local optimum.
TEST_F(RegistrationCommandRecovery, SliceToVolumeAloneRegistersCoarseThenFine) {
  const Eigen::Matrix4d truth = writeMisplaced();
  auto outcome = run("run US.SliceToVolumeRegistration " + quoted("sweep.vkf") + " " + quoted("ct.mha") +
                     " --modality CT --set singleFrame=0 --set downsampling=8 --in-place -o " + quoted("coarse.vkf"));
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  outcome = run("run US.SliceToVolumeRegistration " + quoted("coarse.vkf") + " --set singleFrame=0 --in-place -o " +
                quoted("out.vkf"));
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_NE((outcome.out + outcome.err).find("result ("), std::string::npos);
  const auto [t, r] = offsetFromTruth(truth, savedRelation());
  EXPECT_LT(t, 1.0);
  EXPECT_LT(r, 1.0);
}

TEST_F(RegistrationCommandRecovery, ARunThatCannotOrWouldNotRegisterNamesWhatToGive) {
  writeMisplaced();
  const std::string inputs = quoted("sweep.vkf") + " " + quoted("ct.mha");
  // The CT's file states no modality: the message says how to give it.
  auto outcome = run("run US.UltrasoundRegistration " + inputs + " --set transformationMode=3 --in-place -o " +
                     quoted("out.vkf"));
  EXPECT_NE(outcome.exitCode, 0);
  EXPECT_NE(outcome.err.find("--modality CT"), std::string::npos) << outcome.err;
  // The defaults choose no pass: the message names the key that registers.
  outcome = run("run US.UltrasoundRegistration " + inputs + " --modality CT --in-place -o " + quoted("out.vkf"));
  EXPECT_NE(outcome.exitCode, 0);
  EXPECT_NE((outcome.out + outcome.err).find("--set transformationMode=3"), std::string::npos) << outcome.err;
  outcome = run("run US.SweepGlobalInit " + inputs + " --modality CT --in-place -o " + quoted("out.vkf"));
  EXPECT_NE(outcome.exitCode, 0);
  EXPECT_NE((outcome.out + outcome.err).find("--set usePredMap=1"), std::string::npos) << outcome.err;
  // The skin surface it names beside it, as docs/cli.md says, places nothing by itself.
  EXPECT_NE(outcome.err.find("useSkinSurface=1 adds the skin surface, which holds that registration to the skin: "
                             "alone it fits nothing and moves nothing"),
            std::string::npos)
      << outcome.err;
  // --help shows the key and the command that registers.
  outcome = run("run US.UltrasoundRegistration --help");
  EXPECT_NE(outcome.out.find("--set transformationMode=3 registers"), std::string::npos) << outcome.out;
}

TEST_F(RegistrationCommandRecovery, InfoShowsThePoseAndTheRegistrationOfTheResult) {
  writeMisplaced(true);
  ASSERT_EQ(run("run US.SweepPointCorr " + quoted("sweep.vkf") + " " + quoted("ct.mha") +
                " --modality CT --in-place -o " + quoted("out.vkf"))
                .exitCode,
            0);
  const auto outcome = run("info " + quoted("out.vkf"));
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_NE(outcome.out.find("pose (focus frame to world): centre"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("registration: "), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("modality: CT"), std::string::npos) << outcome.out;
}

// Not a check: writes the data of the comparison in bench/README.md (ct.mha, sweep.vkf and
// truth.txt, the true pose of the sweep's middle frame in the CT, 16 numbers row by row) into
// the folder VELKARON_REGISTRATION_BENCH_DATA names.
TEST_F(RegistrationCommandRecovery, WritesTheBenchmarkData) {
  const char* folder = std::getenv("VELKARON_REGISTRATION_BENCH_DATA");
  if (!folder)
    GTEST_SKIP() << "VELKARON_REGISTRATION_BENCH_DATA names no folder";
  std::filesystem::create_directories(folder);
  const Eigen::Matrix4d truth = writeMisplaced(folder, false);
  VelkaronFile((std::filesystem::path(folder) / "sweep-at-truth.vkf").string()).save(DataList({data()->sweep.get()}));
  std::ofstream out(std::filesystem::path(folder) / "truth.txt");
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      out << truth(r, c) << (c == 3 ? '\n' : ' ');
}

}  // namespace
}  // namespace Velkaron::US
