#pragma once

#include "sdk/lib/Selection.h"
#include "us/compounding/OrthogonalStrips.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Velkaron {
class MemImage;
class ProgressTask;
template <typename T>
class TypedImage;
}  // namespace Velkaron

namespace Velkaron::US {

class UltrasoundSweep;

/// Sweep compounding on the CPU (OpenMP over the volume's layers): the volume that
/// GlSweepCompounding draws with GlSweepReconstruction, computed voxel for voxel by the same
/// rules, without an OpenGL context. Where a software renderer would draw, starting it costs
/// more than the whole job; see docs/compounding.md.
///
/// - Orthogonal: per layer, the strips of OrthogonalStrips are rasterised as the GPU draws
///   them (a fan of four triangles around the strip's centre, pixel centres inside a triangle
///   are drawn, later strips over earlier ones) and each drawn voxel takes the two frames'
///   values as SweepReconOrthogonal.frag does.
/// - Backward: per voxel, the nearest selected frame in front and the nearest behind within
///   the frame thickness, as SweepReconBackward.frag finds them.
/// Frames are sampled as the texture unit and MaskedInterpolation.glh sample them (bilinear
/// or nearest, clamped to the edge; masked-out pixels get no weight). Values are computed in
/// the frames' own units and rounded to the volume's type.
///
/// Not served (supported() says why): deformed sweeps, frames not in memory, frames of
/// differing size, type or channel count.
class VELKARON_US_EXPORT CpuSweepCompounding {
public:
  enum class Method { Orthogonal, Backward };

  /// The voxel grid: voxel (i, j, k) lies at box coordinates
  /// center + ((i + 0.5) s - n_x s / 2, (j + 0.5) s - n_y s / 2, (k + 0.5) s - n_z s / 2)
  /// with s the spacing and n the size, and at worldToBox^-1 of that in the world.
  struct Grid {
    Eigen::Matrix4d worldToBox = Eigen::Matrix4d::Identity();
    Eigen::Vector3d center = Eigen::Vector3d::Zero();
    double spacing = 1.0;
    Eigen::Vector3i size = Eigen::Vector3i::Zero();
  };

  /// The frames to compound: one sweep with its selection (none selected: every frame), or
  /// the selected frames of several sweeps joined, no strip joining one sweep to the next.
  explicit CpuSweepCompounding(const std::vector<const UltrasoundSweep*>& sweeps);
  ~CpuSweepCompounding();
  CpuSweepCompounding(const CpuSweepCompounding&) = delete;
  CpuSweepCompounding& operator=(const CpuSweepCompounding&) = delete;

  /// The largest volume computed here (its voxels, without what border blending needs beside
  /// them). As a GPU driver refuses a texture beyond its largest, a larger volume is refused
  /// before anything is allocated: the demonstration sweep at 0.02 mm asked for 6 GB and ran
  /// for minutes.
  static constexpr uint64_t kMaxVolumeBytes = uint64_t(2) << 30;

  /// Empty when the sweeps can be compounded here, else why not.
  static std::string unsupportedReason(const std::vector<const UltrasoundSweep*>& sweeps);

  void setMethod(Method method) { m_method = method; }
  void setNearestNeighbor(bool nearest) { m_nearest = nearest; }
  /// Frame thickness (mm) of the backward method; 0: 1.75 x the mean distance between frames.
  void setThickness(double thickness) { m_thickness = thickness; }
  /// The frame thickness the backward method uses.
  double effectiveThickness() const;

  /// Fills `volume` (the frames' pixel type and channel count, the grid's size; its pixels
  /// need not be initialised) with the compounded values and `background` (in the volume's
  /// units) where no frame reaches. `coverage`, when given (8 bits, the grid's size), receives
  /// the border distance encoding of docs/compounding.md in 8-bit steps: 1 + min(d, 254)
  /// rounded where covered, 0 elsewhere. `task` counts the layers.
  void render(const Grid& grid, double background, MemImage& volume, TypedImage<uint8_t>* coverage,
              ProgressTask* task);

  /// Border blending of a volume in place: each value v becomes background + (v -
  /// background) * min(d / borderSize, 1) with d the voxel's distance (mm) in `distances`,
  /// as GlSweepCompoundingDistanceBlending.frag blends on the GPU.
  static void blendTowardsBackground(MemImage& volume, const TypedImage<float>& distances, double borderSize,
                                     double background);

  struct Frame;
  struct Layer;

private:
  void gatherFrames(const std::vector<const UltrasoundSweep*>& sweeps);
  void prepareMasks(const UltrasoundSweep& firstSweep);
  template <typename T>
  void renderTyped(const Grid& grid, double background, MemImage& volume, TypedImage<uint8_t>* coverage,
                   ProgressTask* task);
  /// The layer's view and the strips of its plane.
  void findStrips(Layer& layer) const;
  /// Rasterises one strip of the layer, row by row over the columns its triangles cross.
  template <typename T, bool nearest>
  void drawStrip(Layer& layer, const OrthogonalStrips::Strip& strip) const;
  template <typename T>
  void renderBackwardLayer(Layer& layer) const;
  /// Millimetres from frame coordinate tc to the sweep border (the mask's distance map, else
  /// the frame rectangle's edge).
  double borderDistance(const Eigen::Vector2d& tc) const;

  std::vector<Frame> m_frames;
  Selection m_selection;
  std::vector<OrthogonalStrips::FourCorners> m_corners;
  std::vector<int> m_sweepBoundaries;
  /// Masks as 8-bit images: one for every frame, or one per frame when the mask looks at
  /// the pixel values.
  std::vector<std::unique_ptr<TypedImage<uint8_t>>> m_masks;
  /// Millimetres from each pixel of the mask to its border; null without one.
  std::unique_ptr<TypedImage<float>> m_distanceMap;
  Eigen::Vector2d m_frameExtent = Eigen::Vector2d::Zero();
  double m_maxDistance = 0.0;
  Method m_method = Method::Orthogonal;
  bool m_nearest = false;
  double m_thickness = 0.0;
  bool m_encodeDistance = false;
};

}  // namespace Velkaron::US
