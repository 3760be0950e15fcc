// The registration finds a sweep's place on a CT phantom again: LC2 passes over a compounded
// ultrasound-like sweep, with either side moving, and the probe compression of the CT.
#include "tests/support/TestHelpers.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"

#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "sdk/core/ResourceRepository.h"
#include "sdk/core/Table.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/GlTestContext.h"
#include "tests/support/PhantomPair.h"
#include "app/disatraining/DisaSimulatedSweep.h"
#include "app/disatraining/DisaTrainingPhantom.h"
#include "sdk/cl/ClEnvironment.h"
#include "us/plugin/Repository_VelkaronUS.h"
#include "us/plugin/Repository_VelkaronUSModels.h"
#include "us/registration/GlProbeDeformation.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/SVD>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <fstream>
#include <string>

using namespace Velkaron;
using namespace Velkaron::US;

namespace {

/// Squared distance between `p` and (x, y, z), in plain arithmetic: the phantom is evaluated at
/// every voxel and pixel, and this test's code is compiled without optimisation, where Eigen's
/// expression templates cost tens of times more than the arithmetic.
double squaredDistance(const Eigen::Vector3d& p, double x, double y, double z) {
  const double dx = p.x() - x, dy = p.y() - y, dz = p.z() - z;
  return dx * dx + dy * dy + dz * dz;
}

/// The phantom's body with structure in every direction (organs with sharp walls, tissue
/// texture), so that no shift leaves the picture unchanged. The organs sit under the probe,
/// clear of the rows next to it that the compounding leaves out, and apart in all three axes:
/// their walls fix the sweep laterally, where the smooth texture alone fits any shift.
double tissue(const Eigen::Vector3d& p, bool organs = true) {
  if (p.y() < Velkaron::Testing::PhantomPair::skinY || std::abs(p.x()) > Velkaron::Testing::PhantomPair::halfBodyWidth)
    return Velkaron::Testing::PhantomPair::airValue;
  const auto organ = [&p, organs](double x, double y, double z, double radius) {
    return organs && std::sqrt(squaredDistance(p, x, y, z)) < radius ? 1.0 : 0.0;
  };
  return 100.0 + 0.8 * p.y() + 40.0 * std::sin(0.15 * p.x() + 0.5) * std::cos(0.12 * p.z()) +
         30.0 * std::sin(0.2 * p.y()) +
         20.0 * std::sin(0.6 * p.x() + 0.3) * std::sin(0.5 * p.y()) * std::sin(0.7 * p.z() + 1.0) +
         60.0 * std::exp(-squaredDistance(p, 5, -40, 3) / 60.0) +
         50.0 * std::exp(-squaredDistance(p, -8, -25, -6) / 80.0) + 80.0 * organ(12, -15, 6, 6) -
         60.0 * organ(-12, -42, 8, 7) + 70.0 * organ(-4, -50, -8, 5) + 60.0 * organ(14, -33, -9, 6);
}

/// Ultrasound-like: echoes grow with the tissue's gradient (central differences `step`
/// millimetres either side), on a dim copy of its intensity.
double ultrasoundOf(const Eigen::Vector3d& p, bool organs, double step) {
  double gradient[3];
  for (int k = 0; k < 3; ++k) {
    Eigen::Vector3d ahead = p, behind = p;
    ahead[k] += step;
    behind[k] -= step;
    gradient[k] = (tissue(ahead, organs) - tissue(behind, organs)) * 0.5 / step;
  }
  const double slope =
      std::sqrt(gradient[0] * gradient[0] + gradient[1] * gradient[1] + gradient[2] * gradient[2]);
  return std::max(1.0, 0.4 * (tissue(p, organs) - 40.0) + 25.0 * slope);
}

/// The phantom pair with the structured tissue in its CT and the ultrasound-like mapping of
/// it in its sweep's frames.
struct PhantomOptions {
  /// The compression the sweep saw (null: none).
  const GlProbeDeformation* compression = nullptr;
  int frames = 15;
  /// Off: only the smooth texture and blobs.
  bool organs = true;
  bool convex = false;
  /// Of the echoes' gradient (mm): 0.5, finer than the CT's 2 mm voxels, unless the CT must
  /// show the echoes as finely as the frames do.
  double gradientStep = 0.5;
};

Velkaron::Testing::PhantomPair ultrasoundPhantom(const PhantomOptions& options = {}) {
  Velkaron::Testing::PhantomPair pair = Velkaron::Testing::makePhantomPair(options.convex, options.frames);
  auto& ct = static_cast<TypedImage<float>&>(*pair.volume->get(0)->mem());
  for (int z = 0; z < ct.slices(); ++z)
    for (int y = 0; y < ct.height(); ++y)
      for (int x = 0; x < ct.width(); ++x)
        ct.at(x, y, z) =
            static_cast<float>(tissue(ct.descriptor().pixelToImage(Eigen::Vector3d(x, y, z)), options.organs));
  pair.volume->get(0)->setDirtyMem();
  UltrasoundSweep& sweep = *pair.sweep;
  for (int i = 0; i < sweep.size(); ++i) {
    MemImage& frame = *sweep.get(i)->mem();
    auto& typed = static_cast<TypedImage<float>&>(frame);
    const Eigen::Matrix4d pose = sweep.matrix(i);
    for (int y = 0; y < frame.height(); ++y)
      for (int x = 0; x < frame.width(); ++x) {
        const Eigen::Vector3d p = frame.descriptor().pixelToImage(Eigen::Vector3d(x, y, 0));
        const Eigen::Vector3d world = (pose * p.homogeneous()).head<3>();
        // A compressed CT shows at x what its tissue holds at x + u(x): the sweep saw that.
        const Eigen::Vector3d seen = options.compression ? options.compression->displacePoint(world) : world;
        typed.at(x, y) = static_cast<float>(ultrasoundOf(seen, options.organs, options.gradientStep));
      }
    sweep.get(i)->setDirtyMem();
  }
  return pair;
}

/// The sweep's middle frame relative to the CT: what the registration must restore.
Eigen::Matrix4d relation(const Velkaron::Testing::PhantomPair& pair) {
  return pair.volume->matrix(-1).inverse() * pair.sweep->matrix(pair.sweep->size() / 2);
}

/// How far `found` lies from `truth`: the translation in millimetres and the angle in degrees
/// of the rotation closest to the change (an affine result's scale must not hide a rotation).
std::pair<double, double> offsetOf(const Eigen::Matrix4d& truth, const Eigen::Matrix4d& found) {
  const Eigen::Matrix4d change = truth.inverse() * found;
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(change.topLeftCorner<3, 3>(), Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Matrix3d rotation = svd.matrixU() * svd.matrixV().transpose();
  const double cosine = std::clamp((rotation.trace() - 1.0) / 2.0, -1.0, 1.0);
  return {change.topRightCorner<3, 1>().norm(), std::acos(cosine) * 180.0 / M_PI};
}

/// Offsets the sweep by 8 mm and 5 degrees about its middle frame.
void misplace(Velkaron::Testing::PhantomPair& pair) {
  const Eigen::Matrix4d centre = pair.sweep->matrix(pair.sweep->size() / 2);
  const Eigen::Matrix4d offset = Pose::eulerToMat(Eigen::Vector3d(5.0, -4.0, 5.0), Eigen::Vector3d(3.0, 2.5, -3.0));
  pair.sweep->setRegistration(centre * offset * centre.inverse() * pair.sweep->registration());
}

/// Puts the shared phantom back where it was built: both poses at the identity, no deformation.
void resetPlacement(Velkaron::Testing::PhantomPair& pair) {
  pair.volume->setMatrixToWorld(Eigen::Matrix4d::Identity(), 0);
  pair.volume->setDeformation(nullptr, -1);
  pair.sweep->setRegistration(Eigen::Matrix4d::Identity());
  pair.sweep->setDeformation(nullptr, -1);
  pair.sweep->setSelection(Selection::fromAll(pair.sweep->size()));
}

/// Registration of the phantom: a 2 mm grid on both sides (the CT's own) shows the same
/// recovery as 1 mm at an eighth of the cost.
constexpr double kTargetSpacing = 2.0;

/// A GL context with the plug-in's shaders (the compounding's).
/// Registration settings that run the similarity on the CPU (the GPU gives the same values,
/// VolumeSimilarityTest; the CPU is quicker on the software rasteriser).
const Properties& cpuMeasure() {
  static const Properties settings = [] {
    Properties p;
    p.addSubProperties("Registration Algorithm")->addSubProperties("SimilarityMeasure")->setParam("useGPU", false);
    return p;
  }();
  return settings;
}

class UltrasoundRegistrationRecovery : public Velkaron::Testing::GlTestContext {
protected:
  static void SetUpTestSuite() {
    shaders() = std::make_unique<Repository_VelkaronUS>();
    Resource::addRepository(shaders().get());
    models() = std::make_unique<Repository_VelkaronUSModels>();
    Resource::addRepository(models().get());
  }
  static std::unique_ptr<Repository_VelkaronUSModels>& models() {
    static std::unique_ptr<Repository_VelkaronUSModels> r;
    return r;
  }
  static void TearDownTestSuite() {
    models().reset();
    shaders().reset();
    phantom().reset();
  }
  /// The phantom of the pose recoveries, built once for the suite and put back per case.
  static Velkaron::Testing::PhantomPair& sharedPhantom() {
    if (!phantom())
      phantom() = std::make_unique<Velkaron::Testing::PhantomPair>(ultrasoundPhantom());
    resetPlacement(*phantom());
    return *phantom();
  }
  static std::unique_ptr<Velkaron::Testing::PhantomPair>& phantom() {
    static std::unique_ptr<Velkaron::Testing::PhantomPair> p;
    return p;
  }
  static std::unique_ptr<Repository_VelkaronUS>& shaders() {
    static std::unique_ptr<Repository_VelkaronUS> r;
    return r;
  }
};

}  // namespace

TEST_F(UltrasoundRegistrationRecovery, PassesBringTheSweepBackWithEitherSideMoving) {
  struct Case {
    int transformationMode;
    bool usIsMoving;
  };
  for (const Case c : {Case{3, false}, Case{3, true}, Case{7, false}, Case{7, true}}) {
    SCOPED_TRACE(::testing::Message() << "transformationMode " << c.transformationMode << ", usIsMoving "
                                      << c.usIsMoving);
    Velkaron::Testing::PhantomPair& pair = sharedPhantom();
    const Eigen::Matrix4d truth = relation(pair);
    misplace(pair);
    EXPECT_GT(offsetOf(truth, relation(pair)).first, 7.0);
    UltrasoundRegistrationAlgorithm reg(*pair.sweep, *pair.volume, nullptr);
    reg.transformationMode = c.transformationMode;
    reg.usIsMoving = c.usIsMoving;
    reg.targetVolumeSpacing = kTargetSpacing;
    reg.configure(&cpuMeasure());
    reg.compute();
    ASSERT_EQ(reg.status(), 0);
    const auto [t, r] = offsetOf(truth, relation(pair));
    EXPECT_LT(t, 1.0);
    EXPECT_LT(r, 1.0);
  }
}

TEST_F(UltrasoundRegistrationRecovery, SliceBasedPassesBringTheSweepBackWithEitherSideMoving) {
  for (const bool usIsMoving : {false, true}) {
    SCOPED_TRACE(::testing::Message() << "usIsMoving " << usIsMoving);
    Velkaron::Testing::PhantomPair& pair = sharedPhantom();
    const Eigen::Matrix4d truth = relation(pair);
    misplace(pair);
    // Every evaluation renders the selected frames: five across the sweep hold it in place.
    pair.sweep->setSelection(Selection(std::vector<int>{0, 4, 7, 10, 14}, 7));
    UltrasoundRegistrationAlgorithm reg(*pair.sweep, *pair.volume, nullptr);
    reg.transformationMode = 3;
    reg.usIsMoving = usIsMoving;
    reg.sliceBased = true;
    reg.targetVolumeSpacing = kTargetSpacing;
    reg.compute();
    ASSERT_EQ(reg.status(), 0);
    EXPECT_EQ(reg.ultrasoundVolume(), nullptr);  // the frames themselves were registered
    const auto [t, r] = offsetOf(truth, relation(pair));
    EXPECT_LT(t, 1.0);
    EXPECT_LT(r, 1.0);
  }
}

TEST_F(UltrasoundRegistrationRecovery, DisaGlobalCarriesALargeOffsetAndTheLocalPassEndsIt) {
  if (!ClEnvironment::hasOpenCL())
    VELKARON_SKIP_WITHOUT_DEVICE() << "No OpenCL device: " << ClEnvironment::deviceDescription();
  // A body the DISA models never saw, its CT in Hounsfield units and a GL-simulated sweep of it.
  const DisaTrainingPhantom phantom = DisaTrainingPhantom::make(1004);
  const MemImage& ctImage = *phantom.ct->mem();
  const double skin = DisaTrainingPhantom::skinY(Eigen::Vector3i(ctImage.width(), ctImage.height(), ctImage.slices()),
                                                 ctImage.descriptor().spacing().x());
  // 30 frames, as the DISA recoveries' sweeps (DisaRegistrationRecoveryTest): the global search
  // does not find a sweep of 21 frames of this body.
  auto placement = DisaSimulatedSweep::placedSweep(1004 * 16u, false, 30, skin);
  Velkaron::Testing::PhantomPair pair;
  pair.sweep = DisaSimulatedSweep::simulate(phantom, *placement, DisaSimulatedSweep::Simulator::Gl, 1004 * 16u);
  ASSERT_NE(pair.sweep, nullptr);
  pair.volume = phantom.ct->clone();
  const Eigen::Matrix4d truth = relation(pair);
  const Eigen::Matrix4d centre = pair.sweep->matrix(pair.sweep->size() / 2);
  pair.sweep->setRegistration(centre * Pose::eulerToMat(Eigen::Vector3d(12, -9.6, 12.8), Eigen::Vector3d(-9, 9.6, 7.2)) *
                              centre.inverse());
  UltrasoundRegistrationAlgorithm reg(*pair.sweep, *pair.volume, nullptr);
  reg.transformationMode = 2;
  reg.initializationMode = UltrasoundRegistrationAlgorithm::DisaGlobal;
  reg.targetVolumeSpacing = kTargetSpacing;
  reg.configure(&cpuMeasure());
  reg.compute();
  ASSERT_EQ(reg.status(), 0);
  // The initialisation moved the CT most of the 20 mm; the local pass ends within 2 mm, 2 degrees.
  const std::vector<double> initMove = reg.resultTable()->numData("Inter-RelTrans");
  ASSERT_EQ(initMove.size(), 1u);
  EXPECT_GT(initMove[0], 12.0);
  const auto [t, r] = offsetOf(truth, relation(pair));
  std::printf("DISA global and an LC2 pass: %.2f mm, %.2f degrees off\n", t, r);
  EXPECT_LT(t, 2.0);
  EXPECT_LT(r, 2.0);
}

TEST_F(UltrasoundRegistrationRecovery, ProbeCompressionIsFoundAgain) {
  // A convex probe: its compression pulls the tissue towards the probe centre, a direction
  // that turns across the fan, so no shift of the pose can stand in for it. (Under a linear
  // probe the pull is nearly the same everywhere and trades with a shift in depth.)
  PhantomOptions options;
  options.frames = 9;
  options.convex = true;
  options.organs = false;
  // A compression changes the distances between echoes along the depth; the CT shows that
  // only for echoes as coarse as its own voxels.
  options.gradientStep = 2.0;
  Velkaron::Testing::PhantomPair reference = Velkaron::Testing::makePhantomPair(true, options.frames);
  GlProbeDeformation truth;
  truth.setProbeParameters(reference.sweep.get());
  truth.setDeformationParameters(0.3, 0.0);
  options.compression = &truth;
  Velkaron::Testing::PhantomPair pair = ultrasoundPhantom(options);
  UltrasoundRegistrationAlgorithm reg(*pair.sweep, *pair.volume, nullptr);
  reg.configure(&cpuMeasure());
  reg.transformationMode = 2;
  reg.probeCompression = true;  // a new compression of amplitude 0 on the CT
  auto* deformation = dynamic_cast<GlProbeDeformation*>(reg.deformation());
  ASSERT_NE(deformation, nullptr);
  EXPECT_EQ(deformation->radialAmplitude(), 0.0);
  reg.compute();
  ASSERT_EQ(reg.status(), 0);
  EXPECT_NEAR(deformation->radialAmplitude(), 0.3, 0.05);
}
