#include "app/velkaron/HelpText.h"

namespace Velkaron::App {

std::string helpText() {
  return "Usage: velkaron COMMAND [ARGUMENTS]
"
         "
"
         "Commands:
"
         "  plugins                 id, description and dependencies of each loaded plug-in
"
         "  list [--data FILE...]   the registered algorithms (full id and menu path); with --data
"
         "                          only those that accept the data of the files
"
         "  list --keys ID          the inputs and parameters of one algorithm (as run ID --help)
"
         "  run ID [INPUT...] [--set KEY=VALUE ...] [--config FILE] [--in-place] [--quiet] -o OUTPUT
"
         "                          run an algorithm on the inputs and save its output: --config
"
         "                          applies a Properties XML file (relative file paths in it are
"
         "                          taken from its folder), then each --set one parameter;
"
         "                          --in-place saves the inputs as the algorithm changed them;
"
         "                          an algorithm that exports its input to its location, or that
"
         "                          hands out no data, needs no -o; --quiet keeps the algorithm's
"
         "                          notes off the terminal. A run that logged an error, or wrote
"
         "                          nothing where -o asked, exits with 1
"
         "  run ID [INPUT...] --help
"
         "                          the inputs the algorithm takes and its parameters: key, type,
"
         "                          default, allowed values, description
"
         "  info FILE               what a data file (.vkf, .mha, .mhd, .dcm) holds: image sets,
"
         "                          frames, tracking, components, properties
"
         "
"
         "Options:
"
         "  --help                  show this text
"
         "
"
         "Plug-ins are loaded from $VELKARON_PLUGIN_DIR, or else from ../plugins next to the
"
         "executable.
";
}

}  // namespace Velkaron::App
