/*
 * Labels connected foreground pixels in two passes and measures the labelled components. The first
 * pass gives provisional labels and records in Roots which of them touch; the second replaces each
 * by the final number of its root. componentBoxes then takes the label image together with the
 * returned count.
 */
#include "sdk/lib/ConnectivityAnalysis.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace Velkaron::ConnectivityAnalysis {

namespace ConnectivityDetail {

// Union-find over provisional labels; the smaller root wins, so a component keeps the
// provisional label of its first pixel in scan order.
struct Roots {
  // Entry 0 is reserved for the background, so provisional labels start at 1 and equal their
  // index. A parent is never larger than its child.
  std::vector<int> parent{0};

  int make() {
    parent.push_back(static_cast<int>(parent.size()));
    return static_cast<int>(parent.size()) - 1;
  }
  // Follows parents to the root, pointing each visited label at its grandparent on the way. With
  // the chain 4 -> 3 -> 1, find(4) sets parent[4] to 1 and returns 1, so later searches are
  // shorter.
  int find(int a) {
    while (parent[static_cast<size_t>(a)] != a) {
      parent[static_cast<size_t>(a)] = parent[static_cast<size_t>(parent[static_cast<size_t>(a)])];
      a = parent[static_cast<size_t>(a)];
    }
    return a;
  }
  // Links roots, not the labels passed in, so whole groups merge. The larger root goes under the
  // smaller: joining roots 2 and 5 sets parent[5] to 2.
  void join(int a, int b) {
    a = find(a);
    b = find(b);
    if (a < b)
      parent[static_cast<size_t>(b)] = a;
    else if (b < a)
      parent[static_cast<size_t>(a)] = b;
  }
};

// Runs before any pixel is touched; the passes index both images with the input's width and height
// and rely on one label per pixel.
void checkArguments(const MemImage& image, const MemImage& labels, int connectivity) {
  if (connectivity != 4 && connectivity != 8)
    throw std::invalid_argument("ConnectivityAnalysis: connectivity must be 4 or 8, not " +
                                std::to_string(connectivity));
  if (image.slices() != 1)
    throw std::invalid_argument("ConnectivityAnalysis: only 2D images are labelled, this one has " +
                                std::to_string(image.slices()) + " slices");
  if (labels.width() != image.width() || labels.height() != image.height() || labels.slices() != 1 ||
      labels.channels() != 1)
    throw std::invalid_argument("ConnectivityAnalysis: the label image must be one channel of " +
                                std::to_string(image.width()) + " x " + std::to_string(image.height()) + " pixels");
}

}  // namespace ConnectivityDetail

template <typename In, typename Label>
int computeConnectedComponents(const TypedImage<In>& image, TypedImage<Label>& labels, int connectivity,
                               std::vector<size_t>* sizes) {
  ConnectivityDetail::checkArguments(image, labels, connectivity);
  const int width = image.width();
  const int height = image.height();
  const int channels = image.channels();
  std::vector<int> provisional(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
  ConnectivityDetail::Roots roots;
  auto at = [&](int x, int y) -> int& { return provisional[static_cast<size_t>(y) * width + x]; };

  // First pass: a label from the neighbours already visited (left, and the row above).
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // The step of `channels` reaches the first channel of each pixel; the others do not count.
      if (image.pointer()[(static_cast<size_t>(y) * width + x) * channels] == In{})
        continue;
      int label = 0;
      // Adopts the first labelled neighbour's label and joins any further one to it. There is no
      // test against the height, as it is called only for the current row and the one above.
      auto take = [&](int nx, int ny) {
        if (nx < 0 || nx >= width || ny < 0)
          return;
        const int neighbour = at(nx, ny);
        if (neighbour == 0)
          return;
        if (label == 0)
          label = neighbour;
        else
          roots.join(label, neighbour);
      };
      take(x - 1, y);
      take(x, y - 1);
      if (connectivity == 8) {
        take(x - 1, y - 1);
        take(x + 1, y - 1);
      }
      // In a U shape the two arms get labels 1 and 2 until the bottom row meets both. The pixel
      // there takes one label, and the join records that they are one component.
      at(x, y) = label != 0 ? label : roots.make();
    }

  // Second pass: consecutive final labels in the order of the first pixels.
  std::vector<int> final(roots.parent.size(), 0);
  int count = 0;
  // Roots are met in ascending order, and a root is its component's smallest label, which yields
  // the promised numbering. If 2 was joined to 1 and 3 stands alone, 1 becomes 1 and 3 becomes 2.
  for (size_t i = 1; i < roots.parent.size(); ++i) {
    const int root = roots.find(static_cast<int>(i));
    if (root == static_cast<int>(i)) {
      // With unsigned short, 65535 components fit and the next one throws. `labels` and `sizes`
      // are still unwritten at this point.
      if (count == static_cast<int>(std::numeric_limits<Label>::max()))
        throw std::overflow_error("ConnectivityAnalysis: more components than the label type can number");
      final[i] = ++count;
    }
  }
  if (sizes)
    sizes->assign(static_cast<size_t>(count) + 1, 0);
  Label* out = labels.pointer();
  for (size_t i = 0; i < provisional.size(); ++i) {
    // Only roots have an entry in `final`, so the provisional label is resolved to its root first.
    const int label = provisional[i] == 0 ? 0 : final[static_cast<size_t>(roots.find(provisional[i]))];
    out[i] = static_cast<Label>(label);
    if (sizes)
      ++(*sizes)[static_cast<size_t>(label)];
  }
  return count;
}

template int computeConnectedComponents<unsigned char, unsigned short>(const TypedImage<unsigned char>&,
                                                                       TypedImage<unsigned short>&, int,
                                                                       std::vector<size_t>*);

template <typename Label>
std::vector<ComponentBox> componentBoxes(const TypedImage<Label>& labels, int count) {
  // Negative counts give an empty list, so every label is then ignored; a count of 0 keeps just
  // the background's box.
  std::vector<ComponentBox> boxes(static_cast<size_t>(std::max(count, -1) + 1));
  for (int y = 0; y < labels.height(); ++y) {
    for (int x = 0; x < labels.width(); ++x) {
      const size_t label = labels.at(x, y);
      if (label >= boxes.size())
        continue;
      ComponentBox& box = boxes[label];
      // The first pixel sets all four edges, as the initial 0 and -1 are no valid limits to
      // compare with. minY needs no later update, since rows ascend.
      if (box.pixels++ == 0) {
        box.minX = box.maxX = x;
        box.minY = box.maxY = y;
        continue;
      }
      box.minX = std::min(box.minX, x);
      box.maxX = std::max(box.maxX, x);
      box.maxY = y;  // rows come in ascending order
    }
  }
  return boxes;
}

template std::vector<ComponentBox> componentBoxes<unsigned short>(const TypedImage<unsigned short>&, int);

}  // namespace Velkaron::ConnectivityAnalysis
