#include "sdk/seg/LabelStatistics.h"

#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include <omp.h>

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
  const long long voxels = static_cast<long long>(values.width()) * values.height() * values.slices();
  const int width = values.width(), height = values.height();
  // Each thread sums its own share, and the shares are added in thread order: merged as the
  // threads finish, the same volume gave means that differ in their last bits from run to run.
  std::vector<std::array<Sums, 256>> shares;
#pragma omp parallel
  {
#pragma omp single
    shares.resize(static_cast<size_t>(omp_get_num_threads()));
    std::array<Sums, 256>& local = shares[static_cast<size_t>(omp_get_thread_num())];
#pragma omp for schedule(static)
    for (long long i = 0; i < voxels; ++i) {
      const int x = static_cast<int>(i % width);
      const int y = static_cast<int>((i / width) % height);
      const int z = static_cast<int>(i / (static_cast<long long>(width) * height));
      const double v = values.valueAsDouble(x, y, z);
      Sums& s = local[label[static_cast<size_t>(i) * static_cast<size_t>(labels.channels())]];
      ++s.count;
      s.sum += v;
      s.squares += v * v;
      s.min = std::min(s.min, v);
      s.max = std::max(s.max, v);
    }
  }
  std::array<Sums, 256> total{};
  for (const std::array<Sums, 256>& local : shares)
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
