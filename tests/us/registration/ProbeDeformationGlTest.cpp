// The probe compression's GLSL include against its CPU field, and volumes resliced through it.

#include "sdk/core/ResourceRepository.h"
#include "sdk/gl/DeformationInclude.h"
#include "sdk/gl/ErrorCheck.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/FullscreenSquare.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/GlTestContext.h"
#include "tests/us/registration/ProbeDeformationTestSupport.h"
#include "us/compounding/VolumeReslicingAlgorithm.h"
#include "us/plugin/Repository_VelkaronUS.h"
#include "us/registration/GlProbeDeformation.h"

#include <gtest/gtest.h>

#include <map>

namespace Velkaron::US {
namespace {

// Each fragment handles one point: gl_FragCoord lies at pixel centres, so the cast to ivec2 turns
// (3.5, 2.5) into texel (3, 2), and the result lands in the pixel its input came from. The called
// function is not defined here; it comes from the include, under the prefix "deform".
constexpr const char* evaluateFrag = R"(#version 450 core
layout(binding = 0) uniform sampler2D u_points;
out vec4 result;
void main() {
  vec3 tc = texelFetch(u_points, ivec2(gl_FragCoord.xy), 0).xyz;
  result = vec4(deform_deformTexCoord(tc), 1.0);
}
)";

class TestShaders : public Resource::Repository {
public:
  // The repository list works with the plain pointer passed to addRepository, so the object takes
  // itself off before it goes away.
  ~TestShaders() override { Resource::removeRepository(this); }
  // This name is the first part of the path by which the program asks for the shader,
  // "ProbeDeformationGlTest/Evaluate.frag".
  std::string name() const override { return "ProbeDeformationGlTest"; }
  bool contains(const std::string_view& name) const override { return name == "Evaluate.frag"; }
  std::optional<ByteBuffer> query(const std::string_view& name) const override {
    if (!contains(name))
      return std::nullopt;
    return ByteBuffer(ByteBufferView(std::string_view(evaluateFrag)));
  }
};

class ProbeDeformationGlTest : public Velkaron::Testing::GlTestContext {
protected:
  static void SetUpTestSuite() {
    plugin() = std::make_unique<Repository_VelkaronUS>();
    Resource::addRepository(plugin().get());
    test() = std::make_unique<TestShaders>();
    Resource::addRepository(test().get());
  }
  static void TearDownTestSuite() {
    test().reset();
    plugin().reset();
  }
  // The static inside the function is created on first use and returned by reference, so set-up
  // and tear-down work on the same pointer.
  static std::unique_ptr<Repository_VelkaronUS>& plugin() {
    static std::unique_ptr<Repository_VelkaronUS> r;
    return r;
  }
  static std::unique_ptr<TestShaders>& test() {
    static std::unique_ptr<TestShaders> r;
    return r;
  }
};

// Points travel in a square texture of this side, so one evaluation takes at most 24 x 24 = 576 of
// them.
constexpr int gridSize = 24;

/// The include's deformTexCoord at the texture coordinates `points` of `image`.
std::vector<Eigen::Vector3d> evaluateOnGpu(GlProbeDeformation& deformation, const SharedImage& image,
                                           const std::vector<Eigen::Vector3d>& points) {
  // The prefix "deform" must be the same in the generated code, in the arguments set on the
  // program and in the shader's call.
  const DeformationInclude include(deformation, &image);
  const auto program = GL::Program::createVertexFragment("VelkaronGL/Fullscreen.vert", "ProbeDeformationGlTest/Evaluate.frag",
                                                         include.definitionCode("IMAGE_DEFORM", "deform"));
  program->enable();
  deformation.setIncludeArguments(*program, &image, "deform");
  std::vector<float> input(gridSize * gridSize * 3, 0.0f);
  // Three floats per point, row by row: point 25 fills input[75] to input[77], which is texel (1,
  // 1). Texels without a point stay zero.
  for (size_t i = 0; i < points.size(); ++i)
    for (int k = 0; k < 3; ++k)
      input[3 * i + static_cast<size_t>(k)] = static_cast<float>(points[i][k]);
  const GlImage in(PixelType::Float, gridSize, gridSize, 1, 3, 0, input.data());
  GlImage out(PixelType::Float, gridSize, gridSize, 1, 4);
  {
    // Declared first in this block, the guard is destroyed last and puts viewport, framebuffer and
    // program back after the local framebuffer is gone.
    GL::StateGuard guard(GL::StateGuard::States(GL::StateGuard::State::Viewport) | GL::StateGuard::State::Framebuffer |
                         GL::StateGuard::State::Program);
    GL::Framebuffer framebuffer;
    framebuffer.attach(out.texture(), 0);
    framebuffer.setDrawBuffers();
    framebuffer.bind();
    framebuffer.checkComplete();
    const GL::FullscreenSquare square;
    // The viewport has the size of the output texture, so the square yields exactly one fragment
    // per point.
    glViewport(0, 0, gridSize, gridSize);
    program->enable();
    deformation.setIncludeArguments(*program, &image, "deform");
    in.bind(0);
    square.drawFilled();
    in.unbind();
    program->unbindImages();
  }
  GL::throwOnGlError("evaluating the probe deformation");
  const auto result = out.download();
  const auto& values = static_cast<const TypedImage<float>&>(*result);
  std::vector<Eigen::Vector3d> mapped;
  for (size_t i = 0; i < points.size(); ++i) {
    // Undoes the upload's layout: index 25 is read from column 25 % 24 = 1, row 25 / 24 = 1.
    const int x = static_cast<int>(i % gridSize), y = static_cast<int>(i / gridSize);
    mapped.emplace_back(values.at(x, y, 0, 0), values.at(x, y, 0, 1), values.at(x, y, 0, 2));
  }
  return mapped;
}

/// A volume of 160 x 120 x 100 mm (2 mm voxels) placed by a rotation and a translation, so the
/// image's axes are not the world's.
std::unique_ptr<SharedImageSet> placedVolume() {
  auto image = std::make_unique<TypedImage<float>>(80, 60, 50);
  image->setSpacing(Eigen::Vector3d(2, 2, 2), true);
  auto volume = std::make_unique<SharedImageSet>();
  volume->add(std::make_shared<SharedImage>(std::move(image)));
  volume->setModality(DataModality::CT);
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  // AngleAxisd expects a unit axis, hence the normalized().
  pose.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.3, Eigen::Vector3d(0.2, 1, 0.4).normalized()).toRotationMatrix();
  pose.block<3, 1>(0, 3) = Eigen::Vector3d(4, -7, 12);
  volume->setMatrixToWorld(pose);
  return volume;
}

// The length of `parameters` goes with the mode: the cases below pass two values for modes 0 and
// 1, three for mode 2 and five for mode 4.
struct FieldCase {
  const char* name;
  int mode;
  std::vector<double> parameters;
};

TEST_F(ProbeDeformationGlTest, IncludeMatchesTheCpuFieldOnAPointGrid) {
  const auto volume = placedVolume();
  const SharedImage& image = *volume->get(-1);
  const Eigen::Vector3d extent = image.descriptor().extent();
  const Eigen::Matrix4d toWorld = image.matrix();
  auto sweep = Testing::convexSweep(7);
  // Frames stand in the world's x-z plane about the origin, inside the volume.
  for (const FieldCase& c : {FieldCase{"spherical", 0, {40, 0}}, FieldCase{"ellipsoid", 1, {40, 10}},
                             FieldCase{"manual elevation", 2, {60, -10, 30}},
                             FieldCase{"bulge", 4, {30, 5, 40, 30, 3}}}) {
    GlProbeDeformation deformation;
    deformation.setMode(c.mode);
    deformation.setProbeParameters(sweep.get());
    deformation.setParameters(c.parameters);
    std::vector<Eigen::Vector3d> points;
    // Points sit at cell centres of a 24 x 24 grid, while z runs through seven layers. As 7 and 24
    // share no factor, the layers shift from row to row. Point 25 is (0.0625, 0.0625, 0.643).
    for (int i = 0; i < gridSize * gridSize; ++i)
      points.emplace_back((i % gridSize + 0.5) / gridSize, (i / gridSize + 0.5) / gridSize, (i % 7 + 0.5) / 7.0);
    const std::vector<Eigen::Vector3d> gpu = evaluateOnGpu(deformation, image, points);
    double largest = 0.0;
    double moved = 0.0;
    for (size_t i = 0; i < points.size(); ++i) {
      // Texture coordinates run from 0 to 1 and image millimetres are centred on 0: x = 0.0625 on
      // the 160 mm side is -0.4375 x 160 = -70 mm.
      const Eigen::Vector3d imagePoint = (points[i].array() - 0.5).matrix().cwiseProduct(extent);
      const Eigen::Vector3d world = (toWorld * imagePoint.homogeneous()).head<3>();
      // The CPU field works in world millimetres, so the point goes from image to world, is
      // displaced, and comes back to the image for the comparison.
      const Eigen::Vector3d expected = (toWorld.inverse() * deformation.displacePoint(world).homogeneous()).head<3>();
      const Eigen::Vector3d actual = (gpu[i].array() - 0.5).matrix().cwiseProduct(extent);
      largest = std::max(largest, (actual - expected).norm());
      moved = std::max(moved, (expected - imagePoint).norm());
    }
    EXPECT_LT(largest, 1e-3) << c.name;
    // Without this check a field that moves nothing would pass the comparison above.
    EXPECT_GT(moved, 1.0) << c.name << ": the grid must see the field";
  }
}

/// Trilinear value of a float volume at image millimetres (clamped to the border).
double sampleVolume(const TypedImage<float>& image, const Eigen::Vector3d& imagePoint) {
  const Eigen::Vector3d p = image.descriptor().imageToPixel(imagePoint);
  const Eigen::Vector3i last(image.width() - 1, image.height() - 1, image.slices() - 1);
  const Eigen::Vector3d c = p.cwiseMax(Eigen::Vector3d::Zero()).cwiseMin(last.cast<double>());
  // The lower corner stops one voxel before the last, so that its upper neighbour exists. On an
  // axis of 80 voxels, c = 79 gives i0 = 78 and f = 1, which is voxel 79 in full. Each axis needs
  // at least two voxels.
  const Eigen::Vector3i i0 = c.cast<int>().cwiseMin(last - Eigen::Vector3i::Ones()).cwiseMax(Eigen::Vector3i::Zero());
  const Eigen::Vector3d f = c - i0.cast<double>();
  double v = 0.0;
  // The three low bits of k pick the corner: k = 5 is the offset (1, 0, 1). The eight weights add
  // up to 1.
  for (int k = 0; k < 8; ++k) {
    const Eigen::Vector3i o(k & 1, (k >> 1) & 1, (k >> 2) & 1);
    const double w = (o.x() ? f.x() : 1 - f.x()) * (o.y() ? f.y() : 1 - f.y()) * (o.z() ? f.z() : 1 - f.z());
    v += w * image.at(i0.x() + o.x(), i0.y() + o.y(), i0.z() + o.z());
  }
  return v;
}

TEST_F(ProbeDeformationGlTest, ResliceThroughTheDeformationMatchesCpuSampling) {
  Testing::PhantomPair pair = Testing::makePhantomPair();
  auto deformation = std::make_shared<GlProbeDeformation>();
  deformation->setProbeParameters(pair.sweep.get());
  deformation->setParameters({30, 0});
  // Set before the reslicing runs, so that compute() reads the volume through the deformation.
  pair.volume->setDeformation(deformation);

  VolumeReslicingAlgorithm reslicing(pair.volume.get(), pair.sweep.get());
  reslicing.compute();
  ASSERT_EQ(reslicing.status(), 0);
  OwningDataList out = reslicing.takeOutput();
  auto* slices = dynamic_cast<SharedImageSet*>(out[0]);
  ASSERT_NE(slices, nullptr);
  const auto& phantom = static_cast<const TypedImage<float>&>(*pair.volume->mem(-1));
  const int frame = pair.sweep->size() / 2;
  const MemImage& resliced = *slices->mem(frame);
  const ImageDescriptor& d = resliced.descriptor();
  double largest = 0.0;
  double changed = 0.0;
  int compared = 0;
  for (int y = 2; y < d.height() - 2; y += 3)
    for (int x = 2; x < d.width() - 2; x += 3) {
      const Eigen::Vector3d framePoint = d.pixelToImage(Eigen::Vector3d(x, y, 0));
      // Follows the path expected of the reslicing: frame pixel to frame millimetres, to world,
      // through the displacement, then into the volume's image.
      const Eigen::Vector3d world = (pair.sweep->matrix(frame) * framePoint.homogeneous()).head<3>();
      const Eigen::Vector3d read = deformation->displacePoint(world);
      const Eigen::Vector3d volumePoint = (pair.volume->matrixFromWorld() * read.homogeneous()).head<3>();
      const Eigen::Vector3d plainPoint = (pair.volume->matrixFromWorld() * world.homogeneous()).head<3>();
      const double expected = sampleVolume(phantom, volumePoint);
      largest = std::max(largest, std::abs(resliced.valueAsDouble(x, y) - expected));
      // The same pixel read without the displacement shows how much the deformation alters the
      // slice.
      changed = std::max(changed, std::abs(expected - sampleVolume(phantom, plainPoint)));
      ++compared;
    }
  ASSERT_GT(compared, 100);
  EXPECT_GT(changed, 5.0) << "the deformation must change the slice";
  // The tolerance scales with the effect: if the deformation changes values by up to 40, the slice
  // may differ from the CPU result by less than 2.
  EXPECT_LT(largest, 0.05 * changed) << "largest difference " << largest;
}

}  // namespace
}  // namespace Velkaron::US
