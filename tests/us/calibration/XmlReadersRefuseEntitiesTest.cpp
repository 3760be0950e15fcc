// Every reader of property XML (a property file, the settings, a calibration store opened to
// be updated or read) refuses a DOCTYPE and an entity reference, naming the line: the parser
// expands no entity and would keep "&f;" as literal text.
#include "sdk/core/GlobalSettings.h"
#include "sdk/core/Log.h"
#include "sdk/core/PropertiesXml.h"
#include "tests/support/TemporarySettings.h"
#include "tests/support/TestHelpers.h"
#include "us/calibration/CalibrationFile.h"
#include "us/calibration/SweepCalibrationDataIO.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace Velkaron::US {
namespace {

using ::testing::HasSubstr;

/// What a reader said of the file: its error, or "read" when it took the file.
std::string whatReaderSays(const std::function<void()>& read) {
  try {
    read();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "read";
}

/// Everything logged while `read` ran, one entry to a line, or "read" when nothing was.
std::string whatReaderLogs(const std::function<void()>& read) {
  Log::Capture capture;
  read();
  std::string logged;
  for (const Log::Entry& entry : capture.entries())
    logged += entry.message + "\n";
  return logged.empty() ? "read" : logged;
}

TEST(XmlReaders, RefuseADoctypeAndAnEntityReferenceNamingTheLine) {
  Velkaron::Test::TemporarySettings settings;
  const struct {
    const char* file;
    const char* text;
    const char* expected;
  } files[] = {
    {"doctype.xml",
     "<?xml version=\"1.0\"?>\n<!DOCTYPE block [<!ENTITY f \"stats.csv\">]>\n<block name=\"\">\n"
     "  <param name=\"resultFilename\" value=\"&f;\"/>\n</block>\n",
     "line 2: a DOCTYPE is not read (entities are not expanded); remove it"},
    {"reference.xml", "<block name=\"\">\n  <block name=\"Calibration\">\n    <param name=\"probe\" value=\"&f;\"/>\n"
                      "  </block>\n</block>\n",
     "line 3: the entity reference '&f;' is not read"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.file);
    const std::string path = settings.folder() + "/" + f.file;
    Velkaron::Test::writeTextFile(path, f.text);
    const struct {
      const char* reader;
      std::string said;
    } readers[] = {
      {"property file", whatReaderSays([&] { PropertiesXml::loadFile(path); })},
      {"settings", whatReaderLogs([&] {
         GlobalSettings::setFilePath(path);
         GlobalSettings::block("Calibration");
       })},
      {"calibration store to update", whatReaderSays([&] { CalibrationFile store(path); })},
      {"calibration store to read", whatReaderLogs([&] { SweepCalibrationDataIO::load(path); })},
    };
    for (const auto& r : readers) {
      EXPECT_THAT(r.said, HasSubstr(f.expected)) << r.reader;
      EXPECT_THAT(r.said, HasSubstr(path)) << r.reader;
    }
  }
}

}  // namespace
}  // namespace Velkaron::US
