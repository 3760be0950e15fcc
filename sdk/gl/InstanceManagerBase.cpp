#include "sdk/gl/InstanceManagerBase.h"

#include "sdk/gl/ErrorCheck.h"

// Through libepoxy, which opens libEGL when a context is first asked for.
#include <epoxy/egl.h>

#include <map>
#include <utility>

namespace Velkaron::GL {

namespace {

// Per thread, because contexts are current per thread; made after the thread's context (the
// first lookup needs a current one), so destroyed before it at thread end, while the
// context is still current and the instances can release their GL names.
using Instances = std::map<const void*, std::map<std::type_index, std::shared_ptr<void>>>;
thread_local Instances t_instances;

}  // namespace

const void* InstanceManagerBase::currentContextKey() {
  const EGLContext context = eglGetCurrentContext();
  return context == EGL_NO_CONTEXT ? nullptr : context;
}

void* InstanceManagerBase::lookup(std::type_index type, const std::function<std::shared_ptr<void>()>& create) {
  requireCurrentContext("InstanceManagerBase::lookup");
  auto& perContext = t_instances[currentContextKey()];
  auto it = perContext.find(type);
  if (it == perContext.end())
    it = perContext.emplace(type, create()).first;
  return it->second.get();
}

void InstanceManagerBase::releaseCurrentContext() {
  if (const void* key = currentContextKey())
    t_instances.erase(key);
}

}  // namespace Velkaron::GL
