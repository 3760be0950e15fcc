// velkaron-screenshot: a picture of the workstation at work, for the documentation.
//
//   velkaron-screenshot [--detect-geometry | --raw-data | --sweep-motion | --process-clip | --sweep-display |
//                        --frame-geometry | --sweep-properties | --compounded-volume | --ultrasound-calibration |
//                        --acoustic | --needle-calibration | --bone-segmentation |
//                        --simulation | --probe-deformation | --point-correspondences | --hybrid-simulation |
//                        --slice-to-volume | --global-init | --disa-registration | --fused-before |
//                        --fused-after] SWEEP.vkf OUTPUT.png
//                       [WIDTHxHEIGHT]
//
// With --detect-geometry it opens "Ultrasound;Detect Geometry" on the sweep instead, runs it
// with the detector's debug image, and shows the detected fan and the debug view. With
// --raw-data it opens the raw-data panel "Ultrasound;Ultrasound Raw Data" on a sweep carrying
// raw data: the raw view beside the B-mode view. With --sweep-motion it opens "Ultrasound;Edit
// Sweep Motion" on the sweep, imposes a shift and a rotation spread over the sweep and plots the
// per-frame error beside the view. With --process-clip it opens "Ultrasound;Process Ultrasound
// Clip" on the sweep's frames: the clip panel with the frame processing panel embedded, cropping
// and masking on, and the fan outline over the frame.
// With --sweep-display it compounds the sweep into a volume ("US.GlSweepCompounding"), shows
// the volume beside the sweep, opens the "Sweep Display" toolbar on the sweep, links the MPR
// views to the middle frame and centres the views: the frame view, the three linked MPR views
// with the volume laid over the sweep, and the 3D view with the volume ray-cast.
// With --frame-geometry it opens "Ultrasound;Frame Geometry Properties" on the sweep's middle
// frame and the "Sweep Display" toolbar: the fan editable in the 2D view with the depth ruler
// beside the frame, and the fan outlined on the frame among the sweep's frames in the 3D view.
// With --sweep-properties it opens the sweep's wireframe ("US.SweepWireframe") in the 3D view
// and the legacy "Sweep Properties" dialog on its "Fan" tab: the draggable fan over the frame
// and the sweep's frames with their wireframe in 3D.
// With --compounded-volume it compounds the sweep as the "Sweep Compounding" panel does and
// shows the volume alone, as a user who selects it in the data list sees it: listed by name
// and size, the MPR views posed on it and the 3D view centred on it, with the window the
// views choose from the volume's own values.
//
// The variants of the registration demo take the demo as `velkaron-demo-sweep SWEEP.vkf 80 --ct`
// writes it and open its moved sweep and its CT (SWEEP-moved.vkf, SWEEP-ct.mha) as a user who
// follows README does; SWEEP.vkf itself, the sweep where it lies on the CT, is the truth.
// With --simulation it opens "Ultrasound;Advanced;Ultrasound Simulation" on both: the simulated
// focus frame in the panel's 2D view. With --probe-deformation it opens "Ultrasound;Advanced;Probe
// Deformation" on them and switches the compression on: the CT pressed in under the probe in the
// views. With --point-correspondences it opens "Ultrasound;Sweep to Volume Point Correspondences"
// on both with the demo's landmark pairs (SWEEP-landmarks.xml) as a user leaves them before
// "Register": the list with each pair's distance and the status bar's summary of the pairs.
// With --global-init it opens "Ultrasound;Sweep Global Initialization" on the CT and the sweep,
// computed with "Skin Surface": the probe deformation it created opens beside it.
// With --disa-registration it opens "Ultrasound;Advanced;Ultrasound DISA Registration" on them
// with README's settings, places the sweep on the CT ("Initialize Pose") and switches "Advanced"
// on: the feature maps are made and the embedded "Registration Settings" open below.
// With --fused-before it fuses the two in the views (the toolbar's "Colour overlay"), the MPR
// views linked to the sweep's middle frame and the CT in its soft-tissue window, with
// "Ultrasound;Ultrasound Registration" open on both; --fused-after clicks its "Compute" too and
// prints how far the sweep's frames lie from the truth on the CT before and after it.
// With --hybrid-simulation the file holds a label phantom (velkaron-demo-sweep --labels): it
// opens "Ultrasound;Advanced;Hybrid Ultrasound Simulation" on it, draws the splines along the
// vessel and the bone in the embedded sweep definition, simulates the sweep with rays traced on
// OpenCL (compression "Scale Exp. 2" 0.25) and shows its middle frame in the slice views and
// its frames in 3D.
// With --acoustic the file holds a label phantom (velkaron-demo-sweep --labels): it opens the
// acoustic properties editor ("Ultrasound;Acoustic Properties") on it with the liver label
// chosen, and the synthetic sweep panel ("Ultrasound;Advanced;Synthetic Ultrasound Sweep") with
// its two splines drawn over the phantom and the sweep built along them, shown in 3D.
//
// With --needle-calibration the file holds a needle recording (velkaron-demo-sweep --needle): it
// opens "Ultrasound;Advanced;Needle-based Sweep Calibration" with "Auto calibrate" on and marks
// the needle tip on five frames as a user would (each mark within 0.2 mm of the echo's tip), so
// the panel lists the frames and shows the residual of the calibration made at the fourth mark,
// and the tracked needle is drawn in red over its echo on the frame shown.
//
// With --bone-segmentation the file holds a sweep over a bone surface (velkaron-demo-sweep
// --bone): it opens "Ultrasound;Advanced;Ultrasound Bone Segmentation" on it, runs the automatic
// segmentation and extracts the point cloud coloured by outlier score: the detected (yellow)
// and segmented (red) bone lines over the best frame, the cloud in the 3D view and, where it
// meets their planes, in the MPR views.
//
// It builds the workstation's window as velkaron-workstation does (plug-ins, menus, data list),
// opens the sweep file, opens the sweep's tracking-properties panel, and lays the plug-in's
// editable fan outline (the fan editor that geometry panels put over a frame) on the 2D view;
// then it gives every panel the size its content asks for (the window grows where they need
// more) and saves the window as a picture once it is drawn.

#include "app/demosweep/NeedleSweep.h"
#include "app/demosweep/RegistrationDemo.h"
#include "app/workstation/DisplayCheck.h"
#include "app/workstation/HostAlgorithmFactory.h"
#include "sdk/seg/SegAlgorithmFactory.h"
#include "app/workstation/HostControllerFactory.h"
#include "app/workstation/PrivateRuntimeFolder.h"
#include "app/workstation/WindowPicture.h"
#include "app/workstation/WorkstationWindow.h"
#include "sdk/gui/AlgorithmController.h"
#include "sdk/gui/DefaultAlgorithmController.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/FusionWidget.h"
#include "sdk/gui/GlView.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/ImageView3D.h"
#include "sdk/gui/OptimizationDialog.h"
#include "sdk/gui/QtLeakSuppressions.h"
#include "sdk/gui/ViewGroup.h"
#include "sdk/gl/DisplayOptions3d.h"
#include "sdk/gl/GlSlice.h"
#include "sdk/core/CommandLineHelp.h"
#include "sdk/core/write/OutputGate.h"
#include "sdk/core/ProgramOutput.h"
#include "sdk/core/Math.h"
#include "sdk/core/NearestName.h"
#include "sdk/core/Pose.h"
#include "sdk/core/PropertiesXml.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/VelkaronFile.h"
#include "sdk/reg/RegistrationReport.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/gl/DisplayOptions2d.h"
#include "sdk/reg/PointCorrespondences.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/PluginLoader.h"
#include "us/calibration/NeedleSweepCalibrationAlgorithm.h"
#include "us/calibration/NeedleSweepCalibrationController.h"
#include "us/calibration/UltrasoundCalibrationController.h"
#include "us/segmentation/BoneSegmentationController.h"
#include "us/display/SweepDisplayDataController.h"
#include "us/display/SweepDisplayOptions.h"
#include "us/motion/SweepMotionController.h"
#include "us/processing/ProcessUltrasound.h"
#include "us/processing/ProcessUltrasoundClip.h"
#include "us/processing/SweepProperties.h"
#include "us/scanconversion/GeometryDetection.h"
#include "us/scanconversion/GeometryDetectionAlgorithm.h"
#include "us/scanconversion/GeometryDetectionController.h"
#include "us/scanconversion/GlFanGeometry.h"
#include "us/scanconversion/InteractiveFanAnnotation.h"
#include "sdk/gui/GlSpline.h"
#include "us/simulation/SyntheticUltrasoundSweepAlgorithm.h"
#include "us/simulation/SyntheticUltrasoundSweepController.h"
#include "us/registration/SweepPointCorrAlgorithm.h"
#include "us/registration/UltrasoundDISARegistrationAlgorithm.h"
#include "us/registration/SweepPointCorrController.h"
#include "us/registration/SweepGlobalInitAlgorithm.h"
#include "us/registration/SliceToVolumeRegistrationController.h"
#include "us/registration/SweepRegPenaltyWidget.h"
#include "us/registration/UltrasoundRegistrationController.h"
#include "us/simulation/UltrasoundSimulationHybrid.h"
#include "us/simulation/UltrasoundSimulationHybridController.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Geometry>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QHeaderView>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QStringList>
#include <QStyleOptionFrame>
#include <QTableView>
#include <QTimer>
#include <QToolButton>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

// Qt keeps some allocations until the process ends (see QtLeakSuppressions.h); a build with
// LeakSanitizer asks the program for their suppressions through this hook, as the workstation
// does, which other builds never call.
extern "C" const char* __lsan_default_suppressions() { return Velkaron::Gui::kQtLeakSuppressions; }

namespace {

template <typename W>
W* sweepMotionControl(QWidget& panel, const char* name) {
  W* widget = panel.findChild<W*>(name);
  if (!widget)
    throw std::runtime_error(std::string("the sweep motion panel has no control ") + name);
  return widget;
}

/// Opens the panel of algorithm `id` on the selection, as a `Panel`; `what` names it in the error.
template <typename Panel = Velkaron::AlgorithmController>
Panel& openPanel(Velkaron::App::WorkstationWindow& window, const char* id, const std::string& what) {
  auto* panel = dynamic_cast<Panel*>(window.openAlgorithm(id));
  if (!panel)
    throw std::runtime_error(what + " cannot be opened on the sweep");
  return *panel;
}

/// Every frame of the sweep selected, the focus on frame `focus`.
void selectEveryFrame(Velkaron::US::UltrasoundSweep& sweep, int focus) {
  sweep.setSelection(Velkaron::Selection(Velkaron::Selection::fromAll(sweep.size()).selectedIndices(), focus));
}

/// Opens the "Sweep Display" toolbar on the selection, its views centred on it.
Velkaron::US::SweepDisplayDataController& openCentredSweepDisplay(Velkaron::App::WorkstationWindow& window) {
  auto* panel =
      dynamic_cast<Velkaron::US::SweepDisplayDataController*>(window.openDataController("Ultrasound;Sweep Display"));
  if (!panel)
    throw std::runtime_error("the sweep display toolbar cannot be opened on the sweep");
  // The window tells its panels of a new selection before its display shows it.
  panel->onVisibleDataChanged(window.selectedData());
  panel->onCenter();
  return *panel;
}

/// A motion that replaces the recorded poses: 6 mm shift and 8 degrees of rotation spread over
/// the sweep, with its per-frame error ("A. RMS") plotted.
void showSweepMotionError(Velkaron::US::SweepMotionController& panel) {
  sweepMotionControl<QSlider>(panel, "horizontalSliderReplace")->setValue(100);
  sweepMotionControl<QDoubleSpinBox>(panel, "doubleSpinBoxShift")->setValue(6.0);
  sweepMotionControl<QDoubleSpinBox>(panel, "doubleSpinBoxRotate")->setValue(8.0);
  sweepMotionControl<QCheckBox>(panel, "checkBoxPlot")->setChecked(true);
}

/// Compounds the sweep as the "Sweep Compounding" panel's Compute button does, closes the
/// panel and returns the volume.
Velkaron::SharedImageSet* compoundSweepAsIs(Velkaron::App::WorkstationWindow& window,
                                            Velkaron::US::UltrasoundSweep& sweep) {
  using namespace Velkaron;
  window.setSelectedData({&sweep});
  AlgorithmController* panel = window.openAlgorithm("US.GlSweepCompounding");
  if (!panel || panel->runAlgorithm() != 0 || panel->lastOutput().empty())
    throw std::runtime_error("the sweep cannot be compounded into a volume");
  auto* volume = dynamic_cast<SharedImageSet*>(panel->lastOutput().front());
  if (!volume)
    throw std::runtime_error("the compounding gave no volume");
  panel->closeAlgorithm(true);
  return volume;
}

/// The compounded volume (compoundSweepAsIs), given a translucent transfer function that shows
/// its bright structures in 3D.
Velkaron::SharedImageSet* compoundSweep(Velkaron::App::WorkstationWindow& window, Velkaron::US::UltrasoundSweep& sweep) {
  using namespace Velkaron;
  SharedImageSet* volume = compoundSweepAsIs(window, sweep);
  auto* options = volume->components().getOrCreate<DisplayOptions3d>();
  options->setWindow(255);
  options->setLevel(127.5);
  options->setTransferFunction({{0.0, {0, 0, 0, 0}}, {0.6, {0, 0, 0, 0}}, {1.0, {1.0, 0.75, 0.4, 0.3}}});
  return volume;
}

/// Turns the 3D views so that frames and fans are seen at an angle rather than edge-on, from as
/// far as it takes for all they show to fit ("Center" leaves the camera close to the sweep).
void seeVolumeViewsAtAnAngle(Velkaron::App::WorkstationWindow& window) {
  for (Velkaron::ViewGroup* group : window.display()->viewGroups())
    for (Velkaron::ImageView3D* view : group->volumeViews()) {
      view->setOrbit(35, 25);
      view->showAll();
    }
}

/// Widens the data list so that the names and sizes of compounded volumes show whole.
void showNamesAndSizes(Velkaron::App::WorkstationWindow& window) {
  if (auto* list = window.findChild<QDockWidget*>("data"))
    window.resizeDocks({list}, {window.dataListWidget()->sizeHintForColumn(0) + 24}, Qt::Horizontal);
}

/// Blends the sweep's frames through the 3D transfer function, so outlines among the frames
/// show through the frames in front of them.
void showFramesTranslucentIn3d(Velkaron::US::UltrasoundSweep& sweep) {
  sweep.components().getOrCreate<Velkaron::US::SweepDisplayOptions>(sweep)->renderMode3d =
      Velkaron::US::SweepDisplayOptions::RenderMode3d::TransferFunction;
  auto* options3d = sweep.components().getOrCreate<Velkaron::DisplayOptions3d>();
  options3d->setWindow(255);
  options3d->setLevel(127.5);
  options3d->setAlpha(0.3);
}

/// Centres the 3D views on the fan of the sweep's focus frame, from far enough to see all of it.
void lookAtFocusFan(Velkaron::App::WorkstationWindow& window, const Velkaron::US::UltrasoundSweep& sweep) {
  const auto geometry = sweep.frameGeometry(Velkaron::US::CoordinateSystem::Image);
  const Eigen::Vector2d centre = geometry->frameCenter();
  const Eigen::Vector3d world = (sweep.matrix() * Eigen::Vector4d(centre.x(), centre.y(), 0, 1)).head<3>();
  for (Velkaron::ViewGroup* group : window.display()->viewGroups())
    for (Velkaron::ImageView3D* view : group->volumeViews()) {
      view->setSceneCenter(world);
      view->setCameraDistance(5.0 * std::max(sweep.sizeX(), sweep.sizeY()));
    }
}

/// The scroll area a panel shows its content in (MainWindowBase::showController), when `dock`
/// holds a panel that is shown (not behind another dock's tab); else null.
QScrollArea* shownPanel(const QDockWidget& dock) {
  auto* area = qobject_cast<QScrollArea*>(dock.widget());
  return area && area->widget() && !dock.visibleRegion().isEmpty() ? area : nullptr;
}

/// Makes every table of a panel as tall as its rows: a picture shows them all, not the first
/// few above a scroll bar.
void showTablesWhole(QWidget& panel) {
  for (QTableView* table : panel.findChildren<QTableView*>()) {
    if (!table->isVisible() || !table->model())
      continue;
    int height = 2 * table->frameWidth() + (table->horizontalHeader()->isVisible() ? table->horizontalHeader()->height() : 0);
    for (int row = 0; row < table->model()->rowCount(); ++row)
      height += table->rowHeight(row);
    if (table->horizontalScrollBar()->isVisible())
      height += table->horizontalScrollBar()->height();
    table->setMinimumHeight(std::max(table->minimumHeight(), height));
  }
}

/// Gives the panels on the window's right each the height its content asks for, so that none is
/// cut at the bottom (half a row of buttons where the picture ends): the window grows by what
/// they lack together; and the width the widest asks for, taken from the views.
void fitPanels(Velkaron::App::WorkstationWindow& window) {
  QList<QDockWidget*> docks;
  QList<int> heights;
  int shown = 0, wanted = 0, width = 0;
  for (QDockWidget* dock : window.findChildren<QDockWidget*>())
    if (QScrollArea* area = shownPanel(*dock))
      showTablesWhole(*area->widget());
  // The panels' layouts take the tables' new heights before they are asked for their sizes.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  for (QDockWidget* dock : window.findChildren<QDockWidget*>()) {
    QScrollArea* area = shownPanel(*dock);
    if (!area || window.dockWidgetArea(dock) != Qt::RightDockWidgetArea)
      continue;
    const int height = std::max(dock->minimumSizeHint().height(),
                                dock->height() - area->viewport()->height() + area->widget()->sizeHint().height());
    width = std::max({width, dock->width(), dock->width() - area->viewport()->width() + area->widget()->sizeHint().width()});
    docks << dock;
    heights << height;
    shown += dock->height();
    wanted += height;
  }
  if (docks.isEmpty())
    return;
  if (wanted > shown)
    window.resize(window.width(), window.height() + wanted - shown);
  else
    heights.last() += shown - wanted;  // the room left below the last panel
  window.resizeDocks(docks, heights, Qt::Vertical);
  QList<int> widths;
  for (int i = 0; i < docks.size(); ++i)
    widths << width;
  window.resizeDocks(docks, widths, Qt::Horizontal);
}

/// The rectangles ("x y width height", ';' between them) in which the window's shown panels show
/// their content: the viewports of their scroll areas.
QString panelRectangles(QWidget& window) {
  QStringList panels;
  for (const QDockWidget* dock : window.findChildren<QDockWidget*>())
    if (const QScrollArea* area = shownPanel(*dock)) {
      const QWidget* viewport = area->viewport();
      const QPoint topLeft = viewport->mapTo(&window, QPoint(0, 0));
      panels << QString("%1 %2 %3 %4").arg(topLeft.x()).arg(topLeft.y()).arg(viewport->width()).arg(viewport->height());
    }
  return panels.join(';');
}

/// The rectangles of the shown panels' widgets of a kind, as panelRectangles gives them, each
/// the part of the widget that `area` picks (null: left out).
template <typename Widget, typename Area>
QString rectanglesInPanels(QWidget& window, Area area) {
  QStringList rectangles;
  for (const QDockWidget* dock : window.findChildren<QDockWidget*>()) {
    const QScrollArea* panel = shownPanel(*dock);
    if (!panel)
      continue;
    for (const Widget* widget : panel->widget()->findChildren<Widget*>()) {
      if (!widget->isVisible() || widget->visibleRegion().isEmpty())
        continue;
      const auto [inside, rect] = area(*widget);
      const QPoint topLeft = inside->mapTo(&window, rect.topLeft());
      rectangles << QString("%1 %2 %3 %4").arg(topLeft.x()).arg(topLeft.y()).arg(rect.width()).arg(rect.height());
    }
  }
  return rectangles.join(';');
}

/// Where the shown panels' text fields show their line of text: across the width in which the
/// field clips it (inside the frame and the text margins), as high as the line, so that a
/// number cut by its field runs into its right edge.
QString fieldRectangles(QWidget& window) {
  return rectanglesInPanels<QLineEdit>(window, [](const QLineEdit& field) {
    QStyleOptionFrame option;
    option.initFrom(&field);
    option.rect = field.rect();
    option.lineWidth = field.hasFrame() ? field.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, &field) : 0;
    QRect text = field.style()->subElementRect(QStyle::SE_LineEditContents, &option, &field);
    text = text.marginsRemoved(field.textMargins());
    const int lineHeight = std::min(field.fontMetrics().height(), text.height());
    text.setTop(text.top() + (text.height() - lineHeight + 1) / 2);
    text.setHeight(lineHeight);
    return std::pair<const QWidget*, QRect>(&field, text);
  });
}

/// Where the shown panels' tables show their rows (the viewports), so that a row cut by its
/// table runs into its bottom edge.
QString tableRectangles(QWidget& window) {
  return rectanglesInPanels<QTableView>(window, [](const QTableView& table) {
    return std::pair<const QWidget*, QRect>(table.viewport(), table.viewport()->rect());
  });
}

/// The window as a picture that names its views and panels: the PNG text "views" lists each
/// visible view's rectangle ("x y width height", followed by " 3d" for a 3D view; ';' between
/// views), "panels" each shown panel's (panelRectangles), "fields" and "tables" where their text
/// fields show text and their tables rows (fieldRectangles, tableRectangles), so that a check
/// can judge them from the picture's own pixels (tests/app/workstation, ShippedPictures...).
QImage pictureWithViews(QWidget& window) {
  QImage picture = window.grab().toImage();
  picture.setText("panels", panelRectangles(window));
  picture.setText("fields", fieldRectangles(window));
  picture.setText("tables", tableRectangles(window));
  QStringList views;
  for (const Velkaron::GlView* view : window.findChildren<Velkaron::GlView*>())
    if (view->isVisible() && view->width() > 0 && view->height() > 0) {
      const QPoint topLeft = view->mapTo(&window, QPoint(0, 0));
      views << QString("%1 %2 %3 %4%5")
                 .arg(topLeft.x())
                 .arg(topLeft.y())
                 .arg(view->width())
                 .arg(view->height())
                 .arg(view->viewType() == Velkaron::GlView::View3D ? " 3d" : "");
    }
  picture.setText("views", views.join(';'));
  return picture;
}

}  // namespace

/// The bone segmentation panel after a run on the sweep and a point-cloud export coloured by
/// outlier score, with the detection line shown beside the segmentation, the MPR views centred
/// on the best frame and the 3D view turned to see the cloud's surface.
void showBoneSegmentation(Velkaron::App::WorkstationWindow& window, Velkaron::US::UltrasoundSweep& sweep) {
  using namespace Velkaron;
  window.setSelectedData({&sweep});
  US::SweepDisplayDataController& display = openCentredSweepDisplay(window);
  auto& panel = openPanel<US::BoneSegmentationController>(window, "US.BoneSegmentation", "the bone segmentation panel");
  panel.findChild<QCheckBox*>("advancedSettings_checkBox")->setChecked(true);
  panel.findChild<QCheckBox*>("detection_checkBox")->setChecked(true);
  panel.findChild<QCheckBox*>("outlierness_checkBox")->setChecked(true);
  panel.findChild<QSpinBox*>("skip_SpinBox")->setValue(3);
  panel.findChild<QPushButton*>("autoDetect_Button")->click();
  if (panel.algorithm()->status() != 0 || !panel.segmentationLine(&sweep, sweep.focusFrame()))
    throw std::runtime_error("the bone segmentation found no bone in the sweep");
  panel.findChild<QPushButton*>("extractPointCloud_Button")->click();
  // The 3D view shows the cloud alone (the frames would cover it), from above at an angle.
  display.showIn3dAction()->trigger();
  for (ViewGroup* group : window.display()->viewGroups())
    for (ImageView3D* view : group->volumeViews()) {
      view->setOrbit(30, 50);
      view->showAll();
    }
}

/// The acoustic editor on the label map with its liver label chosen, and the synthetic sweep
/// panel with both splines drawn over the phantom (a 60 mm cube about the origin, skin 24 mm
/// above its centre) and the sweep built along them across the vessel and the bone.
void showAcousticPanels(Velkaron::App::WorkstationWindow& window, Velkaron::SharedImageSet& labels) {
  using namespace Velkaron;
  window.setSelectedData({&labels});
  AlgorithmController& editor = openPanel(window, "US.AcousticProperties", "the acoustic properties editor");
  if (auto* list = editor.findChild<QComboBox*>("labelIndexSelector"))
    list->setCurrentIndex(2);
  auto& panel = openPanel<US::SyntheticUltrasoundSweepController>(window, "US.SyntheticUltrasoundSweep",
                                                                    "the synthetic sweep panel");
  for (QPushButton* button : panel.findChildren<QPushButton*>())
    if (button->text().startsWith("Add "))
      button->click();
  if (!panel.transducerSplineAnnotation() || !panel.directionSplineAnnotation())
    throw std::runtime_error("the synthetic sweep panel made no spline annotations");
  panel.transducerSplineAnnotation()->typedObject()->setPoints(
    {Eigen::Vector3d(0, -24, -20), Eigen::Vector3d(4, -24.5, 0), Eigen::Vector3d(0, -24, 20)});
  panel.directionSplineAnnotation()->typedObject()->setPoints(
    {Eigen::Vector3d(0, 10, -20), Eigen::Vector3d(0, 10, 20)});
  auto* algorithm = static_cast<US::SyntheticUltrasoundSweepAlgorithm*>(panel.algorithm());
  algorithm->depth = 40.0;
  algorithm->probeWidth = 30.0;
  algorithm->frameCount = 20;
  panel.updateParameters();
  if (panel.runAlgorithm() != 0 || panel.lastOutput().empty())
    throw std::runtime_error("the synthetic sweep could not be built along the splines");
  // The phantom in the views with the splines over it, the sweep's fans in 3D: frames hold 1
  // inside the fan, so a narrow window shows the fans white.
  auto* sweep = dynamic_cast<US::UltrasoundSweep*>(panel.lastOutput().front());
  if (!sweep)
    throw std::runtime_error("the synthetic sweep panel handed out no sweep");
  selectEveryFrame(*sweep, sweep->size() / 2);
  showFramesTranslucentIn3d(*sweep);
  sweep->components().getOrCreate<DisplayOptions3d>()->setWindow(2);
  sweep->components().getOrCreate<DisplayOptions3d>()->setLevel(1);
  // The 3D view holds the whole phantom with the fans in it (its bone and vessel run out of the
  // fans' neighbourhood).
  window.setSelectedData({&labels, sweep});
  seeVolumeViewsAtAnAngle(window);
}

/// Marks the demo needle's tip on five frames with "Auto calibrate" on, each mark a little off
/// the true tip as a hand's would be, and shows the middle one of them.
void markNeedleTips(Velkaron::US::NeedleSweepCalibrationController& panel) {
  using namespace Velkaron;
  auto* autoCalibrate = panel.findChild<QCheckBox*>("checkBoxAutoCalib");
  if (!autoCalibrate)
    throw std::runtime_error("the needle calibration panel has no \"Auto calibrate\"");
  autoCalibrate->setChecked(true);
  // Small marks and a thin needle line, so the echo shows beside them.
  if (auto* pointSize = panel.findChild<QSlider*>("pointSizeSlider"))
    pointSize->setValue(2);
  auto& algorithm = static_cast<US::NeedleSweepCalibrationAlgorithm&>(*panel.algorithm());
  US::UltrasoundSweep& sweep = algorithm.sweep();
  const int last = sweep.size() - 1;
  const int marked[] = {0, last / 4, last / 2, 3 * last / 4, last};
  for (int k = 0; k < 5; ++k) {
    const Eigen::Vector3d offHand(0.2 * std::cos(2.0 * k), 0.2 * std::sin(2.0 * k), 0.0);
    algorithm.points().addImagePoint(US::demoNeedleTip(marked[k]) + offHand, marked[k]);
  }
  selectEveryFrame(sweep, marked[2]);
}

/// The demo's CT (velkaron-demo-sweep --ct), opened beside its moved sweep: int16 Hounsfield
/// units, which the 2D views show with the soft-tissue window a CT opens with.
Velkaron::SharedImageSet& demoCt(Velkaron::App::WorkstationWindow& window) {
  Velkaron::SharedImageSet* ct = window.data().getImage(Velkaron::Data::Kind::Volume, Velkaron::Data::Modality::CT);
  if (!ct)
    throw std::runtime_error("the demo's CT was not opened");
  return *ct;
}

/// The demo's CT and sweep and the ultrasound simulation panel on both, with the simulated
/// focus frame in its 2D view.
void showSimulation(Velkaron::App::WorkstationWindow& window, Velkaron::US::UltrasoundSweep& sweep) {
  using namespace Velkaron;
  window.setSelectedData({&demoCt(window), &sweep});
  AlgorithmController& panel = openPanel(window, "US.UltrasoundSimulation", "the ultrasound simulation panel");
  if (auto* gain = panel.findChild<QSlider*>("slider_gain"))
    gain->setValue(70);
}

/// The demo's CT and sweep and the probe deformation panel on both, the compression switched
/// on: the views show the CT pressed in under the probe.
void showProbeDeformation(Velkaron::App::WorkstationWindow& window, Velkaron::US::UltrasoundSweep& sweep) {
  using namespace Velkaron;
  window.setSelectedData({&demoCt(window), &sweep});
  AlgorithmController& panel = openPanel(window, "US.ProbeDeformation", "the probe deformation panel");
  auto* enable = panel.findChild<QCheckBox*>();
  const QList<QSlider*> sliders = panel.findChildren<QSlider*>();
  if (!enable || sliders.size() < 2)
    throw std::runtime_error("the probe deformation panel has no Enable box or sliders");
  enable->setChecked(true);
  sliders[0]->setValue(12);  // amplitude, mm
  sliders[1]->setValue(0);
}

/// The point correspondences panel on the demo's CT and sweep with the demo's landmark pairs
/// (`landmarks`, as `velkaron run US.SweepPointCorr --config` reads them), as a user leaves them
/// before "Register": the list shows each pair's distance and the status bar the registration
/// error, the residual and the collinearity of the pairs.
void showPointCorrespondences(Velkaron::App::WorkstationWindow& window, Velkaron::US::UltrasoundSweep& sweep,
                              const std::string& landmarks) {
  using namespace Velkaron;
  window.setSelectedData({&demoCt(window), &sweep});
  auto& panel = openPanel<US::SweepPointCorrController>(window, "US.SweepPointCorr", "the point correspondences panel");
  auto& algorithm = *static_cast<US::SweepPointCorrAlgorithm*>(panel.algorithm());
  algorithm.configure(PropertiesXml::loadFile(landmarks).get());
  if (algorithm.correspondences().size() == 0)
    throw std::runtime_error(landmarks + " holds no landmark pairs");
  selectEveryFrame(sweep, sweep.size() / 2);
}

/// The hybrid simulation panel on the label phantom: splines drawn along the vessel and the bone
/// through the liver, the sweep simulated along them and its middle frame in the views.
void showHybridSimulation(Velkaron::App::WorkstationWindow& window, Velkaron::SharedImageSet& labels) {
  using namespace Velkaron;
  window.setSelectedData({&labels});
  auto& panel = openPanel<US::UltrasoundSimulationHybridController>(window, "US.UltrasoundSimulationHybrid",
                                                                     "the hybrid simulation panel");
  auto* definition = dynamic_cast<US::SyntheticUltrasoundSweepController*>(panel.sweepDefinitionPanel());
  if (!definition)
    throw std::runtime_error("the hybrid simulation panel embeds no sweep definition");
  for (QPushButton* button : definition->findChildren<QPushButton*>())
    if (button->text().startsWith("Add "))
      button->click();
  if (!definition->transducerSplineAnnotation() || !definition->directionSplineAnnotation())
    throw std::runtime_error("the sweep definition made no spline annotations");
  // Along the vessel and the bone (both run along x), so that every frame cuts across them.
  definition->transducerSplineAnnotation()->typedObject()->setPoints(
    {Eigen::Vector3d(-20, -24, 0), Eigen::Vector3d(0, -24.5, 4), Eigen::Vector3d(20, -24, 0)});
  definition->directionSplineAnnotation()->typedObject()->setPoints(
    {Eigen::Vector3d(-20, 10, 0), Eigen::Vector3d(20, 10, 0)});
  auto* synthetic = static_cast<US::SyntheticUltrasoundSweepAlgorithm*>(definition->algorithm());
  synthetic->depth = 50.0;
  synthetic->probeWidth = 40.0;
  synthetic->frameCount = 9;
  definition->updateParameters();
  auto* algorithm = static_cast<US::UltrasoundSimulationHybrid*>(panel.algorithm());
  algorithm->setRayTracingParams(160, 6, 320, 0, 1e-6f, 1.0f);
  panel.updateGUI();
  // The default brightness: tissue at mid-grey, the bone echo white with its shadow beneath.
  for (QPushButton* button : panel.findChildren<QPushButton*>("pushButtonSimulateSweep"))
    button->click();
  if (algorithm->status() != 0)
    throw std::runtime_error("the hybrid simulation failed");
  US::UltrasoundSweep* simulated = nullptr;
  for (US::UltrasoundSweep* sweep : window.data().getAll<US::UltrasoundSweep>())
    simulated = sweep;
  if (!simulated)
    throw std::runtime_error("the hybrid simulation handed out no sweep");
  // The middle frame in the slice views, in its own plane; the sweep's frames in 3D.
  selectEveryFrame(*simulated, simulated->size() / 2);
  window.setSelectedData({simulated});
  openCentredSweepDisplay(window);
  seeVolumeViewsAtAnAngle(window);
  lookAtFocusFan(window, *simulated);
}

/// The demo's moved sweep and its CT and the slice-to-volume registration panel on both after a
/// rigid run from its optimisation dialog: the similarity of every evaluation plotted below the
/// views, and the run's report in the panel.
void showSliceToVolume(Velkaron::App::WorkstationWindow& window, Velkaron::US::UltrasoundSweep& sweep) {
  using namespace Velkaron;
  window.setSelectedData({&sweep, &demoCt(window)});
  auto& panel = openPanel<US::SliceToVolumeRegistrationController>(window, "US.SliceToVolumeRegistration",
                                                                   "the slice-to-volume registration panel");
  OptimizationDialog* dialog = panel.optimizationDialog();
  if (!dialog)
    throw std::runtime_error("the slice-to-volume registration panel has no optimisation dialog");
  for (int i = 0; i < dialog->numberOfParameters(); ++i)
    dialog->setParameterChecked(i, i < 6);  // translations and rotations
  dialog->setPlotting(true);
  dialog->setMaxEvaluations(150);
  Q_EMIT dialog->run();  // as its "Run" button does
  dialog->hide();
  if (panel.algorithm()->status() != 0)
    throw std::runtime_error("the slice-to-volume registration failed");
}

/// The demo's CT and the "Sweep Init 3D" panel on it and the moved sweep, after a computation
/// with "Skin Surface": the probe deformation it created opens beside it with its own panel.
void showGlobalInit(Velkaron::App::WorkstationWindow& window, Velkaron::US::UltrasoundSweep& sweep) {
  using namespace Velkaron;
  window.setSelectedData({&demoCt(window), &sweep});
  AlgorithmController& panel = openPanel(window, "US.SweepGlobalInit", "the sweep global initialisation panel");
  if (auto* skin = panel.findChild<QCheckBox*>("checkBoxUseSkinSurface"))
    skin->setChecked(true);
  if (auto* compute = panel.findChild<QPushButton*>("pushButtonCompute"))
    compute->click();
}

/// The demo's CT and moved sweep with the point correspondences (the demo's landmark pairs) and
/// "Sweep Init 3D" panels open, then the ultrasound registration panel on both: its penalty box
/// shows the global initialisation's terms with the landmark distance the pairs give.
void showUltrasoundRegistration(Velkaron::App::WorkstationWindow& window, Velkaron::US::UltrasoundSweep& sweep,
                                const std::string& landmarks) {
  using namespace Velkaron;
  showPointCorrespondences(window, sweep, landmarks);
  SharedImageSet* ct = &demoCt(window);
  window.setSelectedData({ct, &sweep});
  // The two module panels stand above the registration panel, each whole: the window grows
  // to hold the three (fitPanels).
  auto& init = openPanel(window, "US.SweepGlobalInit", "the sweep global initialisation panel");
  static_cast<US::SweepGlobalInitAlgorithm*>(init.algorithm())
      ->setPenaltyEnabled(US::SweepGlobalInitAlgorithm::LandmarkDistance, true);
  window.setSelectedData({&sweep, ct});
  auto& panel = openPanel<US::UltrasoundRegistrationController>(window, "US.UltrasoundRegistration",
                                                                "the ultrasound registration panel");
  if (auto* passes = panel.findChild<QListWidget*>("listWidget"))
    passes->item(1)->setCheckState(Qt::Checked);
  panel.penaltyWidget()->updateGUI();
}

/// The frames of `sweep` in the coordinates of the CT whose image-to-world matrix is `ctToWorld`.
std::vector<Eigen::Matrix4d> framesOnCt(const Velkaron::US::UltrasoundSweep& sweep, const Eigen::Matrix4d& ctToWorld) {
  std::vector<Eigen::Matrix4d> frames = Velkaron::RegistrationReport::framePoses(sweep);
  for (Eigen::Matrix4d& frame : frames)
    frame = ctToWorld.inverse() * frame;
  return frames;
}

/// The demo's CT (int16 Hounsfield units) and its moved sweep, fused in the views: the sweep laid
/// over the CT in colour (toolbar "Colour overlay", 70 %), the MPR views linked to the sweep's
/// middle frame, and the ultrasound registration panel open on both with "Translation Search" and
/// "Local Rigid". With
/// `truth` (the demo's sweep where it lies on the CT), after "Compute": the vessels of sweep and
/// CT coincide, and how far the sweep's frames remain from the truth on the CT is printed, as
/// the user's guide measures the demo's registrations.
void showFusedRegistration(Velkaron::App::WorkstationWindow& window, Velkaron::US::UltrasoundSweep& sweep,
                           const Velkaron::US::UltrasoundSweep* truth) {
  using namespace Velkaron;
  SharedImageSet* ct = &demoCt(window);
  const std::vector<Eigen::Matrix4d> truthOnCt =
    truth ? framesOnCt(*truth, ct->matrixToWorld(0)) : std::vector<Eigen::Matrix4d>{};
  window.setSelectedData({ct, &sweep});
  US::SweepDisplayDataController& display = openCentredSweepDisplay(window);
  display.linkButton()->setChecked(true);
  display.showIn3dAction()->trigger();  // the 3D view shows the CT alone
  // "Center" framed the sweep, which puts the camera inside the CT: the 3D view frames the
  // whole CT again as it does when data open, in its soft-tissue window.
  for (ViewGroup* group : window.display()->viewGroups())
    for (ImageView3D* view : group->volumeViews())
      view->frameScene();
  // Closer on the frame, as a user zooms in to judge the vessels.
  for (ViewGroup* group : window.display()->viewGroups())
    for (ImageView2D* view : group->mprViews())
      view->slice().setHalfExtents(0.55 * view->slice().halfWidth(), 0.55 * view->slice().halfHeight());
  FusionWidget& fusion = *window.fusionWidget();
  fusion.modeBox()->setCurrentIndex(fusion.modeBox()->findData(FusionWidget::ColourOverlay));
  fusion.opacitySlider()->setValue(70);
  auto& panel = openPanel<US::UltrasoundRegistrationController>(window, "US.UltrasoundRegistration",
                                                                "the ultrasound registration panel");
  // The passes of the user's guide's LC2 example (transformationMode=3): the translation search,
  // then the local rigid pass.
  if (auto* passes = panel.findChild<QListWidget*>("listWidget"))
    for (int pass : {0, 1})
      passes->item(pass)->setCheckState(Qt::Checked);
  if (!truth)
    return;
  const RegistrationReport::Movement before = RegistrationReport::movement(truthOnCt, framesOnCt(sweep, ct->matrixToWorld(0)));
  auto* compute = panel.findChild<QPushButton*>("pushButtonCompute");
  if (!compute)
    throw std::runtime_error("the ultrasound registration panel has no Compute button");
  compute->click();
  if (panel.algorithm()->status() != 0)
    throw std::runtime_error("the ultrasound registration failed");
  const RegistrationReport::Movement after = RegistrationReport::movement(truthOnCt, framesOnCt(sweep, ct->matrixToWorld(0)));
  fmt::print("velkaron-screenshot: on the CT the sweep's frames lie {:.2f} mm (mean of their centres) and {:.2f} degrees "
             "(largest) from the truth before Compute, {:.2f} mm and {:.2f} degrees after it\n",
             before.meanDisplacement, before.largestRotation, after.meanDisplacement, after.largestRotation);
}

/// The demo's CT and the DISA registration panel on it and the moved sweep with the user's guide's
/// settings, the sweep placed on the CT and the advanced settings of the feature-map registration open below the panel.
void showDisaRegistration(Velkaron::App::WorkstationWindow& window, Velkaron::US::UltrasoundSweep& sweep) {
  using namespace Velkaron;
  window.setSelectedData({&sweep, &demoCt(window)});
  auto& panel =
    openPanel<DefaultAlgorithmController>(window, "US.UltrasoundDISARegistration", "the DISA registration panel");
  // The settings of the user's guide's DISA example (spacing=2, weighting=1): the feature maps'
  // models were trained at 2 mm.
  auto& disa = *static_cast<US::UltrasoundDISARegistrationAlgorithm*>(panel.algorithm());
  disa.spacing.setValue(2.0);
  disa.weighting.setValue(US::UltrasoundDISARegistrationAlgorithm::Abdominal);
  panel.updateParameters();
  for (QPushButton* button : panel.findChildren<QPushButton*>())
    if (button->text() == "Initialize Pose")
      button->click();
  for (QCheckBox* box : panel.findChildren<QCheckBox*>())
    if (box->text() == "Advanced")
      box->setChecked(true);
}

constexpr const char* kUsage =
  "usage: velkaron-screenshot [VARIANT] SWEEP.vkf OUTPUT.png [WIDTHxHEIGHT]\n"
  "  Saves a picture of the workstation's window (default 1400x860, taller where its panels need\n"
  "  it to show whole) on the data of SWEEP.vkf;\n"
  "  scripts/screenshot makes each variant's data and picture.\n"
  "  VARIANT, with the data it takes (written by velkaron-demo-sweep):\n"
  "    (none) --detect-geometry --sweep-motion --process-clip --sweep-display --frame-geometry\n"
  "    --sweep-properties     a sweep\n"
  "    --raw-data             a sweep written with --raw\n"
  "    --compounded-volume    a sweep (scripts/screenshot imports a recording)\n"
  "    --ultrasound-calibration  two sweeps, written with --crossing\n"
  "    --needle-calibration   a sweep written with --needle\n"
  "    --bone-segmentation    a sweep written with --bone\n"
  "    --acoustic --hybrid-simulation  a label phantom, written with --labels\n"
  "    --simulation --probe-deformation --point-correspondences --global-init\n"
  "    --ultrasound-registration --disa-registration --slice-to-volume --fused-before\n"
  "    --fused-after          the registration demo, SWEEP.vkf written with --ct: the window\n"
  "                           opens its moved sweep and its CT beside it (SWEEP-moved.vkf,\n"
  "                           SWEEP-ct.mha); --fused-after prints how far the sweep's frames lie\n"
  "                           from SWEEP.vkf's on the CT before and after \"Compute\"\n"
  "  --help                 this text; needs no display\n";

namespace {

/// "unknown option --fused-aftr (did you mean --fused-after?)" for the first argument that looks
/// like an option and is no variant; empty when there is none.
std::string unknownVariantMessage(const QStringList& arguments) {
  static const std::vector<std::string> kVariants = {
      "--detect-geometry",    "--raw-data",         "--sweep-motion",           "--process-clip",
      "--sweep-display",      "--frame-geometry",   "--sweep-properties",       "--compounded-volume",
      "--ultrasound-calibration", "--acoustic",     "--needle-calibration",     "--bone-segmentation",
      "--simulation",         "--probe-deformation", "--point-correspondences", "--hybrid-simulation",
      "--slice-to-volume",    "--global-init",      "--ultrasound-registration", "--disa-registration",
      "--fused-before",       "--fused-after"};
  for (const QString& argument : arguments.mid(1)) {
    const std::string given = argument.toStdString();
    if (given.starts_with("-") && std::find(kVariants.begin(), kVariants.end(), given) == kVariants.end())
      return "unknown option " + given + Velkaron::NearestName::didYouMean(given, kVariants);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace Velkaron;

  // --help needs no display: answered before Qt looks for one.
  if (CommandLineHelp::asked(argc, argv))
    return CommandLineHelp::printUsage(kUsage);
  if (!App::checkDisplay("velkaron-screenshot", argc, argv))
    return 3;
  const App::PrivateRuntimeFolder runtimeFolder;  // before Qt asks for one
  QApplication::setOrganizationName("Velkaron");
  QApplication::setApplicationName("Velkaron");
  QApplication application(argc, argv);
  QStringList arguments = QApplication::arguments();
  if (const std::string unknown = unknownVariantMessage(arguments); !unknown.empty()) {
    std::fprintf(stderr, "velkaron-screenshot: %s\n", unknown.c_str());
    std::fputs(kUsage, stderr);
    return 2;
  }
  const bool detectGeometry = arguments.removeAll("--detect-geometry") > 0;
  const bool rawData = arguments.removeAll("--raw-data") > 0;
  const bool sweepMotion = arguments.removeAll("--sweep-motion") > 0;
  const bool processClip = arguments.removeAll("--process-clip") > 0;
  const bool sweepDisplay = arguments.removeAll("--sweep-display") > 0;
  const bool frameGeometryPanel = arguments.removeAll("--frame-geometry") > 0;
  const bool sweepProperties = arguments.removeAll("--sweep-properties") > 0;
  const bool compoundedVolume = arguments.removeAll("--compounded-volume") > 0;
  const bool ultrasoundCalibration = arguments.removeAll("--ultrasound-calibration") > 0;
  const bool acoustic = arguments.removeAll("--acoustic") > 0;
  const bool needleCalibration = arguments.removeAll("--needle-calibration") > 0;
  const bool boneSegmentation = arguments.removeAll("--bone-segmentation") > 0;
  const bool simulation = arguments.removeAll("--simulation") > 0;
  const bool probeDeformation = arguments.removeAll("--probe-deformation") > 0;
  const bool pointCorrespondences = arguments.removeAll("--point-correspondences") > 0;
  const bool hybridSimulation = arguments.removeAll("--hybrid-simulation") > 0;
  const bool sliceToVolume = arguments.removeAll("--slice-to-volume") > 0;
  const bool globalInit = arguments.removeAll("--global-init") > 0;
  const bool ultrasoundRegistration = arguments.removeAll("--ultrasound-registration") > 0;
  const bool disaRegistration = arguments.removeAll("--disa-registration") > 0;
  const bool fusedBefore = arguments.removeAll("--fused-before") > 0;
  const bool fusedAfter = arguments.removeAll("--fused-after") > 0;
  QSize size(1400, 860);
  if (arguments.size() == 4) {
    const QStringList parts = arguments[3].split('x');
    size = parts.size() == 2 ? QSize(parts[0].toInt(), parts[1].toInt()) : QSize();
  }
  if ((arguments.size() != 3 && arguments.size() != 4) || size.width() < 200 || size.height() < 200) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const bool onRegistrationDemo = simulation || probeDeformation || pointCorrespondences || globalInit ||
                                  ultrasoundRegistration || disaRegistration || sliceToVolume || fusedBefore ||
                                  fusedAfter;
  const US::RegistrationDemoFiles demo(arguments[1].toStdString());
  // The registration demo: its moved sweep and its CT, as the user's guide opens them.
  const QStringList files = onRegistrationDemo
                              ? QStringList{QString::fromStdString(demo.moved), QString::fromStdString(demo.ct)}
                              : QStringList{arguments[1]};
  // Before any work: a FIFO there would block the program once the window is drawn, and a
  // file it reads would be lost.
  const std::string picturePath = arguments[2].toStdString();
  try {
    std::vector<std::string> inputs;
    for (const QString& file : files)
      inputs.push_back(file.toStdString());
    if (pointCorrespondences || ultrasoundRegistration)
      inputs.push_back(demo.landmarks);
    if (fusedAfter)
      inputs.push_back(demo.truth);
    App::WindowPicture::checkTarget(picturePath, std::string(OutputGate::writer("velkaron-screenshot picture").namedBy),
                                    inputs);
  } catch (const std::runtime_error& refused) {
    std::fprintf(stderr, "velkaron-screenshot: %s\n", refused.what());
    return 1;
  }

  // The plug-ins outlive the window, whose data and panels run their code.
  PluginLoader loader;
  loader.loadFolder(PluginLoader::defaultPluginFolder());
  FactoryRegistry::instance().addAlgorithmFactory(std::make_unique<App::HostAlgorithmFactory>(), &application);
  FactoryRegistry::instance().addAlgorithmFactory(std::make_unique<SegAlgorithmFactory>(), &application);
  FactoryRegistry::instance().addControllerFactory(std::make_unique<App::HostControllerFactory>(), &application);

  int status = 0;
  try {
    App::WorkstationWindow window;
    window.rebuildMenus();
    QString error;
    for (const QString& file : files)
      if (!window.openFile(file, &error))
        throw std::runtime_error(error.toStdString());
    auto* sweep = window.data().getFirst<US::UltrasoundSweep>();
    auto* labels = window.data().getFirst<SharedImageSet>();
    if ((acoustic || hybridSimulation) && (!labels || labels->modality() != Data::Modality::Label))
      throw std::runtime_error(arguments[1].toStdString() + " holds no label map");
    if (!sweep && !acoustic && !hybridSimulation)
      throw std::runtime_error(arguments[1].toStdString() + " holds no ultrasound sweep");
    std::unique_ptr<US::InteractiveFanAnnotation> fan;
    if (acoustic) {
      showAcousticPanels(window, *labels);
    } else if (hybridSimulation) {
      showHybridSimulation(window, *labels);
    } else if (simulation) {
      selectEveryFrame(*sweep, sweep->size() / 2);
      showSimulation(window, *sweep);
    } else if (probeDeformation) {
      selectEveryFrame(*sweep, sweep->size() / 2);
      showProbeDeformation(window, *sweep);
    } else if (pointCorrespondences) {
      showPointCorrespondences(window, *sweep, demo.landmarks);
    } else if (globalInit) {
      selectEveryFrame(*sweep, sweep->size() / 2);
      showGlobalInit(window, *sweep);
    } else if (ultrasoundRegistration) {
      selectEveryFrame(*sweep, sweep->size() / 2);
      showUltrasoundRegistration(window, *sweep, demo.landmarks);
    } else if (fusedBefore || fusedAfter) {
      selectEveryFrame(*sweep, sweep->size() / 2);
      std::unique_ptr<OwningDataList> truthFile;
      const US::UltrasoundSweep* truth = nullptr;
      if (fusedAfter) {
        truthFile = std::make_unique<OwningDataList>(VelkaronFile(demo.truth).load());
        truth = truthFile->asDataList().getFirst<US::UltrasoundSweep>();
        if (!truth)
          throw std::runtime_error(demo.truth + " holds no ultrasound sweep");
      }
      showFusedRegistration(window, *sweep, truth);
    } else if (disaRegistration) {
      selectEveryFrame(*sweep, sweep->size() / 2);
      showDisaRegistration(window, *sweep);
    } else if (sliceToVolume) {
      selectEveryFrame(*sweep, sweep->size() / 2);
      showSliceToVolume(window, *sweep);
    } else if (rawData) {
      window.setSelectedData({sweep});
      if (!window.openDataController("Ultrasound;Ultrasound Raw Data"))
        throw std::runtime_error("the raw-data panel cannot be opened on the sweep (written without --raw?)");
    } else if (sweepMotion) {
      window.setSelectedData({sweep});
      selectEveryFrame(*sweep, sweep->size() / 2);
      showSweepMotionError(openPanel<US::SweepMotionController>(window, "US.SweepMotion", "the sweep motion panel"));
    } else if (processClip) {
      window.setSelectedData({sweep});
      AlgorithmController& panel = openPanel(window, "US.ProcessUltrasoundClip", "the clip processing panel");
      static_cast<US::ProcessUltrasoundClip*>(panel.algorithm())->processing().updateParameters(
          [](US::ProcessUltrasoundParameters& p) { p.applyCrop = p.applyMask = true; });
    } else if (sweepDisplay) {
      SharedImageSet* volume = compoundSweep(window, *sweep);
      window.setDataVisible(sweep, true);  // the compounding hides its input
      window.setSelectedData({sweep, volume});
      for (ViewGroup* group : window.display()->viewGroups())
        for (ImageView2D* view : group->mprViews())
          view->setBlendFactor(0.5);
      selectEveryFrame(*sweep, sweep->size() / 2);
      US::SweepDisplayDataController& panel = openCentredSweepDisplay(window);
      panel.linkButton()->setChecked(true);
      // The 3D view shows the volume alone (the frames would cover it), seen at an angle and
      // centred on the middle frame's fan, where its bright structures lie, from half as far as
      // the whole fan takes.
      panel.showIn3dAction()->trigger();
      seeVolumeViewsAtAnAngle(window);
      lookAtFocusFan(window, *sweep);
      for (ViewGroup* group : window.display()->viewGroups())
        for (ImageView3D* view : group->volumeViews())
          view->setCameraDistance(0.5 * view->cameraDistance());
      showNamesAndSizes(window);
    } else if (compoundedVolume) {
      selectEveryFrame(*sweep, sweep->size() / 2);
      window.setSelectedData({compoundSweepAsIs(window, *sweep)});
      seeVolumeViewsAtAnAngle(window);
      showNamesAndSizes(window);
    } else if (frameGeometryPanel) {
      window.setSelectedData({sweep});
      selectEveryFrame(*sweep, sweep->size() / 2);
      openPanel(window, "US.FrameGeometryProperties", "the frame geometry panel");
      openCentredSweepDisplay(window);
      showFramesTranslucentIn3d(*sweep);
      seeVolumeViewsAtAnAngle(window);
      lookAtFocusFan(window, *sweep);
    } else if (sweepProperties) {
      window.setSelectedData({sweep});
      // The wireframe outlines the selected frames.
      selectEveryFrame(*sweep, sweep->size() / 2);
      openPanel(window, "US.SweepWireframe", "the sweep wireframe");
      openPanel<US::SweepProperties>(window, "US.SweepProperties", "the sweep properties dialog")
          .tabWidget()->setCurrentIndex(US::SweepProperties::fanTabIndex);
      showFramesTranslucentIn3d(*sweep);
      seeVolumeViewsAtAnAngle(window);
    } else if (boneSegmentation) {
      showBoneSegmentation(window, *sweep);
    } else if (ultrasoundCalibration) {
      // Two crossing sweeps (velkaron-demo-sweep --crossing): the panel with its preview of the
      // second sweep resliced on the first sweep's middle frame, after one evaluation.
      const std::vector<US::UltrasoundSweep*> sweeps = window.data().getAll<US::UltrasoundSweep>();
      if (sweeps.size() != 2)
        throw std::runtime_error(arguments[1].toStdString() + " does not hold two sweeps (written without --crossing?)");
      window.setSelectedData({sweeps[0], sweeps[1]});
      auto& panel = openPanel<US::UltrasoundCalibrationController>(window, "US.UltrasoundCalibration",
                                                                   "the ultrasound calibration panel");
      if (auto* evaluate = panel.findChild<QPushButton*>("pushButtonEval"))
        evaluate->click();
    } else if (needleCalibration) {
      window.setSelectedData({sweep});
      markNeedleTips(openPanel<US::NeedleSweepCalibrationController>(window, "US.NeedleSweepCalibration",
                                                                     "the needle calibration panel"));
    } else if (detectGeometry) {
      selectEveryFrame(*sweep, 0);
      auto& panel = openPanel<US::GeometryDetectionController>(window, "US.GeometryDetection",
                                                               "the geometry detection panel");
      static_cast<US::GeometryDetectionAlgorithm*>(panel.algorithm())->detector().enableDebugImage = true;
      panel.updateParameters();
      if (panel.runAlgorithm() != 0)
        throw std::runtime_error("the geometry detection found no fan in the sweep");
    } else {
      openPanel(window, "Base.TrackedSharedImageSetProperties", "the tracking-properties panel");
      fan = std::make_unique<US::InteractiveFanAnnotation>(new US::GlFanGeometry(*sweep));
      window.display()->view2D(0)->addInteractiveObject(fan.get());
    }

    window.resize(size);
    window.show();
    // Laid out, the panels get their sizes: a first pass makes the window as tall as they need,
    // a second, once the window has its new size, gives each panel its share. Drawn again, the
    // window is saved.
    QTimer::singleShot(300, &window, [&] {
      fitPanels(window);
      QTimer::singleShot(300, &window, [&] {
        fitPanels(window);
        QTimer::singleShot(300, &window, [&] {
          try {
            App::WindowPicture::save(pictureWithViews(window), picturePath);
          } catch (const std::runtime_error& failure) {
            std::fprintf(stderr, "velkaron-screenshot: %s\n", failure.what());
            status = 1;
          }
          QApplication::quit();
        });
      });
    });
    application.exec();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "velkaron-screenshot: %s\n", failure.what());
    status = 1;
  }
  FactoryRegistry::instance().removeFactoriesOf(&application);
  return ProgramOutput::exitCode(status);
}
