#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Velkaron::Testing {

/// Saves a TorchScript module whose `forward` is the TorchScript source `forwardSource` (a
/// whole "def forward(self, x): ..." definition) to `path`, for tests that need a learned model
/// of known behaviour. The module is made by the program velkaron-write-torchscript (the test
/// environment names it in VELKARON_TORCHSCRIPT_WRITER): libtorch stays out of the test
/// executables, whose every suite would otherwise load it. Throws std::runtime_error when the
/// source does not compile or the file cannot be written.
void writeTorchScriptModule(const std::string& path, const std::string& forwardSource);

/// The members of the archive such a module is saved as, in their order: names below the
/// archive's folder ("code/__torch__.py", "data.pkl", ...) with their contents, for tests that
/// build archives of their own from a real module's parts.
std::vector<std::pair<std::string, std::string>> torchScriptMembers(const std::string& forwardSource);

}  // namespace Velkaron::Testing
