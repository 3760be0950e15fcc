#pragma once

#include "sdk/gl/GlExport.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace Velkaron::GL {

/// Creates and shares the process's OpenGL contexts.
///
/// Contexts are OpenGL 4.5 core contexts made through EGL without any display server: the
/// Mesa surfaceless platform first, then the EGL device platform, then the default display.
/// Where there is no GPU, Mesa renders in software (llvmpipe). There is one hidden main
/// context and one context per thread that asks for one; all share their objects (textures,
/// buffers, programs, samplers) with the main context. Container objects (vertex arrays,
/// framebuffers) belong to the context that made them, as OpenGL defines.
///
/// The first call of isAvailable(), ensureLocalContext() or runWithOpenGL() creates the main context. When no
/// context can be made, isAvailable() is false and errorMessage() says why; nothing crashes.
class VELKARON_GL_EXPORT ContextManager {
public:
  static ContextManager& get();

  ContextManager(const ContextManager&) = delete;
  ContextManager& operator=(const ContextManager&) = delete;

  /// True when contexts can be made (creates the main context on first call).
  bool isAvailable();
  /// Why no context could be made; empty when one could.
  std::string errorMessage();

  /// Makes this thread's context current on the calling thread, creating it on first use.
  /// Returns false (and logs the reason) when no context can be made. The context lives until
  /// the thread ends.
  bool ensureLocalContext();

  /// Makes sure some context is current on the calling thread, for work that leaves its
  /// results in OpenGL objects to be read later: a context already current (a view's, a
  /// caller's) stays, else this thread's context becomes current and stays so. When none can
  /// be made, logs "<user> needs an OpenGL context: <reason>" under `logCategory` and returns
  /// false.
  bool ensureCurrentContext(std::string_view logCategory, std::string_view user);

  /// Runs `work` with a current context on the calling thread. When the thread had another
  /// context current (or none), that one is current again afterwards. Throws
  /// std::runtime_error with errorMessage() when no context can be made; exceptions of
  /// `work` pass through.
  void runWithOpenGL(const std::function<void()>& work);

  /// True when some OpenGL context is current on the calling thread.
  static bool hasCurrentContext();

  /// GL_RENDERER and GL_VERSION of the main context ("llvmpipe (LLVM ...)", "4.5 (Core
  /// Profile) Mesa ..."); empty when unavailable.
  std::string renderer();
  std::string version();
  /// True when the renderer draws on the CPU (Mesa's llvmpipe or softpipe, SwiftShader):
  /// per-pixel work that repeats the same arithmetic every frame is cheaper as a CPU table.
  bool isSoftwareRenderer();
  /// Whether OpenGL draws on the CPU here, answered without starting a driver: once the main
  /// context exists, isSoftwareRenderer(); before, whether the machine lacks a GPU render
  /// node (/dev/dri/renderD*), without which Mesa's EGL offers only its software renderer.
  /// Work that a software renderer would do more slowly than plain CPU code asks this first.
  bool rendersOnCpu();
  /// OpenGL version as major * 10 + minor (45); 0 when unavailable.
  int glVersion();
  /// True when OpenGL 4.3 (compute shaders, storage buffers, texture views) is present, or
  /// what forceOpenGL43 says.
  bool hasOpenGL43();
  /// Overrides the answer of hasOpenGL43 (tests of the paths taken on older drivers); nullopt
  /// returns to the context's real version. The contexts themselves do not change.
  void forceOpenGL43(std::optional<bool> available);
  /// Which EGL platform served the display: "surfaceless", "device" or "default".
  std::string platform();

private:
  ContextManager();
  ~ContextManager();
  void initialize();

  struct State;
  std::once_flag m_once;
  std::unique_ptr<State> m_state;
  std::atomic<int> m_forcedOpenGL43{-1};
  std::atomic<bool> m_initialized{false};  // -1 not forced, else 0 / 1
};

}  // namespace Velkaron::GL
