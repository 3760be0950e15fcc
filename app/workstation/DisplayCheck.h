#pragma once

namespace Velkaron::App {

/// Whether the windowed hosts can start: on Linux Qt's default platform needs an X or Wayland
/// server, and without one QApplication aborts the process with a message about platform
/// plug-ins. A display counts as there when DISPLAY or WAYLAND_DISPLAY is set, when
/// QT_QPA_PLATFORM chooses a platform (offscreen needs no server), or when the command line
/// gives Qt's own -platform or -display option. When there is none, one line on standard error
/// says how to get one (a virtual X server, or the offscreen platform) and false is returned;
/// call it before the QApplication is made.
bool checkDisplay(const char* program, int argc, char** argv);

}  // namespace Velkaron::App
