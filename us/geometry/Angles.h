#pragma once

namespace Velkaron::US {

// Frame geometries keep angles in degrees; trigonometry wants radians. The constant is
// written out so that every conversion in the plug-in rounds the same way.
inline constexpr double degreesToRadians(double degrees) { return degrees * 3.141592653589793 / 180.0; }
inline constexpr double radiansToDegrees(double radians) { return radians * 180.0 / 3.141592653589793; }

}  // namespace Velkaron::US
