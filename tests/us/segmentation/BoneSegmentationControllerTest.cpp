/*
 * Drives the bone segmentation panel inside a real main window and checks that form, algorithm,
 * drawn lines and data model stay in step. The fixture opens the panel on sweeps and keeps a plain
 * pointer to the algorithm, so a test can either click through a run or write results straight
 * into the algorithm and emit its output signal. The panel answers that signal by updating its
 * lines, whose visibility follows the sweep's focus frame. Closing is covered by hand, after a
 * sweep is deleted and after one is removed from the data model.
 */
#include "us/segmentation/BoneSegmentationController.h"

#include "sdk/core/Math.h"
#include "sdk/core/Properties.h"
#include "sdk/gui/AnnotationModel.h"
#include "sdk/gui/Dialogs.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/GlPointCloud.h"
#include "sdk/gui/GlSpline.h"
#include "sdk/gui/ImageView2D.h"
#include "sdk/gui/InteractiveObject.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/PointCloud.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/us/gui/PluginPanelsTest.h"
#include "tests/us/segmentation/BoneTestSweeps.h"
#include "us/segmentation/BoneSegmentationAlgorithm.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

namespace Velkaron::US {
namespace {

using Testing::BoneSweep;
using Points = BoneSegmentationAlgorithm::Points;

class BoneSegmentationControllerTest : public Velkaron::US::Testing::PluginPanelsTest {
protected:
  // Members are destroyed only after TearDown has returned, so the window is reset here to make it
  // go before the base fixture is taken down.
  void TearDown() override {
    window.reset();
    PluginPanelsTest::TearDown();
  }

  /// Opens the panel on the sweeps as the menu does.
  BoneSegmentationController* openPanel(const std::vector<UltrasoundSweep*>& sweeps) {
    auto made = std::make_unique<BoneSegmentationAlgorithm>(sweeps);
    DataList data;
    for (UltrasoundSweep* sweep : sweeps)
      data.add(sweep);
    // Set before the window receives the algorithm; the panel title and the title of the greyscale
    // question are both checked against this name.
    made->setFactoryInfo({"US.BoneSegmentation", "Ultrasound Bone Segmentation", data});
    // The pointer has to be taken before the move below, which leaves the unique_ptr empty.
    algorithm = made.get();
    // Null if the window opens no controller or one of another type, which is why the tests assert
    // on the result.
    return dynamic_cast<BoneSegmentationController*>(window->openAlgorithm(std::move(made)));
  }

  // The sweep is handed over to the window's data model; the returned pointer only refers to it
  // and must not be used after removeData.
  UltrasoundSweep* addSweep(int frames, int brightest) {
    return static_cast<UltrasoundSweep*>(window->addData(BoneSweep::make(frames, brightest)));
  }

  // Matches on both widget type and object name, so renaming a control in the form or changing its
  // class makes the test fail with that name.
  template <typename T>
  static T* child(QWidget* panel, const char* name) {
    T* found = panel->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }

  std::unique_ptr<MainWindowBase> window = std::make_unique<MainWindowBase>();
  // Not owned; it points to the algorithm of the panel opened last and is replaced by each
  // openPanel call.
  BoneSegmentationAlgorithm* algorithm = nullptr;
};

// A level line of points 2 apart: the default six lie at x = -5, -3, -1, 1, 3 and 5. The height y
// serves as a tag that tells the tests which line they are looking at.
Points lineAt(double y, int count = 6) {
  Points points;
  for (int i = 0; i < count; ++i)
    points.emplace_back(-5.0 + 2.0 * i, y, 0.0);
  return points;
}

TEST_F(BoneSegmentationControllerTest, ControlsShowTheAlgorithmsValuesAndWriteThemBack) {
  UltrasoundSweep* sweep = addSweep(3, 1);
  BoneSegmentationController* panel = openPanel({sweep});
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->title(), "Ultrasound Bone Segmentation");
  // The algorithm's values, not the form's start values (10, 1.0).
  EXPECT_EQ(child<QSpinBox>(panel, "skip_SpinBox")->value(), 1);
  EXPECT_DOUBLE_EQ(child<QDoubleSpinBox>(panel, "probaThreshold_doubleSpinBox")->value(), 0.5);
  EXPECT_EQ(child<QDoubleSpinBox>(panel, "probaThreshold_doubleSpinBox")->text(), "0.5");  // never "0.50"
  EXPECT_DOUBLE_EQ(child<QDoubleSpinBox>(panel, "depthPenalization_doubleSpinBox")->value(), 0.0);
  EXPECT_DOUBLE_EQ(child<QDoubleSpinBox>(panel, "gradientFactor_doubleSpinBox")->value(), 0.0);
  EXPECT_DOUBLE_EQ(child<QDoubleSpinBox>(panel, "segmentationOffset_doubleSpinBox")->value(), 0.0);
  EXPECT_EQ(child<QLineEdit>(panel, "predictionModelPath_edit")->text().toStdString(),
            BoneSegmentationBaseAlgorithm::defaultPredictionModel());
  EXPECT_EQ(child<QSpinBox>(panel, "exportSkip_spinBox")->value(), -1);
  EXPECT_TRUE(child<QCheckBox>(panel, "confidence_checkBox")->isChecked());
  EXPECT_FALSE(child<QPushButton>(panel, "extractPointCloud_Button")->isEnabled());
  EXPECT_TRUE(child<QWidget>(panel, "advancedSettings_widget")->isHidden());
  EXPECT_TRUE(child<QCheckBox>(panel, "exportFramebasedPC_checkBox")->isHidden());
  child<QCheckBox>(panel, "advancedSettings_checkBox")->setChecked(true);
  EXPECT_FALSE(child<QWidget>(panel, "advancedSettings_widget")->isHidden());

  child<QSpinBox>(panel, "skip_SpinBox")->setValue(4);
  child<QDoubleSpinBox>(panel, "removeSides_doubleSpinBox")->setValue(0.25);
  child<QCheckBox>(panel, "exportAllRelative_checkBox")->setChecked(true);
  // Carries the form's values over to the algorithm, whose configuration is then read back to
  // check them.
  panel->setAlgoParameters();
  Properties p;
  algorithm->configuration(&p);
  EXPECT_EQ(p.param<int>("Slice Step"), 4);
  EXPECT_FLOAT_EQ(p.param<float>("Remove Side Percent"), 0.25f);
  EXPECT_TRUE(p.param<bool>("Export All Relative Point Clouds"));
  EXPECT_FALSE(p.param<bool>("Export Frame-based Point Clouds"));

  // Parameters changed elsewhere show up.
  Properties changed;
  changed.setParam("Probability Threshold", 0.6f);
  algorithm->configure(&changed);
  // The parameter is a float, and 0.6f widened to double is not exactly 0.6, hence the tolerance.
  EXPECT_NEAR(child<QDoubleSpinBox>(panel, "probaThreshold_doubleSpinBox")->value(), 0.6, 1e-6);
}

TEST_F(BoneSegmentationControllerTest, LinesAreShadedByConfidenceAndShownOnTheFocusFrame) {
  UltrasoundSweep* sweep = addSweep(4, 1);
  BoneSegmentationController* panel = openPanel({sweep});
  ASSERT_NE(panel, nullptr);
  // Must come before the results are filled: the loop below writes to the entries of frames 0 to 3
  // by index and does not resize anything.
  algorithm->init();
  auto& r = algorithm->results(sweep);
  // Shading maps a confidence c from the range -1 to 1 onto (c + 1) / 2, so -1, 0 and 1 give the
  // shades 0, 0.5 and 1 expected below.
  const double confidences[] = {-1.0, 0.0, 1.0, 0.5};
  for (int i = 0; i < 4; ++i) {
    // Detection and segmentation get different heights, 1 + i and 2 + i, so that mixing up the two
    // lines or two frames would show.
    r.detections[i] = lineAt(1.0 + i);
    r.segmentations[i] = lineAt(2.0 + i);
    r.confidences[i] = confidences[i];
  }
  r.segmentations[3].clear();
  sweep->setFocus(1);
  // The results were written directly, without a run, so the signal has to be emitted by hand for
  // the panel to pick them up.
  algorithm->signalOutputChanged.emitSignal();

  const double shades[] = {0.0, 0.5, 1.0};
  for (int i = 0; i < 3; ++i) {
    GlSpline* segmentation = panel->segmentationLine(sweep, i);
    GlSpline* detection = panel->detectionLine(sweep, i);
    ASSERT_NE(segmentation, nullptr) << i;
    ASSERT_NE(detection, nullptr) << i;
    EXPECT_TRUE(segmentation->color().head<3>().isApprox(Eigen::Vector3d(shades[i], 0, 0))) << i;
    EXPECT_TRUE(detection->color().head<3>().isApprox(Eigen::Vector3d(shades[i], shades[i], 0))) << i;
    // Two more than the six points of lineAt; the first one still has the height of the line.
    EXPECT_EQ(segmentation->points().size(), 8u);
    EXPECT_NEAR(segmentation->points().front().y(), 2.0 + i, 1e-9);
    EXPECT_EQ(segmentation->isVisible(), i == 1) << i;
  }
  EXPECT_EQ(panel->segmentationLine(sweep, 3), nullptr);  // nothing segmented there
  // The lines are drawn in the first 2D view.
  EXPECT_EQ(window->display()->view2D(0)->interactiveObjects().size(), 7u);

  // Another frame in focus: its segmentation line, and its detection line only when asked.
  sweep->setFocus(2);
  EXPECT_TRUE(panel->segmentationLine(sweep, 2)->isVisible());
  EXPECT_FALSE(panel->segmentationLine(sweep, 1)->isVisible());
  EXPECT_FALSE(panel->detectionLine(sweep, 2)->isVisible());
  child<QCheckBox>(panel, "detection_checkBox")->setChecked(true);
  EXPECT_TRUE(panel->detectionLine(sweep, 2)->isVisible());
  EXPECT_FALSE(panel->detectionLine(sweep, 1)->isVisible());

  // A new empty segmentation keeps the old line; new points move it without a new colour.
  r.segmentations[2].clear();
  r.segmentations[0] = lineAt(9.0);
  r.confidences[0] = 1.0;
  algorithm->signalOutputChanged.emitSignal();
  // Still 2.0 + 2 from the first fill, although the result of frame 2 is now empty.
  EXPECT_NEAR(panel->segmentationLine(sweep, 2)->points().front().y(), 4.0, 1e-9);
  EXPECT_NEAR(panel->segmentationLine(sweep, 0)->points().front().y(), 9.0, 1e-9);
  // Frame 0 was drawn at confidence -1, which is black. Its confidence is 1 by now, yet the
  // existing line stays black.
  EXPECT_TRUE(panel->segmentationLine(sweep, 0)->color().head<3>().isZero());

  // Without "Display confidence" new lines take the full colour.
  child<QCheckBox>(panel, "confidence_checkBox")->setChecked(false);
  r.segmentations[3] = lineAt(3.0);
  // With shading on, this confidence would give black; full red therefore proves that it was
  // ignored. Frame 3 had no segmentation line so far, so this one is newly made.
  r.confidences[3] = -1.0;
  algorithm->signalOutputChanged.emitSignal();
  EXPECT_TRUE(panel->segmentationLine(sweep, 3)->color().head<3>().isApprox(Eigen::Vector3d(1, 0, 0)));

  window->closeController(panel);
  EXPECT_TRUE(window->display()->view2D(0)->interactiveObjects().empty());
}

TEST_F(BoneSegmentationControllerTest, ARunSegmentsTheSweepAndItsCloudsGoToTheDataModel) {
  UltrasoundSweep* sweep = addSweep(9, 5);
  BoneSegmentationController* panel = openPanel({sweep});
  ASSERT_NE(panel, nullptr);
  // The toy sweep's flat frames are the fixed shadow filter's pattern (BoneModelTest checks the
  // trained model).
  child<QLineEdit>(panel, "predictionModelPath_edit")
      ->setText(QStringLiteral("Models/US-Bone/FixedShadowFilter/model.yaml"));
  child<QCheckBox>(panel, "outlierness_checkBox")->setChecked(true);
  child<QSpinBox>(panel, "exportSkip_spinBox")->setValue(0);
  // The run is finished when click() returns, so its results can be checked right away.
  child<QPushButton>(panel, "autoDetect_Button")->click();
  EXPECT_EQ(algorithm->status(), 0);
  // Matches the brightest frame asked for in addSweep(9, 5).
  EXPECT_EQ(sweep->focusFrame(), 5);  // the best slice
  EXPECT_TRUE(child<QPushButton>(panel, "extractPointCloud_Button")->isEnabled());
  ASSERT_NE(panel->segmentationLine(sweep, 5), nullptr);
  EXPECT_TRUE(panel->segmentationLine(sweep, 5)->isVisible());
  EXPECT_TRUE(window->selectedData().contains(sweep));

  child<QPushButton>(panel, "extractPointCloud_Button")->click();
  PointCloud* cloud = nullptr;
  for (Data* item : window->data())
    if (auto* c = dynamic_cast<PointCloud*>(item))
      cloud = c;
  ASSERT_NE(cloud, nullptr);
  EXPECT_EQ(cloud->name(), "Bone surface points") << "the data list names it";
  // At least 30 points per frame on average, so more than 270 for the nine frames.
  EXPECT_GT(cloud->size(), 9u * 30u);
  EXPECT_TRUE(window->selectedData().contains(sweep));
  const auto annotations = window->annotationModel().getAnnotations(cloud, true);
  ASSERT_EQ(annotations.size(), 1u);
  auto* drawn = dynamic_cast<GlPointCloud*>(annotations[0]->object());
  ASSERT_NE(drawn, nullptr);
  EXPECT_EQ(drawn->materialMode(), GlPointCloud::ShadedPointColors);
  ASSERT_EQ(drawn->colors().size(), cloud->size());
  // Coloured by the outlier scores of its own points.
  std::vector<double> scores;
  // Extracts once more just to obtain the scores. The comparison relies on both extractions giving
  // the same points in the same order, with scores from 0 to 1 spread over the colour range.
  algorithm->extractPointClouds(0, 1.0, &scores);
  EXPECT_EQ(drawn->colors(), Math::convertScalarsToColors(scores, 0.0, 1.0));
  // Deleting the cloud takes its drawing along.
  window->removeData(cloud);
  EXPECT_TRUE(window->annotationModel().getAnnotations(nullptr, false).empty());
}

TEST_F(BoneSegmentationControllerTest, ADeletedSweepClosesThePanelOnceItsNotificationReturned) {
  // The sweep lives outside the data model, so its deletion reaches the panel only through
  // the sweep's own signal.
  auto sweep = BoneSweep::make(3, 1);
  BoneSegmentationController* panel = openPanel({sweep.get()});
  ASSERT_NE(panel, nullptr);
  algorithm->init();
  // Only one frame gets a segmentation and none gets a detection, so exactly one line is in the
  // view.
  algorithm->results(sweep.get()).segmentations[1] = lineAt(2.0);
  sweep->setFocus(1);
  algorithm->signalOutputChanged.emitSignal();
  ASSERT_EQ(window->display()->view2D(0)->interactiveObjects().size(), 1u);

  sweep.reset();
  // The panel is still registered here, but it has already let go of the sweep and removed its
  // line. Closing it inside the sweep's signal would destroy the receiver while it is being
  // notified.
  EXPECT_EQ(window->controllerOf(algorithm), panel);  // not from inside the deletion
  EXPECT_EQ(panel->currentSweep(), nullptr);
  EXPECT_TRUE(window->display()->view2D(0)->interactiveObjects().empty());
  // Delivers the posted event that closes the panel; without an event loop running, nothing would
  // close it before the next check.
  QCoreApplication::sendPostedEvents();
  EXPECT_TRUE(window->controllers().empty());

  // Through the data model the panel closes before the sweep goes.
  UltrasoundSweep* owned = addSweep(3, 1);
  ASSERT_NE(openPanel({owned}), nullptr);
  window->removeData(owned);
  // No posted events are sent in between, so on this path the panel has to close within removeData
  // itself.
  EXPECT_TRUE(window->controllers().empty());
}

TEST_F(BoneSegmentationControllerTest, ColourFramesAreTurnedGreyOnlyWhenTheUserAgrees) {
  // Three frames of 16 by 16 pixels with three channels each, which is what makes the panel ask.
  auto colour = std::make_unique<UltrasoundSweep>();
  for (int i = 0; i < 3; ++i)
    colour->add(std::make_shared<SharedImage>(std::make_unique<TypedImage<uint8_t>>(16, 16, 1, 3)));
  auto* sweep = static_cast<UltrasoundSweep*>(window->addData(std::move(colour)));
  BoneSegmentationController* panel = openPanel({sweep});
  ASSERT_NE(panel, nullptr);
  {
    // Answers the question in place of a user. The block ends this responder before the next one
    // is installed.
    Dialogs::ScopedResponder no([](const Dialogs::Request&) { return Dialogs::Answer{QMessageBox::No}; });
    EXPECT_FALSE(panel->checkGrayscale());
    // A refusal must leave the frames as they were, not just return false.
    EXPECT_EQ(sweep->get(0)->descriptor().channels(), 3);
  }
  Dialogs::ScopedResponder yes([](const Dialogs::Request& request) {
    EXPECT_EQ(request.title, "Ultrasound Bone Segmentation");
    return Dialogs::Answer{QMessageBox::Yes};
  });
  // Agreeing converts the sweep's own frames, all three of them, down to a single channel.
  EXPECT_TRUE(panel->checkGrayscale());
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(sweep->get(i)->descriptor().channels(), 1);
}

}  // namespace
}  // namespace Velkaron::US
