/*
 * Keeps a block's parameters in an ordered vector with a name-to-position index beside it, and its
 * sub-blocks as owned pointers in a second vector. Parameter lookups go through findParam: its
 * const overload also reports the name to PropertiesReadRecord, the one the setters use does not.
 * The index must match the vector after every change, so setParamText appends to both, removeParam
 * rebuilds the index and clear empties both. Source lines travel with copies but take no part in
 * equality.
 */
#include "sdk/core/Properties.h"

#include "sdk/core/KeysGivenOnce.h"
#include "sdk/core/PropertiesReadRecord.h"

#include <algorithm>
#include <stdexcept>

namespace Velkaron {

void setAttributeValue(AttributeList& list, const std::string& key, std::string value) {
  for (auto& [k, v] : list)
    if (k == key) {
      v = std::move(value);
      return;
    }
  list.emplace_back(key, std::move(value));
}

std::optional<std::string> findAttributeValue(const AttributeList& list, std::string_view key) {
  for (const auto& [k, v] : list)
    if (k == key)
      return v;
  return std::nullopt;
}

Properties::Properties(std::string name) : m_name(std::move(name)) {}

// Sub-blocks are held by unique_ptr, so each is cloned recursively; the copy's children have
// addresses of their own, and pointers obtained from the source's tree never refer to them.
Properties::Properties(const Properties& other)
  : m_name(other.m_name), m_params(other.m_params), m_paramIndex(other.m_paramIndex), m_attributes(other.m_attributes),
    m_sourceLine(other.m_sourceLine) {
  m_subs.reserve(other.m_subs.size());
  for (const auto& sub : other.m_subs)
    m_subs.push_back(std::make_unique<Properties>(*sub));
}

Properties& Properties::operator=(const Properties& other) {
  if (this != &other) {
    // The full copy is made before anything here changes: a throw while copying leaves this block
    // as it was, and `other` may be one of this block's own sub-blocks, which the move then
    // destroys.
    Properties copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Properties::Properties(Properties&&) noexcept = default;
Properties& Properties::operator=(Properties&&) noexcept = default;
Properties::~Properties() = default;

// -- parameters ------------------------------------------------------------------------------

bool Properties::hasParam(std::string_view name) const { return findParam(name) != nullptr; }

void Properties::removeParam(std::string_view name) {
  const auto it = m_paramIndex.find(name);
  if (it == m_paramIndex.end())
    return;
  // Erasing shifts every later parameter down by one: with a, b, c at 0, 1, 2, removing b puts c
  // at 1 while the index still says 2, until the rebuild.
  m_params.erase(m_params.begin() + static_cast<std::ptrdiff_t>(it->second));
  rebuildParamIndex();
}

void Properties::rebuildParamIndex() {
  m_paramIndex.clear();
  for (size_t i = 0; i < m_params.size(); ++i)
    m_paramIndex.emplace(m_params[i].name, i);
}

std::vector<std::string> Properties::paramNames() const {
  std::vector<std::string> names;
  names.reserve(m_params.size());
  for (const Param& p : m_params)
    names.push_back(p.name);
  return names;
}

std::optional<std::string> Properties::paramText(std::string_view name) const {
  const Param* p = findParam(name);
  return p ? std::optional<std::string>(p->text) : std::nullopt;
}

std::string Properties::paramType(std::string_view name) const {
  const Param* p = findParam(name);
  return p ? p->type : std::string();
}

void Properties::setParamText(const std::string& name, std::string text, std::string type) {
  if (Param* p = findParam(name)) {
    p->text = std::move(text);
    // An empty type leaves the old tag: text set without a type on a parameter tagged "int" keeps
    // "int". Its attributes and source line stay too.
    if (!type.empty())
      p->type = std::move(type);
    return;
  }
  // The size before push_back is the position the new parameter gets, so the index entry has to be
  // made first.
  m_paramIndex.emplace(name, m_params.size());
  m_params.push_back(Param{name, std::move(text), std::move(type), {}});
}

int Properties::paramSourceLine(std::string_view name) const {
  const Param* p = findParam(name);
  return p ? p->sourceLine : 0;
}

void Properties::setParamSourceLine(std::string_view name, int line) {
  existingParam("setParamSourceLine", name).sourceLine = line;
}

// Serves the setters that must not create a parameter; `operation` only names the calling method
// in the message. The reference points into m_params, so adding or removing a parameter can
// invalidate it.
Properties::Param& Properties::existingParam(const char* operation, std::string_view name) {
  Param* p = findParam(name);
  if (!p)
    throw std::logic_error(std::string("Properties::") + operation + ": block '" + m_name + "' has no parameter '" +
                           std::string(name) + "'");
  return *p;
}

void Properties::setParamAttribute(std::string_view name, const std::string& key, std::string value) {
  setAttributeValue(existingParam("setParamAttribute", name).attributes, key, std::move(value));
}

void Properties::setParamAttributes(std::string_view name, AttributeList attributes) {
  existingParam("setParamAttributes", name).attributes = std::move(attributes);
}

std::optional<std::string> Properties::paramAttribute(std::string_view name, std::string_view key) const {
  const Param* p = findParam(name);
  return p ? findAttributeValue(p->attributes, key) : std::nullopt;
}

AttributeList Properties::paramAttributes(std::string_view name) const {
  const Param* p = findParam(name);
  return p ? p->attributes : AttributeList();
}

// -- block attributes ------------------------------------------------------------------------

void Properties::setAttribute(const std::string& key, std::string value) { setAttributeValue(m_attributes, key, std::move(value)); }

std::optional<std::string> Properties::attribute(std::string_view key) const { return findAttributeValue(m_attributes, key); }

// A list handed over whole through setAttributes may hold a key twice, so every match goes;
// removing just the first would let attribute() find the next one.
void Properties::removeAttribute(std::string_view key) {
  m_attributes.erase(
    std::remove_if(m_attributes.begin(), m_attributes.end(), [&](const auto& pair) { return pair.first == key; }),
    m_attributes.end());
}

// -- sub-blocks ------------------------------------------------------------------------------

Properties* Properties::addSubProperties(std::string name) {
  return addSubProperties(std::make_unique<Properties>(std::move(name)));
}

Properties* Properties::addSubProperties(std::unique_ptr<Properties> block) {
  if (!block)
    return nullptr;
  m_subs.push_back(std::move(block));
  // The block lives on the heap, so this pointer stays valid when m_subs grows, until the block is
  // removed or its parent is cleared or destroyed.
  return m_subs.back().get();
}

Properties* Properties::subProperties(std::string_view name) const {
  PropertiesReadRecord::noteLookup(*this, name, true);
  Properties* found = nullptr;
  for (const auto& sub : m_subs) {
    if (sub->name() != name)
      continue;
    if (!found) {
      found = sub.get();
    } else if (found->sourceLine() > 0 && sub->sourceLine() > 0) {
      // Pasted twice, or two versions of one setting: neither the first nor the last is
      // known to be the one meant.
      refuseKeyGivenTwice("block '" + std::string(name) + "' in block '" + m_name + "'", {"", found->sourceLine()},
                          {"", sub->sourceLine()});
    }
  }
  return found;
}

std::vector<Properties*> Properties::subPropertiesAll(std::string_view name) const {
  PropertiesReadRecord::noteLookup(*this, name, true);
  std::vector<Properties*> found;
  for (const auto& sub : m_subs)
    if (sub->name() == name)
      found.push_back(sub.get());
  return found;
}

bool Properties::removeSubProperties(const Properties* block) { return takeSubProperties(block) != nullptr; }

std::unique_ptr<Properties> Properties::takeSubProperties(const Properties* block) {
  auto it = std::find_if(m_subs.begin(), m_subs.end(), [&](const auto& sub) { return sub.get() == block; });
  if (it == m_subs.end())
    return nullptr;
  // Ownership leaves the vector before the erase, which then destroys only an empty pointer.
  std::unique_ptr<Properties> taken = std::move(*it);
  m_subs.erase(it);
  return taken;
}

// Name and source line survive. The index is emptied with the parameters, since a leftover
// position would lead findParam past the end of m_params.
void Properties::clear() {
  m_params.clear();
  m_paramIndex.clear();
  m_attributes.clear();
  m_subs.clear();
}

// The type tag is a hint for readers and editors, not part of the value: a block read from a
// hand-written file without tags equals the block that wrote the same values.
bool Properties::operator==(const Properties& other) const {
  if (m_name != other.m_name || m_attributes != other.m_attributes || m_params.size() != other.m_params.size() ||
      m_subs.size() != other.m_subs.size())
    return false;
  for (size_t i = 0; i < m_params.size(); ++i) {
    const Param& a = m_params[i];
    const Param& b = other.m_params[i];
    if (a.name != b.name || a.text != b.text || a.attributes != b.attributes)
      return false;
  }
  for (size_t i = 0; i < m_subs.size(); ++i)
    if (!(*m_subs[i] == *other.m_subs[i]))
      return false;
  return true;
}

// -- lookup ----------------------------------------------------------------------------------

const std::string* Properties::findParamText(std::string_view name) const {
  const Param* p = findParam(name);
  return p ? &p->text : nullptr;
}

// Records no lookup, so setting a parameter does not count as reading it. The pointer can go stale
// once m_params grows or shrinks.
Properties::Param* Properties::findParam(std::string_view name) {
  const auto it = m_paramIndex.find(name);
  return it == m_paramIndex.end() ? nullptr : &m_params[it->second];
}

const Properties::Param* Properties::findParam(std::string_view name) const {
  PropertiesReadRecord::noteLookup(*this, name, false);
  const auto it = m_paramIndex.find(name);
  return it == m_paramIndex.end() ? nullptr : &m_params[it->second];
}

}  // namespace Velkaron
