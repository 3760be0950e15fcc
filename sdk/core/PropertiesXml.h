#pragma once

#include "sdk/core/Properties.h"

#include <memory>
#include <string>
#include <string_view>

namespace Velkaron {

/// Reads and writes Properties as XML text and files (the form is described in docs/sdk.md).
///
/// Every value, attribute and name comes back exactly as written, including empty strings,
/// leading and trailing blanks, line breaks and XML special characters. Errors throw
/// std::runtime_error naming the file (when there is one), the line and the problem.
class PropertiesXml {
public:
  /// Throws std::invalid_argument when a text holds a NUL character, which XML cannot carry.
  static std::string toXml(const Properties& properties);
  static std::unique_ptr<Properties> fromXml(std::string_view text);

  /// Writes a temporary file beside `path` and renames it over `path`, so a failed or
  /// interrupted save leaves the previous file intact.
  static void saveFile(const Properties& properties, const std::string& path);
  static std::unique_ptr<Properties> loadFile(const std::string& path);
};

}  // namespace Velkaron
