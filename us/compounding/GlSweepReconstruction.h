#pragma once

#include "us/compounding/OrthogonalStrips.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace Velkaron {
class DisplayOptions2d;
class GlImage;
class GlProgramIncludeManager;
class Mask;
class Selection;
class Slice;
namespace GL {
class Framebuffer;
class Program;
class Sampler;
class VertexBuffer;
class ViewState;
}  // namespace GL
}  // namespace Velkaron

namespace Velkaron::US {

class SweepReconDirectComponent;
class UltrasoundSweep;
namespace detail {
class MaskDistanceMapComponent;
}

/// Draws the content of a tracked sweep (or of several sweeps joined into one) onto an
/// arbitrary plane, into whatever framebuffer is current.
///
/// Modes:
/// - Orthogonal (0): each selected frame the plane cuts contributes its line of
///   intersection; the strip between the lines of two consecutive cut frames is filled by
///   interpolating the two frames.
/// - Parallel (1): the frames that face the plane (tilted by less than 60 degrees against it)
///   and cross it or lie within 10 mm of it are projected onto it; per pixel the nearest
///   frame in front of the plane and the nearest behind it are kept (by the depth test, in
///   two off-screen passes) and interpolated linearly in their distances to the plane (or
///   the nearer one taken, with nearest-neighbour sampling). Needs at least 8 frames; the
///   view must look along the slice normal.
/// - Both (2, default): the orthogonal part, with the parallel part blended over it.
/// - Backward (3): every pixel of the plane is reconstructed from the frames within the
///   frame thickness around it, found through a spatial partition of all frames (needs
///   OpenGL 4.3; see GlSweepReconBackward).
///
/// Data that every renderer of one sweep shares (frame corners, frame textures, the
/// selection copy, the last intersection lines, the border distance map, the backward
/// partition) lives in temporary data components attached to the sweep, so renderers of one
/// sweep must run on one thread. Every operation except the plain accessors needs a current
/// GL context.
///
/// Output: colour attachment 0 receives the reconstructed value (display arguments applied)
/// with alpha 1 where frames contribute; with border encoding on, colour attachment 1
/// receives the encoded distance to the sweep border (see docs/compounding.md).
class VELKARON_US_EXPORT GlSweepReconstruction {
public:
  enum Mode : int {
    Orthogonal = 0,
    Parallel = 1,
    Both = 2,
    Backward = 3,
  };

  /// World positions (mm) of the corners of one frame rectangle, in the order of
  /// Slice::corner(0..3) for a slice built from the frame pose: corner 0 has frame texture
  /// coordinate (0, 0), corner 1 (1, 0), corner 2 (1, 1) and corner 3 (0, 1).
  using FourCorners = OrthogonalStrips::FourCorners;

  GlSweepReconstruction();
  ~GlSweepReconstruction();
  GlSweepReconstruction(const GlSweepReconstruction&) = delete;
  GlSweepReconstruction& operator=(const GlSweepReconstruction&) = delete;

  /// The sweep to draw and the frames to use (null: the sweep's own selection). Null sweep:
  /// nothing is drawn. Call again after frames moved or the selection changed.
  void setSweep(const UltrasoundSweep* sweep, const Selection* selection = nullptr);
  /// Several sweeps joined into one temporary sweep (each contributes its selected frames);
  /// no strip joins the last frame of one sweep to the first of the next.
  void setSweeps(const std::vector<const UltrasoundSweep*>& sweeps);

  /// Backward mode without OpenGL 4.3 logs an error and keeps the current mode.
  void setMode(Mode mode);
  Mode mode() const { return m_mode; }
  /// Frame thickness (mm) of backward mode; 0 = 1.75 x the mean distance between frames.
  void setThickness(double thickness) { m_thickness = thickness; }
  double thickness() const { return m_thickness; }
  void setNearestNeighbor(bool nearest);
  bool nearestNeighbor() const { return m_nearestNeighbor; }
  void setEncodeDistToBorder(bool encode);
  bool encodeDistToBorder() const { return m_encodeDistToBorder; }
  void setEncodeAngleInformation(bool encode) { m_encodeAngleInformation = encode; }
  bool encodeAngleInformation() const { return m_encodeAngleInformation; }
  /// Largest gap (mm) between two cut frames that are still joined; 0 or less selects the
  /// automatic distance (0.2 x the larger half frame extent). Takes effect at the next
  /// setSweep.
  void setMaxDistance(double distance);
  /// The mask drawn for a sweep without a mask of its own (the display's fan, say): pixels
  /// outside it contribute nothing. Null (the default): such a sweep contributes its whole
  /// frames. It must fit the sweep's frames.
  void setDefaultMask(std::shared_ptr<const Mask> mask) { m_defaultMask = std::move(mask); }

  /// Draws with the full value range of the focus frame's type mapped to 0..1.
  void renderSlice(const GL::ViewState& view, const Slice& slice);
  /// Draws the slice into the current framebuffer with the given display options.
  void renderSlice(const GL::ViewState& view, const Slice& slice, const DisplayOptions2d& options);

  /// Refreshes the border distance map now.
  void updateMdmc();
  /// The two steps of orthogonal mode: the intersection lines of the plane with the frames
  /// (kept while the plane does not change), and the strips between them.
  void updateOrthogonal(const Slice& slice);
  void drawOrthogonal(const GL::ViewState& view, const Slice& slice, const DisplayOptions2d& options);
  /// The three steps of parallel mode: both sides rendered off-screen (each side by
  /// updateParallelDrawSlices, frames bound at texture unit `unit`), then composed into the
  /// current framebuffer. Each does nothing outside modes 1 and 2, without a sweep or with
  /// fewer than 8 frames; the depth-test, blend and viewport states come back as they were.
  void updateParallel(const GL::ViewState& view, const Slice& slice, const DisplayOptions2d& options);
  void updateParallelDrawSlices(const Slice& slice, int unit);
  void drawParallel(const DisplayOptions2d& options);
  /// The off-screen targets of parallel mode (front value, front distance, back value, back
  /// distance, depth), made for the viewport size; empty before the first parallel update.
  const std::vector<std::unique_ptr<GlImage>>& parallelTargets() const { return m_parallelTargets; }
  /// Backward mode.
  void drawBackward(const GL::ViewState& view, const Slice& slice, const DisplayOptions2d& options);

private:
  /// Binds the display arguments shared by every mode; `unit` is the first unit free for
  /// the colour map.
  void setDisplayArguments(GL::Program& program, const DisplayOptions2d& options, int unit) const;
  /// The program variant for the sweep's includes (its deformation as "deform", its mask as
  /// "mask") and the defines.
  std::shared_ptr<GL::Program> sweepProgram(GlProgramIncludeManager& programs, const std::string& defines) const;
  /// The units the sweep's deformation and mask includes take from unit 0 on.
  int setIncludeArguments(GL::Program& program) const;
  /// The sweep's own mask, else the default mask; null without one or without its GL form.
  const Mask* drawnMask() const;
  bool parallelApplies() const;

  Mode m_mode = Both;
  const UltrasoundSweep* m_sweep = nullptr;
  std::shared_ptr<const Mask> m_defaultMask;
  std::unique_ptr<UltrasoundSweep> m_combinedSweep;
  std::vector<int> m_sweepBoundaries;
  /// The strips of the plane being drawn in orthogonal mode, kept to reuse the storage.
  std::vector<OrthogonalStrips::Strip> m_strips;
  std::unique_ptr<GlProgramIncludeManager> m_orthogonalProgram;
  std::unique_ptr<GlProgramIncludeManager> m_backwardProgram;
  std::unique_ptr<GlProgramIncludeManager> m_parallelProgram;
  std::unique_ptr<GL::Program> m_parallelInterpProgram;
  std::unique_ptr<GL::Framebuffer> m_framebuffer;
  std::vector<std::unique_ptr<GlImage>> m_parallelTargets;
  std::unique_ptr<GL::VertexBuffer> m_vertexBuffer;
  std::unique_ptr<GL::Sampler> m_sampler;
  std::unique_ptr<GL::VertexBuffer> m_parallelVertices;
  bool m_refreshDistanceMap = false;
  SweepReconDirectComponent* m_directComponent = nullptr;
  detail::MaskDistanceMapComponent* m_distanceMapComponent = nullptr;
  double m_maxDistance = 0.5;
  double m_effectiveMaxDistance = 0.0;
  double m_thickness = 0.0;
  bool m_nearestNeighbor = false;
  bool m_encodeDistToBorder = false;
  bool m_encodeAngleInformation = false;
  bool m_automaticMaxDistance = true;
};

}  // namespace Velkaron::US
