/*
 * Gives tests file access, environment lookups, error capture and matrix checks. An empty variable
 * counts as unset throughout, but the answers differ: buildPath throws, recordedFile returns an
 * empty string and devicesRequired returns false. missingDeviceOutcome and missingDeviceNote each
 * ask devicesRequired again, so they agree as long as the variable does not change.
 */
#include "tests/support/TestHelpers.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace Velkaron::Test {

void writeTextFile(const std::string& path, const std::string& text) {
  const auto parent = std::filesystem::path(path).parent_path();
  // A bare file name has an empty parent, and then there is no folder to create.
  if (!parent.empty())
    std::filesystem::create_directories(parent);
  std::ofstream(path, std::ios::binary) << text;
}

std::string readTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string buildPath(const char* variable) {
  const char* value = std::getenv(variable);
  if (!value || !*value)
    throw std::runtime_error(std::string(variable) + " is not set: run this test through ctest, which sets it");
  return value;
}

std::string recordedFile(const std::string& name) {
  const char* shared = std::getenv("VELKARON_SHARED_DATA");
  if (!shared || !*shared)
    return {};
  const std::filesystem::path file = std::filesystem::path(shared) / "plus" / name;
  // A missing file gives the same empty string as an unset variable, so callers need one check for
  // both.
  return std::filesystem::exists(file) ? file.string() : std::string();
}

bool devicesRequired() {
  const char* value = std::getenv(kRequireDevicesVariable);
  // Only the exact text "0" switches it off; "00" or "false" count as set.
  return value && *value && std::string(value) != "0";
}

::testing::TestPartResult::Type missingDeviceOutcome() {
  return devicesRequired() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

const char* missingDeviceNote() {
  return devicesRequired() ? "VELKARON_REQUIRE_DEVICES is set, so what this test needs must be present" : "";
}

// Catches std::runtime_error and types derived from it; any other exception, such as
// std::logic_error, passes through to the caller.
std::string runtimeErrorMessage(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

Eigen::Matrix4d translationMatrix(double x, double y, double z) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topRightCorner<3, 1>() = Eigen::Vector3d(x, y, z);
  return m;
}

::testing::AssertionResult matricesNear(const Eigen::Matrix4d& actual, const Eigen::Matrix4d& expected,
                                        double tolerance) {
  // The comparison is strict: a difference equal to the tolerance fails, and a tolerance of 0
  // fails even for equal matrices.
  if ((actual - expected).cwiseAbs().maxCoeff() < tolerance)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\nactual\n" << actual << "\nexpected\n" << expected;
}

}  // namespace Velkaron::Test
