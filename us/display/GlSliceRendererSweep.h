#pragma once

#include "sdk/gl/GlSliceRenderer.h"
#include "us/display/SweepFanMask.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <array>
#include <memory>

namespace Velkaron {
class GlImage;
class GlSharpenFilter;
class GlSliceRendererImage;
class SharedImageSet;
namespace GL {
class Framebuffer;
class Program;
}  // namespace GL
}  // namespace Velkaron

namespace Velkaron::US {

class GlSweepReconstruction;

/// Draws an ultrasound sweep into MPR views.
///
/// A slice that lies in the plane of the sweep's focus frame (within the original-plane
/// tolerances, also when it looks at the frame from behind) shows the frame itself, pixel for
/// pixel. Any other slice is reconstructed from the frames by GlSweepReconstruction: directly
/// (orthogonal and parallel rendering) or by backward compounding, optionally sharpened by an
/// unsharp mask whose strength grows where the reconstruction had to bridge frames that cut
/// the plane steeply (see "SliceRendererSweepSharpen.frag").
///
/// Only the sweep's data are drawn: the pixels inside its frames' mask or, for a sweep without
/// a mask, inside the fan of its frame geometry (SweepFanMask). Elsewhere nothing is written, so
/// a view that fuses the sweep with a volume below it shows the volume untouched there.
///
/// The renderer is made without a GL context (views ask it for poses before they draw); its GL
/// objects are made at the first render, and set-up that failed is tried again at the next.
/// A sweep whose SweepDisplayOptions say "showInMPR" false, or without frames, draws nothing.
/// Parameters (configure / configuration): "showAll", "compoundingMode", "interpolationMode",
/// "sharpenFactor", "sharpenAngleWeighting" and, for backward compounding, "thickness".
class VELKARON_US_EXPORT GlSliceRendererSweep : public GlSliceRenderer {
public:
  enum InterpolationMode : int {
    NearestNeighbor = 0,
    Linear = 1,
  };
  enum CompoundingMode : int {
    DirectRendering = 0,
    BackwardCompounding = 1,
  };

  GlSliceRendererSweep();
  ~GlSliceRendererSweep() override;

  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;

  std::string name() const override { return "Ultrasound Sweep Rendering"; }
  bool accepts(const Data* data) const override;
  /// `blend`: blended over what is drawn (the view's later data), else written as it is.
  void render(const GL::ViewState& view, const Slice& slice, Data& data, const DisplayOptions2d& options,
              bool blend) override;
  /// Linked sweeps ("linkMPR"): the linked plane through the focus frame (plane 0 or below
  /// the frame's own plane, 1 the second, 2 and above the third); otherwise the anatomical
  /// plane through the middle of the sweep (boundingTransform).
  Eigen::Matrix4d defaultPose(const Data& data, Slice::AnatomicalPlane plane) const override;
  /// The sweep's extent (boundingTransform, 100 mm added to the frame width) along the box
  /// axes closest to the slice's x and y axes.
  Eigen::Vector2d extent(const Slice& slice, const Data& data) const override;

  /// Whether `slice` lies in the plane of the frame pose `matrix`, seen from the front or
  /// from behind (the pose turned half about its x axis); `flipped` (optional) then receives
  /// which of the two matched.
  bool isOriginalPlane(const Slice& slice, const Eigen::Matrix4d& matrix, bool* flipped = nullptr) const;
  /// A box of the sweep: n <= 1 frames, the identity and (frame width, frame height, 0); else
  /// axes from the first and last frames (y their summed y axes, z from the first origin to
  /// the last, x = y x z) through the middle of the two origins, and (frame width, frame
  /// height, distance between the two origins).
  static void boundingTransform(const SharedImageSet& sweep, Eigen::Matrix4d& transform, Eigen::Vector3d& extent);
  /// (Re)creates the renderer of original frames; false (logged) when that failed.
  bool createPlaneRenderer();

  bool showAll() const { return m_showAll; }
  void setShowAll(bool showAll) { m_showAll = showAll; }
  int interpolationMode() const { return m_interpolationMode; }
  void setInterpolationMode(int mode) { m_interpolationMode = mode; }
  int compoundingMode() const { return m_compoundingMode; }
  void setCompoundingMode(int mode) { m_compoundingMode = mode; }

  /// Degrees; at least 1e-6 radians.
  void setOriginalPlaneAngleTolerance(double degrees);
  double originalPlaneAngleTolerance() const;
  /// Millimetres along the slice normal; at least 1e-6.
  void setOriginalPlaneTranslationTolerance(double millimetres);
  double originalPlaneTranslationTolerance() const { return m_translationTolerance; }
  void setOriginalPlaneTolerance(double translation, double angleDegrees);

  /// Frame thickness of backward compounding (0: automatic).
  void setFrameThickness(double millimetres);
  double frameThickness() const;
  /// Largest gap bridged by direct rendering (0 or less: automatic).
  void setMaxDistance(double millimetres);

  /// Both clamped to 0..1 (NaN counts as 1); a factor of 0 switches sharpening off.
  void setSharpening(double factor, double angleWeighting);
  double sharpenFactor() const { return m_sharpenFactor; }
  double sharpenAngleWeighting() const { return m_sharpenAngleWeighting; }

  /// The blur kernel size for a view whose pixels measure `pixelSize` mm: 3 mm worth of
  /// pixels, at most 100, made odd (1 to 101). A pixel size of 0, negative or not finite
  /// gives the largest kernel.
  static int sharpenKernelSize(double pixelSize);

private:
  bool ensureReconstruction();
  bool testPlane(const Slice& slice, const Eigen::Matrix4d& matrix) const;
  void renderOriginal(const GL::ViewState& view, const Slice& slice, const SharedImageSet& sweep,
                      const DisplayOptions2d& options, bool flipped, bool blend);
  void renderReconstruction(const GL::ViewState& view, const Slice& slice, const SharedImageSet& sweep,
                            const DisplayOptions2d& options, bool blend);
  void prepareSharpeningTargets(const GL::ViewState& view);
  void compositeSharpened(const GL::ViewState& view, bool blend);

  std::unique_ptr<GlSweepReconstruction> m_reconstruction;
  std::unique_ptr<GlSliceRendererImage> m_planeRenderer;
  int m_interpolationMode = Linear;
  int m_compoundingMode = DirectRendering;
  bool m_showAll = false;
  std::unique_ptr<GL::Framebuffer> m_framebuffer;
  std::unique_ptr<GL::Program> m_sharpenProgram;
  std::unique_ptr<GlSharpenFilter> m_sharpenFilter;
  /// Original intensity, distance (and angle), angle, depth, smoothed intensity.
  std::array<std::unique_ptr<GlImage>, 5> m_sharpenTargets;
  double m_sharpenFactor = 0.0;
  double m_sharpenAngleWeighting = 0.5;
  double m_angleTolerance = 1e-6;
  double m_translationTolerance = 1e-6;
  double m_pendingThickness = 0.0;
  double m_pendingMaxDistance = 0.0;
  bool m_setupFailureLogged = false;
  SweepFanMask m_fan;
};

}  // namespace Velkaron::US
