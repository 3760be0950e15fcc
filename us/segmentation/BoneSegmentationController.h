#pragma once

#include "sdk/gui/AlgorithmController.h"
#include "sdk/lib/OwningDataList.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <map>
#include <memory>
#include <vector>

class Ui_BoneSegmentationController;

namespace Velkaron {
class Data;
class OwningDataList;
class GlSpline;
class GlView;
class InteractiveObject;
class OwningDataList;
class PointCloud;
}  // namespace Velkaron

namespace Velkaron::US {

class BoneSegmentationAlgorithm;
class UltrasoundSweep;

/// The panel of the multi-sweep bone segmentation ("Ultrasound Bone Segmentation"): edits the
/// algorithm's main parameters, runs the full segmentation, the detection of the frame on
/// display and the compounded 3D detection, draws the detected (yellow) and segmented (red)
/// bone lines of the displayed frame in the first 2D view, brings the algorithm's outputs into
/// the data model and exports point clouds, coloured by outlier score on request.
///
/// Lines are made per frame when a result first arrives, darkened by the frame's confidence
/// ("Display confidence": c = (confidence + 1) / 2, so -1 is black, 0 half and 1 full colour),
/// and reused by later results. Deleting an input sweep closes the panel and the algorithm once
/// the deletion's notification has returned.
class VELKARON_US_EXPORT BoneSegmentationController : public AlgorithmController {
  Q_OBJECT
public:
  explicit BoneSegmentationController(BoneSegmentationAlgorithm* algorithm);
  ~BoneSegmentationController() override;

  void init() override;

  void onAlgorithmParametersChanged() override;
  void onAlgorithmOutputChanged() override;
  void onSelectedDataChanged(const DataList& selected) override;

  /// Hides every line, then shows those of the current sweep's focus frame (its detection
  /// line only with "Display bone detection").
  void selectionChanged();
  /// An input sweep is being deleted.
  void dataDeleted(Data* data);
  /// Removes every line from the view and leaves one empty slot per frame.
  void clearAnnotations();
  /// True when the current sweep's frames have one channel, or after the user agreed to turn
  /// them grey in place.
  bool checkGrayscale();

  /// The line drawn for a frame of a sweep; null where none was made.
  GlSpline* detectionLine(UltrasoundSweep* sweep, int frame) const { return line(m_detectionLines, sweep, frame); }
  GlSpline* segmentationLine(UltrasoundSweep* sweep, int frame) const {
    return line(m_segmentationLines, sweep, frame);
  }
  UltrasoundSweep* currentSweep() const { return m_currentSweep; }

public Q_SLOTS:
  void run();
  void runDetection();
  void runDetection3D();
  void extractPointCloud();
  void setAlgoParameters();
  void showAdvancedSettings(bool show);

private:
  using Lines = std::map<UltrasoundSweep*, std::vector<std::unique_ptr<InteractiveObject>>>;
  static GlSpline* line(const Lines& lines, UltrasoundSweep* sweep, int frame);
  /// Makes or updates the line of frame i from `points`; nothing for an empty list.
  void updateLine(Lines& lines, UltrasoundSweep* sweep, int frame, const std::vector<Eigen::Vector3d>& points,
                  const Eigen::Vector3d& baseColor, double shade);
  void removeLines(Lines& lines, UltrasoundSweep* sweep);
  /// Hands `items` to the data model and keeps the current sweep selected beside them, so the
  /// frame view keeps showing it; returns the items as added (empty without a main window).
  DataList addToDataModel(OwningDataList items);
  /// Adds the taken output to the data model; the first point cloud is drawn.
  void takeAlgorithmOutput();
  /// Draws a cloud of the data model, coloured by `scores` when given.
  void drawCloud(PointCloud& cloud, const std::vector<double>* scores);
  /// Whether a button may run the algorithm (not while the panel is closing).
  bool mayRun() const;
  /// Shows the current sweep in the display's view groups.
  void showCurrentSweep();

  std::unique_ptr<Ui_BoneSegmentationController> m_ui;
  BoneSegmentationAlgorithm* m_algorithm;
  std::vector<UltrasoundSweep*> m_sweeps;
  UltrasoundSweep* m_currentSweep = nullptr;
  bool m_active = true;
  int m_bestFrame = -1;
  GlView* m_view = nullptr;
  Lines m_detectionLines;
  Lines m_segmentationLines;
  bool m_closing = false;
};

}  // namespace Velkaron::US
