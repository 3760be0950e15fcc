/*
 * Checks how scan conversion derives its parameters, maps points between beams and space, samples
 * values, and reports refusals. Some tests read the prepared parameters or call the mapping and
 * the per-frame CPU functions directly, with hand-made parameters whose results can be worked out
 * on paper. Others run the whole algorithm, with the CPU forced before each compute, and look at
 * status, log and output. Scanline volumes are indexed by sample, lateral beam and elevational
 * beam. Angles are in degrees on the algorithm and in radians in the conversion parameters.
 */
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/ExplicitMask.h"
#include "us/geometry/FrameGeometry3D.h"
#include "us/scanconversion/ScanConversion3D.h"
#include "us/scanconversion/ScanConversion3DMapping.h"
#include "tests/us/scanconversion/ScanConversion3DTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace Velkaron::US {
namespace {

using Testing::makeUltrasoundVolume;
using Testing::smoothScanlinePattern;

// Turns degrees into radians for the steer fields of ConversionParameters; apexOffset and the
// algorithm's steering properties take degrees.
constexpr double kSc3dTestDegree = std::numbers::pi / 180.0;

// The numbers put a beam on the axis with whole steps: 91 samples over 90 mm are 1 mm apart, so
// sample 45 is at 50 + 45 = 95 mm, and 21 beams over 70 degrees are 3.5 degrees apart, so beam 10
// is at -35 + 35 = 0. The grid fields are left for the tests to fill.
ConversionParameters pyramidCentreParameters() {
  ConversionParameters p;
  p.pyramidMode = true;
  p.beamStartDepth = 50.0;
  p.beamEndDepth = 140.0;
  p.scanlineDimensions = Eigen::Vector3i(91, 21, 21);
  p.steerLateralMin = p.steerElevationMin = -35.0 * kSc3dTestDegree;
  p.steerLateralSpan = p.steerElevationSpan = 70.0 * kSc3dTestDegree;
  // Only matters once a test switches pyramidMode off; it is set here so that the same parameters
  // serve both shapes.
  p.zdiff = FrameGeometry3D::apexOffset(50.0, -35.0, 10.0);
  return p;
}

TEST(ScanConversion3D, DefaultForwardGridAndBoxFollowTheBeamGeometry) {
  auto set = makeUltrasoundVolume(451, 4, 4, [](int, int, int) { return 1; });
  ScanConversion3D algorithm(set.get());
  const ConversionParameters p = algorithm.conversionParameters(*set->get(0));
  // The sample step is 90 / 450 = 0.2 mm here, yet the default grid is expected at 0.25 mm and not
  // at that finer step.
  EXPECT_EQ(p.spacing, Eigen::Vector3d::Constant(0.25));
  const Geometry::AlignedBox box = ScanConversion3DMapping::forwardBox(p);
  // The offset is 50 cos 35° - 10 = 40.96 - 10 = 30.96.
  EXPECT_NEAR(p.zdiff, 30.96, 0.005);
  // The widest point in x is at the end depth on the outermost lateral beam, 140 sin 35° = 80.30.
  // In y, the centre beam reaches 140 - 30.96 = 109.04 from the elevational axis, and 109.04 sin
  // 35° = 62.54.
  EXPECT_NEAR(box.max().x(), 80.30, 0.005);
  EXPECT_NEAR(box.max().y(), 62.54, 0.01);
  // The deepest point is the end of the centre beam, 30.96 - 140. The nearest one is the start of
  // a corner beam: 50 cos 35° - 30.96 = 10 from the elevational axis, tilted by 35 degrees, gives
  // -10 cos 35° = -8.19.
  EXPECT_NEAR(box.min().z(), -109.04, 0.005);
  EXPECT_NEAR(box.max().z(), -8.19, 0.005);
  // The grid covers the box, grown symmetrically.
  EXPECT_NEAR(p.box.center().x(), box.center().x(), 1e-9);
  EXPECT_GE(p.box.extent().z(), box.extent().z());
  // The box is 100.85 mm deep, which is 403.4 steps, so 404 voxels are needed and the grid spans
  // 101 mm.
  EXPECT_EQ(p.dimensions.z(), static_cast<int>(std::ceil(box.extent().z() / 0.25)));
}

TEST(ScanConversion3D, LegacyKeysAndTheInputGeometryPrepareTheParameters) {
  auto legacy = makeUltrasoundVolume(8, 4, 4, [](int, int, int) { return 1; });
  // The constructor reads these keys, so they have to be in place before the algorithm is created.
  Properties* metaData = legacy->properties().addSubProperties("MetaData");
  metaData->setParam("beamAxialSpan", 90.0);
  metaData->setParam("beamAxialMin", 40.0);
  metaData->setParam("pyramidMode", true);
  ScanConversion3D fromLegacy(legacy.get());
  EXPECT_EQ(fromLegacy.beamStartDepth.value(), 40.0);
  // The old keys give a start and a span, the algorithm keeps start and end: 40 + 90 = 130.
  EXPECT_EQ(fromLegacy.beamEndDepth.value(), 130.0);
  EXPECT_TRUE(fromLegacy.pyramidMode.value());

  Properties block;
  block.setParam("steeringLateralMin", -20.0);
  block.setParam("beamLateralMin", -25.0);
  // The singular name is an old key as well and fills outputDimensions.
  block.setParam("outputDimension", Eigen::Vector3i(10, 11, 12));
  fromLegacy.configure(&block);
  EXPECT_EQ(fromLegacy.steeringLateralMin.value(), -25.0);  // the legacy key wins
  EXPECT_EQ(fromLegacy.outputDimensions.value(), Eigen::Vector3i(10, 11, 12));
  // Without the legacy key the current one holds, and a later block leaves it alone.
  Properties current;
  current.setParam("outputDimensions", Eigen::Vector3i(20, 21, 22));
  fromLegacy.configure(&current);
  EXPECT_EQ(fromLegacy.outputDimensions.value(), Eigen::Vector3i(20, 21, 22));
  Properties unrelated;
  unrelated.setParam("forceCPU", true);
  fromLegacy.configure(&unrelated);
  EXPECT_EQ(fromLegacy.outputDimensions.value(), Eigen::Vector3i(20, 21, 22));

  auto withGeometry = makeUltrasoundVolume(8, 4, 4, [](int, int, int) { return 1; });
  auto geometry = std::make_unique<FrameGeometry3D>();
  ScanlineConfiguration3D scanline;
  scanline.numSamples = 30;
  scanline.numBeamsLateral = 20;
  scanline.numBeamsElevational = 10;
  // Has to be set before the move below, which leaves the local pointer empty.
  geometry->scanlineDimensions = scanline;
  withGeometry->components().add(std::move(geometry));
  withGeometry->properties().addSubProperties("MetaData")->setParam("beamAxialMin", 1.0);  // ignored
  ScanConversion3D fromGeometry(withGeometry.get());
  // The recorded beam layout, in the order samples, lateral, elevational, becomes the output size,
  // so an inverse conversion returns to the original grid.
  EXPECT_EQ(fromGeometry.outputDimensions.value(), Eigen::Vector3i(30, 20, 10));
  // Still the default: the geometry sets no depth of its own here, and the 1.0 in the metadata is
  // not used once a geometry is present.
  EXPECT_EQ(fromGeometry.beamStartDepth.value(), 50.0);
}

TEST(ScanConversion3D, LabelMapsAreSampledNearestWithoutTheInsideRule) {
  // Labels 3 and 7 in blocks: interpolation would make values in between.
  auto set = makeUltrasoundVolume(20, 12, 12, [](int i, int j, int) { return (i / 5 + j / 3) % 2 ? 7 : 3; });
  // The defaults checked below are chosen in the constructor from the modality, so it has to be
  // set first.
  set->setModality(Data::Modality::Label);
  ScanConversion3D algorithm(set.get());
  EXPECT_EQ(algorithm.interpolationMode.value(), 0);
  // Raising inside values to at least 1 could turn background into a label 1 that the input does
  // not have.
  EXPECT_FALSE(algorithm.ensureInsideAboveZero.value());
  algorithm.forceCPU = true;
  algorithm.outputSpacing = Eigen::Vector3d(3.0, 3.0, 3.0);
  algorithm.compute();
  ASSERT_EQ(algorithm.status(), 0);
  auto out = algorithm.takeOutput().release();
  const auto& labels = static_cast<SharedImageSet&>(*out.front());
  EXPECT_EQ(labels.modality(), Data::Modality::Label);
  EXPECT_EQ(labels.mask(0), nullptr);
  const auto& values = static_cast<const TypedImage<uint8_t>&>(*labels.mem(0));
  // Besides the two labels only 0 may occur, for voxels outside the beams.
  for (size_t v = 0; v < values.valueCount(); ++v)
    ASSERT_TRUE(values.pointer()[v] == 0 || values.pointer()[v] == 3 || values.pointer()[v] == 7);
}

TEST(ScanConversion3D, MemoryBudgetRefusesOrShrinksTheGrid) {
  auto set = makeUltrasoundVolume(100, 100, 100, [](int, int, int) { return 1; });
  ScanConversion3D algorithm(set.get());
  algorithm.inverse = true;
  ConversionParameters p = algorithm.conversionParameters(*set->get(0));
  // The default inverse grid, about 7.3 billion samples, is far above the budget of 1 GB used
  // here.
  EXPECT_EQ(p.scanlineDimensions, Eigen::Vector3i(500, 3820, 3820));
  const ByteSize available = ByteSize::fromGB(1);
  ASSERT_TRUE(algorithm.limitMemoryConversionParameters(algorithm.estimateNeededMemory(p), available, p));
  // The expected grid is shrunk by one factor on all axes to about 256 * 1024 * 1024 samples. Here
  // f is the cube root of 27.18, about 3.007, so 500 becomes 167 and 3820 becomes 1271, both
  // rounded up.
  const double f = std::cbrt(500.0 * 3820.0 * 3820.0 / (256.0 * 1024 * 1024));
  EXPECT_EQ(p.scanlineDimensions, Eigen::Vector3i(static_cast<int>(std::ceil(500 / f)),
                                                  static_cast<int>(std::ceil(3820 / f)),
                                                  static_cast<int>(std::ceil(3820 / f))));

  // Pairs a user limit with the expected answer when 1 GB is available.
  struct BudgetCase {
    std::optional<int> limitMB;
    bool maxMemory;
    bool accepted;
  };
  // A limit above the available memory is refused unless maxMemory is set, a limit of 0 is
  // refused, and without a limit the grid is accepted.
  for (const BudgetCase& c : {BudgetCase{2048, false, false}, BudgetCase{2048, true, true},
                              BudgetCase{0, false, false}, BudgetCase{std::nullopt, false, true}}) {
    algorithm.memoryLimitMB = c.limitMB;
    algorithm.maxMemory = c.maxMemory;
    // Taken afresh for each case because the check may shrink the parameters it is given.
    ConversionParameters q = algorithm.conversionParameters(*set->get(0));
    EXPECT_EQ(algorithm.limitMemoryConversionParameters(algorithm.estimateNeededMemory(q), available, q), c.accepted)
        << "limit " << c.limitMB.value_or(-1) << " maxMemory " << c.maxMemory;
  }
}

TEST(ScanConversion3D, RefusalsLeaveNoOutputAndSayWhy) {
  struct RefusalCase {
    const char* name;
    // Runs between construction and compute, so it can spoil either the input or the settings.
    std::function<void(SharedImageSet&, ScanConversion3D&)> prepare;
    int status;
    const char* message;
  };
  const std::vector<RefusalCase> cases = {
      {"empty input", [](SharedImageSet& set, ScanConversion3D&) { set.clear(); }, 3, "Input was empty"},
      {"limit above memory", [](SharedImageSet&, ScanConversion3D& a) {
         // Asks for more than the system reports at that moment; the one is added before the cast
         // cuts off a fraction.
         a.memoryLimitMB = static_cast<int>(a.getAvailableMemory(false).numMB() + 1);
       }, 4,
       "Insufficient system memory"},
      {"frame of another size",
       [](SharedImageSet& set, ScanConversion3D&) {
         // One sample more than the 8 of frame 0, with the other two axes equal.
         set.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<uint8_t>>(9, 8, 8)));
       },
       1, "differs from frame 0"},
      {"frame of another spacing",
       [](SharedImageSet& set, ScanConversion3D&) {
         // The size equals that of frame 0, so only the spacing can cause the refusal.
         auto frame = std::make_unique<TypedImage<uint8_t>>(8, 8, 8);
         frame->setSpacing(Eigen::Vector3d(1.0, 1.0, 2.0), true);
         set.add(std::make_shared<SharedImage>(std::move(frame)));
       },
       1, "differs from frame 0"},
      {"zero lateral span", [](SharedImageSet&, ScanConversion3D& a) { a.steeringLateralSpan = 0.0; }, 1,
       "angle spans must not be zero"},
      {"equal depths", [](SharedImageSet&, ScanConversion3D& a) { a.beamEndDepth = 50.0; }, 1, "depths must differ"},
      {"zero spacing", [](SharedImageSet&, ScanConversion3D& a) { a.outputSpacing = Eigen::Vector3d(1.0, 0.0, 1.0); },
       1, "at least one voxel on every axis"},
      {"zero forced size",
       [](SharedImageSet&, ScanConversion3D& a) { a.outputDimensions = Eigen::Vector3i(10, 0, 10); }, 1,
       "at least one voxel on every axis"},
      {"one elevational beam",
       [](SharedImageSet& set, ScanConversion3D&) {
         // Replaces frame 0 rather than adding a second frame, so that the comparison between
         // frames cannot refuse the input first.
         set.replace(0, std::make_shared<SharedImage>(std::make_unique<TypedImage<uint8_t>>(8, 8, 1)));
       },
       1, "at least 2 on every axis"},
  };
  for (const RefusalCase& c : cases) {
    auto set = makeUltrasoundVolume(8, 8, 8, [](int, int, int) { return 9; });
    ScanConversion3D algorithm(set.get());
    algorithm.forceCPU = true;
    // Keeps the grid small and is set before prepare, so the zero spacing case can overwrite it.
    algorithm.outputSpacing = Eigen::Vector3d(4.0, 4.0, 4.0);
    c.prepare(*set, algorithm);
    if (c.status == 4)
      algorithm.outputSpacing.reset();
    Log::Capture log;
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), c.status) << c.name;
    EXPECT_TRUE(log.contains(c.message)) << c.name;
    EXPECT_TRUE(algorithm.takeOutput().empty()) << c.name;
  }
}

TEST(ScanConversion3D, BeamRangeEndsAreOutsideAndCentreBeamsMapBack) {
  // The range of a beam is open at both ends: a point exactly on the first or last sample gives no
  // position.
  ConversionParameters p = pyramidCentreParameters();
  // Sample index exactly 0 (r = R0 on the centre beam) and exactly Ns - 1 are outside.
  for (double r : {50.0, 140.0})
    EXPECT_FALSE(ScanConversion3DMapping::scanlinePosition(p, Eigen::Vector3d(0, 0, -r),
                                                           ScanConversion3DMapping::elevationalAngle(0, -r)));
  // Pyramid centre beam: on the negative z axis at distance r (x, y tiny, not exactly 0).
  const auto pyramidPoint = ScanConversion3DMapping::cartesianPoint(p, 45, 10, 10);
  ASSERT_TRUE(pyramidPoint);
  // Sample 45 of the centre beam is at r = 95 mm, and the pyramid's beams start from the origin,
  // so z is -95.
  EXPECT_NEAR(pyramidPoint->z(), -95.0, 1e-9);
  EXPECT_NEAR(pyramidPoint->x(), 0.0, 1e-9);
  // Convex centre beam: z = zdiff - r, and the forward mapping returns the indices.
  p.pyramidMode = false;
  // In convex mode the centre of the lateral arc lies zdiff above the origin, so the same sample
  // is at about 30.96 - 95 = -64.04.
  const auto convexPoint = ScanConversion3DMapping::cartesianPoint(p, 45, 10, 10);
  ASSERT_TRUE(convexPoint);
  EXPECT_NEAR(convexPoint->z(), p.zdiff - 95.0, 1e-9);
  // The mapping takes the elevational angle from its caller, who has to compute it from the y and
  // z of the same point.
  const auto back = ScanConversion3DMapping::scanlinePosition(
      p, *convexPoint, ScanConversion3DMapping::elevationalAngle(convexPoint->y(), convexPoint->z()));
  ASSERT_TRUE(back);
  EXPECT_NEAR((*back - Eigen::Vector3d(45, 10, 10)).norm(), 0.0, 1e-6);
}

// Every inside voxel of a forward conversion of `scanline` (values v) under the options.
std::vector<int> insideForwardValues(const TypedImage<uint8_t>& scanline, const Mask* mask, bool ensureAboveZero,
                                     int interpolation) {
  ConversionParameters p = pyramidCentreParameters();
  p.scanlineDimensions = Eigen::Vector3i(scanline.width(), scanline.height(), scanline.slices());
  p.ensureInsideAboveZero = ensureAboveZero;
  p.interpolationMode = interpolation;
  // Derived from the parameters, so it comes after the scanline size and before the voxel counts.
  p.box = ScanConversion3DMapping::forwardBox(p);
  p.spacing = Eigen::Vector3d::Constant(3.0);
  // Rounded up so that the last voxel still reaches the end of the box.
  p.dimensions = (p.box.extent() / 3.0).array().ceil().cast<int>();
  auto out = ScanConversion3D::convertFrameCPUForward(scanline, mask, p);
  std::vector<int> values;
  // Voxels inside the beams, found from the mapping itself.
  for (int k = 0; k < p.dimensions.z(); ++k)
    for (int j = 0; j < p.dimensions.y(); ++j)
      for (int i = 0; i < p.dimensions.x(); ++i) {
        // Values sit at voxel centres: voxel 0 is 1.5 mm from the box minimum, voxel 1 is 4.5 mm.
        // This has to agree with the converter, or inside and outside would be told apart at the
        // wrong points.
        const Eigen::Vector3d point = p.box.min() + (Eigen::Vector3d(i, j, k).array() + 0.5).matrix() * 3.0;
        if (ScanConversion3DMapping::scanlinePosition(
                p, point, ScanConversion3DMapping::elevationalAngle(point.y(), point.z())))
          values.push_back(out->at(i, j, k));
        else
          EXPECT_EQ(out->at(i, j, k), 0);
      }
  return values;
}

TEST(ScanConversion3D, CpuSamplingRulesForValuesAndMasks) {
  TypedImage<uint8_t> zeros(12, 8, 8);
  zeros.fill(0);
  for (int v : insideForwardValues(zeros, nullptr, true, 1))
    ASSERT_EQ(v, 1);  // an inside sample below 1 becomes 1
  for (int v : insideForwardValues(zeros, nullptr, false, 1))
    ASSERT_EQ(v, 0);

  TypedImage<uint8_t> alternating(12, 8, 8);
  for (int k = 0; k < 8; ++k)
    for (int j = 0; j < 8; ++j)
      for (int i = 0; i < 12; ++i)
        alternating.at(i, j, k) = static_cast<uint8_t>(200 + i % 2);
  const std::vector<int> truncated = insideForwardValues(alternating, nullptr, true, 1);
  ASSERT_FALSE(truncated.empty());
  for (int v : truncated)
    ASSERT_TRUE(v == 200 || v == 201);
  // Blends of 200 and 201 are cut down, not rounded, so 201 is left only where a sample falls on
  // an odd index almost exactly. Rounding would give about as many 201 as 200 and fail this bound.
  EXPECT_GT(std::count(truncated.begin(), truncated.end(), 200), static_cast<long>(truncated.size()) * 9 / 10);

  // A mask that keeps only the odd samples: linear sampling then sees only 201 values, and a
  // mask with nothing inside gives no sample at all.
  auto oddOnly = std::make_unique<TypedImage<uint8_t>>(12, 8, 8);
  // The mask is 1 on the samples that hold 201 and 0 on those that hold 200.
  for (int k = 0; k < 8; ++k)
    for (int j = 0; j < 8; ++j)
      for (int i = 0; i < 12; ++i)
        oddOnly->at(i, j, k) = static_cast<uint8_t>(i % 2);
  const ExplicitMask oddMask(std::move(oddOnly));
  // Linear sampling has to divide by the weight of the samples that are kept: halfway between an
  // even and an odd one, 0.5 * 201 / 0.5 = 201, where the undivided sum would give 100. Nearest
  // sampling gives 0 when it meets an even sample.
  for (int interpolation : {0, 1})
    for (int v : insideForwardValues(alternating, &oddMask, true, interpolation))
      ASSERT_TRUE(v == 201 || v == 0) << "interpolation " << interpolation;
  const ExplicitMask emptyMask(std::make_unique<TypedImage<uint8_t>>(12, 8, 8));
  // The raise to 1 is switched on but must not apply, since a point without a kept sample counts
  // as having no value.
  for (int v : insideForwardValues(alternating, &emptyMask, true, 1))
    ASSERT_EQ(v, 0);
}

// Inverse samples along the pyramid's centre beam (r = 50 + 0.2 i) through a Cartesian volume
// whose voxel layer 0 lies at z = -56 and layer 1 at z = -55: sample i sits at q.z = 56 - r.
TEST(ScanConversion3D, InverseSamplesAlongTheCentreBeam) {
  ConversionParameters p = pyramidCentreParameters();
  p.beamEndDepth = 60.0;
  // Samples are 10 / 50 = 0.2 mm apart, and of the three beams per direction the middle one is at
  // -10 + 10 = 0 degrees.
  p.scanlineDimensions = Eigen::Vector3i(51, 3, 3);
  p.steerLateralMin = p.steerElevationMin = -10.0 * kSc3dTestDegree;
  p.steerLateralSpan = p.steerElevationSpan = 20.0 * kSc3dTestDegree;
  p.spacing = Eigen::Vector3d::Ones();
  p.dimensions = Eigen::Vector3i(10, 10, 10);
  // The box starts half a voxel before the centre of layer 0, at -56.5 for a centre at -56.
  p.box = Geometry::AlignedBox(Eigen::Vector3d(-5, -5, -56.5), Eigen::Vector3d(5, 5, -46.5));
  // The expected values follow from r = 50 + 0.2 i and q.z = 56 - r, for example i = 27 gives r =
  // 55.4 and q.z = 0.6.
  struct CentreBeamCase {
    const char* name;
    int layer0, layer1;
    bool ensureAboveZero;
    int sample;  // i
    int expected;
  };
  // Sample 30 is at q.z = 0, exactly on the first layer, and counts as outside; sample 25 is at 1
  // and is inside. Sample 28 is at 0.4 and blends 0 and 1 to 0.4, which becomes 1 or 0 depending
  // on the switch. Sample 27 is at 0.6 and blends 200 and 201 to 200.6, which is cut to 200.
  for (const CentreBeamCase& c : {CentreBeamCase{"on the first voxel", 100, 100, true, 30, 0},
                                  CentreBeamCase{"one voxel in", 100, 100, true, 25, 100},
                                  CentreBeamCase{"0.4 raised to 1", 0, 1, true, 28, 1},
                                  CentreBeamCase{"0.4 kept at 0", 0, 1, false, 28, 0},
                                  CentreBeamCase{"200.6 truncated", 200, 201, true, 27, 200}}) {
    TypedImage<uint8_t> cartesian(10, 10, 10);
    for (int k = 0; k < 10; ++k)
      for (int j = 0; j < 10; ++j)
        for (int i = 0; i < 10; ++i)
          cartesian.at(i, j, k) = static_cast<uint8_t>(k == 0 ? c.layer0 : c.layer1);
    p.ensureInsideAboveZero = c.ensureAboveZero;
    auto scanline = ScanConversion3D::convertFrameCPUInverse(cartesian, nullptr, p);
    ASSERT_NE(scanline, nullptr);
    // Index 1 is the middle of three beams in both directions, the one that runs along the z axis.
    EXPECT_EQ(scanline->at(c.sample, 1, 1), c.expected) << c.name;
  }
}

TEST(ScanConversion3D, ForwardOutputCarriesGeometryMaskAndPlacement) {
  auto set = makeUltrasoundVolume(40, 16, 12, smoothScanlinePattern);
  // Differs from zero so that the check below shows it was carried over to the output.
  set->setTimestamp(12.5, 0);
  ScanConversion3D algorithm(set.get());
  algorithm.forceCPU = true;
  algorithm.outputSpacing = Eigen::Vector3d(2.0, 2.0, 2.0);
  algorithm.compute();
  ASSERT_EQ(algorithm.status(), 0);
  OwningDataList out = algorithm.takeOutput();
  ASSERT_EQ(out.size(), 1u);
  auto* volume = dynamic_cast<SharedImageSet*>(out[0]);
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->modality(), Data::Modality::Ultrasound);
  EXPECT_NE(volume->mask(0), nullptr);
  EXPECT_EQ(volume->timestamp(0), 12.5);
  // The fallback is false, so this passes only if the property was written and is true.
  EXPECT_TRUE(volume->properties().param("topDown", false));
  const auto* geometry = volume->components().get<FrameGeometry3D>();
  ASSERT_NE(geometry, nullptr);
  ASSERT_TRUE(geometry->scanlineDimensions.has_value());
  EXPECT_EQ(geometry->scanlineDimensions->numSamples.value(), 40);
  EXPECT_EQ(geometry->scanlineDimensions->numBeamsElevational.value(), 12);
  ASSERT_TRUE(geometry->convex.has_value());
  // Computed again with the settings of the run, which gives the same box the output was placed
  // with.
  const ConversionParameters p = algorithm.conversionParameters(*set->get(0));
  // The last column of the image matrix holds the negated box centre, which ties the centred voxel
  // grid to the beam coordinates.
  const Eigen::Vector3d translation = volume->get(0)->matrix().block<3, 1>(0, 3);
  EXPECT_TRUE(translation.isApprox(-p.box.center()));
}

}  // namespace
}  // namespace Velkaron::US
