/*
 * Parses attribute strings into ordered pairs and keeps them on a parameter, with label and kind
 * in fields of their own. readItem advances a position shared with parseAttributeString;
 * setAttributes hands the resulting pairs to setAttribute, and writeAttributesTo gathers fields
 * and list again for a Properties block.
 */
#include "sdk/core/ParameterBase.h"

#include "sdk/core/AsciiText.h"
#include "sdk/core/Configurable.h"
#include "sdk/core/NumberText.h"
#include "sdk/core/PropertyValue.h"

namespace Velkaron {

namespace {

using AsciiText::isBlank;
using AsciiText::trimmed;

bool isQuote(char c) { return c == '\'' || c == '"'; }

/// Reads one key or value starting at `pos`, up to (not including) one of `stops` outside
/// quotes. A quote opens only at the start of the item, so apostrophes inside plain words
/// ("Don't") stay literal; quoted text is taken verbatim, and text after the closing quote
/// is appended trimmed.
std::string readItem(std::string_view text, size_t& pos, std::string_view stops) {
  while (pos < text.size() && isBlank(text[pos]))
    ++pos;
  std::string item;
  if (pos < text.size() && isQuote(text[pos])) {
    const char quote = text[pos++];
    size_t close = text.find(quote, pos);
    if (close == std::string_view::npos)
      close = text.size();
    item.assign(text.substr(pos, close - pos));
    // For an unclosed quote close is already the end of the text; without the limit pos would lie
    // past it and substr below would throw.
    pos = std::min(close + 1, text.size());
  }
  size_t end = pos;
  while (end < text.size() && stops.find(text[end]) == std::string_view::npos)
    ++end;
  item += trimmed(text.substr(pos, end - pos));
  pos = end;
  return item;
}

}  // namespace

AttributeList parseAttributeString(std::string_view text) {
  AttributeList pairs;
  size_t pos = 0;
  while (pos < text.size()) {
    // A key stops at a colon or comma, a value only at a comma, so "a: b:c" gives "a" the value
    // "b:c".
    std::string key = readItem(text, pos, ":,");
    std::string value;
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      value = readItem(text, pos, ",");
    }
    if (pos < text.size() && text[pos] == ',')
      ++pos;
    // Doubled commas give an empty pair, which is dropped; a key without a colon stays, with an
    // empty value.
    if (key.empty() && value.empty())
      continue;
    setAttributeValue(pairs, key, std::move(value));
  }
  return pairs;
}

ParameterBase::ParameterBase(std::string name, Configurable* owner) : m_name(std::move(name)), m_owner(owner) {
  // The derived part is not built yet, so registerParameter may keep the pointer but must not call
  // the pure virtual methods.
  if (m_owner)
    m_owner->registerParameter(this);
}

ParameterBase::~ParameterBase() {
  if (m_owner)
    m_owner->unregisterParameter(this);
}

void ParameterBase::setAttributes(std::string_view attributeString) {
  for (auto& [key, value] : parseAttributeString(attributeString))
    setAttribute(key, std::move(value));
}

void ParameterBase::setAttribute(const std::string& key, std::string value) {
  if (key == "label") {
    m_label = std::move(value);
    return;
  }
  if (key == "kind") {
    // Text that is no whole number leaves the kind unchanged.
    if (auto kind = NumberText::parseInteger(value))
      m_kind = static_cast<int>(*kind);
    return;
  }
  setAttributeValue(m_attributes, key, std::move(value));
}

std::optional<std::string> ParameterBase::attribute(std::string_view key) const {
  if (key == "label")
    return m_label;
  if (key == "kind")
    return std::to_string(m_kind);
  return findAttributeValue(m_attributes, key);
}

void ParameterBase::writeAttributesTo(Properties& p) const {
  if (!m_label.empty())
    p.setParamAttribute(m_name, "label", m_label);
  if (m_kind != KindDefault)
    p.setParamAttribute(m_name, "kind", std::to_string(m_kind));
  for (const auto& [key, value] : m_attributes)
    p.setParamAttribute(m_name, key, value);
}

}  // namespace Velkaron
