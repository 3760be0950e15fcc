#include "tests/support/gui/GuiTest.h"

#include "sdk/gui/QtLeakSuppressions.h"

#include <QApplication>
#include <QEvent>

// Qt and the libraries it loads keep some allocations until the process ends (see
// QtLeakSuppressions.h); LeakSanitizer (sanitizer builds) would report them at exit as leaks of
// ours. This is the sanitizer's hook for suppressions; other builds never call it.
extern "C" const char* __lsan_default_suppressions() { return Velkaron::Gui::kQtLeakSuppressions; }

namespace Velkaron::Testing {

void ensureQApplication() {
  if (QApplication::instance())
    return;
  // QApplication keeps references to argc and argv for its lifetime.
  static int argc = 1;
  static char name[] = "velkaron-test";
  static char* argv[] = {name, nullptr};
  // Never destroyed: it must outlive every widget a static may still hold at exit. It stays
  // reachable through QApplication::instance().
  new QApplication(argc, argv);
}

void GuiTest::TearDown() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace Velkaron::Testing
