#include "tests/support/FileSizeLimit.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TemporarySettings.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/gui/GuiTest.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QProcess>

#include <sys/stat.h>
#include <unistd.h>

namespace Velkaron::Testing {
namespace {

/// The workstation binary on the plug-in, as scripts/screenshot runs it (offscreen here).
class WorkstationCommandTest : public GuiTest {
protected:
  struct Run {
    int exitCode = -1;
    QString errors;
    QString output;
  };

  // The build's programs, named by the environment CTest sets.
  static QString workstation() { return QString::fromStdString(Velkaron::Test::buildPath("WORKSTATION_EXECUTABLE")); }
  static QString demoSweep() { return QString::fromStdString(Velkaron::Test::buildPath("DEMO_SWEEP_EXECUTABLE")); }
  static QString screenshot() { return QString::fromStdString(Velkaron::Test::buildPath("SCREENSHOT_EXECUTABLE")); }

  static Run run(const QString& program, const QStringList& arguments,
                 const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    Run result;
    if (!process.waitForFinished(120000)) {
      process.kill();
      process.waitForFinished();
      return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.errors = QString::fromUtf8(process.readAllStandardError());
    result.output = QString::fromUtf8(process.readAllStandardOutput());
    return result;
  }

  QString file(const char* name) const { return QString::fromStdString(settings.folder() + "/" + name); }

  Velkaron::Test::TemporarySettings settings;
};

TEST_F(WorkstationCommandTest, ScreenshotShowsTheSweepAndThePanel) {
  ASSERT_EQ(run(demoSweep(), {file("sweep.vkf"), "4"}).exitCode, 0);
  const Run shot = run(workstation(), {file("sweep.vkf"), "--algorithm", "Base.TrackedSharedImageSetProperties",
                                                "--size", "1000x700", "--screenshot", file("shot.png")});
  ASSERT_EQ(shot.exitCode, 0) << shot.errors.toStdString();
  const QImage image(file("shot.png"));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.width(), 1000);  // the height grows to what the panel needs at least
  // Somewhere in the picture the sweep's bright structures show (the demo sweep has values of
  // 150 and more only inside them).
  int bright = 0;
  for (int y = 0; y < image.height(); y += 2)
    for (int x = 0; x < image.width(); x += 2) {
      const QColor c = image.pixelColor(x, y);
      bright += c.red() > 140 && c.red() == c.green() && c.green() == c.blue() && c.red() < 250;
    }
  EXPECT_GT(bright, 100);
}

TEST_F(WorkstationCommandTest, CompoundingPanelOpensOnTheDemoSweep) {
  ASSERT_EQ(run(demoSweep(), {file("sweep.vkf"), "4"}).exitCode, 0);
  const Run shot = run(workstation(), {file("sweep.vkf"), "--algorithm", "US.GlSweepCompounding", "--size",
                                                "1000x700", "--screenshot", file("compounding.png")});
  ASSERT_EQ(shot.exitCode, 0) << shot.errors.toStdString();
  EXPECT_FALSE(QImage(file("compounding.png")).isNull());
}

// A registration takes a sweep and a CT: the panel opens on the items of every file, in the
// order given, as `velkaron run ID FILE...` takes them.
TEST_F(WorkstationCommandTest, APanelOpensOnEveryFileGiven) {
  ASSERT_EQ(run(demoSweep(), {file("demo.vkf"), "6", "--ct"}).exitCode, 0);
  const Run shot = run(workstation(), {file("demo.vkf"), file("demo-ct.mha"), "--algorithm",
                                       "US.UltrasoundRegistration", "--screenshot", file("registration.png")});
  ASSERT_EQ(shot.exitCode, 0) << shot.errors.toStdString();
  EXPECT_FALSE(QImage(file("registration.png")).isNull());
}

// The registration demo of the user's guide (80 frames) as the workstation and its pictures show
// it. The slice-to-volume panel renders a simulation of the sweep's focus frame as it opens, before
// any view of the window has drawn. The screenshot tool's fused pictures are of the demo's own
// files, and the figure docs/workstation.md quotes from its run is the one it prints.
TEST_F(WorkstationCommandTest, TheRegistrationDemoShowsAsTheUsersGuideSaysIt) {
  ASSERT_EQ(run(demoSweep(), {file("demo.vkf"), "80", "--ct"}).exitCode, 0);
  const Run panel = run(workstation(), {file("demo-moved.vkf"), file("demo-ct.mha"), "--algorithm",
                                        "US.SliceToVolumeRegistration", "--screenshot", file("slices.png")});
  EXPECT_EQ(panel.exitCode, 0) << panel.errors.toStdString();
  EXPECT_FALSE(QImage(file("slices.png")).isNull());

  const Run fused = run(screenshot(), {"--fused-after", file("demo.vkf"), file("fused.png")});
  ASSERT_EQ(fused.exitCode, 0) << fused.errors.toStdString();
  EXPECT_FALSE(QImage(file("fused.png")).isNull());
  const QRegularExpression printed("frames lie 8\\.06 mm .* and 4\\.72 degrees .* before Compute, ([0-9.]+) mm and "
                                   "([0-9.]+) degrees after it");
  const QRegularExpressionMatch run = printed.match(fused.output);
  ASSERT_TRUE(run.hasMatch()) << fused.output.toStdString();
  QFile guide(QString::fromStdString(Velkaron::Test::buildPath("DOCS_FOLDER")) + "/workstation.md");
  ASSERT_TRUE(guide.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(guide.readAll()).simplified();
  const QRegularExpressionMatch quoted =
    QRegularExpression("frames then lie ([0-9.]+) mm and ([0-9.]+) degrees from the truth").match(text);
  ASSERT_TRUE(quoted.hasMatch());
  EXPECT_EQ(quoted.captured(1), run.captured(1));
  EXPECT_EQ(quoted.captured(2), run.captured(2));
}

// A file that cannot be read is reported and the window still opens; a panel that cannot open
// ends the program at once with the reason (no picture is taken of a window without it).
TEST_F(WorkstationCommandTest, ProblemsAreReportedOnTheTerminalWithoutBlocking) {
  ASSERT_EQ(run(demoSweep(), {file("demo.vkf"), "4", "--ct"}).exitCode, 0);
  struct Case {
    QStringList arguments;
    const char* reason;
    bool pictureTaken;
  };
  const Case cases[] = {
      {{file("missing.vkf")}, "missing.vkf", true},
      {{file("demo-ct.mha"), "--algorithm", "US.UltrasoundRegistration"},
       "US.UltrasoundRegistration does not accept 'demo-ct' [", false},
      {{file("missing.vkf"), "--algorithm", "US.UltrasoundRegistration"}, "does not accept no data", false},
      {{file("demo.vkf"), "--algorithm", "US.NoSuchAlgorithm"}, "There is no algorithm US.NoSuchAlgorithm.", false},
      {{file("demo.vkf"), "--algorithm", "US.GlSweepCompunding"},
       "There is no algorithm US.GlSweepCompunding (did you mean US.GlSweepCompounding?).", false},
      {{file("demo-ct.mha"), "--data-controller", "No Such Panel"}, "There is no panel No Such Panel.", false},
      {{file("demo-ct.mha"), "--data-controller", "Sweep Dispaly"},
       "There is no panel Sweep Dispaly (did you mean Sweep Display?).", false},
      {{file("demo-ct.mha"), "--data-controller", "Sweep Display"}, "No panel Sweep Display takes 'demo-ct'", false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.join(' ').toStdString());
    const QString picture = file("problem") + QString::number(i++) + ".png";
    const Run bad = run(workstation(), c.arguments + QStringList{"--screenshot", picture});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_TRUE(bad.errors.contains(c.reason)) << bad.errors.toStdString();
    EXPECT_EQ(!QImage(picture).isNull(), c.pictureTaken);
  }

  EXPECT_EQ(run(workstation(), {"--size", "12x12"}).exitCode, 2);
  EXPECT_EQ(run(workstation(), {"--bogus"}).exitCode, 2);
  // The screenshot tool answers a mistyped variant as the other programs do, before any work.
  const Run mistyped = run(screenshot(), {"--fused-aftr", file("demo.vkf"), file("mistyped.png")});
  EXPECT_EQ(mistyped.exitCode, 2);
  EXPECT_TRUE(mistyped.errors.startsWith("velkaron-screenshot: unknown option --fused-aftr (did you mean "
                                         "--fused-after?)\n"))
      << mistyped.errors.toStdString();
  EXPECT_TRUE(QImage(file("mistyped.png")).isNull());
}

// Both programs check their picture before any work: a FIFO in its place, on which they blocked
// for ever once the window was drawn, is refused before the files are read, and so is a picture
// onto a file they read (here through a hard link), before a later step fails. A write that
// fails (a full disk: the file-size limit) names the file and the system's reason and keeps the
// earlier picture byte for byte, with no temporary beside it.
TEST_F(WorkstationCommandTest, PicturesAreCheckedFirstAndKeptWhenTheirWriteFails) {
  ASSERT_EQ(run(demoSweep(), {file("sweep.vkf"), "4"}).exitCode, 0);
  ASSERT_EQ(::mkfifo(file("fifo.png").toLocal8Bit().constData(), 0600), 0);
  ASSERT_EQ(::link(file("sweep.vkf").toLocal8Bit().constData(), file("sweep-link.png").toLocal8Bit().constData()), 0);
  const std::string sweepBefore = Velkaron::Test::readTextFile(file("sweep.vkf").toStdString());
  const QString earlier = "an earlier picture";
  struct Program {
    QString path;
    QStringList dataThen;  // the arguments before the picture
    QStringList missingThen;
    QStringList sweepThenFailing;  // reads the sweep, then a later step fails
    const char* laterFailure;
    const char* namedBy;
  };
  const Program programs[] = {
      {workstation(), {file("sweep.vkf"), "--screenshot"}, {file("missing.vkf"), "--screenshot"},
       {file("sweep.vkf"), file("missing.vkf"), "--screenshot"}, "missing.vkf", "--screenshot"},
      {screenshot(), {file("sweep.vkf")}, {file("missing.vkf")}, {"--acoustic", file("sweep.vkf")},
       "holds no label map", "its picture argument"},
  };
  for (const Program& program : programs) {
    SCOPED_TRACE(program.path.toStdString());
    const Run refused = run(program.path, program.missingThen + QStringList{file("fifo.png")});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.errors.contains("cannot write '" + file("fifo.png") + "': it is a FIFO (named pipe)"))
        << refused.errors.toStdString();
    EXPECT_FALSE(refused.errors.contains("missing.vkf")) << "refused before the files are read";

    const Run ontoInput = run(program.path, program.sweepThenFailing + QStringList{file("sweep-link.png")});
    EXPECT_EQ(ontoInput.exitCode, 1);
    EXPECT_TRUE(ontoInput.errors.contains("cannot write '" + file("sweep-link.png") +
                                          "': it is a file this program reads (named by " + program.namedBy + ")"))
        << ontoInput.errors.toStdString();
    EXPECT_FALSE(ontoInput.errors.contains(program.laterFailure)) << "refused before any work";
    EXPECT_EQ(Velkaron::Test::readTextFile(file("sweep.vkf").toStdString()), sweepBefore);

    Velkaron::Test::writeTextFile(file("shot.png").toStdString(), earlier.toStdString());
    QStringList arguments;
    for (const QString& argument : program.dataThen + QStringList{file("shot.png")})
      arguments << "'" + argument + "'";
    const Velkaron::Test::ProcessOutcome full = Velkaron::Test::runProcess(
        Velkaron::Test::kShellFileSizeLimit + ("'" + program.path + "' " + arguments.join(' ')).toStdString());
    EXPECT_EQ(full.exitCode, 1);
    EXPECT_NE(full.err.find("cannot write '" + file("shot.png").toStdString() + "': writing failed (File too large)"),
              std::string::npos)
        << full.err;
    EXPECT_EQ(Velkaron::Test::readTextFile(file("shot.png").toStdString()), earlier.toStdString());
    EXPECT_EQ(QDir(QString::fromStdString(settings.folder())).entryList({"shot.png*"}, QDir::Files),
              QStringList{"shot.png"});
  }
}

// Without a display Qt aborts the process with a message about platform plug-ins. The
// workstation answers --help and wrong arguments before it needs one, and otherwise says in
// one line how to get one; Qt's own -platform option still chooses one.
TEST_F(WorkstationCommandTest, StartsWithoutADisplayOnlyWhereItNeedsNone) {
  QProcessEnvironment headless = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    headless.remove(name);
  struct Case {
    QStringList arguments;
    int exitCode;
    const char* output;  // expected in standard output
    const char* errors;  // expected in standard error
  };
  const Case cases[] = {
      {{"--help"}, 0, "usage: velkaron-workstation", ""},
      {{"--bogus"}, 2, "", "unknown option --bogus"},
      {{file("sweep.vkf")}, 3, "", "QT_QPA_PLATFORM=offscreen"},
      {{"-platform", "offscreen", "--screenshot", file("headless.png")}, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.join(' ').toStdString());
    const Run result = run(workstation(), c.arguments, headless);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.errors.toStdString();
    EXPECT_TRUE(result.output.contains(c.output)) << result.output.toStdString();
    EXPECT_TRUE(result.errors.contains(c.errors)) << result.errors.toStdString();
    if (c.exitCode == 3) {
      EXPECT_TRUE(result.errors.contains("Xvfb")) << result.errors.toStdString();
      EXPECT_EQ(result.errors.count('\n'), 1) << result.errors.toStdString();
    }
  }
  EXPECT_FALSE(QImage(file("headless.png")).isNull());
}

// Started without XDG_RUNTIME_DIR (a container, a service), the windowed hosts make a private
// runtime folder of their own, so Qt warns of nothing at the start, and remove it as they end.
TEST_F(WorkstationCommandTest, StartsWithoutARuntimeFolderWarningOfNone) {
  ASSERT_EQ(run(demoSweep(), {file("sweep.vkf"), "2"}).exitCode, 0);
  QDir temporary(QString::fromStdString(settings.folder()));
  ASSERT_TRUE(temporary.mkdir("tmp"));
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.remove("XDG_RUNTIME_DIR");
  environment.insert("TMPDIR", temporary.filePath("tmp"));
  const Run shot = run(workstation(), {file("sweep.vkf"), "--screenshot", file("shot.png")}, environment);
  EXPECT_EQ(shot.exitCode, 0) << shot.errors.toStdString();
  EXPECT_FALSE(shot.errors.contains("XDG_RUNTIME_DIR")) << shot.errors.toStdString();
  EXPECT_TRUE(QDir(temporary.filePath("tmp")).isEmpty());
  EXPECT_FALSE(QImage(file("shot.png")).isNull());
}

// The screenshot tool answers --help as the workstation does: no display, usage on standard
// output, nothing written.
TEST_F(WorkstationCommandTest, ScreenshotToolAnswersHelpWithoutADisplay) {
  QProcessEnvironment headless = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    headless.remove(name);
  for (const QStringList& arguments : {QStringList{"--help"}, QStringList{"-h"}, QStringList{"--fused-after", "--help"}}) {
    SCOPED_TRACE(arguments.join(' ').toStdString());
    const Run help = run(screenshot(), arguments, headless);
    EXPECT_EQ(help.exitCode, 0) << help.errors.toStdString();
    EXPECT_TRUE(help.output.startsWith("usage: velkaron-screenshot")) << help.output.toStdString();
    EXPECT_TRUE(help.output.contains("--fused-after")) << help.output.toStdString();
    EXPECT_TRUE(help.errors.isEmpty()) << help.errors.toStdString();
  }
  EXPECT_TRUE(QDir(QString::fromStdString(settings.folder())).entryList(QDir::Files).filter(".png").isEmpty());
}

}  // namespace
}  // namespace Velkaron::Testing
