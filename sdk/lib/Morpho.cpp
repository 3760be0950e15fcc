#include "sdk/lib/Morpho.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace Velkaron {

namespace MorphoDetail {

// One pass of the separable block filter along x (stride = channels) or y (stride = row
// length): every value becomes the extreme of the values within `radius` steps on its line.
template <typename T, typename Pick>
void filterLines(T* values, int lineCount, int lineLength, long lineStride, long step, int radius, Pick pick,
                 int channels) {
#pragma omp parallel
  {
    std::vector<T> line(static_cast<size_t>(lineLength));
#pragma omp for schedule(static)
    for (int l = 0; l < lineCount * channels; ++l) {
      T* start = values + static_cast<long>(l / channels) * lineStride + l % channels;
      for (int i = 0; i < lineLength; ++i)
        line[static_cast<size_t>(i)] = start[i * step];
      for (int i = 0; i < lineLength; ++i) {
        const int first = std::max(0, i - radius);
        const int last = std::min(lineLength - 1, i + radius);
        T extreme = line[static_cast<size_t>(first)];
        for (int k = first + 1; k <= last; ++k)
          extreme = pick(extreme, line[static_cast<size_t>(k)]);
        start[i * step] = extreme;
      }
    }
  }
}

template <typename T, typename Pick>
void blockFilter(TypedImage<T>& image, int radius, Pick pick) {
  const int width = image.width();
  const int height = image.height();
  const int channels = image.channels();
  const long rowValues = static_cast<long>(width) * channels;
  for (int z = 0; z < image.slices(); ++z) {
    T* slice = image.pointer() + static_cast<long>(z) * rowValues * height;
    // Along the rows: one line per row and channel; then along the columns.
    filterLines(slice, height, width, rowValues, channels, radius, pick, channels);
    filterLines(slice, width, height, channels, rowValues, radius, pick, channels);
  }
}

}  // namespace MorphoDetail

template <typename T>
void Morpho<T>::compute(TypedImage<T>& image, Operation operation, int radius) {
  if (operation != DilateByBlock2D && operation != ErodeByBlock2D)
    throw std::invalid_argument("Morpho::compute: unknown operation " + std::to_string(static_cast<int>(operation)));
  if (radius <= 0)
    return;
  if (operation == DilateByBlock2D)
    MorphoDetail::blockFilter(image, radius, [](T a, T b) { return std::max(a, b); });
  else
    MorphoDetail::blockFilter(image, radius, [](T a, T b) { return std::min(a, b); });
}

template class Morpho<unsigned char>;

}  // namespace Velkaron
