#include "us/segmentation/BoneLineSearch.h"

#include "sdk/core/Spline.h"
#include "sdk/lib/ConnectivityAnalysis.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/ImageResamplingAlgorithm.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometryUtils.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Velkaron::US {

namespace {

/// Sums the channels of every pixel into a one-channel map; `fractions` gets each
/// channel's share of the total.
std::unique_ptr<TypedImage<float>> mergeChannels(const TypedImage<float>& map, std::vector<double>& fractions) {
  const int c = map.channels();
  ImageDescriptor d = map.descriptor();
  d.setChannels(1);
  auto merged = std::make_unique<TypedImage<float>>(d);
  std::vector<double> sums(c, 0.0);
  const float* in = map.pointer();
  float* out = merged->pointer();
  const size_t pixels = merged->valueCount();
  for (size_t i = 0; i < pixels; ++i) {
    float sum = 0.0f;
    for (int k = 0; k < c; ++k) {
      sum += in[i * c + k];
      sums[k] += in[i * c + k];
    }
    out[i] = sum;
  }
  double total = 0.0;
  for (double s : sums)
    total += s;
  fractions.clear();
  for (double s : sums)
    fractions.push_back(total != 0.0 ? s / total : 0.0);
  return merged;
}

/// Per column, the row of the largest value above 0.1 among rows [from, to) (ties keep the
/// upper row), or -1.
int brightestRow(const TypedImage<float>& image, int x, int from, int to) {
  float best = 0.1f;
  int row = -1;
  for (int y = std::max(from, 0); y < std::min(to, image.height()); ++y)
    if (image.at(x, y) > best) {
      best = image.at(x, y);
      row = y;
    }
  return row;
}

/// The search bands around the guide points, times the intensities; `first` and `last` get
/// the smallest and largest guide column.
std::unique_ptr<TypedImage<float>> bandedIntensities(const TypedImage<float>& f, const BoneLineSearch::Points& guide, int band,
                                    int& first, int& last) {
  const int w = f.width(), h = f.height();
  auto mask = std::make_unique<TypedImage<float>>(f.descriptor());
  TypedImage<float>& k = *mask;
  first = w - 1;
  last = 0;
  for (const Eigen::Vector3d& p : guide) {
    // The nearest pixel: truncating would move every band up and left by half a pixel.
    const Eigen::Vector3d pixel = f.descriptor().imageToPixel(p);
    const int x = std::clamp(static_cast<int>(std::lround(pixel.x())), 0, w - 1);
    const int y = std::clamp(static_cast<int>(std::lround(pixel.y())), 0, h - 1);
    for (int r = std::max(y - band, 0); r <= std::min(y + band, h - 1); ++r)
      k.at(x, r) = 1.0f;
    first = std::min(first, x);
    last = std::max(last, x);
  }
  for (size_t i = 0; i < k.valueCount(); ++i)
    k.pointer()[i] *= f.pointer()[i];
  return mask;
}

/// Rows of the bone line per column of [first, last), -1 where none is found: the brightest
/// row in the band, or with a positive gradient factor the strongest rise of intensity in
/// the `offset` rows above it.
std::vector<double> lineRows(TypedImage<float>& k, int first, int last, float gradientFactor, int offset) {
  std::vector<double> rows(k.width(), -1.0);
  std::vector<int> brightest(k.width(), -1);
  for (int x = first; x < last; ++x)
    brightest[x] = brightestRow(k, x, 0, k.height());
  if (gradientFactor <= 0.0f) {
    for (int x = first; x < last; ++x)
      rows[x] = brightest[x];
    return rows;
  }
  const auto copy = k.cloneTyped();
  const TypedImage<float>& g = *copy;
  for (int y = 1; y + 1 < k.height(); ++y)
    for (int x = 0; x < k.width(); ++x)
      k.at(x, y) += gradientFactor * 0.5f * (g.at(x, y + 1) - g.at(x, y - 1));
  for (int x = first; x < last; ++x)
    if (brightest[x] >= 0)
      rows[x] = brightestRow(k, x, brightest[x] - offset, brightest[x]);
  return rows;
}

/// Each found row becomes the mean of itself and of the pairs of rows k columns to either
/// side (both found), walking right in place.
void smoothRows(std::vector<double>& rows, int smoothness) {
  const int w = static_cast<int>(rows.size());
  for (int x = 0; x < w; ++x) {
    if (rows[x] < 0)
      continue;
    double sum = rows[x];
    int count = 1;
    for (int k = 1; k <= smoothness; ++k)
      if (x - k >= 0 && x + k < w && rows[x - k] >= 0 && rows[x + k] >= 0) {
        sum += rows[x - k] + rows[x + k];
        count += 2;
      }
    rows[x] = sum / count;
  }
}

/// The scan line through `p` (image mm), pointing into the depth: away from the apex of fans
/// that have one, along the steering of linear fans, down the columns without a fan.
Eigen::Vector2d scanLineDirection(const FrameGeometry* fan, const Eigen::Vector2d& p) {
  if (!fan)
    return Eigen::Vector2d(0, 1);
  const double intoDepth = fan->isTopDown() ? 1.0 : -1.0;
  if (const FrameGeometryLinear* linear = fan->asLinear()) {
    const double theta = linear->steeringAngle() * M_PI / 180.0;
    return Eigen::Vector2d(std::sin(theta), intoDepth * std::cos(theta));
  }
  if (const std::optional<Eigen::Vector2d> apex = FrameGeometryUtils::apex(*fan))
    if ((p - *apex).norm() > 0)
      return (p - *apex).normalized();
  return Eigen::Vector2d(0, intoDepth);
}

/// Mean intensity of a strip three pixels wide from `from` to `to` mm along `direction` from `p`
/// (image mm; negative: against it), over the pixels inside the image and the fan; nothing when
/// none of them is.
std::optional<double> meanAlong(const TypedImage<float>& f, const FrameGeometry* fan, const Eigen::Vector2d& p,
                                const Eigen::Vector2d& direction, double from, double to) {
  const double pixel = f.descriptor().spacing().x();
  const Eigen::Vector2d across(-direction.y(), direction.x());
  double sum = 0.0;
  int count = 0;
  for (int step = int(std::ceil(from / pixel - 1e-9)); step <= int(std::floor(to / pixel + 1e-9)); ++step)
    for (int side = -1; side <= 1; ++side) {
      const Eigen::Vector2d q = p + step * pixel * direction + side * pixel * across;
      const Eigen::Vector3d at = f.descriptor().imageToPixel(Eigen::Vector3d(q.x(), q.y(), 0));
      const int x = int(std::lround(at.x())), y = int(std::lround(at.y()));
      if (x < 0 || y < 0 || x >= f.width() || y >= f.height() || (fan && !fan->contains(q)))
        continue;
      sum += f.at(x, y);
      ++count;
    }
  return count > 0 ? std::optional<double>(sum / count) : std::nullopt;
}

/// Whether bone at `p` (image mm) casts its shadow along its scan line: the mean intensity 3 to
/// 15 mm beneath is at most `ratio` times that of 2 to 10 mm above. Beyond the fan there is no
/// shadow to see (the black outside a fan is no shadow): a point with none of its fan beneath
/// fails. A point with nothing above it (right under the probe) passes.
bool castsShadow(const TypedImage<float>& f, const FrameGeometry* fan, const Eigen::Vector2d& p, double ratio) {
  const Eigen::Vector2d beam = scanLineDirection(fan, p);
  const std::optional<double> beneath = meanAlong(f, fan, p, beam, 3.0, 15.0);
  if (!beneath)
    return false;
  const std::optional<double> above = meanAlong(f, fan, p, beam, -10.0, -2.0);
  return !above || *beneath <= ratio * *above;
}

/// The mean row of the run of component pixels (rows 1 to h - 2) of column x around its most
/// probable one, or nothing when the column holds none.
std::optional<double> mostProbableRun(const TypedImage<float>& p, const TypedImage<uint16_t>& labels, int x) {
  const int h = p.height();
  int best = -1;
  for (int y = 1; y < h - 1; ++y)
    if (labels.at(x, y) != 0 && (best < 0 || p.at(x, y) > p.at(x, best)))
      best = y;
  if (best < 0)
    return std::nullopt;
  int top = best, bottom = best;
  while (top - 1 >= 1 && labels.at(x, top - 1) != 0)
    --top;
  while (bottom + 1 < h - 1 && labels.at(x, bottom + 1) != 0)
    ++bottom;
  return 0.5 * (top + bottom);
}

}  // namespace

std::unique_ptr<TypedImage<float>> BoneLineSearch::penalizeDepth(std::unique_ptr<TypedImage<float>> map,
                                                                 float exponent,
                                                                 std::vector<double>& channelFractions) {
  if (map->channels() > 1)
    map = mergeChannels(*map, channelFractions);
  const int w = map->width(), h = map->height(), d = map->slices();
  float maximum = 0.0f;
  for (size_t i = 0; i < map->valueCount(); ++i)
    maximum = std::max(maximum, map->pointer()[i]);
  for (int z = 0; z < d; ++z)
    for (int y = std::max(h - 10, 0); y < h; ++y)
      for (int x = 0; x < w; ++x)
        map->at(x, y, z) = 0.0f;
  // The rescale factor comes from the topmost row that holds the maximum, found before the
  // rows are weighted in parallel: no thread writes it.
  float rescale = 1.0f;
  for (int y = 0, found = 0; y < h && !found; ++y)
    for (int z = 0; z < d && !found; ++z)
      for (int x = 0; x < w; ++x)
        if (map->at(x, y, z) == maximum) {
          rescale = 1.0f / std::pow(1.0f - float(y) / float(h), exponent);
          found = 1;
          break;
        }
#pragma omp parallel for schedule(static)
  for (int y = 0; y < h; ++y) {
    const float weight = std::pow(1.0f - float(y) / float(h), exponent) * rescale;
    for (int z = 0; z < d; ++z)
      for (int x = 0; x < w; ++x)
        map->at(x, y, z) *= weight;
  }
  return map;
}

std::pair<BoneLineSearch::Points, double> BoneLineSearch::detect(const TypedImage<float>& p, float threshold) {
  const int w = p.width(), h = p.height(), d = p.slices();
  TypedImage<uint8_t> above(w, h);
  TypedImage<uint16_t> labels(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      above.at(x, y) = p.at(x, y) > threshold ? 1 : 0;
  if (w > 0 && h > 0)
    ConnectivityAnalysis::computeConnectedComponents(above, labels, 8);

  float mass = 0.0f;
  double signedMass = 0.0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double g = p.at(x, y) / threshold;
      mass += static_cast<float>(g * g);
      signedMass += labels.at(x, y) != 0 ? g * g : -g * g;
    }
  const double confidence = signedMass / mass;

  // One point per column, on the most probable structure: the run of rows in a component that
  // holds the column's largest probability. The mean over all of a column's rows would put a
  // column crossing both a fascia line and the bone between the two, on neither.
  // Placed at the pixel centres of the map (pixelToImage), as every other point of the
  // segmentation: a whole pixel's offset would put the detection half a pixel right of and
  // below the structure it found.
  Points points;
  for (int x = 1; x < w - 1; ++x) {
    const std::optional<double> row = mostProbableRun(p, labels, x);
    if (row)
      points.push_back(p.descriptor().pixelToImage(Eigen::Vector3d(x, *row, (d - 1) / 2.0)));
  }
  return {points, confidence};
}

BoneLineSearch::Points BoneLineSearch::segment(const MemImage& frame, const Points& guide, const Settings& s) {
  if (guide.empty())
    return {};
  const Eigen::Vector3d target(s.workingResolution, s.workingResolution, frame.descriptor().spacing().z());
  auto grey = ImageProcessing::createGrayscale(frame);
  auto resampled = ImageResamplingAlgorithm::resample(*grey, target, false);
  auto floatImage = ImageProcessing::createFloat(*resampled, ImageProcessing::FloatNormalization::TypeRange);
  const auto& f = static_cast<const TypedImage<float>&>(*floatImage);

  const int band = std::max(1, static_cast<int>(s.marginAroundPreviousSeg / s.workingResolution + 0.5));
  const int offset = s.offsetRows();
  int first = 0, last = 0;
  auto k = bandedIntensities(f, guide, band, first, last);
  std::vector<double> rows = lineRows(*k, first, last, s.gradientFactor, offset);
  smoothRows(rows, s.smoothness);

  Points points;
  for (int x = 0; x < f.width(); ++x) {
    if (rows[x] < 0)
      continue;
    const double row = rows[x] + (s.gradientFactor == 0.0f ? offset : 0);
    const Eigen::Vector3d point = f.descriptor().pixelToImage(Eigen::Vector3d(x, row, 0));
    const Eigen::Vector2d inPlane = point.head<2>();
    if (s.fan && !s.fan->contains(inPlane))
      continue;
    if (s.shadowRatio > 0.0f && !castsShadow(f, s.fan, inPlane, s.shadowRatio))
      continue;
    points.push_back(point);
  }
  removeSides(points, s.removeSidePercent);
  if (s.splinePoints >= 1 && !points.empty()) {
    std::vector<Eigen::Vector3d> samples;
    Spline(points).getUniformSamples(s.splinePoints, samples, 1e-10);
    points = std::move(samples);
  }
  return points;
}

int BoneLineSearch::Settings::offsetRows() const { return static_cast<int>(offset / workingResolution + 0.5); }

std::string BoneLineSearch::Settings::whyNothingCanBeFound() const {
  if (gradientFactor <= 0.0f || offsetRows() >= 1)
    return {};
  return fmt::format("\"Segmentation Gradient Factor\" {} looks for the rise of intensity in the \"Segmentation "
                     "Offset\" above the brightest row, and an offset of {} mm spans no pixel of the {} mm "
                     "\"Working Resolution\": give an offset of at least {} mm (1 mm, say), or a factor of 0 to "
                     "keep the points on the brightest row",
                     gradientFactor, offset, workingResolution, workingResolution / 2.0);
}

void BoneLineSearch::removeSides(Points& points, float fraction) {
  if (fraction <= 0.01f)
    return;
  const size_t k = static_cast<size_t>(std::floor(fraction * static_cast<float>(points.size()) * 0.5f));
  if (2 * k >= points.size()) {
    points.clear();
    return;
  }
  points.erase(points.end() - static_cast<long>(k), points.end());
  points.erase(points.begin(), points.begin() + static_cast<long>(k));
}

std::optional<BoneLineSearch::Score> BoneLineSearch::score(const TypedImage<uint8_t>& labels, const Points& points,
                                                           TypedImage<uint8_t>& marker) {
  const int w = labels.width(), h = labels.height();
  int firstBone = w, lastBone = -1;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (labels.at(x, y) == 1) {
        firstBone = std::min(firstBone, x);
        lastBone = std::max(lastBone, x);
      }
  Score score;
  score.span = lastBone >= 0 ? lastBone - firstBone + 1 : 0;
  const Eigen::Vector3d s = labels.descriptor().spacing();
  int firstHit = w, lastHit = -1;
  for (const Eigen::Vector3d& p : points) {
    const int x = std::clamp(static_cast<int>(p.x() / s.x() - 0.5 + w / 2.0 + 0.5), 0, w - 1);
    const int y = std::clamp(static_cast<int>(p.y() / s.y() - 0.5 + h / 2.0 + 0.5), 0, h - 1);
    marker.at(x, y) = 1;
    const uint8_t label = labels.at(x, y);
    if (label == 1 || label == 2)
      ++score.counted;
    if (label == 1) {
      ++score.hits;
      firstHit = std::min(firstHit, x);
      lastHit = std::max(lastHit, x);
    }
  }
  if (score.span == 0 || score.counted == 0)
    return std::nullopt;
  score.precision = double(score.hits) / score.counted;
  score.covered = score.hits > 0 ? lastHit - firstHit + 1 : 0;
  score.recall = double(score.covered) / score.span;
  return score;
}

}  // namespace Velkaron::US
