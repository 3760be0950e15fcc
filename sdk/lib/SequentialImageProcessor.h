#pragma once

#include "sdk/lib/DataComponentList.h"
#include "sdk/lib/LibExport.h"

#include <memory>

namespace Velkaron {

class SharedImage;

/// Something that turns one frame, with the data components that describe it, into a new
/// frame with components of its own, without needing the rest of the image set: live streams
/// hand their frames over one by one, whole-set algorithms may share the same code.
///
/// Sequential mode is a hint the caller gives when frames arrive one at a time (a stream):
/// a processor may then keep state from one frame to the next. Processors that keep none only
/// store the flag.
class VELKARON_LIB_EXPORT SequentialImageProcessor {
public:
  /// The converted frame and the components that describe it. A null image with an empty
  /// list means the frame could not be processed (the processor logs why).
  struct Result {
    std::shared_ptr<SharedImage> image;
    DataComponentList components;
  };

  virtual ~SequentialImageProcessor();

  virtual Result processImage(const SharedImage& image, const DataComponentList& components) const = 0;

  virtual void setSequentialMode(bool sequential) { m_sequentialMode = sequential; }
  virtual bool isSequentialMode() const { return m_sequentialMode; }

private:
  bool m_sequentialMode = false;
};

}  // namespace Velkaron
