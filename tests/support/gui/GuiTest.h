#pragma once

#include <gtest/gtest.h>

namespace Velkaron::Testing {

/// Makes sure the process has a QApplication (widgets need one); made on first call on the
/// calling thread (the test thread), kept until the process ends. Tests run with
/// QT_QPA_PLATFORM=offscreen (set by velkaron_test).
void ensureQApplication();

/// Fixture of tests that make widgets: the QApplication exists before the first test of the
/// suite, and widgets the test left for deferred deletion are deleted after each test.
class GuiTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ensureQApplication(); }
  void TearDown() override;
};

}  // namespace Velkaron::Testing
