// `velkaron` with the ultrasound plug-in, run as a user would: every algorithm describes its
// keys, values outside what a parameter declares are refused, and a run's exit code and
// messages say what happened (an error logged, nothing changed, nothing read).
#include "app/velkaron/AlgorithmHelp.h"
#include "app/velkaron/AlgorithmParameters.h"
#include "sdk/core/Log.h"
#include "sdk/core/NumberText.h"
#include "sdk/core/ParameterBase.h"
#include "sdk/core/ParameterDeclaration.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesReadRecord.h"
#include "sdk/core/ResourceRepository.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/ImageSizeCheck.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/VelkaronFile.h"
#include "sdk/ml/Operation.h"
#include "sdk/ml/OperationFactory.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TemporarySettings.h"
#include "tests/support/TestHelpers.h"
#include "tests/us/sweep/SyntheticSweep.h"
#include "us/plugin/ExampleInputs.h"
#include "us/plugin/Repository_VelkaronUS.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/plugin/USPlugin.h"
#include "us/simulation/AcousticParametersDataComponent.h"
#include "us/simulation/LabelPhantom.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
using namespace Velkaron;
using namespace Velkaron::US;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

/// The keys of a help text: the lines "  key: ..." above the blocks.
std::vector<std::string> keysOf(const std::string& help) {
  std::vector<std::string> keys;
  static const std::regex entry("^  (\\S[^:]*): ");
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line) && !line.starts_with("Blocks ");)
    if (std::smatch match; std::regex_search(line, match, entry))
      keys.push_back(match[1]);
  return keys;
}

/// The example input of the plug-in that `description` names, saved to a file.
void saveExample(const std::string& description, const std::string& path) {
  for (const auto& example : ExampleInputs::all())
    if (example.description == description) {
      OwningDataList data = example.create();
      VelkaronFile(path).save(data.asDataList());
      return;
    }
  FAIL() << "no example input '" << description << "'";
}

class CommandLineTruthTest : public testing::Test {
protected:
  std::string path(const std::string& name) const { return settings.folder() + "/" + name; }
  Velkaron::Test::ProcessOutcome velkaron(const std::string& arguments) {
    return Velkaron::Test::runProcess("cd '" + settings.folder() + "' && '" +
                                      Velkaron::Test::buildPath("VELKARON_EXECUTABLE") + "' " + arguments);
  }

  /// The instance --help describes: the algorithm on the first example input it takes, which
  /// `data` holds for as long as the algorithm needs it.
  std::unique_ptr<Algorithm> onItsFirstExample(const AlgorithmFactory::Descriptor& descriptor, OwningDataList& data) {
    for (const auto& example : factory.exampleInputs())
      if (data = example.create(); descriptor.isCompatible(data.asDataList()))
        break;
    return factory.instantiateAlgorithm(descriptor.id, data.asDataList());
  }

  /// Every algorithm of the registry that declares a change of its inputs on its first example
  /// input, configured with the settings that make those that only report change something
  /// (kChangingSettings): `check` gets its id, the configured algorithm and the --set arguments of
  /// those settings, with the input saved to input.vkf as `inputBytes`. Returns the ids checked.
  std::set<std::string> forEveryChangingAlgorithm(
      const std::function<void(const std::string& id, const Algorithm& algorithm, const std::string& setArguments,
                               const std::string& inputBytes)>& check);

  Velkaron::Test::TemporarySettings settings;
  USAlgorithmFactory factory;  // reads and writes sweeps in this process too
};

}  // namespace

TEST_F(CommandLineTruthTest, EveryAlgorithmListsKeysThatSetAccepts) {
  for (const AlgorithmFactory::Descriptor* descriptor : factory.algorithmDescriptors()) {
    SCOPED_TRACE(descriptor->id);
    const auto help = velkaron("run " + descriptor->id + " --help");
    ASSERT_EQ(help.exitCode, 0) << help.err;
    EXPECT_THAT(help.out, HasSubstr("Inputs: "));
    EXPECT_EQ(velkaron("list --keys " + descriptor->id).out, help.out);

    // The same algorithm on the example input the help used: each printed key, set to the
    // value it had, is taken the way --set takes it.
    OwningDataList data;
    std::unique_ptr<Algorithm> algorithm = onItsFirstExample(*descriptor, data);
    ASSERT_NE(algorithm, nullptr);
    Properties configuration;
    algorithm->configuration(&configuration);
    const App::AlgorithmParameters parameters(*algorithm, descriptor->id);
    const std::vector<std::string> keys = keysOf(help.out);
    EXPECT_EQ(keys, parameters.names());
    for (const std::string& key : keys) {
      SCOPED_TRACE(key);
      // A key only configure() reads, or an unset optional one, has no value to give back.
      const ParameterBase* registered = algorithm->parameter(key);
      if (!configuration.hasParam(key) && (!registered || registered->valueText().empty()))
        continue;
      const std::string value = configuration.hasParam(key) ? *configuration.paramText(key) : registered->valueText();
      Properties block;
      ASSERT_NO_THROW(block = parameters.settingsBlock({{key, value}}));
      algorithm->configure(&block);
    }
  }
}

namespace {

/// Keys that carry no label by design (panels and help show the key itself), "ID key".
const std::set<std::string> kUnlabelled = {"US.UltrasoundConeCalibration smoothing"};

}  // namespace

TEST_F(CommandLineTruthTest, EveryKeyAndBlockHasItsTexts) {
  std::vector<std::string> undescribed;
  for (const AlgorithmFactory::Descriptor* descriptor : factory.algorithmDescriptors()) {
    OwningDataList data;
    std::unique_ptr<Algorithm> algorithm = onItsFirstExample(*descriptor, data);
    ASSERT_NE(algorithm, nullptr) << descriptor->id;
    const App::AlgorithmParameters parameters(*algorithm, descriptor->id);
    // Each configuration block says what it holds (a block without its own text shows as
    // "settings block").
    EXPECT_EQ(parameters.describe().find(": settings block"), std::string::npos)
        << descriptor->id << ":\n" << parameters.describe();
    for (const std::string& key : parameters.names()) {
      const App::AlgorithmParameters::KeyText text = parameters.keyText(key);
      const bool unlabelled = kUnlabelled.count(descriptor->id + " " + key) > 0;
      std::string lacking = text.label.empty() && !unlabelled ? "label" : "";
      if (text.description.empty())
        lacking += lacking.empty() ? "description" : " and description";
      if (!lacking.empty())
        undescribed.push_back(descriptor->id + " '" + key + "': no " + lacking);
    }
  }
  EXPECT_TRUE(undescribed.empty()) << undescribed.size() << " keys lack their texts:\n"
                                   << ::testing::PrintToString(undescribed);
}

// docs/cli.md promises a section for every algorithm `velkaron list` shows, whichever factory
// registers it (the plug-in's or the host's own).
TEST_F(CommandLineTruthTest, ReferenceHasASectionForEveryIdTheListPrints) {
  const std::string reference = Velkaron::Test::readTextFile(Velkaron::Test::buildPath("CLI_REFERENCE"));
  const auto list = velkaron("list");
  ASSERT_EQ(list.exitCode, 0) << list.err;
  std::istringstream lines(list.out);
  size_t ids = 0;
  std::vector<std::string> lacking;
  for (std::string line; std::getline(lines, line); ++ids)
    if (const std::string id = line.substr(0, line.find('\t')); reference.find("\n### " + id + "\n") == std::string::npos)
      lacking.push_back(id);
  EXPECT_TRUE(lacking.empty()) << "docs/cli.md has no section for " << ::testing::PrintToString(lacking);
  EXPECT_GE(ids, factory.algorithmDescriptors().size());
}

TEST_F(CommandLineTruthTest, ValuesOutsideTheDeclaredOnesAreRefused) {
  saveExample("one sweep", path("sweep.vkf"));
  struct Case {
    const char* arguments;
    const char* allowed;
  };
  const Case cases[] = {
    {"US.GeometryDetection sweep.vkf --set geometryType=Bogus --in-place -o o.vkf", "2 (Convex), 3 (Sector)"},
    {"US.GlSweepCompounding sweep.vkf --set boundingBox=9 -o v.mha", "3 (Minimal Fit)"},
    {"US.GlSweepCompounding sweep.vkf --set spacing=-1 -o v.mha", "a number of at least 0"},
    {"US.SweepCropping sweep.vkf --set cropLower=5 -o c.vkf", "2 numbers"},
    {"US.SweepProcessing sweep.vkf --set resample=maybe -o p.vkf", "0 or 1"},
    {"US.FreehandUSFileIo --set location=x.mha --set cropping=10 -o c.vkf", "'cropping': it takes 4 numbers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const auto r = velkaron(std::string("run ") + c.arguments);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, HasSubstr(c.allowed));
    EXPECT_FALSE(fs::exists(path("o.vkf")) || fs::exists(path("v.mha")) || fs::exists(path("c.vkf")));
  }
}

TEST_F(CommandLineTruthTest, AChoiceIsTakenByItsName) {
  saveExample("one sweep", path("sweep.vkf"));
  const auto r = velkaron("run US.GlSweepCompounding sweep.vkf --set boundingBox=frame-normal -o v.mha");
  EXPECT_THAT(r.err, HasSubstr("'frame-normal' is not allowed"));
  const auto named = velkaron("run US.GeometryDetection sweep.vkf --set geometryType=convex --in-place -o o.vkf");
  EXPECT_THAT(named.err, Not(HasSubstr("not allowed")));
}

// A key only configure() reads is declared with its type like the others: a value the type
// refuses stops the run at --set, before anything is read or written. (A calibration offset that
// is not a number would give the sweep a calibration no reader takes: the sweep stays as it was,
// byte for byte, readable.)
TEST_F(CommandLineTruthTest, AKeyOnlyConfigureReadsRefusesAtSetWhatItsTypeRefuses) {
  saveExample("one sweep", path("demo.vkf"));
  const std::string before = Velkaron::Test::readTextFile(path("demo.vkf"));
  const auto r = velkaron("run US.SweepProperties demo.vkf --set calibrationHeightOffset=nan --in-place -o demo.vkf");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("'nan' is not allowed for 'calibrationHeightOffset'"));
  EXPECT_THAT(r.err, HasSubstr("finite"));
  EXPECT_THAT(r.out, Not(HasSubstr("changed in place")));
  EXPECT_EQ(Velkaron::Test::readTextFile(path("demo.vkf")), before);
  EXPECT_EQ(velkaron("info demo.vkf").exitCode, 0);
}

TEST_F(CommandLineTruthTest, AnErrorThatChangedNothingFailsAndWritesNothing) {
  saveExample("one sweep", path("sweep.vkf"));
  const auto r = velkaron("run US.SweepProperties sweep.vkf --set verticalStretch=-1 --in-place -o out.vkf");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("Stretch factor must be a positive value"));
  EXPECT_THAT(r.err, HasSubstr("changed nothing"));
  EXPECT_FALSE(fs::exists(path("out.vkf")));

  const auto stretched = velkaron("run US.SweepProperties sweep.vkf --set verticalStretch=2 --in-place -o out.vkf");
  EXPECT_EQ(stretched.exitCode, 0) << stretched.err;
  EXPECT_TRUE(fs::exists(path("out.vkf")));
}

TEST_F(CommandLineTruthTest, AChangeNoFileKeepsIsReportedInsteadOfWritten) {
  saveExample("one sweep", path("sweep.vkf"));
  const auto r = velkaron("run US.SweepProperties sweep.vkf --set applyFan=1 --in-place -o masked.vkf");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("changed only frame masks, which files do not store"));
  EXPECT_FALSE(fs::exists(path("masked.vkf")));
}

TEST_F(CommandLineTruthTest, NotesReachTheTerminalUnlessQuiet) {
  saveExample("ultrasound frames without tracking", path("clip.vkf"));
  const auto r = velkaron("run US.RemoveDuplicateFrames clip.vkf --set printOnly=1");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("[INFO]"));
  const auto quiet = velkaron("run US.RemoveDuplicateFrames clip.vkf --set printOnly=1 --quiet");
  EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
  EXPECT_THAT(quiet.err, Not(HasSubstr("[INFO]")));
}

TEST_F(CommandLineTruthTest, AnImportWithoutALocationSaysSo) {
  const auto r = velkaron("run US.FreehandUSFileIo -o sweep.vkf");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("needs a location to read from: --set location=PATH"));
}

TEST_F(CommandLineTruthTest, AReaderThatHandsOutNothingSaysSoWithOrWithoutOutput) {
  Velkaron::Test::writeTextFile(path("c.vkc"), "<block name=\"\"/>\n");
  const auto without = velkaron("run US.SweepCalibrationData --set location=c.vkc");
  const auto with = velkaron("run US.SweepCalibrationData --set location=c.vkc -o out.vkf");
  EXPECT_EQ(without.exitCode, 1);
  EXPECT_EQ(with.exitCode, 1);
  EXPECT_THAT(without.err, HasSubstr("read nothing it hands out from 'c.vkc'"));
  EXPECT_THAT(with.err, HasSubstr("read nothing it hands out from 'c.vkc'"));
}

TEST_F(CommandLineTruthTest, RefusedInputsNameTheirModalityAndWhatIsTaken) {
  OwningDataList volume = ExampleInputs::all()[6].create();  // an ultrasound volume
  auto* set = dynamic_cast<SharedImageSet*>(volume[0]);
  ASSERT_NE(set, nullptr);
  set->setModality(Data::Modality::None);
  VelkaronFile(path("volume.vkf")).save(volume.asDataList());
  const auto r = velkaron("run US.ScanConversion3D volume.vkf -o out.mha");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("volume, modality none"));
  EXPECT_THAT(r.err, HasSubstr("it takes: an ultrasound volume"));
}

TEST_F(CommandLineTruthTest, ADegenerateCompoundingSaysAllFramesShareOnePose) {
  Testing::SyntheticSweepSpec spec;
  spec.width = 16;
  spec.height = 16;
  spec.poses.assign(4, Eigen::Matrix4d::Identity());
  auto sweep = Testing::makeSyntheticSweep(std::move(spec));
  sweep->setSelection(Selection::fromAll(sweep->size()));
  VelkaronFile(path("still.vkf")).save(DataList{sweep.get()});
  const auto r = velkaron("run US.GlSweepCompounding still.vkf -o v.mha");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("all selected frames share one pose"));
}

/// The three numbers after the first match of `before` in `text` (empty when there are none).
std::vector<double> numbersAfter(const std::string& text, const std::regex& before) {
  std::smatch match;
  if (!std::regex_search(text, match, before))
    return {};
  std::vector<double> numbers;
  std::istringstream words(match.suffix().str().substr(0, match.suffix().str().find_first_of("]\n")));
  for (std::string word; numbers.size() < 3 && words >> word;)
    if (const auto number = NumberText::parseDouble(word))
      numbers.push_back(*number);
  return numbers;
}

TEST_F(CommandLineTruthTest, TheCompoundingLogsTheCentreThatInfoGivesTheVolume) {
  // Upright frames 12 mm along x, 30 mm up and from -7 to -12 mm along y: far from the origin
  // in every axis, and the box the volume is laid out in is centred on itself.
  Testing::SyntheticSweepSpec spec;
  spec.width = 24;
  spec.height = 16;
  for (int i = 0; i < 6; ++i)
    spec.poses.push_back(Testing::pose(Testing::uprightRotation(), Eigen::Vector3d(12, -7 - i, 30)));
  auto sweep = Testing::makeSyntheticSweep(std::move(spec));
  sweep->setSelection(Selection::fromAll(sweep->size()));
  VelkaronFile(path("off.vkf")).save(DataList{sweep.get()});
  const auto compounding = velkaron("run US.GlSweepCompounding off.vkf -o v.vkf");
  ASSERT_EQ(compounding.exitCode, 0) << compounding.err;
  const auto info = velkaron("info v.vkf");
  ASSERT_EQ(info.exitCode, 0) << info.err;

  const std::vector<double> logged = numbersAfter(compounding.err, std::regex("Center[^\\[]*\\["));
  const std::vector<double> described = numbersAfter(info.out, std::regex("pose \\(focus frame to world\\): centre"));
  ASSERT_EQ(logged.size(), 3u) << compounding.err;
  ASSERT_EQ(described.size(), 3u) << info.out;
  for (size_t axis = 0; axis < 3; ++axis)
    EXPECT_NEAR(logged[axis], described[axis], 0.01) << "axis " << axis << "\n" << compounding.err << info.out;
  EXPECT_NEAR(described[0], 12.0, 1.0);
  EXPECT_NEAR(described[1], -9.5, 1.0);
  EXPECT_THAT(compounding.err, HasSubstr("Center (world) ["));
}

TEST_F(CommandLineTruthTest, CalibrationImportNamesTheMissingFileBesideItsConfiguration) {
  fs::create_directory(path("config"));
  Velkaron::Test::writeTextFile(path("config/import.xml"),
                                "<block name=\"\"><param name=\"calibrationFile\" value=\"calibrations.vkc\"/></block>\n");
  saveExample("one sweep", path("sweep.vkf"));
  const auto missing = velkaron("run US.ImportCalibration sweep.vkf --config config/import.xml --in-place -o c.vkf");
  EXPECT_EQ(missing.exitCode, 1);
  // Taken from the folder of the configuration file, and named.
  EXPECT_THAT(missing.err, HasSubstr("config/calibrations.vkc"));

}

TEST_F(CommandLineTruthTest, TheDocumentedClipSettingsCropTheFrames) {
  const std::string reference = Velkaron::Test::readTextFile(Velkaron::Test::buildPath("CLI_REFERENCE"));
  std::smatch match;
  ASSERT_TRUE(std::regex_search(reference, match, std::regex("`(<block name=\"\"><block name=\"processing\">[^`]*)`")))
      << "docs/cli.md shows no processing.xml";
  Velkaron::Test::writeTextFile(path("processing.xml"), std::regex_replace(match[1].str(), std::regex("\\s+"), " "));
  saveExample("one sweep", path("clip.vkf"));
  const auto r = velkaron("run US.ProcessUltrasoundClip clip.vkf --config processing.xml -o processed.vkf");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const OwningDataList before = VelkaronFile(path("clip.vkf")).load();
  const OwningDataList after = VelkaronFile(path("processed.vkf")).load();
  ASSERT_EQ(after.size(), 1u);
  const auto* input = dynamic_cast<const SharedImageSet*>(before[0]);
  const auto* output = dynamic_cast<const SharedImageSet*>(after[0]);
  ASSERT_NE(output, nullptr);
  EXPECT_LT(output->descriptor(-1).width() * output->descriptor(-1).height(),
            input->descriptor(-1).width() * input->descriptor(-1).height())
      << "cropped to the fan";
}

namespace {

/// The label phantom (labels named after media) saved to `path`.
void saveLabelPhantom(const std::string& path) {
  auto phantom = LabelPhantom::create(24, 2.5);
  VelkaronFile(path).save(DataList{phantom.get()});
}

}  // namespace

TEST_F(CommandLineTruthTest, AMediumIsTakenByItsNameFromAConfigurationFile) {
  saveLabelPhantom(path("labels.vkf"));
  Velkaron::Test::writeTextFile(path("acoustic.xml"), "<block name=\"\"><block name=\"Label_2\"><param "
                                                      "name=\"ultrasoundMedium\" value=\"kidney\"/></block></block>");
  const auto r = velkaron("run US.AcousticProperties labels.vkf --config acoustic.xml --in-place -o labels.vkf");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The run says what it set, and that the medium alone changed.
  EXPECT_THAT(r.err, HasSubstr("Label 2 \"Liver\": medium Kidney (was Liver); kept from before: speed of sound"));
  const OwningDataList saved = VelkaronFile(path("labels.vkf")).load();
  const auto* labels = dynamic_cast<const SharedImageSet*>(saved[0]);
  ASSERT_NE(labels, nullptr);
  const auto* acoustic = labels->components().get<AcousticParametersDataComponent>();
  ASSERT_NE(acoustic, nullptr);
  EXPECT_EQ(acoustic->acousticParameters(2)->medium, Medium::Kidney);
}

TEST_F(CommandLineTruthTest, ARunThatFailsNeverReplacesTheInputItNames) {
  saveLabelPhantom(path("labels.vkf"));
  const std::string before = Velkaron::Test::readTextFile(path("labels.vkf"));
  // Passes the declared checks, then the component refuses the speed with an error.
  Velkaron::Test::writeTextFile(path("acoustic.xml"), "<block name=\"\"><block name=\"Label_2\"><param "
                                                      "name=\"ultrasoundMedium\" value=\"Kidney\"/><param "
                                                      "name=\"SoundSpeed_m_s\" value=\"-5\"/></block></block>");
  const auto r = velkaron("run US.AcousticProperties labels.vkf --config acoustic.xml --in-place -o labels.vkf");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("nothing was written, so 'labels.vkf' keeps what it held"));
  EXPECT_EQ(Velkaron::Test::readTextFile(path("labels.vkf")), before);

  // A run that fails writes nothing, to another file either.
  const auto elsewhere = velkaron("run US.AcousticProperties labels.vkf --config acoustic.xml --in-place -o other.vkf");
  EXPECT_EQ(elsewhere.exitCode, 1);
  EXPECT_THAT(elsewhere.err, HasSubstr("nothing was written, so 'other.vkf' keeps what it held"));
  EXPECT_FALSE(fs::exists(path("other.vkf")));
}

TEST_F(CommandLineTruthTest, HelpDescribesTheBlocksAnAlgorithmReadsWithAnExample) {
  struct Case {
    const char* arguments;
    std::vector<std::string> shown;
  };
  saveExample("one sweep", path("a.vkf"));
  saveExample("one sweep", path("b.vkf"));
  const Case cases[] = {
    {"US.UltrasoundCalibration a.vkf b.vkf",
     {"  multiMode: ", "with more than two sweeps", "  SimilarityMeasure: ", "  Optimizer: ",
      "e.g. <block name=\"SimilarityMeasure\"><param name=\"mode\""}},
    {"US.SyntheticUltrasoundSweep",
     {"  transducerSpline: the path of the probe", "e.g. <block name=\"transducerSpline\"><param name=\"points\"",
      "  directionSpline: "}},
    {"US.NeedleSweepCalibration", {"  maxResidual: ", "Largest residual [mm]: a fit whose mean distance"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const auto help = velkaron(std::string("run ") + c.arguments + " --help");
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.err, "");
    for (const std::string& piece : c.shown)
      EXPECT_THAT(help.out, HasSubstr(piece));
  }
}

TEST_F(CommandLineTruthTest, HelpGivesTheDefaultsARunUses) {
  // Without inputs the help describes the registrations on a CT volume, the volume they are
  // made for: slice-to-volume compares by LC2 there, by NCC only against an ultrasound volume.
  const auto help = velkaron("run US.SliceToVolumeRegistration --help");
  EXPECT_THAT(help.out, HasSubstr("  similarityMeasure: int, default 4;"));
  EXPECT_THAT(help.out, HasSubstr("4 LC2 (the default against CT or MR)"));
  saveExample("a sweep and a volume", path("ultrasound.vkf"));
  EXPECT_THAT(velkaron("run US.SliceToVolumeRegistration ultrasound.vkf --help").out,
              HasSubstr("  similarityMeasure: int, default 2;"));
  // DISA's own default spacing is not the one its models were trained at.
  EXPECT_THAT(velkaron("run US.UltrasoundDISARegistration --help").out,
              HasSubstr("the models the project ships were trained at 2 mm: give 2 with them"));
}

namespace {

/// A declared setting: the key and the names of the blocks down to the block declaring it.
struct DeclaredKey {
  std::vector<std::string> path;
  std::string key;
  ParameterDeclaration declaration;
};

/// Every key `declarations` declares, in the blocks too; a block handed to another reader
/// (kKeysOfAttribute) holds only what it declares itself.
void collectKeys(const Properties& declarations, const std::vector<std::string>& path, std::vector<DeclaredKey>& keys) {
  for (const std::string& key : declarations.paramNames())
    keys.push_back({path, key, ParameterDeclaration(declarations, key)});
  for (const auto& block : declarations.allSubProperties()) {
    std::vector<std::string> inner = path;
    inner.push_back(block->name());
    collectKeys(*block, inner, keys);
  }
}

/// A configuration file holding `key` = `value` in the blocks of `path`.
Properties fileWith(const std::vector<std::string>& path, const std::string& key, const std::string& value) {
  Properties file;
  Properties* block = &file;
  for (const std::string& name : path)
    block = block->addSubProperties(name);
  block->setParamText(key, value);
  return file;
}

/// How many numbers a value of `type` holds: a vector or matrix its size, a number or list one.
int numbersOf(const std::string& type) {
  if (type.rfind("vec", 0) == 0)
    return std::atoi(type.c_str() + 3);
  if (const size_t x = type.find('x'); type.rfind("mat", 0) == 0 && x != std::string::npos)
    return std::atoi(type.c_str() + 3) * std::atoi(type.c_str() + x + 1);
  return 1;
}

/// `block` less the keys declared without a value (read only when given), in its blocks too.
Properties withoutValuelessKeys(Properties block) {
  for (const std::string& key : block.paramNames())
    if (block.paramText(key)->empty() && block.paramType(key) != "string")
      block.removeParam(key);
  for (const auto& sub : block.allSubProperties())
    *sub = withoutValuelessKeys(*sub);
  return block;
}

/// Where `read` is not declared, why not; empty when it is, or when it lies in a block handed
/// whole to another reader.
std::string undeclaredRead(const Properties& declarations, const PropertiesReadRecord::Read& read) {
  const Properties* block = &declarations;
  std::string where;
  for (const std::string& name : read.path) {
    if (block->attribute(kKeysOfAttribute))
      return {};
    block = block->subProperties(name);
    where += name + "/";
    if (!block)
      return {};  // the block itself is reported where it was read
  }
  if (block->attribute(kKeysOfAttribute))
    return {};
  if (read.block)
    return block->subProperties(read.name) ? std::string() : "block " + where + read.name;
  if (!block->hasParam(read.name))
    return "key " + where + read.name;
  return block->paramType(read.name).empty() ? "key " + where + read.name + " (no type)" : std::string();
}

}  // namespace

// Every key configure() reads, at the top and in the blocks it reads, is declared with its type,
// and so is every block it reads: --help lists them and every way in checks them. A key added
// later without a declaration fails here.
TEST_F(CommandLineTruthTest, EveryKeyAConfigurationReadsIsDeclaredWithItsType) {
  std::vector<std::string> undeclared;
  size_t reads = 0;
  for (const AlgorithmFactory::Descriptor* descriptor : factory.algorithmDescriptors()) {
    // Given every declared key and block, and given none (older keys are read in a block's place).
    for (const bool everyDeclared : {true, false}) {
      OwningDataList data;
      std::unique_ptr<Algorithm> algorithm = onItsFirstExample(*descriptor, data);
      ASSERT_NE(algorithm, nullptr) << descriptor->id;
      const Properties declarations = algorithm->declarations();
      const Properties given = everyDeclared ? withoutValuelessKeys(declarations) : Properties();
      const PropertiesReadRecord record(given);
      {
        Log::Capture log;  // what the algorithm makes of the values is not the question here
        algorithm->configure(&given);
      }
      reads += record.reads().size();
      for (const PropertiesReadRecord::Read& read : record.reads())
        if (const std::string problem = undeclaredRead(declarations, read); !problem.empty())
          undeclared.push_back(descriptor->id + " " + problem);
    }
  }
  std::sort(undeclared.begin(), undeclared.end());
  undeclared.erase(std::unique(undeclared.begin(), undeclared.end()), undeclared.end());
  EXPECT_TRUE(undeclared.empty()) << undeclared.size() << " reads are not declared:\n"
                                  << ::testing::PrintToString(undeclared);
  EXPECT_GT(reads, 500u);
}

// Every number setting of every algorithm, those only configure() reads and those in named
// blocks included, takes finite numbers only unless its declaration says what infinity or NaN
// means there: --set and a configuration file refuse the run naming the key, and a panel does
// not hand the value on and logs an error naming the key.
TEST_F(CommandLineTruthTest, EveryNumberSettingRefusesWhatItDeclaresNoMeaningFor) {
  size_t checked = 0;
  std::set<std::string> configureOnly;
  for (const AlgorithmFactory::Descriptor* descriptor : factory.algorithmDescriptors()) {
    OwningDataList data;
    std::unique_ptr<Algorithm> algorithm = onItsFirstExample(*descriptor, data);
    ASSERT_NE(algorithm, nullptr) << descriptor->id;
    // Its declared settings, as --help lists them.
    const Properties declarations = algorithm->declarations();
    Properties written;
    algorithm->configuration(&written);
    const App::AlgorithmParameters parameters(*algorithm, descriptor->id);
    std::vector<DeclaredKey> keys;
    collectKeys(declarations, {}, keys);
    for (const DeclaredKey& setting : keys) {
      const ParameterDeclaration& declaration = setting.declaration;
      const std::string& type = declaration.type();
      if (type != "double" && type != "float" && type != "list" && type.rfind("vec", 0) != 0 &&
          type.rfind("mat", 0) != 0)
        continue;
      const std::string& key = setting.key;
      if (setting.path.empty() && !written.hasParam(key) && !algorithm->parameter(key))
        configureOnly.insert(descriptor->id + " " + key);
      for (const std::string number : {"nan", "inf", "-inf"}) {
        const bool meant = number == "nan" ? declaration.nanMeans().has_value() : declaration.infinityMeans().has_value();
        if (meant)
          continue;
        // The number in every place of a vector or matrix, so that only its value is refused.
        std::string value = number;
        for (int i = 1; i < numbersOf(type); ++i)
          value += " " + number;
        SCOPED_TRACE(fmt::format("{} {}/{}={}", descriptor->id, fmt::join(setting.path, "/"), key, value));
        ++checked;
        try {
          parameters.checkValues(fileWith(setting.path, key, value), " in 'settings.xml'");
          ADD_FAILURE() << "a configuration file takes it";
        } catch (const std::runtime_error& error) {
          EXPECT_THAT(error.what(), HasSubstr("'" + key + "'"));
        }
        if (!setting.path.empty())
          continue;  // --set and the panel give the keys at the top only
        try {
          parameters.settingsBlock({{key, value}});
          ADD_FAILURE() << "--set takes it";
        } catch (const std::runtime_error& error) {
          EXPECT_THAT(error.what(), HasSubstr("'" + key + "'"));
        }
        // What a panel hands on (and the settings it remembers) goes through this check.
        Properties panel;
        panel.setParamText(key, value, type);
        Properties copy;
        Log::Capture log;
        EXPECT_FALSE(acceptedValues(*algorithm, panel, copy, ValueCheck::Declared).hasParam(key)) << "the panel takes it";
        EXPECT_TRUE(log.contains("'" + key + "'"));
      }
    }
  }
  EXPECT_GT(checked, 100u);
  // The keys only configure() reads are among them.
  for (const char* key : {"US.SweepProperties calibrationHeightOffset", "US.UltrasoundRegistration usSegWeightStrength",
                          "US.UltrasoundRegistration usSegWeightMaxDist", "US.SweepPointCorr sweepCoords",
                          "US.SweepPointCorr volumePoints"})
    EXPECT_TRUE(configureOnly.contains(key)) << key;
}

namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

/// The errors of `algorithm`, registered as `id`, given `settings` as --set gives them; it must
/// fail and hand out nothing.
std::vector<std::string> refusalsOfTheAlgorithm(Algorithm& algorithm, const std::string& id, const Settings& settings) {
  const App::AlgorithmParameters parameters(algorithm, id);
  Properties given = parameters.settingsBlock(settings);
  // The synthetic sweep's splines, as in its help's example.
  given.addSubProperties("transducerSpline")->setParam("points", std::vector<double>{-20, 0, 0, 0, 0, 0, 20, 0, 0});
  given.addSubProperties("directionSpline")->setParam("points", std::vector<double>{-20, 0, 40, 0, 0, 40, 20, 0, 40});
  algorithm.configure(&given);
  Log::Capture log;
  algorithm.compute();
  EXPECT_NE(algorithm.status(), Algorithm::Success);
  EXPECT_TRUE(algorithm.takeOutput().empty());
  std::vector<std::string> errors;
  for (const Log::Entry& line : log.entries())
    if (line.level >= Log::Error)
      errors.push_back(line.message);
  return errors;
}

/// The error of the learning operation `name`, made with `settings` as a model's
/// configuration gives them, on a small CT volume; it must fail.
std::vector<std::string> refusalsOfTheOperation(const std::string& name, const Settings& settings) {
  Properties given;
  given.setParam("rotation_axis", Eigen::Vector3d(0, 0, 1));
  for (const auto& [key, value] : settings)
    given.setParam(key, value);
  const std::unique_ptr<ML::Operation> operation = ML::OperationFactory::create(name, &given);
  if (!operation) {
    ADD_FAILURE() << "no operation " << name;
    return {};
  }
  auto volume = std::make_shared<SharedImageSet>();
  volume->add(std::make_shared<SharedImage>(std::make_unique<TypedImage<float>>(4, 4, 4)));
  volume->setModality(Data::Modality::CT);
  try {
    operation->processImages(volume);
  } catch (const std::exception& e) {
    return {e.what()};
  }
  ADD_FAILURE() << name << " cut the frames";
  return {};
}

}  // namespace

// Every setting that sizes an allocation (ImageSizeCheck's inventory) refuses, before anything is
// allocated, a value no memory holds, naming the setting and the size it asks for: the algorithm
// on its first example input, given the value as --set gives it, fails with such an error and
// hands out nothing. A setting that joins the inventory without its row here fails.
TEST_F(CommandLineTruthTest, EverySettingThatSizesAnAllocationRefusesWhatNoMemoryHoldsNamingItself) {
  // Within each limit of its own (10000 frames, 4096 pixels a side), beyond the 2 GB it takes.
  const Settings largeSynthetic = {{"frameCount", "200"}, {"pixelsX", "4096"}, {"pixelsY", "4096"}};
  const std::map<std::string, Settings> rows = {
    {"US.SweepProcessing resampleSpacing", {{"resample", "1"}, {"resampleSpacing", "1e-5"}}},
    {"US.BoneSegmentation Working Resolution", {{"Working Resolution", "1e-5"}}},
    {"US.BoneSegmentationBase Working Resolution", {{"Working Resolution", "1e-5"}}},
    {"US.ScanConversion3D outputDimensions", {{"outputDimensions", "2000000000 2000000000 2000000000"}}},
    {"US.ScanConversion3D outputSpacing", {{"outputSpacing", "1e-6 1e-6 1e-6"}}},
    {"US.VolumeReslicing Slices per frame", {{"Slices per frame", "100000001"}}},
    {"US.GlSweepCompounding spacing", {{"spacing", "0.001"}}},
    {"US.SyntheticUltrasoundSweep frameCount", {{"frameCount", "10000"}, {"pixelsX", "4096"}, {"pixelsY", "4096"}}},
    {"US.SyntheticUltrasoundSweep pixelsX", largeSynthetic},
    {"US.SyntheticUltrasoundSweep pixelsY", largeSynthetic},
    // Beyond what one frame, or one frame's rays, may take.
    {"US.UltrasoundSimulationHybrid linesCount", {{"linesCount", "1000000"}}},
    {"US.UltrasoundSimulationHybrid axialSamplePoints", {{"axialSamplePoints", "1000000"}}},
    {"US.UltrasoundSimulationHybrid elevationRayCount", {{"elevationRayCount", "1000000"}}},
    {"US.UltrasoundSimulationHybrid multReflection", {{"multReflection", "40"}}},
    {"FrameFromVolume output_size", {{"output_size", "1000000 1000000"}}},
  };
  Repository_VelkaronUS shaders;  // the scan conversion's
  Resource::addRepository(&shaders);
  USPlugin plugin;  // the learning operations
  ASSERT_EQ(plugin.init(), 0);
  for (const ImageSizeCheck::SizingSetting& setting : ImageSizeCheck::inventory()) {
    const std::string entry = fmt::format("{} {}", setting.algorithm, setting.key);
    SCOPED_TRACE(entry);
    const auto row = rows.find(entry);
    if (row == rows.end()) {
      ADD_FAILURE() << "no row for the setting";
      continue;
    }
    const std::string id(setting.algorithm);
    std::vector<std::string> errors;
    if (ML::OperationFactory::has(id)) {
      errors = refusalsOfTheOperation(id, row->second);
    } else {
      const AlgorithmFactory::Descriptor* descriptor = factory.algorithmDescriptor(id);
      ASSERT_NE(descriptor, nullptr);
      OwningDataList data;
      std::unique_ptr<Algorithm> algorithm = onItsFirstExample(*descriptor, data);
      ASSERT_NE(algorithm, nullptr);
      errors = refusalsOfTheAlgorithm(*algorithm, id, row->second);
    }
    const bool named = std::any_of(errors.begin(), errors.end(), [&](const std::string& error) {
      const bool size = error.find(" MB") != std::string::npos || error.find("no image can hold") != std::string::npos;
      return size && error.find(setting.key) != std::string::npos;
    });
    EXPECT_TRUE(named) << "no error names the setting and the size:\n" << ::testing::PrintToString(errors);
  }
}

namespace {

/// Computes `algorithm` as configured and checks what takeOutput() hands out against what it
/// declared before: data declared is handed out by a compute that succeeds, nothing declared
/// is nothing handed out, whatever the status. Returns whether compute succeeded.
bool handsOutAsDeclared(Algorithm& algorithm) {
  const std::string declared = algorithm.dataHandedOut();
  {
    Log::Capture log;  // failures are the question of other tests
    algorithm.compute();
  }
  const bool computed = algorithm.status() == Algorithm::Success;  // a hand-over may change it
  const OwningDataList output = algorithm.takeOutput();
  if (declared.empty())
    EXPECT_TRUE(output.empty()) << output.size() << " items handed out, none declared";
  else if (computed)
    EXPECT_FALSE(output.empty()) << "declared '" << declared << "', nothing handed out";
  return computed;
}

}  // namespace

// Every algorithm declares, as it is configured and before compute(), whether compute() hands
// out data (velkaron run checks -o against it before the work): on its first example input, the
// declaration matches what takeOutput() hands out after compute. (Where an example does not
// compute, such as a reader without a location, only "nothing declared, nothing handed out" is
// checked; the next test gives such algorithms what they need.)
TEST_F(CommandLineTruthTest, EveryAlgorithmHandsOutWhatItDeclaredBeforeComputing) {
  Repository_VelkaronUS shaders;  // the scan conversion's
  Resource::addRepository(&shaders);
  size_t computed = 0;
  for (const AlgorithmFactory::Descriptor* descriptor : factory.algorithmDescriptors()) {
    SCOPED_TRACE(descriptor->id);
    OwningDataList data;
    std::unique_ptr<Algorithm> algorithm = onItsFirstExample(*descriptor, data);
    ASSERT_NE(algorithm, nullptr);
    computed += handsOutAsDeclared(*algorithm) ? 1 : 0;
  }
  EXPECT_GE(computed, 24u);
}

// The declaration follows the settings and the inputs: for each kind of algorithm, what it
// declares before compute, and that compute then hands out exactly that.
TEST_F(CommandLineTruthTest, TheDeclarationOfWhatAnAlgorithmHandsOutFollowsItsSettings) {
  Repository_VelkaronUS shaders;
  Resource::addRepository(&shaders);
  const std::string recording = path("recording");
  const struct {
    const char* id;
    const char* example;
    Settings settings;
    bool handsOut;
    bool labelMapToo = false;  // the label phantom after the example's items
  } cases[] = {
    {"US.ScanConversion3D", "an ultrasound volume", {}, true},  // a filter that makes a volume
    {"US.GlSweepCompounding", "one sweep", {{"spacing", "1"}}, true},
    {"US.GlSweepCompounding", "several sweeps", {{"spacing", "1"}, {"individualCompoundings", "1"}}, true},
    // An exporter writes its location, then the reader of that location hands out the sweep.
    {"US.FreehandUSFolderIo", "one sweep", {{"location", recording}}, false},
    {"US.FreehandUSFolderIo", "nothing", {{"location", recording}}, true},
    // In place, unless asked for a new set.
    {"US.SweepProcessing", "one sweep", {{"createNew", "0"}, {"frameMode", "1"}}, false},
    {"US.SweepProcessing", "one sweep", {{"createNew", "1"}, {"frameMode", "1"}}, true},
    {"US.SweepCropping", "one sweep", {{"createNew", "0"}, {"cropLower", "2 2"}}, false},
    {"US.SweepCropping", "one sweep", {{"createNew", "1"}, {"cropLower", "2 2"}}, true},
    {"US.ProcessUltrasoundClip", "one sweep", {{"createNewImage", "0"}}, false},
    {"US.ProcessUltrasoundClip", "one sweep", {{"createNewImage", "1"}}, true},
    // A registration moves its inputs; with a label map of the skin it hands out its distance map.
    {"US.SweepGlobalInit", "a CT volume and a sweep", {}, false},
    {"US.SweepGlobalInit", "a CT volume and a sweep", {{"useSkinSurface", "1"}}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} on {} with {}", c.id, c.example, ::testing::PrintToString(c.settings)));
    OwningDataList data;
    for (const auto& example : ExampleInputs::all())
      if (example.description == std::string(c.example))
        data = example.create();
    if (c.labelMapToo)
      data.add(LabelPhantom::create(24, 2.5));
    std::unique_ptr<Algorithm> algorithm = factory.instantiateAlgorithm(c.id, data.asDataList());
    ASSERT_NE(algorithm, nullptr);
    const App::AlgorithmParameters parameters(*algorithm, c.id);
    const Properties given = parameters.settingsBlock(c.settings);
    algorithm->configure(&given);
    EXPECT_EQ(algorithm->handsOutData(), c.handsOut) << algorithm->dataHandedOut();
    EXPECT_TRUE(handsOutAsDeclared(*algorithm)) << "the case is meant to compute";
  }
}

namespace {

/// The bytes `data` is saved as in a native data file, which holds everything a run keeps.
std::string savedBytes(const DataList& data, const std::string& path) {
  VelkaronFile(path).save(data);
  return Velkaron::Test::readTextFile(path);
}

/// Settings that make an algorithm change its inputs where its defaults only report (or do
/// nothing), for the table of runs without -o.
const std::map<std::string, Settings> kChangingSettings = {
  {"US.UltrasoundRegistration", {{"transformationMode", "3"}}},
  {"US.SweepGlobalInit", {{"usePredMap", "1"}}},
  {"US.GeometryDetection", {{"applyGeometry", "1"}}},
  {"US.FrameGeometryProperties", {{"type", "2"}}},
};

std::set<std::string> CommandLineTruthTest::forEveryChangingAlgorithm(
    const std::function<void(const std::string& id, const Algorithm& algorithm, const std::string& setArguments,
                             const std::string& inputBytes)>& check) {
  std::set<std::string> checked;
  for (const AlgorithmFactory::Descriptor* descriptor : factory.algorithmDescriptors()) {
    SCOPED_TRACE(descriptor->id);
    OwningDataList data;
    std::unique_ptr<Algorithm> algorithm = onItsFirstExample(*descriptor, data);
    EXPECT_NE(algorithm, nullptr);
    if (!algorithm)
      continue;
    const auto row = kChangingSettings.find(descriptor->id);
    const Settings settings = row == kChangingSettings.end() ? Settings{} : row->second;
    const Properties given = App::AlgorithmParameters(*algorithm, descriptor->id).settingsBlock(settings);
    algorithm->configure(&given);
    if (!algorithm->changesInputs())
      continue;
    std::string setArguments;
    for (const auto& [key, value] : settings)
      setArguments += " --set " + key + "=" + value;
    check(descriptor->id, *algorithm, setArguments, savedBytes(data.asDataList(), path("input.vkf")));
    checked.insert(descriptor->id);
  }
  return checked;
}

}  // namespace

// An algorithm that declares, as it is configured and before compute(), that it changes none of
// its inputs keeps that promise: on its first example input, the inputs saved after compute are
// the bytes they were saved as before (velkaron run lets such an algorithm run without -o, and
// offers it no --in-place).
TEST_F(CommandLineTruthTest, EveryAlgorithmThatDeclaresNoChangeLeavesItsInputsAsAFileKeepsThem) {
  Repository_VelkaronUS shaders;  // the scan conversion's
  Resource::addRepository(&shaders);
  size_t unchanging = 0;
  for (const AlgorithmFactory::Descriptor* descriptor : factory.algorithmDescriptors()) {
    SCOPED_TRACE(descriptor->id);
    OwningDataList data;
    std::unique_ptr<Algorithm> algorithm = onItsFirstExample(*descriptor, data);
    ASSERT_NE(algorithm, nullptr);
    if (algorithm->changesInputs() || data.empty())
      continue;
    ++unchanging;
    const std::string before = savedBytes(data.asDataList(), path("before.vkf"));
    {
      Log::Capture log;  // failures are the question of other tests
      algorithm->compute();
    }
    algorithm->takeOutput();
    EXPECT_TRUE(savedBytes(data.asDataList(), path("after.vkf")) == before)
        << "changed its inputs, declaring no change";
  }
  EXPECT_GE(unchanging, 15u);
}

// A run without -o of an algorithm that changes its inputs would compute, print and drop what it
// changed: it is refused (exit 2) once the settings are read, before the algorithm starts (no
// progress, no note of its own), naming --in-place -o FILE, and the input stays byte for byte.
// Every algorithm of the registry that declares a change on its first example input, with the
// settings that make those that only report change something.
TEST_F(CommandLineTruthTest, EveryAlgorithmThatChangesItsInputsIsRefusedWithoutOutputBeforeItRuns) {
  const std::set<std::string> refused = forEveryChangingAlgorithm([&](const std::string& id, const Algorithm& algorithm,
                                                                      const std::string& setArguments,
                                                                      const std::string& before) {
    const auto r = velkaron("run " + id + " input.vkf" + setArguments);
    EXPECT_EQ(r.exitCode, 2);
    // Its last line; what the algorithm logged on being made on the data may come before.
    EXPECT_THAT(r.err, ::testing::EndsWith(fmt::format("velkaron: 'run' needs an output file (-o FILE): {} changes {}, which a run without "
                                 "-o would not keep; --in-place -o FILE saves the inputs as it leaves them{}; nothing "
                                 "was run (see velkaron --help)\n",
                                 id,
                                 algorithm.handsOutData() ? algorithm.inputsChanged() + " and hands out " +
                                                                algorithm.dataHandedOut()
                                                          : algorithm.inputsChanged(),
                                 algorithm.handsOutData() ? ", with what it hands out" : "")));
    EXPECT_THAT(r.err, Not(HasSubstr("%")));  // no progress
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Velkaron::Test::readTextFile(path("input.vkf")), before);
  });
  for (const char* id : {"US.SweepPointCorr", "US.UltrasoundRegistration", "US.UltrasoundCalibration",
                         "US.NeedleSweepCalibration", "US.RemoveDuplicateFrames", "US.SweepCropping", "US.SweepMotion",
                         "US.SweepProcessing", "US.SweepProperties", "US.FrameGeometryProperties",
                         "US.AcousticProperties", "US.SliceToVolumeRegistration", "US.UltrasoundConeCalibration",
                         "US.ImportCalibration", "US.SweepGlobalInit", "US.GeometryDetection"})
    EXPECT_EQ(refused.count(id), 1u) << id << " is not refused without -o";
}

// An -o without --in-place for an algorithm that changes its inputs would receive what it hands
// out, or nothing, and drop the change it computed (US.SweepGlobalInit's move, with only its two
// prediction maps written): it is refused (exit 2) before the algorithm starts, naming --in-place
// -o with the file, whether or not the algorithm also hands out data, and nothing is written.
TEST_F(CommandLineTruthTest, EveryAlgorithmThatChangesItsInputsIsRefusedWithOutputAloneBeforeItRuns) {
  const std::set<std::string> refused = forEveryChangingAlgorithm([&](const std::string& id, const Algorithm& algorithm,
                                                                      const std::string& setArguments,
                                                                      const std::string& before) {
    const auto r = velkaron("run " + id + " input.vkf -o out.vkf" + setArguments);
    EXPECT_EQ(r.exitCode, 2);
    const std::string lastLine = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
    EXPECT_THAT(lastLine, HasSubstr("--in-place -o out.vkf saves"));
    EXPECT_THAT(lastLine, HasSubstr("nothing was run"));
    EXPECT_THAT(lastLine, HasSubstr(algorithm.handsOutData()
                                      ? "'-o out.vkf' alone would keep only what " + id + " hands out"
                                      : id + " hands out no data, so 'out.vkf' would hold nothing"));
    EXPECT_THAT(r.err, Not(HasSubstr("%")));  // no progress
    EXPECT_THAT(r.err, Not(HasSubstr("Global initialization")));  // no registration report
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(path("out.vkf")));
    EXPECT_EQ(Velkaron::Test::readTextFile(path("input.vkf")), before);
  });
  // Those that also hand out data (the global initialisation its prediction maps) among them.
  for (const char* id : {"US.SweepGlobalInit", "US.UltrasoundRegistration", "US.SweepCropping", "US.SweepPointCorr",
                         "US.RemoveDuplicateFrames", "US.GeometryDetection"})
    EXPECT_EQ(refused.count(id), 1u) << id << " is not refused with -o alone";
}

// What the algorithm declares it hands out is checked against the file -o names before the work:
// a compounded volume, which no DICOM writer takes (the plug-in's writes sweeps), and one volume
// per sweep, which a MetaImage file cannot hold, are refused before the compounding starts (no
// note or progress of it), naming the file and what the run would hand out; one volume in a
// MetaImage file is computed and written.
TEST_F(CommandLineTruthTest, AnOutputThatCannotHoldTheDeclaredResultIsRefusedBeforeTheWork) {
  saveExample("several sweeps", path("sweeps.vkf"));
  const struct {
    const char* arguments;
    const char* message;
  } cases[] = {
    {"run US.GlSweepCompounding sweeps.vkf -o volume.dcm",
     "velkaron: cannot write DICOM file 'volume.dcm': no DICOM writer takes a volume (writers: Enhanced Multi-Frame "
     "UltrasoundSweep); US.GlSweepCompounding hands out the compounded volume; nothing was run\n"},
    {"run US.GlSweepCompounding sweeps.vkf --set individualCompoundings=1 -o volumes.mha",
     "velkaron: cannot write 'volumes.mha': a MetaImage file holds one image; the output holds 2 image sets (write a "
     ".vkf file instead); US.GlSweepCompounding hands out one compounded volume per sweep; nothing was run\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const auto r = velkaron(c.arguments);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(path("volume.dcm")));
  EXPECT_FALSE(fs::exists(path("volumes.mha")));
  const auto written = velkaron("run US.GlSweepCompounding sweeps.vkf -o volume.mha");
  EXPECT_EQ(written.exitCode, 0) << written.err;
  EXPECT_THAT(written.err, HasSubstr("Compounding volume size"));
  EXPECT_TRUE(fs::exists(path("volume.mha")));
}

// A registration without a pass or an initialisation has nothing to register: the run says so
// before any work (it compounded the sweep for nothing before, then warned), names what to set,
// and runs nothing. Without -o that is what was asked (exit 0); an -o would hold nothing, so it
// is refused, and neither it nor the result table is written.
TEST_F(CommandLineTruthTest, ARegistrationWithNothingToRegisterSaysSoBeforeAnyWork) {
  saveExample("a CT volume and a sweep", path("pair.vkf"));
  const std::string before = Velkaron::Test::readTextFile(path("pair.vkf"));
  const std::string run = "run US.UltrasoundRegistration pair.vkf --set resultFilename=r.csv";
  const auto told = velkaron(run);
  EXPECT_EQ(told.exitCode, 0) << told.err;
  EXPECT_EQ(told.out, "US.UltrasoundRegistration: nothing to do as it is configured: no pass and no initialization "
                      "chosen, so there is nothing to register: --set transformationMode=3 runs the translation "
                      "search and the local rigid pass (1 translation search, 2 local rigid, 4 local affine; "
                      "docs/cli.md); nothing was run\n");
  const auto refused = velkaron(run + " --in-place -o out.vkf");
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_THAT(refused.err, HasSubstr("velkaron: US.UltrasoundRegistration has nothing to do as it is configured: no "
                                     "pass and no initialization chosen"));
  EXPECT_THAT(refused.err, HasSubstr("nothing was run, and nothing was written to 'out.vkf'\n"));
  for (const auto& r : {told, refused}) {
    // compute() warns so only once it has compounded the sweep and prepared the volumes.
    EXPECT_THAT(r.err, Not(HasSubstr("nothing to register, so nothing was moved")));
    EXPECT_THAT(r.err, Not(HasSubstr("Compounding volume size")));
  }
  EXPECT_FALSE(fs::exists(path("out.vkf")));
  EXPECT_FALSE(fs::exists(path("r.csv")));
  EXPECT_EQ(Velkaron::Test::readTextFile(path("pair.vkf")), before);
}

// A bit that names no pass is refused before the work, as a run with no pass is: it would
// compound the sweep and prepare the volumes, run no pass, and fail as a run that changed nothing.
TEST_F(CommandLineTruthTest, ARegistrationModeThatNamesNoPassIsRefusedBeforeAnyWork) {
  saveExample("a CT volume and a sweep", path("pair.vkf"));
  for (const char* mode : {"8", "9", "-1"}) {
    SCOPED_TRACE(mode);
    const auto refused = velkaron(std::string("run US.UltrasoundRegistration pair.vkf --set resultFilename=r.csv "
                                              "--in-place -o out.vkf --set transformationMode=") + mode);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_THAT(refused.err, HasSubstr(std::string("'") + mode + "' is not allowed for 'transformationMode': it "
                                       "takes a whole number from 0 to 7"));
    EXPECT_THAT(refused.err, Not(HasSubstr("Compounding volume size")));
    EXPECT_FALSE(fs::exists(path("out.vkf")));
    EXPECT_FALSE(fs::exists(path("r.csv")));
  }
}

// US.ProbeDeformation changes none of its inputs: an -o that names its sweep's file is answered
// with a new file name, not --in-place, whose save onto the input would replace the sweep file
// with the volume first; that save is refused before the work, the file kept byte for byte and
// the table not written.
TEST_F(CommandLineTruthTest, AnAlgorithmThatChangesNoInputIsOfferedANewFileNotTheSaveInPlace) {
  saveExample("a CT volume and a sweep", path("demo.vkf"));
  const std::string before = Velkaron::Test::readTextFile(path("demo.vkf"));
  const std::string run = "run US.ProbeDeformation demo.vkf --set resultFilename=stats.csv ";
  const auto refused = velkaron(run + "-o demo.vkf");
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_THAT(refused.err, HasSubstr("US.ProbeDeformation changes none of its inputs: give -o a new file, such as "
                                     "'demo-out.vkf'"));
  EXPECT_THAT(refused.err, Not(HasSubstr("--in-place")));
  const auto inPlace = velkaron(run + "--in-place -o demo.vkf");
  EXPECT_EQ(inPlace.exitCode, 2);
  EXPECT_THAT(inPlace.err, HasSubstr("'--in-place -o demo.vkf' would replace that input"));
  EXPECT_THAT(inPlace.err, HasSubstr("give -o a new file, such as 'demo-out.vkf'; nothing was run"));
  EXPECT_EQ(inPlace.out, "");
  EXPECT_EQ(Velkaron::Test::readTextFile(path("demo.vkf")), before);
  EXPECT_FALSE(fs::exists(path("stats.csv")));
  EXPECT_FALSE(fs::exists(path("demo-out.vkf")));
}
