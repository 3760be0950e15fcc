#pragma once

#include <string>
#include <vector>

namespace Velkaron {
class PluginLoader;
}

namespace Velkaron::App {

/// The command-line arguments after the command name.
using Arguments = std::vector<std::string>;

/// Thrown for a command line that cannot be run; main prints the message as one line.
struct UsageError {
  std::string message;
};

/// `velkaron plugins`: id, description and dependencies of each loaded plug-in.
int pluginsCommand(const PluginLoader& loader, const Arguments& arguments);
/// `velkaron list [--data FILE...]`: the registered algorithms, full id and menu path; with
/// --data only those whose compatibility test accepts the items of all the files together;
/// `list --keys ID` prints algorithmHelp of one algorithm.
int listCommand(const Arguments& arguments);

}  // namespace Velkaron::App
