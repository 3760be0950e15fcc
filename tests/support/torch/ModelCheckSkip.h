#pragma once

#include <gtest/gtest.h>

namespace Velkaron::Test {

/// Whether the model check (velkaron-model-check) can run in this build. Not in the sanitizer
/// build: the check limits its data memory (RLIMIT_DATA), which AddressSanitizer's shadow memory
/// alone exceeds, so the checking process cannot start; and what it checks runs inside libtorch,
/// which the sanitizers cannot follow (docs/developers.md, "Sanitizers"). The scan of a model
/// file before the check is our code and runs in every build.
#ifdef __SANITIZE_ADDRESS__
inline constexpr bool kModelCheckRuns = false;
#else
inline constexpr bool kModelCheckRuns = true;
#endif

/// Why a test or a case that needs the model check did not run.
inline constexpr const char* kModelCheckCannotRun =
    "the model check cannot run under AddressSanitizer: its data-memory limit is below the sanitizer's shadow "
    "memory, and libtorch is not instrumented";

}  // namespace Velkaron::Test

/// Ends a test that loads a model file through the model check where the check cannot run.
#define VELKARON_SKIP_WHERE_THE_MODEL_CHECK_CANNOT_RUN() \
  if (!::Velkaron::Test::kModelCheckRuns)              \
  GTEST_SKIP() << ::Velkaron::Test::kModelCheckCannotRun
