#pragma once

#include "sdk/core/CoreExport.h"
#include "sdk/core/PropertyValue.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Velkaron {

/// Ordered list of key/value pairs.
using AttributeList = std::vector<std::pair<std::string, std::string>>;

/// Sets the value of `key`: in place when the list has it, appended otherwise.
VELKARON_CORE_EXPORT void setAttributeValue(AttributeList& list, const std::string& key, std::string value);
/// The value of `key`, or none.
VELKARON_CORE_EXPORT std::optional<std::string> findAttributeValue(const AttributeList& list, std::string_view key);

/// A named block of typed parameters, block attributes and ordered sub-blocks.
///
/// Parameters keep the order in which they were first set; setting an existing name
/// replaces its value in place. Values are held in their text form (see PropertyValue.h),
/// which round-trips every double exactly. Sub-blocks may share a name ("Calibration"
/// once per probe); subPropertiesAll reads them all, subProperties the one.
///
/// A block read from a file (PropertiesXml) knows the line of each of its entries, so that a
/// reader can name where an entry it refuses stands.
class VELKARON_CORE_EXPORT Properties {
public:
  explicit Properties(std::string name = {});
  Properties(const Properties& other);
  Properties& operator=(const Properties& other);
  Properties(Properties&&) noexcept;
  Properties& operator=(Properties&&) noexcept;
  ~Properties();

  const std::string& name() const { return m_name; }
  void setName(std::string name) { m_name = std::move(name); }

  // -- parameters --------------------------------------------------------------------------
  template <typename T>
  void setParam(const std::string& name, const T& value) {
    setParamText(name, PropertyValue<T>::toText(value), PropertyValue<T>::typeName());
  }
  /// Reads a parameter; false (and `value` unchanged) when it is missing or does not convert.
  template <typename T>
  bool getParam(const std::string& name, T& value) const {
    const std::string* text = findParamText(name);
    if (!text)
      return false;
    std::optional<T> parsed = PropertyValue<T>::fromText(*text);
    if (!parsed)
      return false;
    value = std::move(*parsed);
    return true;
  }
  template <typename T>
  T param(const std::string& name, T fallback = T()) const {
    getParam(name, fallback);
    return fallback;
  }

  bool hasParam(std::string_view name) const;
  void removeParam(std::string_view name);
  std::vector<std::string> paramNames() const;
  size_t paramCount() const { return m_params.size(); }
  /// Text form of a parameter, or nullopt when missing.
  std::optional<std::string> paramText(std::string_view name) const;
  /// Type tag written by setParam ("bool", "int", "double", "string", "vec3", ...); empty when unknown.
  std::string paramType(std::string_view name) const;
  void setParamText(const std::string& name, std::string text, std::string type = {});
  /// The line of the file the parameter was read from; 0 when it was not read from a file or
  /// is missing.
  int paramSourceLine(std::string_view name) const;
  /// Records that line for an existing parameter (PropertiesXml does as it reads).
  void setParamSourceLine(std::string_view name, int line);

  /// Attributes of one parameter ("label", "values", ...), ordered; the parameter must exist.
  void setParamAttribute(std::string_view name, const std::string& key, std::string value);
  /// Replaces all attributes of one parameter at once; the parameter must exist.
  void setParamAttributes(std::string_view name, AttributeList attributes);
  std::optional<std::string> paramAttribute(std::string_view name, std::string_view key) const;
  AttributeList paramAttributes(std::string_view name) const;

  // -- block attributes --------------------------------------------------------------------
  void setAttribute(const std::string& key, std::string value);
  std::optional<std::string> attribute(std::string_view key) const;
  const AttributeList& attributes() const { return m_attributes; }
  void setAttributes(AttributeList attributes) { m_attributes = std::move(attributes); }
  void removeAttribute(std::string_view key);

  // -- sub-blocks --------------------------------------------------------------------------
  Properties* addSubProperties(std::string name);
  Properties* addSubProperties(std::unique_ptr<Properties> block);
  /// The sub-block of that name, or nullptr; the first where several were made in code. Two
  /// of that name read from a file are two meanings where the reader takes one: throws
  /// std::runtime_error naming the block and the lines of both.
  Properties* subProperties(std::string_view name) const;
  /// Every sub-block of that name, in order.
  std::vector<Properties*> subPropertiesAll(std::string_view name) const;
  const std::vector<std::unique_ptr<Properties>>& allSubProperties() const { return m_subs; }
  /// Removes and destroys the given sub-block; false when it is not a direct child.
  bool removeSubProperties(const Properties* block);
  /// Removes and returns the given direct child, or nullptr.
  std::unique_ptr<Properties> takeSubProperties(const Properties* block);

  /// The line of the file this block was read from (PropertiesXml); 0 for a block made otherwise.
  int sourceLine() const { return m_sourceLine; }
  void setSourceLine(int line) { m_sourceLine = line; }

  bool empty() const { return m_params.empty() && m_subs.empty() && m_attributes.empty(); }
  void clear();

  /// Deep equality: name, parameters (name, text, attributes; in order), block attributes and
  /// sub-blocks. Type tags are hints and not compared.
  bool operator==(const Properties& other) const;

private:
  struct Param {
    std::string name;
    std::string text;
    std::string type;
    AttributeList attributes;
    int sourceLine = 0;
  };
  /// Hashes names given as any string type, so that lookups by std::string_view make no copy.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
  };
  const std::string* findParamText(std::string_view name) const;
  Param* findParam(std::string_view name);
  const Param* findParam(std::string_view name) const;
  Param& existingParam(const char* operation, std::string_view name);
  void rebuildParamIndex();

  std::string m_name;
  std::vector<Param> m_params;
  /// Position of each parameter in m_params: blocks read from files may hold many
  /// parameters, and a linear search per lookup would make reading them quadratic.
  std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> m_paramIndex;
  AttributeList m_attributes;
  std::vector<std::unique_ptr<Properties>> m_subs;
  int m_sourceLine = 0;
};

}  // namespace Velkaron
