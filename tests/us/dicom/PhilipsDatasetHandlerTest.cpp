/*
 * Tests which data sets the Philips scan-line handler takes, what it loads for each mix of
 * options, and how it reports progress. rawHandlerWith sets the three options and
 * threeFrameRecording builds the usual input, so a test comes down to options in and image sets or
 * steps out. Tests that reach the scan conversion run in a fixture that registers the shaders once
 * for the suite. Progress goes to a recorder that keeps the steps of every task, from which
 * topTaskSteps picks those of the top task.
 */
#include "sdk/core/Log.h"
#include "sdk/core/Progress.h"
#include "sdk/core/ResourceRepository.h"
#include "sdk/dicom/TagStoreDataComponent.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/VitalsDataComponent.h"
#include "tests/support/GlTestContext.h"
#include "tests/support/PrivateCollectionFixture.h"
#include "us/dicom/PhilipsScanlineVolumeDatasetHandler.h"
#include "us/geometry/FrameGeometry3D.h"
#include "us/plugin/Repository_VelkaronUS.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <gtest/gtest.h>

#include <mutex>

namespace Velkaron::US {
namespace {

namespace Fixture = Test::PrivateCollectionFixture;

/// Three frames of 64 x 16 x 8 voxels with geometry and an ECG of four entries.
std::shared_ptr<DcmDataset> threeFrameRecording() {
  std::vector<Fixture::Bytes> volumes;
  for (int i = 0; i < 3; ++i)
    volumes.push_back(Fixture::scanlineVolume({64, 16, 8}, i));
  auto dataset = std::make_shared<DcmDataset>();
  Fixture::addCollection(*dataset, Fixture::echoCollection(volumes));
  Fixture::addGeometry(*dataset, {});
  Fixture::addCollection(*dataset, Fixture::steadyEcgCollection(4));
  return dataset;
}

// The arguments come in the order of the option triples below: screen capture, scan lines,
// Cartesian. Callers use the handler as a temporary that ends with the statement, so the results
// must not depend on it.
std::unique_ptr<PhilipsScanlineVolumeDatasetHandler> rawHandlerWith(bool screencapture, bool scanlines, bool cartesian) {
  auto handler = std::make_unique<PhilipsScanlineVolumeDatasetHandler>();
  handler->loadScreencapture = screencapture;
  handler->loadScanlinesParam = scanlines;
  handler->loadCartesian = cartesian;
  return handler;
}

// Options: (screencapture, scanlines, cartesian) -> (left to the ordinary loading, taken).
TEST(PhilipsDatasetHandlerTest, SelectionFollowsTheOptions) {
  struct Case {
    bool screencapture, scanlines, cartesian;
    size_t others, taken;
  };
  const auto raw = threeFrameRecording();
  const auto plain = std::make_shared<DcmDataset>();
  // The counts come from three inputs, so with 1 and 1 the null entry is in neither list. With
  // every output off the recording is still taken but also left to the others, giving 2 and 1.
  for (const Case& c : {Case{false, true, false, 1, 1}, Case{true, true, false, 2, 1}, Case{false, false, true, 1, 1},
                        Case{false, false, false, 2, 1}, Case{false, true, true, 1, 1}}) {
    const auto [others, taken] =
      rawHandlerWith(c.screencapture, c.scanlines, c.cartesian)->selectDatasets({raw, nullptr, plain});
    EXPECT_EQ(others.size(), c.others) << c.screencapture << c.scanlines << c.cartesian;
    ASSERT_EQ(taken.size(), c.taken);
    EXPECT_EQ(taken[0], raw);
    // plain is the last input, so back() finds it only while the input order is kept.
    EXPECT_EQ(others.back(), plain) << "a data set without the collections is left to others";
  }
}

// The scan conversion needs the plug-in's shaders, as the plug-in's start-up provides them.
class RawVolumeCartesianTest : public Testing::GlTestContext {
protected:
  // Runs once before the first test of the suite. The registry gets only a raw pointer; the
  // repository itself is owned by the static below and stays alive across the tests.
  static void SetUpTestSuite() {
    conversionShaders() = std::make_unique<Repository_VelkaronUS>();
    Resource::addRepository(conversionShaders().get());
  }
  static void TearDownTestSuite() { conversionShaders().reset(); }
  // A static inside a function lets the static set-up and tear-down share one pointer without a
  // definition outside the class.
  static std::unique_ptr<Repository_VelkaronUS>& conversionShaders() {
    static std::unique_ptr<Repository_VelkaronUS> repository;
    return repository;
  }
};

// Options -> outputs: scan lines first, Cartesian second; the ECG goes with the scan lines
// alone, with the Cartesian set alone, or to both (a copy to the scan lines); every set
// carries the data set's tags.
TEST_F(RawVolumeCartesianTest, OutputsFollowTheOptions) {
  const auto dataset = threeFrameRecording();
  EXPECT_EQ(rawHandlerWith(false, false, false)->loadFromDataset(*dataset, nullptr, nullptr).size(), 0u);

  // Each result list keeps its own variable because the raw pointers taken from it point to sets
  // held by that list.
  const OwningDataList scanlinesOnly = rawHandlerWith(false, true, false)->loadFromDataset(*dataset, nullptr, nullptr);
  ASSERT_EQ(scanlinesOnly.size(), 1u);
  const auto* scanlines = dynamic_cast<const SharedImageSet*>(scanlinesOnly[0]);
  ASSERT_TRUE(scanlines);
  EXPECT_EQ(scanlines->descriptor(0).dimensions(), Eigen::Vector3i(64, 16, 8));
  EXPECT_TRUE(scanlines->components().get<VitalsDataComponent>());
  EXPECT_TRUE(scanlines->components().get<Dicom::TagStoreDataComponent>());

  const OwningDataList cartesianOnly = rawHandlerWith(false, false, true)->loadFromDataset(*dataset, nullptr, nullptr);
  ASSERT_EQ(cartesianOnly.size(), 1u);
  const auto* cartesian = dynamic_cast<const SharedImageSet*>(cartesianOnly[0]);
  ASSERT_TRUE(cartesian);
  EXPECT_EQ(cartesian->size(), 3);
  EXPECT_NE(cartesian->descriptor(0).dimensions(), Eigen::Vector3i(64, 16, 8)) << "scan-converted";
  EXPECT_TRUE(cartesian->components().get<VitalsDataComponent>());
  const auto* tags = cartesian->components().get<Dicom::TagStoreDataComponent>();
  ASSERT_TRUE(tags);
  EXPECT_EQ(tags->datasets().size(), 1u);

  const OwningDataList both = rawHandlerWith(false, true, true)->loadFromDataset(*dataset, nullptr, nullptr);
  ASSERT_EQ(both.size(), 2u);
  const auto* first = dynamic_cast<const SharedImageSet*>(both[0]);
  const auto* second = dynamic_cast<const SharedImageSet*>(both[1]);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->descriptor(0).dimensions(), Eigen::Vector3i(64, 16, 8));
  const auto* firstEcg = first->components().get<VitalsDataComponent>();
  const auto* secondEcg = second->components().get<VitalsDataComponent>();
  ASSERT_TRUE(firstEcg && secondEcg);
  // Different component objects with equal series show a copy, not one component shared by both
  // sets.
  EXPECT_NE(firstEcg, secondEcg);
  EXPECT_EQ(firstEcg->timeSeries(), secondEcg->timeSeries());
  EXPECT_EQ(firstEcg->timeSeries(VitalsDataComponent::Ecg, 0)->samples.size(), 4u);
  const auto* firstTags = first->components().get<Dicom::TagStoreDataComponent>();
  const auto* secondTags = second->components().get<Dicom::TagStoreDataComponent>();
  ASSERT_TRUE(firstTags && secondTags);
  EXPECT_EQ(firstTags->datasets().at(0), secondTags->datasets().at(0)) << "one copy of the tags serves both sets";
}

TEST(PhilipsDatasetHandlerTest, NoScanlinesMeansNoOutputWhateverTheOptions) {
  DcmDataset dataset;
  Fixture::CollectionSpec broken;
  // The entry promises 8192 voxel bytes, but its payload is 50 bytes of value 1, which is no
  // compressed stream. The Cartesian set is made from the scan lines, so neither choice yields
  // anything, and the test does without the shaders.
  broken.entries.push_back({0, 8192, Fixture::Bytes(50, 1)});
  Fixture::addCollection(dataset, broken);
  for (const bool cartesian : {false, true})
    EXPECT_EQ(rawHandlerWith(false, true, cartesian)->loadFromDataset(dataset, nullptr, nullptr).size(), 0u);
}

/// Records every step of every task as (description, step, steps) and, for the top task,
/// the step it reached.
class StepRecordingProgress : public Progress {
public:
  struct Step {
    std::string description;
    int step;
  };
  class Task : public ProgressTask {
  public:
    Task(StepRecordingProgress& owner, int steps, std::string description)
      : ProgressTask(steps, std::move(description)), m_owner(owner) {}

  protected:
    // Passes on the task's own description, so that steps of different tasks can be told apart in
    // the one list.
    void changed() override { m_owner.record(description(), progress()); }

  private:
    StepRecordingProgress& m_owner;
  };

  std::unique_ptr<ProgressTask> addTask(int steps, std::string description) override {
    return std::make_unique<Task>(*this, steps, std::move(description));
  }
  void record(std::string description, int step) {
    // The lock lets tasks on different threads report into the one vector.
    const std::lock_guard lock(m_mutex);
    steps.push_back({std::move(description), step});
  }
  std::vector<Step> steps;

private:
  std::mutex m_mutex;
};

// Reads the steps without the lock, so it is for use after the load has returned.
std::vector<int> topTaskSteps(const StepRecordingProgress& progress) {
  std::vector<int> steps;
  for (const auto& step : progress.steps)
    if (step.description == "Loading dataset")
      steps.push_back(step.step);
  return steps;
}

// Three frames with Cartesian output: the frames fill the first half of "Loading dataset"
// (frames 1 and 2 reached at 1/3 and 2/3 of it: steps 17 and 33 of 100), the scan conversion
// of the three volumes the second half (its start at 50, then 67, 83 and 100).
TEST_F(RawVolumeCartesianTest, ProgressSharesOneTaskBetweenLoadingAndConversion) {
  const auto dataset = threeFrameRecording();
  StepRecordingProgress progress;
  rawHandlerWith(false, true, true)->loadFromDataset(*dataset, nullptr, &progress);
  // 50 appears once: the end of the frames and the start of the conversion do not both report it.
  EXPECT_EQ(topTaskSteps(progress), (std::vector<int>{17, 33, 50, 67, 83, 100}));

  StepRecordingProgress scanlinesOnly;
  rawHandlerWith(false, true, false)->loadFromDataset(*dataset, nullptr, &scanlinesOnly);
  // Frames 1 and 2 are reached at 33.3 and 66.7 of 100. The list ends there, so no step of 100 is
  // expected when only frames are loaded.
  EXPECT_EQ(topTaskSteps(scanlinesOnly), (std::vector<int>{33, 67})) << "without conversion the frames fill the whole task";
}

}  // namespace
}  // namespace Velkaron::US
