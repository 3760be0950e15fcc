#include "sdk/core/BoxSumTable.h"

#include "sdk/core/ParallelFor.h"

namespace Velkaron {

void BoxSumTable::forEachRow(bool parallel, const std::function<void(int)>& f) const {
  parallelFor(0, m_height, parallel, f);
}

void BoxSumTable::sumColumns(bool parallel) {
  // A block of columns per thread, each summed down in row order as on one thread.
  constexpr size_t kBlock = 256;
  const size_t stride = rowStride();
  const long long blocks = static_cast<long long>((stride + kBlock - 1) / kBlock);
  parallelFor(0LL, blocks, parallel, [&](long long b) {
    const size_t from = static_cast<size_t>(b) * kBlock, to = std::min(stride, from + kBlock);
    for (int y = 1; y <= m_height; ++y) {
      double* row = m_sums.data() + stride * static_cast<size_t>(y);
      const double* above = row - stride;
      for (size_t i = from; i < to; ++i)
        row[i] += above[i];
    }
  });
}

}  // namespace Velkaron
