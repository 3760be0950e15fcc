/*
 * A positive override wins over the application's device pixel ratio, and both pass the same
 * check, which turns unusable values into 1.
 */
#include "sdk/gl/DpiScale.h"

#include <QGuiApplication>

#include <atomic>
#include <cmath>

namespace Velkaron::GL {

namespace {

// 0: no override.
std::atomic<double> g_dpiScaleOverride{0.0};

double usableDpiScale(double scale) {
  return std::isfinite(scale) && scale > 0.0 ? scale : 1.0;
}

}  // namespace

double dpiScale() {
  const double forced = g_dpiScaleOverride.load();
  if (forced > 0.0)
    return forced;
  const auto* application = qobject_cast<const QGuiApplication*>(QCoreApplication::instance());
  return application ? usableDpiScale(application->devicePixelRatio()) : 1.0;
}

void setDpiScale(std::optional<double> scale) {
  // -2 is stored as 1, a real override; nullopt stores the 0 that dpiScale() skips.
  g_dpiScaleOverride.store(scale ? usableDpiScale(*scale) : 0.0);
}

}  // namespace Velkaron::GL
