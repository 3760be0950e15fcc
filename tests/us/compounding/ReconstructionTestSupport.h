#pragma once

// Sweeps of a linear phantom, slices drawn through them into float targets, and the CPU side
// the tests compare with. The phantom is linear in world coordinates, so every correct
// interpolation between and within frames gives back the phantom itself, up to the 8-bit
// rounding of the frame pixels.

#include "sdk/core/Slice.h"
#include "sdk/gl/DisplayOptions2d.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/gl/ViewState.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/TypedImage.h"
#include "tests/us/compounding/PluginShadersTest.h"
#include "tests/us/sweep/SyntheticSweep.h"
#include "us/compounding/GlSweepReconstruction.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <vector>

namespace Velkaron::US::ReconTesting {

using Phantom = std::function<double(const Eigen::Vector3d&)>;

/// Grey values 11 .. 150 over the sweeps below; a different gradient along every axis.
inline double linearPhantom(const Eigen::Vector3d& p) { return 60.0 + 1.0 * p.x() + 2.0 * p.y() + 1.2 * p.z(); }

/// Frames of 100 x 80 pixels of 0.5 mm: 50 x 40 mm, centred on their pose.
constexpr int kFrameWidth = 100;
constexpr int kFrameHeight = 80;
constexpr double kPixel = 0.5;

/// Upright frames (frame x = world x, frame y = world z, normal along world y) at the given y.
inline std::vector<Eigen::Matrix4d> parallelPoses(const std::vector<double>& ys) {
  std::vector<Eigen::Matrix4d> poses;
  for (const double y : ys)
    poses.push_back(US::Testing::pose(US::Testing::uprightRotation(), Eigen::Vector3d(0, y, 0)));
  return poses;
}

inline std::vector<double> range(double first, double step, int count) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i)
    out.push_back(first + step * i);
  return out;
}

/// Upright frames turned about the vertical axis x = -40, y = 0 from -angle to +angle: a fan
/// whose frames reach from 15 to 65 mm from the axis.
inline std::vector<Eigen::Matrix4d> fannedPoses(double angleDegrees, int count) {
  std::vector<Eigen::Matrix4d> poses;
  for (int i = 0; i < count; ++i) {
    const double a = (-angleDegrees + 2.0 * angleDegrees * i / (count - 1)) * std::numbers::pi / 180.0;
    Eigen::Matrix3d turn = Eigen::AngleAxisd(a, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    const Eigen::Vector3d axis(-40, 0, 0);
    poses.push_back(US::Testing::pose(turn * US::Testing::uprightRotation(), axis + turn * Eigen::Vector3d(40, 0, 0)));
  }
  return poses;
}

/// World position of pixel (x, y) of a frame with the given pose.
inline Eigen::Vector3d pixelToWorld(const Eigen::Matrix4d& pose, double x, double y) {
  const Eigen::Vector4d image((x - (kFrameWidth - 1) / 2.0) * kPixel, (y - (kFrameHeight - 1) / 2.0) * kPixel, 0, 1);
  return (pose * image).head<3>();
}

/// A sweep whose frames hold the phantom (rounded to 8 bits) at their pixel centres.
inline std::unique_ptr<UltrasoundSweep> phantomSweep(const std::vector<Eigen::Matrix4d>& poses,
                                                     const Phantom& phantom = linearPhantom) {
  US::Testing::SyntheticSweepSpec spec;
  spec.width = kFrameWidth;
  spec.height = kFrameHeight;
  spec.spacing = Eigen::Vector2d(kPixel, kPixel);
  spec.poses = poses;
  auto sweep = US::Testing::makeSyntheticSweep(std::move(spec));
  for (int i = 0; i < sweep->size(); ++i) {
    auto* frame = sweep->typed(i);
    for (int y = 0; y < kFrameHeight; ++y)
      for (int x = 0; x < kFrameWidth; ++x)
        frame->pointer()[y * kFrameWidth + x] =
            static_cast<unsigned char>(std::clamp(std::lround(phantom(pixelToWorld(sweep->matrix(i), x, y))), 0L, 255L));
  }
  return sweep;
}

/// A slice through the world: `pose` maps slice coordinates to the world, drawn into
/// width x height pixels covering halfWidth x halfHeight on either side of its centre.
struct View {
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  double halfWidth = 30;
  double halfHeight = 15;
  int width = 120;
  int height = 60;

  Slice slice() const { return Slice(pose, halfWidth, halfHeight); }
  /// World position of the centre of output pixel (i, j); row 0 is the bottom (slice -y).
  Eigen::Vector3d world(int i, int j) const {
    const Eigen::Vector4d local(-halfWidth + (i + 0.5) * 2 * halfWidth / width,
                                -halfHeight + (j + 0.5) * 2 * halfHeight / height, 0, 1);
    return (pose * local).head<3>();
  }
};

/// The horizontal plane z = height, centred at (x, y).
inline View horizontalView(double x, double y, double z) {
  View v;
  v.pose.block<3, 1>(0, 3) = Eigen::Vector3d(x, y, z);
  return v;
}

/// Both colour outputs of one draw: value (RGBA) and auxiliary information (RGBA), float.
struct Drawn {
  std::unique_ptr<MemImage> value;
  std::unique_ptr<MemImage> info;
  float valueAt(int i, int j, int c = 0) const { return static_cast<const float*>(value->data())[(j * value->width() + i) * 4 + c]; }
  float infoAt(int i, int j, int c = 0) const { return static_cast<const float*>(info->data())[(j * info->width() + i) * 4 + c]; }
};

/// Draws the slice as sweep compounding does: attachment 0 cleared to the background,
/// attachment 1 to 0, then renderSlice.
inline Drawn draw(GlSweepReconstruction& renderer, const View& view, float background = 0.25f,
                  const DisplayOptions2d* options = nullptr) {
  GlImage value(PixelType::Float, view.width, view.height, 1, 4);
  GlImage info(PixelType::Float, view.width, view.height, 1, 4);
  GL::Framebuffer framebuffer;
  framebuffer.attach(value.texture(), 0);
  framebuffer.attach(info.texture(), 1);
  {
    const auto guard = framebuffer.guardedBind();
    framebuffer.setDrawBuffers();
    glViewport(0, 0, view.width, view.height);
    const std::array<float, 4> backgroundColor = {background, background, background, background};
    const std::array<float, 4> zero = {0, 0, 0, 0};
    glClearBufferfv(GL_COLOR, 0, backgroundColor.data());
    glClearBufferfv(GL_COLOR, 1, zero.data());
    const GL::ViewState state(GL::createOrtho(-view.halfWidth, view.halfWidth, -view.halfHeight, view.halfHeight, -1, 1),
                              view.pose.inverse());
    if (options)
      renderer.renderSlice(state, view.slice(), *options);
    else
      renderer.renderSlice(state, view.slice());
  }
  return {value.download(), info.download()};
}

/// Compares every output pixel that `expected` has an answer for (it returns false to skip
/// a pixel); counts and reports the pixels beyond `tolerance`.
struct Comparison {
  int compared = 0;
  int wrong = 0;
  double worst = 0;
  Eigen::Vector3d worstAt = Eigen::Vector3d::Zero();
};

inline Comparison compare(const Drawn& drawn, const View& view,
                          const std::function<bool(const Eigen::Vector3d&, double&)>& expected, double tolerance,
                          int channel = 0, bool info = false) {
  Comparison c;
  for (int j = 0; j < view.height; ++j)
    for (int i = 0; i < view.width; ++i) {
      const Eigen::Vector3d p = view.world(i, j);
      double want = 0;
      if (!expected(p, want))
        continue;
      ++c.compared;
      const double got = info ? drawn.infoAt(i, j, channel) : drawn.valueAt(i, j, channel);
      const double error = std::abs(got - want);
      if (!(error <= tolerance))
        ++c.wrong;
      if (!(error <= c.worst)) {
        c.worst = error;
        c.worstAt = p;
      }
    }
  return c;
}

using ReconstructionTest = US::Testing::PluginShadersTest;

}  // namespace Velkaron::US::ReconTesting
