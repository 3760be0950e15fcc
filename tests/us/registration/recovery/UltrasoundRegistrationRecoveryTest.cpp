// The registration finds a sweep's place on a CT phantom again: LC2 passes over a compounded
// ultrasound-like sweep, with either side moving, and the probe compression of the CT.
#include "us/registration/UltrasoundRegistrationAlgorithm.h"

#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "sdk/core/ResourceRepository.h"
#include "sdk/core/Table.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/GlTestContext.h"
#include "tests/support/PhantomPair.h"
#include "us/plugin/Repository_VelkaronUS.h"
#include "us/registration/GlProbeDeformation.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>

using namespace Velkaron;
using namespace Velkaron::US;

namespace {

/// The phantom's body with structure in every direction (organs as blobs, tissue texture),
/// so that no shift leaves the picture unchanged.
double tissue(const Eigen::Vector3d& p) {
  if (p.y() < Velkaron::Testing::PhantomPair::skinY || std::abs(p.x()) > Velkaron::Testing::PhantomPair::halfBodyWidth)
    return Velkaron::Testing::PhantomPair::airValue;
  return 100.0 + 0.8 * p.y() + 40.0 * std::sin(0.15 * p.x() + 0.5) * std::cos(0.12 * p.z()) +
         30.0 * std::sin(0.2 * p.y()) + 20.0 * std::sin(0.6 * p.x() + 0.3) * std::sin(0.5 * p.y()) * std::sin(0.7 * p.z() + 1.0) + 60.0 * std::exp(-(p - Eigen::Vector3d(5, -40, 3)).squaredNorm() / 60.0) +
         50.0 * std::exp(-(p - Eigen::Vector3d(-8, -25, -6)).squaredNorm() / 80.0);
}

/// Ultrasound-like: echoes grow with the tissue's gradient, on a dim copy of its intensity.
double ultrasoundOf(const Eigen::Vector3d& p) {
  Eigen::Vector3d g;
  for (int k = 0; k < 3; ++k) {
    Eigen::Vector3d e = Eigen::Vector3d::Zero();
    e[k] = 0.5;
    g[k] = tissue(p + e) - tissue(p - e);
  }
  return std::max(1.0, 0.4 * (tissue(p) - 40.0) + 25.0 * g.norm());
}

/// The phantom pair with the structured tissue in its CT and the ultrasound-like mapping of
/// it in its sweep's frames.
Velkaron::Testing::PhantomPair ultrasoundPhantom(const GlProbeDeformation* compression = nullptr) {
  Velkaron::Testing::PhantomPair pair = Velkaron::Testing::makePhantomPair(false, 15);
  auto& ct = static_cast<TypedImage<float>&>(*pair.volume->get(0)->mem());
  for (int z = 0; z < ct.slices(); ++z)
    for (int y = 0; y < ct.height(); ++y)
      for (int x = 0; x < ct.width(); ++x)
        ct.at(x, y, z) = static_cast<float>(tissue(ct.descriptor().pixelToImage(Eigen::Vector3d(x, y, z))));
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
        typed.at(x, y) = static_cast<float>(ultrasoundOf(compression ? compression->displacePoint(world) : world));
      }
    sweep.get(i)->setDirtyMem();
  }
  return pair;
}

/// The sweep's middle frame relative to the CT: what the registration must restore.
Eigen::Matrix4d relation(const Velkaron::Testing::PhantomPair& pair) {
  return pair.volume->matrix(-1).inverse() * pair.sweep->matrix(pair.sweep->size() / 2);
}

/// Offsets the sweep by 8 mm and 5 degrees about its middle frame.
void misplace(Velkaron::Testing::PhantomPair& pair) {
  const Eigen::Matrix4d centre = pair.sweep->matrix(pair.sweep->size() / 2);
  const Eigen::Matrix4d offset = Pose::eulerToMat(Eigen::Vector3d(5.0, -4.0, 5.0), Eigen::Vector3d(3.0, 2.5, -3.0));
  pair.sweep->setRegistration(centre * offset * centre.inverse() * pair.sweep->registration());
}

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
  }
  static void TearDownTestSuite() { shaders().reset(); }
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
  for (const Case c : {Case{3, false}, Case{3, true}, Case{7, false}}) {
    SCOPED_TRACE(::testing::Message() << "transformationMode " << c.transformationMode << ", usIsMoving "
                                      << c.usIsMoving);
    Velkaron::Testing::PhantomPair pair = ultrasoundPhantom();
    const Eigen::Matrix4d truth = relation(pair);
    misplace(pair);
    double t0 = 0, r0 = 0;
    Pose::distance(truth, relation(pair), t0, r0, nullptr, false);
    EXPECT_GT(t0, 7.0);
    UltrasoundRegistrationAlgorithm reg(*pair.sweep, *pair.volume, nullptr);
    reg.transformationMode = c.transformationMode;
    reg.usIsMoving = c.usIsMoving;
    reg.configure(&cpuMeasure());
    reg.compute();
    ASSERT_EQ(reg.status(), 0);
    double t = 0, r = 0;
    Pose::distance(truth, relation(pair), t, r, nullptr, false);
    EXPECT_LT(t, 1.0);
    EXPECT_LT(r, 1.0);
  }
}

TEST_F(UltrasoundRegistrationRecovery, ProbeCompressionIsFoundAgain) {
  // The tissue under the probe as a compression of amplitude 0.3 shows it.
  Velkaron::Testing::PhantomPair reference = Velkaron::Testing::makePhantomPair(false, 15);
  GlProbeDeformation truth;
  truth.setProbeParameters(reference.sweep.get());
  truth.setDeformationParameters(0.3, 0.0);
  Velkaron::Testing::PhantomPair pair = ultrasoundPhantom(&truth);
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
