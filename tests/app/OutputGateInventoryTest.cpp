// The table over OutputGate's inventory: every place a program writes a file, run through the
// same six cases (the target is an input of the run, another output of the run, a FIFO, a link
// to a file, read-only, a write that fails part-way), each with its expected refusal or result,
// and every earlier file byte for byte afterwards. The test walks the inventory: an entry
// without its row here fails, and so does a row for an entry the inventory lost.

#include "app/datafiles/DataFiles.h"
#include "sdk/core/write/OutputGate.h"
#include "sdk/dicom/EnhancedMultiFrameImageIOD.h"
#include "sdk/dicom/IOD_Registry.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesXml.h"
#include "sdk/core/Table.h"
#include "sdk/lib/Mesh.h"
#include "sdk/lib/MeshIO.h"
#include "sdk/lib/MetaImageWriter.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TrackingSequenceIO.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/VelkaronFile.h"
#include "sdk/lib/VideoWriter.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/PhantomPair.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TemporarySettings.h"
#include "tests/support/TestHelpers.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>

namespace Velkaron::App {
namespace OutputGateInventoryTestFile {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

enum class Case { Input, OtherOutput, Fifo, LinkToFile, ReadOnly, FailsPartWay };
const Case kCases[] = {Case::Input, Case::OtherOutput, Case::Fifo, Case::LinkToFile, Case::ReadOnly, Case::FailsPartWay};

const char* nameOf(Case c) {
  switch (c) {
    case Case::Input: return "target is an input";
    case Case::OtherOutput: return "target is another output of the run";
    case Case::Fifo: return "target is a FIFO";
    case Case::LinkToFile: return "target is a link to a file";
    case Case::ReadOnly: return "target is read-only";
    case Case::FailsPartWay: return "the write fails part-way";
  }
  return "";
}

/// One run of a writer: the file it writes, the run's input, whether another output of the run
/// names the same file, and whether a file-size limit cuts its writes off.
struct Scene {
  std::string target;
  std::string input;
  bool otherOutput = false;
  bool limited = false;
};

struct Result {
  bool written = false;
  std::string message;
};

/// A row of the table: how the entry writes `scene.target` through its own code, and the
/// extension of its target. `coveredBy`: the cases it shares with another entry whose code
/// does the write (the place writes through that writer), with why; `notApplicable`: cases the
/// writer cannot meet, with why.
struct Row {
  /// The name of the target in its folder ("target.csv"; a file of the tree a program writes).
  std::string name;
  /// The shared data file the program reads ("" none): for "target is an input" the target is
  /// a copy of it.
  std::string input;
  std::function<Result(const Scene&)> write;
  std::map<Case, std::string> coveredBy = {};
  std::map<Case, std::string> notApplicable = {};
  /// What the refusal of an input says, and the reason a write cut off gives.
  std::string inputRefusal = "it is input 1 of this run";
  std::string cutOff = "File too large";
};

class OutputGateInventoryTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    s_settings = new Velkaron::Test::TemporarySettings;
    const fs::path folder = s_settings->folder();
    fs::create_directory(folder / "plugins");
    fs::create_symlink(Velkaron::Test::buildPath("TEST_PLUGIN_ALGORITHMS"), folder / "plugins" / "algorithms.so");
    const US::USAlgorithmFactory plugin;
    Velkaron::Testing::PhantomPair pair = Velkaron::Testing::makePhantomPair(false, 3);
    MetaImageWriter((folder / "ct.mha").string()).write(*pair.volume);
    VelkaronFile((folder / "sweep.vkf").string()).save(DataList({pair.sweep.get()}));
    VelkaronFile((folder / "bytes.vkf").string()).save(DataList({bytes().get()}));
    // A sweep of 8-bit frames, as a recording folder holds them.
    ASSERT_EQ(Velkaron::Test::runProcess("'" + Velkaron::Test::buildPath("DEMO_SWEEP_EXECUTABLE") + "' '" +
                                         (folder / "demo.vkf").string() + "' 3")
                  .exitCode,
              0);
  }
  static void TearDownTestSuite() {
    delete s_settings;
    s_settings = nullptr;
  }
  void SetUp() override {
    m_folder = fs::path(s_settings->folder()) / "cases";
    fs::create_directory(m_folder);
  }
  void TearDown() override { fs::remove_all(m_folder); }

  static std::string shared(const std::string& name) { return (fs::path(s_settings->folder()) / name).string(); }
  std::string path(const std::string& name) const { return (m_folder / name).string(); }

  /// An 8-bit image set of two 48 x 32 frames: its files are larger than the limits below.
  static std::unique_ptr<SharedImageSet> bytes() {
    auto set = std::make_unique<SharedImageSet>();
    for (int f = 0; f < 2; ++f) {
      auto image = std::make_unique<TypedImage<uint8_t>>(48, 32);
      for (int i = 0; i < 48 * 32; ++i)
        static_cast<uint8_t*>(image->data())[i] = static_cast<uint8_t>(i * 7 + f);
      set->add(std::make_shared<SharedImage>(std::move(image)));
    }
    return set;
  }

  /// Writes in this process, as a program does: the run lists its input and outputs at a
  /// gate, checks them, opens it, writes, and commits. `also`: further files the writer makes.
  static Result inProcess(const Scene& scene, const std::function<void(const std::string&)>& write,
                          const std::vector<std::string>& also = {}) {
    try {
      OutputGate gate;
      if (!scene.input.empty())
        gate.addInput(scene.input, "input 1 of this run");
      if (scene.otherOutput)
        gate.addOutput({scene.target, "-o"});
      gate.addOutput({scene.target, "the writer's name"});
      for (const std::string& file : also)
        gate.addOutput({file, "the writer's name"});
      gate.check();
      gate.open();
      {
        std::optional<Velkaron::Test::FileSizeLimit> limit;
        if (scene.limited)
          limit.emplace(64);
        write(scene.target);
      }
      gate.commit();
      return {true, ""};
    } catch (const std::exception& e) {
      return {false, e.what()};
    }
  }

  /// Runs a program of the build (`variable` names it) with `arguments` in the shared folder,
  /// its writes cut off at 1024 bytes when the scene asks.
  static Result program(const Scene& scene, const char* variable, const std::string& arguments,
                        bool testPlugin = false) {
    std::string environment = "env VELKARON_SETTINGS_FILE='" + shared("settings.xml") + "' ";
    if (testPlugin)
      environment += "VELKARON_PLUGIN_DIR='" + shared("plugins") + "' ";
    const Velkaron::Test::ProcessOutcome outcome = Velkaron::Test::runProcess(
        "cd '" + s_settings->folder() + "' && " + (scene.limited ? Velkaron::Test::kShellFileSizeLimit : "") +
        environment + "'" + Velkaron::Test::buildPath(variable) + "' " + arguments);
    return {outcome.exitCode == 0, outcome.err};
  }
  static Result velkaron(const Scene& scene, const std::string& arguments, bool testPlugin = false) {
    return program(scene, "VELKARON_EXECUTABLE", arguments, testPlugin);
  }
  static std::string q(const std::string& file) { return "'" + file + "'"; }

  /// The rows, by inventory id.
  std::map<std::string, Row> rows() const;

  /// Runs `row` through case `c` and checks the result and every earlier file.
  void runCase(const std::string& id, const Row& row, Case c);

  static Velkaron::Test::TemporarySettings* s_settings;
  fs::path m_folder;
};

Velkaron::Test::TemporarySettings* OutputGateInventoryTest::s_settings = nullptr;

std::map<std::string, Row> OutputGateInventoryTest::rows() const {
  const std::string ct = q(shared("ct.mha"));
  // A program's own files: it reads none a user names, and names each of its files once.
  const std::map<Case, std::string> ownFiles = {
    {Case::Input, "the program reads no file a user names"},
    {Case::OtherOutput, "the program names each of its files once, from one name"}};
  // An algorithm's own file, refused before its work: the write itself is the table's.
  const auto refusedBeforeWork = [](const std::string& writer) {
    return std::map<Case, std::string>{{Case::LinkToFile, writer}, {Case::FailsPartWay, writer}};
  };
  const auto headerOf = [](const std::string& target) {
    return (fs::path(target).parent_path() / fs::path(target).stem()).string() + ".mhd";
  };
  std::map<std::string, Row> table = {
    {"velkaron run -o",
     {"target.vkf", "bytes.vkf", [=](const Scene& s) {
        return velkaron(s, "run Test.Invert " + q(s.input) + " -o " + q(s.target), true);
      },
      {},
      {{Case::OtherOutput, "-o is the only output of Test.Invert; -o beside a table that names the same file is "
                           "the tables' case"}}}},
    {"velkaron run --in-place -o",
     {"target.vkf", "bytes.vkf", [=](const Scene& s) {
        return velkaron(s, "run Test.Invert " + q(s.input) + " --set inPlace=1 --in-place -o " + q(s.target), true);
      },
      {},
      {{Case::OtherOutput, "the in-place save is the run's only output"}}}},
    {"workstation Save As",
     {"target.vkf", "", nullptr,
      // Save As writes through saveDataFile, as -o does.
      {{Case::Input, "WorkstationWindowTest.SaveAsReplacesALoadedFileOnlyWithItsOwnData"},
       {Case::Fifo, "velkaron run -o"},
       {Case::LinkToFile, "velkaron run -o"},
       {Case::ReadOnly, "velkaron run -o"},
       {Case::FailsPartWay, "velkaron run -o"}},
      {{Case::OtherOutput, "a save has one output"}}}},
    {"MetaImage data file",
     {"target.raw", "", [=](const Scene& s) {
        const std::string header = headerOf(s.target);
        return inProcess(s, [&](const std::string&) { MetaImageWriter(header).write(*bytes(), 0); }, {header});
      }}},
    {"US.ProbeDeformation statistics table",
     {"target.vkf", "sweep.vkf", [=](const Scene& s) {
        return velkaron(s, "run US.ProbeDeformation " + q(s.input) + " " + ct + " --set resultFilename=" + q(s.target) +
                               " -o " + q(s.otherOutput ? s.target : shared("cases/skin.vkf")));
      },
      refusedBeforeWork("table")}},
    {"US.UltrasoundRegistration result table",
     {"target.vkf", "sweep.vkf", [=](const Scene& s) {
        return velkaron(s, "run US.UltrasoundRegistration " + q(s.input) + " " + ct +
                               " --set transformationMode=3 --set resultFilename=" + q(s.target) + " --in-place -o " +
                               q(s.otherOutput ? s.target : shared("cases/out.vkf")));
      },
      refusedBeforeWork("table")}},
    {"raw data fit table",
     {"target.csv", "", nullptr,
      // Written by Table::save from the raw data panel, whose runs pass their own gate inside
      // the workstation session's (Controller::computeThroughGate).
      {{Case::Input, "table"}, {Case::OtherOutput, "table"}, {Case::Fifo, "table"}, {Case::LinkToFile, "table"}, {Case::ReadOnly, "table"},
       {Case::FailsPartWay, "table"}}}},
    {"bone segmentation statistics",
     {"target.vkf", "sweep.vkf", [=](const Scene& s) {
        return velkaron(s, "run US.BoneSegmentation " + q(s.input) + " --set 'Stats File=" + s.target + "' -o " +
                               q(s.otherOutput ? s.target : shared("cases/bone.vkf")));
      },
      refusedBeforeWork("table")}},
    {"US.ExportCalibration calibration store",
     {"target.vkf", "sweep.vkf", [=](const Scene& s) {
        return velkaron(s, "run US.ExportCalibration " + q(s.input) + " --set path=" + q(s.target) +
                               (s.otherOutput ? " -o " + q(s.target) : std::string()));
      },
      refusedBeforeWork("properties file")}},
    {"recording folder export",
     {"export/poses.csv", "", [=](const Scene& s) {
        return velkaron(s, "run US.FreehandUSFolderIo " + q(shared("demo.vkf")) + " --set location=" +
                               q(fs::path(s.target).parent_path().string()));
      },
      {},
      {{Case::Input, "it writes only its own names into the folder, which no data file a run reads has"},
       {Case::OtherOutput, "it writes only its own names into the folder, which -o (a data file) cannot name"}}}},
    {"video export",
     {"target.mkv", "", nullptr,
      {{Case::Input, "video file"}, {Case::OtherOutput, "video file"}, {Case::Fifo, "video file"},
       {Case::LinkToFile, "video file"}, {Case::ReadOnly, "video file"}, {Case::FailsPartWay, "video file"}}}},
    {"velkaron-demo-sweep files",
     {"target.vkf", "", [=](const Scene& s) { return program(s, "DEMO_SWEEP_EXECUTABLE", q(s.target) + " 2"); }, {}, ownFiles}},
    // The pictures' FIFO and full disk are their programs' test's; a picture onto a file the
    // program reads is refused before any work.
    {"velkaron-screenshot picture",
     {"target.png", "demo.vkf", [=](const Scene& s) {
        return program(s, "SCREENSHOT_EXECUTABLE", q(s.input) + " " + q(s.target));
      },
      {{Case::Fifo, "WorkstationCommandTest.PicturesAreCheckedFirstAndKeptWhenTheirWriteFails"},
       {Case::FailsPartWay, "WorkstationCommandTest.PicturesAreCheckedFirstAndKeptWhenTheirWriteFails"}},
      {{Case::OtherOutput, "it writes one picture"}},
      "it is a file this program reads"}},
    {"velkaron-workstation --screenshot picture",
     {"target.png", "demo.vkf", [=](const Scene& s) {
        return program(s, "VELKARON_WORKSTATION", q(s.input) + " --screenshot " + q(s.target));
      },
      {{Case::Fifo, "WorkstationCommandTest.PicturesAreCheckedFirstAndKeptWhenTheirWriteFails"},
       {Case::FailsPartWay, "WorkstationCommandTest.PicturesAreCheckedFirstAndKeptWhenTheirWriteFails"}},
      {{Case::OtherOutput, "it writes one picture"}},
      "it is a file this program reads"}},
    {"velkaron-bone-training-frames file",
     {"target.bin", "", [=](const Scene& s) {
        return program(s, "VELKARON_BONE_TRAINING_FRAMES", q(s.target) + " 1 1 --gl-every 0 --frames 2");
      },
      // Under the shell's limit the simulation's OpenCL cache is cut off first: the frames'
      // writer is limited in that test's own process.
      {{Case::FailsPartWay, "TrainingToolsTest.BoneFramesKeepTheEarlierFileWhenTheDiskIsFull"}}, ownFiles}},
    {"velkaron-disa-training-data files",
     {"data/0001-2-20.txt", "", [=](const Scene& s) {
        return program(s, "VELKARON_DISA_TRAINING_DATA", q(fs::path(s.target).parent_path().string()) + " 1 1 2");
      },
      // Its files are written together by an AtomicFileSet, whose full disk is that test's
      // (the simulation's own caches are cut off first under the shell's limit).
      {{Case::FailsPartWay, "AtomicFileWriterTest.AFileSetReplacesItsTargetsTogetherOrNotAtAll"}}, ownFiles}},
    {"velkaron-make-models files",
     {"models/DISA/Weighting/Brain.pt", "", [=](const Scene& s) {
        // The model maker writes a tree below its folder; the case's target is one of its files.
        return program(s, "VELKARON_MAKE_MODELS", q(fs::path(s.target).parent_path().parent_path().parent_path().string()));
      },
      {}, ownFiles}},
    {"velkaron-embed-resources source",
     {"target.cpp", "", [=](const Scene& s) {
        Velkaron::Test::writeTextFile(shared("embed/key.bin"), std::string(64, 'a'));
        Velkaron::Test::writeTextFile(shared("embed/resource.txt"), std::string(4096, 'r'));
        Velkaron::Test::writeTextFile(shared("embed/manifest.txt"), "resource\t" + shared("embed/resource.txt") + "\n");
        const std::string manifest = s.input.empty() ? shared("embed/manifest.txt") : s.input;
        return program(s, "VELKARON_EMBED_RESOURCES", "--name Test --key-file " + q(shared("embed/key.bin")) +
                                                          " --manifest " + q(manifest) + " --output " + q(s.target));
      },
      {},
      {{Case::OtherOutput, "it writes one file"}},
      "it is the manifest of this run"}},
    {"velkaron-render-cone-phantom frames",
     {"target.bin", "", [=](const Scene& s) {
        return program(s, "VELKARON_RENDER_CONE_PHANTOM", q(s.target) + " 2 7 64 64 0.5");
      },
      {}, ownFiles}},
    {"global settings file",
     {"target.xml", "", nullptr,
      {{Case::Fifo, "properties file"}, {Case::LinkToFile, "properties file"}, {Case::ReadOnly, "properties file"},
       {Case::FailsPartWay, "properties file"}},
      {{Case::Input, "the settings file is the program's own, named by no run"},
       {Case::OtherOutput, "the settings file is the program's own, named by no run"}}}},
    {"file dialog settings",
     {"QtProject.conf", "", nullptr,
      {{Case::Fifo, "FileDialogSettingsTest.ALinkStaysALinkAndAFifoIsNeitherReadNorReplaced"},
       {Case::LinkToFile, "FileDialogSettingsTest.ALinkStaysALinkAndAFifoIsNeitherReadNorReplaced"},
       {Case::ReadOnly, "FileDialogSettingsTest.ASettingsFileTheGateRefusesStaysAsItWas"},
       {Case::FailsPartWay, "FileDialogSettingsTest.ASettingsFileTheGateRefusesStaysAsItWas"}},
      {{Case::Input, "Qt's settings file is the program's own, named by no run (a file the session loaded: "
                     "FileDialogSettingsTest.ASettingsFileTheGateRefusesStaysAsItWas)"},
       {Case::OtherOutput, "Qt's settings file is the program's own, named by no run"}}}},
    {"OpenCL probe cache",
     {"target.txt", "", nullptr, {},
      {{Case::Input, "a cache below the user's cache folder, named by no one"},
       {Case::OtherOutput, "a cache below the user's cache folder, named by no one"},
       {Case::Fifo, "a cache below the user's cache folder, named by no one"},
       {Case::LinkToFile, "a cache below the user's cache folder, named by no one"},
       {Case::ReadOnly, "a cache below the user's cache folder, named by no one"},
       {Case::FailsPartWay, "a cache below the user's cache folder, named by no one"}}}},
    {"sweep calibration data",
     {"target.xml", "", nullptr,
      {{Case::Input, "properties file"}, {Case::OtherOutput, "properties file"}, {Case::Fifo, "properties file"},
       {Case::LinkToFile, "properties file"}, {Case::ReadOnly, "properties file"},
       {Case::FailsPartWay, "properties file"}}}},
    {"frame grabbing presets",
     {"target.vkf", "", nullptr,
      {{Case::Input, "native data file"}, {Case::OtherOutput, "native data file"}, {Case::Fifo, "native data file"},
       {Case::LinkToFile, "native data file"}, {Case::ReadOnly, "native data file"},
       {Case::FailsPartWay, "native data file"}}}},
    {"native data file",
     {"target.vkf", "", [=](const Scene& s) {
        return inProcess(s, [&](const std::string& target) { VelkaronFile(target).save(DataList({bytes().get()})); });
      }}},
    {"MetaImage file",
     {"target.mha", "", [=](const Scene& s) {
        return inProcess(s, [&](const std::string& target) { MetaImageWriter(target).write(*bytes(), 0); });
      }}},
    {"DICOM file",
     {"target.dcm", "", [=](const Scene& s) {
        // The SDK's writer of grey 8-bit frames, as a plug-in registers it.
        const Dicom::IOD_Registry::Id writer = Dicom::IOD_Registry::registerWriterIOD<Dicom::EnhancedMultiFrameImageIOD>(
            "Test writer", [](SharedImageSet&) { return std::string(Dicom::EnhancedMultiFrameImageIOD::kGreyByteSecondaryCapture); },
            true);
        const Result result = inProcess(s, [&](const std::string& target) {
          std::unique_ptr<SharedImageSet> set = bytes();
          saveDataFile(DataList({set.get()}), target);
        });
        Dicom::IOD_Registry::unregister(writer);
        return result;
      },
      {}, {}, "it is input 1 of this run",
      // DCMTK's own words: it does not pass the system's reason on.
      "premature end of stream"}},
    {"OBJ mesh",
     {"target.obj", "", [=](const Scene& s) {
        return inProcess(s, [&](const std::string& target) {
          std::vector<Eigen::Vector3d> vertices;
          std::vector<Eigen::Vector3i> triangles;
          for (int i = 0; i < 20; ++i) {
            vertices.insert(vertices.end(), {{double(i), 0, 0}, {double(i), 1, 0}, {double(i), 0, 1}});
            triangles.emplace_back(3 * i, 3 * i + 1, 3 * i + 2);
          }
          MeshIO::writeObj(Mesh(vertices, triangles), target);
        });
      }}},
    {"tracking sequence file",
     {"target.txt", "", [=](const Scene& s) {
        return inProcess(s, [&](const std::string& target) {
          TrackingSequence sequence;
          for (int i = 0; i < 10; ++i)
            sequence.add(Eigen::Matrix4d::Identity(), double(i));
          TrackingSequenceIO::save(sequence, target);
        });
      }}},
    {"video file",
     {"target.mkv", "", [=](const Scene& s) {
        return inProcess(s, [&](const std::string& target) {
          FFmpegHelper::VideoWriter video(target, 48, 32, 1, 25);
          for (int i = 0; i < 3; ++i) {
            TypedImage<unsigned char> frame(48, 32);
            for (int k = 0; k < 48 * 32; ++k)
              frame.pointer()[k] = static_cast<unsigned char>(k * (i + 3));
            video.write(frame);
          }
          video.finish();
        });
      }}},
    {"properties file",
     {"target.xml", "", [=](const Scene& s) {
        return inProcess(s, [&](const std::string& target) {
          Properties properties("settings");
          for (int i = 0; i < 10; ++i)
            properties.setParam("key" + std::to_string(i), std::string(20, 'v'));
          PropertiesXml::saveFile(properties, target);
        });
      }}},
    {"table",
     {"target.csv", "", [=](const Scene& s) {
        return inProcess(s, [&](const std::string& target) {
          Table table;
          table.addColumn("name", std::string(80, 'n'));
          table.addColumn("value", 1.5);
          table.save(target);
        });
      }}},
  };
  return table;
}

void OutputGateInventoryTest::runCase(const std::string& id, const Row& row, Case c) {
  const std::string earlier = "an earlier file of the user's, kept byte for byte";
  std::string target = path(row.name);
  fs::create_directories(fs::path(target).parent_path());
  Scene scene{target, row.input.empty() ? "" : shared(row.input), false, false};
  std::string behind;  // the file the target's link names
  switch (c) {
    case Case::Input:
      // A program's input is a data file it takes: a copy of the shared one, named as the
      // target (a result table named after the sweep the run reads).
      if (!row.input.empty()) {
        scene.input = path("input.vkf");
        fs::copy_file(shared(row.input), scene.input);
        // A picture's name cannot be a data file's: it reaches the input through a hard link.
        if (fs::path(row.name).extension() == ".vkf")
          target = scene.input;
        else
          fs::create_hard_link(scene.input, target);
        scene.target = target;
        break;
      } else {
        Velkaron::Test::writeTextFile(target, earlier);
      }
      scene.input = target;
      break;
    case Case::OtherOutput:
      Velkaron::Test::writeTextFile(target, earlier);
      scene.otherOutput = true;
      break;
    case Case::Fifo:
      ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
      break;
    case Case::LinkToFile:
      behind = path("elsewhere/" + fs::path(row.name).filename().string());
      Velkaron::Test::writeTextFile(behind, earlier);
      fs::create_symlink(behind, target);
      break;
    case Case::ReadOnly:
      Velkaron::Test::writeTextFile(target, earlier);
      ::chmod(target.c_str(), 0444);
      break;
    case Case::FailsPartWay:
      Velkaron::Test::writeTextFile(target, earlier);
      scene.limited = true;
      break;
  }
  const std::string before = c == Case::Fifo ? "" : Velkaron::Test::readTextFile(target);  // a FIFO is not read
  const Result result = row.write(scene);

  const bool inPlaceSave = id == "velkaron run --in-place -o" && c == Case::Input;
  switch (c) {
    case Case::Input:
      if (inPlaceSave) {
        EXPECT_TRUE(result.written) << result.message;
        break;
      }
      EXPECT_FALSE(result.written);
      EXPECT_THAT(result.message, HasSubstr(row.inputRefusal));
      EXPECT_EQ(Velkaron::Test::readTextFile(target), before);
      break;
    case Case::OtherOutput:
      EXPECT_FALSE(result.written);
      EXPECT_THAT(result.message, HasSubstr("it is also the output named by -o"));
      EXPECT_EQ(Velkaron::Test::readTextFile(target), earlier);
      break;
    case Case::Fifo:
      EXPECT_FALSE(result.written);
      EXPECT_THAT(result.message, HasSubstr("it is a FIFO (named pipe), not a regular file"));
      EXPECT_TRUE(fs::is_fifo(target));
      break;
    case Case::LinkToFile:
      EXPECT_TRUE(result.written) << result.message;
      EXPECT_TRUE(fs::is_symlink(target)) << "the link stays a link";
      EXPECT_NE(Velkaron::Test::readTextFile(behind), earlier) << "the file it names gets the new content";
      break;
    case Case::ReadOnly:
      EXPECT_FALSE(result.written);
      EXPECT_THAT(result.message, HasSubstr("it is read-only"));
      EXPECT_EQ(Velkaron::Test::readTextFile(target), earlier);
      break;
    case Case::FailsPartWay:
      EXPECT_FALSE(result.written);
      EXPECT_THAT(result.message, HasSubstr(row.cutOff));
      EXPECT_EQ(Velkaron::Test::readTextFile(target), earlier);
      break;
  }
  // No temporary is left beside the target (or beside the file its link names).
  for (const fs::path& folder : {fs::path(target).parent_path(), fs::path(behind.empty() ? target : behind).parent_path()})
    for (const auto& entry : fs::directory_iterator(folder))
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

TEST_F(OutputGateInventoryTest, EveryWriterMeetsEveryCaseWithItsRefusalOrResult) {
  const std::map<std::string, Row> table = rows();
  std::set<std::string> inventory;
  for (const OutputGate::Writer& writer : OutputGate::inventory())
    inventory.emplace(writer.id);
  for (const auto& [id, row] : table)
    EXPECT_TRUE(inventory.count(id)) << "a row for '" << id << "', which the inventory does not list";
  for (const std::string& id : inventory) {
    const auto found = table.find(id);
    if (found == table.end()) {
      ADD_FAILURE() << "the inventory's writer '" << id << "' has no row in this table";
      continue;
    }
    const Row& row = found->second;
    for (const Case c : kCases) {
      SCOPED_TRACE(id + ", " + nameOf(c));
      if (const auto why = row.notApplicable.find(c); why != row.notApplicable.end()) {
        EXPECT_FALSE(why->second.empty());
        continue;
      }
      if (const auto other = row.coveredBy.find(c); other != row.coveredBy.end()) {
        // The entry that does the write holds the case itself (or the test named there).
        const std::string& writer = other->second;
        if (!inventory.count(writer)) {
          EXPECT_NE(writer.find("Test."), std::string::npos) << "neither a row nor a test: " << writer;
          continue;
        }
        const auto covering = table.find(writer);
        ASSERT_NE(covering, table.end()) << "covered by '" << writer << "', which has no row";
        EXPECT_TRUE(covering->second.write && !covering->second.coveredBy.count(c)) << writer << " runs the case";
        continue;
      }
      ASSERT_TRUE(row.write) << "no way to write, and the case is neither covered nor inapplicable";
      runCase(id, row, c);
      fs::remove_all(m_folder);
      fs::create_directory(m_folder);
    }
  }
}

}  // namespace OutputGateInventoryTestFile
}  // namespace Velkaron::App
