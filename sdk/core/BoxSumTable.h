#pragma once

#include "sdk/core/CoreExport.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

namespace Velkaron {

/// Sums of a 2D grid of records (`channels` doubles per cell) over rectangular boxes, from
/// one summed-area table: a box costs four look-ups per channel, whatever its size. The table
/// keeps its memory between builds of grids of the same size.
///
/// Patches follow one rule at the border, the one the local measures (LNCC, LC2) share: a
/// patch of `size` cells about a cell (centred for odd sizes; an even size reaches one cell
/// further towards the lower indices) is clipped to the grid. It keeps its centre and covers
/// fewer cells there; the measures count the cells that enter, not the patch's size.
class VELKARON_CORE_EXPORT BoxSumTable {
public:
  /// The cells first <= i < end of an axis.
  struct Span {
    int first = 0, end = 0;
  };
  /// The patch of `size` cells about `centre` along an axis of `n` cells, clipped to it.
  static Span patch(int centre, int size, int n) {
    const int first = centre - size / 2;
    return {std::max(first, 0), std::min(first + size, n)};
  }

  /// Builds the table of a width x height grid; `values(x, y, out)` writes the `channels`
  /// values of cell (x, y) to out. With `parallel`, rows and then columns are summed on
  /// OpenMP's threads, each sum in the same order as on one thread.
  template <typename Values>
  void build(int width, int height, int channels, const Values& values, bool parallel = false) {
    m_width = width;
    m_height = height;
    m_channels = channels;
    const size_t stride = rowStride();
    m_sums.resize(stride * static_cast<size_t>(height + 1));
    std::fill(m_sums.begin(), m_sums.begin() + static_cast<std::ptrdiff_t>(stride), 0.0);
    // Each row's running sums, written one row down and one cell right of the cells they end at.
    forEachRow(parallel, [&](int y) {
      double* row = m_sums.data() + stride * static_cast<size_t>(y + 1);
      std::fill(row, row + channels, 0.0);
      for (int x = 0; x < width; ++x) {
        double* cell = row + static_cast<size_t>(x + 1) * channels;
        values(x, y, cell);
        for (int k = 0; k < channels; ++k)
          cell[k] += cell[k - channels];
      }
    });
    sumColumns(parallel);
  }

  /// The sums over the cells x0 <= x < x1, y0 <= y < y1 into `out` (`channels` values).
  void box(int x0, int y0, int x1, int y1, double* out) const {
    const double* a = at(x0, y0);
    const double* b = at(x1, y0);
    const double* c = at(x0, y1);
    const double* d = at(x1, y1);
    for (int k = 0; k < m_channels; ++k)
      out[k] = d[k] - c[k] - b[k] + a[k];
  }
  /// The sums over the patch of `sizeX` x `sizeY` cells about (x, y), clipped (see above).
  void patchSums(int x, int y, int sizeX, int sizeY, double* out) const {
    const Span sx = patch(x, sizeX, m_width), sy = patch(y, sizeY, m_height);
    box(sx.first, sy.first, sx.end, sy.end, out);
  }

  int width() const { return m_width; }
  int height() const { return m_height; }
  int channels() const { return m_channels; }

private:
  /// f(y) for every row, on OpenMP's threads when `parallel`.
  void forEachRow(bool parallel, const std::function<void(int)>& f) const;
  /// Adds every row's running sums to the row below, down the columns.
  void sumColumns(bool parallel);
  size_t rowStride() const { return static_cast<size_t>(m_width + 1) * m_channels; }
  /// The sums of the cells before (x, y): x' < x, y' < y.
  const double* at(int x, int y) const { return m_sums.data() + rowStride() * static_cast<size_t>(y) + static_cast<size_t>(x) * m_channels; }

  int m_width = 0, m_height = 0, m_channels = 0;
  std::vector<double> m_sums;
};

}  // namespace Velkaron
