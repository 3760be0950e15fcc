/*
 * Builds the text by which a piece of GLSL enters a program: a define line, then the source from
 * the resource system with its placeholder replaced by the inclusion's name. Both names are
 * checked before the source is looked up, and each problem is thrown with the include's resource
 * name in the message.
 */
#include "sdk/gl/AbstractInclude.h"

#include "sdk/core/AsciiText.h"
#include "sdk/core/ResourceRepository.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace Velkaron::GL {

namespace {

// Accepts "mask2" and "_a", but not "2mask", "a-b" or an empty name.
bool isIdentifier(const std::string& name) {
  if (name.empty() || AsciiText::isDigit(name.front()))
    return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return AsciiText::isAlnum(c) || c == '_'; });
}

}  // namespace

AbstractInclude::AbstractInclude(std::string defineName, std::string includeName)
    : m_defineName(std::move(defineName)), m_includeName(std::move(includeName)) {}

AbstractInclude::~AbstractInclude() = default;

std::string AbstractInclude::includeCodeSubstitution(const std::string& code, const std::string& name) const {
  const std::string placeholder = namePlaceholder;
  std::string result;
  result.reserve(code.size());
  size_t from = 0;
  // The search goes on behind the placeholder in `code`, never in the inserted text, so a name
  // that itself contains the placeholder cannot cause a loop. With the name "mask",
  // "INCLUDE_NAMEOffset" becomes "maskOffset".
  for (size_t at = code.find(placeholder); at != std::string::npos; at = code.find(placeholder, from)) {
    result.append(code, from, at - from).append(name);
    from = at + placeholder.size();
  }
  return result.append(code, from, std::string::npos);
}

std::string AbstractInclude::definitionCode(const std::string& define, const std::string& name) const {
  // The name ends up inside identifiers; anything else would make the driver's error far
  // harder to read than this one.
  if (!isIdentifier(name))
    throw std::runtime_error(fmt::format("Include \"{}\": \"{}\" is not a valid inclusion name", m_includeName, name));
  if (!isIdentifier(define))
    throw std::runtime_error(fmt::format("Include \"{}\": \"{}\" is not a valid define name", m_includeName, define));
  const std::optional<std::string> source = Resource::queryText(m_includeName);
  if (!source)
    throw std::runtime_error(fmt::format("Include \"{}\" is not in the resource system", m_includeName));
  std::string code = "#define " + define + "\n" + includeCodeSubstitution(*source, name);
  // The code begins with the define line, so it is never empty and back() is valid. The closing
  // newline keeps a text joined behind it from running into the last line.
  if (code.back() != '\n')
    code += '\n';
  return code;
}

}  // namespace Velkaron::GL
