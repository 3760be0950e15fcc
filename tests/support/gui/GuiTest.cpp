#include "tests/support/gui/GuiTest.h"

#include <QApplication>
#include <QEvent>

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
