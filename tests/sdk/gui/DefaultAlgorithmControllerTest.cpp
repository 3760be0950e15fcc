/*
 * Exercises the panel that DefaultAlgorithmController builds for an algorithm: a form made from
 * its parameters, a Compute button, and the run that follows. Values travel from a control into
 * the algorithm and, on updateParameters() or a rejected entry, back into the control. A run
 * passes its output to the main window, and failures surface as dialog requests that a scoped
 * responder records in place of a user. Factory info, attributes and the window have to be set
 * before init(), because init() is what builds the form. Tests that need other flags, names or
 * ownership build their own algorithm and panel beside the fixture's.
 */
#include "sdk/core/write/AtomicFileWriter.h"
#include "sdk/core/GlobalSettings.h"
#include "sdk/core/Log.h"
#include "sdk/core/write/OutputGate.h"
#include "sdk/gui/Dialogs.h"
#include "sdk/gui/DefaultAlgorithmController.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/PropertiesWidget.h"
#include "tests/sdk/gui/TestAlgorithms.h"
#include "tests/support/TemporarySettings.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/gui/GuiTest.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

namespace Velkaron::Testing {
namespace {

class DefaultAlgorithmControllerTest : public GuiTest {
protected:
  // The factory info goes in before init(): its first string is the key under which remembered
  // parameters are stored, and its second becomes the heading at the top of the panel.
  void SetUp() override {
    algorithm.setFactoryInfo({"Test.Parameters", "Parameters", {}});
    panel.init();
  }

  // Gives null both when no control has this name and when it is of another class, so one
  // ASSERT_NE on the result checks presence and widget type together.
  template <typename W>
  W* control(const char* name) {
    return qobject_cast<W*>(panel.parametersWidget()->control(name));
  }

  // Finds the label through the form row of the control, so an empty string means that the row has
  // no QLabel; the control itself must exist.
  QString labelOf(const char* name) {
    auto* form = qobject_cast<QFormLayout*>(panel.parametersWidget()->layout());
    auto* label = qobject_cast<QLabel*>(form->labelForField(panel.parametersWidget()->control(name)));
    return label ? label->text() : QString();
  }

  // Members are built in this order and destroyed in reverse: the settings are in place before the
  // panel exists and outlast it, and the algorithm outlives the panel that points to it.
  Velkaron::Test::TemporarySettings settings;
  ParameterAlgorithm algorithm;
  DefaultAlgorithmController panel{&algorithm};
};

TEST_F(DefaultAlgorithmControllerTest, BuildsOneControlPerParameterFromKindTypeAndAttributes) {
  auto* count = control<QSpinBox>("count");
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(labelOf("count"), "Number of Items");
  EXPECT_EQ(count->minimum(), 1);
  EXPECT_EQ(count->maximum(), 10);
  EXPECT_EQ(count->value(), 3);

  auto* scale = control<QDoubleSpinBox>("scale");
  ASSERT_NE(scale, nullptr);
  EXPECT_DOUBLE_EQ(scale->minimum(), 0.5);
  EXPECT_DOUBLE_EQ(scale->maximum(), 2.5);
  EXPECT_DOUBLE_EQ(scale->value(), 1.5);
  EXPECT_EQ(labelOf("scale"), "scale");  // no label: the name

  ASSERT_NE(control<QCheckBox>("flip"), nullptr);
  EXPECT_FALSE(control<QCheckBox>("flip")->isChecked());
  ASSERT_NE(control<QLineEdit>("title"), nullptr);
  EXPECT_EQ(control<QLineEdit>("title")->text(), "none");

  auto* mode = control<QComboBox>("mode");
  ASSERT_NE(mode, nullptr);
  EXPECT_EQ(labelOf("mode"), "Mode");
  ASSERT_EQ(mode->count(), 3);
  EXPECT_EQ(mode->itemText(0), "First");
  EXPECT_EQ(mode->itemText(2), "Third");

  // A path has a compound control, a plain widget holding a line edit and a browse button, so it
  // is looked up without a cast and its parts are searched among its children.
  QWidget* path = panel.parametersWidget()->control("path");
  ASSERT_NE(path, nullptr);
  EXPECT_NE(path->findChild<QLineEdit*>(), nullptr);
  EXPECT_NE(path->findChild<QToolButton*>(), nullptr);

  ASSERT_NE(control<QLineEdit>("offset"), nullptr);
  EXPECT_EQ(control<QLineEdit>("offset")->text(), "1 2 3");
  EXPECT_EQ(panel.parametersWidget()->control("secret"), nullptr);  // hidden
  EXPECT_EQ(panel.computeButton()->text(), "Compute");
}

TEST_F(DefaultAlgorithmControllerTest, ControlsWriteTheirValuesIntoTheAlgorithm) {
  control<QSpinBox>("count")->setValue(8);
  EXPECT_EQ(algorithm.count.value(), 8);
  control<QDoubleSpinBox>("scale")->setValue(2.25);
  EXPECT_DOUBLE_EQ(algorithm.scale.value(), 2.25);
  // click() toggles the box and emits clicked() as a user's press does, whereas setChecked() would
  // emit only the toggled signal.
  control<QCheckBox>("flip")->click();
  EXPECT_TRUE(algorithm.flip.value());
  control<QComboBox>("mode")->setCurrentIndex(2);
  EXPECT_EQ(algorithm.mode.value(), 2);

  auto* title = control<QLineEdit>("title");
  title->setText("Sweep A");
  // QLineEdit emits editingFinished() on Return or loss of focus, not on setText(), so the test
  // emits it by hand to make the panel read the text.
  Q_EMIT title->editingFinished();
  EXPECT_EQ(algorithm.title.value(), "Sweep A");

  auto* offset = control<QLineEdit>("offset");
  offset->setText("4 5 6.5");
  Q_EMIT offset->editingFinished();
  EXPECT_EQ(algorithm.offset.value(), Eigen::Vector3d(4, 5, 6.5));
  // Text that is no vec3 leaves the algorithm alone and the field shows the value again.
  for (const char* wrong : {"4 5", "a b c", "1 2 3 4"}) {
    // The three texts have too few numbers, no numbers and too many. Each is judged against 4 5
    // 6.5, the last entry that was accepted.
    offset->setText(wrong);
    Q_EMIT offset->editingFinished();
    EXPECT_EQ(algorithm.offset.value(), Eigen::Vector3d(4, 5, 6.5)) << wrong;
    EXPECT_EQ(offset->text(), "4 5 6.5") << wrong;
  }
}

TEST_F(DefaultAlgorithmControllerTest, FilePathBrowsesThroughTheDialogSeam) {
  QWidget* path = panel.parametersWidget()->control("path");
  // The return type is spelled out because the two branches return a QString and std::nullopt,
  // from which a lambda cannot deduce a common type.
  Dialogs::ScopedResponder responder([](const Dialogs::Request& request) -> std::optional<Dialogs::Answer> {
    if (request.kind == Dialogs::Kind::SaveFile)
      return QString("/tmp/out.vkf");
    return std::nullopt;
  });
  path->findChild<QToolButton*>()->click();
  ASSERT_EQ(responder.requests().size(), 1u);
  EXPECT_EQ(responder.requests()[0].kind, Dialogs::Kind::SaveFile);  // "filemode: save"
  EXPECT_EQ(algorithm.path.value(), "/tmp/out.vkf");
  EXPECT_EQ(path->findChild<QLineEdit*>()->text(), "/tmp/out.vkf");
}

TEST_F(DefaultAlgorithmControllerTest, CancelledBrowseKeepsThePath) {
  algorithm.path.setValue("/data/in.vkf");
  // The path was set on the algorithm directly and not through the form, so the panel is told to
  // update before the browse starts.
  panel.updateParameters();
  // A responder without a function gives no answer, which a file dialog treats as cancelled, yet
  // it still records the request, so the test can tell that the dialog was asked for.
  Dialogs::ScopedResponder cancel(nullptr);
  panel.parametersWidget()->control("path")->findChild<QToolButton*>()->click();
  EXPECT_EQ(cancel.requests().size(), 1u);
  EXPECT_EQ(algorithm.path.value(), "/data/in.vkf");
}

TEST_F(DefaultAlgorithmControllerTest, ComputeHandsTheOutputToTheDataModel) {
  MainWindowBase window;
  Data* input = window.addData(makeImageSet("input"));
  auto owned = std::make_unique<ParameterAlgorithm>();
  owned->setFactoryInfo({"Test.Parameters", "Parameters", DataList{input}});
  // The plain pointer is taken before the move below empties the unique_ptr. From here on the
  // local algorithm and panel hide the fixture's members of the same name.
  ParameterAlgorithm* algorithm = owned.get();
  auto* panel = window.openAlgorithm(std::move(owned));
  ASSERT_NE(dynamic_cast<DefaultAlgorithmController*>(panel), nullptr);
  auto* generic = static_cast<DefaultAlgorithmController*>(panel);

  qobject_cast<QSpinBox*>(generic->parametersWidget()->control("count"))->setValue(5);
  // Starts at -1 so that the 0 expected below can only come from the signal having been emitted.
  int reported = -1;
  QObject::connect(panel, &AlgorithmController::computed, [&](int status) { reported = status; });
  generic->computeButton()->click();

  EXPECT_EQ(algorithm->computeCount, 1);
  EXPECT_EQ(reported, 0);
  ASSERT_EQ(window.data().size(), 2u);
  // The 5 in the name is the count typed into the form above, which shows that compute() ran with
  // the form's value and not the default of 3.
  EXPECT_EQ(window.data()[1]->name(), "result 5");
  ASSERT_EQ(panel->lastOutput().size(), 1u);
  EXPECT_EQ(panel->lastOutput()[0], window.data()[1]);
  EXPECT_EQ(window.selectedData()[0], window.data()[1]);  // the output is selected
  EXPECT_TRUE(window.isDataVisible(input));              // the flags were both false
  // The panel is still open after the run, as this algorithm was not opened with a request to
  // close.
  EXPECT_EQ(window.controllers().size(), 1u);
}

TEST_F(DefaultAlgorithmControllerTest, FailureAndExceptionAreReportedNotHandedOver) {
  MainWindowBase window;
  window.addData(makeImageSet("input"));
  auto owned = std::make_unique<ParameterAlgorithm>();
  ParameterAlgorithm* algorithm = owned.get();
  auto* panel = window.openAlgorithm(std::move(owned));

  Dialogs::ScopedResponder responder(nullptr);
  algorithm->failing = true;
  EXPECT_EQ(panel->runAlgorithm(), Algorithm::Error);
  algorithm->failing = false;
  algorithm->throwing = true;
  // The capture starts after the first run, so the log checked at the end covers only the run that
  // throws.
  Log::Capture log;
  EXPECT_EQ(panel->runAlgorithm(), Algorithm::Error);

  // Only the input is left: neither the run with an error status nor the one that threw added data
  // to the window.
  EXPECT_EQ(window.data().size(), 1u);
  ASSERT_EQ(responder.requests().size(), 2u);
  // A returned error status is shown as a warning naming the status; an exception becomes a
  // critical message carrying its text and is logged as well.
  EXPECT_EQ(responder.requests()[0].kind, Dialogs::Kind::Warning);
  EXPECT_TRUE(responder.requests()[0].text.contains("status 1 (Error)")) << responder.requests()[0].text.toStdString();
  EXPECT_EQ(responder.requests()[1].kind, Dialogs::Kind::Critical);
  EXPECT_TRUE(responder.requests()[1].text.contains("the test algorithm broke"));
  EXPECT_EQ(log.count(Log::Error, "Controller", "the test algorithm broke"), 1u);
}

/// Writes "new" through the gate's writer to the file its "path" names (listed as the file it
/// writes), then ends with status Error when `failing`.
class FileWritingAlgorithm : public ParameterAlgorithm {
public:
  // Reads the path at the time of the call, so a test can point the same algorithm at another file
  // between runs.
  std::vector<OutputGate::Target> filesToWrite() const override {
    return OutputGate::namedBySetting(path.name(), path.value());
  }
  void compute() override {
    // Counted before anything can fail, so the counter tells whether compute() was entered, not
    // whether it succeeded.
    ++computeCount;
    // The file is committed even when the run is about to report an error. That the earlier file
    // survives such a run is therefore the work of the gate around compute(), not of this method.
    AtomicFileWriter file(path.value());
    file.write("new");
    file.commit();
    setStatus(failing ? Error : Success);
  }
};

/// A panel computing an algorithm it drives, as the calibration and simulation panels do.
class DrivingPanel : public Controller {
public:
  using Controller::computeThroughGate;
};

// Both ways a panel computes (its own algorithm, one it drives) check the files the algorithm
// writes before compute(): a file the session loaded and a FIFO are refused, shown with the
// setting that named them. A run that fails leaves the earlier file as it was.
TEST_F(DefaultAlgorithmControllerTest, PanelRunsRefuseTheirFilesBeforeComputeAndReplaceThemOnlyOnSuccess) {
  const std::string loaded = settings.folder() + "/loaded.csv", fifo = settings.folder() + "/pipe.csv",
                    earlier = settings.folder() + "/result.csv";
  Velkaron::Test::writeTextFile(loaded, "loaded");
  Velkaron::Test::writeTextFile(earlier, "earlier");
  // Opening a FIFO for writing normally blocks until someone reads from it, and nobody does here,
  // so the refusal has to come before the file is opened.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // As the workstation keeps the files its session loaded.
  OutputGate session;
  // The description given here comes back in the refusal, which reads "it is " followed by this
  // text. The gate is a local of the test and so exists during all the runs below.
  session.addInput(loaded, "a file this session loaded");
  session.open(OutputGate::Staging::None);

  FileWritingAlgorithm writing;
  // Both panels work on the same algorithm, so computeCount adds up over the two. Neither is given
  // a form by init(), which these runs do not need.
  DefaultAlgorithmController own(&writing);
  DrivingPanel driving;
  // The two lambdas have different types, and std::function gives them a common one so that the
  // same checks can loop over both ways of computing.
  const std::pair<const char*, std::function<int()>> panels[] = {{"own", [&] { return own.runAlgorithm(); }},
                                                                 {"driven", [&] { return driving.computeThroughGate(writing); }}};
  const std::pair<std::string, std::string> refused[] = {{loaded, "it is a file this session loaded"},
                                                         {fifo, "it is a FIFO (named pipe), not a regular file"}};
  for (const auto& [kind, run] : panels) {
    SCOPED_TRACE(kind);
    for (const auto& [target, reason] : refused) {
      writing.path.setValue(target);
      // A new responder for each run starts with an empty list, so exactly one request belongs to
      // this refusal.
      Dialogs::ScopedResponder responder(nullptr);
      EXPECT_EQ(run(), Algorithm::Error);
      ASSERT_EQ(responder.requests().size(), 1u);
      EXPECT_EQ(responder.requests()[0].kind, Dialogs::Kind::Critical);
      const std::string expected = "cannot write '" + target + "': " + reason + " (named by the setting path)";
      EXPECT_TRUE(responder.requests()[0].text.contains(QString::fromStdString(expected)))
          << responder.requests()[0].text.toStdString();
    }
    // Now the target is an ordinary file that may be replaced, and the algorithm writes "new" to
    // it but ends with an error, so the old content has to remain.
    writing.path.setValue(earlier);
    writing.failing = true;
    Dialogs::ScopedResponder warnings(nullptr);
    EXPECT_EQ(run(), Algorithm::Error);
    EXPECT_EQ(Velkaron::Test::readTextFile(earlier), "earlier");
  }
  // Each panel made three runs, two refused and one that failed after computing. Only the last
  // kind enters compute(), which gives 2 out of 6.
  EXPECT_EQ(writing.computeCount, 2) << "only the runs onto a regular file computed";
  EXPECT_EQ(Velkaron::Test::readTextFile(loaded), "loaded");
  // Replacing the target by renaming a finished file over it would have left a regular file here.
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));

  writing.failing = false;
  EXPECT_EQ(driving.computeThroughGate(writing), Algorithm::Success);
  EXPECT_EQ(Velkaron::Test::readTextFile(earlier), "new");
}

TEST_F(DefaultAlgorithmControllerTest, FlagsAskToCloseAndHideTheInputs) {
  MainWindowBase window;
  Data* input = window.addData(makeImageSet("input"));
  ParameterAlgorithm flaggedAlgorithm;
  flaggedAlgorithm.setFactoryInfo({"Test.Parameters", "Parameters", DataList{input}});
  // Both flags are on, in contrast to the panel opened through the window above, and the explicit
  // title takes the place of the algorithm's name.
  DefaultAlgorithmController flagged(&flaggedAlgorithm, "Own Title", true, true);
  EXPECT_EQ(flagged.title(), "Own Title");
  // This panel was not opened by the window, so it has to be told which window receives its output
  // and shows its inputs.
  flagged.setMainWindowBase(&window);
  flagged.init();
  // The panel only asks to be closed; it is a local of this test and stays usable for the second
  // run.
  bool closeAsked = false;
  QObject::connect(&flagged, &Controller::closeRequested, [&] { closeAsked = true; });

  EXPECT_EQ(flagged.runAlgorithm(), 0);
  EXPECT_TRUE(closeAsked);
  ASSERT_EQ(window.data().size(), 2u);
  EXPECT_FALSE(window.isDataVisible(input));
  EXPECT_TRUE(window.isDataVisible(window.data()[1]));

  // A failed run neither closes nor hides.
  closeAsked = false;
  // The successful run hid the input. It is shown again so that the last check can tell a failed
  // run that hides nothing.
  window.setDataVisible(input, true);
  flaggedAlgorithm.failing = true;
  Dialogs::ScopedResponder quiet(nullptr);
  EXPECT_EQ(flagged.runAlgorithm(), Algorithm::Error);
  EXPECT_FALSE(closeAsked);
  EXPECT_TRUE(window.isDataVisible(input));
}

TEST_F(DefaultAlgorithmControllerTest, RememberedParametersComeBackAfterASuccessfulCompute) {
  qobject_cast<QSpinBox*>(panel.parametersWidget()->control("skip"))->setValue(4);
  control<QSpinBox>("count")->setValue(9);
  EXPECT_EQ(panel.runAlgorithm(), 0);
  // Stored under the factory id set in SetUp(), which is how another algorithm with the same id
  // finds the values.
  const auto stored = GlobalSettings::block("Test.Parameters");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->param<int>("skip"), 4);
  EXPECT_FALSE(stored->hasParam("count"));  // not marked "useroption: r"

  // A second algorithm with the same id stands for the next time the panel is opened: skip returns
  // as 4, while count, though it was 9 in the first panel, starts from its default of 3.
  ParameterAlgorithm next;
  next.setFactoryInfo({"Test.Parameters", "Parameters", {}});
  DefaultAlgorithmController nextPanel(&next);
  nextPanel.init();
  EXPECT_EQ(next.skip.value(), 4);
  EXPECT_EQ(next.count.value(), 3);
  EXPECT_EQ(qobject_cast<QSpinBox*>(nextPanel.parametersWidget()->control("skip"))->value(), 4);
}

// A choice list with "keys" shows its choices in order and stores each choice's key.
TEST_F(DefaultAlgorithmControllerTest, KeyedChoicesStoreTheirKeys) {
  ParameterAlgorithm keyed;
  keyed.mode.setAttribute("keys", "4, 17, 13");
  // 13 is the third key, so the list must open at index 2. The keys are deliberately not in
  // ascending order; sorted, 13 would sit at index 1.
  keyed.mode.setValue(13);
  DefaultAlgorithmController keyedPanel(&keyed);
  keyedPanel.init();
  auto* mode = qobject_cast<QComboBox*>(keyedPanel.parametersWidget()->control("mode"));
  ASSERT_NE(mode, nullptr);
  EXPECT_EQ(mode->currentIndex(), 2);
  mode->setCurrentIndex(1);
  EXPECT_EQ(keyed.mode.value(), 17);
}

// Buttons added before init() sit in order between the form and Compute; one added later
// joins them there. Each runs its action.
TEST_F(DefaultAlgorithmControllerTest, AddedButtonsRunTheirActions) {
  ParameterAlgorithm other;
  DefaultAlgorithmController withButtons(&other);
  std::vector<int> pressed;
  QPushButton* first = withButtons.addButton("First", [&] { pressed.push_back(1); });
  QPushButton* second = withButtons.addButton("Second", [&] { pressed.push_back(2); });
  withButtons.init();
  QPushButton* late = withButtons.addButton("Late", [&] { pressed.push_back(3); });
  auto* layout = qobject_cast<QVBoxLayout*>(withButtons.layout());
  ASSERT_NE(layout, nullptr);
  // Taken after the late button was added, since inserting it above Compute shifts Compute's index
  // by one.
  const int compute = layout->indexOf(withButtons.computeButton());
  EXPECT_LT(layout->indexOf(withButtons.parametersWidget()), layout->indexOf(first));
  EXPECT_EQ(layout->indexOf(second), layout->indexOf(first) + 1);
  EXPECT_EQ(layout->indexOf(late), compute - 1);
  // The panel is never shown, so isVisible() would be false for any button in it; isHidden() tells
  // only whether the button itself was hidden.
  EXPECT_FALSE(first->isHidden());
  // Pressed in another order than they were added, so the recorded 2, 1, 3 shows that each button
  // is tied to its own action.
  second->click();
  first->click();
  late->click();
  EXPECT_EQ(pressed, (std::vector<int>{2, 1, 3}));
}

// A panel another one embeds (its algorithm has no name) starts with its form, not an empty
// heading line; what a panel adds below Compute stays right under it in a tall panel, the room
// to spare below everything.
TEST_F(DefaultAlgorithmControllerTest, AnUnnamedPanelStartsWithItsFormAndWhatGoesBelowComputeStaysUnderIt) {
  auto* named = qobject_cast<QLabel*>(panel.layout()->itemAt(0)->widget());
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(named->text(), "Parameters");

  // Has no factory info set, unlike the fixture's algorithm, and so no name for a heading.
  ParameterAlgorithm unnamed;
  DefaultAlgorithmController embedded(&unnamed);
  embedded.init();
  EXPECT_EQ(embedded.layout()->indexOf(embedded.parametersWidget()), 0);
  // Created without a parent; addBelowCompute() makes it a child of the panel, which then deletes
  // it.
  auto* note = new QLabel("note");
  embedded.addBelowCompute(note);
  EXPECT_EQ(note->parentWidget(), &embedded);
  embedded.resize(300, 1600);
  // The panel is not shown, so the layout is made to place its items now; otherwise the geometries
  // read below would be stale.
  embedded.layout()->activate();
  // QRect::bottom() is top + height - 1, so a widget placed one spacing below the button differs
  // by spacing + 1. With a spacing of 6 and a button ending at 99, the note starts at 106, a gap
  // of 7 against a limit of 8.
  EXPECT_LE(note->geometry().top() - embedded.computeButton()->geometry().bottom(), embedded.layout()->spacing() + 2);
}

}  // namespace
}  // namespace Velkaron::Testing
