#pragma once

#include "sdk/core/Signal.h"
#include "sdk/core/Slice.h"
#include "sdk/gl/GlSlice.h"
#include "sdk/gui/GlView.h"
#include "sdk/gui/GuiExport.h"
#include "sdk/lib/DataList.h"

#include <map>
#include <memory>

namespace Velkaron {

class DisplayOptions2d;
class GlImage;
class InteractionView2D;
class SharedImageSet;

namespace GUI {
/// A view that shows the data of a GlSlice (ImageView2D is the SDK's one).
class VELKARON_GUI_EXPORT SliceView {
public:
  virtual ~SliceView();
  virtual GlSlice& slice() = 0;
};
}  // namespace GUI

/// A 2D view: a frame view of the focus frame of an image set, or an MPR view of any plane.
///
/// Frame view (the default constructor): the world of the view is the frame's image
/// coordinates (millimetres, origin at the image centre, y down the rows): the frame fills the
/// view as large as it fits with square pixels, row 0 at the top. Objects added to the view
/// draw in those coordinates. Values are shown in grey from the frame's smallest to its
/// largest value (0..255 for 8-bit frames); colour frames of 3 or 4 channels as they are. The
/// wheel moves the focus to the next or the previous frame. The view follows the set's
/// selection and pose changes and forgets the set when it is deleted. Further data of its
/// slice list (a label map, a second image) are drawn over the frame on the frame's plane;
/// label maps (modality Label) in one colour per label value, label 0 transparent.
///
/// MPR view (constructed with an anatomical plane; its GlSlice isMpr): the view shows its
/// slice's plane (`matrix`, slice to world), local x to the right and local y downwards, the
/// slice's extents fitted into the view with square pixels; objects draw in world
/// coordinates. The wheel steps the plane along its normal (GlSlice::setNextSlice); dragging
/// with the left button slides the plane within itself (see interaction2D).
///
/// Both kinds draw every data of the slice list with its renderer: the second mixed in by
/// blendFactor (blendingMode, GlSlice), later ones laid over. `flip` shows the plane from
/// behind (turned 180 degrees about its y axis, so left and right swap).
///
/// Window and level: each data opens with initialWindowLevel (soft tissue for a CT in
/// Hounsfield units). Dragging with the right button windows the windowedData as common
/// viewers do: to the right widens the window (128 pixels double it), to the left narrows it;
/// downwards raises the level (the image darkens), upwards lowers it, by the window's width
/// per 256 pixels. Each change emits windowLevelChanged.
class VELKARON_GUI_EXPORT ImageView2D : public GlView, public GUI::SliceView, public SignalReceiver {
  Q_OBJECT

public:
  /// A frame view.
  explicit ImageView2D(QWidget* parent = nullptr);
  /// An MPR view starting on `plane` through the origin.
  explicit ImageView2D(Slice::AnatomicalPlane plane, QWidget* parent = nullptr);
  ~ImageView2D() override;

  int viewType() const override;
  bool isMpr() const { return m_slice.isMpr(); }
  Slice::AnatomicalPlane anatomicalPlane() const { return m_plane; }
  GlSlice& slice() override { return m_slice; }
  /// The slice's data, in list order.
  DataList visibleData() const override;
  /// The first data of the slice list (a frame view's image set), or null.
  Data* imageData() const;

  /// Shows `set` (not owned; null shows nothing) in a frame view; it becomes the first entry
  /// of the slice list.
  void setImageSet(SharedImageSet* set);
  SharedImageSet* imageSet() const { return m_set; }

  /// Shows `data` from now on, whatever the display shows in its other views
  /// (DisplayWidgetMulti::setData leaves such a view alone): its first image set as the frame,
  /// every other data of the list drawn over it in list order. An empty list shows nothing
  /// and keeps the view its own.
  void setVisibleData(const DataList& data);
  /// Shows what the display shows, `data` (its first image set other than a label map as the
  /// frame, the label maps of the list over it), and follows the display again: the view has
  /// no data of its own any more.
  void showDisplayData(const DataList& data);
  /// Appends `data` to the slice list (drawn over the frame, the second entry blended in);
  /// its own DisplayOptions2d component, when it has one, says how. hideData removes it.
  /// Neither changes whether the view has data of its own.
  void showData(Data* data) override;
  void hideData(Data* data) override;
  /// Whether setVisibleData chose what the view shows.
  bool hasOwnData() const { return m_ownData; }

  /// The pose of an MPR view's plane. `convention` 1: `matrix` maps slice to world; 0: world
  /// to slice (it is inverted). `renderNow`: render at once instead of at the next paint.
  void setMatrix(const Eigen::Matrix4d& matrix, bool renderNow = false, int convention = 1);
  /// Slice to world.
  const Eigen::Matrix4d& matrix() const { return m_slice.matrix(); }
  /// An MPR view: poses the plane on the data it was first shown (GlSlice::defaultPose; on
  /// the first of its list once that one has gone) and sizes it to hold every data it shows,
  /// where their renderers place them (GlSliceRenderer::extent), with a margin. The view then
  /// follows the scene (followsScene). Nothing for a frame view or a view without data.
  void showAll();
  /// Whether the plane is where showAll() put it (or where a new view has it), unmoved since:
  /// a pan, a step of the wheel or a pose or extents set by anyone else ends it.
  bool followsScene() const { return m_followsScene; }

  /// The view's own display options of `data` (made on first use: window and level over the
  /// focus image's value range for image sets, the defaults otherwise).
  DisplayOptions2d& displayOptions(const Data* data);

  /// Which display options draw the data: -1 (the default) each data its own; k >= 0 every
  /// data those of the k-th entry of the slice list, so that a frame and an image compared
  /// with it share one window and level (each its own again while the list is shorter).
  void setDisplayOptionsSource(int index);
  int displayOptionsSource() const { return m_optionsSource; }

  /// The data a right-button drag windows: the first volume of the slice list that is no
  /// label map (in a fused view, the CT under a sweep), else its first image set that is no
  /// label map; null when there is none.
  Data* windowedData() const;
  /// Sets the window and level of `data` in this view (a window of 0 or less, or values that
  /// are not finite, are ignored); emits nothing.
  void setWindowLevel(const Data* data, double window, double level);
  /// Gives `data` the window it first had (initialWindowLevel) again, e.g. after its modality
  /// changed.
  void resetWindowLevel(const Data* data);
  /// Moves `data` to position `index` of the slice list (clamped to the list), keeping its
  /// options: a fused view lays the sweep over the CT whichever was shown first.
  void moveData(const Data* data, int index);

  /// Draws `data` (null: nothing) as a colour overlay: its values through a heat colour map
  /// (black, red, yellow) whose dark end is transparent, so the image below shows where the
  /// overlay has no echo.
  /// The data it replaces is drawn in grey again.
  void setColourOverlay(const Data* data);
  const Data* colourOverlay() const { return m_colourOverlay; }

  double blendFactor() const { return m_blendFactor; }
  /// Clamped to 0..1; emits blendFactorChanged when it changes.
  void setBlendFactor(double factor);
  int blendingMode() const { return m_blendingMode; }
  void setBlendingMode(int mode);
  bool flip() const { return m_flip; }
  void setFlip(bool flip);

  /// The view's mouse interaction (image drags of MPR views).
  InteractionView2D* interaction2D() const { return m_interaction; }

Q_SIGNALS:
  void blendFactorChanged(double factor);
  /// The user windowed `data` in this view (right-button drag).
  void windowLevelChanged(Velkaron::Data* data, double window, double level);

protected:
  void updateViewState(GL::ViewState& viewState, int width, int height) override;
  void renderContent() override;
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

private:
  void renderFrame();
  /// Whether the slice's pose and extents are those showAll() gave it.
  bool isAsFitted() const;
  /// Windows m_windowing by a right-button drag of `delta` pixels.
  void dragWindow(const QPoint& delta);
  void onSliceChanged();
  /// The first image set of `data` as the frame, the rest of the list over it.
  void showList(const DataList& data);
  /// Label maps are drawn in colour, label 0 transparent, and the colour overlay through its
  /// heat map (needs a current GL context).
  void colourLabelMaps();
  void applyOverlayColours();
  /// Hands the slice its list, each entry with the options setDisplayOptionsSource says.
  void setSliceData(std::vector<GlSlice::Entry> entries);

  GlSlice m_slice;
  Slice::AnatomicalPlane m_plane = Slice::Axial;
  SharedImageSet* m_set = nullptr;
  bool m_ownData = false;
  double m_blendFactor = 0.5;
  int m_blendingMode = GlSlice::Blend;
  bool m_flip = false;
  int m_optionsSource = -1;
  std::map<const Data*, std::unique_ptr<DisplayOptions2d>> m_options;
  std::unique_ptr<GlImage> m_texture;
  std::unique_ptr<GlImage> m_labelColours;
  std::unique_ptr<GlImage> m_overlayColours;
  const Data* m_colourOverlay = nullptr;
  InteractionView2D* m_interaction = nullptr;
  QPoint m_lastMouse;
  // A new view follows the scene it will be given.
  bool m_followsScene = true;
  /// The data showAll() posed the plane on (compared, never used: it may have gone), and the
  /// pose and extents it gave.
  const Data* m_posedOn = nullptr;
  Slice m_fitted{Slice::Axial};
  /// What a right-button drag windows while it lasts, or null.
  Data* m_windowing = nullptr;
};

}  // namespace Velkaron
