// Numbers in files and on the command line under a locale that writes a comma before the
// decimals (de_DE.UTF-8, as many clinics' machines are set): every writer gives the same bytes
// as under "C", every reader the same values, and `--set`/`--config` numbers mean the same.
// The programs run with LC_ALL set (the command line is a Qt program: it hands the locale to
// the C library); the writers and readers called here run with the process's C and C++
// locales set to it.
#include "app/datafiles/DataFiles.h"
#include "app/velkaron/InfoCommand.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesXml.h"
#include "sdk/core/Table.h"
#include "sdk/dicom/IOD_Registry.h"
#include "sdk/lib/Mesh.h"
#include "sdk/lib/MeshIO.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TrackingSequenceIO.h"
#include "sdk/lib/VelkaronFile.h"
#include "tests/support/CommandFolderTest.h"
#include "tests/support/CommaLocale.h"
#include "tests/support/TestHelpers.h"
#include "us/dicom/SweepDicomRegistration.h"
#include "us/sweep/SweepVelkaronFilePlugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <filesystem>
#include <functional>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace Velkaron;
using ::testing::HasSubstr;

namespace {

/// Sweeps are read from and written to native and DICOM files, as the plug-in has them, while
/// it lives.
class SweepFiles {
public:
  SweepFiles() : m_dicom(US::SweepDicomRegistration::registerAll()) {
    auto plugin = std::make_unique<US::SweepVelkaronFilePlugin>();
    m_native = plugin.get();
    VelkaronFile::addPlugin(std::move(plugin));
  }
  ~SweepFiles() {
    VelkaronFile::removePlugin(m_native);
    for (const int id : m_dicom)
      Dicom::IOD_Registry::unregister(id);
  }
  SweepFiles(const SweepFiles&) = delete;
  SweepFiles& operator=(const SweepFiles&) = delete;

private:
  std::vector<int> m_dicom;
  const VelkaronFilePlugin* m_native = nullptr;
};

class CommaLocaleRoundTripTest : public Velkaron::Test::CommandFolderTest {
protected:
  CommaLocaleRoundTripTest() : CommandFolderTest("comma_locale") {}

  void SetUp() override {
    CommandFolderTest::SetUp();
    if (!Velkaron::Test::CommaLocale::available())
      VELKARON_SKIP_WITHOUT_DEVICE() << Velkaron::Test::CommaLocale::problem();
  }

  /// `velkaron arguments` under the comma locale or under "C".
  Velkaron::Test::ProcessOutcome runUnder(bool comma, const std::string& arguments) const {
    return Velkaron::Test::runVelkaron(folder, arguments, comma ? Velkaron::Test::CommaLocale::environment() : "LC_ALL=C");
  }

  /// The tracked recording the user imported: `frames` frames of 0.2 mm pixels with poses.
  std::string recording(int frames) const {
    const std::string file = path("recording.mha");
    const Velkaron::Test::ProcessOutcome made = Velkaron::Test::runProcess("'" + Velkaron::Test::buildPath("DEMO_SWEEP_EXECUTABLE") + "' '" + file +
                                                       "' " + std::to_string(frames));
    EXPECT_EQ(made.exitCode, 0) << made.err;
    return file;
  }

  /// What `velkaron info` says of a file, without its first line (the path and size) and the
  /// unique identifiers every DICOM file gets anew.
  std::string described(const std::string& file) const {
    const Velkaron::Test::ProcessOutcome info = runUnder(false, "info '" + file + "'");
    EXPECT_EQ(info.exitCode, 0) << info.err;
    std::istringstream lines(info.out);
    std::string text, line;
    std::getline(lines, line);
    while (std::getline(lines, line))
      if (line.find("Uid = ") == std::string::npos)
        text += line + '\n';
    return text;
  }
};

// The user's case: under German settings the DICOM writer wrote decimal strings with commas
// ("0,2\0,2"), and the file read back as a plain image set of 1 x 1 x 1 (not metric).
TEST_F(CommaLocaleRoundTripTest, ARecordingImportedToDicomStaysTheSweepItWas) {
  const std::string input = recording(40);
  for (const bool comma : {false, true}) {
    const std::string output = path(comma ? "de.dcm" : "c.dcm");
    const Velkaron::Test::ProcessOutcome run =
        runUnder(comma, "run US.FreehandUSFileIo --set location='" + input + "' -o '" + output + "'");
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }
  // The pixel spacing as the file holds it, for every other DICOM reader too.
  const std::string bytes = Velkaron::Test::readTextFile(path("de.dcm"));
  EXPECT_NE(bytes.find("0.2\\0.2"), std::string::npos);
  EXPECT_EQ(bytes.find("0,2\\0,2"), std::string::npos) << "decimal strings with commas";

  const std::string german = described(path("de.dcm"));
  EXPECT_THAT(german, HasSubstr("item 0: Velkaron::US::UltrasoundSweep"));
  EXPECT_THAT(german, HasSubstr("spacing 0.2 x 0.2 x 1 mm"));
  EXPECT_THAT(german, HasSubstr("tracking sequences: 1"));
  EXPECT_THAT(german, HasSubstr("FrameGeometryMetadata"));
  EXPECT_EQ(german, described(path("c.dcm")));
}

// Each command run once under "C" and once under the comma locale, into folders of their own;
// every file it writes must be the same, byte for byte. The folder export's video (Sweep.mkv)
// carries a random segment identifier and is left out.
TEST_F(CommaLocaleRoundTripTest, ProgramsWriteTheSameBytesAsUnderC) {
  const std::string input = recording(6);
  ASSERT_EQ(runUnder(false, "run US.FreehandUSFileIo --set location='" + input + "' -o '" + path("sweep.vkf") + "'")
                .exitCode,
            0);
  Velkaron::Test::writeTextFile(path("compounding.xml"), R"(<?xml version="1.0" encoding="UTF-8"?>
<block name="US.GlSweepCompounding">
  <param name="spacing" type="double" value="0.35"/>
</block>
)");
  const std::string sweep = "'" + path("sweep.vkf") + "' ";
  const struct {
    const char* what;
    std::string arguments;  // OUT stands for the run's own folder
    std::vector<std::string> files;
  } commands[] = {
      {"native file", "run US.FreehandUSFileIo --set location='" + input + "' -o OUT/sweep.vkf", {"sweep.vkf"}},
      {"volume by --set (MetaImage)", "run US.GlSweepCompounding " + sweep + "--set spacing=0.5 -o OUT/volume.mha",
       {"volume.mha"}},
      {"volume by --config (MetaImage)",
       "run US.GlSweepCompounding " + sweep + "--config '" + path("compounding.xml") + "' -o OUT/volume.mha",
       {"volume.mha"}},
      {"mesh (OBJ)", "run US.SweepToMesh " + sweep + "-o OUT/region.obj", {"region.obj"}},
      {"recording folder (CSV tables, tracking files)", "run US.FreehandUSFolderIo " + sweep + "--set location=OUT/folder",
       {"folder/poses.csv", "folder/timestamps.csv", "folder/scan_geometry.txt", "folder/Tracking-Sweep.txt",
        "folder/Tracking1-ProbeToTrackerTransform.txt"}},
      {"calibration store (XML)", "run US.ExportCalibration " + sweep + "--set path=OUT/calibrations.vkc",
       {"calibrations.vkc"}},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command.what);
    std::string written[2];
    for (const bool comma : {false, true}) {
      const fs::path out = folder / (comma ? "de" : "c");
      fs::remove_all(out);
      fs::create_directories(out);
      std::string arguments = command.arguments;
      for (size_t at; (at = arguments.find("OUT/")) != std::string::npos;)
        arguments.replace(at, 3, out.string());
      const Velkaron::Test::ProcessOutcome run = runUnder(comma, arguments);
      ASSERT_EQ(run.exitCode, 0) << arguments << "\n" << run.err;
      for (const std::string& file : command.files) {
        ASSERT_TRUE(fs::exists(out / file)) << file;
        written[comma] += file + ":\n" + Velkaron::Test::readTextFile((out / file).string());
      }
    }
    EXPECT_EQ(written[1], written[0]);
  }
}

// The writers and readers called in this process while its C library and its global C++
// locale are German: the same bytes as under "C", and the same values read back.
TEST_F(CommaLocaleRoundTripTest, WritersAndReadersInAProcessSetToTheLocale) {
  TrackingSequence tracking("probe");
  tracking.setCalibration(Velkaron::Test::translationMatrix(0.5, -25.5, 1e-7));
  // More than a thousand samples: a stream set to the locale would group the count ("1.500").
  for (int i = 0; i < 1500; ++i)
    tracking.add(Velkaron::Test::translationMatrix(0.25 * i, 1.5, -2.75), 0.04 * i, 0.5);
  const Mesh mesh({{0.5, 1.25, -3.75}, {1e-3, 2.5, 0.1}, {-0.2, 0.3, 1234.5}}, {{0, 1, 2}});
  Properties settings("store");
  settings.setParam("spacing", 0.2);
  settings.setParam("pose", Eigen::Matrix4d(Velkaron::Test::translationMatrix(-25.5, 0.5, 1.75)));
  Table table(false, true);
  table.addColumn("time", 0.04);
  table.addColumn("distance", 1234.5);

  const struct {
    const char* what;
    const char* file;
    std::function<void(const std::string&)> write;
    std::function<std::string(const std::string&)> readBack;  // what the file holds, as text
  } formats[] = {
      {"tracking file", "tracking.txt", [&](const std::string& file) { TrackingSequenceIO::save(tracking, file); },
       [](const std::string& file) {
         const auto back = TrackingSequenceIO::loadSequence(file);
         std::ostringstream text;
         text.imbue(std::locale::classic());
         text << back->size() << ' ' << back->timestamp(2) << ' ' << back->calibration() << ' ' << back->rawMatrix(2);
         return text.str();
       }},
      {"OBJ mesh", "mesh.obj", [&](const std::string& file) { MeshIO::writeObj(mesh, file); },
       [](const std::string& file) {
         const auto back = MeshIO::readObj(file);
         std::ostringstream text;
         text.imbue(std::locale::classic());
         for (const Eigen::Vector3d& v : back->vertices())
           text << v.transpose() << '\n';
         return text.str();
       }},
      {"settings (XML)", "settings.xml", [&](const std::string& file) { PropertiesXml::saveFile(settings, file); },
       [](const std::string& file) {
         const auto back = PropertiesXml::loadFile(file);
         std::ostringstream text;
         text.imbue(std::locale::classic());
         text << back->param<double>("spacing", 0.0) << ' ' << back->param<Eigen::Matrix4d>("pose", Eigen::Matrix4d::Zero());
         return text.str();
       }},
      {"table (CSV)", "table.csv", [&](const std::string& file) { table.save(file); }, &Velkaron::Test::readTextFile},
  };
  for (const auto& format : formats) {
    SCOPED_TRACE(format.what);
    const std::string underC = path(std::string("c-") + format.file);
    const std::string underComma = path(std::string("de-") + format.file);
    format.write(underC);
    const std::string readUnderC = format.readBack(underC);
    std::string readUnderComma;
    {
      Velkaron::Test::CommaLocale::Scope german;
      format.write(underComma);
      readUnderComma = format.readBack(underComma);
    }
    EXPECT_EQ(Velkaron::Test::readTextFile(underComma), Velkaron::Test::readTextFile(underC));
    EXPECT_EQ(readUnderComma, readUnderC);
  }
}

// The host's data files (native, DICOM) written and read in a process set to the locale: read
// back, each says the same as the file written under "C".
TEST_F(CommaLocaleRoundTripTest, DataFilesInAProcessSetToTheLocale) {
  const std::string input = recording(4);
  ASSERT_EQ(runUnder(false, "run US.FreehandUSFileIo --set location='" + input + "' -o '" + path("sweep.vkf") + "'")
                .exitCode,
            0);
  const SweepFiles sweepFiles;
  const OwningDataList sweep = App::loadDataFile(path("sweep.vkf"));
  ASSERT_EQ(sweep.size(), 1u);
  const auto describe = [](const OwningDataList& data) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    App::describeData(text, data);
    std::string kept;
    std::istringstream lines(text.str());
    for (std::string line; std::getline(lines, line);)
      if (line.find("Uid = ") == std::string::npos)
        kept += line + '\n';
    return kept;
  };
  for (const char* name : {"out.vkf", "out.dcm"}) {
    SCOPED_TRACE(name);
    App::saveDataFile({sweep[0]}, path(std::string("c-") + name));
    const std::string underC = describe(App::loadDataFile(path(std::string("c-") + name)));
    std::string underComma;
    {
      Velkaron::Test::CommaLocale::Scope german;
      App::saveDataFile({sweep[0]}, path(std::string("de-") + name));
      underComma = describe(App::loadDataFile(path(std::string("de-") + name)));
    }
    EXPECT_EQ(underComma, underC);
  }
}

}  // namespace
