#include "tests/support/TemporarySettings.h"
#include "tests/support/gui/GuiTest.h"

#include <QImage>
#include <QProcess>

namespace Velkaron::Testing {
namespace {

/// The workstation binary on the plug-in, as scripts/screenshot runs it (offscreen here).
class WorkstationCommandTest : public GuiTest {
protected:
  struct Run {
    int exitCode = -1;
    QString errors;
  };

  static Run run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    Run result;
    if (!process.waitForFinished(120000)) {
      process.kill();
      process.waitForFinished();
      return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.errors = QString::fromUtf8(process.readAllStandardError());
    return result;
  }

  QString file(const char* name) const { return QString::fromStdString(settings.folder() + "/" + name); }

  Velkaron::Test::TemporarySettings settings;
};

TEST_F(WorkstationCommandTest, ScreenshotShowsTheSweepAndThePanel) {
  ASSERT_EQ(run(DEMO_SWEEP_EXECUTABLE, {file("sweep.vkf"), "4"}).exitCode, 0);
  const Run shot = run(WORKSTATION_EXECUTABLE, {file("sweep.vkf"), "--algorithm", "Base.TrackedSharedImageSetProperties",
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

TEST_F(WorkstationCommandTest, ProblemsAreReportedOnTheTerminalWithoutBlocking) {
  const Run bad = run(WORKSTATION_EXECUTABLE, {file("missing.vkf"), "--algorithm", "US.NoSuchAlgorithm", "--screenshot",
                                               file("empty.png")});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_TRUE(bad.errors.contains("missing.vkf")) << bad.errors.toStdString();
  EXPECT_TRUE(bad.errors.contains("US.NoSuchAlgorithm")) << bad.errors.toStdString();
  EXPECT_FALSE(QImage(file("empty.png")).isNull());

  EXPECT_EQ(run(WORKSTATION_EXECUTABLE, {"--size", "12x12"}).exitCode, 2);
  EXPECT_EQ(run(WORKSTATION_EXECUTABLE, {"--bogus"}).exitCode, 2);
}

}  // namespace
}  // namespace Velkaron::Testing
