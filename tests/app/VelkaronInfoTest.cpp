// `velkaron info`: run as a user would, and the description itself in-process.
#include "app/velkaron/InfoCommand.h"
#include "tests/support/TestHelpers.h"
#include "sdk/core/Parameter.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/VelkaronFile.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TemporarySettings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace Velkaron;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Smallest component that can appear in a description: an id and one parameter.
// ComponentsShowTheirConfiguration attaches it to a whole set and to a single frame, and compares
// the printed id and value.
class InfoTestComponent : public DataComponent {
public:
  std::string id() const override { return "InfoTestComponent"; }
  std::unique_ptr<DataComponent> clone() const override { return std::make_unique<InfoTestComponent>(); }
  // Passing `this` ties the parameter to its component; the report prints it under the name given
  // here, as in "depth = 42.5".
  Parameter<double> depth{"depth", 0.0, this};
};

// The expected texts below are built on these numbers: three 4 x 3 frames of one byte per pixel
// make 36 bytes, and the timestamps run 100, 110, 120. Changing a value here means changing the
// texts that quote it.
std::unique_ptr<TrackedSharedImageSet> sampleSet() {
  auto set = std::make_unique<TrackedSharedImageSet>();
  set->setName("sweep one");
  set->setModality(Data::Modality::Ultrasound);
  for (int i = 0; i < 3; ++i) {
    auto image = std::make_unique<TypedImage<uint8_t>>(4, 3);
    // The image is reported as metric with this call. The CT volume in DescribesTheItemsOfAFile
    // sets no spacing, and its line reads "(not metric)".
    image->setSpacing(Eigen::Vector3d(0.5, 0.25, 1.0), true);
    // The frame goes in before its timestamp, because setTimestamp addresses it by its index i.
    set->add(std::make_shared<SharedImage>(std::move(image)));
    set->setTimestamp(100.0 + 10.0 * i, i);
  }
  // Two identity samples at 95 and 125 bracket the frame times 100 to 120. With identity poses,
  // whatever registration a test sets shows up unchanged as the pose. The sequence is filled
  // before the move, since `t` is empty afterwards.
  auto t = std::make_unique<TrackingSequence>("probe");
  t->setTrackerID(TrackerID("port-1"));
  t->add(Eigen::Matrix4d::Identity(), 95.0);
  t->add(Eigen::Matrix4d::Identity(), 125.0);
  set->addTracking(std::move(t));
  // The report lists properties by name only, so the value true does not appear in the expected
  // text.
  set->properties().setParam("topDown", true);
  return set;
}

using Outcome = Velkaron::Test::ProcessOutcome;

class VelkaronInfoTest : public testing::Test {
protected:
  /// `velkaron` with `arguments`, started in the test's folder, as a user there would.
  Outcome run(const std::string& arguments) {
    // The change of folder makes relative names such as recording.mha resolve among the test's own
    // files, and `&&` keeps the program from starting elsewhere if it fails. `arguments` goes to
    // the shell as it stands, so a caller quotes absolute paths itself and may pass several words
    // at once.
    return Velkaron::Test::runProcess("cd '" + folder.string() + "' && env -u VELKARON_PLUGIN_DIR '" +
                                      Velkaron::Test::buildPath("VELKARON_EXECUTABLE") + "' " + arguments);
  }

  // Declared before `folder`, which is initialised from it: members are constructed in the order
  // of their declaration.
  Velkaron::Test::TemporarySettings settings;
  const fs::path folder{settings.folder()};
};

TEST_F(VelkaronInfoTest, DescribesTheItemsOfAFile) {
  const std::string path = (folder / "scan.vkf").string();
  auto set = sampleSet();
  // A registration result: the sweep's tracking registered 5 mm along x, the volume turned
  // and moved; info shows both so that a result can be checked.
  Eigen::Matrix4d registration = Eigen::Matrix4d::Identity();
  // Row 0 of the last column is the x translation. Over identity tracking it gives the centre "5 0
  // 0" and, as the matrix is printed row by row, a 5 in fourth place.
  registration(0, 3) = 5.0;
  set->setRegistration(registration);
  SharedImageSet volume;
  volume.setModality(Data::Modality::CT);
  // One image with a depth of 5 is described as a volume, not as an image set. Its 2 x 2 x 5
  // floats of 4 bytes make the 80 bytes of pixels. It gets no name here, and the report calls it
  // "scan" after the file.
  volume.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<float>>(2, 2, 5)));
  // The first vector is the position in mm, the second the angles in degrees; they come back as
  // centre 10 -20 30 and rotation 90.
  volume.setMatrix(Pose::eulerToMat(Eigen::Vector3d(10, -20, 30), Eigen::Vector3d(0, 0, 90)));
  VelkaronFile(path).save({set.get(), &volume});

  const Outcome r = run("info '" + path + "'");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The size is taken from the file just written, so the expectation does not depend on how many
  // bytes the format needs.
  EXPECT_THAT(r.out, HasSubstr(path + ": " + std::to_string(fs::file_size(path)) +
                               " bytes, 2 items\n"));
  // The adjacent literals join into one string, so these lines must follow one another exactly as
  // given, with nothing in between. The registration set above appears under the sequence's
  // registration, while its calibration stays the identity.
  EXPECT_THAT(r.out, HasSubstr("item 0: Velkaron::TrackedSharedImageSet \"sweep one\"\n"
                               "  kind: image set, modality: ultrasound (4)\n"
                               "  frames: 3 of 4 x 3 x 1, 1 channel, uint8, spacing 0.5 x 0.25 x 1 mm; 36 bytes of "
                               "pixels\n"
                               "  timestamps: 100 to 120\n"
                               "  selection: 3 frames selected, focus 0\n"  // completed on loading
                               "  pose (focus frame to world): centre 5 0 0 mm, rotation 0 degrees\n"
                               "    matrix: 1 0 0 5 0 1 0 0 0 0 1 0 0 0 0 1\n"
                               "  tracking sequences: 1, in use: 0 (poses by frame index)\n"
                               "    0 \"probe\": 2 samples, times 95 to 125, tracker port-1\n"
                               "      calibration: 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1\n"
                               "      registration: 1 0 0 5 0 1 0 0 0 0 1 0 0 0 0 1\n"
                               "  components: none\n"
                               "  properties: topDown\n"));
  EXPECT_THAT(r.out, HasSubstr("item 1: Velkaron::SharedImageSet \"scan\"\n"
                               "  kind: volume, modality: CT (2)\n"
                               "  frames: 1 of 2 x 2 x 5, 1 channel, float32, spacing 1 x 1 x 1 (not metric); 80 "
                               "bytes of pixels\n"
                               "  timestamps: none\n"
                               "  selection: 1 frame selected, focus 0\n"
                               "  pose (focus frame to world): centre 10 -20 30 mm, rotation 90 "
                               "degrees\n"));
}

// A sequence metafile reads as one volume; info says what else its header holds and which
// import reads the frames with their poses. A plain MetaImage volume gets no such note.
TEST_F(VelkaronInfoTest, TrackedSequenceMetafileSaysWhichImportReadsItsTracking) {
  const auto write = [&](const std::string& name, const std::string& sequenceKeys) {
    const std::string path = (folder / name).string();
    std::ofstream(path, std::ios::binary) << "ObjectType = Image\nNDims = 3\nDimSize = 2 2 2\n"
                                             "ElementType = MET_UCHAR\n"
                                          << sequenceKeys << "ElementDataFile = LOCAL\n"
                                          << std::string(8, '\x7f');
    return path;
  };
  // Two frames, each with a pose and a time, make the "2 frames" of the note. The second pose is
  // moved by 1 along z, the last number of the third row.
  const std::string recording =
      write("recording.mha", "Seq_Frame0000_ProbeToTrackerTransform = 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1\n"
                             "Seq_Frame0000_Timestamp = 0\n"
                             "Seq_Frame0001_ProbeToTrackerTransform = 1 0 0 0 0 1 0 0 0 0 1 1 0 0 0 1\n"
                             "Seq_Frame0001_Timestamp = 0.04\n");
  // This runs before sweep.vkf is created below, so the suggested output is still the plain
  // sweep.vkf.
  const Outcome tracked = run("info '" + recording + "'");
  EXPECT_EQ(tracked.exitCode, 0) << tracked.err;
  EXPECT_THAT(tracked.out, HasSubstr("  tracked sequence: the header gives 2 frames a pose and a time, which a volume "
                                     "does not keep; `velkaron run US.FreehandUSFileIo --set location=" + recording +
                                     " -o sweep.vkf` imports the file as a sweep"));

  // The hint, followed literally where it was given, writes a file that did not exist: where
  // sweep.vkf is the user's, it names another, and the user's stays as it was.
  Velkaron::Test::writeTextFile((folder / "sweep.vkf").string(), "the user's sweep");
  // The relative name is repeated in the hint as typed, which keeps the expected command free of
  // the temporary folder's path.
  const Outcome again = run("info recording.mha");
  const size_t start = again.out.find("`velkaron run ");
  ASSERT_NE(start, std::string::npos) << again.out;
  // Cuts out the text between the backticks: with the opening one at 10 and the closing one at 20,
  // it takes the 9 characters from 11 to 19.
  const std::string hint = again.out.substr(start + 1, again.out.find('`', start + 1) - start - 1);
  EXPECT_EQ(hint, "velkaron run US.FreehandUSFileIo --set location=recording.mha -o sweep-2.vkf");
  // run() puts the path of the built program in front itself, so the leading word of the hint is
  // dropped.
  const Outcome followed = run(hint.substr(std::string("velkaron ").size()));
  EXPECT_EQ(followed.exitCode, 0) << followed.err;
  EXPECT_TRUE(Velkaron::Test::readTextFile((folder / "sweep.vkf").string()) == "the user's sweep")
      << "the user's sweep.vkf was replaced";
  EXPECT_TRUE(fs::is_regular_file(folder / "sweep-2.vkf"));
  // A key no reader reads, in any bytes, is passed over as ITK passes it over, and named once.
  const Outcome plain = run("info '" + write("plain.mha", "Kommentar_L\xc3\xa4nge = 3\n") + "'");
  EXPECT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_THAT(plain.out, HasSubstr("frames: 1 of 2 x 2 x 2"));
  EXPECT_THAT(plain.out, Not(HasSubstr("tracked sequence")));
  // The letter ä is two bytes in UTF-8, 0xC3 and 0xA4, and each is shown as one question mark. The
  // message is only a warning: the exit code is 0 and the volume is still described.
  EXPECT_THAT(plain.err, HasSubstr("Kommentar_L??nge (line 5) is ignored: no such key is read: it holds the byte 0xC3"));
  EXPECT_EQ(std::count(plain.err.begin(), plain.err.end(), '\n'), 1) << plain.err;
}

TEST_F(VelkaronInfoTest, UnreadableFilesFailWithOneLine) {
  const std::string damaged = (folder / "cut.vkf").string();
  auto set = sampleSet();
  ByteBuffer bytes;
  VelkaronFile(bytes).save({set.get()});
  // Only the first 100 bytes reach the file. The cut falls behind offset 16, where the only block
  // starts, so the message can still name the block that is incomplete.
  std::ofstream(damaged, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 100);
  // A header whose data file is from another write: longer or shorter than the header describes.
  const std::string mixed = (folder / "mixed.mhd").string();
  std::ofstream(mixed) << "NDims = 3\nDimSize = 4 3 2\nElementType = MET_UCHAR\nElementDataFile = mixed.raw\n";
  const std::string cut = (folder / "cut.mhd").string();
  std::ofstream(cut) << "NDims = 3\nDimSize = 4 3 2\nElementType = MET_UCHAR\nElementDataFile = cut.raw\n";
  // The headers describe 4 x 3 x 2 = 24 one-byte voxels: 48 bytes are too many and 20 too few, so
  // both directions are covered.
  std::ofstream(folder / "mixed.raw", std::ios::binary) << std::string(48, '\x10');
  std::ofstream(folder / "cut.raw", std::ios::binary) << std::string(20, '\x10');

  // A recording folder is read by its import, not as a data file: the message names the import,
  // with an output that does not exist yet.
  fs::create_directory(folder / "recording");
  // Serves two cases: it is the near match for the mistyped swep.vkf, and its presence makes the
  // import hint for the folder suggest sweep-2.vkf.
  Velkaron::Test::writeTextFile((folder / "sweep.vkf").string(), "the user's sweep");
  Velkaron::Test::writeTextFile((folder / "scan.mah").string(), "a MetaImage file misnamed");
  Velkaron::Test::writeTextFile((folder / "x.nrrd").string(), "another format");

  // Messages are matched as parts of the error line; those ending in a line break also pin down
  // that nothing follows them.
  const struct {
    std::string arguments;
    std::string message;
  } cases[] = {
    {"info '" + damaged + "'", "velkaron: cannot read '" + damaged + "': block 1 of 1 at offset 16: the file is cut off"},
    {"info '" + (folder / "none.vkf").string() + "'", "velkaron: cannot read '" + (folder / "none.vkf").string() +
                                                        "': no such file\n"},
    // A name a slip of the keys away from a file that is there names that file.
    {"info swep.vkf", "velkaron: cannot read 'swep.vkf': no such file (did you mean sweep.vkf?)\n"},
    {"info recording", "velkaron: cannot read 'recording': it is a folder, not a data file; a recording folder is "
                       "imported with `velkaron run US.FreehandUSFolderIo --set location=recording -o sweep-2.vkf`"},
    {"info '" + (folder / "x.nrrd").string() + "'", "unsupported input format '.nrrd'"},
    {"info scan.mah", "unsupported input format '.mah' (did you mean .mha?)"},
    {"info", "'info' takes one file"},
    {"info '" + mixed + "'", "MetaImage file '" + mixed + "': data file 'mixed.raw' holds 48 bytes where the header "
                             "describes 24; the header and its data file do not belong together"},
    {"info '" + cut + "'", "data file 'cut.raw' holds 20 bytes where the header describes 24"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.arguments);
    EXPECT_NE(r.exitCode, 0) << c.arguments;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_EQ(r.out, "");
  }
}

TEST(VelkaronInfo, ComponentsShowTheirConfiguration) {
  auto set = sampleSet();
  auto c = std::make_unique<InfoTestComponent>();
  c->depth = 42.5;
  set->components().add(std::move(c));
  // Attached to frame index 1 alone, which gives "on 1 of 3 frames". Both components are added
  // before the set is moved into `data`.
  set->elementwiseComponents(1).add(std::make_unique<InfoTestComponent>());
  OwningDataList data;
  data.add(std::move(set));
  std::ostringstream out;
  App::describeData(out, data);
  EXPECT_THAT(out.str(), HasSubstr("  components:\n    InfoTestComponent\n      depth = 42.5\n"
                                   "  frame components: InfoTestComponent on 1 of 3 frames\n"));
}

TEST(VelkaronInfo, APoseComputedAtRoundingDistanceFromZeroReadsZero) {
  // A centre and a turn a computation left at rounding distance from zero, beside 40 mm frames.
  auto set = sampleSet();
  // At 10 mm spacing the 4 x 3 frames span 40 x 30 mm, against which offsets around 1e-15 mm are
  // mere rounding.
  for (int i = 0; i < set->size(); ++i)
    set->get(i)->mem()->setSpacing(Eigen::Vector3d(10, 10, 1), true);
  set->setRegistration(Pose::eulerToMat(Eigen::Vector3d(-3.55e-15, -1e-16, 2e-15), Eigen::Vector3d(0, 0, 1e-13)));
  OwningDataList data;
  data.add(std::move(set));
  std::ostringstream out;
  App::describeData(out, data);
  // Two of the offsets are negative, so this also excludes a printed "-0".
  EXPECT_THAT(out.str(), HasSubstr("  pose (focus frame to world): centre 0 0 0 mm, rotation 0 degrees\n"));
}

}  // namespace
