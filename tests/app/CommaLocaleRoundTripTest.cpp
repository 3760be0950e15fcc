// Numbers and names in files and on the command line under locales that write a comma before
// the decimals (de_DE.UTF-8, as many clinics' machines are set, and tr_TR.UTF-8, whose letter
// case differs from the C locale's): every writer gives the same bytes as under "C", every
// reader the same values, `--set`/`--config` numbers mean the same, and names, keys and file
// names compare the same. The programs run with LC_ALL set (the command line is a Qt program: it
// hands the locale to the C library); the writers and readers called here run with the
// process's C and C++ locales set to it.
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
using ::testing::Not;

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
    if (!Velkaron::Test::CommaLocale::allAvailable())
      VELKARON_SKIP_WITHOUT_DEVICE() << Velkaron::Test::CommaLocale::problemOfAll();
  }

  /// `velkaron arguments` under the locale `name`, or under "C" when it is null.
  Velkaron::Test::ProcessOutcome runUnder(const char* name, const std::string& arguments) const {
    return Velkaron::Test::runVelkaron(folder, arguments,
                                       name ? Velkaron::Test::CommaLocale::environment(name) : "LC_ALL=C");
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
    const Velkaron::Test::ProcessOutcome info = runUnder(nullptr, "info '" + file + "'");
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
  const auto imported = [&](const char* locale) {
    const std::string output = path(std::string(locale ? locale : "C") + ".dcm");
    const Velkaron::Test::ProcessOutcome run =
        runUnder(locale, "run US.FreehandUSFileIo --set location='" + input + "' -o '" + output + "'");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return output;
  };
  const std::string underC = described(imported(nullptr));
  for (const char* locale : Velkaron::Test::CommaLocale::kAll) {
    SCOPED_TRACE(locale);
    const std::string output = imported(locale);
    // The pixel spacing as the file holds it, for every other DICOM reader too.
    const std::string bytes = Velkaron::Test::readTextFile(output);
    EXPECT_NE(bytes.find("0.2\\0.2"), std::string::npos);
    EXPECT_EQ(bytes.find("0,2\\0,2"), std::string::npos) << "decimal strings with commas";

    const std::string described = this->described(output);
    EXPECT_THAT(described, HasSubstr("item 0: Velkaron::US::UltrasoundSweep"));
    EXPECT_THAT(described, HasSubstr("spacing 0.2 x 0.2 x 1 mm"));
    EXPECT_THAT(described, HasSubstr("tracking sequences: 1"));
    EXPECT_THAT(described, HasSubstr("FrameGeometryMetadata"));
    EXPECT_EQ(described, underC);
  }
}

// Each command run under "C" and under each comma locale, into folders of their own;
// every file it writes must be the same, byte for byte. The folder export's video (Sweep.mkv)
// carries a random segment identifier and is left out.
TEST_F(CommaLocaleRoundTripTest, ProgramsWriteTheSameBytesAsUnderC) {
  const std::string input = recording(6);
  ASSERT_EQ(runUnder(nullptr, "run US.FreehandUSFileIo --set location='" + input + "' -o '" + path("sweep.vkf") + "'")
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
  const auto written = [&](const auto& command, const char* locale) {
    const fs::path out = folder / (locale ? locale : "C");
    fs::remove_all(out);
    fs::create_directories(out);
    std::string arguments = command.arguments;
    for (size_t at; (at = arguments.find("OUT/")) != std::string::npos;)
      arguments.replace(at, 3, out.string());
    const Velkaron::Test::ProcessOutcome run = runUnder(locale, arguments);
    EXPECT_EQ(run.exitCode, 0) << arguments << "\n" << run.err;
    std::string files;
    for (const std::string& file : command.files) {
      EXPECT_TRUE(fs::exists(out / file)) << file;
      files += file + ":\n" + Velkaron::Test::readTextFile((out / file).string());
    }
    return files;
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command.what);
    const std::string underC = written(command, nullptr);
    for (const char* locale : Velkaron::Test::CommaLocale::kAll)
      EXPECT_EQ(written(command, locale), underC) << locale;
  }
}

// Names compared under tr_TR, where the C library's tolower('I') is 'I': a recording folder
// whose tables are named in capitals, a choice given by its name in capitals, a modality and a
// MetaImage list of data files are taken as under "C" (under tr_TR the folder imported without
// poses, and the others were refused).
TEST_F(CommaLocaleRoundTripTest, NamesCompareUnderTurkishAsUnderC) {
  const char* turkish = Velkaron::Test::CommaLocale::kTurkish;
  const std::string input = recording(6);
  const std::string sweep = "'" + path("sweep.vkf") + "'";
  const std::string recordingFolder = "'" + path("recording") + "'";
  Velkaron::Test::ProcessOutcome made = runUnder(nullptr, "run US.FreehandUSFileIo --set location='" + input + "' -o " + sweep);
  ASSERT_EQ(made.exitCode, 0) << made.err;
  made = runUnder(nullptr, "run US.FreehandUSFolderIo " + sweep + " --set location=" + recordingFolder);
  ASSERT_EQ(made.exitCode, 0) << made.err;
  fs::rename(folder / "recording/timestamps.csv", folder / "recording/TIMESTAMPS.CSV");
  fs::rename(folder / "recording/poses.csv", folder / "recording/POSES.CSV");
  for (const char* locale : {static_cast<const char*>(nullptr), turkish}) {
    const std::string output = path(std::string(locale ? "tr" : "c") + "-import.vkf");
    const Velkaron::Test::ProcessOutcome run =
        runUnder(locale, "run US.FreehandUSFolderIo --set location=" + recordingFolder + " -o '" + output + "'");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(run.err, Not(HasSubstr("Could not find timestamps"))) << (locale ? locale : "C");
  }
  EXPECT_EQ(Velkaron::Test::readTextFile(path("tr-import.vkf")), Velkaron::Test::readTextFile(path("c-import.vkf")));
  // The export's frame times and poses came back (without its times the frames are 1 s apart).
  const std::string imported = described(path("c-import.vkf"));
  EXPECT_THAT(imported, HasSubstr("timestamps: 0 to 0.2\n"));
  EXPECT_THAT(imported, HasSubstr("6 samples, times 0 to 0.2"));

  // A small volume stating no modality, and one whose slices a list names in lower case.
  const std::string header = "ObjectType = Image\nNDims = 3\nDimSize = 2 2 2\nElementType = MET_UCHAR\n";
  Velkaron::Test::writeTextFile(path("volume.mha"), header + "ElementDataFile = LOCAL\n" + std::string(8, '\x07'));
  Velkaron::Test::writeTextFile(path("s0.raw"), std::string(4, '\x01'));
  Velkaron::Test::writeTextFile(path("s1.raw"), std::string(4, '\x02'));
  Velkaron::Test::writeTextFile(path("listed.mhd"), header + "ElementDataFile = list\ns0.raw\ns1.raw\n");
  const struct {
    std::string arguments;
    const char* refusedUnderTurkish;  // what the run said when it compared by the locale
  } runs[] = {
    {"run US.SyntheticUltrasoundSweep --set frameGeometry=LINEAR -o '" + path("synthetic.vkf") + "'",
     "is not allowed for 'frameGeometry'"},
    {"run US.ScanConversion3D '" + path("volume.mha") + "' --modality '" + path("volume.mha") + "'=MRI -o '" +
       path("converted.mha") + "'",
     "unknown modality"},
    {"info '" + path("listed.mhd") + "'", "ElementDataFile"},
  };
  for (const auto& c : runs) {
    SCOPED_TRACE(c.arguments);
    const Velkaron::Test::ProcessOutcome underC = runUnder(nullptr, c.arguments);
    const Velkaron::Test::ProcessOutcome underTurkish = runUnder(turkish, c.arguments);
    EXPECT_THAT(underC.err, Not(HasSubstr(c.refusedUnderTurkish)));
    EXPECT_EQ(underTurkish.exitCode, underC.exitCode);
    EXPECT_EQ(underTurkish.out, underC.out);
    EXPECT_EQ(underTurkish.err, underC.err);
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
    const std::string underC = path(std::string("C-") + format.file);
    format.write(underC);
    const std::string readUnderC = format.readBack(underC);
    for (const char* locale : Velkaron::Test::CommaLocale::kAll) {
      SCOPED_TRACE(locale);
      const std::string underComma = path(std::string(locale) + "-" + format.file);
      std::string readUnderComma;
      {
        Velkaron::Test::CommaLocale::Scope scope(locale);
        format.write(underComma);
        readUnderComma = format.readBack(underComma);
      }
      EXPECT_EQ(Velkaron::Test::readTextFile(underComma), Velkaron::Test::readTextFile(underC));
      EXPECT_EQ(readUnderComma, readUnderC);
    }
  }
}

// The host's data files (native, DICOM) written and read in a process set to the locale: read
// back, each says the same as the file written under "C".
TEST_F(CommaLocaleRoundTripTest, DataFilesInAProcessSetToTheLocale) {
  const std::string input = recording(4);
  ASSERT_EQ(runUnder(nullptr, "run US.FreehandUSFileIo --set location='" + input + "' -o '" + path("sweep.vkf") + "'")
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
    App::saveDataFile({sweep[0]}, path(std::string("C-") + name));
    const std::string underC = describe(App::loadDataFile(path(std::string("C-") + name)));
    for (const char* locale : Velkaron::Test::CommaLocale::kAll) {
      SCOPED_TRACE(locale);
      std::string underComma;
      {
        Velkaron::Test::CommaLocale::Scope scope(locale);
        App::saveDataFile({sweep[0]}, path(std::string(locale) + "-" + name));
        underComma = describe(App::loadDataFile(path(std::string(locale) + "-" + name)));
      }
      EXPECT_EQ(underComma, underC);
    }
  }
}

}  // namespace
