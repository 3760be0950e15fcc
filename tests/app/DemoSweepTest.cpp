// velkaron-demo-sweep as the guide uses it: what it refuses, the files the calibration examples
// need beside the sweeps, and the registration demo (a sweep moved off its CT, with the truth).
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesXml.h"
#include "tests/app/DemoRegistrationTruth.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TemporarySettings.h"
#include "tests/support/TestHelpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class DemoSweepTest : public testing::Test {
protected:
  fs::path path(const std::string& name) const { return fs::path(settings.folder()) / name; }
  Velkaron::Test::ProcessOutcome demoSweep(const std::string& arguments) {
    return Velkaron::Test::runProcess("cd '" + settings.folder() + "' && '" +
                                      Velkaron::Test::buildPath("DEMO_SWEEP_EXECUTABLE") + "' " + arguments);
  }
  Velkaron::Test::ProcessOutcome velkaron(const std::string& arguments) {
    return Velkaron::Test::runProcess("cd '" + settings.folder() + "' && '" +
                                      Velkaron::Test::buildPath("VELKARON_EXECUTABLE") + "' " + arguments);
  }
  Velkaron::Test::TemporarySettings settings;
};

}  // namespace

TEST_F(DemoSweepTest, ACommandLineItCannotRunIsRefusedAndWritesNothing) {
  struct Case {
    const char* arguments;
    const char* reason;
  };
  const Case cases[] = {
    {"typo.vkf --label", "unknown option '--label' (did you mean --labels?)"},
    {"typo.vkf 20 --ct --bone", "give one of --ct and --bone"},
    {"typo.vkf 20 30", "unexpected argument '30'"},
    {"typo.vkf 0", "'FRAMES' expects a whole number from 1 to 1000, got '0'"},
    {"typo.vkf abc", "'FRAMES' expects a whole number from 1 to 1000, got 'abc'"},
    {"typo.txt", "OUTPUT must end in .vkf or .mha: 'typo.txt'\n"},
    {"typo.vfk", "OUTPUT must end in .vkf or .mha: 'typo.vfk' (did you mean .vkf?)"},
    {"typo.mha --needle", "--needle writes a .vkf file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const auto r = demoSweep(c.arguments);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_THAT(r.err, HasSubstr(c.reason));
    for (const char* written : {"typo.vkf", "typo.txt", "typo.mha"})
      EXPECT_FALSE(fs::exists(path(written))) << written;
  }
}

TEST_F(DemoSweepTest, AMistypedOptionIsAnsweredWithTheNearestOneAndAFarOneWithNone) {
  const std::pair<const char*, const char*> cases[] = {
    {"--crosing", "unknown option '--crosing' (did you mean --crossing?)"},
    {"--neelde", "unknown option '--neelde' (did you mean --needle?)"},
  };
  for (const auto& [option, reason] : cases) {
    SCOPED_TRACE(option);
    const auto r = demoSweep(std::string("d.vkf ") + option);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_THAT(r.err, HasSubstr(reason));
  }
  const auto far = demoSweep("d.vkf --verbose");
  EXPECT_EQ(far.exitCode, 2);
  EXPECT_THAT(far.err, HasSubstr("unknown option '--verbose'"));
  EXPECT_THAT(far.err, Not(HasSubstr("did you mean")));
  EXPECT_FALSE(fs::exists(path("d.vkf")));
}

TEST_F(DemoSweepTest, CalibrationKindsWriteTheFilesTheirExamplesRunOn) {
  ASSERT_EQ(demoSweep("c.vkf 4 --crossing").exitCode, 0);
  for (const char* name : {"c.vkf", "c-a.vkf", "c-b.vkf", "c-calib.xml"})
    EXPECT_TRUE(fs::exists(path(name))) << name;
  EXPECT_NO_THROW(Velkaron::PropertiesXml::loadFile(path("c-calib.xml").string()));

  ASSERT_EQ(demoSweep("n.vkf 7 --needle").exitCode, 0);
  const auto marks = Velkaron::PropertiesXml::loadFile(path("n-marks.xml").string());
  const Velkaron::Properties* points = marks->subProperties("PointsOnImage");
  ASSERT_NE(points, nullptr);
  EXPECT_EQ(points->subPropertiesAll("Point").size(), 3u) << "frames 0, 3 and 6";
}

// Every mode names each file it writes, and writes no other.
TEST_F(DemoSweepTest, EveryModeNamesEachFileItWrites) {
  struct Case {
    const char* arguments;
    const char* printed;
  };
  const Case cases[] = {
    {"p.vkf 2", "p.vkf\n"},
    {"r.mha 2", "r.mha\n"},
    {"w.vkf 2 --raw", "w.vkf\n"},
    {"c.vkf 2 --clip", "c.vkf\n"},
    {"b.vkf 2 --bone", "b.vkf\n"},
    {"n.vkf 3 --needle", "n.vkf\nn-marks.xml\n"},
    {"x.vkf 4 --crossing", "x.vkf\nx-a.vkf\nx-b.vkf\nx-calib.xml\n"},
    {"k.vkf 2 --cones", "k-a.vkf\nk-b.vkf\n"},
    {"l.vkf --labels", "l.vkf\nl-splines.xml\nl-simulation.xml\n"},
    {"d.vkf 2 --ct", "d.vkf\nd-ct.mha\nd-landmarks.xml\nd-moved.vkf\n"},
  };
  size_t written = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const auto r = demoSweep(c.arguments);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.printed);
    std::istringstream names(r.out);
    for (std::string name; std::getline(names, name); ++written)
      EXPECT_TRUE(fs::is_regular_file(path(name))) << name;
  }
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(settings.folder()))
    files += entry.is_regular_file() && entry.path().filename() != "settings.xml" ? 1 : 0;
  EXPECT_EQ(files, written) << "no file is written that is not named";
}

// A FIFO or a link to a device where a file goes would be replaced by a regular file; it is
// refused, its kind named, before any work (a folder was refused already).
TEST_F(DemoSweepTest, AnOutputThatIsNoRegularFileIsRefusedBeforeAnyWork) {
  ASSERT_EQ(::mkfifo(path("pipe.vkf").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", path("null.vkf"));
  fs::create_symlink("/dev/full", path("full.mha"));
  fs::create_directory(path("folder.vkf"));
  struct Case {
    const char* arguments;
    const char* reason;
  };
  const Case cases[] = {
    {"pipe.vkf 2", "cannot write 'pipe.vkf': it is a FIFO (named pipe), not a regular file"},
    {"null.vkf 2 --clip", "cannot write 'null.vkf': it is a device, not a regular file"},
    {"full.mha 2", "cannot write 'full.mha': it is a device, not a regular file"},
    {"folder.vkf 2", "cannot write 'folder.vkf': it is a folder, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const auto r = demoSweep(c.arguments);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, HasSubstr(c.reason));
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(fs::is_fifo(path("pipe.vkf")));
  EXPECT_TRUE(fs::is_symlink(path("null.vkf")));
  EXPECT_TRUE(fs::is_symlink(path("full.mha")));
  EXPECT_TRUE(fs::is_empty(path("folder.vkf")));
}

// The files of one run are written together or not at all: a CT that cannot be written leaves
// the sweeps of the earlier run as they were, never a new sweep beside an old moved one.
TEST_F(DemoSweepTest, TheFilesOfOneRunAreWrittenTogetherOrNotAtAll) {
  ASSERT_EQ(demoSweep("demo.vkf 3 --ct").exitCode, 0);
  std::map<std::string, std::string> earlier;
  for (const char* name : {"demo.vkf", "demo-landmarks.xml", "demo-moved.vkf"})
    earlier[name] = Velkaron::Test::readTextFile(path(name).string());
  fs::remove(path("demo-ct.mha"));
  fs::create_directory(path("demo-ct.mha"));

  const auto r = demoSweep("demo.vkf 2 --ct");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("cannot write 'demo-ct.mha': it is a folder, not a regular file"));
  EXPECT_EQ(r.out, "");
  for (const auto& [name, content] : earlier)
    EXPECT_TRUE(Velkaron::Test::readTextFile(path(name).string()) == content) << name << " is kept as it was";
  EXPECT_TRUE(fs::is_empty(path("demo-ct.mha")));
}

// A configuration file means one thing, as --set does: a key the algorithm does not have is
// refused naming the key, the file, its line and the key a slip away (not skipped, leaving
// the automatic spacing), and a block given twice where one is read (two landmark files pasted
// together) is refused naming both lines (not registered on the first). Nothing is written.
TEST_F(DemoSweepTest, AConfigurationFileWithAnUnknownKeyOrABlockGivenTwiceIsRefused) {
  ASSERT_EQ(demoSweep("demo.vkf 3 --ct").exitCode, 0);
  std::ofstream(path("spacing.xml")) << "<block name=\"\">\n  <param name=\"Spacing\" value=\"0.25\"/>\n</block>\n";

  // The first block's volume points 20 mm off, then the right block.
  const std::unique_ptr<Velkaron::Properties> landmarks =
    Velkaron::PropertiesXml::loadFile(path("demo-landmarks.xml").string());
  Velkaron::Properties right = *landmarks->subProperties("pointCorrespondences");
  Velkaron::Properties* off = landmarks->subProperties("pointCorrespondences")->subProperties("volumePoints");
  for (Velkaron::Properties* point : off->subPropertiesAll("Point")) {
    Eigen::Vector3d world;
    ASSERT_TRUE(point->getParam("world", world));
    point->setParam("world", Eigen::Vector3d(world + Eigen::Vector3d(20, 0, 0)));
  }
  landmarks->addSubProperties(std::make_unique<Velkaron::Properties>(right));
  Velkaron::PropertiesXml::saveFile(*landmarks, path("twice.xml").string());
  const std::string twiceText = Velkaron::Test::readTextFile(path("twice.xml").string());
  std::vector<int> blockLines;
  std::istringstream lines(twiceText);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    if (line.find("<block name=\"pointCorrespondences\"") != std::string::npos)
      blockLines.push_back(number);
  }
  ASSERT_EQ(blockLines.size(), 2u);

  const struct {
    std::string command;
    std::string refusal;
    const char* output;
  } cases[] = {
    {"run US.GlSweepCompounding demo.vkf --config spacing.xml -o volume.mha",
     "US.GlSweepCompounding has no parameter 'Spacing' (did you mean spacing?) in 'spacing.xml', line 2",
     "volume.mha"},
    // A mistyped key or choice on the command line is answered with the nearest one too.
    {"run US.GlSweepCompounding demo.vkf --set spacng=0.5 -o volume.mha",
     "US.GlSweepCompounding has no parameter 'spacng' (did you mean spacing?); its parameters: mode,", "volume.mha"},
    {"run US.GlSweepCompounding demo.vkf --set boundingBox=Heuristc -o volume.mha",
     "US.GlSweepCompounding: 'Heuristc' is not allowed for 'boundingBox' (did you mean Heuristic?): it takes one of 0 "
     "(World Coordinates), 1 (Frame Normal), 2 (Heuristic), 3 (Minimal Fit)",
     "volume.mha"},
    {"run US.SweepPointCorr demo-moved.vkf demo-ct.mha --config twice.xml --in-place -o out.vkf",
     "US.SweepPointCorr refuses its settings in 'twice.xml': block 'pointCorrespondences' in block '" +
       landmarks->name() + "' is given twice, by line " + std::to_string(blockLines[0]) + " and line " +
       std::to_string(blockLines[1]) + ", where one is read",
     "out.vkf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto r = velkaron(c.command);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, HasSubstr(c.refusal));
    EXPECT_FALSE(fs::exists(path(c.output)));
  }
}

namespace {

/// The registration walk of the guide on the demo's CT data, on the command line.
class RegistrationDemoTest : public DemoSweepTest {
protected:
  void SetUp() override { ASSERT_EQ(demoSweep("demo.vkf 80 --ct").exitCode, 0); }
};

}  // namespace

// demo.vkf lies on its CT (registration identity); demo-moved.vkf is 8 mm and 5 degrees off it.
// Each registration the guide runs on them, typed as the guide gives it, brings the frames back
// to the truth: within 1 mm and 2 degrees, the global initialisation (a rough placement) within
// 5 mm and 5 degrees.
TEST_F(RegistrationDemoTest, EachDocumentedRegistrationBringsTheMovedSweepBackToTheTruth) {
  for (const char* name : {"demo.vkf", "demo-ct.mha", "demo-moved.vkf", "demo-landmarks.xml"})
    EXPECT_TRUE(fs::exists(path(name))) << name;
  const auto start = Velkaron::Test::demoRegistrationError(settings.folder(), "demo-moved.vkf");
  EXPECT_NEAR(start.meanDisplacement, 8.1, 0.1);
  EXPECT_NEAR(start.largestRotation, 4.7, 0.1);

  struct Documented {
    const char* command;
    double millimetres, degrees;
  };
  const Documented runs[] = {
    {"run US.SweepPointCorr demo-moved.vkf demo-ct.mha --config demo-landmarks.xml --in-place -o out.vkf", 1.0, 2.0},
    {"run US.SweepGlobalInit demo-moved.vkf demo-ct.mha --set usePredMap=1 --in-place -o out.vkf", 5.0, 5.0},
    {"run US.UltrasoundDISARegistration demo-moved.vkf demo-ct.mha --set spacing=2 --set weighting=1 --in-place -o "
     "out.vkf",
     1.0, 2.0},
    {"run US.UltrasoundDISARegistration demo-moved.vkf demo-ct.mha --set spacing=2 --set weighting=1 --set mode=1 "
     "--in-place -o out.vkf",
     1.0, 2.0},
    {"run US.UltrasoundRegistration demo-moved.vkf demo-ct.mha --set transformationMode=3 --set resultFilename=r.csv "
     "--in-place -o out.vkf",
     1.0, 2.0},
  };
  for (const Documented& documented : runs) {
    SCOPED_TRACE(documented.command);
    fs::remove(path("out.vkf"));
    const auto run = velkaron(documented.command);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(run.err, Not(HasSubstr("check the result before using it"))) << "a good run is not called implausible";
    const auto error = Velkaron::Test::demoRegistrationError(settings.folder(), "out.vkf");
    std::printf("%.2f mm, %.2f degrees: %s\n", error.meanDisplacement, error.largestRotation, documented.command);
    EXPECT_LT(error.meanDisplacement, documented.millimetres);
    EXPECT_LT(error.largestRotation, documented.degrees);
  }

  // Without pairs the landmark registration only places the sweep, and says so.
  const auto placed = velkaron("run US.SweepPointCorr demo-moved.vkf demo-ct.mha --in-place -o placed.vkf");
  EXPECT_EQ(placed.exitCode, 0) << placed.err;
  EXPECT_THAT(placed.out + placed.err, HasSubstr("no landmark pairs, so the sweep was placed at"));
}

// A registration that cannot stand behind its result writes nothing: a sweep that shares no
// point with the volume is refused before anything moves, and --fail-implausible fails a result
// beyond the bound (a landmark file that drags the sweep 120 mm) without saving it, so an
// input named as output keeps what it held.
TEST_F(RegistrationDemoTest, ARegistrationThatCannotStandBehindItsResultWritesNothing) {
  // The volume's landmarks 120 mm further along x than the anatomy they mark.
  const std::unique_ptr<Velkaron::Properties> landmarks =
      Velkaron::PropertiesXml::loadFile(path("demo-landmarks.xml").string());
  Velkaron::Properties* volume = landmarks->subProperties("pointCorrespondences")->subProperties("volumePoints");
  for (Velkaron::Properties* point : volume->subPropertiesAll("Point")) {
    Eigen::Vector3d world;
    ASSERT_TRUE(point->getParam("world", world));
    point->setParam("world", Eigen::Vector3d(world + Eigen::Vector3d(120, 0, 0)));
  }
  Velkaron::PropertiesXml::saveFile(*landmarks, path("far.xml").string());
  const auto before = fs::last_write_time(path("demo-moved.vkf"));
  const auto failed = velkaron("run US.SweepPointCorr demo-moved.vkf demo-ct.mha --config far.xml --fail-implausible "
                               "--in-place -o demo-moved.vkf");
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_THAT(failed.err, HasSubstr("beyond the plausibility bound"));
  EXPECT_THAT(failed.err, HasSubstr("nothing was written"));
  EXPECT_EQ(fs::last_write_time(path("demo-moved.vkf")), before);
  // Without the option the same result is saved, with a warning.
  const auto warned = velkaron("run US.SweepPointCorr demo-moved.vkf demo-ct.mha --config far.xml --in-place -o far.vkf");
  EXPECT_EQ(warned.exitCode, 0);
  EXPECT_THAT(warned.out + warned.err, HasSubstr("beyond the plausibility bound"));

  // far.vkf holds the sweep 120 mm beside the CT, clear of it: the feature maps and LC2 refuse it.
  for (const char* command : {"run US.UltrasoundDISARegistration far.vkf --set spacing=2 --in-place -o none.vkf",
                              "run US.UltrasoundRegistration far.vkf --set transformationMode=3 --in-place -o none.vkf"}) {
    SCOPED_TRACE(command);
    const auto refused = velkaron(command);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_THAT(refused.err, HasSubstr("do not overlap in the world"));
    EXPECT_FALSE(fs::exists(path("none.vkf")));
  }

}

namespace {

/// Registrations of the demo's sweeps that are shorter than the documented 80 frames.
class RegistrationLengthTest : public DemoSweepTest {
protected:
  void SetUp() override { ASSERT_EQ(demoSweep("thin.vkf 20 --ct").exitCode, 0); }
};

}  // namespace

// The 20-frame demo sweep is 9.5 mm long, 5 feature voxels at 2 mm: too thin for DISA, which
// refuses it before any work and names the length that registers, never a smaller spacing (at
// 1 mm the shipped models, trained at 2 mm, threw it 13 mm and 11 degrees off, exit 0). The
// former hint, followed, is a result the run does not stand behind and says so; the hint
// followed is one it does, near the truth.
TEST_F(RegistrationLengthTest, DisasHintFollowedGivesAResultTheRunStandsBehind) {
  const auto disa = [](const std::string& stem) {
    return "run US.UltrasoundDISARegistration " + stem + "-moved.vkf " + stem + "-ct.mha --fail-implausible --in-place "
           "-o " + stem + "-out.vkf --set spacing=";
  };
  const auto thin = velkaron(disa("thin") + "2");
  EXPECT_EQ(thin.exitCode, 1);
  EXPECT_THAT(thin.err, HasSubstr("The sweep spans only 9.5 mm along its path"));
  EXPECT_THAT(thin.err, HasSubstr("Give a sweep that spans at least 26 mm along its path (about 53 frames"));
  EXPECT_THAT(thin.err, Not(HasSubstr("smaller")));
  EXPECT_THAT(thin.err, Not(HasSubstr("Compounding volume size"))) << "refused before the work";
  EXPECT_FALSE(fs::exists(path("thin-out.vkf")));

  // At 1 mm, which the former hint named, the sweep is too short as well, and the hint names
  // the spacing the models were trained at; a sweep that the finer maps take is a result the run
  // does not stand behind.
  const auto finer = velkaron(disa("thin") + "1");
  EXPECT_EQ(finer.exitCode, 1);
  EXPECT_THAT(finer.err, HasSubstr("Give a sweep that spans at least 26 mm along its path (about 53 frames at its 0.5 "
                                   "mm from frame to frame), at --set spacing=2, the spacing the shipped models were "
                                   "trained at"));
  EXPECT_FALSE(fs::exists(path("thin-out.vkf")));
  const auto weighted = velkaron(disa("thin") + "1 --set weighting=1");
  EXPECT_EQ(weighted.exitCode, 1);
  EXPECT_THAT(weighted.err, HasSubstr("compared the feature maps at 1 mm, where the shipped models were trained at 2 "
                                      "mm"));
  EXPECT_FALSE(fs::exists(path("thin-out.vkf")));

  ASSERT_EQ(demoSweep("long.vkf 53 --ct").exitCode, 0);
  const auto followed = velkaron(disa("long") + "2");
  ASSERT_EQ(followed.exitCode, 0) << followed.err;
  const auto error = Velkaron::Test::demoRegistrationError(settings.folder(), "long-out.vkf", "long");
  EXPECT_LT(error.meanDisplacement, 1.0);
  EXPECT_LT(error.largestRotation, 2.0);
}

// The LC2 passes move the 20-frame demo's CT 20.8 mm, well within the 30 mm bound, and end 14.4 mm
// off, worse than the 8.0 mm they began with: the sweep, 9.5 mm long, cannot show the move of
// 17.9 mm along its path the run made of it. The run says so, and --fail-implausible writes
// nothing.
TEST_F(RegistrationLengthTest, AMoveFurtherThanTheSweepSpansIsNotOneToStandBehind) {
  const std::string lc2 = "run US.UltrasoundRegistration thin-moved.vkf thin-ct.mha --set transformationMode=3 "
                          "--set resultFilename=r.csv --in-place -o out.vkf";
  const auto failed = velkaron(lc2 + " --fail-implausible");
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_THAT(failed.err, HasSubstr("moved the sweep against the volume by up to 17.9 mm along its path, more than "
                                    "the 9.5 mm it spans that way"));
  EXPECT_THAT(failed.err, HasSubstr("(--fail-implausible); nothing was written"));
  EXPECT_FALSE(fs::exists(path("out.vkf")));
  EXPECT_FALSE(fs::exists(path("r.csv")));
  const auto warned = velkaron(lc2);
  EXPECT_EQ(warned.exitCode, 0) << warned.err;
  EXPECT_THAT(warned.err, HasSubstr("the sweep cannot show such a move (one that spans more than 17.9 mm can)"));
  EXPECT_THAT(warned.err, HasSubstr("check the result before using it"));
}

// A registration ends no worse than it began by its own measure: from the truth, the feature-map
// initialisation lands a little off, where LC2 is lower, so the ultrasound registration keeps
// the start and says so. Its data are then as they were, to the bit: like a run with no pass,
// the in-place run changed nothing, says so and writes nothing.
// Nor does it replace an earlier result table with a row for the start it kept.
TEST_F(RegistrationDemoTest, ARegistrationThatEndsWorseThanItBeganKeepsTheStart) {
  const std::string earlier = "Case;RelTrans\nearlier;1.5\n";
  Velkaron::Test::writeTextFile(path("r.csv").string(), earlier);
  const auto run = velkaron("run US.UltrasoundRegistration demo.vkf demo-ct.mha --set initializationMode=2 --set "
                            "targetVolumeSpacing=2 --set resultFilename=r.csv --in-place -o out.vkf");
  EXPECT_THAT(run.out + run.err, HasSubstr("ended at a lower LC2 than the start"));
  EXPECT_THAT(run.out + run.err, HasSubstr("the start is kept"));
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.err, HasSubstr("US.UltrasoundRegistration changed nothing that 'out.vkf' would hold; nothing was "
                                 "written to 'out.vkf'"));
  EXPECT_THAT(run.out, Not(HasSubstr("written (the inputs")));
  EXPECT_FALSE(fs::exists(path("out.vkf")));
  EXPECT_EQ(Velkaron::Test::readTextFile(path("r.csv").string()), earlier);
}

namespace {

/// The steps of the ultrasound registration held to the plausibility bound, on demos of their own.
class RegistrationStepTest : public DemoSweepTest {};

}  // namespace

// What a registration run changed counts from before its first move. The demo's CT moved 60 mm
// along x (its header's Offset) lies beside the sweep's middle frame, so the run first places it
// there, 54 mm back and turned 4.7 degrees: with no pass to follow, the run has nothing to
// register and runs nothing; with one, the placement is part of the run, beyond the plausibility bound, and
// --fail-implausible writes neither the data nor the row.
TEST_F(RegistrationStepTest, ARunIsHeldToTheBoundFromBeforeItPlacesTheVolume) {
  ASSERT_EQ(demoSweep("d.vkf 40 --ct").exitCode, 0);
  std::string ct = Velkaron::Test::readTextFile(path("d-ct.mha").string());
  const std::string offset = "\nOffset = -45.5 -45.5 -19.75\n";
  ASSERT_NE(ct.find(offset), std::string::npos);
  ct.replace(ct.find(offset), offset.size(), "\nOffset = 14.5 -45.5 -19.75\n");
  Velkaron::Test::writeTextFile(path("ct-shift.mha").string(), ct);
  const std::string command = "run US.UltrasoundRegistration d-moved.vkf ct-shift.mha --set resultFilename=r.csv "
                              "--fail-implausible --in-place -o out.vkf --set transformationMode=";
  const auto nothing = velkaron(command + "0");
  EXPECT_EQ(nothing.exitCode, 1);
  EXPECT_THAT(nothing.err, HasSubstr("no pass and no initialization chosen, so there is nothing to register"));
  EXPECT_THAT(nothing.err, HasSubstr("nothing was run, and nothing was written to 'out.vkf'"));
  const auto placed = velkaron(command + "2");
  EXPECT_EQ(placed.exitCode, 1);
  EXPECT_THAT(placed.err, HasSubstr("in the placement on the sweep's middle frame moved the data by 54.3 mm"));
  EXPECT_THAT(placed.err, HasSubstr("(--fail-implausible); nothing was written"));
  EXPECT_FALSE(fs::exists(path("out.vkf")));
  EXPECT_FALSE(fs::exists(path("r.csv")));
}

// Each step is held to the bound too: on the 120-frame demo at 1 mm the DISA initialisation throws
// the CT, which takes the move it finds for the sweep, 34.2 mm, and the passes after it (the
// translation search and the local rigid pass) bring the CT back to 24.8 mm from its start,
// within the bound, but 29 mm from the truth. The step is told once, by the side that carries it
// in the file written: the DISA registration's own report of a sweep that moved would not be.
TEST_F(RegistrationStepTest, AnInitializationBeyondTheBoundFailsTheRunThoughThePassesComeBackWithinIt) {
  ASSERT_EQ(demoSweep("d.vkf 120 --ct").exitCode, 0);
  const auto run = velkaron("run US.UltrasoundRegistration d-moved.vkf d-ct.mha --set initializationMode=2 --set "
                            "transformationMode=3 --set resultFilename=r.csv --fail-implausible --in-place -o out.vkf");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.err, HasSubstr("US.UltrasoundRegistration in the DISA initialization moved the data by 34.2 mm"));
  EXPECT_THAT(run.out + run.err, HasSubstr("The DISA initialization (the CT/MR volume moved): moved 34.2"));
  EXPECT_THAT(run.out + run.err, Not(HasSubstr("(the sweep moved)")));
  EXPECT_THAT(run.err, HasSubstr("(--fail-implausible); nothing was written"));
  EXPECT_FALSE(fs::exists(path("out.vkf")));
  EXPECT_FALSE(fs::exists(path("r.csv")));
}
