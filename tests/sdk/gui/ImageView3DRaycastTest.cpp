#include "sdk/gl/DisplayOptions3d.h"
#include "sdk/gui/ImageView3D.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/sdk/gui/RenderingGuiTestSupport.h"

#include <Eigen/Geometry>

#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <ostream>
#include <string>

namespace Velkaron::Testing {
namespace {

constexpr double kRaycastPi = 3.14159265358979323846;

/// A 12 x 10 x 8 volume of anisotropic voxels (1.5, 1, 2 mm) holding a smooth ramp along all
/// three axes, turned about z and moved off the origin, so that a wrong pose, spacing,
/// axis order or flipped picture shows.
std::unique_ptr<SharedImageSet> rampVolumeForRaycast() {
  auto image = std::make_unique<TypedImage<unsigned char>>(12, 10, 8);
  for (int z = 0; z < 8; ++z)
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 12; ++x)
        image->at(x, y, z) = static_cast<unsigned char>(10 + 8 * x + 7 * y + 10 * z);
  image->setSpacing(Eigen::Vector3d(1.5, 1.0, 2.0), true);
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::move(image)));
  Eigen::Affine3d pose(Eigen::Translation3d(3, -2, 1) * Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ()));
  set->setMatrixToWorld(pose.matrix());
  return set;
}

/// The volume's value at a continuous pixel position (voxel centres at integers), trilinear
/// and clamped to the edge voxels as a texture would be.
double trilinearRampValue(const TypedImage<unsigned char>& image, const Eigen::Vector3d& pixel) {
  const int dims[3] = {image.width(), image.height(), image.slices()};
  int lower[3];
  double fraction[3];
  for (int axis = 0; axis < 3; ++axis) {
    const double p = std::clamp(pixel[axis], 0.0, double(dims[axis] - 1));
    lower[axis] = std::min(int(std::floor(p)), dims[axis] - 2);
    fraction[axis] = p - lower[axis];
  }
  double value = 0;
  for (int corner = 0; corner < 8; ++corner) {
    double weight = 1;
    int index[3];
    for (int axis = 0; axis < 3; ++axis) {
      const bool upper = (corner >> axis) & 1;
      index[axis] = lower[axis] + (upper ? 1 : 0);
      weight *= upper ? fraction[axis] : 1 - fraction[axis];
    }
    value += weight * image.at(index[0], index[1], index[2]);
  }
  return value;
}

struct TracedRaycastPixel {
  Eigen::Vector3d color = Eigen::Vector3d::Zero();
  /// Length of the ray inside the volume, in units of the view's step (half a texel of the
  /// volume's largest dimension).
  double viewSteps = 0;
};

/// Colour of one view pixel traced on the CPU: the ray through the pixel centre from the
/// camera, sampled in fine steps (an eighth of the view's step), each sample windowed to c,
/// looked up in the transfer function, its opacity scaled to the step length and composited
/// front to back over a black background.
TracedRaycastPixel cpuRaycastPixel(const ImageView3D& view, const SharedImageSet& volume, int px, int py, int width,
                                   int height) {
  const auto& image = static_cast<const TypedImage<unsigned char>&>(*volume.get(-1)->mem());
  const auto& options = *volume.components().get<DisplayOptions3d>();
  const Eigen::Vector3d eye = view.cameraPosition();
  const Eigen::Vector3d back = (eye - view.sceneCenter()).normalized();
  const Eigen::Vector3d right = Eigen::Vector3d::UnitZ().cross(back).normalized();
  const Eigen::Vector3d up = back.cross(right);
  const double tanHalf = std::tan(view.fieldOfView() * kRaycastPi / 360.0);
  const double ndcX = (px + 0.5) / width * 2 - 1;
  const double ndcY = 1 - (py + 0.5) / height * 2;
  const Eigen::Vector3d direction =
      (-back + ndcX * tanHalf * double(width) / height * right + ndcY * tanHalf * up).normalized();

  // Into pixel coordinates: image = (pixel - (dims - 1) / 2) * spacing.
  const Eigen::Matrix4d worldToImage = volume.matrix(-1).inverse();
  const Eigen::Vector3d spacing = image.descriptor().spacing();
  const Eigen::Vector3d halfDims = (Eigen::Vector3d(image.width(), image.height(), image.slices()).array() - 1) / 2;
  auto toPixel = [&](const Eigen::Vector3d& world) -> Eigen::Vector3d {
    const Eigen::Vector3d local = (worldToImage * world.homogeneous()).head<3>();
    return local.cwiseQuotient(spacing) + halfDims;
  };
  // The texture's largest dimension sets the opacity's unit: a length of one texel of it.
  const Eigen::Vector3d extent = image.descriptor().extent();
  const double voxels = std::max({image.width(), image.height(), image.slices()});
  const double far = view.cameraDistance() * 3;
  const double stepMm = 1.0 / 64.0;
  // Only the stretch of the ray inside the volume's box is sampled (on the same grid of
  // steps from the eye): stepping the whole way takes minutes without optimisation.
  const Eigen::Vector3d eyePixel = toPixel(eye);
  const Eigen::Vector3d pixelPerMm = toPixel(eye + direction) - eyePixel;
  double enter = 0, leave = far;
  for (int axis = 0; axis < 3; ++axis) {
    const double low = -0.5, high = 2 * halfDims[axis] + 0.5;
    if (std::abs(pixelPerMm[axis]) < 1e-12) {
      if (eyePixel[axis] < low || eyePixel[axis] > high)
        leave = -1;
      continue;
    }
    const double a = (low - eyePixel[axis]) / pixelPerMm[axis], b = (high - eyePixel[axis]) / pixelPerMm[axis];
    enter = std::max(enter, std::min(a, b));
    leave = std::min(leave, std::max(a, b));
  }
  TracedRaycastPixel traced;
  double alpha = 0;
  const double firstStep = std::max(0.0, std::floor(enter / stepMm - 0.5) - 1);
  for (double k = firstStep; (k + 0.5) * stepMm < std::min(far, leave + stepMm) && alpha < 0.995; ++k) {
    const double s = (k + 0.5) * stepMm;
    const Eigen::Vector3d world = eye + s * direction;
    const Eigen::Vector3d pixel = toPixel(world);
    const Eigen::Vector3d texture = (pixel + Eigen::Vector3d::Constant(0.5)).cwiseQuotient(halfDims * 2 + Eigen::Vector3d::Ones());
    if ((texture.array() < 0).any() || (texture.array() > 1).any())
      continue;
    const Eigen::Vector3d stepInTexture =
        (toPixel(world + stepMm * direction) - pixel).cwiseProduct(spacing).cwiseQuotient(extent);
    double c = std::clamp((trilinearRampValue(image, pixel) - options.level()) / options.window() + 0.5, 0.0, 1.0);
    if (options.invert())
      c = 1 - c;
    const Eigen::Vector4d rgba = options.transferFunctionAt(c);
    const double opacity = std::clamp(rgba[3] * options.alpha(), 0.0, 1.0);
    const double a = 1 - std::pow(1 - opacity, stepInTexture.norm() * voxels);
    traced.color += (1 - alpha) * a * rgba.head<3>();
    traced.viewSteps += 2 * stepInTexture.norm() * voxels;
    alpha += (1 - alpha) * a;
  }
  return traced;
}

struct RaycastCase {
  std::string name;
  double azimuth;
  double elevation;
  bool invert;
  double alpha;
};

void PrintTo(const RaycastCase& c, std::ostream* os) {
  *os << c.name;
}

class ImageView3DRaycastTest : public RenderingGuiTest, public ::testing::WithParamInterface<RaycastCase> {};

// The view steps half a texel along each ray and filters the volume and the 256-entry
// transfer function texture with limited precision; the CPU integrates in 1/64 mm steps in
// double precision. Where a ray crosses the volume for at least eight of the view's steps both
// agree within 6 of 255 in every channel; rays that miss it stay black (within 1). Rays that
// only graze an edge are left out: there the view's few samples are a coarse estimate.
TEST_P(ImageView3DRaycastTest, MatchesCpuTracing) {
  const RaycastCase& param = GetParam();
  auto volume = rampVolumeForRaycast();
  auto* options = volume->components().getOrCreate<DisplayOptions3d>();
  options->setWindow(200);
  options->setLevel(120);
  options->setInvert(param.invert);
  options->setAlpha(param.alpha);
  options->setTransferFunction({{0.0, {0, 0, 1, 0}}, {0.3, {0, 1, 0, 0.1}}, {1.0, {1, 0.2, 0, 0.5}}});

  constexpr int width = 96;
  constexpr int height = 72;
  ImageView3D view;
  view.resize(width, height);
  view.setSceneCenter(Eigen::Vector3d(3, -2, 1));
  view.setCameraDistance(70);
  view.setOrbit(param.azimuth, param.elevation);
  ASSERT_TRUE(view.addVolume(volume.get()));
  const QImage picture = view.render();
  ASSERT_EQ(picture.size(), QSize(width, height));

  int inside = 0;
  int missed = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const TracedRaycastPixel traced = cpuRaycastPixel(view, *volume, x, y, width, height);
      const QColor got = picture.pixelColor(x, y);
      const double error = (Eigen::Vector3d(got.red(), got.green(), got.blue()) - 255 * traced.color).cwiseAbs().maxCoeff();
      const bool crossed = traced.viewSteps >= 8;
      const bool miss = traced.viewSteps == 0;
      if (!crossed && !miss)
        continue;
      (crossed ? inside : missed) += 1;
      ASSERT_LE(error, crossed ? 6.0 : 1.0) << "pixel " << x << "," << y << " expected "
                                            << (255 * traced.color).transpose() << " got " << got.red() << " "
                                            << got.green() << " " << got.blue();
    }
  EXPECT_GT(inside, width * height / 10) << "the volume must fill a good part of the picture";
  EXPECT_GT(missed, width * height / 5) << "and leave background around it";
}

INSTANTIATE_TEST_SUITE_P(Cameras, ImageView3DRaycastTest,
                         ::testing::Values(RaycastCase{"Oblique", 35, 25, false, 1.0},
                                           RaycastCase{"BelowInvertedHalfAlpha", -120, -40, true, 0.5},
                                           RaycastCase{"AlongY", 0, 0, false, 1.0}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace Velkaron::Testing
