/*
 * Checks that looking up modules and library functions at run time fails with a message that names
 * what was missing. Each failing lookup has to throw std::runtime_error, whose text is then
 * searched for the file and the entry. One successful call shows that the function found can be
 * used directly.
 */
#include "sdk/core/ModuleLoader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace Velkaron {
namespace {

// Not called; its address alone tells the loader which binary is asking, and so in which folder to
// look.
void moduleLoaderAnchor() {}

TEST(ModuleLoader, AMissingModuleOrEntryIsReportedWithItsPath) {
  try {
    // The slash expected before the file name below shows that a path was built from that folder
    // and not just the bare name tried.
    ModuleLoader::entryBeside(reinterpret_cast<const void*>(&moduleLoaderAnchor), "libNoSuchVelkaronModule.so", "entry");
    FAIL() << "a missing module loads";
  } catch (const std::runtime_error& error) {
    const std::string text = error.what();
    EXPECT_NE(text.find("cannot load the module"), std::string::npos) << text;
    EXPECT_NE(text.find("/libNoSuchVelkaronModule.so"), std::string::npos) << "the folder of the caller: " << text;
  }
  // libc is found by its name; it has no such entry.
  try {
    ModuleLoader::entryBeside(nullptr, "libc.so.6", "velkaronNoSuchEntry");
    FAIL() << "a missing entry is found";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("has no entry velkaronNoSuchEntry"), std::string::npos) << error.what();
  }
}

TEST(ModuleLoader, ALibraryFunctionIsLookedUpByItsNameWhereItIsFirstCalled) {
  // The sides 3 and 4 give exactly 5, so the result can be compared without a tolerance.
  EXPECT_EQ(VELKARON_LIBRARY_FUNCTION("libm.so.6", hypot)(3.0, 4.0), 5.0);
  const auto expectFailure = [](const char* library, const char* function, const std::string& expected) {
    try {
      ModuleLoader::libraryFunction(library, function);
      ADD_FAILURE() << library << " " << function << " is found";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(expected), std::string::npos) << error.what();
    }
  };
  expectFailure("libNoSuchVelkaronLibrary.so.1", "hypot", "cannot load the library libNoSuchVelkaronLibrary.so.1");
  expectFailure("libm.so.6", "velkaronNoSuchFunction", "libm.so.6 has no function velkaronNoSuchFunction");
}

}  // namespace
}  // namespace Velkaron
