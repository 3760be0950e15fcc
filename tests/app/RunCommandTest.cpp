// `velkaron run` and `velkaron list --data`, run as a user would, with a plug-in folder that
// holds only the test plug-in of two small algorithms (plugins/AlgorithmTestPlugin.cpp).
#include "sdk/core/write/FileReplacement.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/support/TestHelpers.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/MetaImageReader.h"
#include "sdk/lib/MetaImageWriter.h"
#include "sdk/lib/VelkaronFile.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TemporarySettings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using namespace Velkaron;
using ::testing::HasSubstr;

namespace {

using Outcome = Velkaron::Test::ProcessOutcome;

std::unique_ptr<SharedImageSet> byteSet(int frames) {
  auto set = std::make_unique<SharedImageSet>();
  set->setName("bytes");
  for (int f = 0; f < frames; ++f) {
    auto image = std::make_unique<TypedImage<uint8_t>>(4, 3);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x)
        image->at(x, y) = static_cast<uint8_t>(10 * f + 4 * y + x);
    set->add(std::make_shared<SharedImage>(std::move(image)));
  }
  return set;
}

/// One image of `width` x `height` bytes, all 0: what a MetaImage file holds.
std::unique_ptr<SharedImageSet> oneImage(int width, int height) {
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::make_unique<TypedImage<uint8_t>>(width, height)));
  return set;
}

class RunCommandTest : public testing::Test {
protected:
  void SetUp() override {
    fs::create_directory(folder / "plugins");
    fs::create_symlink(Velkaron::Test::buildPath("TEST_PLUGIN_ALGORITHMS"), folder / "plugins" / "algorithms.so");

    auto bytes = byteSet(2);
    VelkaronFile(path("bytes.vkf")).save({bytes.get()});
    auto floats = std::make_unique<SharedImageSet>();
    floats->add(std::make_shared<SharedImage>(std::make_unique<TypedImage<float>>(2, 2)));
    VelkaronFile(path("floats.vkf")).save({floats.get()});
  }

  std::string path(const std::string& name) const { return (folder / name).string(); }

  /// Runs the host with the test plug-in only. `terminal`: under a pseudo-terminal, whose
  /// output (stdout and stderr together) comes back in `out`.
  Outcome run(const std::string& arguments, bool terminal = false) {
    std::string command =
      "env VELKARON_PLUGIN_DIR='" + (folder / "plugins").string() + "' '"
          + Velkaron::Test::buildPath("VELKARON_EXECUTABLE") + "' " + arguments;
    command = "cd '" + folder.string() + "' && " +
              (terminal ? Velkaron::Test::underTerminal(command) : command);
    return Velkaron::Test::runProcess(command);
  }

  void write(const std::string& name, const std::string& text) { std::ofstream(path(name)) << text; }

  /// The single image set of a .vkf file.
  std::unique_ptr<SharedImageSet> loadSet(const std::string& name) {
    OwningDataList data = VelkaronFile(path(name)).load();
    EXPECT_EQ(data.size(), 1u);
    if (data.size() != 1)
      return nullptr;
    std::unique_ptr<Data> item = data.take(0);
    auto* set = dynamic_cast<SharedImageSet*>(item.get());
    if (!set)
      return nullptr;
    item.release();
    return std::unique_ptr<SharedImageSet>(set);
  }

  Velkaron::Test::TemporarySettings settings;  // child processes inherit its places too
  const fs::path folder{settings.folder()};
};

TEST_F(RunCommandTest, InvertsTheFramesOfAFileIntoANewFile) {
  const Outcome r = run("run Test.Invert bytes.vkf -o inverted.vkf");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "inverted.vkf: 1 item written\n");

  const auto set = loadSet("inverted.vkf");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->name(), "bytes inverted");
  ASSERT_EQ(set->size(), 2);
  for (int f = 0; f < 2; ++f) {
    ASSERT_EQ(set->descriptor(f).pixelType(), PixelType::UByte);
    ASSERT_EQ(set->descriptor(f).width(), 4);
    ASSERT_EQ(set->descriptor(f).height(), 3);
    const auto* values = static_cast<const uint8_t*>(set->mem(f)->data());
    for (int k = 0; k < 12; ++k)
      EXPECT_EQ(values[k], 255 - (10 * f + k)) << "frame " << f << " value " << k;
  }
}

// An algorithm that changes its inputs and hands out nothing: --in-place writes the inputs as it
// left them; the input file itself stays as it was.
TEST_F(RunCommandTest, InPlaceWritesTheChangedInputs) {
  const Outcome r = run("run Test.Invert bytes.vkf --set inPlace=1 --in-place -o inverted.vkf");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "inverted.vkf: 1 item written (the inputs, changed in place)\n");
  const auto inverted = loadSet("inverted.vkf");
  const auto original = loadSet("bytes.vkf");
  ASSERT_TRUE(inverted && original);
  ASSERT_EQ(inverted->size(), 2);
  for (int f = 0; f < 2; ++f) {
    const auto* values = static_cast<const uint8_t*>(inverted->mem(f)->data());
    const auto* before = static_cast<const uint8_t*>(original->mem(f)->data());
    for (int k = 0; k < 12; ++k) {
      EXPECT_EQ(values[k], 255 - (10 * f + k)) << "frame " << f << " value " << k;
      EXPECT_EQ(before[k], 10 * f + k) << "frame " << f << " value " << k;
    }
  }
}

// An algorithm that leaves its inputs and hands out something: --in-place keeps both, the inputs
// first, so nothing the run made is dropped, and says that the inputs did not change.
TEST_F(RunCommandTest, InPlaceKeepsWhatTheAlgorithmHandsOutAfterTheInputs) {
  const Outcome r = run("run Test.Invert bytes.vkf --in-place -o both.vkf");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "both.vkf: 2 items written (the inputs, unchanged: the algorithm changed nothing in them, and 1 it "
                   "handed out)\n");
  OwningDataList items = VelkaronFile((folder / "both.vkf").string()).load();
  ASSERT_EQ(items.size(), 2u);
  const auto* original = dynamic_cast<SharedImageSet*>(items[0]);
  const auto* inverted = dynamic_cast<SharedImageSet*>(items[1]);
  ASSERT_TRUE(original && inverted);
  EXPECT_EQ(static_cast<const uint8_t*>(original->mem(1)->data())[2], 12);
  EXPECT_EQ(static_cast<const uint8_t*>(inverted->mem(1)->data())[2], 255 - 12);
}

// A MetaImage header and its separate data file, both written by the program, as the input: the
// run reads the two, and the gate keeps the data file the header names from every output. The list
// of data files comes from the header's reader, which must outlive it (the sanitizer build showed
// it read after the reader was gone).
TEST_F(RunCommandTest, AHeaderInputsDataFileIsReadAndKeptFromTheOutputs) {
  MetaImageWriter(path("v.mhd")).write(*byteSet(1), 0);
  ASSERT_TRUE(fs::exists(folder / "v.raw"));
  const Outcome r = run("run Test.Invert v.mhd -o w.mha");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "w.mha: 1 item written\n");
  const auto inverted = MetaImageReader(path("w.mha")).read();
  EXPECT_EQ(static_cast<const uint8_t*>(inverted->mem(0)->data())[5], 255 - 5);

  // The same header naming "w.raw": the data file of -o w.mhd would replace it.
  fs::rename(folder / "v.raw", folder / "w.raw");
  std::ifstream header(path("v.mhd"));
  std::string text((std::istreambuf_iterator<char>(header)), std::istreambuf_iterator<char>());
  const size_t at = text.find("ElementDataFile = v.raw");
  ASSERT_NE(at, std::string::npos) << text;
  write("v.mhd", text.replace(at, 23, "ElementDataFile = w.raw"));
  const auto before = fs::file_size(folder / "w.raw");
  const Outcome refused = run("run Test.Invert v.mhd -o w.mhd");
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_THAT(refused.err, HasSubstr("cannot write 'w.raw': it is the data file of input 1 'v.mhd' (named by -o, as "
                                     "the data file of 'w.mhd')"));
  EXPECT_EQ(fs::file_size(folder / "w.raw"), before);
  EXPECT_FALSE(fs::exists(folder / "w.mhd"));
}

// Under a pseudo-terminal (script(1)) the algorithm's steps show as a bar on stderr.
TEST_F(RunCommandTest, ShowsTheAlgorithmsProgressOnATerminal) {
  const Outcome r = run("run Test.Invert bytes.vkf -o inverted.vkf", /*terminal=*/true);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Inverting [###############               ]  50%"));
  EXPECT_THAT(r.out, HasSubstr("Inverting [##############################] 100%"));
  EXPECT_TRUE(fs::exists(folder / "inverted.vkf"));
}

TEST_F(RunCommandTest, ConfigFileFirstThenEachSetInOrder) {
  write("config.xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<block name="Test.Invert">
  <param name="maximum" type="int" value="20"/>
  <block name="floor"><param name="minimum" type="int" value="25"/></block>
</block>
)");
  // Frame 0 holds 0 .. 11: the output's first value shows the maximum in use and its last the
  // floor of the file's block, which a --set of another key keeps.
  const struct {
    std::string options;
    int maximum;
    int minimum;
  } cases[] = {
    {"--config config.xml", 20, 25},
    {"--set maximum=30 --config config.xml", 30, 25},  // --set wins wherever it stands
    {"--set maximum=30 --set maximum=40", 40, 0},
  };
  for (const auto& c : cases) {
    const Outcome r = run("run Test.Invert " + c.options + " bytes.vkf -o out.vkf");
    ASSERT_EQ(r.exitCode, 0) << c.options << ": " << r.err;
    const auto set = loadSet("out.vkf");
    ASSERT_TRUE(set);
    const auto* values = static_cast<const uint8_t*>(set->mem(0)->data());
    EXPECT_EQ(values[0], std::max(c.minimum, c.maximum)) << c.options;
    EXPECT_EQ(values[11], std::max(c.minimum, c.maximum - 11)) << c.options;
  }
}

TEST_F(RunCommandTest, IoAlgorithmStartsFromItsGlobalSettings) {
  write("settings.xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<block name="GlobalSettings">
  <block name="Test.Generate">
    <param name="width" type="int" value="5"/>
    <param name="frames" type="int" value="2"/>
  </block>
</block>
)");
  const Outcome r = run("run Test.Generate --set height=2 --set 'name=two words' -o ramp.vkf");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto set = loadSet("ramp.vkf");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->name(), "two words");
  ASSERT_EQ(set->size(), 2);
  EXPECT_EQ(set->descriptor(1).width(), 5);
  EXPECT_EQ(set->descriptor(1).height(), 2);
  const auto* values = static_cast<const uint8_t*>(set->mem(1)->data());
  EXPECT_EQ(values[0], 100);
  EXPECT_EQ(values[9], 109);
}

TEST_F(RunCommandTest, FailuresPrintOneLineExitNonZeroAndWriteNothing) {
  write("bad.xml", R"(<block name="Test.Invert"><param name="maximum" type="int" value="abc"/></block>)");
  // A file is held to the rules of --set: a key the algorithm does not have is refused, and so is
  // a block given twice where one is read.
  write("key.xml", "<block name=\"Test.Invert\">\n  <param name=\"Maximum\" value=\"3\"/>\n</block>");
  write("inner.xml", "<block name=\"Test.Invert\">\n  <block name=\"floor\">\n    <param name=\"minimun\" "
                     "value=\"3\"/>\n  </block>\n</block>");
  write("block.xml", "<block name=\"Test.Invert\">\n  <block name=\"flor\"/>\n</block>");
  write("far.xml", "<block name=\"Test.Invert\">\n  <param name=\"gamma\" value=\"3\"/>\n</block>");
  write("twice.xml", "<block name=\"Test.Invert\">\n  <block name=\"floor\"/>\n  <block name=\"floor\">\n"
                     "    <param name=\"minimum\" value=\"3\"/>\n  </block>\n</block>");
  // Entities are not expanded: taken as literal text, "&f;" would name the output set.
  write("entity.xml", "<?xml version=\"1.0\"?>\n<!DOCTYPE block [<!ENTITY f \"stats.csv\">]>\n"
                      "<block name=\"Test.Generate\">\n  <param name=\"name\" value=\"&f;\"/>\n</block>\n");
  write("reference.xml", "<block name=\"Test.Generate\">\n  <param name=\"name\" value=\"&f;\"/>\n</block>\n");
  write("readonly.vkf", "kept as it is");
  fs::permissions(folder / "readonly.vkf", fs::perms::owner_read | fs::perms::group_read);
  const struct {
    std::string arguments;
    std::string message;
  } cases[] = {
    {"run Test.Nope bytes.vkf -o out.vkf", "velkaron: unknown algorithm 'Test.Nope' ('velkaron list' shows"},
    {"run Invert bytes.vkf -o out.vkf", "unknown algorithm 'Invert' (did you mean Test.Invert?)"},
    {"run Test.Invret bytes.vkf -o out.vkf", "unknown algorithm 'Test.Invret' (did you mean Test.Invert?)"},
    {"run Test.Invert bytes.vkf --set gamma=2 -o out.vkf",
     "velkaron: Test.Invert has no parameter 'gamma'; its parameters: maximum, inPlace, floor "
     "('velkaron run Test.Invert --help' describes them)\n"},
    {"run Test.Invert bytes.vkf --set maximun=2 -o out.vkf",
     "velkaron: Test.Invert has no parameter 'maximun' (did you mean maximum?); its parameters: maximum, inPlace, "
     "floor"},
    {"run Test.Invert bytes.vkf --set maximum=lots -o out.vkf",
     "Test.Invert: 'lots' is not allowed for 'maximum': it takes a whole number"},
    {"run Test.Generate --set failStatus=2 -o out.vkf",
     "velkaron: Test.Generate failed with status 2 (InvalidInput)\n"},
    {"run Test.Generate --set failStatus=17 -o out.vkf", "failed with status 17 (specific to the algorithm)"},
    {"run Test.Generate --set frames=0 -o out.vkf", "Test.Generate produced no output"},
    // The inputs saved in place must fit the output's type: said as it is, before the run.
    {"run Test.Invert bytes.vkf --set inPlace=1 --in-place -o cropped.mha",
     "velkaron: cannot write 'cropped.mha': a MetaImage file holds one image; the image set holds 2 frames (write a "
     ".vkf file instead); --in-place saves the inputs there as the algorithm leaves them; nothing was run\n"},
    {"run Test.Invert bytes.vkf --set inPlace=1 -o out.vkf",
     "Test.Invert hands out no data, so 'out.vkf' would hold nothing; nothing was run (it changes the frames of the "
     "image set instead, which --in-place -o out.vkf saves)"},
    {"run Test.Invert floats.vkf -o out.vkf",
     "velkaron: Test.Invert does not accept the given inputs (1 item from 'floats.vkf': image set, modality none, float32)"},
    {"run Test.Invert bytes.vkf bytes.vkf -o out.vkf", "(2 items from 'bytes.vkf', 'bytes.vkf': "},
    {"run Test.Invert -o out.vkf", "Test.Invert does not accept the given inputs (no inputs)"},
    {"run Test.Generate bytes.vkf -o out.vkf", "Test.Generate does not accept the given inputs"},
    {"run Test.Invert scan.nrrd -o out.vkf", "cannot read 'scan.nrrd': no such file\n"},
    {"run Test.Invert missing.vkf -o out.vkf", "cannot read 'missing.vkf': no such file\n"},
    {"run Test.Invert byte.vkf -o out.vkf", "cannot read 'byte.vkf': no such file (did you mean bytes.vkf?)"},
    {"run Test.Invert bytes.vkf -o out.nrrd", "cannot write 'out.nrrd': unsupported output format '.nrrd' (writable"},
    {"run Test.Invert bytes.vkf -o out.mah",
     "cannot write 'out.mah': unsupported output format '.mah' (did you mean .mha?) (writable: "},
    {"run Test.Invert bytes.vkf --config none.xml -o out.vkf", "none.xml"},
    {"run Test.Generate --in-place -o out.vkf", "'--in-place' writes the inputs, but none were given"},
    {"run Test.Invert bytes.vkf --set inPlace=1 --in-place",
     "'--in-place' saves the changed inputs to the output file, but none was given (-o FILE)"},
    {"run Test.Invert bytes.vkf --config bad.xml -o out.vkf",
     "Test.Invert: 'abc' is not allowed for 'maximum': it takes a whole number in 'bad.xml'"},
    {"run Test.Invert bytes.vkf --config /dev/zero -o out.vkf", "'/dev/zero': is a device, not a regular file"},
    {"run Test.Generate --config entity.xml -o out.vkf",
     "'entity.xml', line 2: a DOCTYPE is not read (entities are not expanded); remove it"},
    {"run Test.Generate --config reference.xml -o out.vkf", "'reference.xml', line 2: the entity reference '&f;' is not read"},
    {"run Test.Invert bytes.vkf --config key.xml -o out.vkf",
     "velkaron: Test.Invert has no parameter 'Maximum' (did you mean maximum?) in 'key.xml', line 2; 'velkaron run "
     "Test.Invert --help' describes what it takes\n"},
    {"run Test.Invert bytes.vkf --config inner.xml -o out.vkf",
     "Test.Invert has no parameter 'minimun' in block 'floor' (did you mean minimum?) in 'inner.xml', line 3; "},
    {"run Test.Invert bytes.vkf --config block.xml -o out.vkf",
     "Test.Invert has no block 'flor' (did you mean floor?) in 'block.xml', line 2; "},
    {"run Test.Invert bytes.vkf --config far.xml -o out.vkf",
     "Test.Invert has no parameter 'gamma' in 'far.xml', line 2; 'velkaron run Test.Invert --help' describes"},
    {"run Test.Invert bytes.vkf --config twice.xml -o out.vkf",
     "Test.Invert refuses its settings in 'twice.xml': block 'floor' in block 'Test.Invert' is given twice, by line "
     "2 and line 3, where one is read"},
    {"run Test.Invert bytes.vkf -o readonly.vkf", "'readonly.vkf': it is read-only"},
    {"run Test.Invert bytes.vkf", "'run' needs an output file (-o FILE)"},
    {"run Test.Invert bytes.vkf --set maximum -o out.vkf", "'--set' expects key=value, got 'maximum'"},
    {"run Test.Invert bytes.vkf --frob -o out.vkf", "unknown option for 'run': --frob"},
    {"run Test.Invert bytes.vkf --in-plcae -o out.vkf",
     "unknown option for 'run': --in-plcae (did you mean --in-place?)"},
    {"run Test.Invert bytes.vkf --confg key.xml -o out.vkf", "unknown option for 'run': --confg (did you mean --config?)"},
    {"run -o out.vkf", "'run' needs an algorithm id"},
    {"run Test.Invert bytes.vkf --modality skull -o out.vkf",
     "unknown modality 'skull' for --modality (CT, MR, US, label, xray or none)"},
    {"run Test.Invert bytes.vkf --modality lable -o out.vkf",
     "unknown modality 'lable' for --modality (did you mean label?) (CT, MR, US, label, xray or none)"},
    {"list --keys Test.Invret", "unknown algorithm 'Test.Invret' (did you mean Test.Invert?)"},
    {"run Test.Invert bytes.vkf --modality =CT -o out.vkf", "'--modality' expects NAME or FILE=NAME, got '=CT'"},
    {"run Test.Invert bytes.vkf --modality other.mha=CT -o out.vkf",
     "'--modality other.mha=CT' names a file that is not an input (see"},
    {"run Test.Invert bytes.vkf --modality byte.vkf=CT -o out.vkf",
     "'--modality byte.vkf=CT' names a file that is not an input (did you mean bytes.vkf?)"},
    {"run Test.Invert bytes.vkf --seed many -o out.vkf",
     "'--seed' expects a whole number from 0 to 18446744073709551615, got 'many'"},
    {"run Test.Invert bytes.vkf --seed 1.5 -o out.vkf", "'--seed' expects a whole number from 0 to "},
    {"run Test.Invert bytes.vkf --seed -3 -o out.vkf", "got '-3'"},
    {"run Test.Invert bytes.vkf --seed 18446744073709551616 -o out.vkf", "got '18446744073709551616'"},
    {"run Test.Invert bytes.vkf --seed '' -o out.vkf", "'--seed' expects a whole number"},
    {"run Test.Invert bytes.vkf --seed 1 --seed 2 -o out.vkf", "'run' takes one --seed"},
    {"run Test.Invert bytes.vkf -o out.vkf --seed", "'--seed' needs a value"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.arguments);
    EXPECT_NE(r.exitCode, 0) << c.arguments;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.arguments << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.arguments;
    EXPECT_EQ(r.out, "") << c.arguments;
    EXPECT_FALSE(fs::exists(folder / "out.vkf")) << c.arguments;
    EXPECT_FALSE(fs::exists(folder / "out.nrrd")) << c.arguments;
    EXPECT_FALSE(fs::exists(folder / "&f;")) << c.arguments;
  }
  std::ifstream kept(folder / "readonly.vkf");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept as it is");
}

// A FIFO, or a link to a device, where the output goes would be replaced by a regular file; it is
// refused, with its kind named, before the algorithm runs (a folder was refused already).
TEST_F(RunCommandTest, AnOutputThatIsNoRegularFileIsRefusedBeforeTheRun) {
  ASSERT_EQ(::mkfifo(path("pipe.vkf").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", folder / "null.vkf");
  fs::create_symlink("/dev/full", folder / "full.vkf");
  fs::create_directory(folder / "folder.vkf");
  const struct {
    const char* output;
    const char* reason;
  } cases[] = {
    {"pipe.vkf", "cannot write 'pipe.vkf': it is a FIFO (named pipe), not a regular file"},
    {"null.vkf", "cannot write 'null.vkf': it is a device, not a regular file"},
    {"full.vkf", "cannot write 'full.vkf': it is a device, not a regular file"},
    {"folder.vkf", "cannot write 'folder.vkf': it is a folder, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const Outcome r = run(std::string("run Test.Invert bytes.vkf -o ") + c.output);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, HasSubstr(c.reason));
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(fs::is_fifo(folder / "pipe.vkf"));
  EXPECT_TRUE(fs::is_symlink(folder / "null.vkf"));
  EXPECT_TRUE(fs::is_symlink(folder / "full.vkf"));
  EXPECT_TRUE(fs::is_empty(folder / "folder.vkf"));
}

// An -o the folder takes is written, however near its limit (255 bytes): the temporaries and kept
// earlier contents beside it never make its name too long. A name past the limit, and a .mhd whose
// header could not name its data file as it is (a line break would cut the ElementDataFile line),
// are refused before the run, naming the file; nothing is written.
TEST_F(RunCommandTest, LegalOutputNamesAreWrittenAndNamesTheFormatCannotHoldAreRefusedBeforeTheRun) {
  const std::string mha = std::string(246, 'v') + ".mha";
  const std::string mhd = std::string(247, 'w') + ".mhd";
  const std::string raw = std::string(247, 'w') + ".raw";
  VelkaronFile(path("one.vkf")).save({byteSet(1).get()});
  for (const std::string& output : {mha, mhd, mhd}) {  // the second .mhd over the first
    const Outcome r = run("run Test.Invert one.vkf -o " + output);
    EXPECT_EQ(r.exitCode, 0) << output.size() << " bytes: " << r.err;
  }
  std::set<std::string> written;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    written.insert(entry.path().filename().string());
  EXPECT_EQ(written, (std::set<std::string>{"bytes.vkf", "floats.vkf", "one.vkf", "plugins", mha, mhd, raw}));
  EXPECT_EQ(run("info " + mhd).exitCode, 0);

  const struct {
    std::string output;
    std::string refusal;
  } refused[] = {
    {std::string(253, 'x') + ".vkf", "cannot write '" + std::string(253, 'x') +
                                         ".vkf': its name is longer than its folder takes (File name too long) "
                                         "(named by -o)"},
    {"'a b\nc.mhd'", "its name holds a line break ('a b\\nc.raw'), which would end the header's ElementDataFile "
                     "line: a MetaImage reader would look for 'a b'; give the header a name without one (named by -o, "
                     "as the data file of 'a b\nc.mhd')"},
    {"' lead.mhd'", "cannot write ' lead.raw': a MetaImage reader would read its name from the header as 'lead.raw'"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.output);
    const Outcome r = run("run Test.Invert one.vkf -o " + c.output);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, HasSubstr(c.refusal));
    EXPECT_EQ(r.out, "");
  }
  std::set<std::string> after;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    after.insert(entry.path().filename().string());
  EXPECT_EQ(after, written);
}

// Whether an algorithm hands out data it declares as it is configured, so that a missing -o, or
// an -o that would hold nothing, is refused before compute starts (its progress bar never shows)
// and nothing is written.
TEST_F(RunCommandTest, AnOutputTheAlgorithmWouldNotFillIsRefusedBeforeItRuns) {
  const struct {
    const char* arguments;
    const char* message;
  } cases[] = {
    {"run Test.Invert bytes.vkf",
     "velkaron: 'run' needs an output file (-o FILE): Test.Invert hands out the inverted image set, which a run "
     "without -o would not keep; nothing was run"},
    {"run Test.Invert bytes.vkf --set inPlace=1 -o out.vkf",
     "velkaron: Test.Invert hands out no data, so 'out.vkf' would hold nothing; nothing was run (it changes the "
     "frames of the image set instead, which --in-place -o out.vkf saves)"},
    // What it changes in its inputs a run without -o would drop as well.
    {"run Test.Invert bytes.vkf --set inPlace=1",
     "velkaron: 'run' needs an output file (-o FILE): Test.Invert changes the frames of the image set, which a run "
     "without -o would not keep; --in-place -o FILE saves the inputs as it leaves them; nothing was run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const Outcome r = run(c.arguments, /*terminal=*/true);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_THAT(r.out, HasSubstr(c.message));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Inverting")));
    EXPECT_FALSE(fs::exists(folder / "out.vkf"));
  }
  EXPECT_EQ(run("run Test.Invert bytes.vkf --set inPlace=1").exitCode, 2) << "a command line that cannot be run";
}

// An -o that names an input is answered with the way out that fits the algorithm: --in-place
// for one that changes its inputs, a new file for one that changes none of them, whose
// --in-place -o INPUT would replace the input with the unchanged inputs and what it hands out.
// Either way the input stays byte for byte and nothing is run.
TEST_F(RunCommandTest, AnOutputOntoAnInputIsAnsweredWithTheWayOutThatFitsTheAlgorithm) {
  const std::string before = Velkaron::Test::readTextFile(path("bytes.vkf"));
  const struct {
    const char* arguments;
    int exitCode;
    const char* message;
    const char* notSaid;
  } cases[] = {
    {"run Test.Invert bytes.vkf -o bytes.vkf", 1,
     "cannot write 'bytes.vkf': it is input 1 of this run (named by -o); Test.Invert changes none of its inputs: give "
     "-o a new file, such as 'bytes-out.vkf'\n",
     "--in-place"},
    {"run Test.Invert bytes.vkf --in-place -o bytes.vkf", 2,
     "'--in-place -o bytes.vkf' would replace that input with the inputs as they were and what the run hands out; "
     "Test.Invert changes none of its inputs: give -o a new file, such as 'bytes-out.vkf'; nothing was run",
     "written"},
    {"run Test.Invert bytes.vkf --set inPlace=1 -o bytes.vkf", 1,
     "; Test.Invert changes the frames of the image set: --in-place saves the inputs as it leaves them, onto "
     "'bytes.vkf' too\n",
     "new file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const Outcome r = run(c.arguments);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr(c.notSaid)));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Velkaron::Test::readTextFile(path("bytes.vkf")), before);
    EXPECT_FALSE(fs::exists(folder / "bytes-out.vkf"));
  }
}

// A plug-in that hands out data it did not declare fails the run, saying whose fault it is, with
// or without --in-place, and writes nothing rather than drop or save data nobody asked for.
TEST_F(RunCommandTest, DataHandedOutAgainstTheDeclarationFailTheRun) {
  for (const char* options : {"", "--in-place -o both.vkf"}) {
    SCOPED_TRACE(options);
    const Outcome r = run(std::string("run Test.UndeclaredInvert bytes.vkf ") + options);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "velkaron: Test.UndeclaredInvert handed out 1 item though it declared before the run that it "
                     "hands out no data: a fault in Test.UndeclaredInvert; nothing was written\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(folder / "both.vkf"));
}

// An in-place run on a full disk names the user's file and the reason, not the copy of the data
// the run keeps in the temporary folder to tell whether anything changed; the file stays.
TEST_F(RunCommandTest, AFailedInPlaceSaveNamesTheUsersFileAndTheReason) {
  auto many = byteSet(100);
  VelkaronFile(path("many.vkf")).save({many.get()});
  const auto before = fs::file_size(folder / "many.vkf");
  ASSERT_GT(before, 1024u) << "more than the limit lets through";
  const Outcome r = run(std::string("run Test.Invert many.vkf --set inPlace=1 --in-place -o many.vkf"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto written = fs::file_size(folder / "many.vkf");

  const Outcome full = Velkaron::Test::runProcess(
      "cd '" + folder.string() + "' && " + Velkaron::Test::kShellFileSizeLimit + "env VELKARON_PLUGIN_DIR='" +
      (folder / "plugins").string() + "' '" + Velkaron::Test::buildPath("VELKARON_EXECUTABLE") +
      "' run Test.Invert many.vkf --set inPlace=1 --in-place -o many.vkf");
  EXPECT_EQ(full.exitCode, 1);
  EXPECT_THAT(full.err, HasSubstr("cannot write 'many.vkf': "));
  EXPECT_THAT(full.err, HasSubstr("writing failed (File too large)"));
  EXPECT_THAT(full.err, ::testing::Not(HasSubstr("its copy in the temporary folder")));
  EXPECT_THAT(full.err, ::testing::Not(HasSubstr("velkaron-saved-")));
  EXPECT_EQ(fs::file_size(folder / "many.vkf"), written);
}

// Files that merely look like temporaries of the output (a user's notes and copies, named with
// numbers no running process has) are never taken for a killed run's: a run writing the output
// beside them leaves each byte for byte, and none of them becomes the output.
TEST_F(RunCommandTest, FilesThatLookLikeTemporariesOfTheOutputAreLeftAlone) {
  const std::string lookAlikes[] = {"volume.mha.tmp-2024-05-01", "volume.mha.tmp-31999-old-version",
                                    "volume.mha.tmp-99999-old1", "volume.mha.tmp-99999-7"};
  VelkaronFile(path("image.vkf")).save({oneImage(4, 3).get()});
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "over an earlier volume.mha" : "without an earlier volume.mha");
    fs::remove(folder / "volume.mha");
    if (earlier)
      write("volume.mha", "an earlier volume");
    for (const std::string& name : lookAlikes)
      write(name, "the user's own " + name);
    const Outcome r = run("run Test.Invert image.vkf -o volume.mha");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const std::string& name : lookAlikes)
      EXPECT_EQ(Velkaron::Test::readTextFile(path(name)), "the user's own " + name);
    EXPECT_EQ(MetaImageReader(path("volume.mha")).read()->descriptor(0).pixelType(), PixelType::UByte);
  }
}

// A run killed outright (SIGKILL: the out-of-memory killer, kill -9, a scheduler's time limit)
// at any step of replacing a .mhd/.raw pair over an earlier pair leaves the pair mixed and its
// journal beside it. The next program that meets the pair puts it back first and says so:
// `velkaron info` describes the earlier pair, and a later run that fails on a full disk finds
// the earlier pair whole, its kept earlier content never lost. Killed once the last file was
// replaced, the new pair stays. Nothing of the killed run is left.
TEST_F(RunCommandTest, APairKilledAtAnyStepOfItsCommitIsFoundWholeByTheNextProgram) {
  // One image larger than the file size limit lets through, for the run on a full disk.
  VelkaronFile(path("large.vkf")).save({oneImage(64, 64).get()});
  MetaImageWriter(path("out.mhd")).write(*byteSet(1), 0);
  const std::string earlierHeader = Velkaron::Test::readTextFile(path("out.mhd"));
  const std::string earlierData = Velkaron::Test::readTextFile(path("out.raw"));
  const Outcome earlierInfo = run("info out.mhd");
  ASSERT_EQ(earlierInfo.exitCode, 0) << earlierInfo.err;
  const auto names = [this] {
    std::set<std::string> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
      found.insert(entry.path().filename().string());
    return found;
  };
  const std::set<std::string> before = names();
  auto newer = oneImage(8, 6);
  enum class Kill { BeforeARename, AfterARename, AsTheEarlierContentIsLetGo };
  const struct {
    Kill kill;
    int rename;  // of the two renames of the commit, the .raw first
    const char* name;
  } steps[] = {
    {Kill::BeforeARename, 0, "before the data file is renamed"},
    {Kill::AfterARename, 0, "after the data file is renamed"},
    {Kill::BeforeARename, 1, "before the header is renamed"},
    {Kill::AfterARename, 1, "after the header is renamed"},
    {Kill::AsTheEarlierContentIsLetGo, 0, "as the earlier content is let go"},
  };
  for (const auto& step : steps) {
    for (const bool info : {true, false}) {
      SCOPED_TRACE(::testing::Message() << step.name << (info ? ", then velkaron info" : ", then a run on a full disk"));
      write("out.mhd", earlierHeader);
      write("out.raw", earlierData);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        int renames = 0;
        FileReplacement::setRenameForTesting([&](const std::string& from, const std::string& to) {
          if (step.kill == Kill::BeforeARename && renames == step.rename)
            ::kill(::getpid(), SIGKILL);
          const int result = ::rename(from.c_str(), to.c_str());
          if (step.kill == Kill::AfterARename && renames == step.rename)
            ::kill(::getpid(), SIGKILL);
          ++renames;
          return result;
        });
        FileReplacement::setReleaseForTesting([&](const std::string&) {
          if (step.kill == Kill::AsTheEarlierContentIsLetGo)
            ::kill(::getpid(), SIGKILL);
        });
        MetaImageWriter(path("out.mhd")).write(*newer);
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
      const bool keptNew = step.kill == Kill::AsTheEarlierContentIsLetGo;
      if (info) {
        const Outcome described = run("info out.mhd");
        EXPECT_EQ(described.exitCode, 0) << described.err;
        if (!keptNew)
          EXPECT_EQ(described.out, earlierInfo.out);
        EXPECT_THAT(described.err, HasSubstr("killed"));
      } else {
        const Outcome full = Velkaron::Test::runProcess(
            "cd '" + folder.string() + "' && " + Velkaron::Test::kShellFileSizeLimit + "env VELKARON_PLUGIN_DIR='" +
            (folder / "plugins").string() + "' '" + Velkaron::Test::buildPath("VELKARON_EXECUTABLE") +
            "' run Test.Invert large.vkf -o out.mhd");
        EXPECT_EQ(full.exitCode, 1);
        EXPECT_THAT(full.err, HasSubstr("writing failed (File too large)"));
      }
      if (keptNew) {
        EXPECT_NE(Velkaron::Test::readTextFile(path("out.raw")), earlierData);
        EXPECT_EQ(Velkaron::Test::readTextFile(path("out.raw")).size(), 4 * earlierData.size());
      } else {
        EXPECT_EQ(Velkaron::Test::readTextFile(path("out.mhd")), earlierHeader);
        EXPECT_EQ(Velkaron::Test::readTextFile(path("out.raw")), earlierData);
      }
      EXPECT_EQ(names(), before) << "nothing of the killed run is left";
    }
  }
}

// Under a file-size limit (ulimit -f) the kernel ends a writer with SIGXFSZ: the run's last line
// says that it was interrupted and what was kept, also with its output going to a file, and it
// leaves no temporary; the earlier output stays as it was.
TEST_F(RunCommandTest, ARunEndedByTheFileSizeLimitSaysSoAndLeavesNothing) {
  VelkaronFile(path("large.vkf")).save({oneImage(64, 64).get()});
  write("out.mha", "earlier volume");
  std::set<std::string> before;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    before.insert(entry.path().filename().string());
  const std::string log = (folder / "plugins" / "run.log").string();
  const Outcome r = Velkaron::Test::runProcess(
      "cd '" + folder.string() + "' && (ulimit -f 1 && exec env VELKARON_PLUGIN_DIR='" + (folder / "plugins").string() +
      "' '" + Velkaron::Test::buildPath("VELKARON_EXECUTABLE") + "' run Test.Invert large.vkf -o out.mha >'" + log +
      "' 2>&1); echo \"status $?\"");
  const std::string said = Velkaron::Test::readTextFile(log);
  const bool failedWithItsMessage = r.out == "status 1\n" && said.find("writing failed (File too large)") != std::string::npos;
  const size_t lastLine = said.size() < 2 ? 0 : said.rfind('\n', said.size() - 2);
  const bool interrupted =
      r.out == "status " + std::to_string(128 + SIGXFSZ) + "\n" &&
      said.substr(lastLine == std::string::npos ? 0 : lastLine + 1) ==
          "interrupted by SIGXFSZ (the file size limit): nothing was written; the earlier files are as they were: "
          "'out.mha'\n";
  EXPECT_TRUE(failedWithItsMessage || interrupted) << r.out << said;
  EXPECT_EQ(Velkaron::Test::readTextFile(path("out.mha")), "earlier volume");
  std::set<std::string> after;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    after.insert(entry.path().filename().string());
  EXPECT_EQ(after, before);
}

// An algorithm that draws no random numbers runs as it would without a seed; a note says so,
// which --quiet keeps off the terminal.
TEST_F(RunCommandTest, ASeedForAnAlgorithmThatDrawsNoRandomNumbersIsIgnoredWithANote) {
  const Outcome seeded = run("run Test.Invert bytes.vkf --seed 18446744073709551615 -o inverted.vkf");
  ASSERT_EQ(seeded.exitCode, 0) << seeded.err;
  EXPECT_THAT(seeded.err, HasSubstr("Test.Invert draws no random numbers that a seed governs: --seed is ignored"));
  EXPECT_EQ(seeded.out, "inverted.vkf: 1 item written\n");
  const Outcome quiet = run("run Test.Invert bytes.vkf --seed 0 --quiet -o quiet.vkf");
  ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
}

TEST_F(RunCommandTest, ListWithDataShowsOnlyTheAlgorithmsThatAcceptIt) {
  const Outcome all = run("list");
  // The host's own segmentation comes first, then the plug-ins' algorithms.
  EXPECT_EQ(all.out,
            "Seg.SkinSegmentation\tSegmentation;Skin Segmentation\nTest.Invert\tTest;Invert\nTest.Generate\tIO;Test;"
            "Generate Ramp\nTest.UndeclaredInvert\tTest;Undeclared Invert\n");

  const Outcome bytes = run("list --data bytes.vkf");
  EXPECT_EQ(bytes.exitCode, 0) << bytes.err;
  EXPECT_EQ(bytes.out, "Test.Invert\tTest;Invert\nTest.UndeclaredInvert\tTest;Undeclared Invert\n");
  EXPECT_EQ(bytes.err, "");

  for (const char* files : {"floats.vkf", "bytes.vkf bytes.vkf"}) {
    const Outcome none = run(std::string("list --data ") + files);
    EXPECT_EQ(none.exitCode, 0) << files;
    EXPECT_EQ(none.out, "") << files;
    EXPECT_EQ(none.err, "velkaron: no registered algorithm accepts this data\n") << files;
  }

  write("scan.nrrd", "another format");
  const Outcome unreadable = run("list --data scan.nrrd");
  EXPECT_NE(unreadable.exitCode, 0);
  EXPECT_EQ(unreadable.err,
            "velkaron: cannot read 'scan.nrrd': unsupported input format '.nrrd' (readable: .vkf, .mha, .mhd, .dcm, .obj)\n");
}

/// The commands of docs/cli.md's table, "velkaron " left off ("run ID [INPUT...] --help").
std::set<std::string> documentedUsages(const std::string& reference) {
  std::set<std::string> usages;
  static const std::regex row("^\\| `velkaron ([^`]*)` \\|");
  std::istringstream lines(reference);
  for (std::string line; std::getline(lines, line);)
    if (std::smatch match; std::regex_search(line, match, row))
      usages.insert(match[1]);
  return usages;
}

/// The commands `velkaron --help` lists: each row of "Commands:" up to the column of its text,
/// with a usage that goes on on an indented line of its own joined to it.
std::set<std::string> helpUsages(const std::string& help) {
  std::set<std::string> usages;
  std::string usage;
  std::istringstream lines(help.substr(help.find("Commands:\n") + 10));
  for (std::string line; std::getline(lines, line) && !line.empty();) {
    if (line.starts_with("  ") && line[2] != ' ') {
      if (!usage.empty())
        usages.insert(usage);
      usage = line.substr(2, line.find("  ", 2) - 2);
    } else if (line.starts_with("      [")) {
      usage += " " + line.substr(6);
    }
  }
  if (!usage.empty())
    usages.insert(usage);
  return usages;
}

// `velkaron --help`, an algorithm's usage line and docs/cli.md give the same commands and options,
// so that neither can drift from the other: no option required that is not, none left out.
TEST_F(RunCommandTest, HelpGivesTheCommandsAsTheReferenceDoes) {
  const std::string reference = Velkaron::Test::readTextFile(Velkaron::Test::buildPath("CLI_REFERENCE"));
  const std::set<std::string> documented = documentedUsages(reference);
  ASSERT_EQ(documented.size(), 6u) << "the table of commands in docs/cli.md";
  const Outcome help = run("--help");
  ASSERT_EQ(help.exitCode, 0);
  EXPECT_EQ(helpUsages(help.out), documented);

  // An algorithm's usage is the documented run with its id.
  const auto runUsage = std::find_if(documented.begin(), documented.end(),
                                     [](const std::string& usage) { return usage.starts_with("run ID [INPUT...] [--set"); });
  ASSERT_NE(runUsage, documented.end());
  std::string expected = *runUsage;
  expected.replace(expected.find("ID"), 2, "Test.Invert");
  EXPECT_THAT(run("run Test.Invert --help").out, HasSubstr("\nUsage: velkaron " + expected + "\n"));

  // info reads every kind of file the reference lists as an input.
  const size_t inputs = reference.find("- Inputs are data files:");
  ASSERT_NE(inputs, std::string::npos);
  const std::string kinds = reference.substr(inputs, reference.find("\n- ", inputs + 1) - inputs);
  const size_t info = help.out.find("  info FILE");
  const std::string infoText = help.out.substr(info, help.out.find("\n\n", info) - info);
  static const std::regex extension("\"(\\.[a-z]+)\"");
  size_t listed = 0;
  for (auto it = std::sregex_iterator(kinds.begin(), kinds.end(), extension); it != std::sregex_iterator(); ++it, ++listed)
    EXPECT_THAT(infoText, HasSubstr((*it)[1].str())) << infoText;
  EXPECT_EQ(listed, 5u) << kinds;
}

}  // namespace
