// The `velkaron` launcher. It links neither Qt nor the SDK, so that `velkaron --help` is answered
// at once; every other command line goes to the commands library (CommandLine.cpp), loaded
// from the library folder next to the executable's folder.

#include "app/velkaron/HelpText.h"
#include "sdk/core/CommandLineHelp.h"
#include "sdk/core/ProgramOutput.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

// LeakSanitizer asks the program for its suppressions through this hook, which other builds
// never call. DCMTK's codec list keeps an entry per registered codec that its cleanup does not
// free once the plug-in that registered it is unloaded; nothing of ours holds it.
extern "C" const char* __lsan_default_suppressions() { return "leak:DcmCodecList::registerCodec\n"; }

namespace {

// "--help" or "-h" anywhere, or the command "help". After `run` it asks for the algorithm's
// keys (run ID --help), which the commands answer.
bool asksForHelp(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "help") == 0)
    return true;
  return Velkaron::CommandLineHelp::asked(argc, argv) && std::strcmp(argv[1], "run") != 0;
}

constexpr const char* kCommandsLibrary = "libVelkaronCommandLine.so";

// The commands library in the library folder beside the executable's folder, as a full path:
// dlopen applies the caller's run path only when it can tell the caller, which a sanitizer that
// wraps dlopen hides. Empty when the executable's own path cannot be read.
std::string commandsLibraryBesideExecutable() {
  char exe[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length <= 0)
    return {};
  std::string path(exe, static_cast<size_t>(length));
  for (int level = 0; level < 2; ++level) {  // drop the file name, then the bin folder
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
      return {};
    path.resize(slash);
  }
  return path + "/lib/" + kCommandsLibrary;
}

void* loadCommandsLibrary() {
  const std::string beside = commandsLibraryBesideExecutable();
  if (!beside.empty() && access(beside.c_str(), F_OK) == 0)
    return dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL);
  return dlopen(kCommandsLibrary, RTLD_NOW | RTLD_LOCAL);  // the run path, then the system's folders
}

}  // namespace

int main(int argc, char** argv) {
  if (asksForHelp(argc, argv))
    return Velkaron::CommandLineHelp::printUsage(Velkaron::App::helpText());
  // The SDK the commands library links comes along through its own run path.
  void* library = loadCommandsLibrary();
  if (!library) {
    std::fprintf(stderr, "velkaron: cannot load the commands: %s\n", dlerror());
    return 1;
  }
  using CommandLine = int (*)(int, char**);
  auto run = reinterpret_cast<CommandLine>(dlsym(library, "velkaronCommandLine"));
  if (!run) {
    std::fprintf(stderr, "velkaron: the commands library has no entry: %s\n", dlerror());
    return 1;
  }
  // The library stays loaded until the process ends: objects of the plug-ins it loads may be
  // destroyed at exit.
  return Velkaron::ProgramOutput::exitCode(run(argc, argv));
}
