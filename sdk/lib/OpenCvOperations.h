#pragma once

#include "sdk/lib/LibExport.h"

// OpenCV maps some twenty libraries (its video module alone brings the DNN module, protobuf
// and the calibration and feature modules) and relocates them at the start of every process
// that links it, also of those that never match a template, inpaint or follow motion. The
// few operations the SDK and the plug-in take from it therefore live in a module of their own
// (sdk/lib/opencv, libVelkaronOpenCV.so beside libVelkaronLib.so), loaded the first time one
// of them is called. This header names no OpenCV type.

#include <cstdint>

namespace Velkaron::OpenCv {

/// Pixels handed to an operation: rows one after the other without padding, channels
/// interleaved; 8-bit unsigned or 32-bit float values.
struct VELKARON_LIB_EXPORT ImageView {
  int width = 0;
  int height = 0;
  int channels = 1;
  bool isFloat = false;
  void* data = nullptr;
};

/// The normalised template-matching scores.
enum TemplateMethod : int { SquaredDifferenceNormed = 0, CorrelationCoefficientNormed = 1, CrossCorrelationNormed = 2 };

/// The operations, as the module gives them. None throws: an OpenCV error becomes the
/// documented failure value.
struct VELKARON_LIB_EXPORT Operations {
  /// The score of `reference` matched against `image` of the same size, type and channels
  /// (1 to 4); NaN when OpenCV refuses.
  float (*matchTemplate)(const ImageView& image, const ImageView& reference, int method);
  /// Fills the pixels of `image` (8-bit, 1 or 3 channels, changed in place) where `keep`
  /// (8-bit, 1 channel, same size) is 0, by fast marching over the surroundings within
  /// `radius` pixels. 1 when pixels were filled, 0 when none was missing, -1 on an error.
  int (*inpaintWhereZero)(const ImageView& image, const ImageView& keep, double radius);
  /// Dense optical flow from `first` to `second` (8-bit, 1 channel, same size) by polynomial
  /// expansion: pyramid scale 0.5, 3 levels, window 15, 3 iterations, polynomials of 5 pixels
  /// with sigma 1.2. `flow` receives x and y per pixel, row by row (2 * width * height values).
  /// False on an error.
  bool (*denseFlow)(const ImageView& first, const ImageView& second, float* flow);
  /// Grows the non-zero pixels of `mask` (8-bit, 1 channel, changed in place) by a square of
  /// radius `grow`, then shrinks them by a square of radius `shrink`, outside the image counting
  /// as zero. False on an error.
  bool (*growThenShrink)(const ImageView& mask, int grow, int shrink);
};

/// The module's one entry, `velkaronOpenCvOperations` with C linkage.
using ModuleEntry = const Operations* (*)();

/// The operations, the module loaded on the first call (thread-safe). Throws
/// std::runtime_error naming the module and why it cannot be loaded; a later call tries again.
VELKARON_LIB_EXPORT const Operations& operations();

}  // namespace Velkaron::OpenCv
