#pragma once

#include "sdk/gl/GlExport.h"

#include <memory>
#include <vector>

namespace Velkaron {

class GlFilter;
class SharedImage;
class SharedImageSet;

/// Runs one GlFilter over every image of a set (or a list of images). The filter is given by
/// a kind: 1 Gaussian smoothing (GlSmoothingFilter), 14 the filter object handed over. With
/// the output option on, compute() makes a new image set of float images (the filter's
/// channels, each input image's spacing and pose) for takeOutput(); with it off, every image
/// is filtered where it is (its GL copy is replaced; the images must be float). Needs a
/// current GL context.
class VELKARON_GL_EXPORT GlFilterSet {
public:
  static constexpr int kindSmoothing = 1;
  static constexpr int kindOwnFilter = 14;

  /// Throws std::invalid_argument for an unknown kind or kind 14 without a filter.
  GlFilterSet(SharedImageSet* input, int kind, std::unique_ptr<GlFilter> filter);
  GlFilterSet(std::vector<SharedImage*> images, int kind, std::unique_ptr<GlFilter> filter);
  ~GlFilterSet();

  GlFilter* filter() const { return m_filter.get(); }
  void setHalfKernelSize(int halfSize);
  int kernelSize() const;
  void setOutputEnabled(bool on) { m_output = on; }
  bool outputEnabled() const { return m_output; }

  /// Filters every image; false (with a log line) when the filter fails on one.
  bool compute();
  /// The output of the last compute() with the output option on (one image set), or empty.
  std::vector<std::unique_ptr<SharedImageSet>> takeOutput();

private:
  std::vector<SharedImage*> m_images;
  std::unique_ptr<GlFilter> m_filter;
  bool m_output = false;
  std::unique_ptr<SharedImageSet> m_result;
};

}  // namespace Velkaron
