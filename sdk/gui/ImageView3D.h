#pragma once

#include "sdk/gl/DisplayOptions3d.h"
#include "sdk/gui/GlVolumeView.h"
#include "sdk/gui/GuiExport.h"
#include "sdk/gui/WindowLevel.h"

#include <memory>
#include <optional>
#include <vector>

namespace Velkaron {

class ImageView3D;
class SharedImageSet;
namespace GL {
class Program;
}

/// The mouse interaction of a 3D view: what the camera orbits about.
class VELKARON_GUI_EXPORT InteractionView3D {
public:
  explicit InteractionView3D(ImageView3D& view) : m_view(view) {}
  void setSceneCenter(const Eigen::Vector3d& center);

private:
  ImageView3D& m_view;
};

/// The 3D view of the display: a GlVolumeView that also ray-casts volumes (image sets of
/// several slices) through their DisplayOptions3d (created on a volume when missing): window
/// and level to a value c in 0..1, the transfer function to colour and opacity (opacity per
/// voxel), composited front to back before the view's objects are drawn. Each ray starts a
/// fraction of a step into the volume that varies from pixel to pixel (fixed per pixel), so
/// that surfaces cut by the steps show no rings. A volume without options gets them with the
/// window and transfer function it first has (initialWindow3d, initialTransferFunction3d).
/// Volumes are placed by their pose (SharedImageSet::matrix(-1)) and are not owned; a deleted
/// volume is forgotten. Their boxes belong to the scene the camera frames.
class VELKARON_GUI_EXPORT ImageView3D : public GlVolumeView, public SignalReceiver {
  Q_OBJECT

public:
  explicit ImageView3D(QWidget* parent = nullptr);
  ~ImageView3D() override;

  /// Adds a volume to ray-cast (once); false when `volume` is not a set of several slices.
  bool addVolume(SharedImageSet* volume);
  void removeVolume(SharedImageSet* volume);
  /// Looks at the centre of `volume` from twice its largest extent.
  void fitToVolume(const SharedImageSet& volume);
  /// Whether the camera lies within the box of `volume` (its focus image placed by its pose):
  /// from there a ray-cast volume shows as one grey fog.
  bool cameraInside(const SharedImageSet& volume) const;
  const std::vector<SharedImageSet*>& volumes() const { return m_volumes; }

  /// The window a volume first has in a 3D view: a CT in Hounsfield units opens with the
  /// window the 2D views give it (initialWindowLevel: soft tissue), so that air stays
  /// transparent and fat, muscle and bone differ; any other volume with a window over its own
  /// values that leaves the background and the darkest tenth transparent, so that speckle
  /// stays translucent and brighter structure shows through. Null without values to fit.
  static std::optional<WindowLevel> initialWindow3d(const SharedImageSet& volume);
  /// The transfer function a volume first has in a 3D view. A CT in Hounsfield units: a grey
  /// ramp whose opacity stays low over the window's lower four fifths (air clear, fat, muscle
  /// and organs a haze that dims the far side of the body by about three quarters) and rises
  /// to opaque at its top end, so that what is bright in the window (contrast-filled vessels,
  /// bone) shows through the tissue before it. Any other volume: the default ramp of
  /// DisplayOptions3d.
  static std::vector<DisplayOptions3d::ControlPoint> initialTransferFunction3d(const SharedImageSet& volume);
  /// Sets the window and level `data` is ray-cast with, when this view ray-casts it (a window
  /// of 0 or less, or values that are not finite, are ignored): the display keeps it equal to
  /// the window of its 2D views.
  void setWindowLevel(const Data* data, double window, double level);
  /// Gives `data` the window it first had (initialWindow3d) again, e.g. after its modality
  /// changed.
  void resetWindowLevel(const Data* data);

  /// Places the camera at the position of `cameraToWorld` (its translation), looking at the
  /// scene centre; `renderNow` renders at once.
  void setMatrix(const Eigen::Matrix4d& cameraToWorld, bool renderNow = false);
  InteractionView3D* interaction3D() { return &m_interaction; }

  /// The visible objects' bounds and the boxes of the ray-cast volumes.
  Geometry::AlignedBox sceneBounds() const override;

protected:
  void renderContent() override;

private:
  void raycast(SharedImageSet& volume);
  /// The volume this view ray-casts for `data`, or null.
  SharedImageSet* raycastVolume(const Data* data) const;

  std::vector<SharedImageSet*> m_volumes;
  std::unique_ptr<GL::Program> m_program;
  InteractionView3D m_interaction{*this};
};

}  // namespace Velkaron
