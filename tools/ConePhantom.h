#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace Velkaron::Test {

/// A cone phantom in world millimetres: cones of distinct heights standing on a flat base,
/// the base's top surface at z = 0, water above it. It answers, for any world point, the
/// label a segmentation should give (1 on the base surface, 2 inside a cone, 0 elsewhere) and
/// a B-mode-like grey value. The grey values depend on the world point only (the texture is a
/// fixed function of position), so that frames of different sweeps agree where they meet, as
/// image-based calibration expects; optional speckle noise is drawn per frame.
///
/// Header-only on Eigen, so that the model tools can render training frames with it too.
class ConePhantom {
public:
  struct Cone {
    Eigen::Vector2d centre;
    double height;
    double baseRadius;
  };

  /// Thickness of the base surface band that carries label 1.
  static constexpr double baseBand = 1.0;

  /// Five cones, 10 to 26 mm high in steps of 4 mm, base radius 0.35 x height; any two lie
  /// further apart along x or along y than their radii together, so that frames upright
  /// along x or along y never cut two cones into one component.
  static ConePhantom standard() {
    ConePhantom phantom;
    const double ratio = 0.35;
    for (const auto& [x, y, h] : std::vector<std::array<double, 3>>{
             {-20, -10, 26}, {0, -10, 14}, {20, -10, 22}, {-10, 10, 18}, {10, 10, 10}})
      phantom.cones.push_back({Eigen::Vector2d(x, y), h, ratio * h});
    return phantom;
  }

  /// The apex of cone i.
  Eigen::Vector3d apex(size_t i) const { return Eigen::Vector3d(cones[i].centre.x(), cones[i].centre.y(), cones[i].height); }

  bool insideCone(const Eigen::Vector3d& p) const {
    if (p.z() <= 0.0)
      return false;
    for (const Cone& c : cones) {
      if (p.z() >= c.height)
        continue;
      const double radius = c.baseRadius * (1.0 - p.z() / c.height);
      if ((p.head<2>() - c.centre).squaredNorm() < radius * radius)
        return true;
    }
    return false;
  }

  uint8_t label(const Eigen::Vector3d& p) const {
    if (p.z() <= 0.0 && p.z() > -baseBand)
      return 1;
    return insideCone(p) ? 2 : 0;
  }

  /// Grey value without noise: water dark, cones mid-bright, the base surface bright, the base
  /// below it textured mid-grey.
  double grey(const Eigen::Vector3d& p) const {
    const double t = texture(p);
    if (p.z() <= 0.0 && p.z() > -baseBand)
      return 225.0 + 0.2 * t;
    if (p.z() <= 0.0)
      return 95.0 + t;
    if (insideCone(p))
      return 165.0 + 0.6 * t;
    return 18.0 + 0.15 * t;
  }

  std::vector<Cone> cones;

private:
  // A smooth, aperiodic-looking pattern of about +-30 from a few crossed sines.
  static double texture(const Eigen::Vector3d& p) {
    return 12.0 * std::sin(0.91 * p.x() + 0.3 * p.z()) * std::sin(0.77 * p.y() - 0.2 * p.x()) +
           10.0 * std::sin(0.53 * p.z() + 0.61 * p.y()) + 8.0 * std::cos(0.37 * p.x() - 0.83 * p.z() + 0.5 * p.y());
  }
};

/// One frame of the phantom: `width` x `height` pixels of `spacing` mm placed by `pose`
/// (image-centre millimetres to world; pixel (x, y) lies at ((x - (width - 1) / 2) s,
/// (y - (height - 1) / 2) s, 0)). Fills the grey values (with speckle of `noise` standard
/// deviation from `random`, when given) and the labels, row by row.
inline void renderConeFrame(const ConePhantom& phantom, const Eigen::Matrix4d& pose, int width, int height,
                            double spacing, uint8_t* grey, uint8_t* labels, double noise = 0.0,
                            std::mt19937* random = nullptr) {
  std::normal_distribution<double> speckle(0.0, noise > 0.0 ? noise : 1.0);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const Eigen::Vector4d local((x - (width - 1) / 2.0) * spacing, (y - (height - 1) / 2.0) * spacing, 0.0, 1.0);
      const Eigen::Vector3d p = (pose * local).head<3>();
      const size_t i = static_cast<size_t>(y) * width + x;
      if (grey) {
        double v = phantom.grey(p);
        if (noise > 0.0 && random)
          v += speckle(*random);
        grey[i] = static_cast<uint8_t>(std::clamp(std::lround(v), 1L, 255L));
      }
      if (labels)
        labels[i] = phantom.label(p);
    }
}

/// An upright frame pose: image x along the world direction of `heading` degrees about z,
/// image y downwards (world -z), the frame centre at `centre`, turned by `yaw` degrees about
/// the vertical, tilted by `roll` degrees about the image x axis and turned by `spin` degrees in
/// its own plane.
inline Eigen::Matrix4d uprightFramePose(double heading, const Eigen::Vector3d& centre, double yaw, double roll,
                                        double spin = 0.0) {
  const double toRadians = 3.14159265358979323846 / 180.0;
  Eigen::Matrix3d upright;
  upright << 1, 0, 0, 0, 0, 1, 0, -1, 0;  // image y -> world -z, image z -> world y
  const Eigen::Matrix3d r = Eigen::AngleAxisd((heading + yaw) * toRadians, Eigen::Vector3d::UnitZ()).toRotationMatrix() *
                            Eigen::AngleAxisd(roll * toRadians, Eigen::Vector3d::UnitX()).toRotationMatrix() *
                            Eigen::AngleAxisd(spin * toRadians, Eigen::Vector3d::UnitY()).toRotationMatrix() * upright;
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.topLeftCorner<3, 3>() = r;
  pose.topRightCorner<3, 1>() = centre;
  return pose;
}

}  // namespace Velkaron::Test
