#pragma once

#include "sdk/core/Properties.h"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Velkaron {
class Algorithm;
}

namespace Velkaron::App {

/// The parameters an algorithm takes, as its declarations() declare them: every key of
/// configuration() with its type, value, choices, range and label, any registered parameter
/// an overridden configuration() leaves out, and the keys and blocks only configure() reads,
/// typed alike. The host checks values against it and prints it as help.
class AlgorithmParameters {
public:
  AlgorithmParameters(const Algorithm& algorithm, std::string algorithmId);
  AlgorithmParameters(const AlgorithmParameters&) = delete;  // m_blocks points into m_declarations
  AlgorithmParameters& operator=(const AlgorithmParameters&) = delete;

  const std::vector<std::string>& names() const { return m_names; }

  /// What a key says about itself: its label and a description of what it does.
  struct KeyText {
    std::string label;
    std::string description;
  };
  /// The label and description of `name`, from its declaration or its parameter object; empty
  /// where none is given.
  KeyText keyText(const std::string& name) const;

  /// The block for configure() from --set pairs, in their order (a later key wins): a choice
  /// given by name becomes its number. Throws std::runtime_error naming the key and the
  /// parameters, or the value and what the parameter takes.
  Properties settingsBlock(const std::vector<std::pair<std::string, std::string>>& settings) const;
  /// Throws std::runtime_error for a key or block of `block`, read from the --config file
  /// `file`, that the algorithm does not declare (as a parameter, a key only configure() reads
  /// or a block, and inside a declared block as that block declares it), naming it, the file,
  /// its line and the nearest declared name: as --set refuses a key, a file does not skip one.
  void checkKeys(const Properties& block, const std::string& file) const;
  /// Throws std::runtime_error for a declared parameter of `block` whose value the declaration
  /// refuses; `source` says where the block came from (" in 'file.xml'").
  void checkValues(const Properties& block, const std::string& source) const;
  /// Replaces each choice of `block` given by name (in named blocks too) with the number it
  /// stores, as settingsBlock does for --set: a --config file may name a choice as well.
  void storeChoicesByNumber(Properties& block) const;

  /// Whether `name` holds a file or folder: declared of the file-path kind or with the
  /// attribute "type" = "path" (here or in `block`), or named like one ("...File", "...Path",
  /// "...Folder", "location").
  bool isPath(const std::string& name, const Properties& block) const;

  /// One entry per parameter: "  key: type, default value; takes ..." and its label and
  /// description on the next line; then the named sub-blocks a --config file may hold, each with
  /// its description (block attribute "description") and an example (block attribute
  /// "example", else the block as configuration() writes it).
  std::string describe() const;

private:
  /// checkValues for one block against the declarations of its level; `path` names the block.
  void checkBlock(const Properties& declarations, const Properties& block, const std::string& path,
                  const std::string& source) const;
  static void storeChoicesIn(const Properties& declarations, Properties& block);
  /// checkKeys for one block, named by `path` ("advanced/optimizer"); empty for the file's
  /// outer block, whose keys are m_names.
  void checkKeysIn(const Properties& declarations, const Properties& block, const std::string& path,
                   const std::string& file) const;

  std::string m_id;
  Properties m_declarations;
  std::vector<std::string> m_names;
  std::map<std::string, KeyText> m_texts;
  std::set<std::string> m_readWhenGiven;  ///< declared keys no configuration writes a value for
  std::vector<const Properties*> m_blocks;  // in m_declarations
};

}  // namespace Velkaron::App
