/*
 * Calls the export and import algorithms directly, without the command line, on sweeps from
 * makeCalibrationSweep. An export converts the sweep's image-centre calibration to the probe tip
 * and stores it under a probe-tracker key; an import looks a key up and converts back with the
 * geometry of the sweep it is applied to. The tests judge both by status(), by the messages a
 * Log::Capture collects and by the files read back. A capture has to exist before the call whose
 * messages it should count.
 */
#include "us/calibration/ExportCalibrationAlgorithm.h"
#include "us/calibration/ImportCalibrationAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesXml.h"
#include "sdk/lib/DataList.h"
#include "tests/support/TestHelpers.h"
#include "tests/us/calibration/CalibrationTestSupport.h"
#include "us/calibration/SweepCalibrationDataIO.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace Velkaron::US {
namespace {

namespace fs = std::filesystem;
using Testing::CalibrationSweepSpec;
using Testing::calibrationTempPath;
using Testing::makeCalibrationSweep;
using Testing::skewRigidMatrix;

// The sweep must have a tracking. The result is a copy, so it does not follow later changes to the
// sweep.
Eigen::Matrix4d calibrationOf(const UltrasoundSweep& sweep) {
  return sweep.tracking(-1)->calibration();
}

// Each call makes a new exporter, so no status carries over from an earlier export. In the tests
// below 0 means written, 1 a refused matrix or file content and 2 a folder as target.
int exportTo(const UltrasoundSweep& sweep, const std::string& path) {
  ExportCalibrationAlgorithm exporter(sweep);
  exporter.path.setValue(path);
  exporter.compute();
  return exporter.status();
}

// The export takes exactly one tracked sweep: one without tracking, two entries (even of the same
// sweep) and an empty list are turned down.
TEST(ExportCalibrationAlgorithm, CompatibleWithOneTrackedSweep) {
  auto tracked = makeCalibrationSweep({});
  UltrasoundSweep untracked;
  EXPECT_TRUE(ExportCalibrationAlgorithm::createCompatible(DataList{tracked.get()}, nullptr));
  EXPECT_FALSE(ExportCalibrationAlgorithm::createCompatible(DataList{&untracked}, nullptr));
  EXPECT_FALSE(ExportCalibrationAlgorithm::createCompatible(DataList{tracked.get(), tracked.get()}, nullptr));
  EXPECT_FALSE(ExportCalibrationAlgorithm::createCompatible(DataList{}, nullptr));
}

TEST(ExportCalibrationAlgorithm, MergesIntoAFile) {
  CalibrationSweepSpec spec;
  spec.calibration = skewRigidMatrix(1);
  auto sweep = makeCalibrationSweep(spec);
  const std::string path = calibrationTempPath("merge.vkc");
  SweepCalibrationData existing;
  // The file starts with a key that is not the sweep's, which must survive, and with the sweep's
  // own key L12-T1 holding another matrix (6), which the export must replace.
  existing.checkAndAddMatrix(skewRigidMatrix(5), ProbeTrackerPair("C5", "T2"));
  existing.checkAndAddMatrix(skewRigidMatrix(6), ProbeTrackerPair("L12", "T1"));
  ASSERT_TRUE(SweepCalibrationDataIO::save(path, existing));

  Log::Capture log;
  EXPECT_EQ(exportTo(*sweep, path), 0);
  EXPECT_EQ(log.count(Log::Info, "", "Exported calibration L12-T1 to " + path), 1u);
  auto written = SweepCalibrationDataIO::load(path);
  ASSERT_TRUE(written);
  // Compared exactly, because an untouched entry must come through being written as text and read
  // again without loss. The exported entry is a computed product and is compared with a tolerance.
  EXPECT_EQ(*written->tipOfProbeCalibration(ProbeTrackerPair("C5", "T2")), skewRigidMatrix(5));
  EXPECT_TRUE(SweepCalibrationData::approximatelyEqual(
    *written->tipOfProbeCalibration(ProbeTrackerPair("L12", "T1")),
    SweepCalibrator::convertImageCenterToTipOfProbe(spec.calibration, sweep->frameGeometry())));
}

/// A calibration file whose second entry is scaled, not rigid.
const std::string kRefusedEntryFile = Testing::calibrationFileXml({
  {"1 0 0 5 0 1 0 0 0 0 1 0 0 0 0 1", "C5", "T2"},
  {"2 0 0 5 0 1 0 0 0 0 1 0 0 0 0 1", "C7", "T2"},
});

// Each case puts something else at the target path and states the expected status, whether the
// content must survive and which error is logged. Only the empty file is accepted: it has nothing
// to lose, and it ends up holding the sweep's calibration alone.
TEST(ExportCalibrationAlgorithm, TargetsThatAreNotCalibrationFiles) {
  CalibrationSweepSpec spec;
  spec.calibration = skewRigidMatrix();
  auto sweep = makeCalibrationSweep(spec);
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: a folder
    int status;
    // Also selects the check after the export: true compares the bytes, false loads the file and
    // counts its keys.
    bool untouched;
    // Part of the expected error, with %s where the path belongs, since the path is not known
    // until the loop builds it.
    const char* logged = "";
  };
  const std::vector<Case> cases{
    {"size 0", std::string(), 0, false},
    {"garbage", std::string("#!/bin/sh\necho hello\n"), 1, true},
    {"folder", std::nullopt, 2, true},
    // Another property file (velkaron-demo-sweep's splines): rewritten, it would lose them.
    {"settings", std::string(Testing::kSplineSettingsXml), 1, true,
     "is not a calibration file: '%s' holds no \"Calibration\" block but other settings; the file is left as it was"},
    // A calibration the store refuses would be dropped from the file.
    {"refused entry", kRefusedEntryFile, 1, true,
     "'%s' holds a calibration for \"C7-T2\" that is not a valid rigid transformation (block 2)"},
  };
  for (const Case& c : cases) {
    const std::string path = calibrationTempPath(std::string("target-") + c.name);
    // An earlier run may have left a file where this case needs a folder, or a folder where it
    // needs a file.
    fs::remove_all(path);
    if (c.content)
      Velkaron::Test::writeTextFile(path, *c.content);
    else
      fs::create_directories(path);
    Log::Capture log;
    EXPECT_EQ(exportTo(*sweep, path), c.status) << c.name;
    std::string logged = c.logged;
    // Replaces the two characters of the first %s. Texts without one stay as they are.
    if (const size_t file = logged.find("%s"); file != std::string::npos)
      logged.replace(file, 2, path);
    // A refusal logs exactly one error and a success none, so a problem reported twice fails as
    // well.
    EXPECT_EQ(log.count(Log::Error, "", logged), c.status == 0 ? 0u : 1u) << c.name;
    // The folder case has no content to compare; its status and its error are all that is checked.
    if (c.untouched && c.content) {
      EXPECT_EQ(Velkaron::Test::readTextFile(path), *c.content) << c.name;
    }
    if (!c.untouched) {
      EXPECT_EQ(SweepCalibrationDataIO::load(path)->knownProbeTrackerPairs().size(), 1u) << c.name;
    }
  }
}

// What the store does not read (notes, a legacy entry, the root's parameters) is written back
// as it was, by the export and by the file editor's save; only the calibrations change.
TEST(ExportCalibrationAlgorithm, UpdatesKeepWhatTheStoreDoesNotRead) {
  CalibrationSweepSpec spec;
  spec.calibration = skewRigidMatrix(1);
  auto sweep = makeCalibrationSweep(spec);
  const std::string path = calibrationTempPath("kept-blocks.vkc");
  // The file gets a root parameter, a Notes block and three Calibration blocks: one without a key,
  // and the keyed entries C5-T2 and L12-T1 that the store adds in configuration().
  Properties original;
  original.setParam("site", std::string("ward 3"));
  Properties* notes = original.addSubProperties("Notes");
  notes->setParam("who", std::string("the physicist"));
  original.addSubProperties("Calibration")->setParam("mat", Eigen::Matrix4d(skewRigidMatrix(2)));  // legacy: no key
  SweepCalibrationData entries;
  entries.checkAndAddMatrix(skewRigidMatrix(5), ProbeTrackerPair("C5", "T2"));
  entries.checkAndAddMatrix(skewRigidMatrix(6), ProbeTrackerPair("L12", "T1"));
  entries.configuration(&original);
  PropertiesXml::saveFile(original, path);

  // `calibrations` counts the keyed blocks only. The lambda compares with `notes`, which points
  // into `original`, so `original` must outlive its last call. A failed ASSERT in here leaves the
  // lambda and not the test.
  const auto expectKept = [&](const Properties& root, size_t calibrations) {
    EXPECT_EQ(root.param<std::string>("site"), "ward 3");
    ASSERT_NE(root.subProperties("Notes"), nullptr);
    EXPECT_TRUE(*root.subProperties("Notes") == *notes);
    const auto blocks = root.subPropertiesAll("Calibration");
    // A block without a ProbeTracker part is the one that has no key, and there must still be
    // exactly one.
    EXPECT_EQ(std::count_if(blocks.begin(), blocks.end(), [](const Properties* b) { return !b->subProperties("ProbeTracker"); }), 1)
      << "the legacy block";
    // The one more is the block without a key: 2 keyed entries make 3 blocks, and 1 makes 2.
    EXPECT_EQ(blocks.size(), calibrations + 1);
  };
  ASSERT_EQ(exportTo(*sweep, path), 0);
  // Still 2 keyed entries, because the sweep's key L12-T1 was in the file already and its matrix
  // is replaced, not added a second time.
  expectKept(*PropertiesXml::loadFile(path), 2);
  auto written = SweepCalibrationDataIO::load(path);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written->tipOfProbeCalibration(ProbeTrackerPair("C5", "T2")), skewRigidMatrix(5));
  EXPECT_TRUE(SweepCalibrationData::approximatelyEqual(
    *written->tipOfProbeCalibration(ProbeTrackerPair("L12", "T1")),
    SweepCalibrator::convertImageCenterToTipOfProbe(spec.calibration, sweep->frameGeometry())));

  // The second way to change the file: a loaded store is edited and saved over it. The removed
  // entry must go from the file, while the blocks the store does not read must stay.
  written->removeCalibrationData(ProbeTrackerPair("C5", "T2"));
  ASSERT_TRUE(SweepCalibrationDataIO::save(path, *written));
  expectKept(*PropertiesXml::loadFile(path), 1);
}

// The store takes a matrix by the test its reader applies to every "Calibration" block, so a
// matrix the reader would refuse (a scaling, a translation that is not finite) fails the export
// naming the key, and the file stays as it was, byte for byte.
TEST(ExportCalibrationAlgorithm, RefusedMatrixFailsAndLeavesTheFile) {
  Eigen::Matrix4d scaling = skewRigidMatrix();
  // Doubles the rotation part alone, so its columns have length 2 and the matrix is no longer
  // rigid.
  scaling.topLeftCorner<3, 3>() *= 2.0;
  Eigen::Matrix4d nowhere = skewRigidMatrix();
  // The rotation stays valid here, so a check of the rotation alone would let this matrix through.
  nowhere(1, 3) = std::nan("");
  const std::string path = calibrationTempPath("refused.vkc");
  SweepCalibrationData existing;
  // The file holds an entry under another key, so a rewrite that lost it would show in the
  // comparison of the bytes.
  existing.checkAndAddMatrix(skewRigidMatrix(5), ProbeTrackerPair("C5", "T2"));
  ASSERT_TRUE(SweepCalibrationDataIO::save(path, existing));
  const std::string before = Velkaron::Test::readTextFile(path);
  for (const Eigen::Matrix4d& calibration : {scaling, nowhere}) {
    CalibrationSweepSpec spec;
    spec.calibration = calibration;
    auto sweep = makeCalibrationSweep(spec);
    Log::Capture log;
    EXPECT_EQ(exportTo(*sweep, path), 1);
    EXPECT_EQ(log.count(Log::Error, "SweepCalibrationData", "Calibration matrix for \"L12-T1\" is not a valid"), 1u);
    EXPECT_EQ(Velkaron::Test::readTextFile(path), before);
  }
}

TEST(ExportCalibrationAlgorithm, SweepWithoutProbeNameUsesTheEmptyKey) {
  CalibrationSweepSpec spec;
  spec.probe = "";
  auto sweep = makeCalibrationSweep(spec);
  const std::string path = calibrationTempPath("empty-key.vkc");
  // The export merges into a file that exists, so one left by an earlier run could affect the
  // result.
  fs::remove(path);
  Log::Capture log;
  EXPECT_EQ(exportTo(*sweep, path), 0);
  // The two spaces are intended: the key's text between them is empty. Without a probe name the
  // tracker is left out as well, so the key does not read "-T1".
  EXPECT_EQ(log.count(Log::Info, "", "Exported calibration  to " + path), 1u);
}

/// A file with an exact entry for "L12-T1" and a default for trackers named "Probe".
std::string importTestFile(const Eigen::Matrix4d& exact, const Eigen::Matrix4d& wildcard) {
  SweepCalibrationData store;
  store.checkAndAddMatrix(exact, ProbeTrackerPair("L12", "T1"));
  store.checkAndAddMatrix(wildcard, ProbeTrackerPair::fromString("*-Probe"));
  const std::string path = calibrationTempPath("import.vkc");
  SweepCalibrationDataIO::save(path, store);
  return path;
}

// Follows one algorithm object through its ways to choose an entry: each sweep's own key, one
// custom key for all, the tracker's default, and no match at all. The steps build on each other,
// as the custom key and the loaded store stay in place from one compute() to the next.
TEST(ImportCalibrationAlgorithm, AppliesOwnMatchesOrOneKeyAndResets) {
  const Eigen::Matrix4d exact = skewRigidMatrix(1), wildcard = skewRigidMatrix(2);
  const std::string file = importTestFile(exact, wildcard);
  CalibrationSweepSpec otherProbe;
  otherProbe.probe = "C5";
  // Another depth gives this sweep another geometry, so the same stored matrix becomes a different
  // image-centre calibration than for l12.
  otherProbe.depth = 60;
  auto l12 = makeCalibrationSweep({});
  auto c5 = makeCalibrationSweep(otherProbe);
  // Converts back to the probe tip with each sweep's own geometry, so sweeps of different depth
  // can be compared with the same stored matrix.
  auto tipOf = [](const UltrasoundSweep& sweep) {
    return SweepCalibrator::convertImageCenterToTipOfProbe(calibrationOf(sweep), sweep.frameGeometry());
  };

  // The null entry in the middle must be skipped and must not keep the sweeps on either side of it
  // from being calibrated.
  ImportCalibrationAlgorithm import({l12.get(), nullptr, c5.get()});
  EXPECT_FALSE(import.sweepProbeNamesConsistent());
  ASSERT_TRUE(import.loadCalibrationData(file));
  EXPECT_FALSE(import.hasMatchingCalibration()) << "C5 is served by the default only";

  import.compute();  // each its own: exact for L12, the tracker default for C5
  EXPECT_EQ(import.status(), 0);
  EXPECT_TRUE(SweepCalibrationData::approximatelyEqual(tipOf(*l12), exact));
  EXPECT_TRUE(SweepCalibrationData::approximatelyEqual(tipOf(*c5), wildcard));

  import.setCustomProbeName(ProbeTrackerPair("L12", "T1"));  // one key for all
  import.compute();
  EXPECT_EQ(import.status(), 0);
  // The custom key wins over the sweep's own: c5 changes from the default to the entry of L12-T1.
  EXPECT_TRUE(SweepCalibrationData::approximatelyEqual(tipOf(*c5), exact));

  import.setCustomProbeName(ProbeTrackerPair("X", "Y"));  // unknown: each tracker's default
  import.compute();
  EXPECT_EQ(import.status(), 0);
  // l12 gets the default although the store still holds its exact entry, because the custom key is
  // looked up in place of the sweep's own key.
  EXPECT_TRUE(SweepCalibrationData::approximatelyEqual(tipOf(*l12), wildcard));

  import.calibrationData().removeCalibrationData(ProbeTrackerPair::fromString("*-Probe"));
  Log::Capture log;
  import.compute();
  // With the default gone nothing fits X-Y. The entry for L12-T1 is still there but is not used as
  // a substitute.
  EXPECT_EQ(import.status(), 1);
  EXPECT_TRUE(log.contains("Could not apply calibration X-Y"));

  import.resetCalibrations();
  EXPECT_EQ(calibrationOf(*l12), Eigen::Matrix4d::Identity());
  EXPECT_EQ(calibrationOf(*c5), Eigen::Matrix4d::Identity());
}

TEST(ImportCalibrationAlgorithm, NonFiniteCalibrationsAreRefusedAndNothingIsApplied) {
  for (const double bad : {std::nan(""), HUGE_VAL}) {
    SCOPED_TRACE(bad);
    Eigen::Matrix4d matrix = skewRigidMatrix(1);
    matrix(1, 3) = bad;
    // The block is put together by hand because the store does not accept such a matrix, so it
    // could not be used to write this file.
    Properties root;
    Properties* block = root.addSubProperties("Calibration");
    block->setParam("mat", matrix);
    ProbeTrackerPair("L12", "T1").configuration(block->addSubProperties("ProbeTracker"));
    const std::string file = calibrationTempPath("non-finite.vkc");
    PropertiesXml::saveFile(root, file);

    auto sweep = makeCalibrationSweep({});
    Log::Capture log;
    ImportCalibrationAlgorithm import({sweep.get()});
    // Loading succeeds although the entry is refused: the file itself is readable. compute() then
    // fails, as no calibration is left for the sweep's key.
    ASSERT_TRUE(import.loadCalibrationData(file));
    import.compute();
    EXPECT_NE(import.status(), 0);
    // The sweep starts with the identity, so finding it again shows that neither the matrix nor a
    // part of it was applied.
    EXPECT_EQ(calibrationOf(*sweep), Eigen::Matrix4d::Identity()) << "nothing applied";
    EXPECT_EQ(log.count(Log::Error, "SweepCalibrationData",
                        "Calibration matrix for \"L12-T1\" is not a valid rigid transformation"),
              1u);
  }
}

TEST(ImportCalibrationAlgorithm, ConfigurationCarriesKeyAndFile) {
  const std::string file = importTestFile(skewRigidMatrix(1), skewRigidMatrix(2));
  auto sweep = makeCalibrationSweep({});
  Properties config;
  config.setParam("calibrationFile", file);
  // The key is the default's and not the sweep's own L12-T1. The two entries hold different
  // matrices, so the result tells which key was used.
  ProbeTrackerPair::fromString("*-Probe").configuration(config.addSubProperties("ProbeTracker"));
  ImportCalibrationAlgorithm import({sweep.get()});
  import.configure(&config);
  ASSERT_TRUE(import.customProbeName());
  import.compute();
  EXPECT_EQ(import.status(), 0);
  // Expects matrix 2, the default's; matrix 1 would mean that the configured key was ignored.
  EXPECT_TRUE(SweepCalibrationData::approximatelyEqual(
    calibrationOf(*sweep), SweepCalibrator::convertTipOfProbeToImageCenter(skewRigidMatrix(2), sweep->frameGeometry())));

  Properties written;
  import.configuration(&written);
  EXPECT_EQ(written.param<std::string>("calibrationFile"), file);
  // The wildcard is written back as it was given, not as the probe of the sweep it was applied to.
  EXPECT_EQ(written.subProperties("ProbeTracker")->param<std::string>("probe"), "*");
}

TEST(ImportCalibrationAlgorithm, NoSweeps) {
  // The capture starts before the constructor, so the two errors counted below are those of
  // construction and compute() together.
  Log::Capture log;
  ImportCalibrationAlgorithm import({nullptr});
  import.compute();
  // Differs from the 1 that compute() gives when there are sweeps but no entry fits the key.
  EXPECT_EQ(import.status(), 2);
  EXPECT_EQ(log.count(Log::Error, "ImportCalibrationAlgorithm", "No valid sweeps in algorithm input"), 2u);
}

}  // namespace
}  // namespace Velkaron::US
