#include "sdk/lib/FFmpegLibraries.h"

#include <dlfcn.h>

#include <array>
#include <mutex>
#include <stdexcept>
#include <string>

namespace Velkaron::FFmpegHelper {

namespace {

#define VELKARON_STRINGIFY_VALUE(x) #x
#define VELKARON_SONAME(name, major) "lib" name ".so." VELKARON_STRINGIFY_VALUE(major)

// The sonames of the versions the SDK was built against: another major version has another
// interface.
constexpr std::array<const char*, 4> kLibraries = {
    VELKARON_SONAME("avutil", LIBAVUTIL_VERSION_MAJOR), VELKARON_SONAME("swscale", LIBSWSCALE_VERSION_MAJOR),
    VELKARON_SONAME("avcodec", LIBAVCODEC_VERSION_MAJOR), VELKARON_SONAME("avformat", LIBAVFORMAT_VERSION_MAJOR)};

FFmpegFunctions load() {
  std::array<void*, kLibraries.size()> handles{};
  for (size_t i = 0; i < kLibraries.size(); ++i) {
    // Loaded once for the rest of the process: decoders register nothing that survives an
    // unload, and video files are opened again and again.
    handles[i] = dlopen(kLibraries[i], RTLD_NOW | RTLD_LOCAL);
    if (!handles[i])
      throw std::runtime_error(std::string("cannot load the video library ") + kLibraries[i] + ": " + dlerror());
  }
  const auto find = [&handles](const char* name) {
    for (void* handle : handles)
      if (void* symbol = dlsym(handle, name))
        return symbol;
    throw std::runtime_error(std::string("the video libraries lack the function ") + name);
  };
  FFmpegFunctions functions;
#define VELKARON_FFMPEG_RESOLVE(name) functions.name = reinterpret_cast<decltype(&::name)>(find(#name));
  VELKARON_FFMPEG_FUNCTIONS(VELKARON_FFMPEG_RESOLVE)
#undef VELKARON_FFMPEG_RESOLVE
  return functions;
}

}  // namespace

const FFmpegFunctions& ffmpeg() {
  static std::mutex mutex;
  static FFmpegFunctions functions;
  static bool loaded = false;
  std::lock_guard lock(mutex);
  if (!loaded) {
    functions = load();
    loaded = true;
  }
  return functions;
}

}  // namespace Velkaron::FFmpegHelper
