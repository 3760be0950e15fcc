#include "tests/us/compounding/PluginShadersTest.h"
#include "tests/us/rawdata/RawDataTestSupport.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/gui/AlgorithmController.h"
#include "sdk/gui/Dialogs.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/OwningDataList.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/gui/GuiTest.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryConvexSteered.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/geometry/FrameGeometrySector.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/rawdata/RawDataAlgorithm.h"
#include "us/rawdata/RawDataComponent.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>

using namespace Velkaron;
using namespace Velkaron::US;
using namespace Velkaron::US::Testing;

namespace {

/// IQ data with envelope A and phase p varying along beams and depth, except that sample
/// (1, 0) is (3, 4) and sample (0, 0) is (0, 0).
double iqAmplitude(int x, int y) { return 0.5 + 0.1 * x + 0.05 * y; }
double iqPhase(int x, int y) { return -3.0 + 0.06 * x + 0.04 * y; }

std::unique_ptr<SharedImageSet> iqSet(int frames = 1) {
  auto set = std::make_unique<SharedImageSet>();
  set->setName("IQ");
  for (int f = 0; f < frames; ++f) {
    auto image = std::make_unique<TypedImage<float>>(kRawBeams, kRawSamples, 1, 2);
    image->setSpacing({0.4, rawSampleSpacing(), 1.0}, true);
    for (int y = 0; y < kRawSamples; ++y)
      for (int x = 0; x < kRawBeams; ++x) {
        image->at(x, y, 0, 0) = static_cast<float>(iqAmplitude(x, y) * std::cos(iqPhase(x, y)));
        image->at(x, y, 0, 1) = static_cast<float>(iqAmplitude(x, y) * std::sin(iqPhase(x, y)));
      }
    image->at(1, 0, 0, 0) = 3.0f, image->at(1, 0, 0, 1) = 4.0f;
    image->at(0, 0, 0, 0) = 0.0f, image->at(0, 0, 0, 1) = 0.0f;
    set->add(std::make_shared<SharedImage>(std::move(image)));
  }
  return set;
}

float floatPixel(const SharedImageSet& set, int x, int y, int frame = 0) {
  return static_cast<const TypedImage<float>&>(*set.mem(frame)).at(x, y);
}

/// Bilinear value of a prescan frame at prescan (u, v), clamped at the edges as a texture unit
/// samples it.
double prescanSample(const SharedImageSet& prescan, const Eigen::Vector2d& uv) {
  const ImageDescriptor desc = prescan.descriptor(0);
  const double x = std::clamp(uv.x() * desc.width() - 0.5, 0.0, desc.width() - 1.0);
  const double y = std::clamp(uv.y() * desc.height() - 0.5, 0.0, desc.height() - 1.0);
  const int x0 = std::min(static_cast<int>(x), desc.width() - 2);
  const int y0 = std::min(static_cast<int>(y), desc.height() - 2);
  const double fx = x - x0, fy = y - y0;
  return (1 - fx) * (1 - fy) * floatPixel(prescan, x0, y0) + fx * (1 - fy) * floatPixel(prescan, x0 + 1, y0) +
         (1 - fx) * fy * floatPixel(prescan, x0, y0 + 1) + fx * fy * floatPixel(prescan, x0 + 1, y0 + 1);
}

/// Checks that every fan pixel of `rendered` holds the prescan value at the (u, v) that the
/// geometry's transformPoint gives, within `tolerance`; pixels whose (u, v) lies within
/// `skip` of the prescan's first rows and columns (in prescan pixels) are left out.
void expectRenderedFromPrescan(const SharedImageSet& rendered, const SharedImageSet& prescan, double tolerance,
                               double skip = 0.0) {
  const auto g = geometryOf(rendered).convertTo(CoordinateSystem::Image);
  const ImageDescriptor desc = rendered.descriptor(0);
  const ImageDescriptor prescanDesc = prescan.descriptor(0);
  int inside = 0;
  for (int y = 0; y < desc.height(); ++y)
    for (int x = 0; x < desc.width(); ++x) {
      const Eigen::Vector2d uv =
        g->transformPoint(desc.pixelToImage(Eigen::Vector3d(x, y, 0)).head<2>(), FrameGeometry::FrameToPrescan);
      if (std::min({uv.x(), 1 - uv.x(), uv.y(), 1 - uv.y()}) < 1e-3)
        continue;
      if (uv.x() * prescanDesc.width() < skip && uv.y() * prescanDesc.height() < skip)
        continue;
      ++inside;
      ASSERT_NEAR(floatPixel(rendered, x, y), prescanSample(prescan, uv), tolerance) << x << ", " << y;
    }
  EXPECT_GT(inside, desc.width() * desc.height() / 8);
}

using RawDataAlgorithmTest = Velkaron::US::Testing::PluginShadersTest;

}  // namespace

// Log magnitude ln(max(1e-5, A)) and phase p at every IQ sample, among them (3, 4) and (0, 0);
// both join the component with types 4 and 5; rendered into B-mode space through the sector,
// each fan pixel holds the derived value that transformPoint maps it to (2e-3: the GPU's
// bilinear weights have 8 fractional bits; the pattern changes by at most 0.1 per sample;
// the fan pixels next to the two special samples are left out).
TEST_F(RawDataAlgorithmTest, IQImagesFromKnownEnvelope) {
  auto bmode = sectorScene();
  rawComponentOf(*bmode).addRawData(iqSet(2), RawDataComponent::IQ);
  RawDataAlgorithm algorithm(*bmode, nullptr);
  ASSERT_EQ(algorithm.iqSet(), rawComponentOf(*bmode).images[1].get());
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), Algorithm::Success);

  const RawDataComponent& component = rawComponentOf(*bmode);
  ASSERT_EQ(component.images.size(), 4u);
  EXPECT_EQ(component.types[2], RawDataComponent::IQLogMagnitude);
  EXPECT_EQ(component.types[3], RawDataComponent::IQPhase);
  const SharedImageSet& logMagnitude = *component.getImage("IQ Log Magnitude");
  const SharedImageSet& phase = *component.getImage("IQ Phase");
  for (const SharedImageSet* derived : {&logMagnitude, &phase}) {
    EXPECT_EQ(derived->size(), 2);
    EXPECT_EQ(derived->descriptor(0).channels(), 1);
    EXPECT_EQ(derived->descriptor(0).pixelType(), PixelType::Float);
    EXPECT_EQ(derived->modality(), Data::Modality::Ultrasound);
    EXPECT_GT(derived->properties().param<double>("window"), 0.0);
  }
  EXPECT_NEAR(floatPixel(logMagnitude, 1, 0), std::log(5.0), 1e-5);
  EXPECT_NEAR(floatPixel(phase, 1, 0), std::atan2(4.0, 3.0), 1e-5);
  EXPECT_NEAR(floatPixel(logMagnitude, 0, 0), std::log(1e-5), 1e-4);
  EXPECT_NEAR(floatPixel(phase, 0, 0), 0.0, 1e-6);
  for (int frame = 0; frame < 2; ++frame)
    for (int y = 0; y < kRawSamples; ++y)
      for (int x = (y == 0 ? 2 : 0); x < kRawBeams; ++x) {
        ASSERT_NEAR(floatPixel(logMagnitude, x, y, frame), std::log(iqAmplitude(x, y)), 1e-5) << x << ", " << y;
        ASSERT_NEAR(floatPixel(phase, x, y, frame), iqPhase(x, y), 1e-5) << x << ", " << y;
      }

  for (const SharedImageSet* derived : {&logMagnitude, &phase}) {
    SCOPED_TRACE(derived->name());
    const auto rendered = algorithm.convert(derived, false);
    ASSERT_TRUE(rendered);
    expectRenderedFromPrescan(*rendered, *derived, 2e-3, 3.0);
  }

  // Derived images present: a new algorithm starts with "convertIQ" off; turned on, two runs
  // add two pairs of the same names.
  RawDataAlgorithm again(*bmode, nullptr);
  EXPECT_FALSE(again.convertIQ.value());
  again.convertIQ = true;
  again.compute();
  again.compute();
  EXPECT_EQ(rawComponentOf(*bmode).images.size(), 8u);
  EXPECT_EQ(rawComponentOf(*bmode).getNames()[7], "IQ Phase");
}

// Names, sizes and pixel types of both conversions for the fan kinds; null for the kinds the
// scan conversion cannot invert here, and for a component with only an IQ set (no raw layout).
TEST_F(RawDataAlgorithmTest, ConvertTable) {
  struct ConvertCase {
    const char* name;
    std::function<std::unique_ptr<FrameGeometry>()> geometry;
    bool converts;
  };
  const std::vector<ConvertCase> cases = {
    {"sector", [] { return std::unique_ptr<FrameGeometry>(sectorInPixels()); }, true},
    {"convex",
     []() -> std::unique_ptr<FrameGeometry> {
       return FrameGeometryUtils::createConvex(CoordinateSystem::Pixels, bmodeFrameDescriptor(), {80, -10}, 50, 30, 120, true);
     },
     true},
    {"linear",
     []() -> std::unique_ptr<FrameGeometry> {
       return FrameGeometryUtils::createLinear(CoordinateSystem::Pixels, bmodeFrameDescriptor(), {80, 5}, 100, 100, 0, true);
     },
     false},
    {"steered convex",
     []() -> std::unique_ptr<FrameGeometry> {
       auto steered = std::make_unique<FrameGeometryConvexSteered>(CoordinateSystem::Pixels);
       steered->setImgDesc(bmodeFrameDescriptor());
       steered->setOffset({80, -10});
       steered->setOpeningAngle(50);
       steered->setSteeringAngle(10);
       return steered;
     },
     false},
  };
  for (const ConvertCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto bmode = bmodeSet(c.geometry());
    rawComponentOf(*bmode).addRawData(patternedRawSet<uint16_t>("Raw", 2, kRawBeams, kRawSamples), RawDataComponent::Raw);
    RawDataAlgorithm algorithm(*bmode, nullptr);
    const SharedImageSet* raw = algorithm.rawSets().front();
    const auto rendered = algorithm.convert(raw, false);
    const auto inRaw = algorithm.convert(bmode.get(), true);
    if (!c.converts) {
      EXPECT_EQ(rendered, nullptr);
      EXPECT_EQ(inRaw, nullptr);
      continue;
    }
    ASSERT_TRUE(rendered && inRaw);
    EXPECT_EQ(rendered->name(), "Raw Ren.");
    EXPECT_EQ(rendered->size(), 2);
    EXPECT_EQ(rendered->descriptor(0).width(), 160);
    EXPECT_EQ(rendered->descriptor(0).height(), 120);
    EXPECT_EQ(rendered->descriptor(0).pixelType(), PixelType::UShort);
    EXPECT_EQ(inRaw->name(), "B-mode Raw");
    EXPECT_EQ(inRaw->descriptor(0).width(), kRawBeams);
    EXPECT_EQ(inRaw->descriptor(0).height(), kRawSamples);
    EXPECT_EQ(inRaw->descriptor(0).pixelType(), PixelType::Float);
    EXPECT_EQ(inRaw->modality(), Data::Modality::Ultrasound);
  }

  auto iqOnly = bmodeSet(sectorInPixels());
  rawComponentOf(*iqOnly).addRawData(iqSet(), RawDataComponent::IQ);
  RawDataAlgorithm algorithm(*iqOnly, nullptr);
  EXPECT_EQ(algorithm.convert(iqOnly.get(), true), nullptr);
  EXPECT_EQ(algorithm.convert(nullptr, false), nullptr);
  const Eigen::Vector3d point(1, 2, 0);
  EXPECT_EQ(algorithm.convert(point, true), point);
}

// A B-mode point maps to the raw position whose prescan pixel is the one the geometry's
// transformPoint gives; a raw set with a pose gets the point in its own frame; toRaw false
// leaves every point as it is.
TEST_F(RawDataAlgorithmTest, PointConversionFollowsTransformPoint) {
  auto bmode = sectorScene();
  RawDataAlgorithm algorithm(*bmode, nullptr);
  const auto g = geometryOf(*bmode).convertTo(CoordinateSystem::Image);
  const ImageDescriptor rawDesc = algorithm.rawSets().front()->descriptor(0);
  for (const Eigen::Vector3d& point : {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(-5, 8, 0), Eigen::Vector3d(7.5, 12, 0)}) {
    const Eigen::Vector2d uv = g->transformPoint(point.head<2>(), FrameGeometry::FrameToPrescan);
    const Eigen::Vector3d rawPixel = rawDesc.imageToPixel(algorithm.convert(point, true));
    EXPECT_NEAR(rawPixel.x(), uv.x() * kRawBeams - 0.5, 1e-9);
    EXPECT_NEAR(rawPixel.y(), uv.y() * kRawSamples - 0.5, 1e-9);
    EXPECT_EQ(algorithm.convert(point, false), point);
  }
  const Eigen::Vector3d point(-5, 8, 0);
  const Eigen::Vector3d unposed = algorithm.convert(point, true);
  algorithm.rawSets().front()->setMatrixToWorld(Velkaron::Test::translationMatrix(10, -20, 3), 0);
  EXPECT_TRUE(algorithm.convert(point, true).isApprox(unposed - Eigen::Vector3d(10, -20, 3), 1e-12));
}

// The top centre of the frame, the middle of "dicomRoi", and "UltrasoundReferencePixel"
// within the region.
TEST_F(RawDataAlgorithmTest, ReferencePixel) {
  struct ReferenceCase {
    const char* name;
    std::vector<int> roi;
    std::vector<int> reference;
    Eigen::Vector3d expected;
  };
  const std::vector<ReferenceCase> cases = {
    {"no region", {}, {}, {0.05, -23.95, 0}},
    {"region", {100, 50, 300, 400}, {}, {-11.95, -18.95, 0}},
    {"reference pixel", {100, 50, 300, 400}, {10, 20}, {-20.95, -16.95, 0}},
  };
  for (const ReferenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = std::make_unique<SharedImageSet>();
    auto image = std::make_unique<TypedImage<uint8_t>>(640, 480);
    image->setSpacing({0.1, 0.1, 1.0}, true);
    set->add(std::make_shared<SharedImage>(std::move(image)));
    set->components().add(std::make_unique<RawDataComponent>());
    if (!c.roi.empty())
      set->properties().setParam("dicomRoi", c.roi);
    if (!c.reference.empty())
      set->properties().setParam("UltrasoundReferencePixel", c.reference);
    EXPECT_TRUE(RawDataAlgorithm(*set, nullptr).referencePixel().isApprox(c.expected, 1e-9));
  }
}

// "extractRaw" by index, counted after the IQ images are added; bad indices and a missing
// label map fail with their log line and add nothing.
TEST_F(RawDataAlgorithmTest, ExtractRawAndSegmentationOutputs) {
  struct ExtractCase {
    int index;
    const char* expectedName;  // null: no output
    int expectedStatus;
  };
  const std::vector<ExtractCase> cases = {
    {-1, nullptr, Algorithm::Success}, {0, "B-mode Raw", Algorithm::Success}, {2, "IQ", Algorithm::Success},
    {4, "IQ Phase", Algorithm::Success}, {5, nullptr, Algorithm::Error},     {-2, nullptr, Algorithm::Error},
  };
  for (const ExtractCase& c : cases) {
    SCOPED_TRACE(c.index);
    auto bmode = sectorScene();
    rawComponentOf(*bmode).addRawData(iqSet(), RawDataComponent::IQ);
    RawDataAlgorithm algorithm(*bmode, nullptr);
    algorithm.extractRaw = c.index;
    Log::Capture capture;
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), c.expectedStatus);
    OwningDataList out = algorithm.takeOutput();
    if (!c.expectedName) {
      EXPECT_TRUE(out.empty());
      if (c.index != -1) {
        EXPECT_EQ(capture.count(4, "RawDataAlgorithm", fmt::format("Index {} out of bounds.", c.index)), 1u);
      }
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.extractFirstImage()->name(), c.expectedName);
  }

  auto bmode = sectorScene();
  RawDataAlgorithm noLabels(*bmode, nullptr);
  noLabels.convertSegmentation = true;
  Log::Capture capture;
  noLabels.compute();
  EXPECT_EQ(noLabels.status(), Algorithm::Error);
  EXPECT_EQ(capture.count(4, "RawDataAlgorithm", "No label map to convert."), 1u);
  EXPECT_TRUE(noLabels.takeOutput().empty());

  auto labels = patternedRawSet<uint8_t>("Labels", 1, 160, 120);
  labels->setModality(Data::Modality::Label);
  for (auto& frame : {labels.get()})
    static_cast<TypedImage<uint8_t>&>(*frame->mem(0)).setSpacing({0.3, 0.3, 1.0}, true);
  RawDataAlgorithm withLabels(*bmode, labels.get());
  withLabels.convertSegmentation = true;
  withLabels.compute();
  EXPECT_EQ(withLabels.status(), Algorithm::Success);
  OwningDataList out = withLabels.takeOutput();
  ASSERT_EQ(out.size(), 1u);
  const auto converted = out.extractFirstImage();
  EXPECT_EQ(converted->name(), "Labels Raw");
  EXPECT_EQ(converted->modality(), Data::Modality::Label);
  EXPECT_EQ(converted->descriptor(0).width(), kRawBeams);
}

// The first 2-channel float set is the IQ set; the others, later 2-channel ones included, are
// raw sets. createCompatible wants an ultrasound set with the component and a label map of its
// frame count and size.
TEST_F(RawDataAlgorithmTest, SetRolesAndCompatibility) {
  auto bmode = bmodeSet(sectorInPixels(), 3);
  RawDataComponent& component = rawComponentOf(*bmode);
  component.addRawData(patternedRawSet<uint16_t>("A", 1, 4, 4), RawDataComponent::Raw);
  component.addRawData(patternedRawSet<float>("B", 1, 4, 4, 2), RawDataComponent::IQ);
  component.addRawData(patternedRawSet<float>("C", 1, 4, 4, 2), RawDataComponent::IQ);
  RawDataAlgorithm algorithm(*bmode, nullptr);
  EXPECT_EQ(algorithm.iqSet(), component.images[1].get());
  EXPECT_EQ(algorithm.rawSets(), (std::vector<SharedImageSet*>{component.images[0].get(), component.images[2].get()}));
  EXPECT_EQ(algorithm.rawComponent(), &component);

  auto labels = patternedRawSet<uint8_t>("Labels", 3, 160, 120);
  labels->setModality(Data::Modality::Label);
  for (int k = 0; k < 3; ++k)
    static_cast<TypedImage<uint8_t>&>(*labels->mem(k)).setSpacing({0.3, 0.3, 1.0}, true);
  auto shortLabels = patternedRawSet<uint8_t>("Labels", 2, 160, 120);
  shortLabels->setModality(Data::Modality::Label);
  auto plain = bmodeSet(sectorInPixels());
  plain->components().clear();

  struct CompatibilityCase {
    const char* name;
    std::vector<Data*> items;
    bool compatible;
  };
  const std::vector<CompatibilityCase> cases = {
    {"B-mode alone", {bmode.get()}, true},
    {"with its label map", {bmode.get(), labels.get()}, true},
    {"label map of other frame count", {bmode.get(), shortLabels.get()}, false},
    {"no raw data", {plain.get()}, false},
    {"nothing", {}, false},
  };
  for (const CompatibilityCase& c : cases) {
    SCOPED_TRACE(c.name);
    DataList list;
    for (Data* item : c.items)
      list.add(item);
    Algorithm* made = nullptr;
    EXPECT_EQ(RawDataAlgorithm::createCompatible(list, &made), c.compatible);
    std::unique_ptr<Algorithm> owned(made);
    if (c.compatible && c.items.size() == 2) {
      EXPECT_EQ(static_cast<RawDataAlgorithm*>(made)->labelMap(), labels.get());
    }
  }
}

namespace {

/// The B-mode frame the raw set of a sector scene gives when its fan sits at `offset`.
std::shared_ptr<SharedImage> renderedBmodeFrame(const Eigen::Vector2d& offset) {
  auto truth = sectorScene(offset);
  RawDataAlgorithm renderer(*truth, nullptr);
  auto rendered = renderer.convert(renderer.rawSets().front(), false);
  return rendered ? rendered->shared(0) : nullptr;
}

/// A sector scene at kSectorOffset whose B-mode frame was rendered with the fan at `offset`.
std::unique_ptr<SharedImageSet> misalignedScene(const Eigen::Vector2d& trueOffset) {
  auto scene = sectorScene();
  scene->replace(0, renderedBmodeFrame(trueOffset));
  return scene;
}

double meanAbsoluteDifference(const SharedImageSet& a, const SharedImageSet& b) {
  const ImageDescriptor desc = a.descriptor(0);
  double sum = 0;
  int count = 0;
  for (int y = 0; y < desc.height(); ++y)
    for (int x = 0; x < desc.width(); ++x) {
      const double va = floatPixel(a, x, y), vb = floatPixel(b, x, y);
      if (std::isfinite(va) && std::isfinite(vb))
        sum += std::abs(va - vb), ++count;
    }
  return count > 0 ? sum / count : 1e9;
}

}  // namespace

// A B-mode frame rendered with the fan moved by (3, -4) pixels is fitted back: the B-mode and
// raw geometries move to within 0.25 pixel of the true offset, the raw set rendered with them
// matches the frame, one log line counts both sets, and the result table holds the row.
TEST_F(RawDataAlgorithmTest, OffsetFitRecoversAMovedFan) {
  const Eigen::Vector2d trueOffset = kSectorOffset + Eigen::Vector2d(3, -4);
  auto bmode = misalignedScene(trueOffset);
  bmode->properties().setParam("filename", std::string("sweep.vkf"));
  const std::string table = (std::filesystem::temp_directory_path() / "raw-offset-fit.csv").string();
  RawDataAlgorithm algorithm(*bmode, nullptr);
  algorithm.fitGeometry = true;
  algorithm.resultFilename = table;
  Log::Capture capture;
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), Algorithm::Success);

  const SharedImageSet& raw = *algorithm.rawSets().front();
  for (const SharedImageSet* set : {static_cast<const SharedImageSet*>(bmode.get()), &raw})
    EXPECT_LT((geometryOf(*set).offset() - trueOffset).norm(), 0.25) << geometryOf(*set).offset().transpose();
  const auto refitted = algorithm.convert(&raw, false);
  ASSERT_TRUE(refitted);
  SharedImageSet fixed;
  fixed.add(bmode->shared(0));
  EXPECT_LT(meanAbsoluteDifference(*refitted, fixed), 0.01);
  ASSERT_EQ(capture.count(2, "RawDataAlgorithm", "Updated frame geometry on 2 images with pixel shift "), 1u);
  Eigen::Vector2d loggedChange;
  for (const Log::Entry& entry : capture.entries())
    if (entry.message.starts_with("Updated"))
      std::istringstream(entry.message.substr(entry.message.rfind("shift ") + 6)) >> loggedChange.x() >> loggedChange.y();
  EXPECT_LT((loggedChange - Eigen::Vector2d(3, -4)).norm(), 0.25) << loggedChange.transpose();

  OwningDataList out = algorithm.takeOutput();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.extractFirstImage()->name(), "Raw Ren.");
  const std::string text = Velkaron::Test::readTextFile(table);
  std::filesystem::remove(table);
  EXPECT_EQ(text.substr(0, text.find('\n')), "File;MTX;MTY;SM-Init;SM-Opt");
  std::istringstream row(text.substr(text.find('\n') + 1));
  std::string file;
  std::getline(row, file, ';');
  EXPECT_EQ(file, "sweep.vkf");
  double mtx = 0, mty = 0, initial = 0, optimal = 0;
  char separator = 0;
  row >> mtx >> separator >> mty >> separator >> initial >> separator >> optimal;
  EXPECT_NEAR(mtx, -3, 0.25);
  EXPECT_NEAR(mty, 4, 0.25);
  EXPECT_GT(optimal, initial);
}

// A sub-pixel shift moves nothing but is still written to the table; a B-mode geometry in
// millimetres and a raw geometry at another offset keep theirs (the next pixel geometry
// becomes the reference); a failed registration (a flat B-mode frame) moves nothing; and
// without a rendered raw image (a linear fan, or only an IQ set) the fit ends with status 1.
TEST_F(RawDataAlgorithmTest, OffsetFitSkipsAndFailures) {
  const std::string table = (std::filesystem::temp_directory_path() / "raw-offset-fit-small.csv").string();
  {
    SCOPED_TRACE("sub-pixel");
    auto bmode = misalignedScene(kSectorOffset + Eigen::Vector2d(0.5, -0.4));
    RawDataAlgorithm algorithm(*bmode, nullptr);
    algorithm.fitGeometry = true;
    algorithm.resultFilename = table;
    Log::Capture capture;
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), Algorithm::Success);
    EXPECT_EQ(geometryOf(*bmode).offset(), kSectorOffset);
    EXPECT_EQ(capture.count(-1, "RawDataAlgorithm", "Updated"), 0u);
    const std::string text = Velkaron::Test::readTextFile(table);
    std::istringstream row(text.substr(text.find(';', text.find('\n')) + 1));
    double mtx = 0, mty = 0;
    char separator = 0;
    row >> mtx >> separator >> mty;
    EXPECT_NEAR(mtx, -0.5, 0.25);
    EXPECT_NEAR(mty, 0.4, 0.25);
    std::filesystem::remove(table);
  }
  {
    SCOPED_TRACE("skipped geometries");
    const Eigen::Vector2d trueOffset = kSectorOffset + Eigen::Vector2d(3, -4);
    auto bmode = misalignedScene(trueOffset);
    auto* metadata = bmode->components().get<FrameGeometryMetadata>();
    metadata->setFrameGeometry(metadata->frameGeometry()->convertTo(CoordinateSystem::Image));
    const Eigen::Vector2d bmodeOffsetInMm = geometryOf(*bmode).offset();
    const Eigen::Vector2d otherOffset = kSectorOffset + Eigen::Vector2d(1, 1);
    rawComponentOf(*bmode).addRawData(rawPrescanSet("Other", sectorInPixels(otherOffset)), RawDataComponent::Raw);
    RawDataAlgorithm algorithm(*bmode, nullptr);
    algorithm.fitGeometry = true;
    Log::Capture capture;
    algorithm.compute();
    EXPECT_EQ(geometryOf(*bmode).offset(), bmodeOffsetInMm);
    EXPECT_LT((geometryOf(*algorithm.rawSets()[0]).offset() - trueOffset).norm(), 0.25);
    EXPECT_EQ(geometryOf(*algorithm.rawSets()[1]).offset(), otherOffset);
    EXPECT_EQ(capture.count(2, "RawDataAlgorithm", "Updated frame geometry on 1 images"), 1u);
    EXPECT_TRUE(algorithm.takeOutput().empty());
  }
  {
    SCOPED_TRACE("failed registration");
    auto bmode = sectorScene();
    RawDataAlgorithm algorithm(*bmode, nullptr);
    algorithm.fitGeometry = true;
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), Algorithm::Success);
    EXPECT_EQ(geometryOf(*bmode).offset(), kSectorOffset);
    EXPECT_EQ(geometryOf(*algorithm.rawSets()[0]).offset(), kSectorOffset);
  }
  auto linear = bmodeSet(
    FrameGeometryUtils::createLinear(CoordinateSystem::Pixels, bmodeFrameDescriptor(), {80, 5}, 100, 100, 0, true));
  rawComponentOf(*linear).addRawData(rawPrescanSet("Raw", nullptr), RawDataComponent::Raw);
  auto iqOnly = bmodeSet(sectorInPixels());
  rawComponentOf(*iqOnly).addRawData(iqSet(), RawDataComponent::IQ);
  for (SharedImageSet* set : {linear.get(), iqOnly.get()}) {
    RawDataAlgorithm algorithm(*set, nullptr);
    algorithm.fitGeometry = true;
    algorithm.extractRaw = 1;
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), Algorithm::Error);
    EXPECT_TRUE(algorithm.takeOutput().empty());
  }
}

namespace {

/// While it lives, no file of the process may grow beyond 0 bytes (writes fail with EFBIG, as
/// on a full disk): files can still be made, so a target's folder passes the gate's check.
class NoFileMayGrow {
public:
  NoFileMayGrow() {
    ::getrlimit(RLIMIT_FSIZE, &m_before);
    m_handler = std::signal(SIGXFSZ, SIG_IGN);  // else the first such write kills the process
    rlimit none = m_before;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  ~NoFileMayGrow() {
    ::setrlimit(RLIMIT_FSIZE, &m_before);
    std::signal(SIGXFSZ, m_handler);
  }
  NoFileMayGrow(const NoFileMayGrow&) = delete;
  NoFileMayGrow& operator=(const NoFileMayGrow&) = delete;

private:
  rlimit m_before{};
  void (*m_handler)(int) = nullptr;
};

}  // namespace

// A fit table the run was asked for that cannot be written (a full disk), or that would hold no
// fit (the registration fails on a flat B-mode frame), fails the run: run as a panel's Compute
// runs it (through the gate), it ends with status 1 and a warning naming the table, hands out
// nothing, moves no geometry and leaves the earlier table and its folder as they were, so that
// the earlier table does not pass for this run's.
TEST_F(RawDataAlgorithmTest, AFitTableThatCannotBeWrittenFailsThePanelsRun) {
  Velkaron::Testing::ensureQApplication();
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "raw-offset-fit-unwritable";
  const std::string table = (folder / "fit.csv").string();
  const struct {
    const char* name;
    bool diskFull;
    bool flatBmodeFrame;  // else the raw image rendered 3 and -4 pixels off
    std::string warning;
  } cases[] = {
    {"full disk", true, false, "Cannot write the fit result to " + table},
    {"failed registration", false, true,
     "The registration of the rendered raw image failed; no fit result is written to " + table},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    Velkaron::Test::writeTextFile(table, "the earlier table\n");
    auto bmode = c.flatBmodeFrame ? sectorScene() : misalignedScene(kSectorOffset + Eigen::Vector2d(3, -4));
    RawDataAlgorithm algorithm(*bmode, nullptr);
    algorithm.fitGeometry = true;
    algorithm.resultFilename = table;
    AlgorithmController panel(&algorithm);
    Dialogs::ScopedResponder answers([](const Dialogs::Request&) { return std::nullopt; });
    Log::Capture log;
    int status = Algorithm::Success;
    {
      std::optional<NoFileMayGrow> full;
      if (c.diskFull)
        full.emplace();
      status = panel.runAlgorithm();
    }
    EXPECT_EQ(status, Algorithm::Error);
    EXPECT_EQ(log.count(4, "RawDataAlgorithm", c.warning), 1u);
    ASSERT_EQ(answers.requests().size(), 1u);
    EXPECT_EQ(answers.requests()[0].kind, Dialogs::Kind::Warning);
    EXPECT_TRUE(algorithm.takeOutput().empty());
    EXPECT_EQ(geometryOf(*bmode).offset(), kSectorOffset);
    EXPECT_EQ(geometryOf(*algorithm.rawSets().front()).offset(), kSectorOffset);
    EXPECT_EQ(Velkaron::Test::readTextFile(table), "the earlier table\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
  }
  std::filesystem::remove_all(folder);
}
