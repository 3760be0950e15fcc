#pragma once

#include "sdk/core/CoreExport.h"

#include <string>

namespace Velkaron::ModuleLoader {

/// The folder of the library (or program) that holds `anchor`, an address of its code; empty
/// when the system cannot say.
VELKARON_CORE_EXPORT std::string folderOf(const void* anchor);

/// Loads the module `fileName` ("libVelkaronOpenCV.so") from the folder of the library that
/// holds `anchor` (an address of code in the caller's library), wherever the build or the
/// installation put both, and returns its entry `entryName` (a function with C linkage).
/// The module stays loaded for the rest of the process. Throws std::runtime_error naming the
/// module, its path and what is missing.
VELKARON_CORE_EXPORT void* entryBeside(const void* anchor, const std::string& fileName, const char* entryName);

/// Opens the system library `soname` ("libfftw3.so.3") and returns its function `name`. The
/// library stays loaded for the rest of the process. Throws std::runtime_error naming the
/// library and what is missing. Linked directly, a library is mapped and relocated at the
/// start of every process, also of those that never call it; called through this, it is
/// opened where it is first used (VELKARON_LIBRARY_FUNCTION below).
VELKARON_CORE_EXPORT void* libraryFunction(const char* soname, const char* name);

}  // namespace Velkaron::ModuleLoader

/// The C function `name` of the system library `soname`, with its own signature, looked up the
/// first time the call site runs (a failed look-up throws, and is tried again on the next call):
/// VELKARON_LIBRARY_FUNCTION("libfftw3.so.3", fftw_execute)(plan). The function's declaration
/// (the library's header) must be in scope.
#define VELKARON_LIBRARY_FUNCTION(soname, name)                                                                    \
  ([] {                                                                                                           \
    static const auto function =                                                                                  \
      reinterpret_cast<decltype(&::name)>(::Velkaron::ModuleLoader::libraryFunction(soname, #name));              \
    return function;                                                                                              \
  }())
