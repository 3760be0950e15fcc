#pragma once

#include "sdk/gui/DataController.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <array>
#include <memory>
#include <utility>
#include <vector>

class QTableWidgetItem;

namespace Velkaron {
class DisplayWidgetMulti;
class GlPointBasedAnnotation;
class ImageView2D;
class InteractiveObject;
class InteractiveOverlay;
class PointsOnImage;
class SharedImageSet;
}  // namespace Velkaron

namespace Velkaron::US {

class GlFanGeometry;
class RawDataAlgorithm;
class Ui_RawDataController;

/// The side panel of a B-mode set carrying raw data ("Ultrasound;Ultrasound Raw Data"): a
/// second 2D view beside the B-mode view (the raw view), a table of the B-mode set, every raw
/// set of its RawDataComponent and its label map, whose "B-Mode" and "Raw" check boxes choose
/// what each view shows. Sets shown in the other layout are converted through
/// RawDataAlgorithm::convert and kept per row until the table is rebuilt. The raw sets' frames
/// follow the B-mode set's focus; table rows can be exported in either layout, and Segment
/// opens the segmentation panel "AS.SegmentationPanel" of another plug-in on the B-mode view's
/// image and its label map (the button is hidden when that panel is not installed).
/// Messages go to category "US.RawDataController".
class VELKARON_US_EXPORT RawDataController : public DataController {
  Q_OBJECT

public:
  static constexpr const char* kSegmentationPanelId = "AS.SegmentationPanel";

  /// Compatible exactly when RawDataAlgorithm is.
  static bool createCompatible(const DataList& data, DataController** out);

  explicit RawDataController(const DataList& data = {});
  ~RawDataController() override;

  /// Adds the raw view to the display (the main window's, or the one given with setDisplay)
  /// and connects the widgets; then takes up the selected data (without a main window: the
  /// panel's own data).
  void init() override;
  void onSelectedDataChanged(const DataList& data) override;
  /// The B-mode view shows `data`: keeps the "B-Mode" boxes of the B-mode row and of the
  /// segmentation row in step with it.
  void onVisibleDataChanged(const DataList& data) override;
  /// The display to work in when there is no main window; init() runs again.
  void setDisplay(DisplayWidgetMulti* display);

  void createTable();
  /// Moves the raw sets' focus frames along with the B-mode set's focus.
  void onSelectionChanged();
  /// A label map whose "Raw" box is checked.
  bool isLabelInRaw() const;
  /// Mirrors a point-based annotation drawn on the B-mode set into the raw view.
  void onAnnotationAdded(InteractiveObject* object);
  void onAnnotationRemoved(InteractiveObject* object);
  /// The twins of `source` take its points, mapped into raw space.
  void onPointsChanged(const GlPointBasedAnnotation* source);
  /// The annotations mirrored into the raw view: (source, twin); the source is null for the
  /// landmarks shown when there is no main window.
  const std::vector<std::pair<const GlPointBasedAnnotation*, std::unique_ptr<InteractiveObject>>>& twins() const {
    return m_twins;
  }

  RawDataAlgorithm* algorithm() const { return m_algorithm.get(); }
  ImageView2D* rawView() const { return m_rawView; }
  int bmodeRow() const { return m_bmodeRow; }
  int rawRow() const { return m_rawRow; }
  /// What the B-mode view (0) or the raw view (1) shows; without a display, what the panel
  /// chose for it.
  DataList visibleData(int column) const;

public Q_SLOTS:
  /// The segmentation panel changed the label map: its raw-layout conversion is made anew.
  void onUpdateLabel();

private:
  void onDisable(bool disabled);
  void onShowFrameGeometry(bool show);
  void onTableItemChanged(QTableWidgetItem* item);
  void onTableSelectionChanged();
  void onExportBMode();
  void onExportRaw();
  void onSegment();

  int segmentationRow() const;
  /// The set a check box of `row` shows in `column`, converted when needed (null on failure).
  SharedImageSet* setForCell(int row, int column);
  /// The set row `row` exports in B-mode (`toRaw` false) or raw layout; null when the
  /// conversion gives nothing.
  std::unique_ptr<SharedImageSet> exportedSet(int row, bool toRaw) const;
  void exportSelection(bool toRaw);
  void showInView(int column, const DataList& data);
  ImageView2D* bmodeView() const;
  ImageView2D* viewOf(int column) const;
  /// A B-mode view given data of the panel's choosing follows the display's selection again.
  void followDisplayInBModeView();
  void removeFanOverlay();
  void dropAlgorithm();
  void setItemChecked(int row, int column, bool checked);
  void connectFrameSelection();
  void mirrorAnnotations();
  void clearTwins();
  std::vector<Eigen::Vector3d> mappedToRaw(const std::vector<Eigen::Vector3d>& points) const;

  std::unique_ptr<Ui_RawDataController> m_ui;
  DisplayWidgetMulti* m_display = nullptr;
  std::unique_ptr<RawDataAlgorithm> m_algorithm;
  std::unique_ptr<GlFanGeometry> m_fanOverlay;
  std::unique_ptr<InteractiveOverlay> m_viewName;
  ImageView2D* m_rawView = nullptr;
  std::vector<std::unique_ptr<SharedImageSet>> m_convertedSets;
  std::array<DataList, 2> m_visible;
  std::vector<std::pair<const GlPointBasedAnnotation*, std::unique_ptr<InteractiveObject>>> m_twins;
  int m_bmodeRow = 0;
  int m_rawRow = 1;
  bool m_connected = false;
};

}  // namespace Velkaron::US
