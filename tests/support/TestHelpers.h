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

/// The rigid transform that moves points by (x, y, z).
Eigen::Matrix4d translationMatrix(double x, double y, double z);

/// Success when no coefficient of the two 4x4 matrices differs by `tolerance` or more;
/// the failure prints both.
::testing::AssertionResult matricesNear(const Eigen::Matrix4d& actual, const Eigen::Matrix4d& expected,
                                        double tolerance = 1e-9);

}  // namespace Velkaron::Test
