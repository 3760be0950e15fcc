#include "tests/us/compounding/PluginShadersTest.h"

#include "sdk/core/Log.h"
#include "sdk/gl/IntensityMask.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "us/geometry/FanMask.h"
#include "us/geometry/FrameGeometryCircular.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryConvexSteered.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/geometry/FrameGeometrySector.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/scanconversion/ScanConversion.h"
#include "us/sweep/UltrasoundMetadata.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace Velkaron;
using namespace Velkaron::US;

namespace {

constexpr int kBeams = 48;
constexpr int kSamples = 64;

// A pattern whose every axis differs and whose curvature makes interpolation matter.
float prescanValue(int beam, int sample) {
  return static_cast<float>(0.5 + 0.3 * std::sin(0.21 * beam) * std::cos(0.13 * sample) + 0.002 * sample);
}

std::unique_ptr<TypedImage<float>> prescanImage(Eigen::Vector2d spacing) {
  auto image = std::make_unique<TypedImage<float>>(kBeams, kSamples);
  image->setSpacing(Eigen::Vector3d(spacing.x(), spacing.y(), 1.0), true);
  for (int j = 0; j < kSamples; ++j)
    for (int i = 0; i < kBeams; ++i)
      image->at(i, j) = prescanValue(i, j);
  return image;
}

/// An ultrasound image set carrying `geometry` and metadata with `scanConverted`.
std::unique_ptr<SharedImageSet> ultrasoundSet(std::vector<std::unique_ptr<MemImage>> frames,
                                              std::unique_ptr<FrameGeometry> geometry, std::optional<bool> scanConverted) {
  auto set = std::make_unique<SharedImageSet>();
  set->setModality(Data::Modality::Ultrasound);
  for (auto& frame : frames)
    set->add(std::make_shared<SharedImage>(std::move(frame)));
  if (scanConverted)
    set->components().getOrCreate<UltrasoundMetadata>()->scanConverted = *scanConverted;
  if (geometry)
    set->components().getOrCreate<FrameGeometryMetadata>()->setFrameGeometry(std::move(geometry));
  return set;
}

std::unique_ptr<SharedImageSet> prescanSet(std::unique_ptr<FrameGeometry> geometry,
                                           Eigen::Vector2d spacing = {0.3, 0.5}) {
  std::vector<std::unique_ptr<MemImage>> frames;
  frames.push_back(prescanImage(spacing));
  return ultrasoundSet(std::move(frames), std::move(geometry), false);
}

struct Kind {
  const char* name;
  std::function<std::unique_ptr<FrameGeometry>()> make;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
    {"linear", [] { return FrameGeometryUtils::createLinear(CoordinateSystem::Image, {}, {0, 0}, 30, 40, 0, true); }},
    {"convex", [] { return FrameGeometryUtils::createConvex(CoordinateSystem::Image, {}, {0, 0}, 30, 20, 60, true); }},
    {"sector",
     [] { return FrameGeometryUtils::createSector(CoordinateSystem::Image, {}, {0, 0}, 35, 12, 50, 0, true); }},
  };
  return all;
}

/// Runs the converter; the output set, or null when there is none.
std::unique_ptr<SharedImageSet> convert(const SharedImageSet& input, int* status = nullptr,
                                        std::optional<bool> remapOnCpu = std::nullopt) {
  ScanConversion algorithm(&input);
  algorithm.setRemapOnCpu(remapOnCpu);
  algorithm.compute();
  if (status)
    *status = algorithm.status();
  OwningDataList out = algorithm.takeOutput();
  if (out.empty())
    return nullptr;
  std::unique_ptr<Data> item = out.take(0);
  return std::unique_ptr<SharedImageSet>(static_cast<SharedImageSet*>(item.release()));
}

const FrameGeometry& geometryOf(const SharedImageSet& set) {
  return *set.components().get<FrameGeometryMetadata>()->frameGeometry();
}

bool scanConvertedFlag(const SharedImageSet& set) {
  return set.components().get<UltrasoundMetadata>()->scanConverted;
}

float pixel(const SharedImageSet& set, int x, int y) {
  return static_cast<const TypedImage<float>&>(*set.mem(0)).at(x, y);
}

/// Bilinear value of the prescan pattern at prescan (u, v), clamped at the edges, as a
/// texture unit samples it.
double referenceSample(Eigen::Vector2d uv) {
  const double x = std::clamp(uv.x() * kBeams - 0.5, 0.0, kBeams - 1.0);
  const double y = std::clamp(uv.y() * kSamples - 0.5, 0.0, kSamples - 1.0);
  const int x0 = std::min(static_cast<int>(x), kBeams - 2);
  const int y0 = std::min(static_cast<int>(y), kSamples - 2);
  const double fx = x - x0, fy = y - y0;
  return (1 - fx) * (1 - fy) * prescanValue(x0, y0) + fx * (1 - fy) * prescanValue(x0 + 1, y0) +
         (1 - fx) * fy * prescanValue(x0, y0 + 1) + fx * fy * prescanValue(x0 + 1, y0 + 1);
}

using ScanConversionTest = Velkaron::US::Testing::PluginShadersTest;

}  // namespace

// Forward on the GPU agrees with a CPU reference that maps every fan pixel through the
// geometry's own transformPoint and samples the prescan bilinearly: within 2e-3 (the GPU's
// filtering weights have 8 fractional bits, the pattern changes by at most 0.07 per pixel).
// Pixels the prescan does not reach hold NaN, the fill value of float images; pixels within
// 1e-3 of the prescan's edge in (u, v) may fall either way and are skipped.
TEST_F(ScanConversionTest, ForwardAgreesWithTheGeometrysTransformPoint) {
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    const auto fan = convert(*prescanSet(kind.make()));
    ASSERT_TRUE(fan);
    const FrameGeometry& g = geometryOf(*fan);
    const ImageDescriptor desc = fan->descriptor(0);
    int inside = 0;
    for (int y = 0; y < desc.height(); ++y)
      for (int x = 0; x < desc.width(); ++x) {
        const Eigen::Vector2d mm = desc.pixelToImage(Eigen::Vector3d(x, y, 0)).head<2>();
        const Eigen::Vector2d uv = g.transformPoint(mm, FrameGeometry::FrameToPrescan);
        const double distanceToEdge = std::min({uv.x(), 1 - uv.x(), uv.y(), 1 - uv.y()});
        if (std::abs(distanceToEdge) < 1e-3)
          continue;
        if (distanceToEdge < 0) {
          ASSERT_TRUE(std::isnan(pixel(*fan, x, y))) << x << ", " << y;
          continue;
        }
        ++inside;
        ASSERT_NEAR(pixel(*fan, x, y), referenceSample(uv), 2e-3) << x << ", " << y;
      }
    EXPECT_GT(inside, desc.width() * desc.height() / 4);
  }
}

// Prescan -> fan -> prescan returns the input within 3e-3 away from the fan's edges: two
// bilinear resamplings, each off by at most about f'' h^2 / 8 = 1.5e-3 for this pattern
// (f'' <= 0.012 per prescan pixel squared along a beam row) where fan pixels are no larger than
// the beams' spacing, which every fan here keeps, also at its top. The fan output carries
// the fan mask and says it is scan-converted; the way back says it is not, and since its input
// was masked it is masked by the fill value.
TEST_F(ScanConversionTest, ForwardThenInverseReturnsTheInput) {
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    const auto prescan = prescanSet(kind.make(), {0.3, 0.2});
    const auto fan = convert(*prescan);
    ASSERT_TRUE(fan);
    EXPECT_TRUE(scanConvertedFlag(*fan));
    EXPECT_TRUE(dynamic_cast<const FanMask*>(fan->get(0)->mask()));
    EXPECT_EQ(geometryOf(*fan).imgDescPrescan(), prescan->descriptor(0));
    int status = -1;
    const auto back = convert(*fan, &status);
    ASSERT_TRUE(back) << status;
    EXPECT_FALSE(scanConvertedFlag(*back));
    const auto* backMask = dynamic_cast<const IntensityMask*>(back->get(0)->mask());
    ASSERT_TRUE(backMask);
    EXPECT_TRUE(std::isnan(backMask->maskedValue()));
    ASSERT_EQ(back->descriptor(0).width(), kBeams);
    ASSERT_EQ(back->descriptor(0).height(), kSamples);
    for (int j = 2; j < kSamples - 2; ++j)
      for (int i = 2; i < kBeams - 2; ++i)
        ASSERT_NEAR(pixel(*back, i, j), prescanValue(i, j), 3e-3) << i << ", " << j;
  }
}

// The fan image of a geometry without a frame descriptor: square pixels of the prescan's
// sample spacing covering the fan's box. With a descriptor (here in pixels) the output takes
// its size and the geometry comes out in millimetres.
TEST_F(ScanConversionTest, OutputSizeFromTheGeometry) {
  auto convex = FrameGeometryUtils::createConvex(CoordinateSystem::Image, {}, {0, 0}, 30, 20, 60, true);
  const Eigen::Vector3d box = convex->bounds().extent();
  const auto fan = convert(*prescanSet(convex->clone(), {0.3, 0.1}));
  ASSERT_TRUE(fan);
  EXPECT_EQ(fan->descriptor(0).width(), static_cast<int>(std::ceil(box.x() / 0.1)));
  EXPECT_EQ(fan->descriptor(0).height(), static_cast<int>(std::ceil(box.y() / 0.1)));
  EXPECT_TRUE(fan->descriptor(0).spacing().isApprox(Eigen::Vector3d(0.1, 0.1, 1.0)));
  EXPECT_TRUE(scanConvertedFlag(*fan));

  ImageDescriptor frame(PixelType::Float, 200, 150);
  frame.setSpacing({0.4, 0.3, 1.0}, true);
  auto inPixels = FrameGeometryUtils::createConvex(CoordinateSystem::Pixels, frame, {100, 10}, 30, 40, 120, true);
  const auto sized = convert(*prescanSet(std::move(inPixels)));
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->descriptor(0).width(), 200);
  EXPECT_EQ(sized->descriptor(0).height(), 150);
  EXPECT_EQ(geometryOf(*sized).coordinateSystem(), CoordinateSystem::Image);
}

// The fill value by output type, and the output masks: an intensity mask of the fill value
// for masked inputs, the fan mask for unmasked forward outputs, none for unmasked inverse ones.
TEST_F(ScanConversionTest, FillValuesAndOutputMasksPerPixelType) {
  EXPECT_EQ(ScanConversion::fillValue(PixelType::UByte), 0.0f);
  EXPECT_EQ(ScanConversion::fillValue(PixelType::UShort), 0.0f);
  EXPECT_EQ(ScanConversion::fillValue(PixelType::Short), -32768.0f);
  EXPECT_TRUE(std::isnan(ScanConversion::fillValue(PixelType::Float)));

  for (const PixelType type : {PixelType::UByte, PixelType::Short, PixelType::Float}) {
    ImageDescriptor layout(type, 100, 80);
    layout.setSpacing({0.5, 0.5, 1.0}, true);
    auto geometry = FrameGeometryUtils::createConvex(CoordinateSystem::Image, layout, {0, -15}, 30, 5, 35, true);
    SharedImage masked(MemImage::create(layout));
    masked.setMask(std::make_shared<IntensityMask>(type, 7.0));
    const auto mask = std::dynamic_pointer_cast<IntensityMask>(ScanConversion::createOutputMask(masked, *geometry, false));
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->pixelType(), type);
    if (type == PixelType::Float)
      EXPECT_TRUE(std::isnan(mask->maskedValue()));
    else
      EXPECT_EQ(mask->maskedValue(), ScanConversion::fillValue(type));
    SharedImage plain(MemImage::create(layout));
    EXPECT_TRUE(std::dynamic_pointer_cast<FanMask>(ScanConversion::createOutputMask(plain, *geometry, false)));
    EXPECT_EQ(ScanConversion::createOutputMask(plain, *geometry, true), nullptr);
  }
}

// 8-bit frames: outside the fan 0. A masked input: prescan pixels its intensity mask leaves
// out become the fill value, and the output is masked by the fill value.
TEST_F(ScanConversionTest, UnsignedBytesAndMaskedInputs) {
  auto bytes = std::make_unique<TypedImage<uint8_t>>(kBeams, kSamples);
  bytes->setSpacing({0.3, 0.5, 1.0}, true);
  bytes->fill(200);
  std::vector<std::unique_ptr<MemImage>> frames;
  frames.push_back(std::move(bytes));
  const auto fan = convert(*ultrasoundSet(std::move(frames), kinds()[1].make(), false));
  ASSERT_TRUE(fan);
  const auto& image = static_cast<const TypedImage<uint8_t>&>(*fan->mem(0));
  EXPECT_EQ(image.at(0, 0), 0);
  EXPECT_EQ(image.at(fan->descriptor(0).width() / 2, fan->descriptor(0).height() / 2), 200);

  // Beams 0..23 hold -1, which the input mask leaves out: the left half of the fan is filled.
  auto prescan = prescanImage({0.3, 0.5});
  for (int j = 0; j < kSamples; ++j)
    for (int i = 0; i < kBeams / 2; ++i)
      prescan->at(i, j) = -1.0f;
  frames.clear();
  frames.push_back(std::move(prescan));
  auto set = ultrasoundSet(std::move(frames), kinds()[1].make(), false);
  set->get(0)->setMask(std::make_shared<IntensityMask>(PixelType::Float, -1.0));
  const auto masked = convert(*set);
  ASSERT_TRUE(masked);
  const int w = masked->descriptor(0).width();
  const int y = masked->descriptor(0).height() / 2;
  EXPECT_TRUE(std::isnan(pixel(*masked, w / 2 - 5, y)));
  EXPECT_NEAR(pixel(*masked, w / 2 + 5, y), 0.5, 0.35);
  const auto* outputMask = dynamic_cast<const IntensityMask*>(masked->get(0)->mask());
  ASSERT_TRUE(outputMask);
  EXPECT_TRUE(std::isnan(outputMask->maskedValue()));
}

/// Pixels of two converted sets that differ: a value and a fill on either side, or values
/// further apart than `tolerance`.
int differingPixels(const SharedImageSet& a, const SharedImageSet& b, double tolerance) {
  int differing = 0;
  for (int f = 0; f < a.size(); ++f) {
    const MemImage& x = *a.mem(f);
    const MemImage& y = *b.mem(f);
    EXPECT_EQ(x.descriptor(), y.descriptor());
    const int count = x.width() * x.height() * x.channels();
    for (int i = 0; i < count; ++i) {
      const double u = x.pixelType() == PixelType::Float ? static_cast<const float*>(x.data())[i]
                                                         : static_cast<const uint8_t*>(x.data())[i];
      const double v = y.pixelType() == PixelType::Float ? static_cast<const float*>(y.data())[i]
                                                         : static_cast<const uint8_t*>(y.data())[i];
      if (std::isnan(u) != std::isnan(v) || std::abs(u - v) > tolerance)
        ++differing;
    }
  }
  return differing;
}

// Software renderers convert frames on the CPU from a table made once per geometry; it gives
// what the GPU program gives, for every kind, both directions, float and 8-bit frames and
// masked inputs: the same pixels filled, values within the GPU's 8-bit filtering weights.
TEST_F(ScanConversionTest, CpuTableAgreesWithTheGpuProgram) {
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    // Two frames, so that the second one reuses the first one's table; the left beams of the
    // second are -1, which its intensity mask leaves out.
    std::vector<std::unique_ptr<MemImage>> frames;
    frames.push_back(prescanImage({0.3, 0.2}));
    auto masked = prescanImage({0.3, 0.2});
    for (int j = 0; j < kSamples; ++j)
      for (int i = 0; i < kBeams / 3; ++i)
        masked->at(i, j) = -1.0f;
    frames.push_back(std::move(masked));
    auto prescan = ultrasoundSet(std::move(frames), kind.make(), false);
    prescan->get(1)->setMask(std::make_shared<IntensityMask>(PixelType::Float, -1.0));
    const auto onGpu = convert(*prescan, nullptr, false);
    const auto onCpu = convert(*prescan, nullptr, true);
    ASSERT_TRUE(onGpu && onCpu);
    EXPECT_EQ(differingPixels(*onGpu, *onCpu, 2e-3), 0);

    const auto fan = convert(*prescanSet(kind.make(), {0.3, 0.2}), nullptr, false);
    const auto backOnGpu = convert(*fan, nullptr, false);
    const auto backOnCpu = convert(*fan, nullptr, true);
    ASSERT_TRUE(backOnGpu && backOnCpu);
    EXPECT_EQ(differingPixels(*backOnGpu, *backOnCpu, 2e-3), 0);

    auto bytes = std::make_unique<TypedImage<uint8_t>>(kBeams, kSamples);
    bytes->setSpacing({0.3, 0.2, 1.0}, true);
    for (int j = 0; j < kSamples; ++j)
      for (int i = 0; i < kBeams; ++i)
        bytes->at(i, j) = static_cast<uint8_t>(250 * prescanValue(i, j));
    frames.clear();
    frames.push_back(std::move(bytes));
    auto bytePrescan = ultrasoundSet(std::move(frames), kind.make(), false);
    EXPECT_EQ(differingPixels(*convert(*bytePrescan, nullptr, false), *convert(*bytePrescan, nullptr, true), 1.0), 0);
  }
}

// What the geometry kinds and odd inputs come to.
TEST_F(ScanConversionTest, KindsAndInputsThatDoNotConvertFully) {
  {
    auto ring = std::make_unique<FrameGeometryCircular>(CoordinateSystem::Image);
    ring->setShortRadius(5);
    ring->setLongRadius(20);
    Log::Capture log;
    int status = -1;
    EXPECT_FALSE(convert(*prescanSet(std::move(ring)), &status));
    EXPECT_EQ(status, Algorithm::Error);
    EXPECT_TRUE(log.contains("Cannot perform scanconversion without geometric transform."));
  }
  {
    auto steered = std::make_unique<FrameGeometryConvexSteered>(CoordinateSystem::Image);
    steered->setOpeningAngle(25);
    steered->setShortRadius(15);
    steered->setLongRadius(50);
    steered->setSteeringAngle(10);
    Log::Capture log;
    const auto fan = convert(*prescanSet(std::move(steered)));
    ASSERT_TRUE(fan);
    EXPECT_EQ(fan->get(0)->mask(), nullptr);
    EXPECT_TRUE(log.contains("Failed to create FanMask: FanMask: FrameGeometry type not supported"));
  }
  {
    auto empty = ultrasoundSet({}, kinds()[0].make(), false);
    int status = -1;
    EXPECT_FALSE(convert(*empty, &status));
    EXPECT_EQ(status, Algorithm::Success);
  }
  {
    ScanConversion none(nullptr);
    none.compute();
    EXPECT_EQ(none.status(), Algorithm::IncompleteInput);
  }
}

// Which sets are accepted, and the direction taken without metadata: a set without
// UltrasoundMetadata counts as scan-converted and goes back to prescan.
TEST_F(ScanConversionTest, CompatibilityAndDirection) {
  auto fanGeometry = kinds()[1].make();
  fanGeometry->setImgDesc(ImageDescriptor(PixelType::Float, 120, 100));
  auto setWithoutPrescan = ultrasoundSet({}, fanGeometry->clone(), true);
  setWithoutPrescan->add(std::make_shared<SharedImage>(std::make_unique<TypedImage<float>>(120, 100)));
  {
    Log::Capture log;
    EXPECT_FALSE(ScanConversion::createCompatible(DataList({setWithoutPrescan.get()}), nullptr));
    ScanConversion algorithm(setWithoutPrescan.get());
    EXPECT_TRUE(log.contains("Input sweep does not have required metadata."));
  }

  ImageDescriptor fanLayout(PixelType::Float, 120, 100);
  fanLayout.setSpacing({0.5, 0.5, 1.0}, true);
  fanGeometry->setImgDesc(fanLayout);
  fanGeometry->setImgDescPrescan(ImageDescriptor(PixelType::Float, 32, 40));
  auto image = std::make_unique<TypedImage<float>>(fanLayout);
  image->fill(0.25f);
  std::vector<std::unique_ptr<MemImage>> frames;
  frames.push_back(std::move(image));
  auto noMetadata = ultrasoundSet(std::move(frames), std::move(fanGeometry), std::nullopt);
  EXPECT_TRUE(ScanConversion::createCompatible(DataList({noMetadata.get()}), nullptr));
  const auto prescan = convert(*noMetadata);
  ASSERT_TRUE(prescan);
  EXPECT_EQ(prescan->descriptor(0).width(), 32);
  EXPECT_EQ(prescan->descriptor(0).height(), 40);
  EXPECT_FALSE(scanConvertedFlag(*prescan));
  EXPECT_NEAR(pixel(*prescan, 16, 20), 0.25, 1e-6);
}

// One frame at a time: the frame's components say how; the result carries the new ones.
TEST_F(ScanConversionTest, ProcessImageOneFrame) {
  const auto set = prescanSet(kinds()[2].make());
  ScanConversion algorithm(set.get());
  DataComponentList components;
  components.add(set->components().get<FrameGeometryMetadata>()->clone());
  {
    Log::Capture log;
    const SequentialImageProcessor::Result none = algorithm.processImage(*set->get(0), components);
    EXPECT_FALSE(none.image);
    EXPECT_TRUE(none.components.empty());
    EXPECT_TRUE(log.contains("No ultrasound metadata found."));
  }
  components.add(set->components().get<UltrasoundMetadata>()->clone());
  const SequentialImageProcessor::Result result = algorithm.processImage(*set->get(0), components);
  ASSERT_TRUE(result.image);
  ASSERT_TRUE(result.components.get<UltrasoundMetadata>());
  EXPECT_TRUE(result.components.get<UltrasoundMetadata>()->scanConverted);
  const FrameGeometry* g = result.components.get<FrameGeometryMetadata>()->frameGeometry();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->imgDesc().width(), result.image->descriptor().width());
  EXPECT_TRUE(dynamic_cast<const FanMask*>(result.image->mask()));
}
