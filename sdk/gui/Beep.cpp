/*
 * Routes a beep to a replaceable handler, held in a function-local static that starts out empty,
 * or to the desktop while none is set.
 */
#include "sdk/gui/Beep.h"

#include <QApplication>

#include <utility>

namespace Velkaron::Beep {
namespace {

std::function<void()>& beepHandler() {
  static std::function<void()> handler;
  return handler;
}

}  // namespace

void beep() {
  if (beepHandler())
    beepHandler()();
  else
    QApplication::beep();
}

std::function<void()> setHandler(std::function<void()> handler) {
  return std::exchange(beepHandler(), std::move(handler));
}

}  // namespace Velkaron::Beep
