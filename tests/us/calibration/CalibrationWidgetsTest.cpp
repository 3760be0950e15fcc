/*
 * Drives the calibration editor, the file dialog around it and the import and export panels as a
 * user would, by selecting rows, editing fields and clicking buttons. Requests for files,
 * confirmations and errors go to a Dialogs::ScopedResponder, which has to be in place before the
 * action that raises them. Results are then read back from the store, the saved file or the
 * sweep's tracking stream. The matrices come from skewRigidMatrix with different arguments, so a
 * comparison also tells which entry ended up where.
 */
#include "us/calibration/ExportCalibrationAlgorithm.h"
#include "us/calibration/ExportCalibrationController.h"
#include "us/calibration/ImportCalibrationController.h"
#include "us/calibration/SweepCalibrationDataWidget.h"
#include "us/calibration/SweepCalibrationFileDialog.h"

#include "sdk/core/GlobalSettings.h"
#include "sdk/core/Log.h"
#include "sdk/core/write/OutputGate.h"
#include "sdk/gui/Dialogs.h"
#include "sdk/gui/TransformationMatrixWidget.h"
#include "tests/support/TemporarySettings.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/us/calibration/CalibrationTestSupport.h"
#include "us/calibration/ImportCalibrationAlgorithm.h"
#include "us/calibration/SweepCalibrationData.h"
#include "us/calibration/SweepCalibrationDataIO.h"
#include "us/plugin/USAlgorithmControllerFactory.h"
#include "us/plugin/USAlgorithmFactory.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>

#include <sys/stat.h>

#include <filesystem>

namespace Velkaron::US {
namespace {

using Testing::calibrationTempPath;
using Testing::makeCalibrationSweep;
using Testing::skewRigidMatrix;

class CalibrationWidgetsTest : public Velkaron::Testing::GuiTest {
protected:
  // A member of the fixture, so it lasts for exactly one test: GoogleTest constructs a new fixture
  // object for each.
  Velkaron::Test::TemporarySettings settings;
};

// L12-T1 is the key of a default makeCalibrationSweep, so its matrix, number 2, is the one an
// import should match. C5-T2 fits none of the sweeps used here and serves as the other choice.
SweepCalibrationData twoEntryStore() {
  SweepCalibrationData store;
  store.checkAndAddMatrix(skewRigidMatrix(1), ProbeTrackerPair("C5", "T2"));
  store.checkAndAddMatrix(skewRigidMatrix(2), ProbeTrackerPair("L12", "T1"));
  return store;
}

std::vector<std::string> listTexts(QListWidget* list) {
  std::vector<std::string> texts;
  for (int i = 0; i < list->count(); ++i)
    texts.push_back(list->item(i)->text().toStdString());
  return texts;
}

// QLineEdit::setText does not emit editingFinished, which Qt sends on Return or loss of focus. The
// signal is therefore emitted by hand to make the widget take up the new text.
void editField(TransformationMatrixWidget* view, int row, int column, const QString& text) {
  QLineEdit* field = view->field(row, column);
  field->setText(text);
  Q_EMIT field->editingFinished();
}

TEST_F(CalibrationWidgetsTest, EditorEditsRefusesAndRemoves) {
  SweepCalibrationData store = twoEntryStore();
  SweepCalibrationDataWidget editor;
  // The editor works on this store through the pointer, so the store must outlive it. Declaring
  // the store first ensures that, since locals are destroyed in reverse order.
  editor.setCalibrationData(&store);
  EXPECT_EQ(listTexts(editor.listWidget()), (std::vector<std::string>{"C5-T2", "L12-T1"}));
  EXPECT_FALSE(editor.removeButton()->isEnabled());

  editor.listWidget()->setCurrentRow(1);
  EXPECT_EQ(editor.matrixView()->matrix(), skewRigidMatrix(2));
  EXPECT_EQ(editor.label()->text(), "Calibration to the tip of the probe");
  EXPECT_TRUE(editor.removeButton()->isEnabled());

  editField(editor.matrixView(), 0, 3, "12.5");  // a translation: still rigid, stored in place
  // Read from the local store, not from the widget, to show that the edit went through the
  // pointer.
  EXPECT_EQ((*store.tipOfProbeCalibration(ProbeTrackerPair("L12", "T1")))(0, 3), 12.5);
  EXPECT_EQ(editor.listWidget()->currentRow(), 1) << "the widget's own edit does not rebuild the list";

  Log::Capture log;
  editField(editor.matrixView(), 0, 0, "3");  // a scaling is refused
  // The earlier edit changed only entry (0, 3), so the rotation entry must still equal that of
  // matrix 2 exactly.
  EXPECT_EQ((*store.tipOfProbeCalibration(ProbeTrackerPair("L12", "T1")))(0, 0), skewRigidMatrix(2)(0, 0));
  EXPECT_TRUE(log.contains("is not a valid rigid transformation"));

  Dialogs::ScopedResponder answers([](const Dialogs::Request& request) -> std::optional<Dialogs::Answer> {
    // The question has to name the selected row's key, which shows that the removal targets L12-T1
    // and not the first entry.
    EXPECT_EQ(request.text, "Remove the calibration L12-T1?");
    return QMessageBox::Yes;
  });
  editor.removeButton()->click();
  EXPECT_EQ(listTexts(editor.listWidget()), std::vector<std::string>{"C5-T2"});
  // The remaining entry is not selected automatically, so another removal needs a new choice of
  // row.
  EXPECT_EQ(editor.listWidget()->currentItem(), nullptr);
  editor.listWidget()->setCurrentRow(0);
  EXPECT_EQ(editor.matrixView()->matrix(), skewRigidMatrix(1));
}

/// Opens the file dialog on `path`; `act` works the dialog and gives its answer.
bool runFileDialog(const std::string& path, const std::function<int(QDialog&)>& act) {
  // The dialog edits this copy in memory; the tests compare the file afterwards to see whether the
  // copy was written back.
  std::optional<SweepCalibrationData> store = SweepCalibrationDataIO::load(path);
  EXPECT_TRUE(store);
  Dialogs::ScopedResponder answers([&act](const Dialogs::Request& request) -> std::optional<Dialogs::Answer> {
    if (request.kind == Dialogs::Kind::Dialog)
      return act(*request.dialog);
    // Requests other than the dialog itself get no answer here. An `act` that triggers questions
    // or file pickers installs its own responder for them.
    return std::nullopt;
  });
  return SweepCalibrationFileDialog::edit(path, *store);
}

TEST_F(CalibrationWidgetsTest, FileDialogSavesOnlyOnSave) {
  const std::string path = calibrationTempPath("dialog.vkc");
  ASSERT_TRUE(SweepCalibrationDataIO::save(path, twoEntryStore()));
  const std::string before = Velkaron::Test::readTextFile(path);
  // Removes the first entry inside the open dialog and returns how many remain, so the callers can
  // tell that the edit really took place.
  auto removeFirst = [](QDialog& dialog) {
    auto* editor = dialog.findChild<SweepCalibrationDataWidget*>();
    editor->listWidget()->setCurrentRow(0);
    // Takes over from the responder in runFileDialog while the confirmation is asked; that one
    // leaves such requests unanswered, and the removal would not go ahead.
    Dialogs::ScopedResponder yes([](const Dialogs::Request&) -> std::optional<Dialogs::Answer> { return QMessageBox::Yes; });
    editor->removeButton()->click();
    return editor->listWidget()->count();
  };

  // The entry is removed from the store in memory before the dialog is rejected, so an unchanged
  // file shows that the removal alone writes nothing.
  EXPECT_FALSE(runFileDialog(path, [&](QDialog& d) { removeFirst(d); return int(QDialog::Rejected); }));
  EXPECT_EQ(Velkaron::Test::readTextFile(path), before) << "Cancel leaves the file byte for byte";

  EXPECT_TRUE(runFileDialog(path, [&](QDialog& d) {
    EXPECT_EQ(d.windowTitle(), "Edit Sweep Calibration File");
    EXPECT_EQ(removeFirst(d), 1);
    return int(QDialog::Accepted);
  }));
  EXPECT_EQ(SweepCalibrationDataIO::load(path)->knownProbeTrackerPairs().size(), 1u);
}

TEST_F(CalibrationWidgetsTest, FileDialogMergesNewKeysOnly) {
  const std::string path = calibrationTempPath("merge-into.vkc");
  const std::string other = calibrationTempPath("merge-from.vkc");
  ASSERT_TRUE(SweepCalibrationDataIO::save(path, twoEntryStore()));
  SweepCalibrationData incoming;
  // The same key as in the target file but with matrix 7 in place of 2: the conflict that the
  // merge must settle in favour of the existing entry.
  incoming.checkAndAddMatrix(skewRigidMatrix(7), ProbeTrackerPair("L12", "T1"));
  incoming.checkAndAddMatrix(skewRigidMatrix(8), ProbeTrackerPair("P4", "T3"));
  ASSERT_TRUE(SweepCalibrationDataIO::save(other, incoming));
  Velkaron::Test::writeTextFile(calibrationTempPath("garbage.vkc"), "garbage");

  EXPECT_TRUE(runFileDialog(path, [&](QDialog& dialog) {
    // Searched by its text among the dialog's buttons, so a change of the label has to be repeated
    // here.
    QPushButton* merge = nullptr;
    for (auto* button : dialog.findChildren<QPushButton*>())
      if (button->text() == "Merge calibration file ...")
        merge = button;
    EXPECT_NE(merge, nullptr);
    std::vector<Dialogs::Kind> asked;
    // The unreadable file goes first, which shows that a failed merge leaves the dialog usable for
    // the next one.
    for (const std::string& file : {calibrationTempPath("garbage.vkc"), other}) {
      Dialogs::ScopedResponder pick([&](const Dialogs::Request& request) -> std::optional<Dialogs::Answer> {
        asked.push_back(request.kind);
        if (request.kind == Dialogs::Kind::OpenFile)
          return QString::fromStdString(file);
        return std::nullopt;
      });
      merge->click();
    }
    // The garbage file gives a file picker and an error, the valid one only a file picker: the
    // skipped L12-T1 raises no question.
    EXPECT_EQ(asked, (std::vector<Dialogs::Kind>{Dialogs::Kind::OpenFile, Dialogs::Kind::Critical, Dialogs::Kind::OpenFile}));
    return int(QDialog::Accepted);
  }));
  const auto merged = SweepCalibrationDataIO::load(path);
  // Two entries from the target plus P4-T3; L12-T1 occurs in both files and counts once.
  ASSERT_EQ(merged->knownProbeTrackerPairs().size(), 3u);
  // Exact equality also shows that saving and loading lose no digits, as these matrices have no
  // short decimal form.
  EXPECT_EQ(*merged->tipOfProbeCalibration(ProbeTrackerPair("L12", "T1")), skewRigidMatrix(2));
  EXPECT_EQ(*merged->tipOfProbeCalibration(ProbeTrackerPair("P4", "T3")), skewRigidMatrix(8));
}

TEST_F(CalibrationWidgetsTest, ImportPanelAppliesTheMatchAndCloses) {
  const std::string path = calibrationTempPath("panel-match.vkc");
  ASSERT_TRUE(SweepCalibrationDataIO::save(path, twoEntryStore()));
  // The default sweep has probe L12 and tracker T1, which is the second entry of the file.
  auto sweep = makeCalibrationSweep({});
  ImportCalibrationAlgorithm import({sweep.get()});
  ImportCalibrationController panel(&import);
  panel.init();
  QSignalSpy closed(&panel, &AlgorithmController::algorithmClosed);
  Dialogs::ScopedResponder answers([&](const Dialogs::Request& request) -> std::optional<Dialogs::Answer> {
    if (request.kind == Dialogs::Kind::OpenFile)
      return QString::fromStdString(path);
    EXPECT_EQ(request.kind, Dialogs::Kind::ButtonQuestion);
    EXPECT_EQ(request.buttonTexts.value(1), "Apply matching calibration");
    // The answer is the index of a button, here the one whose text was just checked.
    return 1;
  });
  panel.onFileSelect();
  // The file holds calibrations to the tip of the probe, while the tracking stream holds them to
  // the image center. The expected value is therefore converted with the sweep's own geometry, and
  // compared approximately because the conversion computes in floating point.
  EXPECT_TRUE(SweepCalibrationData::approximatelyEqual(
    sweep->tracking(-1)->calibration(),
    SweepCalibrator::convertTipOfProbeToImageCenter(skewRigidMatrix(2), sweep->frameGeometry())));
  // An assertion that stops the test, since the next line reads the first recorded signal.
  ASSERT_EQ(closed.count(), 1);
  EXPECT_TRUE(closed.at(0).at(0).toBool());
}

TEST_F(CalibrationWidgetsTest, ImportPanelPreviewsAndResets) {
  const std::string path = calibrationTempPath("panel-preview.vkc");
  ASSERT_TRUE(SweepCalibrationDataIO::save(path, twoEntryStore()));
  Testing::CalibrationSweepSpec otherProbe;
  otherProbe.probe = "P4";
  auto l12 = makeCalibrationSweep({});
  auto p4 = makeCalibrationSweep(otherProbe);
  ImportCalibrationAlgorithm import({l12.get(), p4.get()});
  ImportCalibrationController panel(&import);
  panel.init();
  // Counts whatever is asked beyond the file picker, so an unexpected offer or error box would
  // show up as well.
  int questions = 0;
  Dialogs::ScopedResponder answers([&](const Dialogs::Request& request) -> std::optional<Dialogs::Answer> {
    if (request.kind == Dialogs::Kind::OpenFile)
      return QString::fromStdString(path);
    ++questions;
    return std::nullopt;
  });
  panel.onFileSelect();
  EXPECT_EQ(questions, 0) << "P4 has no entry: no full match to offer";
  EXPECT_FALSE(panel.noteLabel()->isHidden()) << "the probes differ";
  EXPECT_EQ(listTexts(panel.dataWidget()->listWidget()), (std::vector<std::string>{"C5-T2", "L12-T1"}));

  // Selecting a row is enough to write the calibration to both sweeps, before anything is
  // accepted. The probe name is not compared here: C5-T2 fits neither sweep.
  panel.dataWidget()->listWidget()->setCurrentRow(0);  // preview C5-T2 on both
  for (const auto* sweep : {l12.get(), p4.get()})
    EXPECT_TRUE(SweepCalibrationData::approximatelyEqual(
      sweep->tracking(-1)->calibration(),
      SweepCalibrator::convertTipOfProbeToImageCenter(skewRigidMatrix(1), sweep->frameGeometry())));
  EXPECT_TRUE(panel.acceptButton()->isEnabled());

  panel.resetButton()->click();
  // Both sweeps were created with the identity as calibration, so the reset must bring back
  // exactly that.
  EXPECT_EQ(l12->tracking(-1)->calibration(), Eigen::Matrix4d::Identity());
  EXPECT_EQ(p4->tracking(-1)->calibration(), Eigen::Matrix4d::Identity());
  EXPECT_EQ(panel.dataWidget()->listWidget()->currentItem(), nullptr);
  // With no row selected there is nothing to accept, while the reset button stays available.
  EXPECT_FALSE(panel.acceptButton()->isEnabled());
  EXPECT_TRUE(panel.resetButton()->isEnabled());
}

}  // namespace
}  // namespace Velkaron::US

namespace Velkaron::US {
namespace {

TEST_F(CalibrationWidgetsTest, OpeningAFileLoadsFirstThenQueuesTheEditor) {
  SweepCalibrationDataIO missing;
  missing.setLocation(calibrationTempPath("not-there.vkc"));
  missing.compute();
  EXPECT_EQ(missing.status(), 1);

  const std::string path = calibrationTempPath("opened.vkc");
  // A file without entries still counts as valid: it loads with status 0 and opens an editor whose
  // list is empty.
  ASSERT_TRUE(SweepCalibrationDataIO::save(path, SweepCalibrationData()));
  std::vector<std::pair<QString, int>> shown;
  Dialogs::ScopedResponder answers([&](const Dialogs::Request& request) -> std::optional<Dialogs::Answer> {
    // Records the title and the number of list entries while the dialog exists; the request's
    // dialog pointer is not kept for later.
    shown.emplace_back(request.title, request.dialog->findChild<QListWidget*>()->count());
    return std::nullopt;
  });
  SweepCalibrationDataIO opened;
  opened.setLocation(path);
  opened.compute();
  EXPECT_EQ(opened.status(), 0);
  EXPECT_TRUE(shown.empty()) << "the editor runs later, from the event loop";
  // Runs the queued editor while the responder is still in scope, so that the dialog is answered
  // instead of waiting for a user.
  QCoreApplication::processEvents();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], std::make_pair(QString("Edit Sweep Calibration File"), 0));
}

}  // namespace
}  // namespace Velkaron::US

namespace Velkaron::US {
namespace {

TEST_F(CalibrationWidgetsTest, RegisteredWithTheirPanels) {
  USAlgorithmFactory factory;
  USAlgorithmControllerFactory controllers;
  const struct {
    const char* id;
    const char* menu;
  } rows[] = {
    {"US.ExportCalibration", "Ultrasound;Export Calibration"},
    {"US.ImportCalibration", "Ultrasound;Import Calibration"},
    {"US.SweepCalibrationData", "IO;Ultrasound;Sweep Calibration File"},
  };
  // Ties the id of each algorithm to its menu path, so renaming either in the factory fails here.
  for (const auto& row : rows) {
    const AlgorithmFactory::Descriptor* descriptor = factory.algorithmDescriptor(row.id);
    ASSERT_NE(descriptor, nullptr) << row.id;
    EXPECT_EQ(descriptor->menuPath, row.menu);
    EXPECT_EQ(descriptor->attributes.value(), 0u);
  }
  auto sweep = makeCalibrationSweep({});
  auto exporter = factory.instantiateAlgorithm("US.ExportCalibration", {sweep.get()});
  // The panel is created from the algorithm and declared after it, so it is destroyed first.
  std::unique_ptr<AlgorithmController> exportPanel(controllers.create(exporter.get()));
  // Stops the test on a null or wrong controller, because the next line dereferences it.
  ASSERT_TRUE(dynamic_cast<ExportCalibrationController*>(exportPanel.get()));
  EXPECT_EQ(exportPanel->preferredLocation(), Controller::NoPanel);
  auto importer = factory.instantiateAlgorithm("US.ImportCalibration", {sweep.get()});
  std::unique_ptr<AlgorithmController> importPanel(controllers.create(importer.get()));
  EXPECT_TRUE(dynamic_cast<ImportCalibrationController*>(importPanel.get()));
}

TEST_F(CalibrationWidgetsTest, ExportPanelAsksSavesAndCloses) {
  auto sweep = makeCalibrationSweep({});
  ExportCalibrationAlgorithm exporter(*sweep);
  ExportCalibrationController controller(exporter);
  QSignalSpy closed(&controller, &AlgorithmController::algorithmClosed);
  const std::string path = calibrationTempPath("panel-export.vkc");
  // Starts without a file at that path, so the one loaded below can only come from this export.
  std::filesystem::remove(path);
  // Declared outside the inner block because the second responder, further down, appends to the
  // same list.
  std::vector<Dialogs::Request> asked;
  {
    Dialogs::ScopedResponder answers([&](const Dialogs::Request& request) -> std::optional<Dialogs::Answer> {
      asked.push_back(request);
      return request.kind == Dialogs::Kind::SaveFile ? std::optional<Dialogs::Answer>(QString::fromStdString(path))
                                                     : std::nullopt;
    });
    controller.init();
    // Processed inside the responder's block, so that a request coming from the event loop is
    // still answered.
    QCoreApplication::processEvents();
  }
  // Only the file picker may appear: a successful export shows no further message.
  ASSERT_EQ(asked.size(), 1u);
  // Nothing has been remembered yet, so the picker suggests the default name without a folder.
  EXPECT_EQ(asked[0].text, "calibrations.vkc");
  EXPECT_EQ(SweepCalibrationDataIO::load(path)->knownProbeTrackerPairs().size(), 1u);
  ASSERT_EQ(closed.count(), 1);
  EXPECT_TRUE(closed.at(0).at(0).toBool());
  // The folder and name are kept in the global settings (written through the output gate's
  // writer), not in a file Qt writes itself.
  const std::optional<Properties> remembered = GlobalSettings::block("ExportCalibrationController");
  ASSERT_TRUE(remembered);
  EXPECT_EQ(remembered->param<std::string>("outputName"), "panel-export.vkc");
  EXPECT_FALSE(std::filesystem::exists(settings.qtFolder()));

  // The next dialog starts in the folder and with the name of the last one; cancel closes with false.
  Dialogs::ScopedResponder cancel([&](const Dialogs::Request& request) -> std::optional<Dialogs::Answer> {
    asked.push_back(request);
    return std::nullopt;
  });
  controller.run();
  EXPECT_EQ(asked.back().text.toStdString(), path);
  // The spy keeps counting across both runs, so the cancelled one is the second signal, at index
  // 1.
  ASSERT_EQ(closed.count(), 2);
  EXPECT_FALSE(closed.at(1).at(0).toBool());
}

// The export's file is checked before the export reads or writes anything: a store the session
// loaded, or a FIFO in its place, is refused with the file, the reason and the setting that
// named it, and the earlier file stays as it was.
TEST_F(CalibrationWidgetsTest, ExportPanelRefusesALoadedFileOrAFifoBeforeItExports) {
  auto sweep = makeCalibrationSweep({});
  ExportCalibrationAlgorithm exporter(*sweep);
  ExportCalibrationController controller(exporter);
  const std::string loaded = calibrationTempPath("session.vkc");
  ASSERT_TRUE(SweepCalibrationDataIO::save(loaded, twoEntryStore()));
  const std::string loadedBefore = Velkaron::Test::readTextFile(loaded);
  const std::string fifo = calibrationTempPath("export.fifo");
  // mkfifo fails if the path already exists, so a leftover from an earlier run has to go first.
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // As the workstation keeps the files its session loaded.
  OutputGate session;
  // The second argument is the description that returns in the refusal: "it is " followed by these
  // words, as the first case below expects.
  session.addInput(loaded, "a file this session loaded");
  // The gate stays open until the end of the test, so the loaded file remains registered as an
  // input during both runs.
  session.open(OutputGate::Staging::None);

  const struct {
    std::string target;
    std::string reason;
  } cases[] = {{loaded, "it is a file this session loaded"}, {fifo, "it is a FIFO (named pipe), not a regular file"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::vector<Dialogs::Request> asked;
    Dialogs::ScopedResponder answers([&](const Dialogs::Request& request) -> std::optional<Dialogs::Answer> {
      asked.push_back(request);
      return request.kind == Dialogs::Kind::SaveFile ? std::optional<Dialogs::Answer>(QString::fromStdString(c.target))
                                                     : std::nullopt;
    });
    // A new capture for each case, so the count below covers this run alone.
    Log::Capture log;
    controller.run();
    // The file picker, then the error. Fewer requests would make the access to asked[1] invalid,
    // hence the assertion.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].kind, Dialogs::Kind::Critical);
    EXPECT_TRUE(asked[1].text.contains(
        QString::fromStdString("cannot write '" + c.target + "': " + c.reason + " (named by the setting path)")))
        << asked[1].text.toStdString();
    EXPECT_EQ(log.count(-1, ""), 0u) << "the export did not run";
  }
  EXPECT_EQ(Velkaron::Test::readTextFile(loaded), loadedBefore);
  // Opening a FIFO for writing normally blocks until a reader appears, so the target has to be
  // judged without opening it that way. It must also not have been replaced by a regular file.
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  std::filesystem::remove(fifo);
}

}  // namespace
}  // namespace Velkaron::US
