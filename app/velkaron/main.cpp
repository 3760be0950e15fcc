#include "app/velkaron/Commands.h"
#include "app/velkaron/InfoCommand.h"
#include "app/velkaron/RunCommand.h"

#include "sdk/lib/PluginLoader.h"

#include <QCoreApplication>

#include <cstdio>
#include <exception>
#include <string>

// LeakSanitizer asks the program for its suppressions through this hook, which other builds
// never call. DCMTK's codec list keeps an entry per registered codec that its cleanup does not
// free once the plug-in that registered it is unloaded; nothing of ours holds it.
extern "C" const char* __lsan_default_suppressions() { return "leak:DcmCodecList::registerCodec\n"; }

namespace {

int usageError(const std::string& message) {
  std::fprintf(stderr, "velkaron: %s (see velkaron --help)\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace Velkaron;

  // Gives QSettings a home, which the plug-ins' settings migration reads.
  QCoreApplication::setOrganizationName("Velkaron");
  QCoreApplication::setApplicationName("Velkaron");
  QCoreApplication application(argc, argv);

  if (argc < 2)
    return usageError("missing command");
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(App::helpText().c_str(), stdout);
    return 0;
  }
  const App::Arguments arguments(argv + 2, argv + argc);
  if (command != "plugins" && command != "list" && command != "info" && command != "run")
    return usageError("unknown command '" + command + "'");

  try {
    PluginLoader loader;
    loader.loadFolder(PluginLoader::defaultPluginFolder());
    if (command == "plugins")
      return App::pluginsCommand(loader, arguments);
    if (command == "info")
      return App::infoCommand(arguments);
    if (command == "run")
      return App::runCommand(arguments);
    return App::listCommand(arguments);
  } catch (const App::UsageError& error) {
    return usageError(error.message);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "velkaron: %s\n", error.what());
    return 1;
  }
}
