#pragma once

#include "sdk/core/Signal.h"
#include "sdk/lib/Deformation.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <array>
#include <memory>
#include <unordered_map>
#include <vector>

namespace Velkaron {
class SharedImageSet;
namespace GL {
class Sampler;
class ShaderStorageBuffer;
}  // namespace GL
}  // namespace Velkaron

namespace Velkaron::US {

class UltrasoundSweep;

/// A two-parameter stretch of a sweep's frames near the probe, evaluated on the GPU only
/// (displacement() is zero on the CPU), for registration that models tissue compressed by the
/// probe.
///
/// createAndApply() enlarges the frames by a distance above and below (their pixels stay; the
/// spacing grows by the ratio r = enlarged / original height) and sets one shared deformation
/// on all frames; programs sampling the frames through the include "deform" then draw the
/// original content, displaced near the probe face. remove() undoes both.
///
/// The displacement (the include sources "VelkaronUS/SweepStretchDeformation.glh" and
/// "...DistanceVolume.glh" implement it; docs/compounding.md has the derivation): a frame is
/// drawn at texture coordinate (u, v) of the enlarged frame; its image is sampled at (u, t')
/// with t = 0.5 + (v - 0.5) r the coordinate of the original frame and
/// - plain variant, linear frames: per frame a circle (centre (cu, cv) in (u, t) units,
///   radius R in u units) and a strength k; with a = r ex / ey (u units to t units), the depth
///   below the circle d = max(|((u - cu) a, t - cv)| - R a, 0) and t' = t - k exp(-d / f),
///   f = 0.02 p1 + 0.001;
/// - plain variant, convex frames: the same displacement along the ray from the fan's apex
///   (au, av): with q = ((u - au) a, t - av), rho = |q|, the depth
///   d = max(rho - s - (cv + R a), 0) (s the short radius in t units) and
///   rho' = rho - k exp(-d / f), the sample lies at the apex + q rho' / rho (u back in u units);
/// - distance-volume variant: d is the distance volume's value (mm) at the drawn point
///   (the per-frame matrix maps (u, v) there) and t' = t - f exp(-d / 10 mm).
/// setParameters((p0, p1)) places a circle of radius 1000 mm just above the original frame's
/// top (moved by p0) with strength k = 0.02 p1 + 0.001 on every frame.
///
/// GPU buffers (std430, named by the include prefix): "<prefix>Info", 32 bytes: float r ex/ey,
/// float r, int convex, float apex u, float apex v, float short radius / height, float half
/// opening angle (radians), float 0.02 p1 + 0.001; "<prefix>PerFrameInfo": per frame
/// (cu, cv, R^2, k) as 4 floats, or, with a distance volume, the 4x4 column-major float
/// matrix from enlarged-frame texture coordinates to the volume's texture coordinates.
class VELKARON_US_EXPORT GlSweepStretchDeformation : public ParametricDeformation, public SignalReceiver {
public:
  GlSweepStretchDeformation(const UltrasoundSweep& sweep, double ratio, const SharedImageSet* distanceVolume);
  /// The same sweep, ratio and distance volume (followed like the original), the frame
  /// records copied; parameters (0, 0).
  GlSweepStretchDeformation(const GlSweepStretchDeformation& other);
  GlSweepStretchDeformation& operator=(const GlSweepStretchDeformation&) = delete;
  ~GlSweepStretchDeformation() override;

  std::unique_ptr<Deformation> clone() const override;
  Eigen::Vector3d displacement(const Eigen::Vector3d& point) const override;
  bool isIdentity() const override { return false; }
  void setIdentity() override {}
  int setIncludeArguments(GL::Program& program, const SharedImage* frame, const std::string& prefix) override;
  int dimension() const override { return 2; }
  std::string id() const override { return "GlSweepStretchDeformation"; }
  void setParameters(const std::vector<double>& parameters) override;
  void parameters(std::vector<double>& out) const override { out = m_parameters; }
  int numberOfParameters() const override { return static_cast<int>(m_parameters.size()); }

  /// One frame's circle (centre in frame millimetres from the image centre, radius in mm)
  /// and strength.
  void setFrameParameters(const SharedImage* frame, const Eigen::Vector2d& centre, double radius, double strength);
  /// Rebuilds both storage buffers now (otherwise done by the next setIncludeArguments).
  void updateBuffers();

  double ratio() const { return m_ratio; }
  const SharedImageSet* distanceVolume() const { return m_distanceVolume; }
  const GL::ShaderStorageBuffer& infoBuffer() const { return *m_infoBuffer; }
  const GL::ShaderStorageBuffer& perFrameBuffer() const { return *m_perFrameBuffer; }
  /// The record of a frame image ((cu, cv, R^2, k)), zeros when it has none.
  std::array<float, 4> frameRecord(const SharedImage* frame) const;

  /// Makes the sweep's frames `distance` mm higher on either side and sets one new
  /// deformation (parameters (0.25, 0.5)) on all of them; returns it.
  static std::shared_ptr<GlSweepStretchDeformation> createAndApply(UltrasoundSweep& sweep, double distance,
                                                                    const SharedImageSet* distanceVolume);
  /// Gives the frames their height from before createAndApply back (when the sweep carries a
  /// stretch deformation) and clears every frame's deformation.
  static void remove(UltrasoundSweep& sweep);

private:
  void followDistanceVolume();
  std::array<float, 8> infoRecord() const;

  const UltrasoundSweep& m_sweep;
  std::unique_ptr<GL::ShaderStorageBuffer> m_infoBuffer;
  std::unique_ptr<GL::ShaderStorageBuffer> m_perFrameBuffer;
  std::unique_ptr<GL::Sampler> m_sampler;
  std::unordered_map<const SharedImage*, std::array<float, 4>> m_frameRecords;
  const SharedImageSet* m_distanceVolume;
  std::vector<double> m_parameters{0.0, 0.0};
  double m_ratio;
  bool m_buffersDirty = true;
};

}  // namespace Velkaron::US
