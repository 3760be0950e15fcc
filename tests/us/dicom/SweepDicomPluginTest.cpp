#include "sdk/core/Log.h"
#include "sdk/dicom/Extension.h"
#include "sdk/dicom/IOD_Registry.h"
#include "sdk/lib/SettingsDialog.h"
#include "tests/support/TemporarySettings.h"
#include "us/dicom/SweepDicomRegistration.h"
#include "us/plugin/USPlugin.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>

namespace Velkaron::US {
namespace {

/// The options of the scan-line volume handler on the settings dialog's "DICOM" page, or null.
const Properties* scanlineHandlerOptions() {
  const Properties* page = SettingsDialog::m_customSettingsSchema.subProperties("DICOM");
  return page ? page->subProperties("Ultrasound GE Vivid 3D") : nullptr;
}

bool hasSweepWriter() {
  const std::vector<std::string> names = Dicom::IOD_Registry::writerNames();
  return std::count(names.begin(), names.end(), "Enhanced Multi-Frame UltrasoundSweep") == 1;
}

TEST(SweepDicomPluginTest, ThePluginRegistersTheSweepSupportForItsLifetime) {
  QCoreApplication::setOrganizationName("VelkaronTest");
  QCoreApplication::setApplicationName("SweepDicomPluginTest");
  Velkaron::Test::TemporarySettings settings;
  ASSERT_FALSE(hasSweepWriter());
  {
    USPlugin plugin;
    ASSERT_EQ(plugin.init(), 0);
    EXPECT_TRUE(hasSweepWriter());
    const Properties* options = scanlineHandlerOptions();
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(options->paramNames(), (std::vector<std::string>{"loadScreencapture", "loadScanlines", "loadCartesian"}));
    EXPECT_EQ(options->paramAttribute("loadCartesian", "label"), "Load Cartesian");

    // A second registration of the writer is refused by name; the plug-in's stays.
    Log::Capture capture;
    const std::vector<int> again = SweepDicomRegistration::registerAll();
    EXPECT_EQ(again.size(), 7u);  // everything but the writer
    EXPECT_EQ(capture.count(Log::Warning, "DICOM", "There is already a writer with that name: "
                                                   "Enhanced Multi-Frame UltrasoundSweep"),
              1u);
    for (int id : again)
      Dicom::IOD_Registry::unregister(id);
    EXPECT_TRUE(hasSweepWriter());
    EXPECT_NE(scanlineHandlerOptions(), nullptr) << "the plug-in's registration of the handler stays";
  }
  // The creators are code of the plug-in's library: gone with the plug-in.
  EXPECT_FALSE(hasSweepWriter());
  EXPECT_TRUE(Dicom::IOD_Registry::createExtensions().empty());
  EXPECT_EQ(scanlineHandlerOptions(), nullptr);
}

}  // namespace
}  // namespace Velkaron::US
