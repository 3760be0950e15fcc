#pragma once

#include "tests/support/FolderTest.h"
#include "tests/support/RunProcess.h"

#include <string>

namespace Velkaron::Test {

/// A fixture for tests of the build's command-line host: each test gets a folder of its own
/// (FolderTest) in which it writes files and runs `velkaron` with private settings.
class CommandFolderTest : public FolderTest {
protected:
  explicit CommandFolderTest(std::string prefix) : FolderTest(std::move(prefix)) {}

  ProcessOutcome run(const std::string& arguments) const { return runVelkaron(folder, arguments); }
};

}  // namespace Velkaron::Test
