#pragma once

#include "sdk/core/CoreExport.h"

#include <string>

namespace Velkaron::ModuleLoader {

/// Loads the module `fileName` ("libVelkaronOpenCV.so") from the folder of the library that
/// holds `anchor` (an address of code in the caller's library), wherever the build or the
/// installation put both, and returns its entry `entryName` (a function with C linkage).
/// The module stays loaded for the rest of the process. Throws std::runtime_error naming the
/// module, its path and what is missing.
VELKARON_CORE_EXPORT void* entryBeside(const void* anchor, const std::string& fileName, const char* entryName);

}  // namespace Velkaron::ModuleLoader
