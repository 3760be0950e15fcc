#include "sdk/lib/VolumeSampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace Velkaron {
namespace VolumeSamplerTestFile {

using Border = VolumeSampler::Border;

// A 3 x 2 x 2 volume whose values are linear in the voxel index (x + 10 y + 100 z): trilinear
// interpolation gives the same linear function between the centres, so every expectation is
// exact.
struct Ramp {
  std::vector<double> values;
  Ramp() {
    for (int z = 0; z < 2; ++z)
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
          values.push_back(x + 10.0 * y + 100.0 * z);
  }
  double operator()(int x, int y, int z) const { return values.at(static_cast<size_t>((z * 2 + y) * 3 + x)); }
};

constexpr double kNan = NAN;

struct Case {
  std::string where;
  Eigen::Vector3d point;
  double clamped, zero, nan, air;  // what each rule gives (NaN: a NaN sample)
};

TEST(VolumeSamplerTest, EachBorderRuleAtEachBorder) {
  const std::vector<Case> cases = {
    {"inside", {0.5, 0.25, 0.5}, 53.0, 53.0, 53.0, 53.0},
    {"first voxel", {0, 0, 0}, 0.0, 0.0, 0.0, 0.0},
    {"exactly on the last voxel", {2, 1, 1}, 112.0, 112.0, 112.0, 112.0},
    {"below 0 along x", {-0.5, 1, 0}, 10.0, 0.0, kNan, -1000.0},
    {"below 0 along z", {1, 0, -3}, 1.0, 0.0, kNan, -1000.0},
    {"above size - 1 along x", {2.25, 0, 1}, 102.0, 0.0, kNan, -1000.0},
    {"above size - 1 along y and z", {1, 7, 1.5}, 111.0, 0.0, kNan, -1000.0},
    {"far beyond", {-1e30, 1e30, 0}, 10.0, 0.0, kNan, -1000.0},
    {"infinite", {INFINITY, 0, 0}, 2.0, 0.0, kNan, -1000.0},
    {"NaN coordinate", {kNan, 0.5, 0.5}, kNan, 0.0, kNan, -1000.0},
  };
  const Ramp ramp;
  for (const Case& c : cases) {
    const auto expect = [&](const Border& border, double expected, const char* rule) {
      const double sampled = VolumeSampler(3, 2, 2, border).sample(c.point, ramp);
      if (std::isnan(expected))
        EXPECT_TRUE(std::isnan(sampled)) << c.where << ", " << rule << ": " << sampled;
      else
        EXPECT_EQ(sampled, expected) << c.where << ", " << rule;
    };
    expect(Border::clamp(), c.clamped, "clamp");
    expect(Border::zero(), c.zero, "zero");
    expect(Border::nan(), c.nan, "NaN");
    expect(Border::value(-1000.0), c.air, "-1000");
  }
}

TEST(VolumeSamplerTest, ANeighbourOfWeightZeroDoesNotSpreadItsNan) {
  // NaN in voxel (1, 0, 0) and (0, 0, 1): samples on the grid line of voxel 0 and on the last
  // voxel do not see it; a sample that does weigh it is NaN.
  std::vector<double> values = {5.0, kNan, 7.0, 8.0, kNan, 9.0, 10.0, 11.0};  // 2 x 2 x 2
  const auto read = [&](int x, int y, int z) { return values[static_cast<size_t>((z * 2 + y) * 2 + x)]; };
  const VolumeSampler sampler(2, 2, 2, Border::clamp());
  EXPECT_EQ(sampler.sample(Eigen::Vector3d(0, 0.5, 0), read), 6.0);
  EXPECT_EQ(sampler.sample(Eigen::Vector3d(1, 1, 1), read), 11.0);
  EXPECT_EQ(sampler.sample(Eigen::Vector3d(-4, 0, 0), read), 5.0);
  EXPECT_TRUE(std::isnan(sampler.sample(Eigen::Vector3d(0.5, 0, 0), read)));
}

TEST(VolumeSamplerTest, OneSliceIsBilinearAndFloatSamplesMatchDoubleOnes) {
  // A 2D image is a volume of one slice; the arithmetic is the coordinates' type.
  const std::vector<float> image = {0.0f, 1.0f, 2.0f, 3.0f};  // 2 x 2
  const auto read = [&](int x, int y, int z) { return image[static_cast<size_t>((z + y) * 2 + x)]; };
  const VolumeSampler sampler(2, 2, 1, Border::nan());
  EXPECT_FLOAT_EQ(sampler.sample(0.25f, 0.5f, 0.0f, read), 1.25f);
  EXPECT_DOUBLE_EQ(sampler.sample(Eigen::Vector3d(0.25, 0.5, 0), read), 1.25);
  EXPECT_TRUE(std::isnan(sampler.sample(0.25f, 0.5f, 0.5f, read)));  // beyond the one slice
  EXPECT_EQ(VolumeSampler(2, 2, 1, Border::clamp()).sample(0.25f, 0.5f, 0.5f, read), 1.25f);
}

TEST(VolumeSamplerTest, AnEmptyVolumeIsRefused) {
  EXPECT_THROW(VolumeSampler(0, 2, 2, Border::clamp()), std::invalid_argument);
  EXPECT_THROW(VolumeSampler(Eigen::Vector3i(2, 2, -1), Border::zero()), std::invalid_argument);
}

}  // namespace VolumeSamplerTestFile
}  // namespace Velkaron
