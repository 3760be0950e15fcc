/*
 * Checks a probe-shaped deformation field against values worked out by hand, then the state around
 * it: parameter vectors, change events, saved settings, copies, a followed sweep and concurrent
 * evaluation. Amplitudes enter parameter vectors as percentages, while positions and radii enter
 * as they are. The mode, the probe flag and the chosen parameter names decide what each vector
 * entry means, so the tests set those before calling setParameters. A followed sweep is only
 * borrowed, and its pose is picked up again when a displacement is evaluated. The last tests cover
 * creation through a factory and the rule that recognises an abdominal fusion.
 */
#include "us/registration/GlProbeDeformation.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/DataCodes.h"
#include "sdk/lib/DeformationFactory.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/us/registration/ProbeDeformationTestSupport.h"
#include "us/registration/AbdominalFusion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace Velkaron::US {
namespace {

using Testing::linearSweep;

/// Amplitude 0.5, radii 10 and 100, the probe at the origin.
std::unique_ptr<GlProbeDeformation> referenceDeformation() {
  auto d = std::make_unique<GlProbeDeformation>();
  d->setProbeParameters(Eigen::Vector3d::Zero(), 10.0, 100.0);
  // Entries are percentages: 50 becomes an amplitude of 0.5. The second entry, the non-linearity,
  // stays 0, which leaves the profile linear between the two radii.
  d->setParameters({50.0, 0.0});
  return d;
}

TEST(GlProbeDeformationTest, DefaultIsIdentityWithTwoZeroParameters) {
  GlProbeDeformation d;
  EXPECT_TRUE(d.isIdentity());
  EXPECT_EQ(d.numberOfParameters(), 2);
  std::vector<double> p;
  d.parameters(p);
  EXPECT_EQ(p, (std::vector<double>{0.0, 0.0}));
  // The point lies 30 mm from the origin, where a field with an amplitude would act, so the zero
  // comes from the default amplitude and not from being out of range.
  EXPECT_EQ(d.displacement(Eigen::Vector3d(0, 30, 0)), Eigen::Vector3d::Zero());
  EXPECT_EQ(d.dimension(), 3);
  EXPECT_EQ(d.id(), "GlProbeDeformation");
}

TEST(GlProbeDeformationTest, RadialFieldFollowsTheProfile) {
  const auto d = referenceDeformation();
  struct Case {
    double y;
    double expected;
  };
  // s = 1 - 40/90 at 50 mm; 0.5 at 4 mm (rising to 1 at 0.8 r); 1 at 9 mm; nothing beyond R
  // or at the centre.
  for (const Case& c : {Case{50, -0.5 * 100 * (1 - 40.0 / 90)}, Case{4, -25}, Case{9, -50}, Case{120, 0}, Case{0, 0}}) {
    // The points lie on the y axis through the probe, so a purely radial field can have no x or z
    // component. The sign is negative because the displacement points back towards the probe.
    const Eigen::Vector3d u = d->displacement(Eigen::Vector3d(0, c.y, 0));
    EXPECT_NEAR(u.y(), c.expected, 1e-9) << "y = " << c.y;
    EXPECT_NEAR(u.x(), 0.0, 1e-12);
    EXPECT_NEAR(u.z(), 0.0, 1e-12);
  }
  // A literal checked apart from the formula above: 1 - 40/90 is 0.5556, times 0.5 * 100 gives
  // 27.78 mm.
  EXPECT_NEAR(d->displacement(Eigen::Vector3d(0, 50, 0)).y(), -27.78, 0.005);
  // The host reads the image at the displaced point.
  EXPECT_NEAR(d->displacePoint(Eigen::Vector3d(0, 9, 0)).y(), -41.0, 1e-9);
}

TEST(GlProbeDeformationTest, NonLinearityAndElevationShapeTheField) {
  const double s = 1 - 40.0 / 90;
  struct Case {
    double nonLinearity;
    double exponent;
  };
  // A non-linearity of 0.1 squares the profile and -0.1 raises it to exp(-1), about 0.368. With s
  // = 0.5556 the displacement at 50 mm is about -15.4 mm and -40.3 mm, against -27.8 mm for the
  // linear profile.
  for (const Case& c : {Case{0.1, 2.0}, Case{-0.1, std::exp(-1.0)}}) {
    auto d = referenceDeformation();
    d->setParameters({50.0, 100.0 * c.nonLinearity});
    EXPECT_NEAR(d->displacement(Eigen::Vector3d(0, 50, 0)).y(), -50.0 * std::pow(s, c.exponent), 1e-9);
  }
  // Elevation ratio 0.5: the elevation (z) component counts half, in the length and the vector.
  auto d = referenceDeformation();
  // The mode has to come first: only in mode 2 is the third entry the elevation setting, where 25
  // stands for a ratio of 0.5 and 0 for a ratio of 1.
  d->setMode(2);
  d->setParameters({50.0, 0.0, 25.0});
  ASSERT_DOUBLE_EQ(d->elevationRatio(), 0.5);
  const Eigen::Vector3d x(0, 30, 40);
  // Vector from the point to the probe with z halved: (0, -30, -40) becomes (0, -30, -20). Its
  // length is 36.06 mm instead of 50, so the profile is 1 - 26.06/90 = 0.71 and the expected
  // displacement about (0, -29.6, -19.7).
  const Eigen::Vector3d scaled(0, -30, -20);
  const double l = scaled.norm();
  const Eigen::Vector3d expected = scaled * (0.5 * 100 * (1 - (l - 10) / 90) / l);
  EXPECT_TRUE(d->displacement(x).isApprox(expected, 1e-12)) << d->displacement(x).transpose();
}

TEST(GlProbeDeformationTest, LegacyVectorsPerMode) {
  struct Case {
    int mode;
    bool modifyProbe;
    int count;
  };
  // The probe flag adds five entries, three for the position and two for the radii, to the plain
  // vector of two. Mode 2 also has 7 with the flag, not 8, so its elevation entry gives way, and
  // mode 4 ignores the flag.
  for (const Case& c : {Case{0, false, 2}, Case{1, false, 2}, Case{2, false, 3}, Case{3, false, 2}, Case{4, false, 4},
                        Case{0, true, 7}, Case{2, true, 7}, Case{4, true, 4}}) {
    GlProbeDeformation d;
    d.setMode(c.mode);
    d.setModifyProbeParameters(c.modifyProbe);
    std::vector<double> p;
    d.parameters(p);
    EXPECT_EQ(d.numberOfParameters(), c.count) << c.mode << " " << c.modifyProbe;
    EXPECT_EQ(static_cast<int>(p.size()), c.count) << c.mode << " " << c.modifyProbe;
  }
  // Mode 2: (0, 0, 0) gives ratio 1, (0, 0, 25) gives 0.5 and reads back as 25.
  GlProbeDeformation manual;
  manual.setMode(2);
  manual.setParameters({0, 0, 0});
  EXPECT_DOUBLE_EQ(manual.elevationRatio(), 1.0);
  manual.setParameters({0, 0, 25});
  std::vector<double> p;
  manual.parameters(p);
  EXPECT_DOUBLE_EQ(p[2], 25.0);
  // Mode 4 with the probe flag keeps the bulge layout: 4 entries, the fifth sets the shape.
  GlProbeDeformation bulge;
  bulge.setMode(4);
  bulge.setModifyProbeParameters(true);
  // Five entries go in but four come back, so the shape can be checked only through its accessor.
  // Reading a vector and setting it again therefore does not carry the shape along.
  bulge.setParameters({10, 0, 20, 40, 2});
  bulge.parameters(p);
  ASSERT_EQ(p.size(), 4u);
  EXPECT_DOUBLE_EQ(p[2], 20.0);
  EXPECT_DOUBLE_EQ(p[3], 40.0);
  EXPECT_DOUBLE_EQ(bulge.bulgeShape(), 1.01);
  // Two entries in mode 4 reset the bulge.
  bulge.setParameters({10, 0});
  EXPECT_EQ(bulge.bulgeAmplitude(), 0.0);
  EXPECT_EQ(bulge.bulgeShape(), 0.01);
  EXPECT_EQ(bulge.bulgeOutOfPlaneFactor(), 1.0);
  // The probe flag in mode 0: position and radii at 2..6, both ways.
  GlProbeDeformation probe;
  probe.setModifyProbeParameters(true);
  probe.setParameters({10, 0, 1, 2, 3, 4, 50});
  probe.parameters(p);
  EXPECT_EQ(p, (std::vector<double>{10, 0, 1, 2, 3, 4, 50}));
}

TEST(GlProbeDeformationTest, UsedParametersSelectAndScale) {
  GlProbeDeformation d;
  // From here on the vector holds one entry per chosen name, in place of the mode's own layout.
  ASSERT_TRUE(d.setUsedParameters({"Radial amplitude"}));
  d.setParameters({20});
  EXPECT_DOUBLE_EQ(d.radialAmplitude(), 0.2);
  std::vector<double> p;
  d.parameters(p);
  EXPECT_EQ(p, std::vector<double>{20.0});
  // A negative amplitude is clamped to 0 rather than refused, so an optimiser that steps below the
  // range gets a field without radial displacement.
  d.setParameters({-20});
  EXPECT_EQ(d.radialAmplitude(), 0.0);
  {
    // Mode 0 has no bulge, so the name is refused with one logged error. The capture lives only in
    // this block, and the selection made before must survive the refusal.
    Log::Capture log;
    EXPECT_FALSE(d.setUsedParameters({"Bulge shape"}));
    EXPECT_EQ(log.count(Log::Error, "GlProbeDeformation", "Invalid parameter name for GlProbeDeformation: Bulge shape"),
              1u);
  }
  EXPECT_EQ(d.usedParameters(), std::vector<std::string>{"Radial amplitude"});
  d.setMode(4);
  EXPECT_TRUE(d.setUsedParameters({"Bulge shape", "Radial amplitude"}));
  // Leaving mode 4 drops the name that mode 0 does not know and keeps the other, so the selection
  // stays valid for the current mode.
  d.setMode(0);
  EXPECT_EQ(d.usedParameters(), std::vector<std::string>{"Radial amplitude"});
  // An empty list is no error: it ends the selection and brings back the mode's own two entries.
  EXPECT_TRUE(d.setUsedParameters({}));
  EXPECT_EQ(d.numberOfParameters(), 2);
  EXPECT_TRUE(std::isnan(d.parameter("No such parameter")));
  EXPECT_DOUBLE_EQ(d.parameter("Max probe radius"), 100.0);

  // An optimiser moving the probe through the used parameters moves the field at once, also
  // on a thread that evaluated the field before.
  GlProbeDeformation moving;
  // The amplitude must be set before the names are chosen, since afterwards the three entries are
  // the probe position and the amplitude can no longer be reached through the vector.
  moving.setParameters({50, 0});
  ASSERT_TRUE(moving.setUsedParameters({"Probe position x", "Probe position y", "Probe position z"}));
  const Eigen::Vector3d x(0, 30, 0);
  const Eigen::Vector3d before = moving.displacement(x);
  moving.setParameters({0, 25, 0});
  GlProbeDeformation placed;
  placed.setParameters({50, 0});
  placed.setProbeParameters(Eigen::Vector3d(0, 25, 0), 10, 100);
  EXPECT_TRUE(moving.displacement(x).isApprox(placed.displacement(x), 1e-12));
  // Makes the comparison above meaningful: at 30 mm from the probe the field is about -38.9 mm, at
  // 5 mm it is -31.25 mm, so a stale probe position could not pass unnoticed.
  EXPECT_FALSE(moving.displacement(x).isApprox(before, 1e-6));
}

TEST(GlProbeDeformationTest, EventsSayWhatChanged) {
  GlProbeDeformation d;
  std::vector<int> types;
  d.signalChanged.connect([&](DeformationEvent e) { types.push_back(e.type); });
  d.setParameters({10, 0});
  d.setMode(2);
  d.setModifyProbeParameters(true);
  d.setUsedParameters({"Radial amplitude"});
  d.setDeformationParameters(0.3, 0.1);
  d.setIdentity();
  d.setProbeParameters(Eigen::Vector3d(1, 2, 3), 10, 100);
  // One event per call, in call order. Type 1 follows changes of values; type 0 follows the mode,
  // the probe flag and the choice of names, which change the layout of the vector, so a listener
  // holding an old vector must read it again.
  EXPECT_EQ(types, (std::vector<int>{1, 0, 0, 0, 1, 1, 1}));
}

TEST(GlProbeDeformationTest, NineKeysRoundTripAndCopiesAreIndependent) {
  GlProbeDeformation d;
  d.setMode(4);
  d.setProbeParameters(Eigen::Vector3d(1, 2, 3), 12, 90);
  d.setParameters({30, 5, 20, 30, 1});
  Properties saved;
  d.configuration(&saved);
  // The list is compared whole, so a key that is added, renamed or reordered fails here as well as
  // one that is lost.
  EXPECT_EQ(saved.paramNames(),
            (std::vector<std::string>{"mode", "probePosition", "probeRadiusMin", "probeRadiusMax",
                                      "deformationAmplitude", "deformationNonLinearity", "bulgeAmp", "bulgeShape",
                                      "bulgeOutOfPlaneFactor"}));
  GlProbeDeformation restored;
  restored.configure(&saved);
  Properties again;
  restored.configuration(&again);
  EXPECT_EQ(saved, again);
  EXPECT_DOUBLE_EQ(restored.bulgeOutOfPlaneFactor(), 1.5);

  // Three bad values in one set, each handled by itself: the negative amplitude is clamped to 0,
  // the radius that is no number leaves the earlier 90, and the unknown mode leaves mode 4.
  Properties negative;
  negative.setParam("deformationAmplitude", -1.0);
  negative.setParamText("probeRadiusMax", "nan", "double");
  negative.setParam("mode", 99);
  restored.configure(&negative);
  EXPECT_EQ(restored.radialAmplitude(), 0.0);
  EXPECT_EQ(restored.maximumRadius(), 90.0);
  EXPECT_EQ(restored.mode(), 4) << "no mode 99: the mode stays";

  const auto copy = d.clone();
  auto& probeCopy = static_cast<GlProbeDeformation&>(*copy);
  EXPECT_DOUBLE_EQ(probeCopy.bulgeOutOfPlaneFactor(), d.bulgeOutOfPlaneFactor());
  // Changes the copy's amplitude to 0.7; the source must keep the 0.3 it got from its entry of 30.
  probeCopy.setParameters({70, 0});
  EXPECT_DOUBLE_EQ(d.radialAmplitude(), 0.3);
}

TEST(GlProbeDeformationTest, DistanceVolumeModeHasNoCpuField) {
  auto volume = std::make_shared<SharedImageSet>();
  volume->add(std::make_shared<SharedImage>(std::make_unique<TypedImage<float>>(4, 4, 4)));
  // Passing a volume to the constructor selects mode 3 without a call to setMode.
  GlProbeDeformation d(volume);
  EXPECT_EQ(d.mode(), 3);
  d.setProbeParameters(Eigen::Vector3d::Zero(), 10, 100);
  // With these radii and this amplitude mode 0 would move the point below by 27.78 mm, so the zero
  // can only come from the mode.
  d.setParameters({50, 0});
  Log::Capture log;
  EXPECT_EQ(d.displacement(Eigen::Vector3d(0, 50, 0)), Eigen::Vector3d::Zero());
  EXPECT_EQ(log.count(Log::Warning, "GlProbeDeformation", "CPU version of distance volume mode not implemented"), 1u);
}

TEST(GlProbeDeformationTest, ProbeFollowsALinearSweepOrAPlainVolume) {
  // Frames of 40 x 60 mm: radii 80 and 140, centre 80 mm above the top edge's middle.
  for (int mode : {0, 1, 2, 4}) {
    auto sweep = linearSweep(40.0, 60.0, 5);
    GlProbeDeformation d;
    d.setMode(mode);
    // Set in each mode, but only mode 2 reports it back; the others answer 1.
    d.setElevationRatio(0.7);
    d.setProbeParameters(sweep.get());
    EXPECT_DOUBLE_EQ(d.minimumRadius(), 80.0);
    EXPECT_DOUBLE_EQ(d.maximumRadius(), 140.0);
    // Frame coordinates start at the middle of the image, so the top edge is at y = -30 and the
    // centre at -110. The middle one of the five frames gives the pose. The far radius of 140 is
    // 80 mm to the top edge plus the 60 mm depth.
    const Eigen::Vector3d expected = (sweep->matrix(2) * Eigen::Vector4d(0, -30 - 80, 0, 1)).head<3>();
    EXPECT_TRUE(d.probePosition().isApprox(expected, 1e-12)) << d.probePosition().transpose();
    EXPECT_DOUBLE_EQ(d.elevationRatio(), mode == 2 ? 0.7 : 1.0);
  }
  // A plain volume of extent (100, 80, 60): radii 20 and 100, 60 mm above the centre along -y.
  SharedImageSet volume;
  auto image = std::make_unique<TypedImage<unsigned char>>(100, 80, 60);
  volume.add(std::make_shared<SharedImage>(std::move(image)));
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.block<3, 1>(0, 3) = Eigen::Vector3d(5, 6, 7);
  volume.setMatrixToWorld(pose);
  GlProbeDeformation d;
  d.setProbeParameters(&volume);
  // The centre is 60 mm above the volume's middle and the volume reaches 40 mm either way, so the
  // radii touch its near and far faces: 60 - 40 = 20 and 60 + 40 = 100. In y the position is 6 -
  // 60 = -54.
  EXPECT_DOUBLE_EQ(d.minimumRadius(), 20.0);
  EXPECT_DOUBLE_EQ(d.maximumRadius(), 100.0);
  EXPECT_TRUE(d.probePosition().isApprox(Eigen::Vector3d(5, -54, 7)));
}

TEST(GlProbeDeformationTest, ProbeFollowsAMovingSweepUntilItIsDeleted) {
  auto sweep = linearSweep(40.0, 60.0, 3);
  GlProbeDeformation d;
  d.setProbeParameters(sweep.get());
  d.setParameters({50, 0});
  const Eigen::Vector3d before = d.probePosition();
  sweep->setRegistration(Testing::translationMatrix(10, 0, 0));
  (void)d.displacement(Eigen::Vector3d::Zero());
  EXPECT_TRUE(d.probePosition().isApprox(before + Eigen::Vector3d(10, 0, 0)));
  // The deformation does not own the sweep, so it must let go of its pointer when the sweep is
  // deleted; the evaluation that follows must work without it.
  sweep.reset();
  EXPECT_EQ(d.sweep(), nullptr);
  (void)d.displacement(Eigen::Vector3d::Zero());
}

TEST(GlProbeDeformationTest, BulgeOppositeToTheForwardFieldAndNeverNaN) {
  GlProbeDeformation d;
  d.setMode(4);
  d.setProbeParameters(Eigen::Vector3d::Zero(), 10, 100);
  d.setBulge(0.1, 0.01, 1.0);
  // Half-way between the radii straight below the probe: no bulge (the radial part is 0 too,
  // the radial amplitude being 0).
  EXPECT_NEAR(d.displacement(Eigen::Vector3d(0, 55, 0)).norm(), 0.0, 1e-9);
  const Eigen::Vector3d lateral = d.displacement(Eigen::Vector3d(50, 55, 0));
  EXPECT_LT(lateral.x(), -1.0);  // the forward field pushes +x here
  // A shape of 0 has no profile: no bulge, and no NaN.
  d.setBulge(0.1, 0.0, 1.0);
  // The radial amplitude is still 0, so the bulge is the only possible source of displacement and
  // the result must be exactly zero.
  const Eigen::Vector3d none = d.displacement(Eigen::Vector3d(50, 55, 0));
  EXPECT_TRUE(none.allFinite());
  EXPECT_EQ(none, Eigen::Vector3d::Zero());
}

TEST(GlProbeDeformationTest, DisplacementIsSafeFromManyThreads) {
  auto sweep = linearSweep(40.0, 60.0, 9);
  GlProbeDeformation d;
  d.setProbeParameters(sweep.get());
  d.setParameters({50, 10});
  const Eigen::Vector3d x = (sweep->matrix(4) * Eigen::Vector4d(3, 5, 0, 1)).head<3>();
  const Eigen::Vector3d expected = d.displacement(x);
  // Move the sweep so that every thread's first evaluation refreshes the cached pose.
  sweep->setRegistration(Testing::translationMatrix(0, 0, 0.5));
  // The point moves with the sweep, so it keeps its place relative to the probe and the
  // displacement computed before the move still holds.
  const Eigen::Vector3d moved = (Testing::translationMatrix(0, 0, 0.5) * x.homogeneous()).head<3>();
  std::vector<std::thread> threads;
  // One counter per thread, sized before any thread starts, so no two threads write the same
  // element. The counts are read only after every join.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i)
        if (!d.displacement(moved).isApprox(expected, 1e-9))
          ++wrong[static_cast<size_t>(t)];
    });
  for (auto& thread : threads)
    thread.join();
  for (int w : wrong)
    EXPECT_EQ(w, 0);
}

TEST(GlProbeDeformationTest, FactoryMakesADefaultDeformation) {
  DeformationFactory factory;
  ASSERT_TRUE(factory.registerDeformation("GlProbeDeformation", [](std::unique_ptr<SharedImageSet>) {
    return std::unique_ptr<Deformation>(std::make_unique<GlProbeDeformation>());
  }));
  // A second registration under the same name is refused. Its maker returns null, so the non-null
  // result of create below shows that the first maker was kept.
  EXPECT_FALSE(factory.registerDeformation("GlProbeDeformation", [](std::unique_ptr<SharedImageSet>) {
    return std::unique_ptr<Deformation>();
  }));
  auto made = factory.create("GlProbeDeformation", std::make_unique<SharedImageSet>());
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->id(), "GlProbeDeformation");
  EXPECT_TRUE(made->isIdentity());
  EXPECT_EQ(factory.create("Unknown"), nullptr);
}

TEST(AbdominalFusionTest, ConvexCtOfAtLeastTheAbdomenSize) {
  struct Case {
    bool convex;
    DataModality modality;
    Eigen::Vector3d extent;
    bool expected;
  };
  const Eigen::Vector3d abdomen(250, 200, 160);
  // The limits are inclusive: exactly 250 x 200 x 160 passes, and 0.1 mm less along a single axis
  // fails. The other cases each change one condition, the sweep's shape or the modality.
  for (const Case& c : {Case{true, DataModality::CT, abdomen, true}, Case{true, DataModality::MRI, abdomen, true},
                        Case{true, DataModality::CT, Eigen::Vector3d(249.9, 200, 160), false},
                        Case{true, DataModality::CT, Eigen::Vector3d(250, 199.9, 160), false},
                        Case{true, DataModality::CT, Eigen::Vector3d(250, 200, 159.9), false},
                        Case{false, DataModality::CT, abdomen, false},
                        Case{true, DataModality::Ultrasound, abdomen, false},
                        Case{true, DataModality::Label, abdomen, false}}) {
    auto sweep = c.convex ? Testing::convexSweep(5) : linearSweep(40, 60, 5);
    auto volume = Testing::volumeOfExtent(c.extent, c.modality);
    EXPECT_EQ(isAbdominalFusion(*sweep, *volume), c.expected) << c.extent.transpose();
  }
  // A sweep without frames has no shape to judge, so the check throws instead of answering false.
  UltrasoundSweep empty;
  auto volume = Testing::volumeOfExtent(abdomen, DataModality::CT);
  EXPECT_THROW(isAbdominalFusion(empty, *volume), std::runtime_error);
}

}  // namespace
}  // namespace Velkaron::US
