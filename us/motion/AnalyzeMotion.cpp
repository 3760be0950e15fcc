/*
 * Reduces each pair of neighbouring frames to one table row of motion figures, and can also hand
 * out the per-pixel results as images. compute() first turns the frames into single-channel float
 * arrays and finds one value range for the set; worker threads then build an 8-bit copy, a content
 * mask and a dense flow field per pair. The threads share only data they read, and each writes its
 * own result slot. Rows and images are appended afterwards on the calling thread, so their order
 * follows the frames. matrixMotion() works from the poses alone and needs no compute() first.
 */
#include "us/motion/AnalyzeMotion.h"

#include "sdk/core/Log.h"
#include "sdk/core/Progress.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OpenCvOperations.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

namespace Velkaron::US {

namespace {

/// One frame as one value per pixel (channels averaged), row by row.
struct MotionFrame {
  int width = 0;
  int height = 0;
  std::vector<float> values;
};

// A NaN or infinity in one channel spoils the pixel's sum, so the whole pixel becomes 0, which the
// content mask later reads as no content.
MotionFrame motionFrameOf(const SharedImageSet& set, int index) {
  const MemImage& image = *set.mem(index);
  MotionFrame frame{image.width(), image.height(), std::vector<float>(static_cast<size_t>(image.width()) * image.height())};
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      double sum = 0.0;
      for (int c = 0; c < image.channels(); ++c)
        sum += image.valueAsDouble(x, y, 0, c);
      // Values that are not finite carry no content (and would have no 8-bit value).
      const double value = sum / image.channels();
      frame.values[static_cast<size_t>(y) * image.width() + x] = std::isfinite(value) ? static_cast<float>(value) : 0.0f;
    }
  return frame;
}

/// The frame scaled to 8 bits, `low` to 0 and `high` to 255, row by row.
std::vector<unsigned char> eightBitsOf(const MotionFrame& frame, float low, float high) {
  std::vector<unsigned char> scaled(frame.values.size());
  // With low 100 and high 610 the scale is 0.5, so a value of 300 becomes 100. A set of one
  // constant value has no range; scale 0 then maps every pixel to 0 instead of dividing by zero.
  const float scale = high > low ? 255.0f / (high - low) : 0.0f;
  for (size_t i = 0; i < scaled.size(); ++i)
    scaled[i] = static_cast<unsigned char>(std::lround(std::clamp((frame.values[i] - low) * scale, 0.0f, 255.0f)));
  return scaled;
}

// The view is given the vector's own buffer, so `pixels` must outlive it and must not be resized
// meanwhile.
OpenCv::ImageView motionView(const MotionFrame& frame, std::vector<unsigned char>& pixels) {
  return OpenCv::ImageView{frame.width, frame.height, 1, false, pixels.data()};
}

// Needs at least one value. The list is taken by value because nth_element reorders it.
double motionMedianOf(std::vector<double> values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  if (values.size() % 2 == 1)
    return *middle;
  // After nth_element everything before `middle` is no larger than it, so the largest of that part
  // is the other central value. For {4, 1, 3, 2} the middle is 3 and its lower neighbour 2, giving
  // 2.5.
  return 0.5 * (*middle + *std::max_element(values.begin(), middle));
}

// Needs at least one value. For {0.01, 0.02, 0.30} the bins are 0.05 wide and there are six; the
// first two values share bin 0, so the result is their mean, 0.015. On a tie the lowest bin wins,
// as max_element returns the first maximum.
double motionModeOf(const std::vector<double>& values) {
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  // Wide ranges get wider bins, so the histogram stays small.
  constexpr size_t kMaximumModeBins = 100000;
  // A range of 20000 would need 400000 bins of the usual width; here the width grows to about 0.2
  // and the count stays near 100000.
  const double width = std::max(AnalyzeMotion::kModeBinWidth, (*high - *low) / static_cast<double>(kMaximumModeBins - 1));
  const size_t bins = static_cast<size_t>((*high - *low) / width) + 1;
  std::vector<int> counts(bins, 0);
  // The cap at the last bin keeps a rounded quotient for the highest value inside `counts`.
  const auto binOf = [&, low = *low](double v) { return std::min(bins - 1, static_cast<size_t>((v - low) / width)); };
  for (double v : values)
    ++counts[binOf(v)];
  const size_t fullest = static_cast<size_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
  double sum = 0.0;
  for (double v : values)
    if (binOf(v) == fullest)
      sum += v;
  return sum / counts[fullest];
}

// An empty list, as from a pair without counted pixels, gives 0; the median and mode helpers rely
// on this check. Any mode value other than Median and Mode gives the mean.
double motionAveragedBy(int mode, const std::vector<double>& values) {
  if (values.empty())
    return 0.0;
  if (mode == AnalyzeMotion::Median)
    return motionMedianOf(values);
  if (mode == AnalyzeMotion::Mode)
    return motionModeOf(values);
  return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

/// The pixels a frame pair's averages count: inside the content of either frame (non-zero
/// values; dark speckle within it closed over) and at least kBorder pixels from the content's
/// edge and the image's, where dense flow sees the fixed edge rather than the moving content.
/// Empty when the image-processing library failed.
std::vector<unsigned char> motionContentMask(const OpenCv::Operations& cv, const MotionFrame& first, const MotionFrame& second) {
  std::vector<unsigned char> content(first.values.size());
  for (size_t i = 0; i < content.size(); ++i)
    content[i] = first.values[i] != 0.0f || second.values[i] != 0.0f ? 1 : 0;
  constexpr int kSpeckleRadius = 2;
  // Outside the image counts as no content.
  if (!cv.growThenShrink(motionView(first, content), kSpeckleRadius, AnalyzeMotion::kBorder + kSpeckleRadius))
    return {};
  return content;
}

/// What one frame pair gives: the table row and, when asked for, the result frames.
struct PairAnalysis {
  bool failed = false;  ///< the image-processing library failed on the pair
  std::vector<Table::Cell> row;
  std::unique_ptr<TypedImage<float>> difference;
  std::unique_ptr<TypedImage<float>> flow;
};

// Runs on several threads at once, so it reports failure through `failed` rather than by throwing
// or logging. `low` and `high` cover the whole set, so equal values get equal grey levels in both
// frames, which the flow estimate depends on.
PairAnalysis analyzeFramePair(const OpenCv::Operations& cv, const MotionFrame& first, const MotionFrame& second, float low, float high, int mode,
                              bool withImages) {
  std::vector<unsigned char> from = eightBitsOf(first, low, high);
  std::vector<unsigned char> to = eightBitsOf(second, low, high);
  // Two floats per pixel, x then y, so pixel i has its vector at 2 * i and 2 * i + 1.
  std::vector<float> flow(2 * first.values.size());
  const std::vector<unsigned char> counted = motionContentMask(cv, first, second);
  PairAnalysis result;
  // An empty mask means the mask step failed. A mask of zeros only is no failure and leads to a
  // row of zeros.
  if (!cv.denseFlow(motionView(first, from), motionView(second, to), flow.data()) || counted.empty()) {
    result.failed = true;
    return result;
  }
  std::vector<double> motionX, motionY, motionSize;
  double difference = 0.0, content = 0.0;
  for (int y = 0; y < first.height; ++y)
    for (int x = 0; x < first.width; ++x) {
      const size_t i = static_cast<size_t>(y) * first.width + x;
      if (!counted[i])
        continue;
      const float vx = flow[2 * i];
      const float vy = flow[2 * i + 1];
      motionX.push_back(vx);
      motionY.push_back(vy);
      // Lengths are collected per pixel, not derived from the averaged components: (3, 4) and (-3,
      // -4) average to no motion in x and y, but to a size of 5.
      motionSize.push_back(std::hypot(vx, vy));
      difference += std::abs(second.values[i] - first.values[i]);
      content += 0.5 * (first.values[i] + second.values[i]);
    }
  // At least 1, so a pair without counted pixels divides by 1 and not by 0.
  const double count = std::max<double>(1.0, static_cast<double>(motionX.size()));
  // The averaging mode applies to the three motion columns only; difference and content are means
  // in every mode, taken from the original values and not the 8-bit ones.
  result.row = {difference / count, motionAveragedBy(mode, motionX), motionAveragedBy(mode, motionY), motionAveragedBy(mode, motionSize),
                content / count};
  // The images cover every pixel, including those the mask left out of the averages.
  if (withImages) {
    result.difference = std::make_unique<TypedImage<float>>(first.width, first.height);
    result.flow = std::make_unique<TypedImage<float>>(first.width, first.height, 1, 2);
    for (int y = 0; y < first.height; ++y)
      for (int x = 0; x < first.width; ++x) {
        const size_t i = static_cast<size_t>(y) * first.width + x;
        result.difference->at(x, y) = std::abs(second.values[i] - first.values[i]);
        result.flow->at(x, y, 0, 0) = flow[2 * i];
        result.flow->at(x, y, 0, 1) = flow[2 * i + 1];
      }
  }
  return result;
}

std::unique_ptr<SharedImageSet> motionResultSet(const char* name) {
  auto set = std::make_unique<SharedImageSet>();
  set->setName(name);
  return set;
}

}  // namespace

// With a null `out` this only answers whether the data fits. Otherwise the caller receives a newly
// allocated algorithm that refers to the image set without owning it, so the set must outlive it.
bool AnalyzeMotion::createCompatible(const DataList& data, Algorithm** out) {
  if (data.size() != 1 || data[0]->kind() != Data::Kind::ImageSet)
    return false;
  auto* images = dynamic_cast<SharedImageSet*>(data[0]);
  if (!images)
    return false;
  if (out)
    *out = new AnalyzeMotion(*images);
  return true;
}

AnalyzeMotion::AnalyzeMotion(SharedImageSet& images) : m_images(images) {}

AnalyzeMotion::~AnalyzeMotion() = default;

void AnalyzeMotion::compute() {
  // Old results are dropped before any check, so every early return leaves the columns in place
  // but no rows and no images.
  m_table = Table();
  for (const char* column : {"Image Difference", "Motion X", "Motion Y", "Motion Size", "Content"})
    m_table.addColumn(column);
  m_results = OwningDataList();
  const int frames = m_images.size();
  if (frames < 2) {
    Log::log(Log::Error, kLogCategory, "Motion needs at least two frames, the image set has " + std::to_string(frames) + ".");
    setStatus(IncompleteInput);
    return;
  }
  // Later steps index both frames of a pair with the first one's width and height, so a size
  // mismatch has to stop here.
  for (int k = 1; k < frames; ++k)
    if (m_images.descriptor(k).width() != m_images.descriptor(0).width() ||
        m_images.descriptor(k).height() != m_images.descriptor(0).height()) {
      Log::log(Log::Error, kLogCategory,
               "Frame " + std::to_string(k) + " differs in size from the first frame; motion needs frames of one size.");
      setStatus(InvalidInput);
      return;
    }
  std::vector<MotionFrame> grey;
  float low = INFINITY, high = -INFINITY;
  for (int k = 0; k < frames; ++k) {
    grey.push_back(motionFrameOf(m_images, k));
    const auto [frameLow, frameHigh] = std::minmax_element(grey.back().values.begin(), grey.back().values.end());
    low = std::min(low, *frameLow);
    high = std::max(high, *frameHigh);
  }
  // Loaded here, outside the threads: they may not throw.
  const OpenCv::Operations* cv = nullptr;
  try {
    cv = &OpenCv::operations();
  } catch (const std::runtime_error& error) {
    Log::log(Log::Error, kLogCategory, std::string("Cannot analyse motion: ") + error.what());
    setStatus(Error);
    return;
  }
  std::unique_ptr<ProgressTask> task = m_progress ? m_progress->addTask(frames - 1, "Analyzing motion") : nullptr;
  // Pairs are independent: each thread analyses whole pairs, the rows are added in order after.
  std::vector<PairAnalysis> pairs(static_cast<size_t>(frames - 1));
#pragma omp parallel for schedule(dynamic)
  // An OpenMP loop cannot be left with break, so after a cancel the remaining iterations just skip
  // their work. Their slots stay default: no row, no images, and `failed` false.
  for (int k = 0; k < frames - 1; ++k) {
    if (task && task->wasCanceled())
      continue;
    pairs[static_cast<size_t>(k)] =
      analyzeFramePair(*cv, grey[static_cast<size_t>(k)], grey[static_cast<size_t>(k) + 1], low, high, mode, m_output);
    if (task)
      task->incrementProgress();
  }
  // Must come before the rows are added, because skipped pairs look like successes and have null
  // images.
  if (task && task->wasCanceled()) {
    Log::log(Log::Warning, kLogCategory, "Motion analysis canceled.");
    setStatus(Error);
    return;
  }
  // One failed pair discards the whole analysis, so row k always belongs to frames k and k + 1.
  if (std::any_of(pairs.begin(), pairs.end(), [](const PairAnalysis& pair) { return pair.failed; })) {
    Log::log(Log::Error, kLogCategory, "Motion analysis failed in the image-processing library.");
    setStatus(Error);
    return;
  }
  std::unique_ptr<SharedImageSet> differences = m_output ? motionResultSet("Image Difference") : nullptr;
  std::unique_ptr<SharedImageSet> flows = m_output ? motionResultSet("Optical Flow") : nullptr;
  const ImageDescriptor descriptor = m_images.descriptor(0);
  for (PairAnalysis& pair : pairs) {
    m_table.addRow(std::move(pair.row));
    if (m_output) {
      pair.difference->setSpacing(descriptor.spacing(), descriptor.isMetric());
      pair.flow->setSpacing(descriptor.spacing(), descriptor.isMetric());
      differences->add(std::make_shared<SharedImage>(std::move(pair.difference)));
      flows->add(std::make_shared<SharedImage>(std::move(pair.flow)));
    }
  }
  if (m_output) {
    m_results.add(std::move(differences));
    m_results.add(std::move(flows));
  }
  setStatus(Success);
}

OwningDataList AnalyzeMotion::takeOutput() { return std::move(m_results); }

std::string AnalyzeMotion::dataHandedOut() const {
  return m_output ? "the image differences and the motion fields" : "";
}

// Component 3 leaves out z. If two unrotated frames lie at x = 0 and x = 2 with a spacing of 0.5,
// the content moves by -2 / 0.5 = -4 pixels: it shifts against the frame's own movement.
std::vector<double> AnalyzeMotion::matrixMotion(int component) const {
  std::vector<double> motion;
  if (component < 0 || component > 3)
    return motion;
  for (int k = 0; k + 1 < m_images.size(); ++k) {
    // Frame k's centre (its image origin) seen from frame k + 1.
    const Eigen::Vector3d moved = (m_images.matrix(k + 1).inverse() * m_images.matrix(k)).topRightCorner<3, 1>();
    const Eigen::Vector3d spacing = m_images.descriptor(k).spacing();
    const Eigen::Vector3d pixels(moved.x() / spacing.x(), moved.y() / spacing.y(), moved.z() / spacing.x());
    motion.push_back(component == 3 ? std::hypot(pixels.x(), pixels.y()) : pixels[component]);
  }
  return motion;
}

}  // namespace Velkaron::US
