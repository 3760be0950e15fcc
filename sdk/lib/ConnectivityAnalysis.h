#pragma once

#include "sdk/lib/LibExport.h"
#include "sdk/lib/TypedImage.h"

#include <cstddef>
#include <vector>

namespace Velkaron::ConnectivityAnalysis {

/// Labels the connected components of the non-zero pixels of a 2D image.
///
/// A pixel belongs to the foreground when its first channel is not zero. Two foreground
/// pixels are connected when they touch by an edge (`connectivity` 4) or by an edge or a
/// corner (8). `labels` must be a single-channel image of the input's width and height; it
/// receives 0 for the background and 1 .. n for the components, numbered in the order their
/// first pixel comes in the rows (top row first, left to right). Returns n. `sizes`, when
/// given, receives n + 1 pixel counts: entry 0 for the background, entry k for label k.
///
/// Throws std::invalid_argument for another connectivity, an image of several slices or a
/// label image of another size or channel count, and std::overflow_error when there are
/// more components than the label type can number. Instantiated for <unsigned char,
/// unsigned short>.
template <typename In, typename Label>
VELKARON_LIB_EXPORT int computeConnectedComponents(const TypedImage<In>& image, TypedImage<Label>& labels,
                                                   int connectivity, std::vector<size_t>* sizes = nullptr);

/// Pixel count and bounding box (smallest and largest column and row) of one component.
struct VELKARON_LIB_EXPORT ComponentBox {
  size_t pixels = 0;
  int minX = 0, minY = 0, maxX = -1, maxY = -1;
};

/// Pixel counts and bounding boxes of labels 0 .. `count` of a label image made by
/// computeConnectedComponents, gathered in one pass. A label without pixels keeps a count of
/// 0 and an empty box (max below min). Labels above `count` are ignored. Instantiated for
/// <unsigned short>.
template <typename Label>
VELKARON_LIB_EXPORT std::vector<ComponentBox> componentBoxes(const TypedImage<Label>& labels, int count);

}  // namespace Velkaron::ConnectivityAnalysis
