// velkaron-screenshot: a picture of the workstation at work, for the documentation.
//
//   velkaron-screenshot [--detect-geometry | --raw-data | --sweep-motion | --process-clip | --sweep-display |
//                        --frame-geometry | --sweep-properties | --compounded-volume | --ultrasound-calibration |
//                        --acoustic | --needle-calibration | --bone-segmentation |
//                        --simulation | --global-init] SWEEP.vkf OUTPUT.png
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
// With --simulation it builds a CT-like phantom volume around the sweep and opens "Ultrasound;
// Advanced;Ultrasound Simulation" on both: the simulated focus frame in the panel's 2D view.
// With --global-init it builds the same phantom and opens "Ultrasound;Sweep Global
// Initialization" on it and the sweep, computed with "Skin Surface": the probe deformation it
// created opens beside it.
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
// then it saves the window as a picture once it is drawn.

#include "app/demosweep/NeedleSweep.h"
#include "app/workstation/DisplayCheck.h"
#include "app/workstation/HostAlgorithmFactory.h"
#include "sdk/seg/SegAlgorithmFactory.h"
#include "app/workstation/HostControllerFactory.h"
#include "app/workstation/WorkstationWindow.h"
#include "sdk/gui/AlgorithmController.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/ImageView3D.h"
#include "sdk/gui/ViewGroup.h"
#include "sdk/gl/DisplayOptions3d.h"
#include "sdk/lib/SharedImageSet.h"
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
#include "us/sweep/UltrasoundSweep.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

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

/// Turns the 3D views so that frames and fans are seen at an angle rather than edge-on.
void seeVolumeViewsAtAnAngle(Velkaron::App::WorkstationWindow& window) {
  for (Velkaron::ViewGroup* group : window.display()->viewGroups())
    for (Velkaron::ImageView3D* view : group->volumeViews())
      view->setOrbit(35, 25);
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
  window.setSelectedData({&labels, sweep});
  seeVolumeViewsAtAnAngle(window);
  lookAtFocusFan(window, *sweep);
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

/// A CT-like phantom around the sweep (soft tissue, a brighter layer under the skin and a dense
/// sphere below the focus frame's centre), added to the window and selected with the sweep.
/// With `hounsfield` its values are CT numbers (air -1000, tissue about 40, the sphere 400), so
/// that the skin segmentation finds the body; otherwise they lie in 0..1.
Velkaron::Data* addCtPhantom(Velkaron::App::WorkstationWindow& window, Velkaron::US::UltrasoundSweep& sweep,
                             bool hounsfield = false) {
  using namespace Velkaron;
  const Geometry::AlignedBox box = sweep.bounds();
  const Eigen::Vector3d centre = box.center();
  const double side = 1.4 * box.extent().maxCoeff();
  constexpr int voxels = 96;
  auto image = std::make_unique<TypedImage<float>>(voxels, voxels, voxels);
  const Eigen::Vector3d focusCentre = (sweep.matrix() * Eigen::Vector4d(0, 0, 0, 1)).head<3>();
  const double spacing = side / voxels;
  for (int z = 0; z < voxels; ++z)
    for (int y = 0; y < voxels; ++y)
      for (int x = 0; x < voxels; ++x) {
        const Eigen::Vector3d p = centre + (Eigen::Vector3d(x, y, z).array() + 0.5 - voxels / 2.0).matrix() * spacing;
        const double depth = (p - centre).dot((sweep.matrix().block<3, 1>(0, 1)).normalized());
        float value = depth < -0.25 * side ? 0.25f : 0.45f + 0.05f * static_cast<float>(std::sin(p.x() * 0.3));
        if ((p - focusCentre).norm() < 0.12 * side)
          value = 0.95f;
        image->at(x, y, z) = hounsfield ? (value < 0.3f ? -1000.0f : 800.0f * value - 320.0f) : value;
      }
  image->setSpacing(Eigen::Vector3d::Constant(spacing), true);
  auto volume = std::make_unique<SharedImageSet>();
  volume->setName("CT phantom");
  volume->setModality(Data::Modality::CT);
  volume->add(std::make_shared<SharedImage>(std::move(image)));
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.block<3, 1>(0, 3) = centre;
  volume->setMatrixToWorld(pose, 0);
  Data* phantom = window.addData(std::move(volume));
  window.setSelectedData({phantom, &sweep});
  return phantom;
}

/// The CT-like phantom and the ultrasound simulation panel on it and the sweep, with the
/// simulated focus frame in its 2D view.
void showSimulation(Velkaron::App::WorkstationWindow& window, Velkaron::US::UltrasoundSweep& sweep) {
  using namespace Velkaron;
  addCtPhantom(window, sweep);
  AlgorithmController& panel = openPanel(window, "US.UltrasoundSimulation", "the ultrasound simulation panel");
  if (auto* gain = panel.findChild<QSlider*>("slider_gain"))
    gain->setValue(70);
}

/// The CT-like phantom and the "Sweep Init 3D" panel on it and the sweep, after a computation
/// with "Skin Surface": the probe deformation it created opens beside it with its own panel.
void showGlobalInit(Velkaron::App::WorkstationWindow& window, Velkaron::US::UltrasoundSweep& sweep) {
  using namespace Velkaron;
  addCtPhantom(window, sweep, true);
  AlgorithmController& panel = openPanel(window, "US.SweepGlobalInit", "the sweep global initialisation panel");
  if (auto* skin = panel.findChild<QCheckBox*>("checkBoxUseSkinSurface"))
    skin->setChecked(true);
  if (auto* compute = panel.findChild<QPushButton*>("pushButtonCompute"))
    compute->click();
}

int main(int argc, char** argv) {
  using namespace Velkaron;

  if (!App::checkDisplay("velkaron-screenshot", argc, argv))
    return 3;
  QApplication::setOrganizationName("Velkaron");
  QApplication::setApplicationName("Velkaron");
  QApplication application(argc, argv);
  QStringList arguments = QApplication::arguments();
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
  const bool globalInit = arguments.removeAll("--global-init") > 0;
  QSize size(1400, 860);
  if (arguments.size() == 4) {
    const QStringList parts = arguments[3].split('x');
    size = parts.size() == 2 ? QSize(parts[0].toInt(), parts[1].toInt()) : QSize();
  }
  if ((arguments.size() != 3 && arguments.size() != 4) || size.width() < 200 || size.height() < 200) {
    std::fputs("usage: velkaron-screenshot [--detect-geometry | --raw-data | --sweep-motion | --process-clip | "
               "--sweep-display | --frame-geometry | --sweep-properties | --compounded-volume | --ultrasound-calibration | "
               "--acoustic | --needle-calibration | --bone-segmentation | --simulation | --global-init] SWEEP.vkf "
               "OUTPUT.png "
               "[WIDTHxHEIGHT]\n",
               stderr);
    return 2;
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
    if (!window.openFile(arguments[1], &error))
      throw std::runtime_error(error.toStdString());
    auto* sweep = window.data().getFirst<US::UltrasoundSweep>();
    auto* labels = window.data().getFirst<SharedImageSet>();
    if (acoustic && (!labels || labels->modality() != Data::Modality::Label))
      throw std::runtime_error(arguments[1].toStdString() + " holds no label map");
    if (!sweep && !acoustic)
      throw std::runtime_error(arguments[1].toStdString() + " holds no ultrasound sweep");
    std::unique_ptr<US::InteractiveFanAnnotation> fan;
    if (acoustic) {
      showAcousticPanels(window, *labels);
    } else if (simulation) {
      selectEveryFrame(*sweep, sweep->size() / 2);
      showSimulation(window, *sweep);
    } else if (globalInit) {
      selectEveryFrame(*sweep, sweep->size() / 2);
      showGlobalInit(window, *sweep);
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
      // The 3D view shows the volume alone (the frames would cover it), seen at an angle.
      panel.showIn3dAction()->trigger();
      seeVolumeViewsAtAnAngle(window);
    } else if (compoundedVolume) {
      selectEveryFrame(*sweep, sweep->size() / 2);
      window.setSelectedData({compoundSweepAsIs(window, *sweep)});
      seeVolumeViewsAtAnAngle(window);
      if (auto* list = window.findChild<QDockWidget*>("data"))  // wide enough for names and sizes
        window.resizeDocks({list}, {400}, Qt::Horizontal);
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
    QTimer::singleShot(300, &window, [&] {
      if (!window.grab().save(arguments[2])) {
        std::fprintf(stderr, "velkaron-screenshot: cannot write %s\n", qPrintable(arguments[2]));
        status = 1;
      }
      QApplication::quit();
    });
    application.exec();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "velkaron-screenshot: %s\n", failure.what());
    status = 1;
  }
  FactoryRegistry::instance().removeFactoriesOf(&application);
  return status;
}
