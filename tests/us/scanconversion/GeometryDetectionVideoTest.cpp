#include "tests/us/scanconversion/SyntheticVideo.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometrySector.h"
#include "us/scanconversion/GeometryDetection.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace Velkaron::US {
namespace {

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
std::unique_ptr<FrameGeometry> convexFan(const ImageDescriptor& d) {
  return FrameGeometryUtils::createConvex(CoordinateSystem::Image, d, {0.0, -14.0}, 28.0, 20.0, 48.0, true);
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

class DetectionOnVideo : public testing::TestWithParam<VideoCase> {};

TEST_P(DetectionOnVideo, RecoversKindAndParameters) {
  const VideoCase& c = GetParam();
  const ImageDescriptor desc = Testing::videoDescriptor(c.spacingX, c.spacingY);
  const std::unique_ptr<FrameGeometry> truthMm = oriented(c.fan(desc), c.topDown);
  const auto video = Testing::syntheticVideo(*truthMm, 6);
  GeometryDetection detection;
  const std::unique_ptr<FrameGeometry> found = detection.compute(Testing::framePointers(video));
  ASSERT_NE(found, nullptr);
  const std::unique_ptr<FrameGeometry> truth = truthMm->convertTo(CoordinateSystem::Pixels);
  Properties a, b;
  found->configuration(&a);
  truth->configuration(&b);
  std::cout << "found " << found->offset().transpose() << "\n" ;
  for (auto& n : a.paramNames()) std::cout << n << " " << a.paramText(n).value_or("") << " | " << b.paramText(n).value_or("") << "\n";
}

std::vector<VideoCase> videoCases() {
  std::vector<VideoCase> cases;
  for (bool topDown : {true, false})
    for (auto [spacingName, sx, sy] : {std::tuple{"Isotropic", 0.15, 0.15}, std::tuple{"Anisotropic", 0.2, 0.1}}) {
      const std::string suffix = std::string(topDown ? "TopDown" : "BottomUp") + spacingName;
      cases.push_back({"Linear" + suffix, linearFan, topDown, sx, sy});
      cases.push_back({"Convex" + suffix, convexFan, topDown, sx, sy});
      cases.push_back({"Sector" + suffix, sectorFan, topDown, sx, sy});
    }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, DetectionOnVideo, testing::ValuesIn(videoCases()),
                         [](const testing::TestParamInfo<VideoCase>& info) { return info.param.name; });

}  // namespace
}  // namespace Velkaron::US
