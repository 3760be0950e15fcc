#pragma once

#include "sdk/gl/GlExport.h"

#include <functional>
#include <memory>
#include <typeindex>

namespace Velkaron::GL {

/// Shared helper objects per GL context: one FullscreenSquare (or any other T) for every
/// caller of the same context, made on first use.
///
/// Objects that hold container objects (vertex arrays, framebuffers) are valid in the context
/// that made them only, hence one instance per context and thread. The instances of a thread
/// are destroyed when the thread ends (while its context is still current), or earlier with
/// releaseCurrentContext().
class VELKARON_GL_EXPORT InstanceManagerBase {
public:
  /// The instance of T for the current context, default-constructed on first use. Throws
  /// std::runtime_error without a current context, and what T's constructor throws.
  template <typename T>
  static T& lookup() {
    return *static_cast<T*>(lookup(typeid(T), [] { return std::shared_ptr<void>(std::make_shared<T>()); }));
  }

  /// Destroys the instances of the current context (to call before destroying a context
  /// that is not a thread's own).
  static void releaseCurrentContext();

  /// Identifies the context current on the calling thread (null when none); for objects
  /// that keep container objects per context.
  static const void* currentContextKey();

private:
  static void* lookup(std::type_index type, const std::function<std::shared_ptr<void>()>& create);
};

}  // namespace Velkaron::GL
