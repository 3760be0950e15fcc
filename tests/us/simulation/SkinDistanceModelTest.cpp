/*
 * Checks the distance volume that the model computes from a label map, on the CPU against
 * distances known in closed form and on the GPU against the CPU's values. The ball gives a curved
 * surface whose distance follows from its centre and radius, and a row of nine voxels covers three
 * label values. A test calls compute(), checks the status, takes the output list and reads the
 * float volume in it. That list owns the volume, so it must live as long as a reference from
 * distancesOf() is in use.
 */
#include "us/simulation/SkinDistanceModel.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/ResourceRepository.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/ImageProgram.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/us/compounding/PluginShadersTest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace Velkaron::US {
namespace {

// The centre lies off the voxel grid, so no voxel sits exactly at it. Over the three axes the ball
// reaches from 3.9 to 19.4, which leaves a layer of outside voxels within the volume's 0 to 23.
constexpr int kSize = 24;
constexpr double kRadius = 7.3;
const Eigen::Vector3d kCentre(11.2, 11.7, 12.1);

/// A label volume of `size`³ voxels of 1 mm: `inside` in a ball, `outside` around it.
std::unique_ptr<SharedImageSet> ballLabelMap(uint8_t outside = 0, uint8_t inside = 1) {
  auto image = std::make_unique<TypedImage<uint8_t>>(kSize, kSize, kSize);
  image->setSpacing(Eigen::Vector3d::Ones(), true);
  for (int z = 0; z < kSize; ++z)
    for (int y = 0; y < kSize; ++y)
      for (int x = 0; x < kSize; ++x)
        image->at(x, y, z) = (Eigen::Vector3d(x, y, z) - kCentre).norm() < kRadius ? inside : outside;
  auto set = std::make_unique<SharedImageSet>();
  set->setModality(Data::Modality::Label);
  set->add(std::make_shared<SharedImage>(std::move(image)));
  return set;
}

// The reference points into the volume owned by `output`. Casting to a reference throws
// std::bad_cast if the volume is not of floats, which fails the test at once.
const TypedImage<float>& distancesOf(const OwningDataList& output) {
  const auto* set = dynamic_cast<const SharedImageSet*>(output.asDataList()[0]);
  return dynamic_cast<const TypedImage<float>&>(*set->mem(-1));
}

TEST(SkinDistanceModel, TwoValuesAreNormalisedToOneOnTheSurface) {
  auto labels = ballLabelMap();
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.topRightCorner<3, 1>() = Eigen::Vector3d(5, -7, 30);
  // A pose other than the identity shows that the output takes over the label map's placement.
  labels->setMatrix(pose);
  SkinDistanceModel model(*labels);
  model.compute();
  ASSERT_EQ(model.status(), Algorithm::Success);
  OwningDataList output = model.takeOutput();
  ASSERT_EQ(output.size(), 1u);
  EXPECT_TRUE(model.takeOutput().empty());  // handed over
  const auto* set = dynamic_cast<const SharedImageSet*>(output.asDataList()[0]);
  EXPECT_EQ(set->matrix(), pose);
  EXPECT_FALSE(set->properties().hasParam("metricValues"));
  const TypedImage<float>& d = distancesOf(output);
  float minimum = 1e9f;
  for (size_t i = 0; i < d.valueCount(); ++i) {
    ASSERT_TRUE(std::isfinite(d.pointer()[i]));
    minimum = std::min(minimum, d.pointer()[i]);
  }
  // The expected minimum is 1 - 1.3333 = -0.3333, so voxels far out in the air fall below 0 rather
  // than stopping there.
  EXPECT_NEAR(minimum, 1.0f - 1.0f / 0.75f, 1e-6);
  // Along the row through the centre: the mean of the two voxels either side of the surface is 1.
  const int y = 12, z = 12;
  // The row leaves the ball twice, between x = 3 and 4 (8.2 and 7.2 mm from the centre) and
  // between x = 18 and 19 (6.8 and 7.8 mm). The bound x + 1 keeps the second voxel of a pair
  // inside the volume.
  for (int x = 0; x + 1 < kSize; ++x) {
    const bool inA = (Eigen::Vector3d(x, y, z) - kCentre).norm() < kRadius;
    const bool inB = (Eigen::Vector3d(x + 1, y, z) - kCentre).norm() < kRadius;
    if (inA != inB) {
      EXPECT_NEAR(0.5f * (d.at(x, y, z) + d.at(x + 1, y, z)), 1.0f, 1e-5) << x;
    }
    if (inA && inB) {
      EXPECT_GT(d.at(x, y, z), 1.0f);  // in the body
    }
  }
}

TEST(SkinDistanceModel, MetricValuesAreSignedDistancesInMillimetres) {
  auto labels = ballLabelMap();
  SkinDistanceModel model(*labels);
  model.keepMetricValues = true;
  model.compute();
  ASSERT_EQ(model.status(), Algorithm::Success);
  OwningDataList output = model.takeOutput();
  const auto* set = dynamic_cast<const SharedImageSet*>(output.asDataList()[0]);
  EXPECT_TRUE(set->properties().param<bool>("metricValues"));
  const TypedImage<float>& d = distancesOf(output);
  for (int z = 0; z < kSize; ++z)
    for (int y = 0; y < kSize; ++y)
      for (int x = 0; x < kSize; ++x) {
        // Positive in the ball, negative in the air (the lowest value's region) around it.
        const double exact = kRadius - (Eigen::Vector3d(x, y, z) - kCentre).norm();
        // The model sees the ball as voxels, not as a smooth sphere, so the values may differ from
        // the exact ones by up to a voxel's width, 1 mm.
        ASSERT_NEAR(d.at(x, y, z), exact, 1.0) << x << " " << y << " " << z;
      }
}

// A row of 0, 2 and 1: the distances to the regions of 0 and 1 give the ratio, and the voxel as
// far from one as from the other (where the ratio has a pole) gets 0, not an infinity.
TEST(SkinDistanceModel, ThreeValuesGiveTheRatioOfTheDistancesAndNoInfinity) {
  auto row = std::make_unique<TypedImage<uint8_t>>(9, 1, 1);
  row->setSpacing(Eigen::Vector3d::Ones(), true);
  const uint8_t values[9] = {0, 0, 2, 2, 2, 2, 2, 1, 1};
  for (int x = 0; x < 9; ++x)
    row->at(x, 0) = values[x];
  // No modality is set: the model is constructed directly, and the modality matters to
  // createCompatible(), not to compute().
  SharedImageSet labels;
  labels.add(std::make_shared<SharedImage>(std::move(row)));
  SkinDistanceModel model(labels);
  model.keepMetricValues = true;  // no effect with three values
  model.compute();
  ASSERT_EQ(model.status(), Algorithm::Success);
  OwningDataList output = model.takeOutput();
  const auto* set = dynamic_cast<const SharedImageSet*>(output.asDataList()[0]);
  EXPECT_FALSE(set->properties().hasParam("metricValues"));
  const TypedImage<float>& r = distancesOf(output);
  // d1 = -1.5, -0.5, 0.5, 1.5, ..., 6.5; d2 = 6.5, 5.5, ..., -0.5, -1.5.
  const std::map<int, float> expected = {{0, 6.5f / 8.0f}, {3, 1.5f / 2.0f + 1.0f}, {4, 0.0f},
                                         {5, 3.5f / -2.0f + 1.0f}, {8, -1.5f / -8.0f}};
  // Apart from voxel 4 the values are d2 / (d2 - d1), which equals d1 / (d2 - d1) + 1. Voxel 3 has
  // d1 = 1.5 and d2 = 3.5, giving 3.5 / 2 = 1.75; voxel 5 has them swapped, giving 1.5 / -2 =
  // -0.75. Voxel 4 has 2.5 for both, so the divisor is 0 and the result is set to 0.
  for (const auto& [x, value] : expected)
    EXPECT_FLOAT_EQ(r.at(x, 0), value) << x;
  for (int x = 0; x < 9; ++x)
    EXPECT_TRUE(std::isfinite(r.at(x, 0))) << x;
}

TEST(SkinDistanceModel, UnusableInputKeepsTheEarlierOutput) {
  auto labels = ballLabelMap();
  SkinDistanceModel model(*labels);
  model.compute();
  ASSERT_EQ(model.status(), Algorithm::Success);

  // Constant where it is read: every even element 0, odd ones 1.
  auto striped = std::make_unique<TypedImage<uint8_t>>(6, 4, 3);
  for (size_t i = 0; i < striped->valueCount(); ++i)
    striped->pointer()[i] = i % 2 ? 1 : 0;
  // The model refers to the label map and reads it anew in compute(), so replacing the image
  // changes the input of the existing model.
  labels->replace(0, std::make_shared<SharedImage>(std::move(striped)));
  Log::Capture capture;
  model.compute();
  EXPECT_EQ(model.status(), Algorithm::InvalidInput);
  EXPECT_EQ(capture.count(Log::Error, "", "Label map is constant"), 1u);

  auto wide = std::make_unique<TypedImage<uint16_t>>(6, 4, 3);
  wide->at(0, 0, 0) = 7;
  labels->replace(0, std::make_shared<SharedImage>(std::move(wide)));
  // Clearing the capture drops the error of the constant map, so the check below proves that
  // 16-bit input is refused without a message.
  capture.clear();
  model.compute();
  EXPECT_EQ(model.status(), Algorithm::InvalidInput);
  EXPECT_TRUE(capture.entries().empty());
  EXPECT_EQ(model.takeOutput().size(), 1u);  // the first compute's
}

TEST(SkinDistanceModel, AcceptsOneEightBitLabelVolume) {
  auto labels = ballLabelMap();
  // With a pointer to fill, createCompatible() makes an algorithm that the caller must delete;
  // with null it just answers whether the data fit.
  Algorithm* created = nullptr;
  EXPECT_TRUE(SkinDistanceModel::createCompatible(DataList({labels.get()}), &created));
  ASSERT_NE(created, nullptr);
  delete created;
  EXPECT_FALSE(SkinDistanceModel::createCompatible(DataList({labels.get(), labels.get()}), nullptr));
  labels->setModality(Data::Modality::CT);
  EXPECT_FALSE(SkinDistanceModel::createCompatible(DataList({labels.get()}), nullptr));
  SharedImageSet wide;
  wide.setModality(Data::Modality::Label);
  wide.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<uint16_t>>(4, 4, 4)));
  EXPECT_FALSE(SkinDistanceModel::createCompatible(DataList({&wide}), nullptr));
}

/// A fragment program that writes the include's value at texel centres (offset 0.5) or at the
/// corners between eight texels (offset 1).
class SamplingShader : public Resource::Repository {
public:
  // Registration stores this object's address, so the destructor has to take it back. The object
  // must exist before a program asks for "SkinDistanceTest/Sample.frag".
  SamplingShader() { Resource::addRepository(this); }
  ~SamplingShader() override { Resource::removeRepository(this); }
  std::string name() const override { return "SkinDistanceTest"; }
  bool contains(const std::string_view& name) const override { return name == "Sample.frag"; }
  std::optional<ByteBuffer> query(const std::string_view& name) const override {
    if (!contains(name))
      return std::nullopt;
    // skin_skinDistance() is not declared here: it comes from the definition code passed to the
    // program. gl_FragCoord lies at pixel centres, so floor() gives the texel's index. For texel 3
    // of 24, offset 0.5 samples 3.5 / 24, its centre, and offset 1 samples 4 / 24, the border to
    // texel 4.
    const std::string source = R"(#version 450 core
uniform float u_slice;
uniform vec3 u_size;
uniform float u_offset;
out vec4 color;
void main() {
  vec3 texel = vec3(floor(gl_FragCoord.xy), u_slice);
  color = vec4(skin_skinDistance((texel + u_offset) / u_size), 0.0, 0.0, 1.0);
}
)";
    return ByteBuffer(std::vector<uint8_t>(source.begin(), source.end()));
  }
};

class SkinDistanceModelGl : public Testing::PluginShadersTest {};

TEST_F(SkinDistanceModelGl, ProgramsIncludingTheModelSampleWhatTheCpuComputed) {
  const SamplingShader shader;
  auto labels = ballLabelMap();
  SkinDistanceModel model(*labels);
  model.compute();
  ASSERT_EQ(model.status(), Algorithm::Success);
  OwningDataList output = model.takeOutput();
  auto* set = dynamic_cast<SharedImageSet*>(output.asDataList()[0]);
  const TypedImage<float>& cpu = dynamic_cast<const TypedImage<float>&>(*set->mem(-1));

  // The prefix "skin" names both sides: the function the shader calls starts with skin_, and the
  // defines start with SKIN_.
  GL::ImageProgram program("SkinDistanceTest/Sample.frag", model.definitionCode(model.defineName(), "skin"));
  EXPECT_NE(program.program().defines().find("#define SKIN_DIST"), std::string::npos);
  model.setIncludeArguments(program.program(), *set->get(-1));
  program.program().setArgument("u_size", Eigen::Vector3f(kSize, kSize, kSize));
  for (const float offset : {0.5f, 1.0f}) {
    SCOPED_TRACE(offset);
    program.program().setArgument("u_offset", offset);
    GlImage sampled(PixelType::Float, kSize, kSize, kSize, 1);
    program.compute(sampled);
    const auto gpu = sampled.download();
    const auto& values = dynamic_cast<const TypedImage<float>&>(*gpu);
    // At offset 1 the last texel of a row has no neighbour to average with, so the comparison
    // stops one short on each axis.
    const int last = offset == 0.5f ? kSize : kSize - 1;
    for (int z = 0; z < last; ++z)
      for (int y = 0; y < last; ++y)
        for (int x = 0; x < last; ++x) {
          double expected = cpu.at(x, y, z);
          if (offset == 1.0f) {  // trilinear at the corner: the mean of the eight texels
            expected = 0.0;
            // The three bits of k pick the neighbour: k = 5 is binary 101, so it adds 1 to x and z
            // and leaves y. At the corner the eight weights are equal, 1/8 each.
            for (int k = 0; k < 8; ++k)
              expected += cpu.at(x + (k & 1), y + ((k >> 1) & 1), z + (k >> 2)) / 8.0;
          }
          ASSERT_NEAR(values.at(x, y, z), expected, 2e-3) << x << " " << y << " " << z;
        }
  }
}

}  // namespace
}  // namespace Velkaron::US
