#include "app/velkaron/AlgorithmParameters.h"

#include "sdk/core/NearestName.h"
#include "sdk/core/ParameterBase.h"
#include "sdk/core/ParameterDeclaration.h"
#include "sdk/core/PropertiesXml.h"
#include "sdk/core/NumberText.h"
#include "sdk/lib/Algorithm.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <regex>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace Velkaron::App {

namespace {

using KeyText = AlgorithmParameters::KeyText;

/// A value as one line: line breaks of string lists shown as "\n", an empty value as ''.
std::string oneLine(const std::string& text) {
  std::string line;
  for (char c : text)
    line += c == '\n' ? std::string("\\n") : std::string(1, c);
  return line.empty() ? "''" : line;
}

/// "  key: type, default value; takes ...", or "read when given" in place of the default for a
/// key no configuration writes, and the label and description on the next line.
std::string describeOne(const Properties& declarations, const std::string& name, const KeyText& text,
                        bool readWhenGiven) {
  std::string entry;
  if (!declarations.hasParam(name)) {
    // A parameter kept as a block of its own.
    entry = fmt::format("  {}: a block, listed below\n", name);
  } else {
    const ParameterDeclaration declaration(declarations, name);
    std::string value = oneLine(declaration.valueText());
    const auto key = NumberText::parseInteger(declaration.valueText());
    if (const int index = key ? declaration.choiceIndexOfKey(*key) : -1; index >= 0)
      value += " (" + declaration.choices()[static_cast<size_t>(index)] + ")";
    const std::string type = declaration.type().empty() ? "text" : declaration.type();
    const std::string given = readWhenGiven ? std::string("read when given") : "default " + value;
    entry = fmt::format("  {}: {}, {}; takes {}\n", name, type, given, declaration.allowedValues());
  }
  const std::string label = text.label != name ? text.label : std::string();
  if (!label.empty() || !text.description.empty())
    entry += "      " + label + (label.empty() || text.description.empty() ? "" : ": ") + text.description + "\n";
  return entry;
}

/// A block as one line of XML, its attributes and parameter attributes left out (they declare,
/// a user does not write them), long lists shortened.
std::string exampleOf(const Properties& block) {
  Properties plain(block.name());
  for (const std::string& name : block.paramNames()) {
    std::string value = block.paramText(name).value_or("");
    if (value.size() > 60)
      value = value.substr(0, value.rfind(' ', 60)) + " ...";
    plain.setParamText(name, value);
  }
  for (const auto& sub : block.allSubProperties())
    plain.addSubProperties(sub->name());
  std::string xml = std::regex_replace(PropertiesXml::toXml(plain), std::regex("<\\?xml[^>]*>|\\s*\n\\s*"), "");
  return std::regex_replace(xml, std::regex("<block name=\"([^\"]*)\"/>"), "<block name=\"$1\">...</block>");
}

/// The first sub-block of each name of `declarations`. A label map declares a block per label:
/// looking each one up by name among the others would take time growing with the square of the
/// labels (200,000 labels: hours), this index takes one pass.
std::unordered_map<std::string_view, const Properties*> blocksByName(const Properties& declarations) {
  std::unordered_map<std::string_view, const Properties*> blocks;
  blocks.reserve(declarations.allSubProperties().size());
  for (const auto& block : declarations.allSubProperties())
    blocks.emplace(block->name(), block.get());
  return blocks;
}

/// One entry per named block: what it holds and an example (the block's "example" attribute,
/// else the block as the algorithm writes it).
std::string describeBlock(const Properties& block) {
  std::string entry = "  " + block.name() + ": " + block.attribute("description").value_or("settings block") + "\n";
  const std::string example = block.attribute("example").value_or(exampleOf(block));
  entry += "      e.g. " + example + "\n";
  return entry;
}

}  // namespace

AlgorithmParameters::AlgorithmParameters(const Algorithm& algorithm, std::string algorithmId)
  : m_id(std::move(algorithmId)), m_declarations(algorithm.declarations()) {
  m_names = m_declarations.paramNames();
  // A parameter kept as a block of its own declares no value, yet it is a key the algorithm takes.
  for (const ParameterBase* parameter : algorithm.parameters())
    if (std::find(m_names.begin(), m_names.end(), parameter->name()) == m_names.end())
      m_names.push_back(parameter->name());
  // Keys declared without a value: those only configure() reads and unset optional parameters.
  Properties written;
  algorithm.configuration(&written);
  for (const ParameterBase* parameter : algorithm.parameters())
    if (!written.hasParam(parameter->name()))
      parameter->writeTo(written);
  for (const std::string& name : m_names)
    if (m_declarations.hasParam(name) && !written.hasParam(name))
      m_readWhenGiven.insert(name);
  // What each key says about itself: its declaration, else the parameter object (a parameter
  // kept as a block of its own declares no value).
  for (const std::string& name : m_names) {
    if (m_declarations.hasParam(name)) {
      m_texts[name] = {ParameterDeclaration(m_declarations, name).label(),
                       m_declarations.paramAttribute(name, "description").value_or("")};
    } else if (const ParameterBase* parameter = algorithm.parameter(name)) {
      m_texts[name] = {parameter->label(), parameter->attribute("description").value_or("")};
    }
  }
  // The first block of each name, in their order.
  const auto firstOfName = blocksByName(m_declarations);
  for (const auto& block : m_declarations.allSubProperties())
    if (firstOfName.at(block->name()) == block.get())
      m_blocks.push_back(block.get());
}

Properties AlgorithmParameters::settingsBlock(const std::vector<std::pair<std::string, std::string>>& settings) const {
  Properties block;
  for (const auto& [key, value] : settings) {
    if (std::find(m_names.begin(), m_names.end(), key) == m_names.end()) {
      if (m_names.empty())
        throw std::runtime_error(fmt::format("{} has no parameter '{}': it has no parameters", m_id, key));
      throw std::runtime_error(fmt::format("{} has no parameter '{}'{}; its parameters: {} ('velkaron run {} --help' "
                                           "describes them)",
                                           m_id, key, NearestName::didYouMean(key, m_names), fmt::join(m_names, ", "),
                                           m_id));
    }
    const std::string stored =
      m_declarations.hasParam(key) ? ParameterDeclaration(m_declarations, key).storedForm(value) : value;
    block.setParamText(key, stored);
  }
  checkValues(block, "");
  return block;
}

void AlgorithmParameters::checkKeys(const Properties& block, const std::string& file) const {
  checkKeysIn(m_declarations, block, "", file);
}

void AlgorithmParameters::checkKeysIn(const Properties& declarations, const Properties& block, const std::string& path,
                                      const std::string& file) const {
  const bool top = path.empty();
  const auto declaredBlocks = blocksByName(declarations);
  const auto refuse = [&](const char* what, const std::string& name, int line) {
    std::vector<std::string> declared = top ? m_names : declarations.paramNames();
    for (const auto& sub : declarations.allSubProperties())
      declared.push_back(sub->name());
    if (declared.empty())
      throw std::runtime_error(fmt::format("{} has no {} '{}'{} in '{}', line {}: it takes none there", m_id, what,
                                           name, path.empty() ? std::string() : " in block '" + path + "'", file,
                                           line));
    throw std::runtime_error(fmt::format("{} has no {} '{}'{}{} in '{}', line {}; 'velkaron run {} --help' describes "
                                         "what it takes",
                                         m_id, what, name, path.empty() ? std::string() : " in block '" + path + "'",
                                         NearestName::didYouMean(name, declared), file, line, m_id));
  };
  for (const std::string& name : block.paramNames()) {
    const bool isDeclared = top ? std::find(m_names.begin(), m_names.end(), name) != m_names.end()
                                : declarations.hasParam(name);
    if (!isDeclared)
      refuse("parameter", name, block.paramSourceLine(name));
  }
  for (const auto& sub : block.allSubProperties()) {
    const auto declaredBlock = declaredBlocks.find(sub->name());
    if (declaredBlock == declaredBlocks.end()) {
      // A parameter kept as a block of its own reads the block itself.
      if (!top || std::find(m_names.begin(), m_names.end(), sub->name()) == m_names.end())
        refuse("block", sub->name(), sub->sourceLine());
      continue;
    }
    // A block handed whole to another reader is that reader's to check.
    if (!declaredBlock->second->attribute(kKeysOfAttribute))
      checkKeysIn(*declaredBlock->second, *sub, top ? sub->name() : path + "/" + sub->name(), file);
  }
}

void AlgorithmParameters::checkValues(const Properties& block, const std::string& source) const {
  checkBlock(m_declarations, block, "", source);
}

void AlgorithmParameters::checkBlock(const Properties& declarations, const Properties& block, const std::string& path,
                                     const std::string& source) const {
  for (const std::string& name : block.paramNames()) {
    if (!declarations.hasParam(name))
      continue;
    const std::string problem = ParameterDeclaration(declarations, name).problemWith(*block.paramText(name));
    if (!problem.empty())
      throw std::runtime_error(fmt::format("{}: {}{}{}", m_id, problem, path, source));
  }
  // Settings kept in named blocks ("parameters", a motion model) are declared there too.
  const auto declaredBlocks = blocksByName(declarations);
  for (const auto& sub : block.allSubProperties())
    if (const auto declared = declaredBlocks.find(sub->name()); declared != declaredBlocks.end())
      checkBlock(*declared->second, *sub, fmt::format(" (block '{}')", sub->name()), source);
}

void AlgorithmParameters::storeChoicesByNumber(Properties& block) const { storeChoicesIn(m_declarations, block); }

void AlgorithmParameters::storeChoicesIn(const Properties& declarations, Properties& block) {
  for (const std::string& name : block.paramNames()) {
    if (!declarations.hasParam(name))
      continue;
    const std::string given = *block.paramText(name);
    const std::string stored = ParameterDeclaration(declarations, name).storedForm(given);
    if (stored != given)
      block.setParamText(name, stored, declarations.paramType(name));
  }
  const auto declaredBlocks = blocksByName(declarations);
  for (const auto& sub : block.allSubProperties())
    if (const auto declared = declaredBlocks.find(sub->name()); declared != declaredBlocks.end())
      storeChoicesIn(*declared->second, *sub);
}

bool AlgorithmParameters::isPath(const std::string& name, const Properties& block) const {
  for (const Properties* declaring : {&block, &m_declarations}) {
    if (!declaring->hasParam(name))
      continue;
    const auto kind = declaring->paramAttribute(name, "kind");
    if ((kind && NumberText::parseInteger(*kind) == ParameterBase::KindFilePath) ||
        declaring->paramAttribute(name, "type") == std::optional<std::string>("path"))
      return true;
  }
  for (const char* ending : {"File", "file", "Path", "Folder"})
    if (name.size() > std::string_view(ending).size() && name.ends_with(ending))
      return true;
  return name == "location";
}

AlgorithmParameters::KeyText AlgorithmParameters::keyText(const std::string& name) const {
  const auto found = m_texts.find(name);
  return found == m_texts.end() ? KeyText{} : found->second;
}

std::string AlgorithmParameters::describe() const {
  if (m_names.empty() && m_blocks.empty())
    return "Parameters: none\n";
  std::string text = "Parameters (--set KEY=VALUE; a choice by its number or its name):\n";
  for (const std::string& name : m_names)
    text += describeOne(m_declarations, name, keyText(name), m_readWhenGiven.contains(name));
  if (m_blocks.empty())
    return text;
  text += "Blocks a --config file may hold (inside its outer block):\n";
  for (const Properties* block : m_blocks)
    text += describeBlock(*block);
  return text;
}

}  // namespace Velkaron::App
