#include "tests/us/compounding/PluginShadersTest.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/geometry/FrameGeometrySector.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/scanconversion/ScanConversionOld.h"
#include "us/sweep/UltrasoundMetadata.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <set>

using namespace Velkaron;
using namespace Velkaron::US;

namespace {

std::unique_ptr<SharedImageSet> byteSet(int w, int h, Eigen::Vector2d spacing,
                                        const std::function<uint8_t(int, int)>& value, int frames = 1) {
  auto set = std::make_unique<SharedImageSet>();
  set->setModality(Data::Modality::Ultrasound);
  for (int f = 0; f < frames; ++f) {
    auto image = std::make_unique<TypedImage<uint8_t>>(w, h);
    image->setSpacing(Eigen::Vector3d(spacing.x(), spacing.y(), 1.0), true);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        image->at(x, y) = value(x, y);
    set->add(std::make_shared<SharedImage>(std::move(image)));
  }
  return set;
}

uint8_t pattern(int x, int y) {
  return static_cast<uint8_t>(128 + 100 * std::sin(0.3 * x) * std::cos(0.05 * y));
}

std::unique_ptr<SharedImageSet> run(ScanConversionOld& algorithm) {
  algorithm.compute();
  OwningDataList out = algorithm.takeOutput();
  if (out.empty())
    return nullptr;
  return std::unique_ptr<SharedImageSet>(static_cast<SharedImageSet*>(out.take(0).release()));
}

const TypedImage<uint8_t>& bytes(const SharedImageSet& set) {
  return static_cast<const TypedImage<uint8_t>&>(*set.mem(0));
}

/// GPU and CPU outputs agree within two grey levels (the GPU rounds, up to 0.5 off, the CPU
/// truncates, up to 1 off, and the GPU's filter weights have 8 fractional bits, up to 0.12 off
/// for this pattern's steepest 30 levels per pixel), except
/// on the fan's edge, where the bounds fall either way in single precision: at most 1% of the
/// fan's pixels, each next to a pixel the CPU left 0.
void expectSameFan(const TypedImage<uint8_t>& gpu, const TypedImage<uint8_t>& cpu) {
  ASSERT_EQ(gpu.descriptor(), cpu.descriptor());
  int fan = 0, edge = 0;
  auto zeroNearby = [&](int x, int y) {
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const int u = std::clamp(x + dx, 0, cpu.width() - 1), v = std::clamp(y + dy, 0, cpu.height() - 1);
        if (cpu.at(u, v) == 0)
          return true;
      }
    return false;
  };
  for (int y = 0; y < cpu.height(); ++y)
    for (int x = 0; x < cpu.width(); ++x) {
      fan += cpu.at(x, y) != 0;
      if (std::abs(gpu.at(x, y) - cpu.at(x, y)) <= 2)
        continue;
      ASSERT_TRUE(zeroNearby(x, y)) << x << ", " << y << ": GPU " << int(gpu.at(x, y)) << ", CPU " << int(cpu.at(x, y));
      ++edge;
    }
  EXPECT_GT(fan, cpu.width() * cpu.height() / 4);
  EXPECT_LE(edge, fan / 100);
}

using ScanConversionOldTest = Velkaron::US::Testing::PluginShadersTest;

}  // namespace

// The fan from the parameters, for a 128 x 512 prescan of 0.1 mm samples.
TEST_F(ScanConversionOldTest, GeometryFromParameters) {
  ImageDescriptor prescan(PixelType::UByte, 128, 512);
  prescan.setSpacing({0.2, 0.1, 1.0}, true);
  ScanConversionOld curved(nullptr);
  curved.setCurvedGeometry(60, 40);
  curved.computeGeometryFromParameters(prescan);
  const auto* convex = curved.frameGeometry()->asConvex();
  ASSERT_TRUE(convex);
  EXPECT_DOUBLE_EQ(convex->openingAngle(), 30);
  EXPECT_DOUBLE_EQ(convex->shortRadius(), 40);
  EXPECT_DOUBLE_EQ(convex->longRadius(), 40 + 51.2);
  const Eigen::Vector3d box = convex->bounds().extent();
  EXPECT_EQ(convex->imgDesc().width(), static_cast<int>(std::ceil(box.x() / 0.2)));
  EXPECT_EQ(convex->imgDesc().height(), static_cast<int>(std::ceil(box.y() / 0.1)));
  // The bottom of the fan on the image's bottom edge.
  EXPECT_NEAR(convex->offset().y() + 51.2, convex->imgDesc().extent().y() / 2, 1e-9);

  ScanConversionOld flat(nullptr);
  Properties radius;
  radius.setParam("radius", 30.0);
  flat.configure(&radius);
  flat.setFlatGeometry(90);
  flat.computeGeometryFromParameters(prescan);
  const auto* sector = flat.frameGeometry()->asSector();
  ASSERT_TRUE(sector);
  EXPECT_NEAR(sector->shortRadius(), 30 * std::cos(M_PI / 4), 1e-12);
  EXPECT_EQ(sector->imgDesc().height(), 512);
}

TEST_F(ScanConversionOldTest, SettersAndUnsupportedGeometries) {
  ScanConversionOld algorithm(nullptr);
  algorithm.setInverse(true);
  algorithm.setFlatGeometry(40);
  EXPECT_FALSE(algorithm.isInverse());
  algorithm.setInverse(true);
  algorithm.setCurvedGeometry(40, 20);
  EXPECT_FALSE(algorithm.isInverse());

  ImageDescriptor frame(PixelType::UByte, 100, 80);
  frame.setSpacing({0.5, 0.5, 1.0}, true);
  Log::Capture log;
  algorithm.setFrameGeometry(FrameGeometryUtils::createLinear(CoordinateSystem::Image, frame, {0, -20}, 30, 35, 0, true),
                             &frame);
  EXPECT_TRUE(log.contains("Only convex and sector geometries are supported!"));
  EXPECT_EQ(algorithm.openingAngle(), 0);
}

// Statuses: 3 without input or frames, 2 without a fan and for inverse runs on the CPU, 1 when
// a frame fails (nothing handed out, rather than a set with frames missing), 0 otherwise.
TEST_F(ScanConversionOldTest, Statuses) {
  ScanConversionOld none(nullptr);
  none.compute();
  EXPECT_EQ(none.status(), Algorithm::IncompleteInput);
  SharedImageSet empty;
  ScanConversionOld onEmpty(&empty);
  onEmpty.compute();
  EXPECT_EQ(onEmpty.status(), Algorithm::IncompleteInput);

  const auto prescan = byteSet(64, 100, {0.3, 0.2}, pattern);
  Algorithm* created = nullptr;
  ASSERT_TRUE(ScanConversionOld::createCompatible(DataList({prescan.get()}), &created));
  std::unique_ptr<Algorithm> noFan(created);
  noFan->compute();
  EXPECT_EQ(noFan->status(), Algorithm::InvalidInput);

  ScanConversionOld cpuInverse(prescan.get());
  cpuInverse.setCurvedGeometry(50, 30);
  cpuInverse.setUseGPU(false);
  cpuInverse.setInverse(true);
  cpuInverse.compute();
  EXPECT_EQ(cpuInverse.status(), Algorithm::InvalidInput);

  // Frame 0 is float, which the CPU path cannot take.
  auto mixed = byteSet(64, 100, {0.3, 0.2}, pattern);
  mixed->replace(0, std::make_shared<SharedImage>(std::make_unique<TypedImage<float>>(64, 100)));
  ScanConversionOld failing(mixed.get());
  failing.setCurvedGeometry(50, 30);
  failing.setUseGPU(false);
  EXPECT_FALSE(run(failing));
  EXPECT_EQ(failing.status(), Algorithm::Error);

  ScanConversionOld fine(prescan.get());
  fine.setCurvedGeometry(50, 30);
  fine.setUseGPU(false);
  EXPECT_TRUE(run(fine));
  EXPECT_EQ(fine.status(), Algorithm::Success);
}

// CPU path: a pixel on the central scan line at depth d (from the apex) takes sample
// (d - radius) / spacing; outside the fan 0. The prescan's rows hold their own index, so the
// value says which sample was read (truncated, half a pixel before the sample's centre).
TEST_F(ScanConversionOldTest, CpuCentralScanLine) {
  const auto prescan = byteSet(64, 200, {0.3, 0.2}, [](int, int y) { return static_cast<uint8_t>(y); });
  ScanConversionOld algorithm(prescan.get());
  algorithm.setCurvedGeometry(50, 30);
  algorithm.setUseGPU(false);
  const auto fan = run(algorithm);
  ASSERT_TRUE(fan);
  const auto& image = bytes(*fan);
  const ImageDescriptor& d = image.descriptor();
  const Eigen::Vector2d apex = *FrameGeometryUtils::apex(*algorithm.frameGeometry());
  EXPECT_EQ(image.at(0, 0), 0);
  EXPECT_EQ(image.at(d.width() - 1, 0), 0);
  for (const double depth : {32.0, 40.0, 55.5, 65.0}) {
    const int row = static_cast<int>(std::round((apex.y() + depth) / d.spacing().y() + d.height() / 2.0 - 0.5));
    const int column = d.width() / 2;
    const Eigen::Vector2d p = d.spacing().head<2>().cwiseProduct(Eigen::Vector2d(column + 0.5, row + 0.5) -
                                                                Eigen::Vector2d(d.width(), d.height()) / 2.0) - apex;
    const double sample = (p.norm() - 30) / 0.2;
    EXPECT_EQ(image.at(column, row), static_cast<int>(sample - 0.5)) << "depth " << depth;
  }
}

// The GPU converter and the CPU loop make the same fan of a convex and of a sector prescan.
// The sector's radius is the one the GPU path takes for flat fans (the prescan's width as the
// flat top), so that both start the scan lines on the same top.
TEST_F(ScanConversionOldTest, GpuAndCpuAgree) {
  const auto prescan = byteSet(96, 150, {0.25, 0.2}, pattern);
  const double sectorRadius = 96 * 0.25 / (2 * std::sin(35 * M_PI / 180));
  const struct {
    const char* name;
    std::function<void(ScanConversionOld&)> setUp;
  } cases[] = {
    {"convex", [](ScanConversionOld& a) { a.setCurvedGeometry(60, 25); }},
    {"sector",
     [sectorRadius](ScanConversionOld& a) {
       Properties p;
       p.setParam("radius", sectorRadius);
       a.configure(&p);
       a.setFlatGeometry(70);
     }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScanConversionOld gpu(prescan.get());
    c.setUp(gpu);
    ScanConversionOld cpu(prescan.get());
    c.setUp(cpu);
    cpu.setUseGPU(false);
    const auto gpuFan = run(gpu);
    const auto cpuFan = run(cpu);
    ASSERT_TRUE(gpuFan && cpuFan);
    expectSameFan(bytes(*gpuFan), bytes(*cpuFan));
  }
}

// Label maps are read from the nearest prescan pixel: no value between two labels appears.
TEST_F(ScanConversionOldTest, LabelMapsStayLabels) {
  auto labels = byteSet(40, 60, {0.3, 0.3}, [](int x, int y) { return static_cast<uint8_t>(((x / 5 + y / 7) % 3) * 100); });
  labels->setModality(Data::Modality::Label);
  ScanConversionOld algorithm(labels.get());
  algorithm.setCurvedGeometry(60, 20);
  const auto fan = run(algorithm);
  ASSERT_TRUE(fan);
  std::set<int> values;
  const auto& image = bytes(*fan);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      values.insert(image.at(x, y));
  EXPECT_EQ(values, (std::set<int>{0, 100, 200}));
}

// The inverse direction on the GPU: frames of the geometry's prescan layout, metadata saying
// they are not scan-converted; forward then inverse returns the prescan within a few grey
// levels away from its edges.
TEST_F(ScanConversionOldTest, InverseOnTheGpu) {
  auto prescan = byteSet(64, 120, {0.3, 0.25}, [](int x, int y) { return static_cast<uint8_t>(40 + x + y); });
  prescan->components().getOrCreate<UltrasoundMetadata>()->scanConverted = false;
  prescan->components().getOrCreate<FrameGeometryMetadata>();
  ScanConversionOld forward(prescan.get());
  forward.setCurvedGeometry(50, 30);
  const auto fan = run(forward);
  ASSERT_TRUE(fan);
  EXPECT_TRUE(fan->components().get<UltrasoundMetadata>()->scanConverted);

  std::unique_ptr<FrameGeometry> geometry = forward.frameGeometry()->clone();
  geometry->setImgDescPrescan(prescan->descriptor(0));
  const ImageDescriptor fanLayout = fan->descriptor(0);
  ScanConversionOld inverse(fan.get());
  inverse.setFrameGeometry(std::move(geometry), &fanLayout);
  inverse.setInverse(true);
  const auto back = run(inverse);
  ASSERT_TRUE(back) << inverse.status();
  EXPECT_EQ(back->descriptor(0), prescan->descriptor(0));
  EXPECT_FALSE(back->components().get<UltrasoundMetadata>()->scanConverted);
  const auto& original = bytes(*prescan);
  const auto& result = bytes(*back);
  for (int y = 3; y < 117; ++y)
    for (int x = 3; x < 61; ++x)
      ASSERT_NEAR(result.at(x, y), original.at(x, y), 3) << x << ", " << y;
}
