#pragma once

#include "sdk/core/CoreExport.h"
#include "sdk/core/Properties.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace Velkaron {

class AtomicFileSet;

/// Reads and writes Properties as XML text and files (the form is described in docs/sdk.md).
///
/// Every value, attribute and name comes back exactly as written, including empty strings,
/// leading and trailing blanks, line breaks and XML special characters. Errors throw
/// std::runtime_error naming the file (when there is one), the line and the problem.
class VELKARON_CORE_EXPORT PropertiesXml {
public:
  /// loadFile reads files up to this size (64 MiB): configuration and settings files are far
  /// smaller, and a larger one is refused rather than read into memory.
  static constexpr uint64_t kMaxFileBytes = uint64_t(64) << 20;

  /// Throws std::invalid_argument when a text holds a NUL or a control character other than
  /// tab, line feed and carriage return, which XML cannot carry (not even as a character
  /// reference, which the reader refuses).
  static std::string toXml(const Properties& properties);
  static std::unique_ptr<Properties> fromXml(std::string_view text);

  /// Writes a temporary file beside `path` and renames it over `path`, so a failed or
  /// interrupted save leaves the previous file intact.
  static void saveFile(const Properties& properties, const std::string& path);
  /// Writes the file into `files`: it replaces `path` when the set commits, together with the
  /// other files of a result.
  static void saveFile(const Properties& properties, AtomicFileSet& files, const std::string& path);
  /// Throws std::runtime_error naming the file when it is no regular file (a folder, FIFO or
  /// device is refused before it is opened), is larger than kMaxFileBytes or is malformed.
  static std::unique_ptr<Properties> loadFile(const std::string& path);
};

}  // namespace Velkaron
