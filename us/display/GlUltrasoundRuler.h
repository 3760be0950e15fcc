#pragma once

#include "sdk/gui/GlObject.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Velkaron {
class GlImage;
class ImageDescriptor;
namespace GL {
class FixedFunctionPipeline;
class Framebuffer;
class VertexBuffer;
}  // namespace GL
}  // namespace Velkaron

namespace Velkaron::US {

class FrameGeometry;
class SweepDisplayOptions;
class UltrasoundMetadata;
class UltrasoundSweep;

/// A depth scale beside an ultrasound frame in 2D and MPR views: major and minor ticks with
/// numeric labels, the unit, an optional caption, a diamond per focal depth, a triangle on the
/// probe's orientation side and the dashed outline of the metadata's region of interest.
///
/// The ruler is placed in frame pixels (origin at the centre of the first pixel): it runs
/// along the left (or right) image border from the fan's start to its depth. The tick step
/// follows the zoom so that ticks stay at least 50 (else 25) scaled screen pixels apart.
/// In 2D frame views the ruler draws in the frame's image coordinates; in MPR views it is
/// placed by the sweep's focus-frame pose (setSweep). GL resources are made at the first
/// draw, so a ruler can be set up without a current context.
class VELKARON_US_EXPORT GlUltrasoundRuler : public GlObject {
public:
  /// The tick layout for a ruler of a given length and zoom (see chooseTicks).
  struct Ticks {
    double step = 0.0;       ///< centimetres between major ticks
    int majorCount = 0;      ///< k: major ticks 0..k are drawn (k + 1 ticks)
    int minorCount = 0;      ///< b: minor ticks 0..b, half a step apart
    std::string unit;        ///< "cm", "mm" or "µm"
    double labelStep = 0.0;  ///< label value between major ticks, in `unit`
  };

  /// The tick layout of a ruler `lengthCm` long whose centimetre spans `pixelsPerCm` scaled
  /// screen pixels; `tolerance` rounds the ruler length up to a multiple of a fraction of the
  /// step. Lengths or zooms that are not finite and positive give no ticks.
  static Ticks chooseTicks(double lengthCm, double pixelsPerCm, double tolerance);
  /// The text of the tick label `index` (label step times index, shortest form: "0.5").
  static std::string tickLabelText(double labelStep, int index);
  /// Tick indices of a series of `count` + 1 ticks from `start` (from -count for circular
  /// geometries), `stepY` frame pixels apart along y, without those that lie before the fan
  /// start `fanStartY` (above it for a top-down geometry, below otherwise).
  static std::vector<int> visibleTickIndices(int count, double startY, double stepY, double fanStartY, bool topDown,
                                             bool circular);

  GlUltrasoundRuler();
  ~GlUltrasoundRuler() override;

  void draw(const GlView& view) override;
  /// Empty: the ruler does not count towards the view's fitted region.
  Geometry::AlignedBox bounds() const override;
  std::string typeName() const override;

  /// Takes pose, metadata, geometry, focus-frame descriptor and display options from the
  /// sweep; null (or a sweep without frames) forgets them.
  void setSweep(UltrasoundSweep* sweep);
  /// Focal depths and region of interest from the metadata; null clears them.
  void updateFromMetaData(const UltrasoundMetadata* metadata);
  /// Places the ruler for a frame of `descriptor` with the fan `geometry` (any coordinate
  /// system). Null geometry is ignored; an unchanged pair changes nothing.
  void setImageWithGeometry(const ImageDescriptor& descriptor, const FrameGeometry* geometry);
  /// True when no descriptor is stored or `descriptor` differs in spacing or dimensions.
  bool compareImageDescriptor(const ImageDescriptor& descriptor) const;

  void setColor(const Eigen::Vector4d& rgba) { m_color = rgba; }
  void setSecondaryColor(const Eigen::Vector4d& rgba) { m_secondaryColor = rgba; }
  void setTicksLineWidth(float width) { m_ticksLineWidth = width; }
  void setRenderOrientationIndicator(bool render) { m_renderOrientationIndicator = render; }
  void setLabelText(const std::string& text) { m_labelText = text; }
  /// Millimetres of depth that lie above the fan start (the scale counts from there).
  void setDepthOffset(double millimetres) { m_depthOffset = millimetres; }
  /// Moves the ruler to the right (or left) image border.
  void setDrawOnRightSide(bool right);
  void setRenderFocalDepths(bool render) { m_renderFocalDepths = render; }
  /// How much farther out (mm) the ruler sits in views perpendicular to the frame.
  void setPerpendicularViewLateralOffset(double millimetres) { m_perpendicularViewLateralOffset = millimetres; }
  void setRulerLengthTolerance(double tolerance) { m_rulerLengthTolerance = tolerance; }

  const Eigen::Vector4d& color() const { return m_color; }
  const Eigen::Vector4d& secondaryColor() const { return m_secondaryColor; }
  float ticksLineWidth() const { return m_ticksLineWidth; }
  bool renderOrientationIndicator() const { return m_renderOrientationIndicator; }
  const std::string& labelText() const { return m_labelText; }
  double depthOffset() const { return m_depthOffset; }
  bool drawOnRightSide() const { return m_drawOnRightSide; }
  bool renderFocalDepths() const { return m_renderFocalDepths; }
  double perpendicularViewLateralOffset() const { return m_perpendicularViewLateralOffset; }
  double rulerLengthTolerance() const { return m_rulerLengthTolerance; }
  /// The stored descriptor and geometry (image millimetres), or null.
  const ImageDescriptor* imageDescriptor() const { return m_imageDescriptor.get(); }
  const FrameGeometry* frameGeometry() const { return m_frameGeometry.get(); }
  SweepDisplayOptions* sweepDisplayOptions() const { return m_sweepDisplayOptions; }
  const Eigen::Matrix4d& sweepMatrix() const { return m_sweepMatrix; }
  const std::vector<double>& focalDepths() const { return m_focalDepths; }
  const std::vector<Eigen::Vector3d>& roiPoints() const { return m_roiPoints; }
  /// Frame pixels.
  const Eigen::Vector2d& rulerStart() const { return m_rulerStart; }
  const Eigen::Vector2d& rulerEnd() const { return m_rulerEnd; }
  const Eigen::Vector2d& indicatorPosition() const { return m_indicatorPosition; }
  const Eigen::Vector2d& indicatorDirection() const { return m_indicatorDirection; }

  /// The label texture of `text` (premultiplied RGBA), rendered at the first request and
  /// cached until the dpi scale changes. Needs a current context.
  GlImage* getOrCreateLabel(const std::string& text);
  /// Draws the label of `text` at the screen point `position` (window pixels, y down) with
  /// the pipeline enabled on a screen-space view: left of it when the ruler is on the left,
  /// right of it otherwise, vertically centred.
  void renderLabel(GL::FixedFunctionPipeline& pipeline, const std::string& text, const Eigen::Vector2d& position);
  /// Draws ticks 0..count (from -count for circular geometries) at start + i * step, each from
  /// its base along `tick`, skipping those before the fan start; one draw call.
  void renderRulerTicks(GL::FixedFunctionPipeline& pipeline, int count, const Eigen::Vector3d& start,
                        const Eigen::Vector3d& step, const Eigen::Vector3d& tick, const Eigen::Vector4d& color);

private:
  struct Layout;
  bool canDraw(const GlView& view) const;
  void ensureGlResources();
  Layout computeLayout(const GlView& view, double dpi);
  void placeForLabels(const GlView& view, Layout& layout);
  void drawTicks(GL::FixedFunctionPipeline& pipeline, const Layout& layout);
  void drawMarkers(GL::FixedFunctionPipeline& pipeline, const Layout& layout);
  void drawLabels(const GlView& view, const Layout& layout);
  bool isCircular() const;
  bool isTopDown() const;
  std::vector<int> visibleTicks(int count, const Eigen::Vector3d& start, const Eigen::Vector3d& step) const;

  std::unique_ptr<ImageDescriptor> m_imageDescriptor;
  std::unique_ptr<FrameGeometry> m_frameGeometry;
  SweepDisplayOptions* m_sweepDisplayOptions = nullptr;
  Eigen::Matrix4d m_sweepMatrix = Eigen::Matrix4d::Identity();
  std::vector<double> m_focalDepths;
  Eigen::Vector4d m_color{1.0, 1.0, 1.0, 1.0};
  Eigen::Vector4d m_secondaryColor{1.0, 0.5, 0.0, 1.0};
  float m_ticksLineWidth = 1.0f;
  Eigen::Vector2d m_rulerStart = Eigen::Vector2d::Zero();
  Eigen::Vector2d m_rulerEnd = Eigen::Vector2d::Zero();
  std::vector<Eigen::Vector3d> m_roiPoints;
  bool m_renderOrientationIndicator = false;
  Eigen::Vector2d m_indicatorPosition = Eigen::Vector2d::Zero();
  Eigen::Vector2d m_indicatorDirection = Eigen::Vector2d::Zero();
  std::string m_labelText;
  double m_depthOffset = 0.0;
  bool m_drawOnRightSide = false;
  bool m_renderFocalDepths = true;
  double m_perpendicularViewLateralOffset = 10.0;
  double m_rulerLengthTolerance = 0.25;
  std::unique_ptr<GL::Framebuffer> m_framebuffer;
  std::unique_ptr<GL::VertexBuffer> m_lineVertexBuffer;
  std::unique_ptr<GL::VertexBuffer> m_quadVertexBuffer;
  std::map<std::string, std::unique_ptr<GlImage>> m_labelCache;
  double m_cachedDpiScale = 0.0;
  Eigen::Vector4d m_cachedLabelColor = Eigen::Vector4d::Zero();
};

}  // namespace Velkaron::US
