// Label frames (discs of labels 1 to 3) compounded into label volumes, alone and into the grid
// of an ultrasound volume.
#include "tests/us/compounding/CompoundingTestSweeps.h"
#include "us/compounding/LabelCompoundingAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>

using namespace Velkaron;
using namespace Velkaron::US;
using namespace Velkaron::US::Testing;

namespace {

// Runs label compounding on synthetic frames and judges the output geometrically instead of
// against stored reference data. Poses come first; labelDiscFrames draws the same discs into a
// frame at each pose, the algorithm is computed, and its volume is taken out and examined.
// checkLabelPlacement then carries each labelled voxel back into the frames, so it needs the very
// poses the frames were made with. Further tests cover a volume that supplies the output grid, a
// selection too small to compound, and a table of input combinations that the algorithm accepts or
// refuses.
class LabelCompoundingTest : public CompoundingTest {};

/// Three discs in frame millimetres (centre x, centre y, radius), label k + 1 for disc k.
constexpr std::array<std::array<double, 3>, 3> kLabelDiscs = {{{-12, -8, 6}, {10, -4, 7}, {0, 10, 5}}};

// The rim counts as inside. The discs do not overlap (the closest centres, of discs 2 and 3, are
// 17.2 mm apart with radii adding up to 12), so the search order does not affect the result. Label
// 0 is the background.
int labelAtFramePoint(const Eigen::Vector2d& p) {
  for (size_t k = 0; k < kLabelDiscs.size(); ++k)
    if ((p - Eigen::Vector2d(kLabelDiscs[k][0], kLabelDiscs[k][1])).norm() <= kLabelDiscs[k][2])
      return static_cast<int>(k) + 1;
  return 0;
}

/// How far (mm) a frame point lies outside disc `label`.
double distanceOutsideDisc(const Eigen::Vector2d& p, int label) {
  // `label` must be 1 to 3, because background 0 would index before the first disc. A point inside
  // gives 0; for label 2 the point (20, -4) is 10 mm from the centre, less the radius 7, so 3 mm
  // outside.
  const auto& disc = kLabelDiscs[static_cast<size_t>(label - 1)];
  return std::max(0.0, (p - Eigen::Vector2d(disc[0], disc[1])).norm() - disc[2]);
}

/// Label frames (8 bits, 100 x 80 pixels of 0.5 mm) with the discs, each carrying its pose.
std::unique_ptr<SharedImageSet> labelDiscFrames(const std::vector<Eigen::Matrix4d>& poses) {
  auto labels = std::make_unique<SharedImageSet>();
  for (const Eigen::Matrix4d& framePose : poses) {
    auto image = std::make_unique<TypedImage<unsigned char>>(100, 80);
    image->setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
    for (int y = 0; y < 80; ++y)
      for (int x = 0; x < 100; ++x)
        image->at(x, y) = static_cast<unsigned char>(
            labelAtFramePoint(image->descriptor().pixelToImage(Eigen::Vector3d(x, y, 0)).head<2>()));
    labels->add(std::make_shared<SharedImage>(std::move(image)));
    // The pose goes to the frame just added, hence the index size() - 1; frame i therefore carries
    // poses[i].
    labels->setMatrixToWorld(framePose, labels->size() - 1);
  }
  labels->setModality(Data::Modality::Label);
  return labels;
}

// Tally of one output volume. Index 0 of voxelsPerLabel is the background, and voxels with a value
// above 3 count only as foreign, so they appear in neither of the other two members.
struct LabelPlacement {
  std::array<int, 4> voxelsPerLabel{};
  int foreignValues = 0;
  int misplaced = 0;
};

/// Every voxel of label L must lie, seen from the frame nearest to it, within disc L, up to
/// one voxel diagonal and its distance to that frame.
LabelPlacement checkLabelPlacement(const SharedImageSet& volume, const std::vector<Eigen::Matrix4d>& poses) {
  LabelPlacement result;
  const auto& voxels = volumeImage(volume);
  const double voxelDiagonal = volume.get(0)->descriptor().spacing().norm();
  for (int z = 0; z < voxels.slices(); ++z)
    for (int y = 0; y < voxels.height(); ++y)
      for (int x = 0; x < voxels.width(); ++x) {
        const int label = voxels.at(x, y, z);
        // This has to come before the count: voxelsPerLabel has four entries and
        // distanceOutsideDisc knows three discs.
        if (label > 3) {
          ++result.foreignValues;
          continue;
        }
        ++result.voxelsPerLabel[static_cast<size_t>(label)];
        if (label == 0)
          continue;
        const Eigen::Vector3d world = voxelWorld(volume, x, y, z);
        double best = 1e9;
        // The in-plane distance to the disc and the distance to the frame's plane are added, and
        // the frame with the smallest sum decides. With 0.9 mm voxels the diagonal is 1.56 mm: a
        // voxel 0.6 mm beside the disc and 0.5 mm off the plane scores 1.1 and passes, one at 1.2
        // and 0.5 mm scores 1.7 and is misplaced. Without poses, every labelled voxel would count
        // as misplaced.
        for (const Eigen::Matrix4d& framePose : poses) {
          const Eigen::Vector3d local = (framePose.inverse() * world.homogeneous()).head<3>();
          best = std::min(best, distanceOutsideDisc(local.head<2>(), label) + std::abs(local.z()));
        }
        if (best > voxelDiagonal)
          ++result.misplaced;
      }
  return result;
}

struct LabelSweepCase {
  std::string name;
  bool fanned;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct; without it, failure messages would show the parameter as raw bytes.
void PrintTo(const LabelSweepCase& c, std::ostream* out) { *out << c.name; }

class LabelCompoundingShapeTest : public CompoundingTest, public ::testing::WithParamInterface<LabelSweepCase> {};

std::vector<Eigen::Matrix4d> labelSweepPoses(bool fanned) {
  const FrameLayout layout;
  return fanned ? fannedPoses(layout, 21, 15.0)
                : parallelPoses(pose(uprightRotation(), Eigen::Vector3d(1, 2, 3)), 21, 0.5);
}

TEST_P(LabelCompoundingShapeTest, VoxelsHoldOnlyFrameLabelsInTheirPlace) {
  const std::vector<Eigen::Matrix4d> poses = labelSweepPoses(GetParam().fanned);
  auto labels = labelDiscFrames(poses);
  // With neither sweep nor container, the poses can come only from the label frames themselves.
  LabelCompoundingAlgorithm compounding(*labels, nullptr, nullptr);
  compounding.compute();
  ASSERT_EQ(compounding.status(), Algorithm::Success);
  OwningDataList out = compounding.takeOutput();
  ASSERT_EQ(out.size(), 1u);
  auto* volume = dynamic_cast<SharedImageSet*>(out[0]);
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->modality(), Data::Modality::Label);
  const LabelPlacement placement = checkLabelPlacement(*volume, poses);
  EXPECT_EQ(placement.foreignValues, 0);
  EXPECT_EQ(placement.misplaced, 0);
  // An all-background volume would pass both checks above; requiring more than 100 voxels of each
  // label rules that out.
  for (int label = 1; label <= 3; ++label)
    EXPECT_GT(placement.voxelsPerLabel[static_cast<size_t>(label)], 100) << "label " << label;
}

INSTANTIATE_TEST_SUITE_P(Shapes, LabelCompoundingShapeTest,
                         ::testing::Values(LabelSweepCase{"Parallel", false}, LabelSweepCase{"Fanned", true}),
                         [](const auto& info) { return info.param.name; });

/// An 8-bit ultrasound volume of 60 x 50 x 40 voxels of 0.9 mm with a pose of its own.
std::unique_ptr<SharedImageSet> labelContainerVolume() {
  auto image = std::make_unique<TypedImage<unsigned char>>(60, 50, 40);
  image->setSpacing(Eigen::Vector3d(0.9, 0.9, 0.9), true);
  // Values run from 100 to 106 and so never equal a label or the background 0, which makes any
  // voxel overwritten by the compounding show up in a byte comparison.
  for (size_t i = 0; i < image->valueCount(); ++i)
    image->pointer()[i] = static_cast<unsigned char>(100 + i % 7);
  auto shared = std::make_shared<SharedImage>(std::move(image));
  // The volume is first turned 10 degrees about its own z axis, then shifted. A result that
  // ignored the container's pose would fail the matrix comparison.
  shared->setMatrix(translation(Eigen::Vector3d(0, 4, -15)) * rotation(10, Eigen::Vector3d::UnitZ()));
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::move(shared));
  set->setModality(Data::Modality::Ultrasound);
  return set;
}

TEST_F(LabelCompoundingTest, ContainerGivesItsGridAndStaysUnchanged) {
  const std::vector<Eigen::Matrix4d> poses = labelSweepPoses(true);
  auto labels = labelDiscFrames(poses);
  auto sweep = makePhantomSweep(FrameLayout{}, poses, rampPhantom);
  auto container = labelContainerVolume();
  container->get(0)->gl();  // the GPU copy exists: the compounding must not draw into it
  // A real copy of the voxels, since a reference into the container would change along with it.
  const std::vector<unsigned char> before(volumeImage(*container).pointer(),
                                          volumeImage(*container).pointer() + volumeImage(*container).valueCount());

  LabelCompoundingAlgorithm compounding(*labels, sweep.get(), container.get());
  compounding.compute();
  ASSERT_EQ(compounding.status(), Algorithm::Success);
  OwningDataList out = compounding.takeOutput();
  ASSERT_EQ(out.size(), 1u);
  auto* volume = dynamic_cast<SharedImageSet*>(out[0]);
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->modality(), Data::Modality::Label);
  EXPECT_EQ(volume->descriptor(0).dimensions(), container->descriptor(0).dimensions());
  EXPECT_EQ(volume->descriptor(0).spacing(), container->descriptor(0).spacing());
  // Dimensions, spacing and pose are compared exactly, not approximately: the grid has to be taken
  // over, not recomputed.
  EXPECT_EQ(volume->matrix(0), container->matrix(0));
  EXPECT_EQ(checkLabelPlacement(*volume, poses).misplaced, 0);

  EXPECT_EQ(container->modality(), Data::Modality::Ultrasound);
  // The order matters: the voxels must be fetched after this call, or the comparison would look at
  // the old CPU copy and miss a change made on the GPU.
  container->get(0)->setDirtyGl();  // read what the GPU copy holds now
  const auto& after = volumeImage(*container);
  EXPECT_EQ(std::memcmp(after.pointer(), before.data(), before.size()), 0);
}

TEST_F(LabelCompoundingTest, FailedCompoundingHandsOutNothing) {
  const std::vector<Eigen::Matrix4d> poses = labelSweepPoses(false);
  auto labels = labelDiscFrames(poses);
  // Leaves one of the 21 frames selected, so the set itself is long enough and only the selection
  // makes the input invalid.
  labels->setSelection(Selection({3}, 3));
  auto container = labelContainerVolume();
  const std::array<const SharedImageSet*, 2> containers = {nullptr, container.get()};
  for (const SharedImageSet* withContainer : containers) {
    LabelCompoundingAlgorithm compounding(*labels, nullptr, withContainer);
    // A fresh capture in each round keeps the message of the first run from satisfying the check
    // of the second.
    Log::Capture log;
    compounding.compute();
    EXPECT_EQ(compounding.status(), Algorithm::InvalidInput);
    EXPECT_TRUE(log.contains("less than two frames"));
    EXPECT_TRUE(compounding.takeOutput().empty());
  }
}

// One row of the table: which data sets are offered together and whether the algorithm should
// accept them.
struct LabelCompatibilityCase {
  std::string name;
  int labelFrames;      // 0: no label set
  bool labelPoses;      // the label frames carry different poses
  int sweepFrames;      // 0: no sweep
  bool container;       // an ultrasound volume
  bool otherVolume;     // a CT volume
  bool compatible;
};

void PrintTo(const LabelCompatibilityCase& c, std::ostream* out) { *out << c.name; }

class LabelCompoundingCompatibilityTest : public CompoundingTest,
                                          public ::testing::WithParamInterface<LabelCompatibilityCase> {};

TEST_P(LabelCompoundingCompatibilityTest, Accepts) {
  const LabelCompatibilityCase& c = GetParam();
  std::vector<std::unique_ptr<SharedImageSet>> owned;
  DataList data;
  if (c.labelFrames > 0) {
    const Eigen::Matrix4d first = pose(uprightRotation(), Eigen::Vector3d::Zero());
    // A step of 0 puts all label frames at the same pose, which stands for labels without tracking
    // of their own.
    owned.push_back(labelDiscFrames(parallelPoses(first, c.labelFrames, c.labelPoses ? 1.0 : 0.0)));
  }
  if (c.sweepFrames > 0)
    owned.push_back(makePhantomSweep(FrameLayout{}, parallelPoses(Eigen::Matrix4d::Identity(), c.sweepFrames, 1.0),
                                     rampPhantom));
  if (c.container)
    owned.push_back(labelContainerVolume());
  if (c.otherVolume) {
    // The same volume as the container with only the modality changed, so a refusal can be due to
    // nothing else.
    owned.push_back(labelContainerVolume());
    owned.back()->setModality(Data::Modality::CT);
  }
  for (const auto& item : owned)
    data.add(item.get());
  // Both ways of asking must agree: a null second argument only queries, while a pointer also
  // receives a new algorithm, which the caller deletes. `created` starts as null so that a refusal
  // can be told apart.
  EXPECT_EQ(LabelCompoundingAlgorithm::createCompatible(data, nullptr), c.compatible);
  Algorithm* created = nullptr;
  LabelCompoundingAlgorithm::createCompatible(data, &created);
  EXPECT_EQ(created != nullptr, c.compatible);
  delete created;
}

// Rows differ in few inputs so that each shows one rule. Ten labels at one pose are refused alone
// but accepted with a ten-frame sweep; ten labels with good poses are refused beside eleven
// frames, or beside a CT volume.
INSTANTIATE_TEST_SUITE_P(
    Table, LabelCompoundingCompatibilityTest,
    ::testing::Values(LabelCompatibilityCase{"LabelsWithPoses", 10, true, 0, false, false, true},
                      LabelCompatibilityCase{"LabelsAllOnePose", 10, false, 0, false, false, false},
                      LabelCompatibilityCase{"OneLabelFrame", 1, true, 0, false, false, false},
                      LabelCompatibilityCase{"LabelsAndSweepOfSameLength", 10, false, 10, false, false, true},
                      LabelCompatibilityCase{"TenLabelsElevenFrames", 10, true, 11, false, false, false},
                      LabelCompatibilityCase{"LabelsSweepAndContainer", 10, false, 10, true, false, true},
                      LabelCompatibilityCase{"LabelsAndContainer", 10, true, 0, true, false, true},
                      LabelCompatibilityCase{"LabelsAndCtVolume", 10, true, 0, false, true, false},
                      LabelCompatibilityCase{"SweepOnly", 0, false, 10, false, false, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
