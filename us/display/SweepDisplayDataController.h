#pragma once

#include "sdk/core/Signal.h"
#include "sdk/gui/DataController.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <QMetaObject>

#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

class QAction;
class QToolButton;

namespace Velkaron {
class Data;
class GlSlice;
class GlView;
class ImageView2D;
class SharedImageSet;
class ViewGroup;
namespace GUI {
class InteractiveView;
}
}  // namespace Velkaron

namespace Velkaron::US {

class GlFanGeometry;
class GlUltrasoundRuler;
class LinkedSweepInteractionView2D;
class SweepDisplayOptions;
class UltrasoundSweep;

/// The toolbar panel "Sweep Display" for the sweeps the display shows: Show (in MPR and 3D
/// views, with a menu for each), Ruler, Link MPRs and Center edit the SweepDisplayOptions of
/// the sweep of every view group (its first visible sweep).
///
/// Linking: while a group's sweep has "linkMPR", the group's MPR views are posed on planes
/// through the sweep's focus frame (getLinkedMprViewMatrix) and follow its focus and tracking;
/// each gets a LinkedSweepInteractionView2D (first view: focus steps; second: turns about the
/// fan apex, or slice steps without scan-line scrolling; third: slice steps). Views after the
/// first keep their pose relative to the frame; a second plane that no longer passes the apex
/// snaps back to its default. The poses the views had before linking come back when linking
/// ends. While the user drags an MPR image, focus changes do not re-pose the views.
///
/// Overlays: every 2D view that shows a sweep, and the first MPR view of every group with a
/// sweep, gets a depth ruler beside the frame and an outline of the frame's fan, rebuilt with
/// every change of the visible data and following the sweep's focus frame. A ruler shows in a
/// frame view while the sweep's "rulerVisible" is on, and in an MPR view only while, in
/// addition, the sweep is linked and the plane is the focus frame's plane. A fan outline shows
/// only for linked sweeps, and only while the sweep carries more than 0.9 of the view's blend
/// of its first two data.
///
/// The pose helpers keep no state and need no panel.
class VELKARON_US_EXPORT SweepDisplayDataController : public DataController {
  Q_OBJECT

public:
  /// The default pose of linked plane `index` (1 the focus frame itself, 2 at right angles
  /// along the depth axis, or across it when `secondPlaneSagittal`, 3 across the frame at
  /// right angles; any other index as 1): the orthonormalised focus-frame pose, moved to
  /// the fan's centre, times the plane's rotation. Identity for a sweep without frames.
  static Eigen::Matrix4d getLinkedMprViewMatrix(const UltrasoundSweep& sweep, int index, bool secondPlaneSagittal);
  /// Whether the plane of `pose` (normal along its third column, through its translation)
  /// passes within the focus frame's x spacing of the fan apex. Always true for fans without
  /// an apex (linear); false for a sweep without frames, whose planes have nothing to follow.
  static bool isLinkedMprViewMatrixAllowed(const UltrasoundSweep& sweep, const Eigen::Matrix4d& pose);

  /// False for an empty list or one without sweeps; else true, and a new panel in `*out`
  /// (owned by the caller) when `out` is not null.
  static bool createCompatible(const DataList& data, DataController** out);

  explicit SweepDisplayDataController(const DataList& data = {});
  ~SweepDisplayDataController() override;

  void init() override;
  QString title() const override;
  void onVisibleDataChanged(const DataList& visible) override;
  void onSelectedDataChanged(const DataList& selected) override;
  bool supportsToolBar() const { return true; }

  void updateGUI();
  bool isRulerVisible() const;
  bool isMprLinked() const;

  /// Poses `views` on the planes linked to `sweep`'s focus frame.
  void setPlanes(UltrasoundSweep* sweep, const std::vector<ImageView2D*>& views, bool renderNow);
  /// Links or unlinks the MPR views of every view group by its sweep's "linkMPR".
  void configureViews();
  void updateMPRLinking() { configureViews(); }
  /// Watches image drags in the MPR views.
  void connectToInteraction();
  /// Gives every MPR view of `group` its default pose for `data` as the pose to come back to.
  void updateMPRResetMatrices(ViewGroup* group, Data* data);
  /// Gives `view` the pose `matrix` and removes its linked interaction.
  void clearView(ImageView2D* view, const Eigen::Matrix4d& matrix);
  /// Removes the linked interaction of every MPR view.
  void removeCustomerViewInteractions();

  // -- overlays ------------------------------------------------------------------------
  using OverlayViews = std::map<ImageView2D*, UltrasoundSweep*>;
  /// The views that get overlays, with the sweep of each: the first MPR view of every group
  /// with a sweep, then every 2D view that shows a sweep (its first one).
  OverlayViews overlayViews() const;
  /// A hidden ruler for every overlay view (replacing an older one).
  void createRulers();
  /// Takes every ruler out of the views and destroys it.
  void clearRulers();
  /// Puts every ruler on its view's sweep's focus frame and shows or hides it.
  void updateRuler();
  /// Whether the ruler of an MPR view of `slice` shows `sweep`: while the sweep is visible,
  /// linked and shows its ruler, and the plane is the focus frame's plane.
  bool checkMprRulerVisible(UltrasoundSweep* sweep, GlSlice* slice) const;
  /// The rulers of the views of `slice` that show `sweep` follow checkMprRulerVisible.
  void mprViewChanged(UltrasoundSweep* sweep, GlSlice* slice);
  /// A hidden fan outline of the sweep's frame geometry for every overlay view.
  void createFanGeometries();
  /// Takes every fan outline out of the views and destroys it.
  void clearFanGeometries();
  /// Puts every fan outline on its view's sweep's focus frame (rebuilt from the sweep's
  /// geometry when `updatePoints`), then onBlendFactorChanged().
  void updateFanGeometry(bool updatePoints);
  /// Gives `fan` the panel's fan colour and line width (nothing for null).
  void updateFanStyle(GlFanGeometry* fan) const;
  /// Sets the colour (RGBA) and line width of every fan outline, now and later.
  void setFanStyle(const Eigen::Vector4d& colour, float lineWidth);
  const std::unordered_map<ImageView2D*, std::unique_ptr<GlUltrasoundRuler>>& rulers() const { return m_rulers; }
  const std::unordered_map<ImageView2D*, std::unique_ptr<GlFanGeometry>>& fanGeometries() const {
    return m_fanGeometries;
  }
  const Eigen::Vector4d& fanColour() const { return m_fanColour; }
  float fanLineWidth() const { return m_fanLineWidth; }
  bool rulerOnRightSide() const { return m_rulerOnRightSide; }

  void setSecondLinkPlaneSagittal(bool sagittal);
  void setEnableScanlineScrolling(bool enable);
  void setLimitAxialScrollToSelection(bool limit) { m_limitAxialScroll = limit; }
  void setInvertFocusFrameScrollDir(bool invert);
  bool isFocusFrameScrollDirInverted() const { return m_invertScroll; }

  QToolButton* showButton() const { return m_showButton; }
  QToolButton* linkButton() const { return m_linkButton; }
  QToolButton* rulerButton() const { return m_rulerButton; }
  QToolButton* centerButton() const { return m_centerButton; }
  QAction* showInMprAction() const { return m_showInMpr; }
  QAction* showIn3dAction() const { return m_showIn3d; }
  SharedImageSet* gatedVolumeSet() const { return m_gatedVolumeSet; }

public Q_SLOTS:
  void onShow(bool checked);
  void onLink(bool checked);
  void on3dMode(bool checked);
  void onRuler(bool checked);
  void onCenter();
  void onSelectionChanged();
  void onSettingsChanged();
  /// Shows the fan outlines of linked sweeps that dominate their view's blend, hides those
  /// of views with a single data; outlines of unlinked sweeps stay as they are.
  void onBlendFactorChanged();

Q_SIGNALS:
  void mprLinked(bool linked);

private:
  void connectToSignals();
  void disconnectSignals();
  void matrixChanged(const Data* data);
  /// Redraws the display's views.
  void updateDisplay();
  void onViewRemovedOrDeleted(GUI::InteractiveView* view);
  void onDataAboutToBeRemoved(Data* data);
  void readSettings();
  std::vector<ViewGroup*> viewGroups() const;
  /// Applies `change` to the options of the sweep of every view group.
  void forEachGroupSweep(const std::function<void(UltrasoundSweep&, SweepDisplayOptions&)>& change);
  /// Whether the options of the sweep of any view group pass `test`.
  bool anyGroupSweep(const std::function<bool(const SweepDisplayOptions&)>& test) const;
  /// The display's views, or none without a main window.
  std::vector<GlView*> displayViews() const;
  static SweepDisplayOptions& sweepOptions(UltrasoundSweep& sweep);
  void dropOverlaysOf(ImageView2D* view);
  /// The first MPR views of the groups, so blend changes there reach onBlendFactorChanged.
  void connectToBlendFactors();
  void connectToMprSlices(ViewGroup& group, UltrasoundSweep* sweep);
  /// Rulers that read `options` (of a sweep being deleted) let go of their sweep.
  void forgetRulerOptions(const SweepDisplayOptions* options);

  QToolButton* m_showButton = nullptr;
  QToolButton* m_linkButton = nullptr;
  QToolButton* m_rulerButton = nullptr;
  QToolButton* m_centerButton = nullptr;
  SharedImageSet* m_gatedVolumeSet = nullptr;
  bool m_secondPlaneSagittal = false;
  bool m_scanlineScrolling = true;
  bool m_keepPlaneOffsets = true;
  bool m_limitAxialScroll = false;
  bool m_invertScroll = false;
  bool m_centredOnce = false;
  bool m_rulerOnRightSide = false;
  std::unordered_map<ImageView2D*, std::unique_ptr<GlUltrasoundRuler>> m_rulers;
  std::unordered_map<ImageView2D*, std::unique_ptr<GlFanGeometry>> m_fanGeometries;
  std::unordered_map<ImageView2D*, Eigen::Matrix4d> m_resetMatrices;
  std::unordered_map<const Data*, Eigen::Matrix4d> m_linkBases;
  QAction* m_showInMpr = nullptr;
  QAction* m_showIn3d = nullptr;
  std::vector<QMetaObject::Connection> m_interactionConnections;
  std::vector<UltrasoundSweep*> m_connectedSweeps;
  bool m_imageMoveInProgress = false;
  Eigen::Vector4d m_fanColour{1.0, 0.0, 1.0, 1.0};
  float m_fanLineWidth = 1.0f;
  bool m_hadSweeps = false;
};

/// The first LinkedSweepInteractionView2D of `view`'s interactions, or null.
VELKARON_US_EXPORT LinkedSweepInteractionView2D* getSweepLinkInteraction(ImageView2D* view);

}  // namespace Velkaron::US
