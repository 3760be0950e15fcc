#include "us/motion/AnalyzeMotion.h"

#include "sdk/core/Log.h"
#include "sdk/core/Progress.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/TestHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

using namespace Velkaron;
using Velkaron::US::AnalyzeMotion;

namespace {

constexpr double kStepSpacing = 0.2;  // mm per pixel, both in-plane axes

/// Speckle-like texture: waves in several directions and lengths, so no motion hides along one.
double motionTexture(double x, double y) {
  return 120.0 + 30.0 * std::sin(0.31 * x + 0.07 * y) + 25.0 * std::sin(0.11 * y - 0.23 * x + 1.0) +
         20.0 * std::cos(0.19 * x + 0.27 * y) + 15.0 * std::sin(0.41 * y + 0.5) * std::cos(0.13 * x);
}

struct InPlaneStep {
  double x, y, z;  // pixels the content moves (z: out of plane, in pixels of the x spacing)
};

/// Frames of the texture whose content moves by the steps, with poses that say the same: the
/// probe moves against the content. The texture never reaches 0; with `fixedWindow` only a disc
/// of radius 55 pixels shows it, the rest is 0 and stays put, as a fan does.
std::unique_ptr<SharedImageSet> movingTextureFrames(const std::vector<InPlaneStep>& steps, bool fixedWindow = false) {
  auto set = std::make_unique<SharedImageSet>();
  Eigen::Vector3d content = Eigen::Vector3d::Zero();
  for (size_t k = 0; k <= steps.size(); ++k) {
    if (k > 0)
      content += Eigen::Vector3d(steps[k - 1].x, steps[k - 1].y, steps[k - 1].z);
    auto frame = std::make_unique<TypedImage<float>>(160, 120);
    for (int y = 0; y < 120; ++y)
      for (int x = 0; x < 160; ++x)
        frame->at(x, y) = fixedWindow && std::hypot(x - 80.0, y - 60.0) > 55.0
                            ? 0.0f
                            : static_cast<float>(motionTexture(x - content.x(), y - content.y()));
    frame->setSpacing(Eigen::Vector3d(kStepSpacing, kStepSpacing, 1.0), true);
    set->add(std::make_shared<SharedImage>(std::move(frame)));
    const Eigen::Vector3d probe = -content * kStepSpacing;
    set->setMatrixToWorld(Velkaron::Test::translationMatrix(probe.x(), probe.y(), probe.z()), static_cast<int>(k));
  }
  return set;
}

/// Records the furthest step of its tasks; cancels each task at once when asked to.
class RecordingMotionProgress : public Progress {
public:
  class Task : public ProgressTask {
  public:
    Task(int steps, std::string description, std::atomic<int>& furthest)
      : ProgressTask(steps, std::move(description)), m_furthest(furthest) {}

  protected:
    void changed() override {
      int seen = m_furthest.load();
      while (progress() > seen && !m_furthest.compare_exchange_weak(seen, progress())) {
      }
    }

  private:
    std::atomic<int>& m_furthest;
  };

  std::unique_ptr<ProgressTask> addTask(int steps, std::string description) override {
    this->steps = steps;
    auto task = std::make_unique<Task>(steps, std::move(description), furthest);
    if (cancelAtOnce)
      task->cancel();
    return task;
  }

  bool cancelAtOnce = false;
  int steps = 0;
  std::atomic<int> furthest{0};
};

}  // namespace

// Known steps, whole and sub-pixel, in both directions: every averaging finds them within 0.2
// pixel in "Motion X" and "Motion Y", their length in "Motion Size", over the whole frame and
// in a fixed window on black; the poses give the same steps through matrixMotion, and the
// column order is the one the panel reads.
TEST(AnalyzeMotionTest, FindsKnownInPlaneSteps) {
  const std::vector<InPlaneStep> steps{{1.0, 0.0, 0.5}, {0.5, -1.5, 0.0}, {-2.0, 0.75, -1.0}, {0.25, 0.25, 2.0}};
  auto frames = movingTextureFrames(steps);
  auto windowed = movingTextureFrames(steps, true);
  for (auto [mode, set] : {std::pair{AnalyzeMotion::Mean, frames.get()}, std::pair{AnalyzeMotion::Median, frames.get()},
                           std::pair{AnalyzeMotion::Mode, frames.get()}, std::pair{AnalyzeMotion::Mean, windowed.get()},
                           std::pair{AnalyzeMotion::Median, windowed.get()}, std::pair{AnalyzeMotion::Mode, windowed.get()}}) {
    SCOPED_TRACE(std::string(set == windowed.get() ? "window, mode " : "frame, mode ") + std::to_string(mode));
    AnalyzeMotion analysis(*set);
    analysis.mode = mode;
    analysis.compute();
    ASSERT_EQ(analysis.status(), AnalyzeMotion::Success);
    const Table& table = analysis.table();
    ASSERT_EQ(table.cols(), 5);
    EXPECT_EQ(table.columns(),
              (std::vector<std::string>{"Image Difference", "Motion X", "Motion Y", "Motion Size", "Content"}));
    const std::vector<double> x = table.numData("Motion X"), y = table.numData("Motion Y");
    const std::vector<double> size = table.numData("Motion Size"), difference = table.numData("Image Difference");
    ASSERT_EQ(x.size(), steps.size());
    for (size_t k = 0; k < steps.size(); ++k) {
      EXPECT_NEAR(x[k], steps[k].x, 0.2) << k;
      EXPECT_NEAR(y[k], steps[k].y, 0.2) << k;
      EXPECT_NEAR(size[k], std::hypot(steps[k].x, steps[k].y), 0.2) << k;
      EXPECT_GT(difference[k], 0.0);
      EXPECT_NEAR(table.numData("Content")[k], 120.0, 10.0);
    }
    // The larger step changes the frame more.
    EXPECT_GT(difference[2], difference[3]);
  }
  AnalyzeMotion analysis(*frames);
  for (size_t k = 0; k < steps.size(); ++k) {
    EXPECT_NEAR(analysis.matrixMotion(0)[k], steps[k].x, 1e-9);
    EXPECT_NEAR(analysis.matrixMotion(1)[k], steps[k].y, 1e-9);
    EXPECT_NEAR(analysis.matrixMotion(2)[k], steps[k].z, 1e-9);
    EXPECT_NEAR(analysis.matrixMotion(3)[k], std::hypot(steps[k].x, steps[k].y), 1e-9);
  }
  EXPECT_TRUE(analysis.matrixMotion(4).empty());
  EXPECT_TRUE(analysis.matrixMotion(-1).empty());
}

// With output: "Image Difference" and "Optical Flow", one float frame per pair, the
// difference pixel by pixel, the flow in two channels. Without: nothing to take.
TEST(AnalyzeMotionTest, ResultImages) {
  auto frames = movingTextureFrames({{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}});
  AnalyzeMotion analysis(*frames);
  analysis.compute();
  EXPECT_EQ(analysis.takeOutput().size(), 0u);
  analysis.setOutput(true);
  analysis.compute();
  OwningDataList output = analysis.takeOutput();
  ASSERT_EQ(output.size(), 2u);
  auto* difference = dynamic_cast<SharedImageSet*>(output[0]);
  auto* flow = dynamic_cast<SharedImageSet*>(output[1]);
  ASSERT_TRUE(difference && flow);
  EXPECT_EQ(difference->name(), "Image Difference");
  EXPECT_EQ(flow->name(), "Optical Flow");
  ASSERT_EQ(difference->size(), 2);
  ASSERT_EQ(flow->size(), 2);
  EXPECT_EQ(flow->mem(0)->channels(), 2);
  EXPECT_NEAR(difference->mem(1)->valueAsDouble(40, 30),
              std::abs(frames->mem(2)->valueAsDouble(40, 30) - frames->mem(1)->valueAsDouble(40, 30)), 1e-3);
  EXPECT_NEAR(flow->mem(1)->valueAsDouble(80, 60, 0, 1), 1.0, 0.3);
}

// One image set is accepted, other data is not; a single frame gives no rows and
// IncompleteInput, frames of different sizes InvalidInput.
TEST(AnalyzeMotionTest, InputChecks) {
  auto frames = movingTextureFrames({});
  EXPECT_TRUE(AnalyzeMotion::createCompatible(DataList{frames.get()}, nullptr));
  EXPECT_FALSE(AnalyzeMotion::createCompatible(DataList{}, nullptr));
  EXPECT_FALSE(AnalyzeMotion::createCompatible(DataList{frames.get(), frames.get()}, nullptr));
  AnalyzeMotion analysis(*frames);
  Log::Capture capture;
  analysis.compute();
  EXPECT_EQ(capture.count(Log::Error, AnalyzeMotion::kLogCategory, "Motion needs at least two frames"), 1u);
  EXPECT_EQ(analysis.status(), AnalyzeMotion::IncompleteInput);
  EXPECT_EQ(analysis.table().rowCount(), 0);
  EXPECT_EQ(analysis.table().cols(), 5);
  EXPECT_TRUE(analysis.matrixMotion(0).empty());

  frames->add(std::make_shared<SharedImage>(std::make_unique<TypedImage<float>>(100, 120)));
  analysis.compute();
  EXPECT_EQ(capture.count(Log::Error, AnalyzeMotion::kLogCategory, "Frame 1 differs in size"), 1u);
  EXPECT_EQ(analysis.status(), AnalyzeMotion::InvalidInput);
  EXPECT_EQ(analysis.table().rowCount(), 0);
}

// Every pair is one step of the progress task; canceling ends with Error and no rows.
TEST(AnalyzeMotionTest, ReportsProgressAndStopsWhenCanceled) {
  auto frames = movingTextureFrames({{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.5, 0.5, 0.0}});
  AnalyzeMotion analysis(*frames);
  RecordingMotionProgress progress;
  analysis.setProgress(&progress);
  analysis.compute();
  EXPECT_EQ(progress.steps, 3);
  EXPECT_EQ(progress.furthest.load(), 3);
  EXPECT_EQ(analysis.table().rowCount(), 3);

  RecordingMotionProgress canceling;
  canceling.cancelAtOnce = true;
  analysis.setProgress(&canceling);
  Log::Capture capture;
  analysis.compute();
  EXPECT_EQ(analysis.status(), AnalyzeMotion::Error);
  EXPECT_EQ(analysis.table().rowCount(), 0);
  EXPECT_EQ(capture.count(Log::Warning, AnalyzeMotion::kLogCategory, "Motion analysis canceled."), 1u);
}
