#pragma once

#include "sdk/core/Signal.h"
#include "sdk/gui/GlPoint.h"
#include "sdk/gui/GuiExport.h"
#include "sdk/gui/Interactive.h"
#include "sdk/gui/ManipulatorListener.h"
#include "sdk/gui/PointBasedAnnotationManipulator.h"

#include <Eigen/Core>

#include "sdk/gui/DisplayWidgetMulti.h"

#include <QPointer>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Velkaron {

class AnnotationModel;
class DisplayOptions2d;
class GlView;
class ImageView2D;
class InteractiveObject;
class PointsOnData;
class SharedImageSet;

/// Shows the points of a point set (PointsOnData) in the views of a display and lets the user
/// place and drag them: one interactive point (a GlPoint with its
/// PointBasedAnnotationManipulator) per point, in step with the set.
///
/// The objects follow the set: after init() every change of the set is turned into
/// onPointsAdded / onPointsRemoved (for the indices the set gained or lost at its end),
/// onPointsChanged (for the indices whose position or selection changed) and onPointsRenamed
/// (for renamed ones). Subclasses that show the points differently (on the frames of an
/// image set, say) override these and the view choice (availableViews).
///
/// Placing a point: startPointCreation() makes a pending point whose manipulator puts it
/// where the user clicks; the click ends in onCreatePointInteraction(position), which adds
/// the point to the set. Dragging a point ends in onMovePointInteraction(manipulator).
///
/// The manipulator can also show a visual guide: an interactive object drawn in the views
/// (the base puts it into the MPR views); subclasses may blend a guide image into 2D views,
/// saving each view's blending mode first (restoreBlendingMode2DViews gives them back).
class VELKARON_GUI_EXPORT PointsOnDataManipulator : public ManipulatorListener, public SignalReceiver {
public:
  using InteractivePoint = Interactive<GlPoint, PointBasedAnnotationManipulator>;

  PointsOnDataManipulator();
  ~PointsOnDataManipulator() override;

  /// Takes the display (not owned) and shows the set's current points; from now on follows
  /// the set.
  virtual void init(DisplayWidgetMulti* display);
  /// The point set shown.
  virtual PointsOnData& pointHandler() const = 0;

  void onManipulatorChanged(Manipulator& manipulator, const QEvent* cause) override;
  /// A placed pending point goes to onCreatePointInteraction, a dragged one to
  /// onMovePointInteraction.
  virtual void onManipulatorEvent(Manipulator& manipulator);

  /// The next click in an available view places a new point.
  virtual void startPointCreation();
  virtual void cancelPointCreation();
  /// Hands the interactive points over to `model` (tied to no data set) and clears the set.
  virtual void exportPoints(AnnotationModel* model);
  /// Centres the display's MPR views on point `index`; nothing for a bad index.
  virtual void goToPoint(int index);

  virtual void setVisible(bool visible);
  virtual void setEditable(bool editable);
  virtual void setPointColor(const Eigen::Vector4d& color);
  /// Diameter in pixels of the points' dots, for the points shown now and those made later.
  virtual void setPointSize(double pixels);
  double pointSize() const { return m_pointSize; }
  bool isVisible() const { return m_visible; }
  bool isEditable() const { return m_editable; }
  const Eigen::Vector4d& pointColor() const { return m_pointColor; }
  bool showLabels() const { return m_showLabels; }
  /// Labels are the points' names; applied to the points at the next rename.
  void setShowLabels(bool show) { m_showLabels = show; }
  /// Labels are the points' numbers from 1 instead of their names: short enough not to pile
  /// up where many points crowd a view. Applied at the next rename.
  void setNumberedLabels(bool numbered) { m_numberedLabels = numbered; }
  bool numberedLabels() const { return m_numberedLabels; }

  /// The views that hold the first point.
  virtual std::vector<GlView*> pointViews() const;
  /// Puts the points into the views that should show them (availableViews), and takes them
  /// out of the others.
  virtual void recomputePointViews();

  /// Shows `object` (not owned; may be null) as visual guide in the MPR views. `volume` and
  /// `transferFunction` (how to show a guide image) serve subclasses that blend a guide image.
  virtual void showVisualGuideInViews(InteractiveObject* object, SharedImageSet* volume,
                                      const DisplayOptions2d* transferFunction);
  virtual void hideVisualGuideInViews();
  InteractiveObject* visualGuideObject() const { return m_visualGuideObject; }

  /// The inclusive index ranges of the set that were added, removed, moved or renamed.
  virtual void onPointsAdded(int first, int last);
  virtual void onPointsRemoved(int first, int last);
  virtual void onPointsChanged(int first, int last);
  virtual void onPointsRenamed(int first, int last);
  virtual void onCreatePointInteraction(const Eigen::Vector3d& position);
  virtual void onMovePointInteraction(Manipulator& manipulator);

  /// The views points are shown in: the display's MPR and 3D views.
  virtual std::vector<GlView*> availableViews() const;

  DisplayWidgetMulti* display() const { return m_display.data(); }
  const std::vector<std::unique_ptr<InteractivePoint>>& worldPoints() const { return m_worldPoints; }
  InteractivePoint* pendingPoint() const { return m_pendingPoint.get(); }

protected:
  /// A new interactive point in the point colour and visibility, editable as set, at
  /// `position` (none: no point yet), named `name`, added to availableViews(). A pending point
  /// places itself at the next click instead of being dragged.
  std::unique_ptr<InteractivePoint> createInteractivePoint(const Eigen::Vector3d* position, bool pending,
                                                           const std::string& name);
  /// Destroys the pending point.
  void clearPendingPoint();
  void setPendingPoint(std::unique_ptr<InteractivePoint> point);
  /// The world point that `manipulator` drags: its index and where it is now; false when the
  /// manipulator belongs to none of them (or the point has no position).
  bool draggedWorldPoint(const Manipulator& manipulator, size_t& index, Eigen::Vector3d& position) const;
  /// Clamps first..last to the indices below `count`; false when nothing is left.
  static bool sanitizeRange(int& first, int& last, size_t count);
  /// Takes `point` out of every view it is in.
  static void removePoint(InteractiveObject* point);
  /// Whether a view shows the world (MPR and 3D views), not an image's frame.
  static bool isWorldView(const GlView& view);
  /// The label of point `index` named `name`: none, its number or its name (setShowLabels,
  /// setNumberedLabels).
  std::string labelOf(size_t index, const std::string& name) const;

  void setVisualGuideObject(InteractiveObject* object) { m_visualGuideObject = object; }
  /// Takes the visual guide object out of every view of the display.
  void removeVisualGuideObjectFromViews();
  /// Remembers a 2D view's blending mode before a guide changes it.
  void saveBlendingMode(ImageView2D& view);
  /// Gives the saved blending modes back to the 2D views that still exist, and forgets them.
  void restoreBlendingMode2DViews();

  std::vector<std::unique_ptr<InteractivePoint>> m_worldPoints;

private:
  /// What the set looked like at the last synchronisation, to tell which points changed.
  struct SeenPoint {
    Eigen::Vector3d world;
    std::string name;
    bool selected;
  };
  void synchronize();
  std::vector<SeenPoint> snapshot() const;

  // The display may be deleted before the manipulator (the main window owns it).
  QPointer<DisplayWidgetMulti> m_display;
  bool m_visible = true;
  bool m_editable = true;
  bool m_showLabels = true;
  bool m_numberedLabels = false;
  Eigen::Vector4d m_pointColor{1.0, 1.0, 0.0, 1.0};
  double m_pointSize = 6.0;
  std::unique_ptr<InteractivePoint> m_pendingPoint;
  InteractiveObject* m_visualGuideObject = nullptr;
  std::vector<std::pair<QPointer<ImageView2D>, int>> m_savedBlendingModes;
  std::vector<SeenPoint> m_seen;
};

}  // namespace Velkaron
