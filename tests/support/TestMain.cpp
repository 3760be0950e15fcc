#include "sdk/gui/QtLeakSuppressions.h"

#include <gtest/gtest.h>

#include <string>

// Third-party libraries keep some allocations until the process ends, which LeakSanitizer
// (sanitizer builds) would report at exit as leaks of ours: Qt and what it loads (see
// QtLeakSuppressions.h), and DCMTK's codec list, whose entries stay after the codecs are
// cleaned up. This is the sanitizer's hook for suppressions; other builds never call it.
extern "C" const char* __lsan_default_suppressions() {
  static const std::string suppressions =
      std::string(Velkaron::Gui::kQtLeakSuppressions) + "leak:DcmCodecList::registerCodec\n";
  return suppressions.c_str();
}

// The one main of every test executable (they all link VelkaronTestSupport).
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
