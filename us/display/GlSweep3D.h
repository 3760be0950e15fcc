#pragma once

#include "sdk/gui/GlObject.h"
#include "us/display/SweepDisplayOptions.h"
#include "us/display/SweepFanMask.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <memory>
#include <utility>
#include <vector>

namespace Velkaron {
class DisplayOptions3d;
namespace GL {
class ProgramCache;
}
}  // namespace Velkaron

namespace Velkaron::US {

class UltrasoundSweep;

/// Shows sweeps in 3D views: every frame as a rectangle of its physical size at its tracked
/// pose, textured with the frame (or as an outline). The sweep's SweepDisplayOptions choose
/// how: frames as they are, frames without their zero-valued pixels, or frames mapped
/// through the transfer function of the sweep's DisplayOptions3d and blended far to near
/// (depth sorted, and order-independent in views that offer it for up to maxFramesForOit
/// frames). Pixels outside the frames' mask, or for a sweep without one outside the fan of its
/// frame geometry (SweepFanMask), are treated as the 3D options' masking mode says (by default
/// not drawn). Sweeps are not owned; whoever removes a sweep from the data removes it here.
class VELKARON_US_EXPORT GlSweep3D : public GlObject {
public:
  GlSweep3D();
  ~GlSweep3D() override;

  void draw(const GlView& view) override;
  /// The union of the sweeps' bounds.
  Geometry::AlignedBox bounds() const override;
  std::string typeName() const override { return "GlSweep3D"; }

  /// Options used in place of each sweep's own components (either may be null).
  void setCustomDisplayOptions(SweepDisplayOptions* sweepOptions, DisplayOptions3d* options3d);
  std::pair<SweepDisplayOptions*, DisplayOptions3d*> customDisplayOptions() const;

  /// Frames of `sweep` drawn, in drawing order: all frames in index order, or in the
  /// transfer-function mode sorted far to near by the depth of their origin in the eye
  /// coordinates of `cameraMatrix` (eye to world); of those the last `maxFrames` (when
  /// 0 < maxFrames < n). Unselected frames are included; draw() skips them.
  static std::vector<int> drawOrder(const UltrasoundSweep& sweep, const Eigen::Matrix4d& cameraMatrix,
                                    SweepDisplayOptions::RenderMode3d mode, int maxFrames);
  /// Frames a draw of `sweep` counts towards maxFramesForOit.
  int framesToDraw(const UltrasoundSweep& sweep) const;

  std::vector<UltrasoundSweep*> sweeps;
  Eigen::Vector4f frameColor{1.0f, 1.0f, 1.0f, 2.0f / 255.0f};
  Eigen::Vector4f focusColor{1.0f, 0.0f, 0.0f, 2.0f / 255.0f};
  bool showFocusOutline = false;
  bool outlineOnly = false;
  int maxFrames = 0;
  int maxFramesForOit = 250;
  bool showUnselectedFrames = false;

private:
  bool ensureProgramCache();
  void drawSweep(UltrasoundSweep& sweep, const GlView& view, bool withOit);

  std::unique_ptr<GL::ProgramCache> m_programs;
  bool m_setUpFailureLogged = false;
  SweepFanMask m_fan;
  SweepDisplayOptions* m_customSweepOptions = nullptr;
  DisplayOptions3d* m_customOptions3d = nullptr;
};

}  // namespace Velkaron::US
