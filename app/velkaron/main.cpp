// The `velkaron` launcher. It links neither Qt nor the SDK, so that `velkaron --help` is answered
// at once; every other command line goes to the commands library (CommandLine.cpp), loaded
// from the library folder next to the executable's folder.

#include "app/velkaron/HelpText.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

// LeakSanitizer asks the program for its suppressions through this hook, which other builds
// never call. DCMTK's codec list keeps an entry per registered codec that its cleanup does not
// free once the plug-in that registered it is unloaded; nothing of ours holds it.
extern "C" const char* __lsan_default_suppressions() { return "leak:DcmCodecList::registerCodec\n"; }

namespace {

bool asksForHelp(int argc, char** argv) {
  return argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
                       std::strcmp(argv[1], "help") == 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (asksForHelp(argc, argv)) {
    std::fputs(Velkaron::App::helpText().c_str(), stdout);
    return 0;
  }
  // Found through the executable's run path ($ORIGIN/../lib); the SDK it links comes along.
  void* library = dlopen("libVelkaronCommandLine.so", RTLD_NOW | RTLD_LOCAL);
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
  return run(argc, argv);
}
