#pragma once

#include <string>

namespace Velkaron::App {

/// The text of `velkaron --help`. Compiled into the launcher itself, which answers --help
/// without loading the SDK.
std::string helpText();

}  // namespace Velkaron::App
