#pragma once

#include "sdk/core/CoreExport.h"

#include <functional>
#include <string>
#include <vector>

class QObject;

namespace Velkaron::QtHelpers {

/// Runs `change` (which sets a value of `object`, a control) with the object's Qt signals
/// blocked, so that filling controls from data does not write the data back. The earlier
/// blocking state is restored afterwards, also when `change` throws.
VELKARON_CORE_EXPORT void setSilent(QObject* object, const std::function<void()>& change);

/// The regular, not hidden files directly in `folder` (no subfolders) whose names match one of the
/// wildcard `patterns` ("*.csv", "US-Acq_*.mhd"; no pattern: every file), as paths
/// `folder + "/" + name` (no second "/" after a folder that ends in one). Patterns match without regard to case, so "*.csv" finds
/// "Timestamps.CSV". The paths come sorted by file name, byte by byte, so that every machine
/// and file system lists a folder in the same order. A folder that does not exist or cannot
/// be read gives none.
VELKARON_CORE_EXPORT std::vector<std::string> filesInFolder(const std::string& folder,
                                                            const std::vector<std::string>& patterns = {});

}  // namespace Velkaron::QtHelpers
