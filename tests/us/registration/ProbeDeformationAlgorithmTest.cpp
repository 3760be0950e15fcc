/*
 * Runs the probe deformation algorithm on volumes, sweeps and label maps of known size and
 * compares its table, distances and status with values worked out by hand. A label map is either
 * built here as a box of ones or, when null is passed, computed by the skin segmentation, which
 * must then be registered first. The algorithm is given raw pointers, so each test keeps its
 * inputs alive around it. Further cases cover failed runs, switching the deformation on and off,
 * and which inputs are accepted.
 */
#include "us/registration/ProbeDeformationAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/Table.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/seg/SegAlgorithmFactory.h"
#include "tests/support/FolderTest.h"
#include "tests/us/registration/ProbeDeformationTestSupport.h"
#include "us/registration/GlProbeDeformation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <numbers>

namespace Velkaron::US {
namespace {

/// The host's segmentation algorithms while the test runs.
class WithSegmentation {
public:
  // The factory is registered under this object's address, and the destructor removes what that
  // address owns. Declare the object before the algorithm under test, so that it is destroyed
  // after it.
  WithSegmentation() {
    FactoryRegistry::instance().addAlgorithmFactory(std::make_unique<SegAlgorithmFactory>(), this);
  }
  ~WithSegmentation() { FactoryRegistry::instance().removeFactoriesOf(this); }
};

// The map is 1 in the corner box x < bodyWidth, y < bodyHeight through every slice and 0
// elsewhere. A body size of 0 x 0 therefore gives a constant map of zeros.
std::unique_ptr<SharedImageSet> bodyLabels(int width, int height, int slices, const Eigen::Vector3d& spacing,
                                           int bodyWidth, int bodyHeight) {
  auto labels = std::make_unique<TypedImage<unsigned char>>(width, height, slices);
  labels->setSpacing(spacing, true);
  for (int z = 0; z < slices; ++z)
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        labels->at(x, y, z) = x < bodyWidth && y < bodyHeight ? 1 : 0;
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::move(labels)));
  set->setModality(DataModality::Label);
  return set;
}

class ProbeDeformationAlgorithmTest : public Velkaron::Test::FolderTest {
protected:
  ProbeDeformationAlgorithmTest() : FolderTest("probe_deformation") {}
};

TEST_F(ProbeDeformationAlgorithmTest, BodyStatisticsAndColumns) {
  // 100 slices of (0.8, 0.8, 2.0) and 250000 voxels of label 1: 16 cm2 and 20 cm.
  auto volume = Testing::volumeOfExtent(Eigen::Vector3d(80, 80, 200), DataModality::CT);
  // The helper's volume has only 2 x 2 x 2 voxels, so its image is swapped for one on the labels'
  // grid. The constant 7 makes the mean intensity known.
  auto image = std::make_unique<TypedImage<float>>(100, 100, 100);
  image->setSpacing(Eigen::Vector3d(0.8, 0.8, 2.0), true);
  image->fill(7.0f);
  volume->replace(0, std::make_shared<SharedImage>(std::move(image)));
  volume->setName("abdomen");
  // Each slice has 50 x 50 = 2500 body voxels of 0.64 mm2, which is 1600 mm2 or 16 cm2; 100 slices
  // of 2 mm give 200 mm or 20 cm.
  auto labels = bodyLabels(100, 100, 100, Eigen::Vector3d(0.8, 0.8, 2.0), 50, 50);
  auto sweep = Testing::linearSweep(40, 60, 5);
  ProbeDeformationAlgorithm algorithm(volume.get(), sweep.get(), labels.get());
  const std::string csv = path("stats.csv");
  algorithm.resultFilename.setValue(csv);
  algorithm.compute();
  ASSERT_EQ(algorithm.status(), 0);
  const std::string text = Velkaron::Test::readTextFile(csv);
  EXPECT_EQ(text.rfind("name;Mean area;Vol height;Mean Int.;Sweep Ctr X;Sweep Ctr Y;Sweep Ctr Z;Skin D. center;", 0), 0u)
      << text;
  // The leading line break ties the match to the start of a data row: name, area, height, mean
  // intensity.
  EXPECT_NE(text.find("\nabdomen;16;20;7;"), std::string::npos) << text;
  for (const char* column : {"X angle sd", "Y angle mean", "Z angle max"})
    EXPECT_NE(text.find(column), std::string::npos) << column;
  EXPECT_TRUE(algorithm.takeOutput().empty()) << "a given label map is not handed out";
}

TEST_F(ProbeDeformationAlgorithmTest, SkinDistanceAndAnglesOfASweepOnABoxPhantom) {
  WithSegmentation segmentation;
  Velkaron::Testing::PhantomPair pair = Testing::makePhantomPair();
  struct Case {
    double lift;
    double distance;
  };
  for (const Case& c : {Case{0, 0}, Case{10, 10}}) {
    // The lift moves the sweep towards negative y, away from the skin, so 10 mm of lift must read
    // as 10 mm of distance.
    pair.sweep->setRegistration(Testing::translationMatrix(0, -c.lift, 0));
    ProbeDeformationAlgorithm algorithm(pair.volume.get(), pair.sweep.get(), nullptr);
    algorithm.compute();
    ASSERT_EQ(algorithm.status(), 0);
    Table table;
    // The first value returned is the skin distance in mm, the second an angle to the skin normal
    // in degrees.
    const std::vector<double> stats = algorithm.computeStatistics(&table, true);
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_NEAR(stats[0], c.distance, 1.5) << "lift " << c.lift;
    EXPECT_NEAR(stats[1], 0.0, 3.0) << "lift " << c.lift;
    EXPECT_NEAR(table.numData("X angle mean").at(0), 0.0, 3.0);
    EXPECT_NEAR(table.numData("Z angle mean").at(0), 0.0, 3.0);
    // The computed skin segmentation is handed out once.
    OwningDataList out = algorithm.takeOutput();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->modality(), DataModality::Label);
  }
  // Tilted 20 degrees about the elevation axis: the X angle shows it.
  pair.sweep->setRegistration(Testing::translationMatrix(0, 0, 0) *
                              Testing::pose(Eigen::AngleAxisd(20 * std::numbers::pi / 180, Eigen::Vector3d::UnitZ()).toRotationMatrix(),
                                            Eigen::Vector3d(0, -40, 0)));
  ProbeDeformationAlgorithm tilted(pair.volume.get(), pair.sweep.get(), nullptr);
  tilted.compute();
  Table table;
  const std::vector<double> stats = tilted.computeStatistics(&table, false);
  ASSERT_EQ(stats.size(), 2u);
  // A turn about z moves the other two axes by the same 20 degrees, so the X angle and the second
  // statistic both show it. The absolute value leaves the sign open.
  EXPECT_NEAR(std::abs(table.numData("X angle mean").at(0)), 20.0, 4.0);
  EXPECT_NEAR(stats[1], 20.0, 4.0);
}

TEST_F(ProbeDeformationAlgorithmTest, OutsideTheDistanceVolumeTheBorderDistanceIsAdded) {
  auto labels = bodyLabels(20, 20, 20, Eigen::Vector3d(1, 1, 1), 20, 10);
  auto volume = Testing::volumeOfExtent(Eigen::Vector3d(20, 20, 20), DataModality::CT);
  auto sweep = Testing::linearSweep(10, 10, 3);
  auto image = std::make_unique<TypedImage<float>>(20, 20, 20);
  volume->replace(0, std::make_shared<SharedImage>(std::move(image)));
  ProbeDeformationAlgorithm algorithm(volume.get(), sweep.get(), labels.get());
  algorithm.compute();
  ASSERT_EQ(algorithm.status(), 0);
  // The 20 mm grid is centred, so it ends at y = 10 and its last voxel centres lie at y = 9.5. The
  // second point is 10 mm beyond that centre, and its distance must be the border value plus those
  // 10 mm.
  const double border = algorithm.sampleDistance(Eigen::Vector3d(0, 9.5, 0), nullptr);
  EXPECT_NEAR(algorithm.sampleDistance(Eigen::Vector3d(0, 19.5, 0), nullptr), border + 10.0, 1e-9);
}

TEST_F(ProbeDeformationAlgorithmTest, FailuresEndWithStatusOneAndAMessage) {
  Velkaron::Testing::PhantomPair pair = Testing::makePhantomPair();
  {
    // No skin segmentation installed and no label map given.
    Log::Capture log;
    ProbeDeformationAlgorithm algorithm(pair.volume.get(), pair.sweep.get(), nullptr);
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), 1);
    EXPECT_TRUE(log.contains("Could not compute skin segmentation - missing algorithm"));
    EXPECT_EQ(log.count(Log::Error, ProbeDeformationAlgorithm::logCategory), 1u);
    EXPECT_TRUE(algorithm.computeStatistics(nullptr, false).empty());
  }
  {
    // A constant label map gives no distance volume.
    auto labels = bodyLabels(120, 100, 80, Eigen::Vector3d(2, 2, 2), 0, 0);
    Log::Capture log;
    ProbeDeformationAlgorithm algorithm(pair.volume.get(), pair.sweep.get(), labels.get());
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), 1);
    EXPECT_EQ(log.count(Log::Error, ProbeDeformationAlgorithm::logCategory), 1u);
  }
}

TEST_F(ProbeDeformationAlgorithmTest, EnablingReusesTheDeformationAndDisablingRemovesIt) {
  WithSegmentation segmentation;
  Velkaron::Testing::PhantomPair pair = Testing::makePhantomPair();
  ProbeDeformationAlgorithm algorithm(pair.volume.get(), pair.sweep.get(), nullptr);
  // No compute() comes first: switching on has to produce the skin map and the distance volume by
  // itself, hence the segmentation installed above.
  algorithm.setEnabled(true, 1);
  auto* first = dynamic_cast<GlProbeDeformation*>(algorithm.deformation());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->mode(), 1);
  EXPECT_NE(first->distanceVolume(), nullptr);
  EXPECT_DOUBLE_EQ(first->minimumRadius(), 80.0);
  algorithm.setEnabled(true, 1);
  EXPECT_EQ(algorithm.deformation(), first);
  algorithm.setEnabled(false, 1);
  EXPECT_EQ(pair.volume->deformation(-1), nullptr);
  EXPECT_EQ(algorithm.deformation(), nullptr);
}

TEST_F(ProbeDeformationAlgorithmTest, CompatibleWithACtOrMrVolumeAndASweep) {
  Velkaron::Testing::PhantomPair pair = Testing::makePhantomPair();
  auto sameGrid = bodyLabels(120, 100, 80, Eigen::Vector3d(2, 2, 2), 10, 10);
  auto otherGrid = bodyLabels(60, 100, 80, Eigen::Vector3d(2, 2, 2), 10, 10);
  auto plainUltrasound = Testing::volumeOfExtent(Eigen::Vector3d(10, 10, 10), DataModality::Ultrasound);
  // This one has the phantom's extent and the label modality, yet holds shorts on a 2 x 2 x 2
  // grid: matching extent and modality are not enough.
  auto sixteenBit = Testing::volumeOfExtent(Eigen::Vector3d(240, 200, 160), DataModality::Label);
  const auto list = [](std::initializer_list<Data*> items) {
    DataList l;
    for (Data* d : items)
      l.add(d);
    return l;
  };
  EXPECT_TRUE(ProbeDeformationAlgorithm::createCompatible(list({pair.volume.get(), pair.sweep.get()}), nullptr));
  EXPECT_TRUE(ProbeDeformationAlgorithm::createCompatible(
      list({pair.volume.get(), pair.sweep.get(), sameGrid.get()}), nullptr));
  EXPECT_FALSE(ProbeDeformationAlgorithm::createCompatible(
      list({pair.volume.get(), pair.sweep.get(), otherGrid.get()}), nullptr));
  EXPECT_FALSE(ProbeDeformationAlgorithm::createCompatible(
      list({pair.volume.get(), pair.sweep.get(), sixteenBit.get()}), nullptr));
  EXPECT_FALSE(ProbeDeformationAlgorithm::createCompatible(list({pair.volume.get(), plainUltrasound.get()}), nullptr));
  EXPECT_FALSE(ProbeDeformationAlgorithm::createCompatible(list({pair.volume.get()}), nullptr));
}

}  // namespace
}  // namespace Velkaron::US
