#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Velkaron::Testing {

/// Zip archives made by hand for the tests of hostile model files: their members, directories
/// and end records written one by one, so that a test can make each of them lie.

/// One member of a hand-made zip archive; `inflated` is what the headers declare (the true
/// size unless a test changes it).
struct ZipMember {
  std::string name;
  std::string data;  // as stored: raw deflate data when `deflated`
  bool deflated = false;
  uint64_t inflated = 0;
  uint32_t crc = 0;
};

ZipMember stored(const std::string& name, const std::string& data);
ZipMember deflated(const std::string& name, const std::string& data);
/// A deflated member of `mebibytes` MiB of blanks that takes some 1 KiB per MiB.
ZipMember inflatingTo(const std::string& name, uint32_t mebibytes);

/// The local headers and data of `members`, and the central directory entry of each.
struct ZipParts {
  std::string data;
  std::vector<std::string> entries;
};
ZipParts zipParts(const std::vector<ZipMember>& members);
/// The end of central directory record of a directory of `count` entries and `size` bytes at
/// `offset` (each field saturated where it does not fit, as zip64 archives write it).
std::string endRecord(uint64_t count, uint64_t size, uint64_t offset);
/// The zip64 end record, written at `at`, of such a directory, and the locator that names it.
std::string zip64EndRecords(uint64_t count, uint64_t size, uint64_t offset, uint64_t at);
/// A plain zip archive of `members`.
std::string zipArchive(const std::vector<ZipMember>& members);

/// The forward of the real module the archives below are made from.
inline const std::string identityForward = "def forward(self, x):\n  return x\n";
/// The members of that module saved by libtorch (velkaron-write-torchscript) with its code
/// member replaced by `code` (the debug information of the code left out).
std::vector<ZipMember> moduleWithCode(const std::string& code);
/// That module's code as libtorch saved it.
std::string originalCode();
/// The original code with the body of forward returning `expression`.
std::string codeReturning(const std::string& expression);

/// Writes the TorchScript file "crashing.pt" into `folder`, whose code (a return of 100,000
/// unary minus signs) overflows the stack of libtorch's parser, and its configuration
/// "crashing.yaml" (with `tail` appended); returns the configuration's path.
std::string writeModelThatCrashesLibtorch(const std::string& folder, const std::string& tail = "");

}  // namespace Velkaron::Testing
