#include "sdk/core/Log.h"
#include "sdk/dicom/Extension.h"
#include "sdk/dicom/IOD_Registry.h"
#include "tests/support/TemporarySettings.h"
#include "us/dicom/SweepDicomRegistration.h"
#include "us/plugin/USPlugin.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>

namespace Velkaron::US {
namespace {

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

    // A second registration of the writer is refused by name; the plug-in's stays.
    Log::Capture capture;
    const std::vector<int> again = SweepDicomRegistration::registerAll();
    EXPECT_EQ(again.size(), 5u);  // everything but the writer
    EXPECT_EQ(capture.count(Log::Warning, "DICOM", "There is already a writer with that name: "
                                                   "Enhanced Multi-Frame UltrasoundSweep"),
              1u);
    for (int id : again)
      Dicom::IOD_Registry::unregister(id);
    EXPECT_TRUE(hasSweepWriter());
  }
  // The creators are code of the plug-in's library: gone with the plug-in.
  EXPECT_FALSE(hasSweepWriter());
  EXPECT_TRUE(Dicom::IOD_Registry::createExtensions().empty());
}

}  // namespace
}  // namespace Velkaron::US
