#pragma once

#include <string>
#include <string_view>

namespace Velkaron::AlgorithmUtils {

/// The display name of a menu path: its last ';'-separated component
/// ("IO;Ultrasound;Freehand Ultrasound File" -> "Freehand Ultrasound File").
std::string parseAlgorithmName(std::string_view menuPath);

}  // namespace Velkaron::AlgorithmUtils
