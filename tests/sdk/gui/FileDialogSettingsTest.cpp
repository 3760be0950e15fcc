/*
 * Runs real Qt file dialogs inside the lifetime of a FileDialogSettings object and checks what
 * becomes of the user's QtProject.conf. The fixture points XDG_CONFIG_HOME at a folder of its own
 * and puts a known file there. Each test creates the settings object before the dialog and lets it
 * go after the dialog, because the user's file is replaced only at that last step. The tests then
 * compare the file's text, the folder's contents and the captured warnings.
 */
#include "sdk/gui/FileDialogSettings.h"

#include "sdk/core/Log.h"
#include "sdk/core/write/OutputGate.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/gui/GuiTest.h"

#include <QFileDialog>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

namespace Velkaron::Testing {
namespace {

namespace fs = std::filesystem;

// Qt's file dialog writes Qt's own settings file ("QtProject.conf") when it closes; here the
// user's configuration folder is a folder of the test's own.
class FileDialogSettingsTest : public GuiTest {
protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart; a folder left under the
    // same id is cleared first.
    m_folder = fs::temp_directory_path() / ("velkaron-file-dialog-test-" + std::to_string(::getpid()));
    fs::remove_all(m_folder);
    fs::create_directories(m_folder);
    if (const char* previous = std::getenv("XDG_CONFIG_HOME"))
      m_previousConfigHome = previous;
    ::setenv("XDG_CONFIG_HOME", m_folder.c_str(), 1);
    Velkaron::Test::writeTextFile(userFile(), kUserFile);
  }
  void TearDown() override {
    if (m_previousConfigHome)
      ::setenv("XDG_CONFIG_HOME", m_previousConfigHome->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
    // QSettings keeps this path for the whole process, so restoring the variable is not enough. It
    // comes after the restore because writableLocation() reads XDG_CONFIG_HOME.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
    fs::remove_all(m_folder);
    GuiTest::TearDown();
  }

  std::string userFile() const { return (m_folder / "QtProject.conf").string(); }

  /// Opens a real file dialog and closes it, as Dialogs does without a responder; `beforeClosing`
  /// runs once the dialog's settings wait in the temporary folder.
  void openAndCloseADialog(const std::function<void()>& beforeClosing = {}) {
    // Declared outside the dialog's block, so it outlives both the dialog and `beforeClosing`, and
    // ends when this function returns.
    const FileDialogSettings settings;
    {
      QFileDialog dialog(nullptr, "Open", QString::fromStdString(m_folder.string()));
      dialog.setOption(QFileDialog::DontUseNativeDialog);
      // Fires once exec() runs its event loop; without it the modal dialog would wait for a user.
      QTimer::singleShot(0, &dialog, &QDialog::reject);
      dialog.exec();
    }
    EXPECT_EQ(Velkaron::Test::readTextFile(userFile()), kUserFile) << "the user's file is written only when the dialog's goes";
    if (beforeClosing)
      beforeClosing();
  }

  static constexpr const char* kUserFile = "[Kept]\nbyTheUser=1\n";
  fs::path m_folder;
  std::optional<std::string> m_previousConfigHome;
};

TEST_F(FileDialogSettingsTest, TheDialogStartsFromTheUsersFileAndItsSettingsReplaceItThroughTheGate) {
  openAndCloseADialog();
  const std::string kept = Velkaron::Test::readTextFile(userFile());
  // The user's key shows that the dialog started from a copy of the file, `lastVisited` that the
  // dialog's own settings came back.
  EXPECT_NE(kept.find("byTheUser=1"), std::string::npos) << kept;
  EXPECT_NE(kept.find("lastVisited="), std::string::npos) << kept;
  for (const auto& entry : fs::directory_iterator(m_folder))
    EXPECT_EQ(entry.path().filename(), "QtProject.conf") << "no temporary is left beside it";
}

// A second workstation changes the user's file while this one's dialog is open: a dialog that
// changed nothing (none opened, or one that left its settings as they were) keeps that change.
TEST_F(FileDialogSettingsTest, ADialogThatChangedNothingKeepsAnotherProgramsChange) {
  const auto openAndClose = [&] {
    QFileDialog dialog(nullptr, "Open", QString::fromStdString(m_folder.string()));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    QTimer::singleShot(0, &dialog, &QDialog::reject);
    dialog.exec();
  };
  {
    // This first round stores what the dialog writes, so that the same dialog later leaves its
    // settings unchanged.
    const FileDialogSettings first;
    openAndClose();
  }
  const std::string byTheDialog = Velkaron::Test::readTextFile(userFile());
  for (const bool withADialog : {false, true}) {
    SCOPED_TRACE(withADialog ? "the same dialog again" : "no dialog");
    const std::string byAnotherProgram = byTheDialog + "[Other]\nchanged=" + std::to_string(withADialog) + "\n";
    {
      const FileDialogSettings settings;
      if (withADialog)
        openAndClose();
      // Written while `settings` still lives: a needless write-back at the end of the block would
      // wipe out this text.
      Velkaron::Test::writeTextFile(userFile(), byAnotherProgram);
    }
    EXPECT_EQ(Velkaron::Test::readTextFile(userFile()), byAnotherProgram);
    Velkaron::Test::writeTextFile(userFile(), byTheDialog);
  }
}

TEST_F(FileDialogSettingsTest, ASettingsFileTheGateRefusesStaysAsItWas) {
  const struct {
    const char* name;
    // The optionals belong to the loop below, so what a case sets up is still in force when the
    // FileDialogSettings ends. A limit of 8 is less than the 19 bytes of kUserFile alone, so that
    // write cannot finish.
    std::function<void(std::optional<OutputGate>&, std::optional<Velkaron::Test::FileSizeLimit>&)> prepare;
    const char* reason;
  } cases[] = {
    {"a file the session loaded",
     [&](std::optional<OutputGate>& session, std::optional<Velkaron::Test::FileSizeLimit>&) {
       session.emplace();
       session->addInput(userFile(), "a file this session loaded");
       session->open(OutputGate::Staging::None);
     },
     "it is a file this session loaded"},
    {"read-only", [&](auto&, auto&) { fs::permissions(userFile(), fs::perms::owner_read); }, "it is read-only"},
    {"the write fails part-way", [&](auto&, std::optional<Velkaron::Test::FileSizeLimit>& limit) { limit.emplace(8); },
     "File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<OutputGate> session;
    std::optional<Velkaron::Test::FileSizeLimit> limit;
    Log::Capture log;
    openAndCloseADialog([&] { c.prepare(session, limit); });
    limit.reset();
    session.reset();
    EXPECT_EQ(Velkaron::Test::readTextFile(userFile()), kUserFile);
    EXPECT_EQ(log.count(Log::Warning, "FileDialogSettings", c.reason), 1u);
    for (const auto& entry : fs::directory_iterator(m_folder))
      EXPECT_EQ(entry.path().filename(), "QtProject.conf") << "no temporary is left beside it";
    // Gives back the write permission that the read-only case took away, which the next case
    // needs.
    fs::permissions(userFile(), fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(FileDialogSettingsTest, ALinkStaysALinkAndAFifoIsNeitherReadNorReplaced) {
  const std::string named = (m_folder / "named.conf").string();
  Velkaron::Test::writeTextFile(named, kUserFile);
  fs::remove(userFile());
  fs::create_symlink(named, userFile());
  openAndCloseADialog();
  EXPECT_TRUE(fs::is_symlink(userFile()));
  // The settings arrive in the link's target; a plain rename onto the link would have replaced the
  // link itself.
  EXPECT_NE(Velkaron::Test::readTextFile(named).find("lastVisited="), std::string::npos);

  fs::remove(userFile());
  ASSERT_EQ(::mkfifo(userFile().c_str(), 0600), 0);
  Log::Capture log;
  {
    // openAndCloseADialog() cannot serve here: it reads the user's file, and opening a FIFO that
    // has no writer blocks.
    const FileDialogSettings settings;
    QFileDialog dialog(nullptr, "Open", QString::fromStdString(m_folder.string()));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    QTimer::singleShot(0, &dialog, &QDialog::reject);
    dialog.exec();
  }
  EXPECT_TRUE(fs::is_fifo(userFile()));
  EXPECT_GE(log.count(Log::Warning, "FileDialogSettings", "FIFO"), 1u);
}

}  // namespace
}  // namespace Velkaron::Testing
