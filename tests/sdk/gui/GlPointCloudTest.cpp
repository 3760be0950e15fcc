/*
 * Renders point clouds in a 3D view, in an MPR view and through the display widget, and checks the
 * pixels where the points should land. A world position goes through projected() to a pixel, and
 * drawnWith() looks for the expected colour around it. Since projected() uses the view's current
 * state, a view has to be rendered before its pixels are looked up. The last test checks instead
 * that the display creates, updates and removes the drawing objects itself.
 */
#include "sdk/gui/GlPointCloud.h"

#include "sdk/core/Slice.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/ImageView3D.h"
#include "sdk/gui/ViewGroup.h"
#include "sdk/lib/PointCloud.h"
#include "tests/sdk/gui/RenderingGuiTestSupport.h"

#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace Velkaron::Testing {
namespace {

constexpr int kSize = 96;

/// The window pixel (column, row from the top) where the view's last render put `world`.
Eigen::Vector2i projected(const GlView& view, const Eigen::Vector3d& world) {
  const Eigen::Vector4d clip = view.viewState().modelViewProjectionMatrix() * world.homogeneous();
  const Eigen::Vector2d ndc = clip.head<2>() / clip.w();
  const GL::ViewState& state = view.viewState();
  // Maps -1..1 to the window and flips y, as rows count downwards. In a 96 x 96 view, (0, 0) gives
  // pixel (48, 48), while x = 1 gives column 96, one past the edge, which pixelColor() clamps.
  return {int(std::floor((ndc.x() + 1.0) * 0.5 * state.width())), int(std::floor((1.0 - ndc.y()) * 0.5 * state.height()))};
}

Eigen::Vector3d pixelColor(const QImage& image, const Eigen::Vector2i& at) {
  const QColor c = image.pixelColor(std::clamp(at.x(), 0, image.width() - 1), std::clamp(at.y(), 0, image.height() - 1));
  return {c.redF(), c.greenF(), c.blueF()};
}

/// Whether the 3 x 3 pixels around where `world` lands hold `rgb` (within 2/255).
bool drawnWith(const GlView& view, const QImage& image, const Eigen::Vector3d& world, const Eigen::Vector3d& rgb) {
  // The neighbours allow for a point being rasterised a pixel away from the rounded-down centre.
  const Eigen::Vector2i centre = projected(view, world);
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx)
      if ((pixelColor(image, centre + Eigen::Vector2i(dx, dy)) - rgb).cwiseAbs().maxCoeff() <= 2.0 / 255.0)
        return true;
  return false;
}

// Exactly black, with no tolerance, so this relies on a black background.
bool blank(const QImage& image, const Eigen::Vector2i& at) {
  return pixelColor(image, at).isZero();
}

class GlPointCloudTest : public RenderingGuiTest {};

TEST_F(GlPointCloudTest, PointsAppearInTheir3dPositionsAndColours) {
  ImageView3D view;
  view.resize(kSize, kSize);
  view.setSceneCenter(Eigen::Vector3d(5, 5, 0));
  view.setCameraDistance(60);
  view.render();
  // The camera's position is the translation column of its matrix. It is read after a render
  // because the normals below are built from it.
  const Eigen::Vector3d eye = view.cameraMatrix().col(3).head<3>();
  const std::vector<Eigen::Vector3d> points{{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {10, 10, 0}};
  const std::vector<Eigen::Vector3d> colors{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
  // Normals towards the camera, or away from it, light fully; the last point's normal is at
  // right angles to its line of sight: shaded, it keeps the ambient share.
  const std::vector<Eigen::Vector3d> normals{eye - points[0], eye - points[1], points[2] - eye,
                                             (eye - points[3]).cross(Eigen::Vector3d::UnitX())};
  PointCloud cloud(points, normals, colors);
  GlPointCloud drawn(cloud);
  view.addObject(&drawn);

  QImage image = view.render();
  for (size_t i = 0; i < points.size(); ++i)
    EXPECT_TRUE(drawnWith(view, image, points[i], colors[i])) << i;
  // The middle of the square, about 7 units from each corner point, stays empty.
  EXPECT_TRUE(blank(image, projected(view, Eigen::Vector3d(5, 5, 0))));

  drawn.setMaterialMode(GlPointCloud::ShadedPointColors);
  image = view.render();
  for (size_t i = 0; i < 3; ++i)
    EXPECT_TRUE(drawnWith(view, image, points[i], colors[i])) << i;
  // The normal is perpendicular to the line of sight, so only the ambient part remains: white
  // times 0.3.
  EXPECT_TRUE(drawnWith(view, image, points[3], Eigen::Vector3d::Constant(0.3)));

  drawn.setMaterialMode(GlPointCloud::UniformColor);
  drawn.setColor(Eigen::Vector3d(0, 1, 1));
  image = view.render();
  for (const Eigen::Vector3d& p : points)
    EXPECT_TRUE(drawnWith(view, image, p, Eigen::Vector3d(0, 1, 1)));

  // Colours given later (scores made colours) replace the cloud's; the placement moves them.
  drawn.setMaterialMode(GlPointCloud::PointColors);
  drawn.setColors(std::vector<Eigen::Vector3d>(4, Eigen::Vector3d(1, 0, 1)));
  Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
  // Moves the cloud by 3 along x, so the point at x = 10 is expected at 13 and the origin becomes
  // blank.
  shift(0, 3) = 3.0;
  drawn.setMatrix(shift);
  image = view.render();
  for (const Eigen::Vector3d& p : points)
    EXPECT_TRUE(drawnWith(view, image, p + Eigen::Vector3d(3, 0, 0), Eigen::Vector3d(1, 0, 1)));
  EXPECT_TRUE(blank(image, projected(view, points[0])));
  // One colour for four points is refused; the counts must match.
  EXPECT_THROW(drawn.setColors({Eigen::Vector3d(1, 0, 0)}), std::invalid_argument);
}

TEST_F(GlPointCloudTest, AnMprViewShowsOnlyThePointsNearItsPlane) {
  ImageView2D view(Slice::Axial);
  view.resize(kSize, kSize);
  // The slice reaches 20 each way and the points lie within 8 of its centre, so a missing point is
  // due to its distance from the plane, not to the view's edge.
  view.slice().setHalfExtents(20, 20);
  view.setMatrix(Slice::planePose(Slice::Axial));
  const std::vector<Eigen::Vector3d> points{{5, 0, 0}, {-5, -5, 0.8}, {0, 8, 3}, {-8, 5, -1.5}};
  PointCloud cloud(points, {}, std::vector<Eigen::Vector3d>(4, Eigen::Vector3d(0, 1, 0)));
  GlPointCloud drawn(cloud);
  view.addObject(&drawn);
  const QImage image = view.render();
  ASSERT_EQ(view.viewType(), GlView::MprView2D);
  EXPECT_TRUE(drawnWith(view, image, points[0], Eigen::Vector3d(0, 1, 0)));
  EXPECT_TRUE(drawnWith(view, image, points[1], Eigen::Vector3d(0, 1, 0)));
  // The plane is at z = 0. Points at 0 and 0.8 are drawn, those at 3 and -1.5 are not, so the
  // limit lies between 0.8 and 1.5 and holds on both sides.
  EXPECT_FALSE(drawnWith(view, image, points[2], Eigen::Vector3d(0, 1, 0)));
  EXPECT_FALSE(drawnWith(view, image, points[3], Eigen::Vector3d(0, 1, 0)));
}

TEST_F(GlPointCloudTest, TheDisplayDrawsPointCloudDataInItsViewGroups) {
  DisplayWidgetMulti display;
  display.resize(400, 300);
  ViewGroup* group = display.addViewGroup();
  PointCloud cloud({{0, 0, 0}, {30, 0, 0}, {0, 20, 10}});
  display.setData(DataList{&cloud});
  // The display makes the drawing objects itself, so they are found by type among the view's
  // objects; null means the view has none.
  auto drawnIn = [](const GlView& view) -> const GlPointCloud* {
    for (GlObject* object : view.objects())
      if (auto* drawn = dynamic_cast<const GlPointCloud*>(object))
        return drawn;
    return nullptr;
  };
  ImageView3D& view3D = *group->volumeViews().front();
  const GlPointCloud* drawn = drawnIn(view3D);
  ASSERT_NE(drawn, nullptr);
  EXPECT_EQ(drawn->size(), 3u);
  for (ImageView2D* mpr : group->mprViews())
    EXPECT_NE(drawnIn(*mpr), nullptr);
  // The 3D view looks at the cloud; a moved cloud moves its points.
  view3D.resize(kSize, kSize);
  QImage image = view3D.render();
  // The cloud was given no colours, so yellow is the drawing's default.
  EXPECT_TRUE(drawnWith(view3D, image, Eigen::Vector3d(30, 0, 0), Eigen::Vector3d(1, 1, 0)))
      << image.width() << "x" << image.height() << " at " << projected(view3D, Eigen::Vector3d(30, 0, 0)).transpose()
      << " centre " << view3D.sceneCenter().transpose() << " distance " << view3D.cameraDistance();
  Eigen::Matrix4d moved = Eigen::Matrix4d::Identity();
  moved(2, 3) = 4.0;
  cloud.setMatrix(moved);
  // The new matrix shows at once, without another setData() or render.
  EXPECT_EQ(drawn->matrix(), moved);

  display.setData(DataList{});
  // Searches the view again instead of using `drawn`, which the view no longer holds.
  EXPECT_EQ(drawnIn(view3D), nullptr);
  for (ImageView2D* mpr : group->mprViews())
    EXPECT_EQ(drawnIn(*mpr), nullptr);
}

}  // namespace
}  // namespace Velkaron::Testing
