#pragma once

#include "sdk/gui/DefaultAlgorithmController.h"
#include "sdk/gui/ImageView2D.h"
#include "us/UsExport.h"

#include <QPointer>

#include <memory>

class QPushButton;

namespace Velkaron::US {

class BaseGeometryDetectionAlgorithm;
class GlFanGeometry;
class UltrasoundSweep;

/// The panel of the geometry detection: the generic panel of the algorithm and its
/// detector's parameters, plus
/// - the detected fan drawn over the image in the display's first 2D view (magenta), updated
///   after every run and shown only while the algorithm's input is selected;
/// - a 2D view added to the display with the detector's debug image, made on the first run
///   that yields one (detector parameter "enableDebugImage") and reused;
/// - for a sweep, the button "Assign Geometry to Sweep": gives the sweep the detected geometry
///   and, with the algorithm's "mask" parameter, a new fan mask on every frame. It does
///   nothing while the last run failed.
/// The panel removes its fan and its debug view when it is destroyed.
class VELKARON_US_EXPORT GeometryDetectionController : public DefaultAlgorithmController {
  Q_OBJECT

public:
  GeometryDetectionController(BaseGeometryDetectionAlgorithm* algorithm, bool showComputeButton);
  ~GeometryDetectionController() override;

  void init() override;
  /// Queues updateFan on the panel's thread: the algorithm may signal from the thread that
  /// computed, and the drawing must wait until its run has returned.
  void onAlgorithmOutputChanged() override;
  void onSelectedDataChanged(const DataList& selected) override;

  /// Draws the detected geometry (a geometry without a valid image descriptor is not drawn;
  /// the previous drawing stays) and shows the debug image.
  Q_INVOKABLE void updateFan();
  /// What "Assign Geometry to Sweep" does.
  void assignGeometryToSweep(UltrasoundSweep& sweep);

  GlFanGeometry* fanAnnotation() const { return m_fanAnnotation.get(); }
  ImageView2D* debugView() const { return m_debugView.data(); }
  /// The assignment button; null unless the input is a sweep.
  QPushButton* assignButton() const { return m_assignButton; }

private:
  BaseGeometryDetectionAlgorithm* m_algorithm;
  std::unique_ptr<GlFanGeometry> m_fanAnnotation;
  QPointer<ImageView2D> m_debugView;
  bool m_showComputeButton;
  QPushButton* m_assignButton = nullptr;
};

}  // namespace Velkaron::US
