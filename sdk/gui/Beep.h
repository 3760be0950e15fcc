#pragma once

#include <functional>

namespace Velkaron::Beep {

/// Sounds the desktop's bell (QApplication::beep), or calls the handler set with
/// setHandler() instead. GUI thread only.
void beep();

/// Replaces what beep() does (an empty function restores the bell) and returns the previous
/// handler: for tests, and for hosts that signal differently.
std::function<void()> setHandler(std::function<void()> handler);

}  // namespace Velkaron::Beep
