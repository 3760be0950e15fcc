#pragma once

#include <Eigen/Core>
#include <gtest/gtest.h>

#include <functional>
#include <string>

// Small helpers several test folders need; one copy here instead of one per test file.
namespace Velkaron::Test {

/// Writes `text` to `path` as it is (binary), creating missing parent folders.
void writeTextFile(const std::string& path, const std::string& text);

/// The whole content of `path`, or an empty string when it cannot be read.
std::string readTextFile(const std::string& path);

/// The message of the std::runtime_error that `action` throws, or "(no error)".
std::string runtimeErrorMessage(const std::function<void()>& action);

/// The path CTest hands the test in the environment variable `variable` (the build's programs,
/// test plug-ins and resource folders). Paths travel at run time, not as compiled-in strings, so
/// test sources compile alike in every build folder and a clone elsewhere hits the compiler cache.
/// Throws std::runtime_error naming the variable when it is unset (test run outside CTest).
std::string buildPath(const char* variable);

/// The recorded file `name` of the shared samples (VELKARON_SHARED_DATA/plus, read-only), or an
/// empty string when they are not available; tests then skip with kNoRecordings.
std::string recordedFile(const std::string& name);
inline constexpr const char* kNoRecordings = "recorded files not available (VELKARON_SHARED_DATA/plus)";

/// The environment variable under which a missing GL context, OpenCL device, torch engine or
/// recorded sample fails a test instead of skipping it. CI sets it, so a green run means every
/// device path ran; on a developer's machine without one of them the test skips with its reason.
inline constexpr const char* kRequireDevicesVariable = "VELKARON_REQUIRE_DEVICES";

/// True when kRequireDevicesVariable is set to anything but "" or "0".
bool devicesRequired();

/// kSkip normally; kFatalFailure when devices are required.
::testing::TestPartResult::Type missingDeviceOutcome();

/// What a required but missing device adds to the test's message ("" when not required).
const char* missingDeviceNote();

}  // namespace Velkaron::Test

/// Ends the test (or its SetUp) because a device, engine or recorded file it needs is missing:
/// a skip, or a failure under VELKARON_REQUIRE_DEVICES. Streams its reason like GTEST_SKIP():
///   VELKARON_SKIP_WITHOUT_DEVICE() << "No OpenCL device: " << ClEnvironment::deviceDescription();
#define VELKARON_SKIP_WITHOUT_DEVICE()                                                                    \
  return ::testing::internal::AssertHelper(::Velkaron::Test::missingDeviceOutcome(), __FILE__, __LINE__, \
                                           ::Velkaron::Test::missingDeviceNote()) = ::testing::Message()

namespace Velkaron::Test {

/// The rigid transform that moves points by (x, y, z).
Eigen::Matrix4d translationMatrix(double x, double y, double z);

/// Success when no coefficient of the two 4x4 matrices differs by `tolerance` or more;
/// the failure prints both.
::testing::AssertionResult matricesNear(const Eigen::Matrix4d& actual, const Eigen::Matrix4d& expected,
                                        double tolerance = 1e-9);

}  // namespace Velkaron::Test
