#include "sdk/seg/LabelStatistics.h"

#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace Velkaron {

namespace {

struct Sums {
  long long count = 0;
  double sum = 0.0;
  double squares = 0.0;
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
};

std::map<int, LabelStatistics> statisticsUnder(const MemImage& values, const MemImage& labels) {
  std::map<int, LabelStatistics> result;
  if (labels.pixelType() != PixelType::UByte || labels.width() != values.width() ||
      labels.height() != values.height() || labels.slices() != values.slices())
    return result;
  const auto* label = static_cast<const unsigned char*>(labels.data());
  const int width = values.width(), height = values.height(), slices = values.slices();
  const size_t channels = static_cast<size_t>(labels.channels());
  // The slices are summed in runs of neighbouring slices and the runs are added in order. The
  // runs depend on the number of slices alone: shares of the threads would split the volume
  // where the thread count says, and the sums differ in their last bits from one thread count
  // to the next. Their number is bounded, so the memory does not grow with the slices (a thin
  // volume of many).
  constexpr int kRuns = 64;
  const int runs = std::min(slices, kRuns);
  std::vector<std::array<Sums, 256>> perRun(static_cast<size_t>(runs));
#pragma omp parallel for schedule(static)
  for (int r = 0; r < runs; ++r) {
    std::array<Sums, 256>& local = perRun[static_cast<size_t>(r)];
    const int first = static_cast<int>(static_cast<long long>(r) * slices / runs);
    const int end = static_cast<int>(static_cast<long long>(r + 1) * slices / runs);
    for (int z = first; z < end; ++z)
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
          const size_t i = (static_cast<size_t>(z) * height + y) * width + x;
          const double v = values.valueAsDouble(x, y, z);
          Sums& s = local[label[i * channels]];
          ++s.count;
          s.sum += v;
          s.squares += v * v;
          s.min = std::min(s.min, v);
          s.max = std::max(s.max, v);
        }
  }
  std::array<Sums, 256> total{};
  for (const std::array<Sums, 256>& local : perRun)
    for (size_t k = 0; k < total.size(); ++k) {
      total[k].count += local[k].count;
      total[k].sum += local[k].sum;
      total[k].squares += local[k].squares;
      total[k].min = std::min(total[k].min, local[k].min);
      total[k].max = std::max(total[k].max, local[k].max);
    }
  for (size_t k = 0; k < total.size(); ++k) {
    const Sums& s = total[k];
    if (s.count == 0)
      continue;
    LabelStatistics out;
    out.count = s.count;
    out.mean = s.sum / static_cast<double>(s.count);
    out.min = s.min;
    out.max = s.max;
    out.sd = std::sqrt(std::max(s.squares / static_cast<double>(s.count) - out.mean * out.mean, 0.0));
    result[static_cast<int>(k)] = out;
  }
  return result;
}

}  // namespace

std::vector<std::map<int, LabelStatistics>> computeLabelStatisticsGPU(const SharedImageSet& volume,
                                                                      const std::vector<const SharedImageSet*>& labelMaps,
                                                                      Progress*) {
  std::vector<std::map<int, LabelStatistics>> results;
  const MemImage* values = volume.mem(-1);
  for (const SharedImageSet* map : labelMaps) {
    const MemImage* labels = map ? map->mem(-1) : nullptr;
    results.push_back(values && labels ? statisticsUnder(*values, *labels) : std::map<int, LabelStatistics>{});
  }
  return results;
}

}  // namespace Velkaron
