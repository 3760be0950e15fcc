#include "sdk/gl/GlImage.h"
#include "sdk/gl/GlPolarToCartesian.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/GlTestContext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace Velkaron;

namespace {

constexpr int kBeams = 40;
constexpr int kSamples = 50;

std::unique_ptr<TypedImage<float>> image(int w, int h, Eigen::Vector2d spacing) {
  auto result = std::make_unique<TypedImage<float>>(w, h);
  result->setSpacing(Eigen::Vector3d(spacing.x(), spacing.y(), 1.0), true);
  return result;
}

float at(const MemImage& m, int x, int y) {
  return static_cast<const TypedImage<float>&>(m).at(x, y);
}

struct Fan {
  const char* name;
  bool flat;
  float angle, radius, offset;
  std::optional<Eigen::Vector2d> apex;
};

const Fan kFans[] = {
  {"curved, default apex", false, 60, 20, 0, std::nullopt},
  {"curved, apex and offset", false, 50, 15, 2, Eigen::Vector2d(3, -25)},
  {"flat, default apex", true, 70, 12, 0, std::nullopt},
  {"flat, apex and offset", true, 40, 18, 1.5, Eigen::Vector2d(-2, -30)},
};

using GlPolarToCartesianTest = Velkaron::Testing::GlTestContext;

}  // namespace

// Forward, nearest mode: the prescan's pixels hold beam * 1000 + sample, so each fan pixel says
// which one it read; that is the one the documented mapping gives for the pixel's centre.
// Pixels within 1e-3 of a pixel border in beam or sample coordinates may read either neighbour.
TEST_F(GlPolarToCartesianTest, ForwardReadsThePrescanPixelTheMappingGives) {
  auto prescan = image(kBeams, kSamples, {0.5, 0.6});
  for (int s = 0; s < kSamples; ++s)
    for (int b = 0; b < kBeams; ++b)
      prescan->at(b, s) = static_cast<float>(b * 1000 + s);
  const GlImage prescanGl(*prescan);
  for (const Fan& fan : kFans) {
    SCOPED_TRACE(fan.name);
    GlImage out(PixelType::Float, 160, 140, 1, 1);
    out.setSpacing({0.4, 0.4, 1.0}, true);
    GlPolarToCartesian converter;
    converter.setParam(fan.angle, fan.radius, fan.offset);
    converter.setApex(fan.apex);
    converter.setFlat(fan.flat);
    converter.setInterpolationMode(0);
    converter.compute(prescanGl, out);
    const auto result = out.download();

    const double h = fan.angle * M_PI / 360;
    const double top = fan.flat ? fan.radius * std::cos(h) : fan.radius;
    const Eigen::Vector2d apex = fan.apex.value_or(Eigen::Vector2d(0, 140 * 0.4 / 2 - kSamples * 0.6 - top - fan.offset));
    int read = 0;
    for (int y = 0; y < 140; ++y)
      for (int x = 0; x < 160; ++x) {
        const Eigen::Vector2d q = Eigen::Vector2d((x + 0.5 - 80) * 0.4, (y + 0.5 - 70) * 0.4) - apex;
        const double theta = std::atan2(q.x(), q.y());
        const double start = fan.flat ? top / std::cos(theta) : fan.radius;
        const double beam = (theta + h) / (2 * h) * kBeams;
        const double sample = (q.norm() - start - fan.offset) / 0.6;
        auto nearBorder = [](double v) { return std::abs(v - std::round(v)) < 1e-3; };
        if (nearBorder(beam) || nearBorder(sample))
          continue;
        const bool inside = q.y() > 0 && beam > 0 && beam < kBeams && sample > 0 && sample < kSamples;
        const float expected = inside ? static_cast<float>(std::floor(beam) * 1000 + std::floor(sample)) : 0.0f;
        read += inside;
        ASSERT_EQ(at(*result, x, y), expected) << x << ", " << y;
      }
    EXPECT_GT(read, 2000);
  }
}

// Forward then inverse with bilinear interpolation gives back a smooth prescan within 1e-3 away
// from its edges (a linear ramp is reproduced exactly by bilinear sampling; the rest is the
// GPU's 8-bit filter weights on a ramp of 0.01 per pixel).
TEST_F(GlPolarToCartesianTest, InverseUndoesForward) {
  auto prescan = image(kBeams, kSamples, {0.5, 0.6});
  for (int s = 0; s < kSamples; ++s)
    for (int b = 0; b < kBeams; ++b)
      prescan->at(b, s) = 0.01f * b + 0.005f * s;
  const GlImage prescanGl(*prescan);
  for (const Fan& fan : kFans) {
    SCOPED_TRACE(fan.name);
    GlImage fanImage(PixelType::Float, 400, 350, 1, 1);
    fanImage.setSpacing({0.15, 0.15, 1.0}, true);
    GlPolarToCartesian converter;
    converter.setParam(fan.angle, fan.radius, fan.offset);
    converter.setApex(fan.apex);
    converter.setFlat(fan.flat);
    converter.compute(prescanGl, fanImage);
    GlImage back(PixelType::Float, kBeams, kSamples, 1, 1);
    back.setSpacing({0.5, 0.6, 1.0}, true);
    converter.setInverse(true);
    converter.compute(fanImage, back);
    const auto result = back.download();
    for (int s = 1; s < kSamples - 1; ++s)
      for (int b = 1; b < kBeams - 1; ++b)
        ASSERT_NEAR(at(*result, b, s), prescan->at(b, s), 1e-3) << b << ", " << s;
  }
}
