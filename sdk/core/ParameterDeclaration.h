#pragma once

#include "sdk/core/CoreExport.h"
#include "sdk/core/PropertyValue.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Velkaron {

class Configurable;
class Properties;

/// What a configuration block says about one of its parameters: its type tag, its kind, the
/// choices of a choice list (kind 8: "values", the names separated by commas, blanks around
/// them trimmed; "keys", optional, the number stored for each choice in the same order, by
/// default its index), its range ("min", "max"), what an infinite value or NaN means where it
/// means something ("inf", "nan": the meaning, e.g. "inf: 'no limit'") and its label. Numbers
/// are finite unless those attributes say otherwise. Hosts use it to describe a parameter and
/// to refuse a value outside what it declares before the parameter silently keeps its old
/// value.
class VELKARON_CORE_EXPORT ParameterDeclaration {
public:
  /// The declaration of `name` in `block`; a parameter the block lacks declares nothing.
  ParameterDeclaration(const Properties& block, const std::string& name);

  const std::string& name() const { return m_name; }
  /// The type tag ("int", "double", "vec3", ...); empty when the block gives none.
  const std::string& type() const { return m_type; }
  /// The value in its text form, as the block holds it.
  const std::string& valueText() const { return m_value; }
  /// The "label" attribute: a one-line description, or empty.
  const std::string& label() const { return m_label; }
  /// The entries of a choice list (kind 8), else empty.
  const std::vector<std::string>& choices() const { return m_choices; }
  /// The number stored for each entry of choices(), in the same order: the "keys" attribute
  /// when it lists one whole number per choice, else the entries' indices.
  const std::vector<long long>& choiceKeys() const { return m_keys; }
  /// The position in choices() of the entry stored as `key`, or -1.
  int choiceIndexOfKey(long long key) const;
  std::optional<double> minimum() const { return m_minimum; }
  std::optional<double> maximum() const { return m_maximum; }
  /// What an infinite value means for this parameter (the "inf" attribute), or none: then an
  /// infinite value is refused.
  const std::optional<std::string>& infinityMeans() const { return m_infinityMeans; }
  /// What NaN means for this parameter (the "nan" attribute), or none: then NaN is refused.
  const std::optional<std::string>& nanMeans() const { return m_nanMeans; }

  /// What the parameter takes, for messages and help: "one of 0 (Detect), 1 (Linear)",
  /// "a number from 0 to 999", "a whole number of at least 1", "0 or 1", "3 numbers", ...
  std::string allowedValues() const;
  /// Empty when the parameter takes `text`, else why not ("'-1' is not allowed: ...").
  std::string problemWith(std::string_view text) const;
  /// Empty unless `text` holds a number that is infinite or NaN where the declaration gives
  /// that no meaning; then why it is refused ("'nan' is not allowed for 'spacing': spacing
  /// must be a finite number"). Types that hold no numbers have no such problem.
  std::string nonFiniteProblem(std::string_view text) const;
  /// The stored form of `text`: the key for the name of a choice (case ignored), `text`
  /// itself otherwise.
  std::string storedForm(std::string_view text) const;

  /// Whether `text` has the form of a value of the type tag: numbers where numbers are
  /// stored, as many as fixed-size tags ("vec3", "mat4x4") ask for. Empty and "string" tags
  /// take anything.
  static bool fitsType(const std::string& type, std::string_view text);

private:
  bool isInteger() const { return m_type == "int" || m_type == "uint"; }
  bool isNumber() const { return isInteger() || m_type == "double" || m_type == "float"; }
  /// Whether the type stores numbers that may be infinite or NaN (double, float, vectors,
  /// matrices, lists).
  bool holdsRealNumbers() const;
  std::string rangeText() const;
  std::string nonFiniteText() const;

  std::string m_name;
  std::string m_type;
  std::string m_value;
  std::string m_label;
  std::vector<std::string> m_choices;
  std::vector<long long> m_keys;
  std::optional<double> m_minimum;
  std::optional<double> m_maximum;
  std::optional<std::string> m_infinityMeans;
  std::optional<std::string> m_nanMeans;
};

/// Declares in `declarations` a key that configure() reads and configuration() does not write
/// (Configurable::declareConfigureOnly): its type tag, no value, and the attributes of
/// `attributeString` ("label: 'Calibration height offset [mm]', description: '...', min: 0"), as
/// a parameter declares itself.
VELKARON_CORE_EXPORT void declareKey(Properties& declarations, const std::string& name, const std::string& type,
                                     std::string_view attributeString);
/// declareKey with the type tag of T: declareKey<double>(declarations, "verticalStretch", "...").
template <typename T>
void declareKey(Properties& declarations, const std::string& name, std::string_view attributeString) {
  declareKey(declarations, name, std::string(PropertyValue<T>::typeName()), attributeString);
}

/// The block attribute naming who declares the keys of a block that configure() hands whole to
/// another reader: another algorithm ("keysOf: 'US.SweepGlobalInit'") or the reader of a file
/// format that checks its own values. Hosts check what such a block declares and leave the rest
/// to that reader.
inline constexpr const char* kKeysOfAttribute = "keysOf";
/// Declares in `declarations` the block `name` (the first of that name, made when missing) with
/// the block attributes of `attributeString` ("description: '...', keysOf: '...'"); returns it,
/// for keys declared inside.
VELKARON_CORE_EXPORT Properties& declareBlock(Properties& declarations, const std::string& name,
                                              std::string_view attributeString);

/// Adds to `declarations` what `more` declares and `declarations` lacks: keys, block attributes
/// and blocks, descending into the blocks both hold (Configurable::declarations, or the
/// declarations of an object whose settings a block holds).
VELKARON_CORE_EXPORT void addDeclarations(Properties& declarations, const Properties& more);

/// Which values acceptedValues() refuses.
enum class ValueCheck {
  /// Values outside the range a parameter declares ("min", "max"): what configure() refuses in
  /// every block, whoever gives it.
  Range,
  /// Every value its declaration refuses (ParameterDeclaration::problemWith): the range, the
  /// type, a choice outside the list and a number that is infinite or NaN where the declaration
  /// gives that no meaning. What a user gives through a panel is checked so, as --set and
  /// --config are by the command line.
  Declared,
};

/// The values of `p` that `owner` takes: `p` itself when `check` refuses none of them against
/// owner.declarations() (those of configure-only keys included), else `copy`, filled with `p`
/// less those values. Each refusal is logged as an error naming the key and what it takes ("'0'
/// is not allowed for 'soundSpeed': it takes a number from 300 to 5000"). Configurable::configure()
/// reads through it with ValueCheck::Range; an override that reads `p` itself calls it first.
VELKARON_CORE_EXPORT const Properties& acceptedValues(const Configurable& owner, const Properties& p, Properties& copy,
                                                      ValueCheck check = ValueCheck::Range);

}  // namespace Velkaron
