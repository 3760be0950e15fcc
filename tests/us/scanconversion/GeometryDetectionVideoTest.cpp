#include "tests/us/scanconversion/SyntheticVideo.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometrySector.h"
#include "us/scanconversion/GeometryDetection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <tuple>
#include <string>

namespace Velkaron::US {
namespace GeometryDetectionVideoTestFile {

// One synthetic video: a fan drawn in millimetres (48 x 36 mm frames, origin at the centre,
// y down), its orientation and the frames' spacing.
struct VideoCase {
  std::string name;
  std::function<std::unique_ptr<FrameGeometry>(const ImageDescriptor&)> fan;
  bool topDown;
  double spacingX, spacingY;
};

std::unique_ptr<FrameGeometry> linearFan(const ImageDescriptor& d) {
  return FrameGeometryUtils::createLinear(CoordinateSystem::Image, d, {0.0, -14.0}, 30.0, 28.0, 0.0, true);
}
std::unique_ptr<FrameGeometry> sectorFan(const ImageDescriptor& d) {
  return FrameGeometryUtils::createSector(CoordinateSystem::Image, d, {0.0, -15.0}, 35.0, 8.0, 32.0, 1.0, true);
}

// The same fan upside down: apex below, offset row mirrored about the image centre.
std::unique_ptr<FrameGeometry> oriented(std::unique_ptr<FrameGeometry> g, bool topDown) {
  if (!topDown) {
    g->setTopDown(false);
    g->setOffset(Eigen::Vector2d(g->offset().x(), -g->offset().y()));
  }
  return g;
}

void PrintTo(const VideoCase& c, std::ostream* os) {
  *os << c.name;
}

class DetectionOnVideo : public testing::TestWithParam<VideoCase> {};

// Tolerances, in the input frames' pixels: offsets 1.5 pixels, lengths 2.5 % (at least two
// pixels), opening angles 0.5 degrees, the sector's bottom curvature 0.05. A linear fan is
// compared by the rectangle it covers: top-down and bottom-up rectangles are the same pixels,
// and a linear geometry of the first orientation always wins.
void expectRecovered(const FrameGeometry& found, const FrameGeometry& truth) {
  auto near = [](double a, double b) { return std::abs(a - b) <= std::max(2.0, 0.025 * std::abs(b)); };
  EXPECT_EQ(found.coordinateSystem(), CoordinateSystem::Pixels);
  EXPECT_TRUE(found.imgDesc() == truth.imgDesc()) << "the geometry refers to the input frames";
  if (truth.isLinear()) {
    ASSERT_TRUE(found.isLinear());
    const Geometry::AlignedBox a = found.bounds(), b = truth.bounds();
    EXPECT_LE((a.min() - b.min()).head<2>().cwiseAbs().maxCoeff(), 1.5) << a.min().transpose() << " / " << b.min().transpose();
    EXPECT_LE((a.max() - b.max()).head<2>().cwiseAbs().maxCoeff(), 1.5) << a.max().transpose() << " / " << b.max().transpose();
    return;
  }
  EXPECT_EQ(found.isTopDown(), truth.isTopDown());
  EXPECT_LE((found.offset() - truth.offset()).cwiseAbs().maxCoeff(), 1.5)
    << found.offset().transpose() << " / " << truth.offset().transpose();
  if (truth.isConvex()) {
    ASSERT_TRUE(found.isConvex());
    const auto& f = *found.asConvex();
    const auto& t = *truth.asConvex();
    EXPECT_NEAR(f.openingAngle(), t.openingAngle(), 0.5);
    EXPECT_PRED2(near, f.shortRadius(), t.shortRadius());
    EXPECT_PRED2(near, f.longRadius(), t.longRadius());
  } else {
    ASSERT_TRUE(found.isSector());
    const auto& f = *found.asSector();
    const auto& t = *truth.asSector();
    EXPECT_NEAR(f.openingAngle(), t.openingAngle(), 0.5);
    EXPECT_PRED2(near, f.shortRadius(), t.shortRadius());
    EXPECT_PRED2(near, f.longRadius(), t.longRadius());
    EXPECT_NEAR(f.bottomCurvature(), t.bottomCurvature(), 0.05);
  }
}

TEST_P(DetectionOnVideo, RecoversTheFan) {
  const VideoCase& c = GetParam();
  const ImageDescriptor desc = Testing::videoDescriptor(c.spacingX, c.spacingY);
  const std::unique_ptr<FrameGeometry> truthMm = oriented(c.fan(desc), c.topDown);
  const auto video = Testing::syntheticVideo(*truthMm, 6);
  GeometryDetection detection;
  const std::unique_ptr<FrameGeometry> found = detection.compute(Testing::framePointers(video));
  ASSERT_NE(found, nullptr);
  expectRecovered(*found, *truthMm->convertTo(CoordinateSystem::Pixels));
  // The content box, too, is in the input pixels: the box of the pixels drawn inside the fan.
  Eigen::Vector2i drawnMin(desc.width(), desc.height()), drawnMax(0, 0);
  for (int y = 0; y < desc.height(); ++y)
    for (int x = 0; x < desc.width(); ++x)
      if (truthMm->contains(desc.pixelToImage(Eigen::Vector3d(x, y, 0)).head<2>())) {
        drawnMin = drawnMin.cwiseMin(Eigen::Vector2i(x, y));
        drawnMax = drawnMax.cwiseMax(Eigen::Vector2i(x + 1, y + 1));
      }
  const auto [boxMin, boxMax] = detection.boundingBox();
  EXPECT_LE((boxMin - drawnMin).cwiseAbs().maxCoeff(), 1) << boxMin.transpose() << " / " << drawnMin.transpose();
  EXPECT_LE((boxMax - drawnMax).cwiseAbs().maxCoeff(), 1) << boxMax.transpose() << " / " << drawnMax.transpose();
}

std::vector<VideoCase> videoCases() {
  std::vector<VideoCase> cases;
  for (bool topDown : {true, false})
    for (auto [spacingName, sx, sy] : {std::tuple{"Isotropic", 0.15, 0.15}, std::tuple{"Anisotropic", 0.2, 0.1}}) {
      const std::string suffix = std::string(topDown ? "TopDown" : "BottomUp") + spacingName;
      cases.push_back({"Linear" + suffix, linearFan, topDown, sx, sy});
      cases.push_back({"Convex" + suffix, Testing::convexVideoFan, topDown, sx, sy});
      cases.push_back({"Sector" + suffix, sectorFan, topDown, sx, sy});
    }
  return cases;
}

TEST(DetectionOnVideoDebugImage, ABottomUpWinnerKeepsTheMirroredPassDrawing) {
  const ImageDescriptor desc = Testing::videoDescriptor(0.15, 0.15);
  const std::unique_ptr<FrameGeometry> truth = oriented(Testing::convexVideoFan(desc), false);
  const auto video = Testing::syntheticVideo(*truth, 6);
  GeometryDetection detection;
  detection.enableDebugImage = true;
  const std::unique_ptr<FrameGeometry> found = detection.compute(Testing::framePointers(video));
  ASSERT_NE(found, nullptr);
  ASSERT_FALSE(found->isTopDown());
  const auto debug = detection.debugImage();
  ASSERT_NE(debug, nullptr);
  // The kept top points (green) lie at the fan's narrow end: below the middle in the frames,
  // above it in the mirrored pass whose drawing is kept.
  int above = 0, below = 0;
  for (int y = 0; y < debug->height(); ++y)
    for (int x = 0; x < debug->width(); ++x)
      if (debug->at(x, y, 0, 0) == 0 && debug->at(x, y, 0, 1) == 255 && debug->at(x, y, 0, 2) == 0)
        ++(y < debug->height() / 2 ? above : below);
  EXPECT_GT(above, 0);
  EXPECT_EQ(below, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, DetectionOnVideo, testing::ValuesIn(videoCases()),
                         [](const testing::TestParamInfo<VideoCase>& info) { return info.param.name; });

}  // namespace GeometryDetectionVideoTestFile
}  // namespace Velkaron::US
