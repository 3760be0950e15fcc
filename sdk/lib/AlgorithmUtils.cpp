#include "sdk/lib/AlgorithmUtils.h"

namespace Velkaron::AlgorithmUtils {

std::string parseAlgorithmName(std::string_view menuPath) {
  const size_t separator = menuPath.rfind(';');
  if (separator == std::string_view::npos)
    return std::string(menuPath);
  return std::string(menuPath.substr(separator + 1));
}

}  // namespace Velkaron::AlgorithmUtils
