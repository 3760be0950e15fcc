/*
 * Checks the store that keeps one calibration matrix per probe and tracker pair, from the text
 * form of its keys through validation and change signals to reading and writing files. Each test
 * builds its own stores, fed either directly, from property blocks put together in memory, or from
 * files in a temporary folder. Matrices are mostly compared exactly, so a lost digit shows. Log
 * captures count the messages, which ties each refusal to its reason and shows that nothing is
 * reported twice.
 */
#include "us/calibration/SweepCalibrationData.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesXml.h"
#include "tests/support/TestHelpers.h"
#include "tests/us/calibration/CalibrationTestSupport.h"
#include "us/calibration/SweepCalibrationDataIO.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace Velkaron::US {
namespace {

namespace fs = std::filesystem;

/// A rotation of 0.1 rad about a skew axis with a translation of thirds of a millimetre:
/// numbers without a short decimal form.
Eigen::Matrix4d skewCalibration(double turns = 1.0) {
  // Angle and translation both scale with turns, so different values give matrices that cannot be
  // confused: 2 gives 0.2 rad and (2/3, -4/3, 20/3). The axis is normalized because AngleAxis
  // needs a unit vector; otherwise the result would not be a rotation and the store would refuse
  // it.
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.1 * turns, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
  m.topRightCorner<3, 1>() = Eigen::Vector3d(1.0 / 3.0, -2.0 / 3.0, 10.0 / 3.0) * turns;
  return m;
}

std::string calibrationTestFile(const std::string& name) {
  // The process id keeps test programs running side by side apart. Within one process the folder
  // is shared, so each test needs its own file names.
  const fs::path folder = fs::temp_directory_path() / ("calibration-store-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  return (folder / name).string();
}

TEST(ProbeTrackerPair, TextFormAndParsing) {
  struct Case {
    std::string probe, tracker, text;
  };
  // An empty probe gives an empty text even when a tracker is set, while an empty tracker only
  // drops the dash. The text therefore does not identify every pair.
  for (const Case& c : std::vector<Case>{{"L12", "A", "L12-A"}, {"", "A", ""}, {"L12", "", "L12"}, {"", "", ""}})
    EXPECT_EQ(ProbeTrackerPair(c.probe, c.tracker).string(), c.text) << c.probe << "/" << c.tracker;

  struct Parse {
    std::string text, probe, tracker;
  };
  // The split is at the first dash: "L12-A-B" gives "L12" and "A-B". A dash in the tracker
  // survives, whereas one in a probe name would end up on the tracker's side.
  for (const Parse& c : std::vector<Parse>{{"L12-A-B", "L12", "A-B"}, {"-A", "", "A"}, {"L12", "L12", ""},
                                           {"L12-", "L12", ""}, {"*-Probe", "*", "Probe"}}) {
    const ProbeTrackerPair parsed = ProbeTrackerPair::fromString(c.text);
    EXPECT_EQ(parsed.probe, c.probe) << c.text;
    EXPECT_EQ(parsed.trackerID, c.tracker) << c.text;
  }
}

TEST(ProbeTrackerPair, KeysWithEqualConcatenationsStayApart) {
  SweepCalibrationData store;
  // Both keys join to "L12A", so a store keyed by the plain concatenation would let the second
  // matrix overwrite the first.
  ASSERT_TRUE(store.checkAndAddMatrix(skewCalibration(1), ProbeTrackerPair("L1", "2A")));
  ASSERT_TRUE(store.checkAndAddMatrix(skewCalibration(2), ProbeTrackerPair("L12", "A")));
  ASSERT_EQ(store.knownProbeTrackerPairs().size(), 2u);
  EXPECT_EQ(*store.tipOfProbeCalibration(ProbeTrackerPair("L1", "2A")), skewCalibration(1));
  EXPECT_EQ(*store.tipOfProbeCalibration(ProbeTrackerPair("L12", "A")), skewCalibration(2));
  // Ordered by probe first, byte by byte.
  EXPECT_EQ(store.knownProbeTrackerPairs()[0].probe, "L1");
  // The byte C3 is 195 unsigned but -61 as a signed char, which would sort it before "z" (122)
  // instead of after.
  EXPECT_TRUE(ProbeTrackerPair("L", "z") < ProbeTrackerPair("L", "\xC3")) << "bytes compare unsigned";
}

TEST(ProbeTrackerPair, ReadsCurrentAndDeprecatedTrackerKeys) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> params;
    std::string expectedTracker;
    const char* expectedLog;
  };
  // When both keys are present the deprecated one wins, so "both" expects T0, with the warning.
  // With neither, the tracker the pair already had stays.
  const std::vector<Case> cases{
    {"current", {{"probe", "L12"}, {"trackerID", "T1"}}, "T1", nullptr},
    {"deprecated", {{"probe", "L12"}, {"tracker", "T0"}}, "T0", "Found deprecated \"tracker\" in ProbeTrackerPair configuration"},
    {"both", {{"probe", "L12"}, {"tracker", "T0"}, {"trackerID", "T1"}}, "T0", "Found deprecated"},
    {"none", {{"probe", "L12"}}, "kept", "Could not configure trackerID"},
  };
  for (const Case& c : cases) {
    Properties block("ProbeTracker");
    for (const auto& [key, value] : c.params)
      block.setParam(key, value);
    // These starting values occur in no block, so a field left alone can be told from one that was
    // read.
    ProbeTrackerPair pair("old", "kept");
    Log::Capture log;
    pair.configure(&block);
    EXPECT_EQ(pair.probe, "L12") << c.name;
    EXPECT_EQ(pair.trackerID, c.expectedTracker) << c.name;
    if (c.expectedLog)
      EXPECT_TRUE(log.contains(c.expectedLog)) << c.name;
    else
      EXPECT_EQ(log.count(Log::Warning), 0u) << c.name;
  }
}

TEST(SweepCalibrationData, ValidityTest) {
  struct Case {
    const char* name;
    Eigen::Matrix4d matrix;
    bool accepted;
    const char* message;
  };
  // Changes only the last element. 1 + 1e-7 is refused and 1 + 1e-13 accepted, which places the
  // tolerance between the two.
  auto bottom = [](double last) {
    Eigen::Matrix4d m = skewCalibration();
    m(3, 3) = last;
    return m;
  };
  Eigen::Matrix4d scaled = skewCalibration();
  // The bottom row stays intact, so this matrix passes the transformation check and fails only the
  // rigid one, as its message shows.
  scaled.topLeftCorner<3, 3>() *= 1.001;
  Eigen::Matrix4d withNaN = skewCalibration();
  // Comparisons with NaN are false, so a check that only asks whether the error exceeds a limit
  // would let this matrix through.
  withNaN(0, 0) = std::nan("");
  Eigen::Matrix4d nanTranslation = skewCalibration();
  // Here the rotation part is flawless, so looking at the 3x3 block alone would miss the NaN; the
  // infinite translation below tests the same.
  nanTranslation(1, 3) = std::nan("");
  Eigen::Matrix4d infiniteTranslation = skewCalibration();
  infiniteTranslation(2, 3) = -HUGE_VAL;
  // The reflection has determinant -1 and is still accepted: the check asks for orthogonal axes of
  // unit length, not for a right-handed frame.
  const std::vector<Case> cases{
    {"rigid", skewCalibration(), true, nullptr},
    {"bottom 1+1e-7", bottom(1 + 1e-7), false, "is not a valid transformation matrix:"},
    {"bottom 1+1e-13", bottom(1 + 1e-13), true, nullptr},
    {"scaled 1.001", scaled, false, "is not a valid rigid transformation:"},
    {"reflection", Eigen::Vector4d(-1, 1, 1, 1).asDiagonal().toDenseMatrix(), true, nullptr},
    {"NaN", withNaN, false, "is not a valid rigid transformation:"},
    {"NaN translation", nanTranslation, false, "is not a valid rigid transformation:"},
    {"infinite translation", infiniteTranslation, false, "is not a valid rigid transformation:"},
  };
  for (const Case& c : cases) {
    // A fresh store and counter for each case, so the expected counts are simply one or zero.
    SweepCalibrationData store;
    int signals = 0;
    store.changed.connect([&signals] { ++signals; });
    Log::Capture log;
    EXPECT_EQ(store.addTipOfProbeCalibration(c.matrix, ProbeTrackerPair("L12", "T1")), c.accepted) << c.name;
    EXPECT_EQ(store.calibrationDataCount(ProbeTrackerPair("L12", "T1")), c.accepted ? 1 : 0) << c.name;
    // A refused matrix must neither be stored nor announced to listeners.
    EXPECT_EQ(signals, c.accepted ? 1 : 0) << c.name;
    if (c.message) {
      const std::string expected = std::string("Calibration matrix for \"L12-T1\" ") + c.message;
      EXPECT_EQ(log.count(Log::Error, "SweepCalibrationData", expected), 1u) << c.name;
    }
  }
}

TEST(SweepCalibrationData, OperationsAndTheirSignals) {
  SweepCalibrationData store;
  int signals = 0;
  store.changed.connect([&signals] { ++signals; });
  const ProbeTrackerPair a("A", "1"), b("B", "1"), missing("X", "9");
  store.checkAndAddMatrix(skewCalibration(1), a);
  store.checkAndAddMatrix(skewCalibration(2), b);
  // checkAndAddMatrix stores without emitting changed, unlike addTipOfProbeCalibration, which
  // signals each accepted matrix.
  EXPECT_EQ(signals, 0);

  // Removing or renaming a key that is not there changes nothing but still emits, so a listener
  // cannot take the signal as proof of a change.
  store.removeCalibrationData(missing);
  store.renameCalibrationData(missing, a);
  EXPECT_EQ(signals, 2);
  EXPECT_EQ(store.knownProbeTrackerPairs().size(), 2u);

  store.renameCalibrationData(a, b);  // onto an existing key: replaces its matrix
  EXPECT_EQ(store.knownProbeTrackerPairs().size(), 1u);
  EXPECT_EQ(*store.tipOfProbeCalibration(b), skewCalibration(1));

  SweepCalibrationData other;
  other.checkAndAddMatrix(skewCalibration(3), b);
  other.checkAndAddMatrix(skewCalibration(4), a);
  // Key b exists and keeps its matrix, so only a is added. The append emits once however many
  // entries it carries, which brings the count to 4: two for the missing key, one for the rename
  // and one here.
  store.append(other);
  EXPECT_EQ(*store.tipOfProbeCalibration(b), skewCalibration(1)) << "present entries keep their matrix";
  EXPECT_EQ(*store.tipOfProbeCalibration(a), skewCalibration(4));
  EXPECT_EQ(signals, 4);

  SweepCalibrationData copy = store;
  EXPECT_TRUE(copy == store);
  Eigen::Matrix4d nudged = skewCalibration(4);
  // Equality is exact: a shift of 1e-9 in one translation entry already makes the stores differ.
  nudged(0, 3) += 1e-9;
  copy.checkAndAddMatrix(nudged, a);
  EXPECT_FALSE(copy == store);
}

TEST(SweepCalibrationData, ReadsCalibrationBlocks) {
  Properties root;
  // A null matrix or probe leaves that part out of the block, which is how the incomplete blocks
  // below are made.
  auto addBlock = [&root](const std::string& name, const Eigen::Matrix4d* matrix, const char* probe) {
    Properties* block = root.addSubProperties(name);
    if (matrix)
      block->setParam("mat", *matrix);
    if (probe)
      ProbeTrackerPair(probe, "T1").configuration(block->addSubProperties("ProbeTracker"));
  };
  const Eigen::Matrix4d good = skewCalibration();
  Eigen::Matrix4d bad = good;
  // A nonzero entry in the bottom row makes this no transformation matrix, so the store must
  // refuse it.
  bad(3, 0) = 1;
  // Names that begin with "Calibration" are read whatever follows, so "Calibration1" and
  // "Calibrations" count too.
  addBlock("Calibration", &good, "L1");
  addBlock("Calibration1", &good, "L2");
  addBlock("Calibrations", &good, "L3");
  addBlock("Calib", &good, "L4");           // name too short: not a calibration
  addBlock("Calibration", nullptr, "L5");   // no matrix: skipped silently
  addBlock("Calibration", &good, nullptr);  // legacy, twice: one warning
  addBlock("Calibration", &good, nullptr);
  addBlock("Calibration", &bad, "L6");

  SweepCalibrationData store;
  int signals = 0;
  store.changed.connect([&signals] { ++signals; });
  Log::Capture log;
  store.configure(&root);
  std::vector<std::string> keys;
  for (const auto& key : store.knownProbeTrackerPairs())
    keys.push_back(key.string());
  EXPECT_EQ(keys, (std::vector<std::string>{"L1-T1", "L2-T1", "L3-T1"}));
  // One signal for the whole read, not one for each stored block.
  EXPECT_EQ(signals, 1);
  EXPECT_EQ(log.count(Log::Warning, "SweepCalibrationData", "legacy calibrations without probe-tracker pair"), 1u);
  EXPECT_EQ(log.count(Log::Error, "SweepCalibrationData", "Could not configure L6-T1 calibration\n"), 1u);

  EXPECT_EQ(log.count(Log::Warning, "SweepCalibrationData", "given more than once"), 0u);

  store.configure(&root);  // reading again adds to (and here replaces within) the store
  EXPECT_EQ(store.knownProbeTrackerPairs().size(), 3u);
  EXPECT_EQ(log.count(Log::Warning, "SweepCalibrationData", "given more than once"), 0u)
      << "only keys repeated within one file are duplicates";
  // A null block is ignored without a signal, so the count stays at the two real reads.
  store.configure(nullptr);
  EXPECT_EQ(signals, 2);
}

// One probe and tracker given twice in one file (two stores pasted together) is two meanings
// where the store keeps one matrix: the file is refused naming both blocks and their lines,
// before anything is stored; neither the first nor the last is taken.
TEST(SweepCalibrationData, AKeyGivenTwiceIsRefusedNamingBothBlocks) {
  Properties root;
  auto addBlock = [&root](const Eigen::Matrix4d& matrix, const char* probe) {
    Properties* block = root.addSubProperties("Calibration");
    block->setParam("mat", matrix);
    ProbeTrackerPair(probe, "T1").configuration(block->addSubProperties("ProbeTracker"));
  };
  addBlock(skewCalibration(1), "L12");
  addBlock(skewCalibration(2), "C5");
  addBlock(skewCalibration(3), "L12");
  SweepCalibrationData store;
  // Blocks are numbered from one in file order. The C5 block between the two is number 2, hence
  // "block 1 and block 3".
  EXPECT_THAT([&] { store.configure(&root); },
              ::testing::ThrowsMessage<std::runtime_error>(::testing::HasSubstr(
                "the calibration for \"L12-T1\" is given twice, by block 1 and block 3, where one is read")));
  // The C5 entry is valid and unique, yet it is missing too, which shows that the search for
  // duplicates runs before anything is stored.
  EXPECT_TRUE(store.knownProbeTrackerPairs().empty());

  // Read from a file, the blocks' lines are named too, and the file gives no store.
  const std::string path = calibrationTestFile("twice.vkc");
  PropertiesXml::saveFile(root, path);
  Log::Capture log;
  // Unlike configure, load does not throw: the refusal becomes an empty optional and one logged
  // error.
  EXPECT_FALSE(SweepCalibrationDataIO::load(path));
  // The expected text stops before the second line number, which depends on how many lines the
  // earlier blocks take up in the file.
  EXPECT_EQ(log.count(Log::Error, "", "the calibration for \"L12-T1\" is given twice, by block 1 (line 3) and block 3 (line "),
            1u);
}

TEST(SweepCalibrationDataIO, RoundTripsAtFullPrecision) {
  SweepCalibrationData store;
  ASSERT_TRUE(store.checkAndAddMatrix(skewCalibration(1), ProbeTrackerPair("L1", "2A")));
  ASSERT_TRUE(store.checkAndAddMatrix(skewCalibration(-7), ProbeTrackerPair("L12", "A")));
  // A pair with both names empty has an empty text form but is still a key of its own, and must
  // come back from the file.
  ASSERT_TRUE(store.checkAndAddMatrix(skewCalibration(0.5), ProbeTrackerPair("", "")));
  const std::string path = calibrationTestFile("roundtrip.vkc");
  ASSERT_TRUE(SweepCalibrationDataIO::save(path, store));

  std::optional<SweepCalibrationData> loaded = SweepCalibrationDataIO::load(path);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(*loaded == store);
  // Repeats the comparison matrix by matrix, so a failure names the key whose digits were lost.
  for (const auto& [key, matrix] : store.calibrations())
    EXPECT_EQ(*loaded->tipOfProbeCalibration(key), matrix) << "bit-identical: " << key.string();

  // The file is a root block without a name holding "Calibration" blocks.
  auto root = PropertiesXml::loadFile(path);
  EXPECT_EQ(root->name(), "");
  EXPECT_EQ(root->subPropertiesAll("Calibration").size(), 3u);
  // Files are written with the current key "trackerID"; the deprecated "tracker" is only
  // understood when reading.
  EXPECT_TRUE(root->subPropertiesAll("Calibration")[0]->subProperties("ProbeTracker")->hasParam("trackerID"));
}

TEST(SweepCalibrationDataIO, EmptyStoreLoadsAsPresentEmptyStore) {
  const std::string path = calibrationTestFile("empty.vkc");
  ASSERT_TRUE(SweepCalibrationDataIO::save(path, SweepCalibrationData()));
  EXPECT_TRUE(PropertiesXml::loadFile(path)->allSubProperties().empty());
  // An empty optional means the file could not be loaded, so a file without blocks must give a
  // present store with no entries.
  std::optional<SweepCalibrationData> loaded = SweepCalibrationDataIO::load(path);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->knownProbeTrackerPairs().empty());
}

TEST(SweepCalibrationDataIO, BadFilesGiveNothing) {
  struct Case {
    const char* name;
    // No content means that no file is written, which is the "missing" case.
    std::optional<std::string> content;
    const char* message;
  };
  const std::vector<Case> cases{
    {"missing", std::nullopt, "File does not exist"},
    {"garbage", std::string("not a property file\n"), "Could not parse properties"},
    {"truncated", std::string("<properties>\n<property name=\"Calibration\">\n"), "Could not parse properties"},
  };
  for (const Case& c : cases) {
    const std::string path = calibrationTestFile(std::string("bad-") + c.name + ".vkc");
    // Clears a leftover from an earlier run with the same process id; otherwise the "missing" file
    // might exist.
    fs::remove(path);
    if (c.content)
      Velkaron::Test::writeTextFile(path, *c.content);
    Log::Capture log;
    EXPECT_FALSE(SweepCalibrationDataIO::load(path)) << c.name;
    EXPECT_EQ(log.count(Log::Error, "", c.message), 1u) << c.name;
  }
  // Saving does not create missing folders. It returns false when the target folder is not there.
  EXPECT_FALSE(SweepCalibrationDataIO::save(calibrationTestFile("no-folder/x/y.vkc"), SweepCalibrationData()));
}

// The editor opens only a file it can save back whole: a settings file or a file holding a
// calibration the store refuses is not shown as a list without it.
TEST(SweepCalibrationDataIO, TheEditorOpensOnlyFilesItCanSaveBack) {
  // The sixteen numbers are in row order: the first row scales x by 2 and shifts it by 5, and the
  // bottom row is 0 0 0 1. The matrix is therefore a transformation, but not a rigid one.
  const std::string scaled = Testing::calibrationFileXml({{"2 0 0 5 0 1 0 0 0 0 1 0 0 0 0 1", "C7", "T2"}});
  const struct {
    const char* name;
    std::string content;
    const char* reason;
  } cases[] = {
    {"settings", Testing::kSplineSettingsXml,
     "holds no \"Calibration\" block but other settings"},
    {"scaled", scaled, "holds a calibration for \"C7-T2\" that is not a valid rigid transformation (block 1)"},
  };
  for (const auto& c : cases) {
    const std::string path = calibrationTestFile(std::string("edit-") + c.name + ".vkc");
    Velkaron::Test::writeTextFile(path, c.content);
    Log::Capture log;
    SweepCalibrationDataIO editor;
    editor.setLocation(path);
    // A refusal shows as status 1 and a single error naming the file and the reason, not as an
    // exception.
    editor.compute();
    EXPECT_EQ(editor.status(), 1) << c.name;
    EXPECT_EQ(log.count(Log::Error, "", std::string("Cannot edit the calibration file: '") + path + "' " + c.reason), 1u)
      << c.name;
  }
}

}  // namespace
}  // namespace Velkaron::US
