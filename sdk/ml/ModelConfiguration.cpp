/*
 * Turns the YAML text of a model configuration into a checked ModelConfiguration, or throws at the
 * first fault found. parse() loads the tree, reads the single-value keys through scalar() and
 * checks their ranges, then hands the preprocessing list to parsePreprocessing(). One ExpandedText
 * counter runs through all names, keys and values copied out there, so its limit holds for the
 * whole list and not per operation. Keys that parse() does not ask for are ignored without an
 * error.
 */
#include "sdk/ml/ModelConfiguration.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <stdexcept>

namespace Velkaron::ML {

namespace {

// The fallback stands in only for a key that is absent. A key that is present but holds nothing, a
// list or a map throws even when it is optional, as does a scalar that yaml-cpp cannot convert to
// T.
template <typename T>
T scalar(const YAML::Node& root, const char* key, T fallback, bool required) {
  const YAML::Node node = root[key];
  if (!node) {
    if (required)
      throw std::runtime_error(std::string("the key \"") + key + "\" is missing");
    return fallback;
  }
  if (!node.IsScalar())
    throw std::runtime_error(std::string("the key \"") + key + "\" is not a single value");
  try {
    return node.as<T>();
  } catch (const YAML::Exception&) {
    throw std::runtime_error(std::string("the key \"") + key + "\" has the value \"" + node.Scalar() +
                             "\" of the wrong type");
  }
}

ModelConfiguration::Normalization normalizationFromText(const std::string& text) {
  if (text == "none")
    return ModelConfiguration::Normalization::None;
  if (text == "unit")
    return ModelConfiguration::Normalization::Unit;
  if (text == "minmax")
    return ModelConfiguration::Normalization::MinMax;
  throw std::runtime_error("the key \"normalization\" has the value \"" + text + "\" (none, unit or minmax)");
}

ModelConfiguration::Output outputFromText(const std::string& text) {
  if (text == "image")
    return ModelConfiguration::Output::Image;
  if (text == "labels")
    return ModelConfiguration::Output::Labels;
  throw std::runtime_error("the key \"output\" has the value \"" + text + "\" (image or labels)");
}

/// Counts the text taken out of the YAML tree. An alias repeats its anchor's text wherever it
/// stands, so a small file can stand for gigabytes; the count stops that at
/// ModelConfiguration::maxExpandedBytes.
class ExpandedText {
public:
  // Throws before the caller gets the text to copy. The extra 1 makes empty strings count too, so
  // a flood of them also reaches the limit. With a 999-character text each call adds 1000: 4194
  // calls give 4194000, still within 4194304, and the next one throws.
  const std::string& take(const std::string& text) {
    m_bytes += text.size() + 1;
    if (m_bytes > ModelConfiguration::maxExpandedBytes)
      throw std::runtime_error("the configuration expands (through its aliases) to more than " +
                               std::to_string(ModelConfiguration::maxExpandedBytes) + " bytes");
    return text;
  }

private:
  uint64_t m_bytes = 0;
};

// A parameter value: a scalar, or a list of scalars kept as the blank-separated text that
// Properties reads vectors and lists from.
std::string parameterText(const std::string& operation, const std::string& key, const YAML::Node& value,
                          ExpandedText& expanded) {
  if (value.IsScalar())
    return expanded.take(value.Scalar());
  // With maxOperations at 64, a list may hold up to 1024 items.
  if (!value.IsSequence() || value.size() > ModelConfiguration::maxOperations * 16)
    throw std::runtime_error("the parameter \"" + key + "\" of \"" + operation + "\" is no value or list of values");
  std::string text;
  for (const YAML::Node& item : value) {
    if (!item.IsScalar())
      throw std::runtime_error("the parameter \"" + key + "\" of \"" + operation + "\" holds a nested list");
    text += (text.empty() ? "" : " ") + expanded.take(item.Scalar());
  }
  return text;
}

std::vector<ModelConfiguration::OperationEntry> parsePreprocessing(const YAML::Node& node, ExpandedText& expanded) {
  std::vector<ModelConfiguration::OperationEntry> entries;
  if (!node)
    return entries;
  if (!node.IsSequence())
    throw std::runtime_error("the key \"preprocessing\" is not a list");
  if (node.size() > ModelConfiguration::maxOperations)
    throw std::runtime_error("the key \"preprocessing\" lists more than " +
                             std::to_string(ModelConfiguration::maxOperations) + " operations");
  for (const YAML::Node& item : node) {
    // An entry written as a bare name is a scalar and is refused. The name followed by a colon is
    // a map of size 1 with a null value, which is taken below as an operation without parameters.
    if (!item.IsMap() || item.size() != 1)
      throw std::runtime_error("every entry of \"preprocessing\" must be one operation name with its parameters");
    ModelConfiguration::OperationEntry entry;
    // as() throws a YAML::Exception for a name that is itself a list or a map; parse() turns that
    // into an error about "preprocessing".
    entry.name = expanded.take(item.begin()->first.as<std::string>());
    const YAML::Node parameters = item.begin()->second;
    if (parameters && !parameters.IsNull()) {
      if (!parameters.IsMap())
        throw std::runtime_error("the parameters of \"" + entry.name + "\" are no mapping");
      for (const auto& parameter : parameters) {
        const std::string key = expanded.take(parameter.first.as<std::string>());
        entry.parameters.setParamText(key, parameterText(entry.name, key, parameter.second, expanded));
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

ModelConfiguration ModelConfiguration::parse(const std::string& text) {
  if (text.size() > maxBytes)
    throw std::runtime_error("the configuration is larger than " + std::to_string(maxBytes) + " bytes");
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(std::string("not a model configuration: ") + e.what());
  }
  // Empty text loads as a null node without an exception, so it is refused here and not above.
  if (!root.IsMap())
    throw std::runtime_error("not a model configuration: the text is no YAML mapping");
  ModelConfiguration c;
  c.name = scalar<std::string>(root, "name", "", false);
  c.engine = scalar<std::string>(root, "engine", "", true);
  if (c.engine.empty())
    throw std::runtime_error("the key \"engine\" is empty");
  c.modelFile = scalar<std::string>(root, "model_file", "", true);
  if (c.modelFile.empty())
    throw std::runtime_error("the key \"model_file\" is empty");
  c.inputChannels = scalar<int>(root, "input_channels", 1, false);
  if (c.inputChannels < 1 || c.inputChannels > 4)
    throw std::runtime_error("the key \"input_channels\" is " + std::to_string(c.inputChannels) + " (1 to 4)");
  c.normalization = normalizationFromText(scalar<std::string>(root, "normalization", "unit", false));
  c.scale = scalar<double>(root, "scale", 255.0, false);
  // YAML can spell infinity and NaN as .inf and .nan, which convert to double without an error.
  // NaN <= 0 is false, so the second test alone would let NaN in.
  if (!std::isfinite(c.scale) || c.scale <= 0)
    throw std::runtime_error("the key \"scale\" must be finite and positive");
  c.output = outputFromText(scalar<std::string>(root, "output", "image", false));
  // Only yaml-cpp's own exceptions get the prefix; the plain std::runtime_errors of the helpers
  // pass through with their messages intact.
  try {
    ExpandedText expanded;
    c.preprocessing = parsePreprocessing(root["preprocessing"], expanded);
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(std::string("the key \"preprocessing\" cannot be read: ") + e.what());
  }
  return c;
}

}  // namespace Velkaron::ML
