#include "app/velkaron/Commands.h"
#include "app/velkaron/InfoCommand.h"
#include "app/velkaron/RunCommand.h"

#include "sdk/core/write/InterruptCleanup.h"
#include "sdk/core/NearestName.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/PluginLoader.h"
#include "sdk/seg/SegAlgorithmFactory.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

int usageError(const std::string& message) {
  std::fprintf(stderr, "velkaron: %s (see velkaron --help)\n", message.c_str());
  return 2;
}

}  // namespace

// The commands of `velkaron`; the launcher (main.cpp) loads this library and calls it for every
// command line except --help.
extern "C" __attribute__((visibility("default"))) int velkaronCommandLine(int argc, char** argv) {
  using namespace Velkaron;

  // Gives QSettings a home, which the plug-ins' settings migration reads.
  QCoreApplication::setOrganizationName("Velkaron");
  QCoreApplication::setApplicationName("Velkaron");
  QCoreApplication application(argc, argv);

  if (argc < 2)
    return usageError("missing command");
  const std::string command = argv[1];
  const App::Arguments arguments(argv + 2, argv + argc);
  const std::vector<std::string> commands = {"plugins", "list", "info", "run"};
  if (std::find(commands.begin(), commands.end(), command) == commands.end())
    return usageError("unknown command '" + command + "'" + NearestName::didYouMean(command, commands));

  // A run ended by Ctrl-C or a kill says so in its last line, also before it writes anything.
  if (command == "run")
    InterruptCleanup::install();
  try {
    // The host's own segmentation algorithms, which plug-ins reach by id ("Seg.SkinSegmentation").
    static int hostFactories = 0;
    FactoryRegistry::instance().addAlgorithmFactory(std::make_unique<SegAlgorithmFactory>(), &hostFactories);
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
