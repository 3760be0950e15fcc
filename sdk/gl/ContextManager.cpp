/*
 * Gives each thread its own OpenGL 4.5 context without a window, all sharing objects with one main
 * context. The first question about OpenGL runs the initialisation once: it tries several kinds of
 * EGL display, keeps the first that yields a context, and otherwise records why none did. The main
 * context serves only as the partner for sharing; threads draw in contexts made on demand and
 * destroyed when they end. Code that may be called with a foreign context current can run its work
 * through a wrapper that puts that context back.
 */
#include "sdk/gl/ContextManager.h"

#include "sdk/core/Log.h"
#include "sdk/core/Platform.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <fmt/format.h>

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace Velkaron::GL {

namespace {

constexpr const char* logCategory = "GL.ContextManager";

// Searches within the name, because drivers add details to it, as in "llvmpipe (LLVM ...)".
bool isSoftwareRendererName(const std::string& name) {
  for (const char* software : {"llvmpipe", "softpipe", "SwiftShader", "swrast"})
    if (name.find(software) != std::string::npos)
      return true;
  return false;
}

/// Whether libEGL is in the process: no EGL context can be current before it is. Asking EGL
/// itself would load it (libepoxy opens it on the first EGL call) in processes that never draw.
bool eglIsLoaded() {
  void* library = dlopen("libEGL.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (library)
    dlclose(library);  // only the count RTLD_NOLOAD added
  return library != nullptr;
}

std::string eglErrorName(EGLint code) {
  switch (code) {
    case EGL_SUCCESS: return "EGL_SUCCESS";
    case EGL_NOT_INITIALIZED: return "EGL_NOT_INITIALIZED";
    case EGL_BAD_ACCESS: return "EGL_BAD_ACCESS";
    case EGL_BAD_ALLOC: return "EGL_BAD_ALLOC";
    case EGL_BAD_ATTRIBUTE: return "EGL_BAD_ATTRIBUTE";
    case EGL_BAD_CONFIG: return "EGL_BAD_CONFIG";
    case EGL_BAD_CONTEXT: return "EGL_BAD_CONTEXT";
    case EGL_BAD_CURRENT_SURFACE: return "EGL_BAD_CURRENT_SURFACE";
    case EGL_BAD_DISPLAY: return "EGL_BAD_DISPLAY";
    case EGL_BAD_MATCH: return "EGL_BAD_MATCH";
    case EGL_BAD_NATIVE_PIXMAP: return "EGL_BAD_NATIVE_PIXMAP";
    case EGL_BAD_NATIVE_WINDOW: return "EGL_BAD_NATIVE_WINDOW";
    case EGL_BAD_PARAMETER: return "EGL_BAD_PARAMETER";
    case EGL_BAD_SURFACE: return "EGL_BAD_SURFACE";
    case EGL_CONTEXT_LOST: return "EGL_CONTEXT_LOST";
    default: return fmt::format("EGL error 0x{:04x}", code);
  }
}

std::string lastEglError() { return eglErrorName(eglGetError()); }

// Matches whole words of the space-separated list: "EGL_KHR_create_context" is not found in
// "EGL_KHR_create_context_no_error", since '_' follows the match. A null list, which EGL returns
// when the query fails, has no extensions.
bool hasExtension(const char* list, const char* name) {
  if (!list)
    return false;
  const size_t length = std::strlen(name);
  for (const char* p = list; (p = std::strstr(p, name)) != nullptr; p += length) {
    const bool startsWord = p == list || p[-1] == ' ';
    const bool endsWord = p[length] == ' ' || p[length] == '\0';
    if (startsWord && endsWord)
      return true;
  }
  return false;
}

// Whatever EGL had current on this thread, so it can be put back afterwards.
struct CurrentEgl {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext context = EGL_NO_CONTEXT;
  EGLSurface draw = EGL_NO_SURFACE;
  EGLSurface read = EGL_NO_SURFACE;

  static CurrentEgl capture() {
    return {eglGetCurrentDisplay(), eglGetCurrentContext(), eglGetCurrentSurface(EGL_DRAW),
            eglGetCurrentSurface(EGL_READ)};
  }
  // When nothing was current before, the present context is released. EGL needs a valid display
  // for that call too, and the captured one is then EGL_NO_DISPLAY, hence the fallback.
  void restore(EGLDisplay fallbackDisplay) const {
    if (context == EGL_NO_CONTEXT)
      eglMakeCurrent(fallbackDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    else
      eglMakeCurrent(display, draw, read, context);
  }
};

// The calling thread's own context; destroyed when the thread ends.
struct ThreadContext {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext context = EGL_NO_CONTEXT;
  EGLSurface surface = EGL_NO_SURFACE;

  // Releases the context first, because EGL puts off destroying one that is still current.
  // eglReleaseThread then drops what EGL itself keeps for the thread.
  ~ThreadContext() {
    if (context == EGL_NO_CONTEXT)
      return;
    if (eglGetCurrentContext() == context)
      eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display, context);
    if (surface != EGL_NO_SURFACE)
      eglDestroySurface(display, surface);
    eglReleaseThread();
  }
};

thread_local ThreadContext t_context;

}  // namespace

// What initialisation found out. The fields are written inside initialize() only, so other threads
// may read them without a lock once that has returned.
struct ContextManager::State {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLConfig config = nullptr;       // EGL_NO_CONFIG_KHR when the display takes configless contexts
  bool needsSurface = false;        // without EGL_KHR_surfaceless_context every context gets a 1x1 pbuffer
  EGLContext mainContext = EGL_NO_CONTEXT;
  EGLSurface mainSurface = EGL_NO_SURFACE;
  std::string platform;
  std::string error;
  std::string renderer;
  std::string version;
  int glVersion = 0;
  std::mutex creation;  // serialises context creation against the shared main context

  EGLContext createContext(EGLContext share, std::string& reason) const {
    // The client API is a per-thread setting of EGL; every thread starts with OpenGL ES.
    if (!eglBindAPI(EGL_OPENGL_API)) {
      reason = "desktop OpenGL is not offered (" + lastEglError() + ")";
      return EGL_NO_CONTEXT;
    }
    // Asks for a core profile of at least 4.5; a driver may return a later version that is
    // compatible with it.
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 4,
                                 EGL_CONTEXT_MINOR_VERSION, 5,
                                 EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                 EGL_NONE};
    EGLContext context = eglCreateContext(display, config, share, attributes);
    if (context == EGL_NO_CONTEXT)
      reason = "no OpenGL 4.5 core context (" + lastEglError() + ")";
    return context;
  }

  // EGL_NO_SURFACE is both the normal result when no surface is needed and the sign of failure, so
  // callers look at needsSurface to tell them apart.
  EGLSurface createSurface(std::string& reason) const {
    if (!needsSurface)
      return EGL_NO_SURFACE;
    const EGLint attributes[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    EGLSurface surface = eglCreatePbufferSurface(display, config, attributes);
    if (surface == EGL_NO_SURFACE)
      reason = "no pbuffer surface (" + lastEglError() + ")";
    return surface;
  }

  // Sets up `candidate` (initialises it, picks a config) and makes the main context on it.
  bool tryDisplay(EGLDisplay candidate, const std::string& name, std::vector<std::string>& reasons) {
    if (candidate == EGL_NO_DISPLAY) {
      reasons.push_back(name + ": no display (" + lastEglError() + ")");
      return false;
    }
    EGLint major = 0, minor = 0;
    if (!eglInitialize(candidate, &major, &minor)) {
      reasons.push_back(name + ": eglInitialize failed (" + lastEglError() + ")");
      return false;
    }
    // Records the reason, shuts the display down and returns false, so that each failing step can
    // end with "return fail(...)". Contexts made on the display are destroyed before this is
    // called.
    auto fail = [&](const std::string& why) {
      reasons.push_back(fmt::format("{} (EGL {}.{}): {}", name, major, minor, why));
      eglTerminate(candidate);
      display = EGL_NO_DISPLAY;
      return false;
    };
    // Set before the context is made, since createContext() and createSurface() use the member and
    // not the candidate.
    display = candidate;
    const char* extensions = eglQueryString(candidate, EGL_EXTENSIONS);
    // The attributes for version and profile used in createContext() came with EGL 1.5 and with
    // this extension before it.
    if (!(major > 1 || minor >= 5) && !hasExtension(extensions, "EGL_KHR_create_context"))
      return fail("neither EGL 1.5 nor EGL_KHR_create_context");
    needsSurface = !hasExtension(extensions, "EGL_KHR_surfaceless_context");
    // A pbuffer can only be created from a real config, so the configless form is used only when
    // no surface is needed.
    if (hasExtension(extensions, "EGL_KHR_no_config_context") && !needsSurface) {
      config = EGL_NO_CONFIG_KHR;
    } else {
      const EGLint wanted[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_SURFACE_TYPE, EGL_PBUFFER_BIT,
                               EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_NONE};
      EGLint count = 0;
      if (!eglChooseConfig(candidate, wanted, &config, 1, &count) || count < 1)
        return fail("no config for desktop OpenGL pbuffers (" + lastEglError() + ")");
    }

    std::string reason;
    // Has nothing to share with yet; the threads' contexts will name this one as their partner.
    mainContext = createContext(EGL_NO_CONTEXT, reason);
    if (mainContext == EGL_NO_CONTEXT)
      return fail(reason);
    mainSurface = createSurface(reason);
    if (needsSurface && mainSurface == EGL_NO_SURFACE) {
      eglDestroyContext(candidate, mainContext);
      mainContext = EGL_NO_CONTEXT;
      return fail(reason);
    }

    // GL can be asked for its version only with a context current. The calling thread may be using
    // one of its own, which is put back once the strings are read.
    const CurrentEgl previous = CurrentEgl::capture();
    if (!eglMakeCurrent(candidate, mainSurface, mainSurface, mainContext)) {
      reason = "the new context cannot be made current (" + lastEglError() + ")";
      eglDestroyContext(candidate, mainContext);
      mainContext = EGL_NO_CONTEXT;
      return fail(reason);
    }
    GLint glMajor = 0, glMinor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &glMajor);
    glGetIntegerv(GL_MINOR_VERSION, &glMinor);
    // Version 4.5 becomes 45, so versions compare as plain numbers.
    glVersion = glMajor * 10 + glMinor;
    auto text = [](GLenum what) {
      const GLubyte* s = glGetString(what);
      return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
    };
    renderer = text(GL_RENDERER);
    version = text(GL_VERSION);
    previous.restore(candidate);
    platform = name;
    return true;
  }
};

ContextManager& ContextManager::get() {
  // Never destroyed: GL objects in other static objects may still release their names at exit.
  static ContextManager* manager = new ContextManager();
  return *manager;
}

ContextManager::ContextManager() : m_state(std::make_unique<State>()) {}

ContextManager::~ContextManager() = default;

void ContextManager::initialize() {
  // Threads that arrive during the first call wait for it to finish, and a failure is remembered,
  // not tried again. The order is the surfaceless platform, then each EGL device, then the default
  // display, which may depend on a running window system.
  std::call_once(m_once, [this] {
    // Set however the lambda ends: from here on the renderer's answer is known.
    struct MarkInitialized {
      std::atomic<bool>& flag;
      ~MarkInitialized() { flag = true; }
    } mark{m_initialized};
    State& s = *m_state;
    std::vector<std::string> reasons;
    // Without a display, EGL lists the extensions of the client library, which tell what platforms
    // can be asked for. Where EGL does not support this query the result is null, and only the
    // default display is tried.
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    const bool platformBase = hasExtension(client, "EGL_EXT_platform_base");

    bool found = false;
    if (platformBase && hasExtension(client, "EGL_MESA_platform_surfaceless"))
      found = s.tryDisplay(eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr),
                           "surfaceless", reasons);
    else
      reasons.push_back("surfaceless: EGL_MESA_platform_surfaceless is not offered");

    if (!found && platformBase && hasExtension(client, "EGL_EXT_platform_device") &&
        (hasExtension(client, "EGL_EXT_device_enumeration") || hasExtension(client, "EGL_EXT_device_base"))) {
      EGLint count = 0;
      // The first call only asks for the number of devices; the second fills the list and updates
      // the count.
      eglQueryDevicesEXT(0, nullptr, &count);
      std::vector<EGLDeviceEXT> devices(static_cast<size_t>(std::max(count, 0)));
      if (count > 0)
        eglQueryDevicesEXT(count, devices.data(), &count);
      if (count <= 0)
        reasons.push_back("device: no EGL device");
      for (EGLint i = 0; i < count && !found; ++i)
        found = s.tryDisplay(eglGetPlatformDisplayEXT(EGL_PLATFORM_DEVICE_EXT, devices[static_cast<size_t>(i)], nullptr),
                             "device", reasons);
    }

    if (!found)
      found = s.tryDisplay(eglGetDisplay(EGL_DEFAULT_DISPLAY), "default", reasons);

    // Guards against a driver that hands out less than was asked for. A version of 43 is reported
    // as "4.3" through the division and remainder by 10.
    if (found && s.glVersion < 45) {
      found = false;
      reasons.push_back(fmt::format("{}: the context offers OpenGL {}.{} only ({}), 4.5 is needed", s.platform,
                                    s.glVersion / 10, s.glVersion % 10, s.version));
    }

    if (found) {
      Log::logf(Log::Debug, logCategory, "OpenGL {} on {} (EGL platform {})", s.version, s.renderer, s.platform);
      // A software renderer allocates and frees its buffers with every draw it runs: freed
      // memory handed back to the kernel at once made a reslice of many strips spend a
      // quarter of its time in page faults.
      if (isSoftwareRendererName(s.renderer))
        Platform::keepFreedMemoryInTheHeap();
      return;
    }
    // The reasons are joined in the order of the attempts. A text in `error` is also what
    // isAvailable() takes as failure, so it must be left empty on success.
    s.error = "No OpenGL 4.5 context can be created: ";
    for (size_t i = 0; i < reasons.size(); ++i)
      s.error += (i ? "; " : "") + reasons[i];
    // Cleared so that renderer() and version() give empty strings and glVersion() gives 0, even if
    // a context that was too old had filled them.
    s.display = EGL_NO_DISPLAY;
    s.renderer.clear();
    s.version.clear();
    s.glVersion = 0;
    Log::warning(logCategory, s.error);
  });
}

bool ContextManager::isAvailable() {
  initialize();
  return m_state->error.empty();
}

std::string ContextManager::errorMessage() {
  initialize();
  return m_state->error;
}

// Makes the thread's own context current, creating it on the first call. It replaces whatever
// context is current, so callers that must keep theirs use runWithOpenGL().
bool ContextManager::ensureLocalContext() {
  if (!isAvailable())
    return false;
  State& s = *m_state;
  if (t_context.context == EGL_NO_CONTEXT) {
    std::string reason;
    {
      std::lock_guard lock(s.creation);
      t_context.display = s.display;
      // Sharing with the main context lets buffers, textures and programs made in one thread be
      // used in another. Container objects such as framebuffers and vertex arrays are not shared
      // in OpenGL and stay with their context.
      t_context.context = s.createContext(s.mainContext, reason);
      if (t_context.context != EGL_NO_CONTEXT)
        t_context.surface = s.createSurface(reason);
    }
    if (t_context.context == EGL_NO_CONTEXT || (s.needsSurface && t_context.surface == EGL_NO_SURFACE)) {
      if (t_context.context != EGL_NO_CONTEXT)
        eglDestroyContext(s.display, t_context.context);
      // Back to "none", so that the next call tries again and the destructor at the thread's end
      // has nothing to destroy.
      t_context.context = EGL_NO_CONTEXT;
      Log::error(logCategory, "No context for this thread: " + reason);
      return false;
    }
  }
  // Spares a needless eglMakeCurrent, which would also flush the context.
  if (eglGetCurrentContext() == t_context.context)
    return true;
  if (!eglMakeCurrent(s.display, t_context.surface, t_context.surface, t_context.context)) {
    Log::error(logCategory, "The thread's context cannot be made current (" + lastEglError() + ")");
    return false;
  }
  return true;
}

// Takes any context that is already current, a foreign one included, and falls back to the
// thread's own only without one. The parameter logCategory hides the constant of the same name, so
// the error appears under the caller's category.
bool ContextManager::ensureCurrentContext(std::string_view logCategory, std::string_view user) {
  if (hasCurrentContext() || ensureLocalContext())
    return true;
  Log::error(logCategory, fmt::format("{} needs an OpenGL context: {}", user, errorMessage()));
  return false;
}

void ContextManager::runWithOpenGL(const std::function<void()>& work) {
  if (!isAvailable())
    throw std::runtime_error(m_state->error);
  // Captured before ensureLocalContext() switches contexts; afterwards the caller's would no
  // longer be known.
  const CurrentEgl previous = CurrentEgl::capture();
  if (!ensureLocalContext())
    throw std::runtime_error("The OpenGL context of this thread cannot be made current");
  struct Restore {
    const CurrentEgl& previous;
    EGLDisplay display;
    // Runs also when the work throws. If the caller's context is current again, or the thread's
    // own was current from the start as in a nested call, nothing is switched.
    ~Restore() {
      if (previous.context != eglGetCurrentContext())
        previous.restore(display);
    }
  } restore{previous, m_state->display};
  work();
}

bool ContextManager::hasCurrentContext() {
  // The order matters: the EGL call on the right would load libEGL, so it is made only once the
  // library is known to be there.
  return eglIsLoaded() && eglGetCurrentContext() != EGL_NO_CONTEXT;
}

std::string ContextManager::renderer() {
  initialize();
  return m_state->renderer;
}

bool ContextManager::isSoftwareRenderer() {
  return isSoftwareRendererName(renderer());
}

// Answers without starting OpenGL. The result is an estimate until initialisation has run and the
// renderer's name after that, so it can change between two calls.
bool ContextManager::rendersOnCpu() {
  if (m_initialized)
    return isSoftwareRenderer();
  // Without a render node Mesa's EGL can only offer its software renderer; a machine with
  // one is taken to have a GPU (the driver is not started to make sure).
  std::error_code error;
  // Looks for names such as "renderD128". If the directory is missing, the error overload gives an
  // empty range and does not throw, so the answer is true.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error))
    if (entry.path().filename().string().rfind("renderD", 0) == 0)
      return false;
  return true;
}

std::string ContextManager::version() {
  initialize();
  return m_state->version;
}

// Major version times ten plus minor, so 4.6 gives 46; 0 means that there is no usable context.
int ContextManager::glVersion() {
  initialize();
  return m_state->glVersion;
}

bool ContextManager::hasOpenGL43() {
  // A forced answer comes first and does not start OpenGL at all. The value is loaded once, so
  // that both comparisons see the same one.
  if (const int forced = m_forcedOpenGL43.load(); forced >= 0)
    return forced == 1;
  return glVersion() >= 43;
}

void ContextManager::forceOpenGL43(std::optional<bool> available) {
  // Stored as one number: 1 for available, 0 for not available and -1 for asking the real version
  // again.
  m_forcedOpenGL43 = available ? int(*available) : -1;
}

std::string ContextManager::platform() {
  initialize();
  return m_state->platform;
}

}  // namespace Velkaron::GL
