/*
 * Checks the text given for a setting against what a Properties block declares, and assembles such
 * declarations. A ParameterDeclaration copies type, range, choices and non-finite meanings out of
 * the block once; problemWith then converts the text to its stored form and tests type,
 * finiteness, choice and range in that order. declareKey, declareBlock and addDeclarations fill
 * the blocks that are read this way, and acceptedValues filters the values of a block against the
 * declarations of their owner.
 */
#include "sdk/core/ParameterDeclaration.h"

#include "sdk/core/AsciiText.h"
#include "sdk/core/NearestName.h"
#include "sdk/core/Configurable.h"
#include "sdk/core/Log.h"
#include "sdk/core/ParameterBase.h"
#include "sdk/core/Properties.h"
#include "sdk/core/NumberText.h"
#include "sdk/core/PropertyValue.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <cstdlib>

namespace Velkaron {

namespace {

// A missing attribute and one that is no number both give nothing, so an unreadable "min" or "max"
// leaves that side unbounded.
std::optional<double> numberAttribute(const Properties& block, const std::string& name, std::string_view key) {
  const auto text = block.paramAttribute(name, key);
  return text ? NumberText::parseDouble(*text) : std::nullopt;
}

std::vector<std::string> splitChoices(const std::string& values) {
  std::vector<std::string> choices;
  size_t start = 0;
  // Empty text gives no choices rather than one empty name. Empty entries inside a list are kept:
  // "a,,b" gives three.
  while (!values.empty()) {
    const size_t comma = values.find(',', start);
    // After the last comma, comma is npos and the count is far too large; substr cuts it at the
    // end of the text.
    choices.emplace_back(AsciiText::trimmed(std::string_view(values).substr(start, comma - start)));
    if (comma == std::string::npos)
      break;
    start = comma + 1;
  }
  return choices;
}

/// One key per choice from the "keys" attribute; the indices when it is absent or does not
/// give a whole number for every choice.
std::vector<long long> keysOf(const std::optional<std::string>& keys, size_t choiceCount) {
  std::vector<long long> result;
  if (keys)
    for (const std::string& text : splitChoices(*keys))
      if (const auto key = NumberText::parseInteger(text))
        result.push_back(*key);
  // Entries that are no whole number were skipped above, so "0,x,5" for three choices leaves two
  // keys and all three choices fall back to 0, 1, 2.
  if (result.size() == choiceCount)
    return result;
  result.clear();
  for (size_t i = 0; i < choiceCount; ++i)
    result.push_back(static_cast<long long>(i));
  return result;
}

}  // namespace

ParameterDeclaration::ParameterDeclaration(const Properties& block, const std::string& name)
  : m_name(name), m_type(block.paramType(name)), m_value(block.paramText(name).value_or("")),
    m_label(block.paramAttribute(name, "label").value_or("")), m_minimum(numberAttribute(block, name, "min")),
    m_maximum(numberAttribute(block, name, "max")), m_infinityMeans(block.paramAttribute(name, "inf")),
    m_nanMeans(block.paramAttribute(name, "nan")) {
  const auto kind = block.paramAttribute(name, "kind");
  if (kind && NumberText::parseInteger(*kind) == ParameterBase::KindEnumeration) {
    // Choices and keys are filled together and have the same length, which allowedValues and
    // storedForm rely on when they index m_keys by a choice's position. For other kinds both stay
    // empty.
    m_choices = splitChoices(block.paramAttribute(name, "values").value_or(""));
    m_keys = keysOf(block.paramAttribute(name, "keys"), m_choices.size());
  }
}

int ParameterDeclaration::choiceIndexOfKey(long long key) const {
  // When two choices share a key, the first one is found.
  const auto it = std::find(m_keys.begin(), m_keys.end(), key);
  return it == m_keys.end() ? -1 : static_cast<int>(it - m_keys.begin());
}

// Starts with a blank so that it can follow "a number" directly, and is empty without bounds.
std::string ParameterDeclaration::rangeText() const {
  if (m_minimum && m_maximum)
    return fmt::format(" from {:g} to {:g}", *m_minimum, *m_maximum);
  if (m_minimum)
    return fmt::format(" of at least {:g}", *m_minimum);
  if (m_maximum)
    return fmt::format(" of at most {:g}", *m_maximum);
  return {};
}

bool ParameterDeclaration::holdsRealNumbers() const {
  return m_type == "double" || m_type == "float" || m_type == "list" || m_type.rfind("vec", 0) == 0 ||
         m_type.rfind("mat", 0) == 0;
}

/// ", or inf (no limit)" and the like for the non-finite values the declaration gives a meaning.
std::string ParameterDeclaration::nonFiniteText() const {
  std::string text;
  if (m_infinityMeans)
    text += fmt::format(", or inf ({})", *m_infinityMeans);
  if (m_nanMeans)
    text += fmt::format(", or nan ({})", *m_nanMeans);
  return text;
}

std::string ParameterDeclaration::allowedValues() const {
  // A choice list takes precedence over the type tag, so an "int" with choices is described by its
  // entries.
  if (!m_choices.empty()) {
    std::vector<std::string> entries;
    for (size_t i = 0; i < m_choices.size(); ++i)
      entries.push_back(fmt::format("{} ({})", m_keys[i], m_choices[i]));
    return "one of " + fmt::format("{}", fmt::join(entries, ", "));
  }
  if (m_type == "bool")
    return "0 or 1";
  if (isInteger())
    return (m_type == "uint" && !m_minimum ? "a whole number of at least 0" : "a whole number" + rangeText());
  if (isNumber())
    return "a number" + rangeText() + (isInteger() ? std::string() : nonFiniteText());
  if (m_type.rfind("vec", 0) == 0)
    return fmt::format("{} numbers", std::atoi(m_type.c_str() + 3));
  if (m_type.rfind("mat", 0) == 0)
    return fmt::format("a {} matrix, row by row", m_type.substr(3));
  if (m_type == "list")
    return "numbers separated by blanks";
  return "text";
}

bool ParameterDeclaration::fitsType(const std::string& type, std::string_view text) {
  if (type.empty() || type == "string" || type == "stringlist")
    return true;
  if (type == "bool")
    return Detail::parseBool(text).has_value();
  if (type == "int")
    return NumberText::parseInteger(AsciiText::trimmed(text)).has_value();
  if (type == "uint")
    return NumberText::parseUnsigned(AsciiText::trimmed(text)).has_value();
  // "inf" and "nan" count as numbers here, since parseDouble reads them; nonFiniteProblem decides
  // whether they are allowed.
  const auto pieces = Detail::splitBlanks(text);
  for (auto piece : pieces)
    if (!NumberText::parseDouble(piece))
      return false;
  if (type == "double" || type == "float")
    return pieces.size() == 1;
  if (type.rfind("vec", 0) == 0)
    return pieces.size() == static_cast<size_t>(std::atoi(type.c_str() + 3));
  if (type.rfind("mat", 0) == 0) {
    // For "mat3x4" the x is at index 4: atoi reads 3 from index 3 and stops at the x, then reads 4
    // from index 5, so 12 numbers are needed.
    const size_t x = type.find('x');
    if (x == std::string::npos)
      return false;
    const size_t rows = static_cast<size_t>(std::atoi(type.c_str() + 3));
    const size_t columns = static_cast<size_t>(std::atoi(type.c_str() + x + 1));
    return pieces.size() == rows * columns;
  }
  // Any other tag, "list" among them, takes any count of numbers.
  return true;
}

std::string ParameterDeclaration::nonFiniteProblem(std::string_view text) const {
  if (!holdsRealNumbers())
    return {};
  for (const std::string_view piece : Detail::splitBlanks(text)) {
    const std::optional<double> value = NumberText::parseDouble(piece);
    // A float setting cannot hold what overflows a float: it would read as infinite.
    const bool overflows = m_type == "float" && value && std::isfinite(*value) &&
                           std::abs(*value) > static_cast<double>(std::numeric_limits<float>::max());
    // The two meanings are independent: "inf" does not admit NaN. It does admit either sign of
    // infinity and, for a float, a finite number too large for it such as 1e39.
    const bool refused = value && ((std::isnan(*value) && !m_nanMeans) ||
                                   ((std::isinf(*value) || overflows) && !m_infinityMeans));
    if (!refused)
      continue;
    // A declared meaning, or a range bounded on both sides, already says what is taken.
    if (m_infinityMeans || m_nanMeans || (m_minimum && m_maximum))
      return fmt::format("'{}' is not allowed for '{}': it takes {}", text, m_name, allowedValues());
    // "a number of at least 0" becomes "a finite number of at least 0".
    std::string allowed = allowedValues();
    // "3 numbers" becomes "3 finite numbers"; the matrix wording lacks the word and gets the
    // ending below instead.
    if (const size_t number = allowed.find("number"); number != std::string::npos)
      allowed.insert(number, "finite ");
    else
      allowed += " of finite numbers";
    return fmt::format("'{}' is not allowed for '{}': {} must be {}", text, m_name, m_name, allowed);
  }
  return {};
}

std::string ParameterDeclaration::problemWith(std::string_view text) const {
  // The checks below see the key instead of a choice's name, so a name passes the type test of an
  // "int"; messages still quote the text as given.
  const std::string stored = storedForm(text);
  // Written only for a value refused (settings are checked on every configure): a choice
  // mistyped by name is answered with the choice it most likely meant.
  const auto refusal = [&] {
    return fmt::format("'{}' is not allowed for '{}'{}: it takes {}", text, m_name,
                       NearestName::didYouMean(AsciiText::trimmed(text), m_choices), allowedValues());
  };
  // Must come before the other checks: nonFiniteProblem passes over pieces that do not parse, and
  // the range test would take unparsable text as 0.
  if (!fitsType(m_type, stored))
    return refusal();
  if (std::string problem = nonFiniteProblem(stored); !problem.empty())
    return problem;
  if (!m_choices.empty()) {
    const auto key = NumberText::parseInteger(AsciiText::trimmed(stored));
    if (!key || choiceIndexOfKey(*key) < 0)
      return refusal();
  }
  // Whole numbers are compared as doubles too, so beyond 2^53 they may be rounded before they meet
  // a bound.
  if (isNumber()) {
    const double value = NumberText::parseDouble(stored).value_or(0.0);
    // A NaN the declaration gives a meaning stands outside the range, as it means no number.
    const bool declaredNan = std::isnan(value) && m_nanMeans;
    // Bounds are inclusive: with a maximum of 999, 999 passes and 1000 is refused. The negated
    // comparisons also make a NaN without a meaning fail any bound.
    if (!declaredNan && ((m_minimum && !(value >= *m_minimum)) || (m_maximum && !(value <= *m_maximum))))
      return refusal();
  }
  return {};
}

std::string ParameterDeclaration::storedForm(std::string_view text) const {
  // With choices "Detect, Linear" and no keys, " linear " gives "1". Text that matches no name is
  // returned untrimmed, which is why callers trim it again.
  for (size_t i = 0; i < m_choices.size(); ++i)
    if (AsciiText::equalIgnoringCase(AsciiText::trimmed(text), m_choices[i]))
      return std::to_string(m_keys[i]);
  return std::string(text);
}

void declareKey(Properties& declarations, const std::string& name, const std::string& type,
                std::string_view attributeString) {
  declarations.setParamText(name, std::string(), type);
  declarations.setParamAttributes(name, parseAttributeString(attributeString));
}

Properties& declareBlock(Properties& declarations, const std::string& name, std::string_view attributeString) {
  Properties* block = declarations.subProperties(name);
  if (!block)
    block = declarations.addSubProperties(name);
  for (auto& [key, value] : parseAttributeString(attributeString))
    block->setAttribute(key, std::move(value));
  // The reference points into declarations and must not be used after they are gone.
  return *block;
}

void addDeclarations(Properties& declarations, const Properties& more) {
  // Existing entries win as a whole: a key present in both keeps its text, type and attributes,
  // and gains none of the attributes from more.
  for (const std::string& name : more.paramNames())
    if (!declarations.hasParam(name)) {
      declarations.setParamText(name, *more.paramText(name), more.paramType(name));
      declarations.setParamAttributes(name, more.paramAttributes(name));
    }
  for (const auto& [key, value] : more.attributes())
    if (!declarations.attribute(key))
      declarations.setAttribute(key, value);
  for (const auto& block : more.allSubProperties()) {
    // The lookup sees blocks added earlier in this loop, so a second block of the same name in
    // more is merged into the copy of the first.
    if (Properties* existing = declarations.subProperties(block->name()))
      addDeclarations(*existing, *block);
    else
      declarations.addSubProperties(std::make_unique<Properties>(*block));
  }
}

const Properties& acceptedValues(const Configurable& owner, const Properties& p, Properties& copy, ValueCheck check) {
  const Properties declarations = owner.declarations();
  std::vector<std::string> refused;
  // Only the parameters directly in p are checked; its sub-blocks pass through as they are, as do
  // names the owner does not declare.
  for (const std::string& name : p.paramNames()) {
    if (!declarations.hasParam(name))
      continue;
    const ParameterDeclaration declaration(declarations, name);
    // Range skips a parameter without bounds. One with a bound goes through the whole of
    // problemWith, so text of the wrong type is refused there as well.
    if (check == ValueCheck::Range && !declaration.minimum() && !declaration.maximum())
      continue;
    const std::string problem = declaration.problemWith(p.paramText(name).value_or(""));
    if (problem.empty())
      continue;
    Log::error("Configurable", problem);
    refused.push_back(name);
  }
  if (refused.empty())
    return p;
  // Copied only after a refusal; otherwise copy keeps what it held. The result refers to p or
  // copy, so both must outlive its use.
  copy = p;
  for (const std::string& name : refused)
    copy.removeParam(name);
  return copy;
}

}  // namespace Velkaron
