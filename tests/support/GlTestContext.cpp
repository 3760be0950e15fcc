/*
 * Brackets each drawing test with a context check before it and an error check after it.
 */
#include "tests/support/GlTestContext.h"

#include "sdk/gl/ContextManager.h"
#include "sdk/gl/ErrorCheck.h"
#include "tests/support/TestHelpers.h"

namespace Velkaron::Testing {

void GlTestContext::SetUp() {
  GL::ContextManager& manager = GL::ContextManager::get();
  if (!manager.isAvailable())
    VELKARON_SKIP_WITHOUT_DEVICE() << manager.errorMessage();
  ASSERT_TRUE(manager.ensureLocalContext()) << "the test thread's OpenGL context cannot be made current";
  glGetError();  // a test starts with no error pending
}

void GlTestContext::TearDown() {
  // GoogleTest calls TearDown even after SetUp skipped, when there may be no context to query.
  if (IsSkipped() || !GL::ContextManager::hasCurrentContext())
    return;
  EXPECT_NO_THROW(GL::throwOnGlError("the test")) << "a GL error was left pending";
}

}  // namespace Velkaron::Testing
