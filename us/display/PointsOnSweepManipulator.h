#pragma once

#include "sdk/gui/PointsOnDataManipulator.h"
#include "us/UsExport.h"

#include <memory>
#include <vector>

namespace Velkaron {
class PointsOnImage;
}

namespace Velkaron::US {

class UltrasoundSweep;

/// Places, moves, renames and removes points on an ultrasound sweep in the display's views.
///
/// The points live in a PointsOnImage on the sweep, each with a world position and a position
/// on one frame. The world positions are shown in MPR and 3D views (the base's world points);
/// the frame positions in 2D frame views, where a point is drawn only while its frame is the
/// sweep's focus frame (one frame point per point, in step with the world points).
///
/// New points are world points or frame points after the placement mode: automatic (0: frame
/// points while the display has a first 2D view that shows something, world points
/// otherwise), frame points (1) or world points (2).
///
/// A visual guide (showVisualGuideInViews) is a volume resliced along the sweep's frames
/// ("visualGuide"), blended into the 2D views that show the sweep.
///
/// Frame points handed over to an annotation model (exportPoints) belong to the model: the
/// manipulator never touches them again.
class VELKARON_US_EXPORT PointsOnSweepManipulator : public PointsOnDataManipulator {
public:
  /// Which views availableViews chooses: 2D frame views, or MPR and 3D views.
  enum PointMode : int {
    FrameViews = 0,
    WorldViews = 1,
  };
  enum PlacementMode : int {
    Automatic = 0,
    FramePoints = 1,
    WorldPoints = 2,
  };

  explicit PointsOnSweepManipulator(PointsOnImage& points);
  ~PointsOnSweepManipulator() override;

  void init(DisplayWidgetMulti* display) override;
  PointsOnData& pointHandler() const override;

  void startPointCreation() override;
  void exportPoints(AnnotationModel* model) override;
  void goToPoint(int index) override;
  void setVisible(bool visible) override;
  void setEditable(bool editable) override;
  void setPointColor(const Eigen::Vector4d& color) override;
  void setPointSize(double pixels) override;
  std::vector<GlView*> pointViews() const override;
  void recomputePointViews() override;
  /// Reslices `volume` along the sweep's frames and blends the result into the 2D views that
  /// show the sweep; `object` goes into those of them that are MPR views. `transferFunction`
  /// (may be null) says how to show the guide.
  void showVisualGuideInViews(InteractiveObject* object, SharedImageSet* volume,
                              const DisplayOptions2d* transferFunction) override;
  void hideVisualGuideInViews() override;
  void onPointsAdded(int first, int last) override;
  void onPointsRemoved(int first, int last) override;
  void onPointsChanged(int first, int last) override;
  void onPointsRenamed(int first, int last) override;
  void onCreatePointInteraction(const Eigen::Vector3d& position) override;
  void onMovePointInteraction(Manipulator& manipulator) override;
  std::vector<GlView*> availableViews() const override;
  std::vector<GlView*> availableViews(PointMode mode) const;

  /// Shows the frame points of the new focus frame (and hides the others).
  void sweepFocusChanged();

  int placementMode() const { return m_placementMode; }
  void setPlacementMode(int mode) { m_placementMode = mode; }
  bool worldMode() const { return m_worldMode; }

  struct FramePoint {
    /// Null once handed over to an annotation model.
    std::unique_ptr<InteractivePoint> point;
    int frame = -1;
  };
  const std::vector<FramePoint>& framePoints() const { return m_framePoints; }
  /// The resliced guide, or null.
  UltrasoundSweep* visualGuide() const { return m_visualGuide.get(); }

private:
  SharedImageSet* imageSet() const;
  /// Shows every frame point (still ours) exactly when `shown` says so for its frame.
  template <typename Rule>
  void showFramePointsWhere(Rule shown);
  void showFramePointsOfFocus(bool visible);
  /// Whether the display's first 2D view shows something of at least 1 x 1.
  bool firstView2DShowsSomething() const;

  std::vector<FramePoint> m_framePoints;
  bool m_worldMode = false;
  int m_placementMode = Automatic;
  PointsOnImage& m_points;
  std::unique_ptr<UltrasoundSweep> m_visualGuide;
};

}  // namespace Velkaron::US
