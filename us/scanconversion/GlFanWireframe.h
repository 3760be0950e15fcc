#pragma once

#include "sdk/gui/GlAnnotation.h"
#include "us/geometry/FrameGeometry.h"
#include "us/UsExport.h"

#include <memory>
#include <string>
#include <vector>

namespace Velkaron {
class ImageDescriptor;
namespace GL {
class VertexBuffer;
}
}  // namespace Velkaron

namespace Velkaron::US {

class UltrasoundSweep;

/// Draws a sweep's fan outline at the pose of every (skip + 1)-th frame in a 3D view,
/// optionally with lines that join the fans of consecutive frames.
///
/// `skip`, `firstFrame`, `lastFrame` and `connectSlices` are set directly by the panel that
/// shows the wireframe. The outline is the sweep geometry of the last updatePoints(); the
/// panel calls it again when the sweep's geometry changes. The sweep must outlive the
/// annotation.
class VELKARON_US_EXPORT GlFanWireframe : public GlAnnotation {
public:
  /// Throws what FrameGeometry::convertTo throws, or std::runtime_error for a sweep without
  /// frames (see UltrasoundSweep::frameGeometry).
  explicit GlFanWireframe(UltrasoundSweep& sweep);
  ~GlFanWireframe() override;

  /// Takes the sweep's current frame geometry (in CoordinateSystem::Image) and rebuilds the
  /// outline.
  void updatePoints();

  void draw(const GlView& view) override;
  /// The box of one frame's outline in image coordinates (not the posed outlines).
  Geometry::AlignedBox bounds() const override;
  std::string typeName() const override;
  const ImageDescriptor& imgDesc() const;

  /// The frames whose outline draw() places: firstFrame, firstFrame + skip + 1, ... up to
  /// lastFrame, limited to the sweep's frames. A negative skip counts as 0.
  std::vector<int> outlineFrames() const;

  /// Frames left out between two outlines.
  int skip = 0;
  int firstFrame = 0;
  /// Last frame that may be drawn (the sweep's last frame at construction).
  int lastFrame = 0;
  /// Also draw, for every edge, a line through its first point over every frame from
  /// firstFrame to the last outline drawn.
  bool connectSlices = false;

private:
  std::unique_ptr<GL::VertexBuffer> m_vertexBuffer;
  std::unique_ptr<FrameGeometry> m_imageGeometry;
  FrameGeometry::Fan m_fan;
  UltrasoundSweep& m_sweep;
};

}  // namespace Velkaron::US
