// The sweep motion panel: its controls reach the algorithm, the error plot shows the chosen
// component, and "Compute All" steps an outside optimiser through the sweep piece by piece.
#include "tests/support/gui/GuiTest.h"
#include "tests/us/motion/MotionTestSupport.h"
#include "tests/us/motion/PhantomRecoveryTestSupport.h"
#include "us/motion/AnalyzeMotion.h"
#include "us/motion/MotionCorrelation.h"
#include "us/motion/SimpleMotionModel.h"
#include "us/motion/SweepMotion.h"
#include "us/motion/SweepMotionController.h"
#include "us/motion/SweepOptimization.h"

#include "sdk/core/Log.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/PlotView.h"
#include "sdk/reg/OptimizerNL.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QPushButton>
#include <QLabel>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QStatusBar>
#include <QTimer>

#include <cmath>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Velkaron::US {
namespace {

// The table of first windows is written for frames 0 to 15; with another count its clamped ends,
// such as 15 in ClampedAtEnd, would no longer hold.
constexpr int kPanelSweepFrames = 16;

// Throws when no child has both this name and this type, so a wrong name fails its test with a
// clear message and callers can use the result without a null check.
template <typename W>
W* motionControl(QWidget& panel, const char* name) {
  W* widget = panel.findChild<W*>(name);
  if (!widget)
    throw std::runtime_error(std::string("no control ") + name);
  return widget;
}

/// A sweep, its motion algorithm and the panel on it, not yet initialised.
struct PanelOnSweep {
  // Members are initialised in the order they are declared, so `*sweep` is already filled when the
  // motion is built on it, and the motion exists when the panel takes its pointer.
  explicit PanelOnSweep(std::unique_ptr<UltrasoundSweep> recorded)
    : sweep(std::move(recorded)), motion(std::make_unique<SweepMotion>(*sweep)),
      panel(std::make_unique<SweepMotionController>(motion.get())) {}
  template <typename W>
  W* control(const char* name) {
    return motionControl<W>(*panel, name);
  }

  // The motion refers to the sweep and the panel to the motion, so this order also makes
  // destruction run from the panel back to the sweep.
  std::unique_ptr<UltrasoundSweep> sweep;
  std::unique_ptr<SweepMotion> motion;
  std::unique_ptr<SweepMotionController> panel;
};

/// A straight phantom sweep with `extraStreams` copies of its recorded stream, the newest
/// recorded stream in use.
std::unique_ptr<UltrasoundSweep> straightPanelSweep(int extraStreams) {
  auto sweep = MotionTest::straightPhantomSweep(kPanelSweepFrames, Eigen::Vector3d(0.0, 9.0, 0.0));
  for (int s = 0; s < extraStreams; ++s)
    sweep->addTracking(std::make_unique<TrackingSequence>(*sweep->tracking(0)));
  // Stream indices start at 0: with two extra copies there are three streams and index 2 is put in
  // use, which the panel shows as stream 3.
  sweep->setUseTracking(sweep->numTracking() - 1);
  return sweep;
}

/// The panel on a straight phantom sweep, initialised.
struct MotionPanel : PanelOnSweep {
  // The sweep is complete with its extra streams before init() runs, because the panel chooses its
  // stream range and start value from what it finds then.
  explicit MotionPanel(int extraStreams = 0) : PanelOnSweep(straightPanelSweep(extraStreams)) { panel->init(); }
};

class SweepMotionControllerTest : public Velkaron::Testing::GuiTest {};

// -- construction ---------------------------------------------------------------------------

struct StreamGroupCase {
  std::string name;
  int extraStreams;  // recorded streams besides the first
  bool groupShown;
  // Upper limit expected of both stream boxes, which count from 1. Four streams give 3, as the
  // motion stream is not offered; with two streams the group is hidden and the limit is 2.
  int streamMaximum;
  int streamValue;
};

void PrintTo(const StreamGroupCase& c, std::ostream* out) { *out << c.name; }

class SweepMotionStreamGroupTest : public SweepMotionControllerTest,
                                   public ::testing::WithParamInterface<StreamGroupCase> {};

// The stream choice shows only for more than two streams.
TEST_P(SweepMotionStreamGroupTest, StreamChoice) {
  const StreamGroupCase& c = GetParam();
  MotionPanel p(c.extraStreams);
  // One first stream, the extra copies and the motion stream: no extras make 0 + 2 = 2, two extras
  // make 4.
  EXPECT_EQ(p.sweep->numTracking(), c.extraStreams + 2) << "the recorded streams and the motion stream";
  // Asks for the group's own hidden flag, because the panel is never shown and isVisible() would
  // be false in both rows.
  EXPECT_EQ(!p.control<QGroupBox>("groupBoxMulti")->isHidden(), c.groupShown);
  EXPECT_EQ(p.control<QSpinBox>("spinBoxStream")->maximum(), c.streamMaximum);
  EXPECT_EQ(p.control<QSpinBox>("spinBoxReplaceStream")->maximum(), c.streamMaximum);
  EXPECT_EQ(p.control<QSpinBox>("spinBoxStream")->value(), c.streamValue);
}

INSTANTIATE_TEST_SUITE_P(Streams, SweepMotionStreamGroupTest,
                         ::testing::Values(StreamGroupCase{"TwoStreams", 0, false, 2, 1},
                                           // The last recorded stream is in use: stream 3 of 1..3.
                                           StreamGroupCase{"FourStreams", 2, true, 3, 3}),
                         [](const ::testing::TestParamInfo<StreamGroupCase>& info) { return info.param.name; });

TEST_F(SweepMotionControllerTest, OpensOnTheAlgorithmsModelWithItsControls) {
  MotionPanel p;
  auto* models = p.control<QComboBox>("comboBoxMode");
  const std::vector<std::string> names = p.motion->supportedModels();
  // An ASSERT, since the loop uses the item index to read the list of names as well and would run
  // past its end if the box held more.
  ASSERT_EQ(models->count(), static_cast<int>(names.size()));
  for (int i = 0; i < models->count(); ++i)
    EXPECT_EQ(models->itemText(i).toStdString(), names[static_cast<size_t>(i)]);
  EXPECT_EQ(models->currentIndex(), 0);
  EXPECT_TRUE(p.control<QRadioButton>("radioButtonShiftRot")->isChecked());
  // isVisibleTo() tells whether the control would appear if the panel were shown, taking hidden
  // parents in between into account; the test never has to open a window.
  EXPECT_FALSE(p.control<QSpinBox>("spinBoxControlPoints")->isVisibleTo(p.panel.get()));
  EXPECT_TRUE(p.control<QDoubleSpinBox>("doubleSpinBoxShift")->isVisibleTo(p.panel.get()));
  EXPECT_EQ(p.control<QDoubleSpinBox>("doubleSpinBoxShift")->text(), "0 mm");  // never "0.0 mm"
  EXPECT_EQ(p.control<QDoubleSpinBox>("doubleSpinBoxRotate")->text(), QString::fromUtf8("0 \u00b0"));
  EXPECT_FALSE(p.control<QSlider>("horizontalSliderReplace2")->isVisibleTo(p.panel.get()));
  EXPECT_EQ(p.control<QComboBox>("comboBoxPlot")->currentText(), "A. RMS");
  EXPECT_EQ(p.panel->windowTitle(), "Sweep Motion");
  // The shift and rotation choice has one number for each.
  EXPECT_EQ(p.motion->numberOfParameters(), 2);
}

// -- applying the controls ------------------------------------------------------------------

TEST_F(SweepMotionControllerTest, SimpleToParametricAnnouncesTwelveParametersOnce) {
  MotionPanel p;
  // Connected after init(), so whatever the panel emits while it is set up does not count.
  QSignalSpy counts(p.panel.get(), &SweepMotionController::numParsChanged);
  p.control<QComboBox>("comboBoxMode")->setCurrentIndex(1);
  ASSERT_EQ(counts.count(), 1);
  // The first argument of the first emission, which carries the new number of parameters.
  EXPECT_EQ(counts.at(0).at(0).toInt(), 12);
  EXPECT_EQ(p.motion->motionModel()->name(), "ParametricMotion");
  EXPECT_TRUE(p.control<QSpinBox>("spinBoxControlPoints")->isVisibleTo(p.panel.get()));
  EXPECT_FALSE(p.control<QRadioButton>("radioButtonRigid")->isVisibleTo(p.panel.get()));

  // A change that keeps the count announces nothing.
  p.control<QComboBox>("comboBoxPlot")->setCurrentIndex(2);
  EXPECT_EQ(counts.count(), 1);
  EXPECT_EQ(p.motion->errorComponent, 2);
}

TEST_F(SweepMotionControllerTest, SeparateRotationBlendTakesTheSecondSliderFromTheNextChangeOn) {
  MotionPanel p;
  auto* replace = p.control<QSlider>("horizontalSliderReplace");
  auto* replaceRotation = p.control<QSlider>("horizontalSliderReplace2");
  // The slider works in percent and the algorithm in fractions: 70 becomes 0.7.
  replace->setValue(70);
  EXPECT_DOUBLE_EQ(p.motion->replace, 0.7);

  p.control<QCheckBox>("checkBoxSeparate")->setChecked(true);
  EXPECT_TRUE(replaceRotation->isVisibleTo(p.panel.get()));
  // The second slider takes over the position of the first when it appears, so separating the two
  // does not make the rotation blend jump.
  EXPECT_EQ(replaceRotation->value(), 70);
  EXPECT_EQ(p.control<QLabel>("labelReplace")->text(), "Replace T:");
  // -1 means that rotation has no blend of its own. It stays until a slider moves, although the
  // second slider already shows 70.
  EXPECT_DOUBLE_EQ(p.motion->replaceRotation, -1.0) << "checking \"Sep.\" sends nothing";

  // Moving the second slider sends both blends: translation keeps its 0.7 and rotation gets 0.3.
  replaceRotation->setValue(30);
  EXPECT_DOUBLE_EQ(p.motion->replace, 0.7);
  EXPECT_DOUBLE_EQ(p.motion->replaceRotation, 0.3);

  p.control<QCheckBox>("checkBoxSeparate")->setChecked(false);
  EXPECT_EQ(p.control<QLabel>("labelReplace")->text(), "Replace:");
  // The blend is moved once more before the check, since values are sent with a change of a
  // slider; that change has to bring back -1.
  replace->setValue(60);
  EXPECT_DOUBLE_EQ(p.motion->replaceRotation, -1.0);
}

TEST_F(SweepMotionControllerTest, ShowsParametersAnOptimiserSetWithoutApplyingThemBack) {
  MotionPanel p;
  QSignalSpy counts(p.panel.get(), &SweepMotionController::numParsChanged);
  // Called on the GUI thread, so the controls are expected to follow at once, without a turn of
  // the event loop.
  p.motion->setParameters({3.0, 4.0});
  auto* simple = dynamic_cast<SimpleMotionModel*>(p.motion->motionModel().get());
  ASSERT_NE(simple, nullptr);
  EXPECT_DOUBLE_EQ(p.control<QDoubleSpinBox>("doubleSpinBoxShift")->value(), simple->shift());
  EXPECT_DOUBLE_EQ(p.control<QDoubleSpinBox>("doubleSpinBoxRotate")->value(), simple->rotation());
  std::vector<double> parameters;
  p.motion->parameters(parameters);
  // Showing a value must not count as an edit. If it did, the numbers rounded for display would
  // overwrite the optimiser's and disturb its search.
  EXPECT_EQ(parameters, (std::vector<double>{3.0, 4.0})) << "the rounded display values were not sent back";
  EXPECT_EQ(counts.count(), 0);
}

TEST_F(SweepMotionControllerTest, ParametersChangedOnAWorkerThreadReachTheControlsOnTheirOwn) {
  MotionPanel p;
  auto* simple = dynamic_cast<SimpleMotionModel*>(p.motion->motionModel().get());
  ASSERT_NE(simple, nullptr);
  // Goes to the model directly and not through the motion, so the panel hears nothing until the
  // worker emits the signal.
  simple->setParameters({2.0, 3.0});
  std::thread optimiser([&] { p.motion->signalParametersChanged.emitSignal(); });
  // After the join the emission is over for certain, so the 0.0 checked below means that the
  // update is waiting in the GUI thread's event queue and not that the worker is late.
  optimiser.join();
  auto* shift = p.control<QDoubleSpinBox>("doubleSpinBoxShift");
  EXPECT_DOUBLE_EQ(shift->value(), 0.0) << "nothing touched from the worker";
  QCoreApplication::processEvents();
  // The box shows one decimal, so the expected value is rounded the same way; a shift of 1.26, for
  // example, would appear as 1.3.
  EXPECT_DOUBLE_EQ(shift->value(), std::round(simple->shift() * 10) / 10);
  // Without this, a shift that rounds to zero would let the line above pass with no update at all.
  EXPECT_NE(shift->value(), 0.0);
}

// -- error plot -------------------------------------------------------------------------

struct ErrorAxisCase {
  std::string name;
  // Position in the plot's component box; the panel hands the same number to the algorithm as its
  // error component.
  int component;
  QString yLabel;
};

void PrintTo(const ErrorAxisCase& c, std::ostream* out) { *out << c.name; }

class SweepMotionErrorPlotTest : public SweepMotionControllerTest,
                                 public ::testing::WithParamInterface<ErrorAxisCase> {};

// The chosen component per frame, the focus marked.
TEST_P(SweepMotionErrorPlotTest, PlotsComponent) {
  const ErrorAxisCase& c = GetParam();
  MotionPanel p;
  // A full blend of 1.0 together with a rotation is set before the plot opens, so the curve is
  // compared with errors that come from a real change of the motion.
  p.control<QSlider>("horizontalSliderReplace")->setValue(100);
  p.control<QDoubleSpinBox>("doubleSpinBoxRotate")->setValue(4.0);
  // All frames stay selected and only the focus moves to frame 5; the marker checked below depends
  // on that focus.
  p.sweep->setSelection(Selection(Selection::fromAll(kPanelSweepFrames).selectedIndices(), 5));
  p.control<QComboBox>("comboBoxPlot")->setCurrentIndex(c.component);
  p.control<QCheckBox>("checkBoxPlot")->setChecked(true);

  PlotView* plot = p.panel->plotView();
  ASSERT_NE(plot, nullptr);
  EXPECT_EQ(plot->title(), "Error");
  EXPECT_EQ(plot->xAxisLabel(), "frame");
  EXPECT_EQ(plot->yAxisLabel(), c.yLabel);
  ASSERT_EQ(plot->curves().size(), 2u);
  const PlotView::Curve& errors = plot->curves()[0];
  // Exact comparison is fine here, as the curve is to carry the algorithm's own numbers and not
  // recomputed ones.
  EXPECT_EQ(errors.y, p.motion->frameErrors);
  EXPECT_EQ(errors.x.front(), 1.0) << "frames counted from 1";
  EXPECT_EQ(errors.x.back(), static_cast<double>(kPanelSweepFrames));
  const PlotView::Curve& marker = plot->curves()[1];
  // Frames count from 0 in the selection and from 1 on the axis, so focus 5 is marked at 6, with
  // the error still read at index 5.
  EXPECT_EQ(marker.x, (std::vector<double>{6.0}));
  EXPECT_EQ(marker.y, (std::vector<double>{p.motion->frameErrors[5]}));
  // The marker belongs to the error curve and must not add an entry of its own to the legend.
  EXPECT_FALSE(marker.style.inLegend);

  // The marker follows the focus; unchecking "Plot" hides the plot, it is not deleted.
  p.sweep->setSelection(Selection(Selection::fromAll(kPanelSweepFrames).selectedIndices(), kPanelSweepFrames - 1));
  // The curves are fetched anew instead of using `marker`, because a plot that rebuilds its curves
  // would leave that reference dangling. Focus 15 is marked at 16.
  EXPECT_EQ(plot->curves()[1].x, (std::vector<double>{static_cast<double>(kPanelSweepFrames)}));
  p.control<QCheckBox>("checkBoxPlot")->setChecked(false);
  // The same pointer as before proves that the plot was kept, so checking the box again can reuse
  // it.
  EXPECT_EQ(p.panel->plotView(), plot);
  EXPECT_TRUE(plot->isHidden());
}

INSTANTIATE_TEST_SUITE_P(Components, SweepMotionErrorPlotTest,
                         ::testing::Values(ErrorAxisCase{"TX", 0, "TX (mm)"}, ErrorAxisCase{"RX", 3, "RX (deg)"},
                                           ErrorAxisCase{"RotationRms", 7, "R. RMS (deg)"},
                                           ErrorAxisCase{"AbsoluteRms", 11, "A. RMS (mm)"}),
                         [](const ::testing::TestParamInfo<ErrorAxisCase>& info) { return info.param.name; });

TEST_F(SweepMotionControllerTest, InAMainWindowThePlotStandsBesideTheViewsAndTheErrorsInTheStatusBar) {
  // Declared before the panel and so destroyed after it: the panel holds a pointer to the window
  // and takes its plot out of the window's display when it goes.
  MainWindowBase window;
  MotionPanel p;
  p.panel->setMainWindowBase(&window);
  p.control<QSlider>("horizontalSliderReplace")->setValue(100);
  p.control<QCheckBox>("checkBoxPlot")->setChecked(true);
  ASSERT_TRUE(p.motion->errorsValid);
  // The whole text has to match, so both numbers are formatted here with the general format and
  // its default precision.
  EXPECT_EQ(window.statusBar()->currentMessage(),
            QString("Maximum error in sweep center %1 mm, mean %2 mm")
                .arg(p.motion->maxError, 0, 'g', -1)
                .arg(p.motion->meanError, 0, 'g', -1));
  ASSERT_EQ(window.display()->plots().size(), 1u);
  EXPECT_EQ(window.display()->plots()[0], p.panel->plotView());
  // Only the panel is destroyed, while sweep, motion and window live on. After this `p.panel` is
  // null, so no control may be looked up any more.
  p.panel.reset();
  EXPECT_TRUE(window.display()->plots().empty()) << "the panel takes its plot with it";
}

// -- piece by piece -------------------------------------------------------------------------

/// Answers runOptimizer: calls `optimise`, then tells the panel it is done, through the event
/// loop as an optimiser that works on its own would.
struct OptimiserListener {
  OptimiserListener(SweepMotionController& panel, std::function<void()> optimise) : m_panel(panel) {
    // The panel is the context object, so the connection ends with it. The lambda keeps `this`, so
    // the listener must stay alive for as long as the panel may emit runOptimizer.
    QObject::connect(&panel, &SweepMotionController::runOptimizer, &panel, [this, optimise](bool onlyMotion) {
      EXPECT_TRUE(onlyMotion);
      ++runs;
      optimise();
      // The zero timer lets the emission return before the panel hears that the run is done. A
      // direct call would start the next piece inside the signal of the last one and nest deeper
      // with every piece.
      QTimer::singleShot(0, &m_panel, [this] { m_panel.onOptimizationComplete(); });
    });
  }
  /// Runs the event loop until the stepping ends (or far too many runs).
  void finish() {
    // The limit on runs turns stepping that never ends into a failed expectation instead of a test
    // that hangs.
    while (m_panel.isStepping() && runs < 500)
      QCoreApplication::processEvents();
  }
  int runs = 0;

private:
  SweepMotionController& m_panel;
};

// A selection with its focus, a slab size and the ends of the first piece. `first` and `last` are
// both part of the piece, and a negative slab counts by its magnitude.
struct FirstWindowCase {
  std::string name;
  int model;  // position in the model list
  Selection selection;
  int slab;
  int first, last;
};

void PrintTo(const FirstWindowCase& c, std::ostream* out) { *out << c.name; }

class SweepMotionFirstWindowTest : public SweepMotionControllerTest,
                                   public ::testing::WithParamInterface<FirstWindowCase> {};

// |slab| frames from the window's start, within the sweep.
TEST_P(SweepMotionFirstWindowTest, Window) {
  const FirstWindowCase& c = GetParam();
  MotionPanel p;
  // The selection goes in first, since the window is worked out from its focus when the stepping
  // starts.
  p.sweep->setSelection(c.selection);
  p.control<QComboBox>("comboBoxMode")->setCurrentIndex(c.model);
  p.control<QSpinBox>("spinBoxSlabSize")->setValue(c.slab);
  Selection firstPiece;
  // The slot runs during the emission and copies the selection of the first piece. Nobody reports
  // the run as complete, so the panel stays at that piece and isStepping() remains true.
  QObject::connect(p.panel.get(), &SweepMotionController::runOptimizer, p.panel.get(),
                   [&] { firstPiece = p.sweep->selection(); });
  p.panel->onComputeAllPieces();
  EXPECT_TRUE(p.panel->isStepping());
  // Focus 8 with slab 6 starts at 8 - 3 = 5 and ends at 5 + 5 = 10. The start is clamped before
  // the end is derived: focus 1 with slab 6 gives -2, so 0, and ends at 5. At the other side the
  // window just gets shorter: focus 15 with slab 8 gives 11 to 15. The single-frame row expects
  // frame 6, the first selected one, and not the focus.
  EXPECT_EQ(firstPiece.firstSelected(), c.first);
  EXPECT_EQ(firstPiece.lastSelected(), c.last);
  // Both ends could be right with gaps between them; the size rules that out, as 5 to 10 must hold
  // six frames.
  EXPECT_EQ(firstPiece.size(), c.last - c.first + 1) << "no frame skipped";
}

// Frames 0..15. Before clamping the window is [focus - |slab| / 2, that + |slab| - 1].
INSTANTIATE_TEST_SUITE_P(
    Windows, SweepMotionFirstWindowTest,
    ::testing::Values(
        FirstWindowCase{"FocusInMiddle", 3, Selection({2, 3, 4, 5, 6, 7, 8, 9, 10}, 8), 6, 5, 10},
        // The focus lies a whole slab and more after the first selected frame: a window that
        // ended at first selected + |slab| - 1 would hold nothing.
        FirstWindowCase{"FocusFarAfterFirst", 3, Selection({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 12),
                        4, 10, 13},
        FirstWindowCase{"ClampedAtStart", 3, Selection({0, 1, 2, 3}, 1), 6, 0, 5},
        FirstWindowCase{"ClampedAtEnd", 3, Selection({10, 11, 12, 13, 14, 15}, 15), 8, 11, 15},
        FirstWindowCase{"NegativeSlab", 3, Selection({4, 5, 6, 7}, 6), -4, 4, 7},
        FirstWindowCase{"SlabBeyondSweep", 3, Selection({3, 4, 5}, 4), 40, 0, 15},
        FirstWindowCase{"SingleFrameSlab", 2, Selection({6, 7, 8}, 8), 1, 6, 6}),
    [](const ::testing::TestParamInfo<FirstWindowCase>& info) { return info.param.name; });

TEST_F(SweepMotionControllerTest, AlternatingPiecesFlipTheSlabAndTheLastRestoresTheSelection) {
  MotionPanel p;
  // Focus 7 lies in the middle, so restoring only the selected frames and not the focus would be
  // noticed at the end.
  const Selection before(Selection::fromAll(kPanelSweepFrames).selectedIndices(), 7);
  p.sweep->setSelection(before);
  p.control<QComboBox>("comboBoxMode")->setCurrentIndex(3);
  p.control<QSpinBox>("spinBoxSlabSize")->setValue(4);
  p.control<QCheckBox>("checkBoxAlternatePieces")->setChecked(true);
  std::vector<int> slabs;
  // Reads the slab box at the start of each run, so the list records the sign that was in force
  // for every piece.
  OptimiserListener listener(*p.panel, [&] { slabs.push_back(p.control<QSpinBox>("spinBoxSlabSize")->value()); });
  Log::Capture log;
  p.panel->onComputeAllPieces();
  listener.finish();

  ASSERT_FALSE(p.panel->isStepping());
  // Three runs are the fewest that show the sign turning to negative and back again.
  ASSERT_GE(slabs.size(), 3u);
  for (size_t i = 0; i < slabs.size(); ++i)
    EXPECT_EQ(slabs[i], i % 2 == 0 ? 4 : -4) << "run " << i;
  EXPECT_EQ(log.count(Log::Info, "", "Optimization complete!"), 1u);
  EXPECT_EQ(p.sweep->selection(), before);

  // Once done, a late call from a listener changes nothing.
  const int runs = listener.runs;
  // The stepping is over, so this call has to be ignored; the event loop then turns once to let a
  // run that was queued by mistake show up in the count.
  p.panel->onOptimizationComplete();
  QCoreApplication::processEvents();
  EXPECT_EQ(listener.runs, runs);
}

TEST_F(SweepMotionControllerTest, NextPieceAddsAPieceWithoutStartingAnOptimiser) {
  MotionPanel p;
  // Focus 2 is far from the last selected frame, which shows that the new piece is placed after
  // the selection and not around the focus: 5 + 5 = 10.
  p.sweep->setSelection(Selection({0, 1, 2, 3, 4, 5}, 2));
  p.control<QComboBox>("comboBoxMode")->setCurrentIndex(3);
  p.control<QSpinBox>("spinBoxSlabSize")->setValue(5);
  QSignalSpy runs(p.panel.get(), &SweepMotionController::runOptimizer);
  p.panel->onNextPiece();
  EXPECT_EQ(runs.count(), 0);
  EXPECT_EQ(p.sweep->selection().lastSelected(), 10) << "a piece of five frames after frame 5";
}

// A bend in the recorded poses, corrected frame by frame through "Compute All": the listener
// runs BOBYQA over the motion parameters of the piece in work, as a registration would.
TEST_F(SweepMotionControllerTest, ComputeAllCorrectsABendPieceByPiece) {
  MotionPanel p;
  // Taken before anything is changed, as the base for the true poses and the measure of how far
  // these lie from the recorded ones.
  const std::vector<Eigen::Matrix4d> recorded = MotionTest::currentPoses(*p.sweep);
  std::vector<Eigen::Matrix4d> truth;
  for (int i = 0; i < kPanelSweepFrames; ++i) {
    // A bell curve around frame 7, where it is 1. It falls to about 0.05 at frame 0 and 0.02 at
    // frame 15, so the ends of the sweep hardly move and the middle gets the full shift of 2.0 and
    // 0.6.
    const double bend = std::exp(-std::pow((i - 7.0) / 4.0, 2));
    // Multiplied from the right, so the bend is applied in the frame's own coordinates.
    truth.push_back(recorded[static_cast<size_t>(i)] *
                    Pose::eulerToMat(Eigen::Vector3d(2.0 * bend, 0.0, 0.6 * bend), Eigen::Vector3d(0.0, 1.5 * bend, 0.0)));
  }
  // Only the pictures follow the true poses; the sweep keeps the recorded ones. This mismatch is
  // what the optimiser has to remove.
  MotionTest::drawPhantomAtPoses(*p.sweep, truth);
  // Makes sure that the starting error is far above the 0.1 allowed at the end, or the test would
  // prove nothing.
  ASSERT_GT(MotionTest::largestDistance(truth, recorded).millimetres, 1.5);

  // With the blend at 1.0 the motion found by the optimiser replaces the recorded one in full; a
  // smaller blend would leave part of the bend in place.
  p.control<QSlider>("horizontalSliderReplace")->setValue(100);
  p.control<QComboBox>("comboBoxMode")->setCurrentIndex(2);
  // A slab of one makes every frame a piece of its own.
  p.control<QSpinBox>("spinBoxSlabSize")->setValue(1);
  const Selection all(Selection::fromAll(kPanelSweepFrames).selectedIndices(), 0);
  p.sweep->setSelection(all);
  // Holds plain pointers to sweep and motion and is used by the listener through a reference, so
  // it has to live until finish() returns.
  SweepOptimization state(p.sweep.get());
  state.setMotion(p.motion.get());
  OptimiserListener listener(*p.panel, [&] {
    // Done anew for every piece, before the cost is built on this state and the search starts from
    // zeros.
    state.defineReferenceState();
    MotionTest::PhantomDifferenceCost cost(*p.sweep, state, true);
    OptimizerNL optimizer(p.motion->numberOfParameters(), 34, &cost);
    optimizer.setTolerance(1e-5);
    optimizer.setStepSize(0.5);
    // Bounds the time spent on one piece should the tolerance not be reached.
    optimizer.setMaxEval(1500);
    // Sized from the motion at each run, since the number of parameters belongs to the model and
    // the piece in work.
    std::vector<double> x(static_cast<size_t>(p.motion->numberOfParameters()), 0.0);
    optimizer.optimize(x);
  });
  p.panel->onComputeAllPieces();
  listener.finish();

  EXPECT_EQ(listener.runs, kPanelSweepFrames) << "one piece per frame";

  EXPECT_EQ(p.sweep->selection(), all);
  const MotionTest::PoseDistance d = MotionTest::largestDistance(truth, MotionTest::currentPoses(*p.sweep));
  EXPECT_LT(d.millimetres, 0.1);
  EXPECT_LT(d.degrees, 0.1);
}

// -- motion estimation ---------------------------------------------------------------------

constexpr int kEstimationFrames = 6;
constexpr double kEstimationSpacing = 0.5;

/// Texture that moves by known in-plane steps from frame to frame, with poses that say the
/// same (and, with `outOfPlane`, a steady step along the frames' normal the pixels do not see).
std::unique_ptr<UltrasoundSweep> movingTextureSweep(double outOfPlane) {
  // Steps in pixels between neighbouring frames. Five steps make six frames, so this list and
  // kEstimationFrames have to change together.
  const std::vector<Eigen::Vector2d> steps{{1.0, 0.0}, {0.5, -1.0}, {-1.0, 0.5}, {0.5, 0.5}, {1.0, 1.0}};
  Testing::SyntheticSweepSpec spec;
  spec.width = 64;
  spec.height = 48;
  spec.spacing = Eigen::Vector2d(kEstimationSpacing, kEstimationSpacing);
  // Adds the steps up to a position for each frame, starting at the origin: (0, 0), (1, 0), (1.5,
  // -1), (0.5, -0.5), (1, 0), (2, 1). The third coordinate grows by `outOfPlane` each time.
  std::vector<Eigen::Vector3d> content{Eigen::Vector3d::Zero()};
  for (const Eigen::Vector2d& step : steps)
    content.push_back(content.back() + Eigen::Vector3d(step.x(), step.y(), outOfPlane));
  // The sign is turned because a probe that moves one way sees the content move the other way.
  // Content one pixel to the right, at 0.5 spacing, gives a pose of -0.5 in x.
  for (const Eigen::Vector3d& c : content)
    spec.poses.push_back(Pose::eulerToMat(-c * kEstimationSpacing, Eigen::Vector3d::Zero()));
  auto sweep = Testing::makeSyntheticSweep(std::move(spec));
  for (int k = 0; k < sweep->size(); ++k) {
    unsigned char* pixels = sweep->typed(k)->pointer();
    const Eigen::Vector3d& c = content[static_cast<size_t>(k)];
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x) {
        // Looking up the pattern at x - c.x() moves it by +c.x() in the picture. As the pattern is
        // a formula, half-pixel steps need no interpolation.
        const double u = x - c.x(), v = y - c.y();
        // The three waves add at most 30 + 25 + 20 = 75 to the mean of 120, so values stay within
        // 45 to 195 and the cast to a byte cannot wrap.
        pixels[y * 64 + x] = static_cast<unsigned char>(std::lround(
            120.0 + 30.0 * std::sin(0.31 * u + 0.07 * v) + 25.0 * std::sin(0.11 * v - 0.23 * u + 1.0) +
            20.0 * std::cos(0.19 * u + 0.27 * v)));
      }
  }
  return sweep;
}

/// The panel on a moving texture, not yet initialised (a test may first give it a window).
struct EstimationPanel : PanelOnSweep {
  explicit EstimationPanel(double outOfPlane = 0.0) : PanelOnSweep(movingTextureSweep(outOfPlane)) {}
};

std::vector<std::string> dataNames(const MainWindowBase& window) {
  std::vector<std::string> names;
  for (Data* item : window.data())
    names.push_back(item->name());
  return names;
}

TEST_F(SweepMotionControllerTest, EstimationPlotsTheComponentBesideTheTracking) {
  // Must outlive the panel, which keeps a pointer to it, so it is declared first.
  MainWindowBase window;
  EstimationPanel p;
  p.panel->setMainWindowBase(&window);
  p.panel->init();
  EXPECT_FALSE(p.control<QComboBox>("comboBoxEstimate")->isVisibleTo(p.panel.get()));
  p.control<QCheckBox>("checkBoxMotionEstimation")->setChecked(true);
  EXPECT_TRUE(p.control<QGroupBox>("groupBoxMotionEstimation")->isVisibleTo(p.panel.get()));
  // Puts the focus on frame 0, on which the position of the markers below depends.
  p.sweep->setSelection(Selection(Selection::fromAll(kEstimationFrames).selectedIndices(), 0));

  p.control<QPushButton>("pushButtonEstimate")->click();
  ASSERT_NE(p.panel->analysis(), nullptr);
  EXPECT_TRUE(dataNames(window).empty()) << "no result images unless asked for";
  EXPECT_TRUE(p.control<QComboBox>("comboBoxEstimate")->isVisibleTo(p.panel.get()));
  PlotView* plot = p.panel->plotView();
  ASSERT_NE(plot, nullptr);
  // The order is fixed: 0 is the estimate, 1 the tracking, 2 and 3 their markers. The checks below
  // address the curves by these positions.
  ASSERT_EQ(plot->curves().size(), 4u) << "estimate, tracking and a marker on each";
  const std::vector<double> motionX = p.panel->analysis()->table().numData("Motion X");
  EXPECT_EQ(plot->curves()[0].y, motionX);
  // Component 0 of the motion taken from the poses, which belongs to the first entry of the
  // estimate box, "Motion X".
  EXPECT_EQ(plot->curves()[1].y, p.panel->analysis()->matrixMotion(0));
  EXPECT_EQ(plot->curves()[2].x, (std::vector<double>{0.0})) << "focus frame 0: the first pair";
  EXPECT_EQ(plot->curves()[3].x, (std::vector<double>{0.0}));
  EXPECT_EQ(plot->yAxisLabel(), "Motion X");
  EXPECT_TRUE(plot->title().startsWith("Motion Estimation (Corr. = ")) << plot->title().toStdString();
  EXPECT_TRUE(plot->title().contains(" / Spearman Corr. = "));
  EXPECT_TRUE(window.statusBar()->currentMessage().startsWith("Average error per frame "));
  // Correlation ignores scale and offset, so this checks that both series rise and fall together
  // and not that their units agree.
  EXPECT_GT(SweepMotionController::correlation(p.panel->analysis()->matrixMotion(0), motionX), 0.95)
      << "the images show the motion the poses report";

  // A focus beyond the series puts the markers on its last entry.
  p.sweep->setSelection(Selection(Selection::fromAll(kEstimationFrames).selectedIndices(), kEstimationFrames - 1));
  // Six frames make five pairs, at 0 to 4. Focus 5 has no pair that starts there, so the marker
  // stops at 6 - 2 = 4.
  EXPECT_EQ(plot->curves()[3].x, (std::vector<double>{kEstimationFrames - 2.0}));

  // While the estimation exists the error plot stays away.
  p.control<QCheckBox>("checkBoxPlot")->setChecked(true);
  EXPECT_EQ(plot->yAxisLabel(), "Motion X");

  // Asked for, the two result images join the data model under their names.
  p.control<QCheckBox>("checkBoxExportAnalysisResults")->setChecked(true);
  // The estimate is run a second time, as the export box is read when the button is pressed. The
  // first run added nothing, so exactly two names are expected.
  p.control<QPushButton>("pushButtonEstimate")->click();
  EXPECT_EQ(dataNames(window), (std::vector<std::string>{"Image Difference", "Optical Flow"}));
}

TEST_F(SweepMotionControllerTest, MotionZShowsItsWeightsAndStartsAtATenthOfTheImageDifference) {
  EstimationPanel p;
  p.panel->init();
  p.panel->onEstimationPar();  // no estimation yet: nothing
  p.panel->onOptimizeWeights();
  EXPECT_EQ(p.panel->plotView(), nullptr);
  p.control<QCheckBox>("checkBoxMotionEstimation")->setChecked(true);
  p.panel->onEstimate();
  auto* component = p.control<QComboBox>("comboBoxEstimate");
  // Position 2 is "Motion Z", which is put together from table columns with the two weight
  // sliders.
  component->setCurrentIndex(2);
  EXPECT_TRUE(p.control<QSlider>("horizontalSliderEstimatePar1")->isVisibleTo(p.panel.get()));
  EXPECT_TRUE(p.control<QPushButton>("pushButtonOptimizeWeights")->isVisibleTo(p.panel.get()));
  const std::vector<double> difference = p.panel->analysis()->table().numData("Image Difference");
  const std::vector<double>& series = p.panel->plotView()->curves()[0].y;
  ASSERT_EQ(series.size(), difference.size());
  // The first weight starts at 10, meaning 0.1, and the second at 0, so only the image difference
  // contributes: a difference of 20 gives 2.
  for (size_t k = 0; k < series.size(); ++k)
    EXPECT_DOUBLE_EQ(series[k], 0.1 * difference[k]);
  component->setCurrentIndex(3);
  // Another component makes no use of the weights, so their sliders have to disappear again.
  EXPECT_FALSE(p.control<QSlider>("horizontalSliderEstimatePar2")->isVisibleTo(p.panel.get()));
}

struct WeightSearchCase {
  std::string name;
  // Multiplied by the spacing when the poses are made: 0.8 pixels become 0.4 along the normal per
  // frame.
  double outOfPlane;  // pixels per frame
  bool slidersMove;
};

void PrintTo(const WeightSearchCase& c, std::ostream* out) { *out << c.name; }

class SweepMotionWeightSearchTest : public SweepMotionControllerTest,
                                    public ::testing::WithParamInterface<WeightSearchCase> {};

TEST_P(SweepMotionWeightSearchTest, Sliders) {
  const WeightSearchCase& c = GetParam();
  EstimationPanel p(c.outOfPlane);
  p.panel->init();
  p.panel->onEstimate();
  p.control<QComboBox>("comboBoxEstimate")->setCurrentIndex(2);
  auto* first = p.control<QSlider>("horizontalSliderEstimatePar1");
  auto* second = p.control<QSlider>("horizontalSliderEstimatePar2");
  p.control<QPushButton>("pushButtonOptimizeWeights")->click();
  if (!c.slidersMove) {
    // 10 and 0 are the start values; a search without a result must leave them alone.
    EXPECT_EQ(first->value(), 10);
    EXPECT_EQ(second->value(), 0);
    return;
  }
  const std::vector<std::vector<double>> columns = p.panel->analysis()->table().numColumns();
  // Repeats the search with the panel's own inputs, over -300 to 300 for each weight, so the test
  // checks that the button passes the right data and ranges on, not how good the weights are.
  const auto expected =
      MotionCorrelation::searchWeights(p.panel->analysis()->matrixMotion(2), columns, {-300, 300}, {-300, 300});
  // The search returns an empty optional when it finds no scale, so it is checked before it is
  // dereferenced.
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(first->value(), expected->weight1);
  EXPECT_EQ(second->value(), expected->weight2);
  // Computed from the slider positions and not from `expected`, which ties the plotted curve to
  // what the user sees on the panel.
  const std::vector<double> series = MotionCorrelation::estimatedSeries(columns, 2, first->value(), second->value());
  EXPECT_EQ(p.panel->plotView()->curves()[0].y, series) << "the plot follows the sliders";
}

// The tracked "Motion Z" of a sweep that stays in its plane is all zero: no scale, the sliders stay.
INSTANTIATE_TEST_SUITE_P(Tracking, SweepMotionWeightSearchTest,
                         ::testing::Values(WeightSearchCase{"OutOfPlaneSteps", 0.8, true},
                                           WeightSearchCase{"InPlaneOnly", 0.0, false}),
                         [](const ::testing::TestParamInfo<WeightSearchCase>& info) { return info.param.name; });

}  // namespace
}  // namespace Velkaron::US
