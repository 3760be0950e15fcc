#include "sdk/gui/QtLeakSuppressions.h"

#include <gtest/gtest.h>
#include <link.h>

#include <cstring>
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

// LeakSanitizer's exit-time check stops every thread through a tracer, and that tracer crashes
// (signal 11, "LeakSanitizer has encountered a fatal error") in a process that ran libtorch's
// thread pools, failing a test that passed. A process that loaded libtorch therefore skips the
// leak check; AddressSanitizer's other checks stay on, and every other process keeps it.
namespace {
int isLibTorch(dl_phdr_info* info, size_t, void*) {
  return info->dlpi_name && std::strstr(info->dlpi_name, "/libtorch") ? 1 : 0;
}
}  // namespace

extern "C" int __lsan_is_turned_off() {
  return dl_iterate_phdr(isLibTorch, nullptr);
}

// The one main of every test executable (they all link VelkaronTestSupport).
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
