/*
 * Decides whether a window can be opened by looking only at environment variables and the command
 * line; no connection to a display server is tried.
 */
#include "app/workstation/DisplayCheck.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Velkaron::App {

namespace {

bool displayVariableSet(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to an empty string counts as unset.
  return value && *value;
}

bool namesQtDisplayOption(const char* argument) {
  return std::strcmp(argument, "-platform") == 0 || std::strcmp(argument, "-display") == 0;
}

}  // namespace

bool checkDisplay(const char* program, int argc, char** argv) {
#if !defined(__linux__)
  return true;  // elsewhere Qt's default platform needs no display server
#endif
  if (displayVariableSet("DISPLAY") || displayVariableSet("WAYLAND_DISPLAY") || displayVariableSet("QT_QPA_PLATFORM"))
    return true;
  // Starts at 1 because argv[0] is the program's name. The option's name alone is enough; the
  // value after it is not looked at.
  for (int i = 1; i < argc; ++i)
    if (namesQtDisplayOption(argv[i]))
      return true;
  std::fprintf(stderr,
               "%s: no display to open a window on (DISPLAY and WAYLAND_DISPLAY are unset): start a virtual "
               "one with Xvfb (xvfb-run %s ...), or run without a screen with QT_QPA_PLATFORM=offscreen\n",
               program, program);
  return false;
}

}  // namespace Velkaron::App
