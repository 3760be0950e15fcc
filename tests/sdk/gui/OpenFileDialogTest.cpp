#include "sdk/gui/OpenFileDialog.h"

#include "sdk/gui/Dialogs.h"
#include "tests/support/TemporarySettings.h"
#include "tests/support/gui/GuiTest.h"

namespace Velkaron::Testing {
namespace {

using OpenFileDialogTest = GuiTest;

TEST_F(OpenFileDialogTest, StartsInTheLastFolderOfItsIdentifier) {
  Velkaron::Test::TemporarySettings settings;
  QString answer = "/data/calibrations/probe.vkc";
  Dialogs::ScopedResponder responder([&](const Dialogs::Request&) { return Dialogs::Answer(answer); });
  EXPECT_EQ(QtHelpers::getOpenFilename(nullptr, "Import/File", "Select", "*.vkc"), answer);
  answer = "";  // cancelled: the folder stays
  EXPECT_EQ(QtHelpers::getOpenFilename(nullptr, "Import/File", "Select", "*.vkc"), "");
  QtHelpers::getOpenFilename(nullptr, "Import/File", "Select", "*.vkc");
  QtHelpers::getOpenFilename(nullptr, "Other", "Select", "*.vkc");
  QtHelpers::getOpenFilename(nullptr, "Import/File", "Select", "*.vkc", "/given");
  const auto& requests = responder.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].text, "");
  EXPECT_EQ(requests[1].text, "/data/calibrations");
  EXPECT_EQ(requests[2].text, "/data/calibrations");
  EXPECT_EQ(requests[3].text, "") << "each identifier keeps its own folder";
  EXPECT_EQ(requests[4].text, "/given");
  EXPECT_EQ(requests[0].filter, "*.vkc");
}

}  // namespace
}  // namespace Velkaron::Testing
