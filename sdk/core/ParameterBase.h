#pragma once

#include "sdk/core/CoreExport.h"
#include "sdk/core/Properties.h"
#include "sdk/core/Signal.h"

#include <optional>
#include <string>
#include <string_view>

namespace Velkaron {

class Configurable;

/// Untyped part of a parameter: name, label, attributes, kind, and its owner.
///
/// Attributes are an ordered list of key/value pairs; they can be given as one attribute
/// string such as "label: 'Number of Frames to skip', useroption: r, min: 0, max: 999"
/// (keys and values separated by ':', pairs by ',', values may be quoted with ' or ").
/// The label is kept apart from the other attributes. The kind tells a generic panel which
/// control to build; docs/sdk.md lists the kinds.
class VELKARON_CORE_EXPORT ParameterBase {
public:
  /// Kinds a generic panel knows; any other value is shown like the default.
  static constexpr int KindDefault = 0;      ///< control chosen by the value type
  static constexpr int KindEnumeration = 8;  ///< choice list built from the "values" attribute
  static constexpr int KindFilePath = 10;    ///< path field with a browse button

  /// Registers the parameter with `owner` (when not null); the owner must outlive it.
  ParameterBase(std::string name, Configurable* owner);
  virtual ~ParameterBase();
  ParameterBase(const ParameterBase&) = delete;
  ParameterBase& operator=(const ParameterBase&) = delete;

  const std::string& name() const { return m_name; }
  const std::string& label() const { return m_label; }
  void setLabel(std::string label) { m_label = std::move(label); }
  int kind() const { return m_kind; }
  void setKind(int kind) { m_kind = kind; }

  /// Parses an attribute string and merges its pairs; a "label" pair sets the label and a
  /// "kind" pair the kind.
  void setAttributes(std::string_view attributeString);
  /// Sets one attribute, replacing one of the same key in place; "label" and "kind" set the
  /// label and the kind.
  void setAttribute(const std::string& key, std::string value);
  std::optional<std::string> attribute(std::string_view key) const;
  const AttributeList& attributes() const { return m_attributes; }

  /// Writes the value (and the label and attributes as parameter attributes) into `p`.
  virtual void writeTo(Properties& p) const = 0;
  /// Declares the parameter in `p` as hosts read it: as writeTo writes it, and a parameter that
  /// writes nothing (an unset optional one) with its type and attributes and no value.
  virtual void declareIn(Properties& p) const { writeTo(p); }
  /// Reads the value from `p`; false (value unchanged) when missing or not convertible.
  virtual bool readFrom(const Properties& p) = 0;
  virtual void resetToDefault() = 0;
  /// The value in its Properties text form.
  virtual std::string valueText() const = 0;

  /// Emitted after the value changed, whatever its type.
  Signal<> signalChanged;

protected:
  /// Writes the label, the kind (when not the default) and the attributes, in this order.
  void writeAttributesTo(Properties& p) const;

private:
  friend class Configurable;  // forgets the owner when the owner dies first

  std::string m_name;
  std::string m_label;
  int m_kind = 0;
  AttributeList m_attributes;
  Configurable* m_owner;
};

/// Parses an attribute string into ordered pairs (see ParameterBase).
VELKARON_CORE_EXPORT AttributeList parseAttributeString(std::string_view attributeString);

}  // namespace Velkaron
