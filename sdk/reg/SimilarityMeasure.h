#pragma once

#include "sdk/reg/RegExport.h"

namespace Velkaron {

class ImageTransformer;
class SimilarityMeasureWrapper;

/// One way of scoring the two images of a SimilarityMeasureWrapper. The wrapper makes the
/// measure of its mode (SimilarityMeasureWrapper::measure) and hands itself over for the
/// images and settings; a measure keeps only what it needs to answer quickly next time
/// (programs, models), so one measure serves one thread at a time.
class VELKARON_REG_EXPORT SimilarityMeasure {
public:
  struct Result {
    double value = 0.0;
    long long pixels = 0;
    /// False when the measure has no value of its own and `value` is 0 in its place.
    bool defined = false;
  };

  virtual ~SimilarityMeasure() = default;
  /// The similarity of the wrapper's images (larger is more similar). `transformer`, when
  /// given, brings the second image onto the first's pixels. Throws std::invalid_argument for
  /// missing or unsuitable images and std::runtime_error when the measure cannot run here
  /// (no GL context, no model).
  virtual Result compute(const SimilarityMeasureWrapper& settings, const ImageTransformer* transformer) = 0;
};

}  // namespace Velkaron
