/*
 * Checks where getOpenFilename() starts and what it remembers, with a scripted responder in place
 * of the real dialog. Each request is recorded, so the start folder, passed as the request's text,
 * can be compared after all five calls.
 */
#include "sdk/gui/OpenFileDialog.h"

#include "sdk/core/GlobalSettings.h"
#include "sdk/gui/Dialogs.h"
#include "tests/support/TemporarySettings.h"
#include "tests/support/gui/GuiTest.h"

#include <filesystem>

namespace Velkaron::Testing {
namespace {

using OpenFileDialogTest = GuiTest;

TEST_F(OpenFileDialogTest, StartsInTheLastFolderOfItsIdentifier) {
  Velkaron::Test::TemporarySettings settings;
  QString answer = "/data/calibrations/probe.vkc";
  // The lambda captures answer by reference, so changing the string later changes the reply to the
  // following calls.
  Dialogs::ScopedResponder responder([&](const Dialogs::Request&) { return Dialogs::Answer(answer); });
  EXPECT_EQ(QtHelpers::getOpenFilename(nullptr, "Import/File", "Select", "*.vkc"), answer);
  answer = "";  // cancelled: the folder stays
  EXPECT_EQ(QtHelpers::getOpenFilename(nullptr, "Import/File", "Select", "*.vkc"), "");
  QtHelpers::getOpenFilename(nullptr, "Import/File", "Select", "*.vkc");
  QtHelpers::getOpenFilename(nullptr, "Other", "Select", "*.vkc");
  // A folder given by the caller wins over the remembered one.
  QtHelpers::getOpenFilename(nullptr, "Import/File", "Select", "*.vkc", "/given");
  const auto& requests = responder.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].text, "");
  EXPECT_EQ(requests[1].text, "/data/calibrations");
  EXPECT_EQ(requests[2].text, "/data/calibrations");
  EXPECT_EQ(requests[3].text, "") << "each identifier keeps its own folder";
  EXPECT_EQ(requests[4].text, "/given");
  EXPECT_EQ(requests[0].filter, "*.vkc");
  // Kept in the global settings (written through the output gate's writer), not in a file Qt
  // writes itself.
  ASSERT_TRUE(GlobalSettings::block("Import/File"));
  // Only the folder part of the chosen file is stored, under the dialog's identifier.
  EXPECT_EQ(GlobalSettings::block("Import/File")->param<std::string>("lastFolder"), "/data/calibrations");
  EXPECT_FALSE(std::filesystem::exists(settings.qtFolder()));
}

}  // namespace
}  // namespace Velkaron::Testing
