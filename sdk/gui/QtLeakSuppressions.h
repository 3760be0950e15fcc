#pragma once

namespace Velkaron::Gui {

/// Allocations of Qt and the libraries it loads that LeakSanitizer reports at exit although
/// no code of ours holds them, in the form of its suppression list. A program built with the
/// sanitizer hands them over from its own `__lsan_default_suppressions` hook (the hook must
/// be defined in the executable):
/// - fontconfig keeps its configuration, which Qt's font database loads, until the process ends;
/// - Qt 5's offscreen platform never deletes the screen it creates, nor the screen's QObject
///   data, its guarded-pointer count and the list entries that name it. The frames Qt gives
///   the sanitizer stop one call deep, so these are matched by the Qt function that made them.
///   A leak of an object of ours is still reported: its own allocation comes from our code.
inline constexpr const char* kQtLeakSuppressions =
  "leak:libfontconfig.so\n"
  "leak:libqoffscreen.so\n"
  "leak:QScreen::QScreen\n"
  "leak:QPlatformScreen::QPlatformScreen\n"
  "leak:QWindowSystemInterface::handleScreenAdded\n"
  "leak:QtSharedPointer::ExternalRefCountData::getAndRef\n"
  "leak:QObject::QObject\n";

}  // namespace Velkaron::Gui
