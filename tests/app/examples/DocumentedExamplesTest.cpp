// Every command the user's guide shows run as written in one folder, the walk a new user takes:
// README.md top to bottom, starting from an empty folder, then docs/cli.md in its order on
// what the README left there. The commands are read from the guide itself, so a README whose
// example comes before the data it needs fails here. A file the guide shows whole (a --config
// file of docs/cli.md) is written when the first command that names it comes, as the user
// copies it then. A command the guide gives again is run again unless the files it reads and
// writes are still those it left: docs/cli.md's setup makes its demonstration data anew where
// the README changed them, and an example on remade data runs again. Each example's exit code
// and a piece of what it prints are checked (and where a registration moves the demo's sweep
// or its CT, how close to the truth it ends), and the test fails on an example it does not
// know, so that a new example gets checked too.
#include "tests/app/DemoRegistrationTruth.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TestHelpers.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

/// What one example must do: its exit code and a piece of its output (standard output and
/// standard error together). A warning asks the user to act, so a run that succeeds prints
/// none but those listed here (a piece of each), which docs/cli.md explains.
struct Expectation {
  int exitCode;
  std::string output;
  std::vector<std::string> warnings = {};
  /// For a registration of the demo's moved sweep (velkaron-demo-sweep demo.vkf 80 --ct): how
  /// close to the truth (demo.vkf on demo-ct.mha) its -o file must bring the frames.
  struct Truth {
    double millimetres, degrees;
  };
  std::optional<Truth> truth = std::nullopt;
};

/// The warnings of `output` that none of `allowed` explains.
std::vector<std::string> unexplainedWarnings(const std::string& output, const std::vector<std::string>& allowed) {
  std::vector<std::string> unexplained;
  static const std::regex warning("\\[WARNING\\][^\\n]*");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), warning); it != std::sregex_iterator(); ++it) {
    const std::string line = it->str();
    if (std::none_of(allowed.begin(), allowed.end(), [&](const std::string& a) { return line.find(a) != std::string::npos; }))
      unexplained.push_back(line);
  }
  return unexplained;
}

/// Commands the guide shows that are no example to run: the synopses of the command table, the
/// programs with a window and the programs a sentence only names.
const std::set<std::string> kNotCommands = {
  "velkaron",
  "velkaron run",
  "velkaron run ID",
  "velkaron run ID --help",
  "velkaron run ID NAME]",  // the command table's synopsis with "--modality [FILE=]NAME"
  "velkaron run US.UltrasoundRegistration sweep.vkf ct.mha --modality CT ...",  // a message's advice
  "velkaron list --keys ID",
  "velkaron info FILE",
  "velkaron info",
  "velkaron-demo-sweep",
  "velkaron-workstation",
  "velkaron-workstation sweep.vkf volume.mha",
  "velkaron-make-models",
  "velkaron-bone-training-frames",
  "velkaron-disa-training-data",
  "velkaron-screenshot",
  "velkaron-model-check",
  "velkaron-write-torchscript",
  "velkaron-render-cone-phantom",
};

/// Examples whose input no demonstration file gives: listed, with what they lack, not run. The
/// guide names such an input in upper case (FRAMES.vkf), so that no reader takes it for one of
/// the demonstration files.
const std::map<std::string, std::string> kNeedOtherData = {
  {"velkaron run US.ScanConversion3D BEAMS.dcm -o volume.mha", "a DICOM file with raw 3D data"},
  {"velkaron run US.BoneSegmentationBase FRAMES.vkf -o probability.vkf", "an image set of frames"},
  {"velkaron run US.ExtractDoppler COLOUR.vkf -o doppler.vkf", "a colour (Doppler) sweep"},
  {"velkaron run US.LabelCompounding LABELS.vkf -o label-volume.vkf", "label frames with poses"},
  {"velkaron run US.FrameGeometryProperties FRAMES.vkf --config FAN.xml --set scanConverted=0 --in-place -o FRAMES.vkf",
   "prescan frames and their fan"},
  {"velkaron run US.ScanConversion3D SCANLINES.mha -o volume.mha", "a 3D scan-line volume"},
  {"velkaron run US.Geometry3DDetection VOLUME.vkf --in-place -o detected.vkf", "a scan-converted 3D volume"},
  {"velkaron run US.FrameGrabbingConfigEditor FRAMES.vkf --config GRABBING.xml --in-place -o edited.vkf",
   "grabbed frames and their configuration"},
};

/// The files `command` reads: its words that name a file (a name with an extension, or the
/// value of a key=value word), the -o target only when the command names it twice.
std::vector<std::string> inputsOf(const std::string& command) {
  std::vector<std::string> words;
  std::istringstream split(command);
  for (std::string word; split >> word;)
    words.push_back(word.substr(word.find('=') + 1));
  std::vector<std::string> inputs;
  static const std::regex file("[\\w.-]+\\.[A-Za-z]+");
  for (size_t i = 3; i < words.size(); ++i) {  // after "velkaron run ID"
    const bool output = words[i - 1] == "-o" && std::count(words.begin(), words.end(), words[i]) == 1;
    if (!output && std::regex_match(words[i], file))
      inputs.push_back(words[i]);
  }
  return inputs;
}

/// Whether a file name is in upper case: a name no demonstration file has.
bool namedInUpperCase(const std::string& name) {
  const std::string stem = fs::path(name).stem().string();
  return std::none_of(stem.begin(), stem.end(), [](unsigned char c) { return std::islower(c); });
}

/// The file a command writes and does not read: the -o target of velkaron run, the first
/// argument of velkaron-demo-sweep; empty for a command that writes none.
std::string newOutputOf(const std::string& command) {
  std::vector<std::string> words;
  std::istringstream split(command);
  for (std::string word; split >> word;)
    words.push_back(word);
  if (command.starts_with("velkaron-demo-sweep "))
    return words.size() > 1 && !words[1].starts_with("-") ? words[1] : std::string();
  const auto o = std::find(words.begin(), words.end(), "-o");
  if (o == words.end() || o + 1 == words.end() || std::count(words.begin(), words.end(), *(o + 1)) > 1)
    return {};
  return *(o + 1);
}

/// Examples on the demonstration data too long to run here, with the test that runs their kind.
const std::map<std::string, std::string> kTooLong = {
  // Three to four minutes: every evaluation of the translation search renders the 80 frames.
  {"velkaron run US.UltrasoundRegistration demo-moved.vkf demo-ct.mha --set sliceBased=1 --set transformationMode=3 "
   "--in-place -o out.vkf",
   "3 to 4 minutes; UltrasoundRegistrationRecovery.SliceBasedPassesBringTheSweepBackWithEitherSideMoving"},
};

/// What each example that runs must do. Inputs are the demonstration data and what earlier
/// examples wrote.
const std::map<std::string, Expectation> kExpected = {
  // README.md
  {"velkaron-demo-sweep recording.mha 40", {0, ""}},
  {"velkaron-demo-sweep --help", {0, "usage: velkaron-demo-sweep"}},
  {"velkaron-demo-sweep crossing.vkf 24 --crossing", {0, "crossing-calib.xml"}},
  {"velkaron-demo-sweep needle.vkf 30 --needle", {0, "needle-marks.xml"}},
  {"velkaron-demo-sweep cones.vkf --cones", {0, "cones-b.vkf"}},
  {"velkaron-demo-sweep bone-sweep.vkf 40 --bone", {0, ""}},
  {"velkaron-demo-sweep labels.vkf --labels", {0, "labels-simulation.xml"}},
  {"velkaron-demo-sweep demo.vkf 80 --ct", {0, ""}},
  {"velkaron-demo-sweep clip.vkf 20 --clip", {0, ""}},
  {"velkaron list", {0, "US.GlSweepCompounding"}},
  {"velkaron plugins", {0, ""}},
  {"velkaron run US.GlSweepCompounding --help", {0, "Parameters"}},
  {"velkaron info recording.mha", {0, "frames"}},
  {"velkaron run US.FreehandUSFileIo --set location=recording.mha -o sweep.vkf", {0, "sweep.vkf: 1 item written"}},
  // The clip has no tracking, which the warning says (docs/cli.md); its depth is given, so no
  // "No depth set".
  {"velkaron run US.ProcessUltrasoundClip clip.vkf --config processing.xml -o processed.vkf",
   {0, "written", {"No tracking attached creating default empty tracking"}}},
  {"velkaron run US.GlSweepCompounding sweep.vkf --set spacing=0.5 -o volume.mha", {0, "volume.mha: 1 item written"}},
  {"velkaron run US.VolumeReslicing sweep.vkf volume.mha -o resliced.vkf", {0, "written"}},
  {"velkaron run US.UltrasoundCalibration crossing-a.vkf crossing-b.vkf --config crossing-calib.xml --in-place -o "
   "calibrated.vkf",
   {0, "from the calibration before the run"}},
  {"velkaron run US.ExportCalibration needle-calibrated.vkf --set path=calibrations.vkc", {0, "calibrations.vkc"}},
  {"velkaron run US.ImportCalibration needle.vkf --config import.xml --in-place -o needle-imported.vkf",
   {0, "written"}},
  {"velkaron run US.NeedleSweepCalibration needle.vkf --config needle-marks.xml --in-place -o needle-calibrated.vkf",
   {0, "mean residual"}},
  {"velkaron run US.UltrasoundConeCalibration cones-a.vkf cones-b.vkf --in-place -o cones-calibrated.vkf",
   {0, "tip matches", {"Skipped cone because it had only"}}},
  {"velkaron run US.BoneSegmentation bone-sweep.vkf --set \"Export Point Cloud=1\" -o bone.vkf", {0, "written"}},
  {"velkaron run US.AcousticProperties labels.vkf --config acoustic.xml --in-place -o labels.vkf", {0, "written"}},
  {"velkaron run US.SyntheticUltrasoundSweep --config labels-splines.xml -o synthetic.vkf", {0, "written"}},
  {"velkaron run US.UltrasoundSimulation demo-ct.mha demo.vkf -o frame.vkf", {0, "written"}},
  {"velkaron run US.UltrasoundSimulationHybrid labels.vkf synthetic.vkf -o simulated.vkf", {0, "written"}},
  {"velkaron run US.UltrasoundSimulationHybrid labels.vkf --config labels-simulation.xml -o simulated-splines.vkf",
   {0, "written"}},
  {"velkaron run US.ProbeDeformation demo-ct.mha demo.vkf --set resultFilename=stats.csv -o skin.vkf", {0, "written"}},
  {"velkaron run US.SweepPointCorr demo-moved.vkf demo-ct.mha --config demo-landmarks.xml --in-place -o out.vkf",
   {0, "RMS landmark distance", {}, {{1.0, 2.0}}}},
  {"velkaron run US.SweepGlobalInit demo-moved.vkf demo-ct.mha --set usePredMap=1 --in-place -o out.vkf",
   {0, "Global initialization result", {}, {{5.0, 5.0}}}},
  {"velkaron run US.UltrasoundDISARegistration demo-moved.vkf demo-ct.mha --set spacing=2 --set weighting=1 "
   "--in-place -o out.vkf",
   {0, "DISA registration result", {}, {{1.0, 2.0}}}},
  {"velkaron run US.UltrasoundRegistration demo-moved.vkf demo-ct.mha --set transformationMode=3 --set "
   "resultFilename=r.csv --in-place -o out.vkf",
   {0, "Ultrasound registration result", {}, {{1.0, 2.0}}}},
  // The CT takes DISA's move and the passes': both count in the truth, and the DISA step is
  // told by the CT that carries it.
  {"velkaron run US.UltrasoundRegistration demo-moved.vkf demo-ct.mha --set initializationMode=2 --set "
   "targetVolumeSpacing=2 --set transformationMode=3 --in-place -o out.vkf",
   {0, "The DISA initialization (the CT/MR volume moved): moved", {}, {{1.0, 2.0}}}},
  {"velkaron run US.FreehandUSFolderIo sweep.vkf --set location=recording-folder", {0, "recording-folder"}},
  {"velkaron run US.FreehandUSFolderIo --set location=recording-folder -o back.vkf", {0, "written"}},
  // docs/cli.md
  {"velkaron run US.GlSweepCompounding sweep.vkf -o volume.mha", {0, "written"}},
  {"velkaron list > /dev/full", {1, "velkaron: the output cannot be written: No space left on device"}},
  {"velkaron run US.BoneSegmentation sweep.vkf --set \"Export Point Cloud=1\" -o no-bone.vkf",
   {1, "No bone surface found in sweep 1/1 (its best frame"}},
  {"velkaron run US.MergeSweeps crossing-a.vkf crossing-b.vkf -o merged.vkf", {0, "written"}},
  {"velkaron run US.RemoveDuplicateFrames clip.vkf --in-place -o cleaned.vkf", {0, "Removed 20 duplicate frames"}},
  {"velkaron run US.ConvertToSweep clip.vkf -o clip-sweep.vkf",
   {0, "clip-sweep.vkf: 1 item written", {"No tracking attached creating default empty tracking"}}},
  {"velkaron run US.ScanConversion demo.vkf -o converted.vkf", {0, "written"}},
  {"velkaron run US.SweepCropping sweep.vkf --set \"cropLower=10 10\" --set \"cropUpper=10 10\" --in-place -o "
   "cropped.vkf",
   {0, "written"}},
  {"velkaron run US.SweepProcessing sweep.vkf --set resample=1 --set createNew=1 -o ready.vkf", {0, "written"}},
  {"velkaron run US.SweepProperties sweep.vkf --set verticalStretch=1.2 --in-place -o stretched.vkf", {0, "written"}},
  {"velkaron run US.FrameGeometryProperties demo.vkf --set type=2 --in-place -o fan-cropped.vkf", {0, "written"}},
  {"velkaron run US.SweepWireframe sweep.vkf", {0, "hands out no data"}},
  {"velkaron run US.GeometryDetection sweep.vkf --set applyGeometry=1 --in-place -o detected.vkf", {0, "written"}},
  {"velkaron run US.SweepToMesh sweep.vkf -o region.obj", {0, "written"}},
  {"velkaron run US.UltrasoundDISARegistration demo-moved.vkf demo-ct.mha --set mode=1 --set spacing=2 --in-place -o "
   "out.vkf",
   {0, "DISA registration result", {}, {{1.0, 2.0}}}},
    {"velkaron run Seg.SkinSegmentation demo-ct.mha -o body.vkf", {0, "body.vkf: 1 item written"}},
  {"velkaron run US.ProbeDeformation demo-ct.mha demo.vkf body.vkf --set resultFilename=stats-body.csv",
   {0, "hands out no data"}},
  {"velkaron run US.SweepCalibrationData --set location=calibrations.vkc", {1, "read nothing it hands out"}},
  {"velkaron run US.SweepPointCorr demo-moved.vkf demo-ct.mha --config demo-landmarks.xml --in-place -o placed.vkf",
   {0, "RMS landmark distance", {}, {{1.0, 2.0}}}},
  // Refines the landmarks' pose (0.13 mm, 0.86 degrees) frame by frame.
  {"velkaron run US.SliceToVolumeRegistration placed.vkf --set singleFrame=0 --in-place -o refined.vkf",
   {0, "Slice to volume registration result", {}, {{0.5, 0.5}}}},
  {"velkaron info out.vkf", {0, "pose (focus frame to world"}},
  {"velkaron run US.SweepMotion sweep.vkf --config motion.xml --in-place -o moved.vkf", {0, "moved.vkf: 1 item written"}},
  {"velkaron run US.UltrasoundSimulation demo-ct.mha demo.vkf --set gain=0.7 -o frame.vkf", {0, "written"}},
  {"velkaron run US.UltrasoundSimulation demo-ct.mha demo.vkf --set simulateSweep=1 -o simulated-sweep.vkf",
   {0, "simulated-sweep.vkf: 1 item written"}},
  {"velkaron run US.UltrasoundSimulationHybrid labels.vkf sweep.vkf -o out.vkf", {0, "written"}},
  {"velkaron run US.UltrasoundSimulationHybrid labels.vkf --config labels-simulation.xml -o out.vkf", {0, "written"}},
  {"velkaron run US.ImportCalibration needle.vkf --config import.xml --in-place -o needle-imported.vkf", {0, "written"}},
};

/// A command as the guide writes it: optional "[...]" parts left out, blanks and line breaks
/// joined, a trailing "# comment" of a code block dropped.
std::string normalised(std::string command) {
  command = std::regex_replace(command, std::regex("\\s#\\s.*$"), "");
  command = std::regex_replace(command, std::regex("\\[[^\\]]*\\]"), " ");
  command = std::regex_replace(command, std::regex("\\s+"), " ");
  command = std::regex_replace(command, std::regex("^ | $"), "");
  return command;
}

/// The commands of one guide file in their order: code spans and code-block lines that start
/// with a program of the project.
std::vector<std::string> commandsOf(const std::string& text) {
  std::vector<std::string> commands;
  static const std::regex command("`(velkaron[^`]*)`|\\n {4}(velkaron\\S*\\s[^\\n]*)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), command); it != std::sregex_iterator(); ++it)
    commands.push_back(normalised((*it)[1].matched ? (*it)[1].str() : (*it)[2].str()));
  return commands;
}

/// The first "<block ...>" code span of the guide's section on `id`: a file the guide shows whole.
std::string fileShownIn(const std::string& reference, const std::string& id) {
  const size_t section = reference.find("\n### " + id + "\n");
  if (section == std::string::npos)
    return {};
  const size_t end = reference.find("\n### ", section + 1);
  const std::string text = reference.substr(section, end - section);
  std::smatch match;
  if (!std::regex_search(text, match, std::regex("`(<block name=\"\">[^`]*)`")))
    return {};
  return match[1].str();
}

/// Which step of the walk last wrote each file of its folder, and what each step wrote.
class FolderHistory {
public:
  explicit FolderHistory(fs::path folder) : m_folder(std::move(folder)) {}

  /// Notes the files that step `step` (a command or the test itself) wrote or changed.
  void afterStep(size_t step, const std::string& command) {
    std::set<std::string> written;
    for (const auto& [name, stamp] : stamps())
      if (const auto before = m_stamps.find(name); before == m_stamps.end() || before->second != stamp) {
        m_writer[name] = step;
        written.insert(name);
      }
    m_stamps = stamps();
    m_written[command].insert(written.begin(), written.end());
    m_stateAfter[command] = stateOf(command);
  }

  /// Whether `command` ran and the files it names (the -o target only when it also reads it)
  /// and the files it wrote are still as it left them: running it again would change nothing.
  bool unchangedSince(const std::string& command) const {
    const auto after = m_stateAfter.find(command);
    return after != m_stateAfter.end() && after->second == stateOf(command);
  }

private:
  using Stamp = std::pair<fs::file_time_type, std::uintmax_t>;
  std::map<std::string, Stamp> stamps() const {
    std::map<std::string, Stamp> result;
    for (const auto& entry : fs::directory_iterator(m_folder))
      if (entry.is_regular_file() && !entry.path().filename().string().starts_with("."))  // not the settings
        result[entry.path().filename().string()] = {entry.last_write_time(), entry.file_size()};
    return result;
  }
  /// The files of `command` (its words and the values of its key=value words, those that name
  /// a file of the folder, and what it wrote when it ran) with the step that last wrote each.
  std::map<std::string, size_t> stateOf(const std::string& command) const {
    std::vector<std::string> words;
    std::istringstream split(command);
    for (std::string word; split >> word;)
      words.push_back(word.substr(word.find('=') + 1));
    std::set<std::string> files(words.begin(), words.end());
    if (const auto written = m_written.find(command); written != m_written.end())
      files.insert(written->second.begin(), written->second.end());
    // What -o names is the command's result, not its state, unless it reads it too.
    for (size_t i = 1; i < words.size(); ++i)
      if (words[i - 1] == "-o" && std::count(words.begin(), words.end(), words[i]) == 1)
        files.erase(words[i]);
    std::map<std::string, size_t> state;
    for (const std::string& file : files)
      if (const auto writer = m_writer.find(file); writer != m_writer.end())
        state[file] = writer->second;
    return state;
  }

  fs::path m_folder;
  std::map<std::string, Stamp> m_stamps;
  std::map<std::string, size_t> m_writer;
  std::map<std::string, std::set<std::string>> m_written;
  std::map<std::string, std::map<std::string, size_t>> m_stateAfter;
};

class DocumentedExamplesTest : public testing::Test {
protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("velkaron-examples-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  void TearDown() override {
    if (!HasFailure())
      fs::remove_all(folder);
  }

  /// Runs a command of the guide in the walk's folder, with the build's programs.
  Velkaron::Test::ProcessOutcome run(const std::string& command) {
    std::string line = command;
    if (line.starts_with("velkaron-demo-sweep"))
      line = "'" + Velkaron::Test::buildPath("DEMO_SWEEP_EXECUTABLE") + "'" + line.substr(19);
    else
      line = "'" + Velkaron::Test::buildPath("VELKARON_EXECUTABLE") + "'" + line.substr(8);
    return Velkaron::Test::runProcess("cd '" + folder.string() + "' && env VELKARON_SETTINGS_FILE='" +
                                      (folder / ".settings.xml").string() + "' XDG_CONFIG_HOME='" +
                                      (folder / ".config").string() + "' " + line);
  }

  fs::path folder;
};

}  // namespace

TEST_F(DocumentedExamplesTest, EveryExampleOfTheGuideRunsAsWritten) {
  const std::string readme = Velkaron::Test::readTextFile(Velkaron::Test::buildPath("README"));
  const std::string reference = Velkaron::Test::readTextFile(Velkaron::Test::buildPath("CLI_REFERENCE"));
  const std::vector<std::string> readmeExamples = commandsOf(readme);
  std::vector<std::string> examples = readmeExamples;
  for (const std::string& command : commandsOf(reference))
    examples.push_back(command);
  const std::map<std::string, std::string> shownFiles = {
    {"processing.xml", fileShownIn(reference, "US.ProcessUltrasoundClip")},
    {"import.xml", fileShownIn(reference, "US.ImportCalibration")},
    {"acoustic.xml", fileShownIn(reference, "US.AcousticProperties")},
    {"motion.xml", fileShownIn(reference, "US.SweepMotion")},
  };

  std::set<std::string> ran;
  FolderHistory history(folder);
  for (size_t i = 0; i < examples.size(); ++i) {
    const std::string& command = examples[i];
    if (kNotCommands.count(command) || history.unchangedSince(command))
      continue;
    // Upper case stands for an input no demonstration file gives; a file the example makes is
    // named as the demonstration files are.
    if (const std::string output = newOutputOf(command); !output.empty())
      EXPECT_FALSE(namedInUpperCase(output)) << command << ": the output '" << output
                                             << "' is named as an input no demonstration file gives";
    if (const auto lacking = kNeedOtherData.find(command); lacking != kNeedOtherData.end()) {
      for (const std::string& input : inputsOf(command)) {
        if (!fs::exists(folder / input)) {
          EXPECT_TRUE(namedInUpperCase(input)) << command << ": no demonstration file is called '" << input
                                               << "': the guide names such an input in upper case";
        }
      }
      std::cout << "[ not run ] " << command << "  (needs " << lacking->second << ")\n";
      continue;
    }
    if (const auto tooLong = kTooLong.find(command); tooLong != kTooLong.end()) {
      std::cout << "[ not run ] " << command << "  (" << tooLong->second << ")\n";
      continue;
    }
    SCOPED_TRACE(command);
    std::smatch config;
    if (std::regex_search(command, config, std::regex(" --config (\\S+)")) && !fs::exists(folder / config[1].str())) {
      if (const auto shown = shownFiles.find(config[1].str()); shown != shownFiles.end()) {
        ASSERT_FALSE(shown->second.empty()) << "docs/cli.md shows no " << shown->first;
        Velkaron::Test::writeTextFile((folder / shown->first).string(),
                                      std::regex_replace(shown->second, std::regex("\\s+"), " "));
        history.afterStep(i, "(the copy of " + shown->first + ")");
      }
    }
    const auto expected = kExpected.find(command);
    if (expected == kExpected.end()) {
      ADD_FAILURE() << "an example this test does not know: add what it must do";
      continue;
    }
    ran.insert(command);
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = run(command);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    history.afterStep(i, command);
    std::cout << "[ exit " << outcome.exitCode << "  ] " << command << "  (" << std::fixed << std::setprecision(1)
              << took.count() << " s)\n";
    EXPECT_EQ(outcome.exitCode, expected->second.exitCode) << outcome.out << outcome.err;
    EXPECT_NE((outcome.out + outcome.err).find(expected->second.output), std::string::npos)
        << "expected '" << expected->second.output << "' in:\n" << outcome.out << outcome.err;
    if (outcome.exitCode == 0) {
      for (const std::string& warning : unexplainedWarnings(outcome.out + outcome.err, expected->second.warnings))
        ADD_FAILURE() << "a run that succeeds warns: " << warning;
    }
    std::smatch output;
    if (outcome.exitCode == 0 && std::regex_search(command, output, std::regex(" -o (\\S+)"))) {
      EXPECT_TRUE(fs::exists(folder / output[1].str())) << output[1];
      if (const auto& truth = expected->second.truth) {
        const auto error = Velkaron::Test::demoRegistrationError(folder.string(), output[1].str());
        std::cout << "[ truth   ] " << std::setprecision(2) << error.meanDisplacement << " mm, "
                  << error.largestRotation << " degrees off\n";
        EXPECT_LT(error.meanDisplacement, truth->millimetres);
        EXPECT_LT(error.largestRotation, truth->degrees);
      }
    }
  }
  for (const auto& [command, expectation] : kExpected)
    EXPECT_TRUE(ran.count(command)) << "no longer in the guide: " << command;
}
