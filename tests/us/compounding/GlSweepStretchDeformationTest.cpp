// The stretch deformation of sweep frames: applying and removing it, its GPU buffers, and
// sweeps drawn through it by every reconstruction agreeing with a CPU evaluation of the
// displacement documented in GlSweepStretchDeformation.h.
#include "ReconstructionTestSupport.h"

#include "sdk/core/Log.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/gl/ShaderStorageBuffer.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "us/compounding/GlSweepCompounding.h"
#include "us/compounding/GlSweepStretchDeformation.h"
#include "us/geometry/FrameGeometryUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>
#include <ostream>
#include <string>

using namespace Velkaron;
using namespace Velkaron::US;
using namespace Velkaron::US::ReconTesting;

namespace {

// Adds nothing to the base fixture. The separate type gives these tests their own suite name,
// while the drawing tests further down use a parameterized fixture.
class GlSweepStretchDeformationTest : public ReconstructionTest {};

/// Frames whose value grows with the row: 20 + 2 row (rows 0 .. 79), so a sample at frame
/// texture coordinate t (vertical) holds 20 + 2 (80 t - 0.5) wherever the frames lie.
double stretchRowRamp(const Eigen::Vector3d& p) { return 20.0 + 2.0 * ((p.z() + 19.75) / kPixel); }

// Frames are spaced 0.5 mm apart along world y starting at 0, so the default of 12 spans y = 0 to
// 5.5 mm. Each frame carries the same vertical ramp, which is why an expected value depends on the
// position within a frame and not on which frame was sampled.
std::unique_ptr<UltrasoundSweep> stretchTestSweep(int frames = 12) {
  return phantomSweep(parallelPoses(range(0.0, 0.5, frames)), stretchRowRamp);
}

// Copies the whole GPU buffer back to the CPU. The vector is sized by dividing by the float size
// but the read asks for the full byte count, so the buffer size must be a multiple of four. Needs
// a current OpenGL context with direct state access.
std::vector<float> readStorageBuffer(const GL::ShaderStorageBuffer& buffer) {
  std::vector<float> values(buffer.size() / sizeof(float));
  glGetNamedBufferSubData(buffer.id(), 0, static_cast<GLsizeiptr>(buffer.size()), values.data());
  return values;
}

// Some buffer words hold integers rather than floats. Copying the bytes recovers such a word
// without breaking aliasing rules; a value cast would turn the stored integer 1, a tiny denormal
// when seen as a float, into 0.
int floatBitsAsInt(float value) {
  int bits = 0;
  std::memcpy(&bits, &value, sizeof(int));
  return bits;
}

TEST_F(GlSweepStretchDeformationTest, CreateAndApplyThenRemove) {
  // 80 rows of 1.25 mm: 100 mm high.
  auto sweep = stretchTestSweep(4);
  sweep->setSize(sweep->sizeX(), 100.0, true);
  // The margin is added above and below: 100 + 2 * 40 = 180 mm, and the ratio is the enlarged
  // height over the original one, 180 / 100 = 1.8.
  const auto deformation = GlSweepStretchDeformation::createAndApply(*sweep, 40.0, nullptr);
  EXPECT_DOUBLE_EQ(sweep->sizeY(), 180.0);
  EXPECT_DOUBLE_EQ(deformation->ratio(), 1.8);
  std::vector<double> parameters;
  deformation->parameters(parameters);
  EXPECT_EQ(parameters, (std::vector<double>{0.25, 0.5}));
  // One deformation object is shared by all frames, so the pointers themselves are compared. A
  // later parameter change therefore reaches the whole sweep.
  for (int i = 0; i < sweep->size(); ++i)
    EXPECT_EQ(sweep->deformation(i), deformation);
  // The CPU displacement reports zero even though the deformation is not an identity. Code that
  // needs the stretch on the CPU has to evaluate it from the frame records, as stretchedRampValue
  // does.
  EXPECT_EQ(deformation->displacement(Eigen::Vector3d(1, 2, 3)), Eigen::Vector3d::Zero());
  EXPECT_FALSE(deformation->isIdentity());
  EXPECT_EQ(deformation->id(), "GlSweepStretchDeformation");
  EXPECT_EQ(deformation->numberOfParameters(), 2);

  GlSweepStretchDeformation::remove(*sweep);
  EXPECT_DOUBLE_EQ(sweep->sizeY(), 100.0);
  for (int i = 0; i < sweep->size(); ++i)
    EXPECT_EQ(sweep->deformation(i), nullptr);
}

/// A deformation of another kind.
class ShiftDeformationForTest : public Deformation {
public:
  ShiftDeformationForTest() : Deformation("none") {}
  std::unique_ptr<Deformation> clone() const override { return std::make_unique<ShiftDeformationForTest>(); }
  // A constant non-zero displacement together with a false isIdentity makes this a genuine
  // deformation, so its removal cannot be explained by it counting as an identity.
  Eigen::Vector3d displacement(const Eigen::Vector3d&) const override { return Eigen::Vector3d::Ones(); }
  bool isIdentity() const override { return false; }
  void setIdentity() override {}
  int setIncludeArguments(GL::Program&, const SharedImage*, const std::string&) override { return 0; }
  int dimension() const override { return 3; }
  std::string id() const override { return "Shift"; }
};

TEST_F(GlSweepStretchDeformationTest, RemoveClearsOtherDeformationsAndKeepsTheSize) {
  auto sweep = stretchTestSweep(3);
  const double height = sweep->sizeY();
  const auto other = std::make_shared<ShiftDeformationForTest>();
  for (int i = 0; i < sweep->size(); ++i)
    sweep->setDeformation(other, i);
  // The frames were never enlarged here, so there is no height to restore. Removal must still
  // clear the foreign deformation, and must not shrink the frames as it does after createAndApply.
  GlSweepStretchDeformation::remove(*sweep);
  EXPECT_DOUBLE_EQ(sweep->sizeY(), height);
  for (int i = 0; i < sweep->size(); ++i)
    EXPECT_EQ(sweep->deformation(i), nullptr);
}

TEST_F(GlSweepStretchDeformationTest, WrongParameterCountsAreIgnoredAndCopiesKeepRecords) {
  auto sweep = stretchTestSweep(3);
  const auto deformation = GlSweepStretchDeformation::createAndApply(*sweep, 10.0, nullptr);
  int notified = 0;
  // Counts notifications and checks that each one names this object and reports a change of
  // values. The lambda captures locals by reference, so it may only fire while this test body is
  // running.
  deformation->signalChanged.connect([&](DeformationEvent event) {
    EXPECT_EQ(event.deformation, deformation.get());
    EXPECT_EQ(event.type, DeformationEvent::Values);
    ++notified;
  });
  // Taken by value before the rejected calls, so that the comparison afterwards detects a record
  // that was recomputed in spite of the wrong count.
  const std::array<float, 4> before = deformation->frameRecord(sweep->get(1));
  // One value is too few and three are too many for the two parameters. Both calls must leave the
  // parameters and records alone and send no signal.
  for (const std::vector<double>& wrong : {std::vector<double>{3.0}, std::vector<double>{1.0, 2.0, 3.0}})
    deformation->setParameters(wrong);
  std::vector<double> parameters;
  deformation->parameters(parameters);
  EXPECT_EQ(parameters, (std::vector<double>{0.25, 0.5}));
  EXPECT_EQ(deformation->frameRecord(sweep->get(1)), before);
  EXPECT_EQ(notified, 0);
  // Besides proving that a correct count notifies exactly once, this moves the source away from
  // its defaults of 0.25 and 0.5, so the copies below are compared with records built from changed
  // parameters.
  deformation->setParameters({1.0, 2.0});
  EXPECT_EQ(notified, 1);

  const std::unique_ptr<Deformation> clone = deformation->clone();
  const GlSweepStretchDeformation copy(*deformation);
  for (const auto* duplicate : {static_cast<const GlSweepStretchDeformation*>(clone.get()), &copy}) {
    std::vector<double> copied;
    duplicate->parameters(copied);
    // Copies start with zeroed parameters yet keep the source's frame records and ratio. The
    // parameters of a copy therefore do not describe the records it holds until they are set
    // again.
    EXPECT_EQ(copied, (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(duplicate->frameRecord(sweep->get(1)), deformation->frameRecord(sweep->get(1)));
    EXPECT_EQ(duplicate->ratio(), deformation->ratio());
  }
}

TEST_F(GlSweepStretchDeformationTest, CopiesFollowTheDistanceVolumesDeletion) {
  auto sweep = stretchTestSweep(3);
  auto volume = std::make_unique<SharedImageSet>();
  volume->add(std::make_shared<SharedImage>(std::make_unique<TypedImage<float>>(4, 4, 4)));
  const GlSweepStretchDeformation original(*sweep, 1.5, volume.get());
  const std::unique_ptr<Deformation> clone = original.clone();
  const GlSweepStretchDeformation copy(original);
  // Capturing starts right before the volume is destroyed, so the count covers only the messages
  // caused by the deletion.
  Log::Capture log;
  volume.reset();
  // Three messages are expected, one each from the original, the clone and the copy. This shows
  // that copying also registers the new object for the volume's deletion; otherwise a copy would
  // keep a dangling pointer.
  EXPECT_EQ(log.count(4, "GlSweepStretchDeformation", "Input distance volume has been deleted."), 3u);
  EXPECT_EQ(original.distanceVolume(), nullptr);
  EXPECT_EQ(copy.distanceVolume(), nullptr);
  EXPECT_EQ(static_cast<const GlSweepStretchDeformation&>(*clone).distanceVolume(), nullptr);
}

TEST_F(GlSweepStretchDeformationTest, BuffersHoldTheDocumentedRecords) {
  // Linear: 50 x 40 mm frames enlarged to 60 mm (r = 1.5).
  auto linearSweep = stretchTestSweep(3);
  const auto linear = GlSweepStretchDeformation::createAndApply(*linearSweep, 10.0, nullptr);
  linear->updateBuffers();
  const std::vector<float> info = readStorageBuffer(linear->infoBuffer());
  // The info block is eight 4-byte words: aspect, ratio, an integer fan flag, four fan values and
  // the strength. Checking the size first keeps the indexing below in bounds.
  ASSERT_EQ(info.size(), 8u);
  // Default second parameter 0.5 gives 0.02 * 0.5 + 0.001 = 0.011, as a fraction of the original
  // frame height.
  const float strength = 0.02f * 0.5f + 0.001f;
  // Width over original height, since dividing the enlarged height by the ratio gives the
  // original: 1.5 * 50 / 60 = 50 / 40 = 1.25. It converts horizontal texture distances into units
  // of the original height.
  EXPECT_FLOAT_EQ(info[0], 1.5f * 50.0f / 60.0f);
  EXPECT_FLOAT_EQ(info[1], 1.5f);
  // For linear frames the fan flag and the four fan values must be exactly zero. Comparing bits
  // covers the integer flag and the floats in the same way.
  for (int k = 2; k < 7; ++k)
    EXPECT_EQ(floatBitsAsInt(info[static_cast<size_t>(k)]), 0) << "byte " << 4 * k;
  EXPECT_FLOAT_EQ(info[7], strength);
  const std::vector<float> frames = readStorageBuffer(linear->perFrameBuffer());
  ASSERT_EQ(frames.size(), 12u);
  // y0 = 0.5 h / r - 1000 - 0.005 p0 (h - h / r) with h = 60, r = 1.5, p0 = 0.25.
  const double y0 = 20.0 - 1000.0 - 0.005 * 0.25 * 20.0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_FLOAT_EQ(frames[4 * i + 0], 0.5f);
    EXPECT_FLOAT_EQ(frames[4 * i + 1], static_cast<float>(y0 * 1.5 / 60.0 - 0.5));
    // The squared circle radius in units of the frame width: 1000 mm / 50 mm = 20, squared 400.
    // Multiplied by the aspect 1.25, the radius is 25 original heights, so the circle's lowest
    // point lies at about -0.0006, just above the original image's top edge.
    EXPECT_FLOAT_EQ(frames[4 * i + 2], static_cast<float>((1000.0 / 50.0) * (1000.0 / 50.0)));
    EXPECT_FLOAT_EQ(frames[4 * i + 3], strength);
  }

  // Convex: apex, short radius and half angle of the fan in pixels.
  auto convexSweep = stretchTestSweep(3);
  convexSweep->setFrameGeometry(FrameGeometryUtils::createConvex(
      CoordinateSystem::Pixels, convexSweep->get(0)->descriptor(), Eigen::Vector2d(50, 5), 30.0, 20.0, 70.0, true));
  const auto convex = GlSweepStretchDeformation::createAndApply(*convexSweep, 10.0, nullptr);
  convex->updateBuffers();
  const std::vector<float> convexInfo = readStorageBuffer(convex->infoBuffer());
  EXPECT_EQ(floatBitsAsInt(convexInfo[2]), 1);
  EXPECT_FLOAT_EQ(convexInfo[3], 50.0f / 100.0f);
  // Vertical fan values are divided by the 80 rows. The apex lies one short radius above the given
  // origin, (5 - 20) / 80 = -0.1875, so it is outside the image and negative.
  EXPECT_FLOAT_EQ(convexInfo[4], (5.0f - 20.0f) / 80.0f);
  EXPECT_FLOAT_EQ(convexInfo[5], 20.0f / 80.0f);
  EXPECT_FLOAT_EQ(convexInfo[6], static_cast<float>(30.0 * std::numbers::pi / 180.0));

  // Distance volume: per frame the column-major matrix from enlarged-frame texture
  // coordinates to the volume's texture coordinates.
  auto volume = std::make_unique<SharedImageSet>();
  auto voxels = std::make_unique<TypedImage<float>>(10, 20, 30);
  voxels->setSpacing(Eigen::Vector3d(2, 3, 4), true);
  volume->add(std::make_shared<SharedImage>(std::move(voxels)));
  auto volumeSweep = stretchTestSweep(3);
  const auto withVolume = GlSweepStretchDeformation::createAndApply(*volumeSweep, 10.0, volume.get());
  withVolume->updateBuffers();
  const std::vector<float> matrices = readStorageBuffer(withVolume->perFrameBuffer());
  // With a distance volume each frame takes a 4 x 4 matrix instead of four floats: 3 * 16 = 48.
  ASSERT_EQ(matrices.size(), 48u);
  for (int i = 0; i < 3; ++i) {
    // The frame's texture point (0.25, 0.75) lies at frame millimetres (-12.5, 15).
    const Eigen::Map<const Eigen::Matrix4f> m(matrices.data() + 16 * i);
    // The point is (0.25 - 0.5) * 50 = -12.5 and (0.75 - 0.5) * 60 = 15, using the enlarged height
    // of 60 mm. With 40 mm the second value would be 10 and the check would fail.
    const Eigen::Vector4d world = volumeSweep->matrixToWorld(i) * Eigen::Vector4d(-12.5, 15.0, 0, 1);
    const Eigen::Vector4d expected = volume->get(0)->worldToTextureMatrix() * world;
    EXPECT_TRUE((m * Eigen::Vector4f(0.25f, 0.75f, 0, 1)).isApprox(expected.cast<float>(), 1e-5f)) << "frame " << i;
  }
}

/// The value a stretched frame of stretchRowRamp shows at texture coordinate (u, v) of the
/// enlarged frame, evaluated as GlSweepStretchDeformation.h documents (linear frames); none
/// near the frame's edges, where drawn and not drawn meet.
std::optional<double> stretchedRampValue(double u, double v, const GlSweepStretchDeformation& deformation,
                                         const SharedImage& frame, double enlargedHeight) {
  const std::array<float, 4> record = deformation.frameRecord(&frame);
  const double r = deformation.ratio();
  const double a = r * frame.descriptor().extent().x() / enlargedHeight;
  std::vector<double> parameters;
  deformation.parameters(parameters);
  const double f = 0.02 * parameters[1] + 0.001;
  // Maps the enlarged frame onto the original image's coordinate, where 0 to 1 is real content.
  // For r = 1.5, v = 0 gives -0.25 and v = 1 gives 1.25, so the added margins fall outside that
  // range.
  const double t = 0.5 + (v - 0.5) * r;
  // Distance from the circle in units of the original height, clamped to zero inside it. The
  // horizontal offset and the radius are both scaled by the aspect because they are stored
  // relative to the frame width.
  const double d = std::max(std::hypot((u - record[0]) * a, t - record[1]) - std::sqrt(record[2]) * a, 0.0);
  // The sample moves up by the full strength on the circle and by 1/e of it one falloff length
  // below, so the stretch fades with depth.
  const double sampled = t - record[3] * std::exp(-d / f);
  if (u < 0.03 || u > 0.97 || sampled < 0.03 || sampled > 0.97)
    return std::nullopt;
  // Converts the texture coordinate to a row index with pixel centres at half steps, then applies
  // the ramp: 0.5 gives row 39.5 and the value 99.
  return 20.0 + 2.0 * (sampled * kFrameHeight - 0.5);
}

/// A sweep of 12 frames 0.5 mm apart, enlarged by 10 mm each way, with a strong stretch
/// (p1 = 5: strength and falloff 0.101 of the original height) so that it shows.
struct StretchedSweep {
  StretchedSweep() : sweep(stretchTestSweep()) {
    deformation = GlSweepStretchDeformation::createAndApply(*sweep, 10.0, nullptr);
    // The frames share this object, so setting the parameters after applying it changes the
    // stretch of the whole sweep.
    deformation->setParameters({0.5, 5.0});
  }
  /// The expected value at world p (frames: frame x = world x, frame y = world z).
  std::optional<double> expected(const Eigen::Vector3d& p) const {
    // Read after enlargement, so the height is 60 mm. Frame 0 stands for every frame, because
    // their geometry and records are equal and the ramp ignores world y.
    const Eigen::Vector3d extent = sweep->get(0)->descriptor().extent();
    return stretchedRampValue(p.x() / extent.x() + 0.5, p.z() / extent.y() + 0.5, *deformation, *sweep->get(0),
                              extent.y());
  }
  std::unique_ptr<UltrasoundSweep> sweep;
  std::shared_ptr<GlSweepStretchDeformation> deformation;
};

struct StretchDrawCase {
  std::string name;
  GlSweepReconstruction::Mode mode;
};

// Lets GoogleTest print a failing case by name instead of dumping the bytes of the struct.
void PrintTo(const StretchDrawCase& c, std::ostream* out) { *out << c.name; }

class GlSweepStretchDrawTest : public ReconstructionTest, public ::testing::WithParamInterface<StretchDrawCase> {};

TEST_P(GlSweepStretchDrawTest, DrawnSweepAgreesWithTheDocumentedDisplacement) {
  const StretchedSweep stretched;
  GlSweepReconstruction renderer;
  renderer.setMode(GetParam().mode);
  // The renderer may report a different mode from the one requested. Skipping keeps the test from
  // passing under the name of a mode it never drew.
  if (renderer.mode() != GetParam().mode)
    GTEST_SKIP() << "the driver cannot draw this mode";
  renderer.setSweep(stretched.sweep.get());
  View view;
  if (GetParam().mode == GlSweepReconstruction::Parallel) {
    // In the plane of the frames, between the frames at 2.5 and 3.0 mm.
    view.pose = US::Testing::pose(US::Testing::uprightRotation(), Eigen::Vector3d(0, 2.7, 0));
  } else {
    // Across the frames: slice x along world y, slice y along world z, at world x = 7.
    Eigen::Matrix3d across;
    across << 0, 0, 1, 1, 0, 0, 0, 1, 0;
    view.pose = US::Testing::pose(across, Eigen::Vector3d(7, 2.75, 0));
    // Covers y = 0.25 to 5.25, within the frames' span of 0 to 5.5, at 0.25 mm per pixel.
    view.halfWidth = 2.5;
    view.width = 20;
  }
  // 30 mm each way covers the full enlarged height of 60 mm, margins included.
  view.halfHeight = 30;
  view.height = 240;
  const Drawn drawn = draw(renderer, view);
  int shifted = 0;
  const Comparison c = compare(
      drawn, view,
      [&](const Eigen::Vector3d& p, double& want) {
        const std::optional<double> value = stretched.expected(p);
        if (!value)
          return false;
        // Where the stretch moves the content by more than a value step, it must show.
        if (std::abs(*value - stretchRowRamp(Eigen::Vector3d(0, 0, p.z() / 1.5))) > 1.0)
          ++shifted;
        want = *value / 255.0;
        return true;
      },
      1.0 / 255.0);
  // Guards against an empty success: the expectation returns nothing near edges and in the
  // margins, so enough pixels must really have been compared and enough must differ from plain
  // scaling.
  EXPECT_GT(c.compared, view.width * view.height / 3);
  EXPECT_GT(shifted, view.width * 10);
  EXPECT_EQ(c.wrong, 0) << "worst " << c.worst * 255.0 << " values at " << c.worstAt.transpose();
}

// The case names become part of the test names, so they must stay unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Modes, GlSweepStretchDrawTest,
                         ::testing::Values(StretchDrawCase{"Orthogonal", GlSweepReconstruction::Orthogonal},
                                           StretchDrawCase{"Parallel", GlSweepReconstruction::Parallel},
                                           StretchDrawCase{"Backward", GlSweepReconstruction::Backward}),
                         [](const auto& info) { return info.param.name; });

TEST_F(GlSweepStretchDeformationTest, CompoundedStretchedSweepAgreesWithTheDocumentedDisplacement) {
  const StretchedSweep stretched;
  Selection all = Selection::fromAll(stretched.sweep->size());
  all.setFocus(0);
  stretched.sweep->setSelection(all);
  GlSweepCompounding compounding(*stretched.sweep);
  compounding.spacing = 0.5;
  compounding.boundingBoxMode = GlSweepCompounding::WorldCoordinates;
  compounding.compute();
  ASSERT_EQ(compounding.status(), Algorithm::Success);
  OwningDataList out = compounding.takeOutput();
  ASSERT_EQ(out.size(), 1u);
  const auto& volume = dynamic_cast<const SharedImageSet&>(*out[0]);
  const auto& voxels = dynamic_cast<const TypedImage<unsigned char>&>(*volume.get(0)->mem());
  int compared = 0, wrong = 0;
  double worst = 0;
  for (int z = 0; z < voxels.slices(); ++z)
    for (int y = 0; y < voxels.height(); ++y)
      for (int x = 0; x < voxels.width(); ++x) {
        const Eigen::Vector3d local = voxels.descriptor().pixelToImage(Eigen::Vector3d(x, y, z));
        // Voxel index to volume-local millimetres, then to world through the volume's matrix,
        // because the expected value is defined in world coordinates.
        const Eigen::Vector3d world = (volume.matrix(0) * local.homogeneous()).head<3>();
        // Inside the swept slab, away from its faces.
        if (world.y() < 0.5 || world.y() > 5.0)
          continue;
        const std::optional<double> value = stretched.expected(world);
        if (!value)
          continue;
        ++compared;
        const double error = std::abs(voxels.at(x, y, z) - *value);
        worst = std::max(worst, error);
        // Allows 1.5 grey values, three quarters of a row on this ramp of 2 per row, which leaves
        // room for the rounding to whole voxel values.
        wrong += error > 1.5 ? 1 : 0;
      }
  EXPECT_GT(compared, 10000);
  EXPECT_EQ(wrong, 0) << "worst " << worst;
}

}  // namespace
