/*
 * Builds the usage text of the command line as one string, made of adjacent literals that the
 * compiler joins. It includes nothing but its own header, and must stay that way for the launcher
 * to answer without the SDK. The commands named here are written by hand, so a change to the
 * command list in velkaronCommandLine has to be repeated in this text.
 */
#include "app/velkaron/HelpText.h"

namespace Velkaron::App {

// Each call returns a fresh string that ends with a newline, so a caller need not add one.
std::string helpText() {
  // No commas may stand between the pieces: the comma operator would make the function return the
  // last line alone. Each piece carries its own "\n", without which two lines run together.
  // Descriptions start after 26 characters, as in "  plugins" followed by 17 spaces, and
  // continuation lines are indented by the same 26.
  return "Usage: velkaron COMMAND [ARGUMENTS]\n"
         "\n"
         "Commands:\n"
         "  plugins                 id, description and dependencies of each loaded plug-in\n"
         "  list [--data FILE...]   the registered algorithms (full id and menu path); with --data\n"
         "                          only those that accept the data of the files\n"
         "  list --keys ID          the inputs and parameters of one algorithm (as run ID --help)\n"
         "  run ID [INPUT...] [--set KEY=VALUE ...] [--config FILE] [--in-place] [--quiet] -o OUTPUT\n"
         "                          run an algorithm on the inputs and save its output: --config\n"
         "                          applies a Properties XML file (relative file paths in it are\n"
         "                          taken from its folder), then each --set one parameter;\n"
         "                          --in-place saves the inputs as the algorithm changed them;\n"
         "                          an algorithm that exports its input to its location, or that\n"
         "                          hands out no data, needs no -o; --quiet keeps the algorithm's\n"
         "                          notes off the terminal. A run that logged an error, or wrote\n"
         "                          nothing where -o asked, exits with 1\n"
         "                          --modality [FILE=]NAME gives input volumes whose file states\n"
         "                          no modality (or those of FILE) the modality CT, MR, US, label,\n"
         "                          xray or none; --fail-implausible fails a registration that\n"
         "                          moved the data beyond its plausibility bound, and writes\n"
         "                          nothing; --seed N (0 to 2^64 - 1) seeds an algorithm that\n"
         "                          draws random numbers (the hybrid simulation's RF noise; else\n"
         "                          from the clock), so that the same inputs give the same output\n"
         "  run ID [INPUT...] --help\n"
         "                          the inputs the algorithm takes and its parameters: key, type,\n"
         "                          default, allowed values, description\n"
         "  info FILE               what a data file (.vkf, .mha, .mhd, .dcm) holds: image sets,\n"
         "                          frames, poses, tracking (with its registration), components,\n"
         "                          properties\n"
         "\n"
         "Options:\n"
         "  --help                  show this text\n"
         "\n"
         "Plug-ins are loaded from $VELKARON_PLUGIN_DIR, or else from ../plugins next to the\n"
         "executable.\n";
}

}  // namespace Velkaron::App
