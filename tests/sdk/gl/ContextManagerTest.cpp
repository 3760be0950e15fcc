#include "sdk/core/Log.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/MemoryInfo.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/gl/Texture.h"
#include "tests/support/GlTestContext.h"
#include "tests/support/RunProcess.h"

#include <epoxy/egl.h>
#include <gmock/gmock.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

using namespace Velkaron;
using ::testing::HasSubstr;

namespace {

using ContextManagerTest = Testing::GlTestContext;

TEST_F(ContextManagerTest, OffersOpenGL45CoreWithRendererStrings) {
  GL::ContextManager& manager = GL::ContextManager::get();
  EXPECT_TRUE(manager.errorMessage().empty());
  EXPECT_GE(manager.glVersion(), 45);
  EXPECT_TRUE(manager.hasOpenGL43());
  EXPECT_THAT(manager.version(), HasSubstr("Core Profile"));
  EXPECT_FALSE(manager.renderer().empty());
  EXPECT_THAT(manager.platform(), ::testing::AnyOf("surfaceless", "device", "default"));
  GLint profile = 0;
  glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
  EXPECT_TRUE(profile & GL_CONTEXT_CORE_PROFILE_BIT);
}

// Paths for drivers below OpenGL 4.3 are tested by forcing the answer; the version and the
// contexts stay what they are.
TEST_F(ContextManagerTest, OpenGL43AnswerCanBeForcedAndReleased) {
  GL::ContextManager& manager = GL::ContextManager::get();
  manager.forceOpenGL43(false);
  EXPECT_FALSE(manager.hasOpenGL43());
  EXPECT_GE(manager.glVersion(), 45);
  manager.forceOpenGL43(true);
  EXPECT_TRUE(manager.hasOpenGL43());
  manager.forceOpenGL43(std::nullopt);
  EXPECT_EQ(manager.hasOpenGL43(), manager.glVersion() >= 43);
}

TEST_F(ContextManagerTest, ThreadsShareObjectsAndRunRestoresTheirState) {
  const uint8_t texels[5] = {10, 20, 30, 40, 50};
  GL::Texture texture(GL_TEXTURE_2D, GL_R8, 5, 1);
  texture.upload(GL_RED, GL_UNSIGNED_BYTE, texels, sizeof(texels));
  glFinish();  // another context reads it next

  bool currentBefore = true, currentInside = false, currentAfter = true;
  uint8_t seen[5] = {};
  std::thread worker([&] {
    currentBefore = GL::ContextManager::hasCurrentContext();
    GL::ContextManager::get().runWithOpenGL([&] {
      currentInside = GL::ContextManager::hasCurrentContext();
      texture.download(GL_RED, GL_UNSIGNED_BYTE, seen, sizeof(seen));
    });
    currentAfter = GL::ContextManager::hasCurrentContext();
  });
  worker.join();
  EXPECT_FALSE(currentBefore);
  EXPECT_TRUE(currentInside);
  EXPECT_FALSE(currentAfter) << "runWithOpenGL() leaves the thread as it found it";
  EXPECT_EQ(std::vector<uint8_t>(seen, seen + 5), std::vector<uint8_t>(texels, texels + 5));

  // Exceptions of the work pass through, and the caller's context stays current.
  EXPECT_THROW(GL::ContextManager::get().runWithOpenGL([] { throw std::logic_error("inside"); }), std::logic_error);
  EXPECT_TRUE(GL::ContextManager::hasCurrentContext());
}

// Work that leaves its results in OpenGL objects (scan conversion, the simulation) needs some
// context current afterwards: a thread without one gets its own, and one that has one (a view's)
// keeps it, since switching would leave the view drawing into the wrong context.
TEST_F(ContextManagerTest, EnsureCurrentContextKeepsACurrentOneOrMakesTheThreadsOwn) {
  bool currentBefore = true, ensured = false, currentAfter = false;
  std::thread bare([&] {
    currentBefore = GL::ContextManager::hasCurrentContext();
    ensured = GL::ContextManager::get().ensureCurrentContext("Test", "The check");
    currentAfter = GL::ContextManager::hasCurrentContext();
  });
  bare.join();
  EXPECT_FALSE(currentBefore);
  EXPECT_TRUE(ensured);
  EXPECT_TRUE(currentAfter) << "the context stays current for reading results back";

  // A context the manager did not make, current on another thread, must stay current there.
  const EGLDisplay display = eglGetCurrentDisplay();
  EGLContext foreign = EGL_NO_CONTEXT, currentAfterEnsure = EGL_NO_CONTEXT;
  bool madeCurrent = false;
  std::thread viewThread([&] {
    const EGLint wanted[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_NONE};
    const EGLint size[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    if (!eglBindAPI(EGL_OPENGL_API) || !eglChooseConfig(display, wanted, &config, 1, &count) || count < 1)
      return;
    foreign = eglCreateContext(display, config, EGL_NO_CONTEXT, nullptr);
    const EGLSurface surface = eglCreatePbufferSurface(display, config, size);
    madeCurrent = eglMakeCurrent(display, surface, surface, foreign);
    ensured = GL::ContextManager::get().ensureCurrentContext("Test", "The check");
    currentAfterEnsure = eglGetCurrentContext();
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroySurface(display, surface);
    eglDestroyContext(display, foreign);
  });
  viewThread.join();
  ASSERT_TRUE(madeCurrent) << "no pbuffer context of this test's own";
  EXPECT_TRUE(ensured);
  EXPECT_EQ(currentAfterEnsure, foreign);
}

TEST_F(ContextManagerTest, MemoryInfoReportsARealBudget) {
  const GL::MemoryInfo info = GL::memoryInfo();
  EXPECT_GT(info.totalBytes, 64ull << 20);
  EXPECT_GT(info.availableBytes, 0u);
  EXPECT_LE(info.availableBytes, info.totalBytes);
  if (info.source == GL::MemoryInfo::Source::System) {
    // Software rendering: the machine's memory, as the kernel reports it.
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    uint64_t kb = 0;
    meminfo >> key >> kb;
    ASSERT_EQ(key, "MemTotal:");
    EXPECT_LE(info.totalBytes, kb * 1024);
    EXPECT_GT(info.totalBytes, kb * 1024 / 64) << "a cgroup limit may lower it, not to nothing";
  }
}

// Without any EGL driver the manager must explain itself instead of failing hard. The check
// runs in a child process, because the manager decides once per process.
TEST(ContextManagerUnavailable, ExplainsWhyNoContextCanBeMade) {
  if (std::getenv("VELKARON_TEST_NO_EGL_CHILD")) {
    GL::ContextManager& manager = GL::ContextManager::get();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_THAT(manager.errorMessage(), HasSubstr("No OpenGL 4.5 context can be created"));
    EXPECT_FALSE(manager.ensureLocalContext());
    Log::Capture log;
    EXPECT_FALSE(manager.ensureCurrentContext("Test", "The check"));
    EXPECT_EQ(log.count(Log::Error, "Test", "The check needs an OpenGL context: No OpenGL 4.5 context"), 1u);
    EXPECT_THROW(manager.runWithOpenGL([] {}), std::runtime_error);
    EXPECT_EQ(manager.glVersion(), 0);
    EXPECT_FALSE(manager.hasOpenGL43());
    EXPECT_GT(GL::memoryInfo().totalBytes, 0u);
    std::printf("reason: %s\n", manager.errorMessage().c_str());
    return;
  }
  // The child is this test executable; the shell runProcess starts would be /proc/self there.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const Velkaron::Test::ProcessOutcome child = Velkaron::Test::runProcess(
      "VELKARON_TEST_NO_EGL_CHILD=1 __EGL_VENDOR_LIBRARY_FILENAMES=/nonexistent/vendor.json '" + self +
      "' --gtest_filter=ContextManagerUnavailable.* 2>&1");
  const std::string& output = child.out;
  EXPECT_EQ(child.exitCode, 0) << output;
  EXPECT_THAT(output, HasSubstr("reason: No OpenGL 4.5 context can be created")) << output;
}

}  // namespace
