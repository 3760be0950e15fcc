/*
 * Runs the bone segmentation base algorithm on small made-up sweeps and checks its scoring against
 * label images, the stats file it writes and the inputs it accepts. The scoring tests build a
 * sweep, draw matching labels along the same surface line, configure the algorithm with a path in
 * the test's own folder and then read back the status, log, file and output. The last two tests
 * need no folder: one calls the point extraction directly, before and after a fan is set, and the
 * other only asks for compatibility.
 */
#include "tests/support/FolderTest.h"
#include "tests/support/TestHelpers.h"
#include "tests/us/segmentation/BoneTestSweeps.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/TypedImage.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/segmentation/BoneSegmentationBaseAlgorithm.h"

#include <gmock/gmock.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <sstream>

using namespace Velkaron;
using namespace Velkaron::US;
using Velkaron::US::Testing::BoneSweep;

namespace {

class BoneSegmentationBaseAlgorithmTest : public Velkaron::Test::FolderTest {
protected:
  BoneSegmentationBaseAlgorithmTest() : FolderTest("bone_base") {}
};

// Labels of a bone sweep frame: 1 on the bone's surface (the two rows the line covers, where
// the segmentation lies), 2 in the two rows beyond on either side.
std::unique_ptr<SharedImageSet> labelsOf(const SharedImageSet& sweep, int boneColumns) {
  // For a surface at row 10, rows 8 to 13 first become 2, then rows 10 and 11 are overwritten with
  // 1, which leaves 8, 9, 12 and 13 as the margin. The order of the two steps matters. Rows are
  // not clamped here, so the line must stay at least two rows below the top and three above the
  // bottom.
  auto labels = std::make_unique<SharedImageSet>();
  for (int i = 0; i < sweep.size(); ++i) {
    auto image = std::make_unique<TypedImage<uint8_t>>(BoneSweep::width, BoneSweep::height);
    image->setSpacing(Eigen::Vector3d(BoneSweep::spacing, BoneSweep::spacing, 1.0), true);
    for (int x = 0; x < boneColumns; ++x) {
      // The surface is sampled at the middle of the column, hence the added half, and cut down to
      // a whole row.
      const int row = static_cast<int>(BoneSweep::surfaceRow(x + 0.5));
      for (int y = row - 2; y <= row + 3; ++y)
        image->at(x, y) = 2;
      image->at(x, row) = 1;
      image->at(x, row + 1) = 1;
    }
    labels->add(std::make_shared<SharedImage>(std::move(image)));
  }
  return labels;
}

}  // namespace

TEST_F(BoneSegmentationBaseAlgorithmTest, LabelsGiveOneStatsLinePerFrame) {
  auto sweep = BoneSweep::make(3, 1);
  auto labels = labelsOf(*sweep, BoneSweep::width);
  DataList data;
  data.add(sweep.get());
  data.add(labels.get());
  Algorithm* created = nullptr;
  ASSERT_TRUE(BoneSegmentationBaseAlgorithm::createCompatible(data, &created));
  // createCompatible hands back a raw pointer through its second argument; the caller owns it from
  // here on.
  std::unique_ptr<Algorithm> algorithm(created);
  Properties p;
  p.setParam("Stats File", path("stats.txt"));
  algorithm->configure(&p);
  Log::Capture log;
  algorithm->compute();
  EXPECT_EQ(algorithm->status(), 0);
  EXPECT_EQ(log.count(2, nullptr, " - Precision = 1 ("), 3u);

  std::istringstream stats(Velkaron::Test::readTextFile(path("stats.txt")));
  std::string line;
  int frame = 0;
  while (std::getline(stats, line)) {
    ++frame;
    std::vector<std::string> fields;
    std::istringstream in(line);
    // Splits the line at tabs. A trailing empty field would not be counted, so the size check
    // below also guards the indexing up to fields[4].
    for (std::string field; std::getline(in, field, '\t');)
      fields.push_back(field);
    ASSERT_EQ(fields.size(), 5u) << line;
    EXPECT_EQ(fields[0], std::to_string(frame));
    EXPECT_EQ(fields[1], "1");                    // every point on the bone
    EXPECT_GT(std::stod(fields[2]), 0.9);         // recall: nearly the whole span
    EXPECT_GE(std::stod(fields[4]), 0.0);
    EXPECT_LE(std::stod(fields[4]), 1.0);
  }
  // Without this count an empty stats file would pass, since the loop above would never run.
  EXPECT_EQ(frame, 3);
  OwningDataList output = algorithm->takeOutput();
  ASSERT_EQ(output.size(), 1u);
  EXPECT_EQ(static_cast<SharedImageSet*>(output[0])->size(), 3);  // the marker images
}

TEST_F(BoneSegmentationBaseAlgorithmTest, WithoutScoresTheStatsFileIsNotTouched) {
  // Nothing is opened until there is something to write: the results of an earlier run stay.
  Velkaron::Test::writeTextFile(path("stats.txt"), "1\t1\t1\t0.5\t0\n");
  auto sweep = BoneSweep::make(2, 0);
  BoneSegmentationBaseAlgorithm algorithm(sweep.get(), nullptr);
  Properties p;
  p.setParam("Stats File", path("stats.txt"));
  algorithm.configure(&p);
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), 0);
  EXPECT_EQ(Velkaron::Test::readTextFile(path("stats.txt")), "1\t1\t1\t0.5\t0\n");
  OwningDataList output = algorithm.takeOutput();
  ASSERT_EQ(output.size(), 1u);
  EXPECT_EQ(static_cast<SharedImageSet*>(output[0])->size(), 2);  // the probability maps

  // With zero bone columns no label is drawn, so there is a label image for each frame but nothing
  // to score against.
  auto labels = labelsOf(*sweep, 0);  // labels without bone: no record either
  BoneSegmentationBaseAlgorithm unscored(sweep.get(), labels.get());
  // A name not used before, so that even an empty file created by the run would be noticed.
  p.setParam("Stats File", path("new.txt"));
  unscored.configure(&p);
  Log::Capture log;
  unscored.compute();
  EXPECT_EQ(log.count(-1, nullptr, "Precision"), 0u);
  EXPECT_FALSE(std::filesystem::exists(path("new.txt")));
}

TEST_F(BoneSegmentationBaseAlgorithmTest, AStatsFileThatCannotBeWrittenEndsTheRunWithItsReason) {
  auto sweep = BoneSweep::make(2, 1);
  auto labels = labelsOf(*sweep, BoneSweep::width);
  // No reader is ever attached to this pipe.
  ASSERT_EQ(::mkfifo(path("pipe.txt").c_str(), 0600), 0);
  std::filesystem::create_directories(path("folder.txt"));
  Velkaron::Test::writeTextFile(path("kept.txt"), "earlier\n");
  ::chmod(path("kept.txt").c_str(), 0444);
  // Each entry pairs a file name with the reason that must end the logged error, after the full
  // path and a colon.
  const struct {
    std::string name;
    std::string error;
  } cases[] = {
    {"pipe.txt", "it is a FIFO (named pipe), not a regular file"},
    {"folder.txt", "it is a folder, not a regular file"},
    {"kept.txt", "it is read-only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh algorithm for each case keeps the error status of one from passing for that of the
    // next.
    BoneSegmentationBaseAlgorithm algorithm(sweep.get(), labels.get());
    Properties p;
    p.setParam("Stats File", path(c.name));
    algorithm.configure(&p);
    Log::Capture log;
    algorithm.compute();  // a FIFO opened for writing would block here for ever
    EXPECT_EQ(algorithm.status(), Algorithm::Error);
    EXPECT_EQ(log.count(Log::Error, nullptr, "Cannot write the stats file " + path(c.name) + ": " + c.error), 1u);
  }
  EXPECT_EQ(Velkaron::Test::readTextFile(path("kept.txt")), "earlier\n");
}

TEST(BoneSegmentationBaseFanTest, ASweepsPointsStayInsideItsFan) {
  // The bone line runs across the whole frame; the sweep's fan is 16 mm of it.
  auto sweep = BoneSweep::make(1, 0);
  BoneSegmentationBaseAlgorithm::Points guide;
  for (int x = 0; x < BoneSweep::width; ++x) {
    // Column index to millimetres with zero at the middle of the frame: with 5 columns at a
    // spacing of 1, columns 0 to 4 would lie at -2 to 2.
    const double mm = (x - (BoneSweep::width - 1) / 2.0) * BoneSweep::spacing;
    guide.emplace_back(mm, BoneSweep::surfaceY(mm), 0);
  }
  BoneSegmentationBaseAlgorithm algorithm(sweep.get(), nullptr);
  // The reference run, before a fan is set: same frame and same guide, so the fan is the only
  // difference from the second call.
  const auto across = algorithm.computeSegmentedBone(*sweep->get(0), guide);
  ASSERT_GT(across.size(), 60u);
  auto fan = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image);
  // The offset moves the fan up by half the frame height and the depth is the full height, so only
  // the width cuts points off.
  fan->setOffset(Eigen::Vector2d(0, -BoneSweep::height * BoneSweep::spacing / 2));
  fan->setWidth(16);
  fan->setDepth(BoneSweep::height * BoneSweep::spacing);
  sweep->setFrameGeometry(std::move(fan));
  const auto inside = algorithm.computeSegmentedBone(*sweep->get(0), guide);
  // The lower bound keeps an empty result from passing the loop below; the upper bound shows that
  // points were really dropped compared with the first call.
  ASSERT_GT(inside.size(), 30u);
  EXPECT_LT(inside.size(), 50u);
  for (const auto& p : inside)
    EXPECT_LE(std::abs(p.x()), 8.0) << p.transpose();
}

TEST(BoneSegmentationBaseCompatibilityTest, TakesOneSetOrASetWithMatchingLabels) {
  auto sweep = BoneSweep::make(2, 0);
  auto labels = labelsOf(*sweep, 4);
  auto shorter = BoneSweep::make(1, 0);
  // Passes null for the created algorithm, which asks only whether the data fits and leaves
  // nothing to delete.
  auto check = [](std::vector<Data*> items) {
    DataList data;
    for (Data* d : items)
      data.add(d);
    return BoneSegmentationBaseAlgorithm::createCompatible(data, nullptr);
  };
  EXPECT_TRUE(check({sweep.get()}));
  EXPECT_TRUE(check({sweep.get(), labels.get()}));
  EXPECT_FALSE(check({sweep.get(), shorter.get()}));
  EXPECT_FALSE(check({}));
  // Two frames of the sweep's own size, so that the pixel type is what sets them apart from the
  // labels accepted above.
  SharedImageSet floats;
  floats.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<float>>(BoneSweep::width, BoneSweep::height)));
  floats.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<float>>(BoneSweep::width, BoneSweep::height)));
  EXPECT_FALSE(check({sweep.get(), &floats}));  // labels are 8-bit
}
