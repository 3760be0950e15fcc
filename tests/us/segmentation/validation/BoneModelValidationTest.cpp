// Checks the bone segmentation with its trained model where it was not trained: on frames
// simulated from phantoms of other seeds and on the recorded bone sweep. The figures it prints
// are those of docs/bone-segmentation.md; with VELKARON_BONE_OVERLAYS set to a folder it also
// draws the points over the recorded frames there.

#include "tests/support/TestHelpers.h"

#include "sdk/cl/ClEnvironment.h"
#include "sdk/core/Log.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/core/ResourceRepository.h"
#include "us/io/UltrasoundDataPlus.h"
#include "us/plugin/Repository_VelkaronUS.h"
#include "us/geometry/FrameGeometry.h"
#include "us/segmentation/BoneSegmentationAlgorithm.h"
#include "us/segmentation/BoneTrainingFrames.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

using namespace Velkaron;
using namespace Velkaron::US;

namespace {

using Points = BoneSegmentationBaseAlgorithm::Points;

struct Setting {
  float threshold;
  float depthPenalization;
  float shadowRatio;
  // Where the line is placed: 0 and 0 at the echo's brightest row, a positive factor at the
  // strongest rise in `offset` mm above it.
  float gradientFactor = 0;
  double offset = 0;
};

void apply(BoneSegmentationBaseAlgorithm& algorithm, const Setting& setting) {
  algorithm.probabilityThreshold = setting.threshold;
  algorithm.depthPenalization = setting.depthPenalization;
  algorithm.shadowRatio = setting.shadowRatio;
  algorithm.segmentationGradientFactor = setting.gradientFactor;
  algorithm.segmentationOffset = setting.offset;
}

bool isDefault(const BoneSegmentationBaseAlgorithm& algorithm, const Setting& setting) {
  return setting.threshold == algorithm.probabilityThreshold && setting.depthPenalization == algorithm.depthPenalization &&
         setting.shadowRatio == algorithm.shadowRatio && setting.gradientFactor == algorithm.segmentationGradientFactor &&
         setting.offset == algorithm.segmentationOffset;
}

// The settings the validation tries; the defaults are among them.
const std::vector<Setting> kSettings = {
    {0.3f, 0, 0},        {0.4f, 0, 0},          {0.5f, 0, 0},          {0.6f, 0, 0},       {0.7f, 0, 0},
    {0.5f, 0.5f, 0},     {0.5f, 1.0f, 0},       {0.5f, 0, 0.5f},       {0.5f, 0, 0.7f},    {0.4f, 0.5f, 0.5f},
    {0.5f, 0.5f, 0.5f},  {0.6f, 0.5f, 0.5f},    {0.5f, 0.5f, 0.6f},    {0.5f, 0.5f, 0.7f}, {0.5f, 0.5f, 0.5f, 5, 1.0},
    {0.4f, 0, 0.5f},     {0.6f, 0, 0.5f},       {0.5f, 0, 0.6f},       {0.5f, 0, 0.5f, 5, 1.0}};

/// The probability maps of the frames, made once per frame and depth weighting: the settings
/// tried differ in the steps after the prediction, and the model gives a frame the same map
/// each time.
class Predictions {
public:
  const BoneSegmentationBaseAlgorithm::PredictionMap& of(const BoneSegmentationBaseAlgorithm& algorithm,
                                                         const SharedImage& frame) {
    const auto key = std::make_pair(&frame, float(algorithm.depthPenalization));
    auto found = m_maps.find(key);
    if (found == m_maps.end())
      found = m_maps.emplace(key, algorithm.computePredictionMap(frame)).first;
    return found->second;
  }

private:
  std::map<std::pair<const SharedImage*, float>, BoneSegmentationBaseAlgorithm::PredictionMap> m_maps;
};

/// The segmentation of one frame, as the algorithm's per-frame steps make it.
Points segment(BoneSegmentationBaseAlgorithm& algorithm, const SharedImage& frame, Predictions& predictions) {
  const auto& prediction = predictions.of(algorithm, frame);
  if (!prediction.image)
    return {};
  const auto detected = algorithm.computeDetectedBone(*prediction.image).first;
  return detected.empty() ? Points() : algorithm.computeSegmentedBone(frame, detected);
}

double median(std::vector<double> values) {
  if (values.empty())
    return NAN;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// --- held-out simulated phantoms --------------------------------------------------------------

struct Figures {
  std::vector<double> pointDistances;
  size_t surfacePixels = 0, surfaceFound = 0;
  double medianDistance() const { return median(pointDistances); }
  double foundShare() const { return double(surfaceFound) / double(std::max<size_t>(1, surfacePixels)); }
  double farShare() const {
    const auto far = std::count_if(pointDistances.begin(), pointDistances.end(), [](double d) { return d > 2.0; });
    return double(far) / double(std::max<size_t>(1, pointDistances.size()));
  }
};

// Distances between the points (image mm) and the labelled surface pixels of one frame. Plain
// arithmetic on squared distances: this file compiles without optimisation, where Eigen's
// expressions in these all-pairs loops cost several times more.
void score(const Points& points, const TypedImage<uint8_t>& labels, Figures& figures) {
  const double s = labels.descriptor().spacing().x();
  const double cx = (labels.width() - 1) / 2.0, cy = (labels.height() - 1) / 2.0;
  struct Planar {
    double x, y;
  };
  std::vector<Planar> surface, found;
  for (int y = 0; y < labels.height(); ++y)
    for (int x = 0; x < labels.width(); ++x)
      if (labels.at(x, y) == 1)
        surface.push_back({(x - cx) * s, (y - cy) * s});
  for (const auto& p : points)
    found.push_back({p.x(), p.y()});
  const auto nearestSquared = [](const Planar& p, const std::vector<Planar>& others) {
    double nearest = 1e18;
    for (const Planar& q : others)
      nearest = std::min(nearest, (p.x - q.x) * (p.x - q.x) + (p.y - q.y) * (p.y - q.y));
    return nearest;
  };
  for (const Planar& p : found)
    figures.pointDistances.push_back(std::sqrt(nearestSquared(p, surface)));
  for (const Planar& q : surface) {
    ++figures.surfacePixels;
    figures.surfaceFound += std::sqrt(nearestSquared(q, found)) <= 2.0;
  }
}

TEST(BoneModelValidationTest, HeldOutSimulatedPhantoms) {
  if (!ClEnvironment::hasOpenCL())
    VELKARON_SKIP_WITHOUT_DEVICE() << "No OpenCL device: " << ClEnvironment::deviceDescription();
  Log::setThreshold(Log::Error);
  // The simulations' kernels and shaders, as the plug-in serves them.
  struct Shaders {
    Shaders() { Resource::addRepository(&repository); }
    ~Shaders() { Resource::removeRepository(&repository); }
    Repository_VelkaronUS repository;
  } shaders;
  // Seeds far from the training's (1000 on) and the training script's own check (900000 on).
  std::vector<BoneTrainingFrames::Sample> samples;
  BoneTrainingFrames::Options options;
  options.framesPerPhantom = 2;
  for (uint64_t seed = 700000; seed < 700024; ++seed) {
    const auto simulator = seed % 4 == 0 ? BoneTrainingFrames::Simulator::Gl : BoneTrainingFrames::Simulator::Hybrid;
    auto frames = BoneTrainingFrames::simulate(seed, simulator, options);
    samples.insert(samples.end(), frames.begin(), frames.end());
  }
  // Each frame as a sweep of its own with the fan it was simulated in, as a user's sweep
  // carries its frame geometry: the segmentation keeps to the fan and follows its scan lines.
  std::vector<std::unique_ptr<UltrasoundSweep>> sweeps;
  std::vector<UltrasoundSweep*> inputs;
  for (const auto& sample : samples) {
    auto sweep = std::make_unique<UltrasoundSweep>();
    sweep->add(std::make_shared<SharedImage>(sample.frame->clone()));
    sweep->setFrameGeometry(*sample.fan);
    inputs.push_back(sweep.get());
    sweeps.push_back(std::move(sweep));
  }
  BoneSegmentationAlgorithm algorithm(inputs);
  algorithm.init();
  const BoneSegmentationBaseAlgorithm defaults(nullptr, nullptr);
  std::printf("%zu held-out frames\n", samples.size());
  Figures atDefaults;
  Predictions predictions;
  for (const Setting& setting : kSettings) {
    apply(algorithm, setting);
    Figures figures;
    for (size_t i = 0; i < samples.size(); ++i) {
      algorithm.setCurrentSweep(inputs[i]);
      score(segment(algorithm, *inputs[i]->get(0), predictions), *samples[i].labels, figures);
    }
    std::printf("threshold %.1f, depth weighting %.1f, shadow ratio %.1f, gradient factor %.0f, offset %.1f mm: %zu "
                "points, median %.2f mm, surface found within 2 mm %.1f %%, points beyond 2 mm %.1f %%\n",
                setting.threshold, setting.depthPenalization, setting.shadowRatio, setting.gradientFactor,
                setting.offset, figures.pointDistances.size(), figures.medianDistance(), 100 * figures.foundShare(),
                100 * figures.farShare());
    if (isDefault(defaults, setting))
      atDefaults = figures;
  }
  ASSERT_FALSE(atDefaults.pointDistances.empty()) << "the defaults are among the settings tried";
  // The aims: a median of at most 0.5 mm, 85 % of the surface found and at most 5 % of the
  // points beyond 2 mm. The shipped model reaches 0.20 mm, 86.8-87.0 % and 0.8 % at the defaults
  // in three runs (docs/bone-segmentation.md); the hybrid simulation's frames differ from run to
  // run and 48 frames are a small sample, so the guards keep a margin where the aim leaves one.
  EXPECT_LE(atDefaults.medianDistance(), 0.25);
  EXPECT_GE(atDefaults.foundShare(), 0.85);
  EXPECT_LE(atDefaults.farShare(), 0.03);
}

// --- the recorded bone sweep ------------------------------------------------------------------

/// The Image-to-Probe matrix of a device-set file: pixels (origin on the first pixel) to mm.
Eigen::Matrix4d imageToProbe(const std::string& configFile) {
  const std::string text = Velkaron::Test::readTextFile(configFile);
  std::smatch match;
  const std::regex transform(R"(From="Image"\s+To="Probe"\s+Matrix="([^"]*)\")");
  if (!std::regex_search(text, match, transform))
    return Eigen::Matrix4d::Zero();
  std::istringstream values(match[1].str());
  Eigen::Matrix4d m;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      values >> m(r, c);
  return m;
}

/// The recorded sweep with its calibration: the pixel size from the matrix's axes, and the rigid
/// rest with its origin moved from the first pixel to the image centre.
std::unique_ptr<UltrasoundDataPlus> recordedSweep(const std::string& file, const std::string& config) {
  auto sweep = std::make_unique<UltrasoundDataPlus>(file);
  sweep->load(0, false, 0, false, false, nullptr);
  const Eigen::Matrix4d scaled = imageToProbe(config);
  const double spacing = scaled.block<3, 1>(0, 0).norm();
  const int width = sweep->mem(0)->width(), height = sweep->mem(0)->height();
  sweep->setSize(width * spacing, height * spacing, true);
  Eigen::Matrix4d calibration = Eigen::Matrix4d::Identity();
  calibration.topLeftCorner<3, 3>() = scaled.topLeftCorner<3, 3>() / spacing;
  calibration.topRightCorner<3, 1>() =
      scaled.topRightCorner<3, 1>() + scaled.topLeftCorner<3, 3>() * Eigen::Vector3d((width - 1) / 2.0, (height - 1) / 2.0, 0);
  sweep->tracking()->setCalibration(calibration);
  return sweep;
}

/// Mean of the column's pixels from `from` to `to` mm below the point (negative: above).
double meanBelow(const MemImage& frame, int column, double row, double from, double to) {
  const double s = frame.descriptor().spacing().y();
  double sum = 0;
  int count = 0;
  for (int y = int(std::lround(row + from / s)); y <= int(std::lround(row + to / s)); ++y)
    for (int x = column - 2; x <= column + 2; ++x)
      if (y >= 0 && y < frame.height() && x >= 0 && x < frame.width()) {
        sum += frame.valueAsDouble(x, y);
        ++count;
      }
  return count ? sum / count : 0.0;
}

double distanceToPolyline(const Eigen::Vector3d& p, const std::vector<Eigen::Vector3d>& line) {
  double nearest = 1e9;
  for (size_t k = 0; k + 1 < line.size(); ++k) {
    const Eigen::Vector3d d = line[k + 1] - line[k];
    const double t = std::clamp((p - line[k]).dot(d) / std::max(d.squaredNorm(), 1e-12), 0.0, 1.0);
    nearest = std::min(nearest, (p - (line[k] + t * d)).norm());
  }
  return nearest;
}

void drawOverlay(const MemImage& frame, const Points& points, const std::string& path) {
  QImage image(frame.width(), frame.height(), QImage::Format_RGB32);
  for (int y = 0; y < frame.height(); ++y)
    for (int x = 0; x < frame.width(); ++x) {
      const int v = int(frame.valueAsDouble(x, y));
      image.setPixel(x, y, qRgb(v, v, v));
    }
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(255, 40, 40));
  const double s = frame.descriptor().spacing().x();
  for (const auto& p : points)
    painter.drawEllipse(QPointF(p.x() / s + (frame.width() - 1) / 2.0, p.y() / s + (frame.height() - 1) / 2.0), 3.5, 3.5);
  painter.end();
  image.scaledToWidth(frame.width() / 2, Qt::SmoothTransformation).save(QString::fromStdString(path));
}

struct RecordedFigures {
  size_t points = 0;
  double ridgeShare = 0, medianToNeighbours = NAN;
};

/// Segments every frame of the recorded sweep: the share of points on a bright ridge over a
/// shadow (mean brightness 3-15 mm below at most half of 2-10 mm above), and the median distance
/// of a frame's points, placed through the tracking, to the lines of the two frames to either
/// side. With `overlays` the points of frames 0, 10 and 20 are drawn there.
RecordedFigures recordedFigures(UltrasoundDataPlus& sweep, BoneSegmentationBaseAlgorithm& algorithm,
                                Predictions& predictions, const char* overlays) {
  std::vector<std::vector<Eigen::Vector3d>> placed(size_t(sweep.size()));
  RecordedFigures figures;
  size_t onRidge = 0;
  for (int i = 0; i < sweep.size(); ++i) {
    const MemImage& frame = *sweep.mem(i);
    const Points found = segment(algorithm, *sweep.get(i), predictions);
    const double s = frame.descriptor().spacing().x();
    for (const auto& p : found) {
      const int column = int(std::lround(p.x() / s + (frame.width() - 1) / 2.0));
      const double row = p.y() / s + (frame.height() - 1) / 2.0;
      ++figures.points;
      onRidge += meanBelow(frame, column, row, 3, 15) <= 0.5 * meanBelow(frame, column, row, -10, -2);
      placed[size_t(i)].push_back((sweep.matrix(i) * p.homogeneous()).head<3>());
    }
    if (overlays && (i == 0 || i == 10 || i == 20))
      drawOverlay(frame, found, std::string(overlays) + "/bone-segmentation-recorded-" + std::to_string(i) + ".png");
  }
  std::vector<double> distances;
  for (size_t i = 0; i < placed.size(); ++i)
    for (const auto& p : placed[i]) {
      double nearest = 1e9;
      for (size_t j = 0; j < placed.size(); ++j)
        if (j != i && j + 2 >= i && j <= i + 2)
          nearest = std::min(nearest, distanceToPolyline(p, placed[j]));
      if (nearest < 1e9)
        distances.push_back(nearest);
    }
  figures.ridgeShare = double(onRidge) / double(std::max<size_t>(1, figures.points));
  figures.medianToNeighbours = median(distances);
  return figures;
}

TEST(BoneModelValidationTest, RecordedBoneSweep) {
  const std::string file = Velkaron::Test::recordedFile("BoneUltrasound_L14.igs.mha");
  if (file.empty())
    VELKARON_SKIP_WITHOUT_DEVICE() << Velkaron::Test::kNoRecordings;
  Log::setThreshold(Log::Error);
  auto sweep = recordedSweep(file, Velkaron::Test::recordedFile("BoneUltrasound_L14_config.xml"));
  ASSERT_EQ(sweep->size(), 21);
  ASSERT_NEAR(sweep->mem(0)->descriptor().spacing().x(), 0.085, 0.001);
  BoneSegmentationBaseAlgorithm algorithm(sweep.get(), nullptr);
  algorithm.init();
  const BoneSegmentationBaseAlgorithm defaults(nullptr, nullptr);
  RecordedFigures atDefaults;
  Predictions predictions;
  for (const Setting& setting : kSettings) {
    apply(algorithm, setting);
    const bool isTheDefault = isDefault(defaults, setting);
    const RecordedFigures figures =
        recordedFigures(*sweep, algorithm, predictions, isTheDefault ? std::getenv("VELKARON_BONE_OVERLAYS") : nullptr);
    std::printf("recorded sweep, threshold %.1f, depth weighting %.1f, shadow ratio %.1f, gradient factor %.0f, "
                "offset %.1f mm: %zu points in %d frames, %.1f %% on a bright ridge over a shadow, median distance "
                "to the neighbouring frames' surface %.2f mm\n",
                setting.threshold, setting.depthPenalization, setting.shadowRatio, setting.gradientFactor,
                setting.offset, figures.points, sweep->size(),
                100 * figures.ridgeShare, figures.medianToNeighbours);
    if (isTheDefault)
      atDefaults = figures;
  }
  // The neighbouring frames form one surface, and the points lie on bone ridges over shadows
  // (aims: 90 % on a ridge, 1 mm; the shipped model reaches 96.0 %, 0.49 mm, 30 points a frame).
  EXPECT_GT(atDefaults.points, size_t(sweep->size()) * 25);
  EXPECT_GE(atDefaults.ridgeShare, 0.94);
  EXPECT_LE(atDefaults.medianToNeighbours, 0.6);
}

}  // namespace
