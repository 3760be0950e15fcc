#pragma once

#include "sdk/gui/GuiExport.h"

#include <functional>

namespace Velkaron::Beep {

/// Sounds the desktop's bell (QApplication::beep), or calls the handler set with
/// setHandler() instead. GUI thread only.
VELKARON_GUI_EXPORT void beep();

/// Replaces what beep() does (an empty function restores the bell) and returns the previous
/// handler: for tests, and for hosts that signal differently.
VELKARON_GUI_EXPORT std::function<void()> setHandler(std::function<void()> handler);

}  // namespace Velkaron::Beep
