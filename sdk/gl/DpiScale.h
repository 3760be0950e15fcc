#pragma once

#include "sdk/gl/GlExport.h"

#include <optional>

namespace Velkaron::GL {

/// The scale factor of the screen (device pixels per logical pixel): 2 on high-density
/// displays, 1 on ordinary ones, without a GUI application and on the headless platform.
/// Screen-space marks (text sizes, tick spacing) are multiplied by it.
VELKARON_GL_EXPORT double dpiScale();

/// Replaces the screen's factor by `scale` (tests, screenshots of a given density); nullopt
/// follows the screen again. Scales that are not finite and positive are taken as 1.
VELKARON_GL_EXPORT void setDpiScale(std::optional<double> scale);

}  // namespace Velkaron::GL
