#include "sdk/core/PropertiesXml.h"

#include "sdk/core/AsciiText.h"
#include "sdk/core/write/AtomicFileSet.h"
#include "sdk/core/write/AtomicFileWriter.h"
#include "sdk/core/write/InputFile.h"
#include "sdk/core/KeysGivenOnce.h"

#include <fmt/format.h>
#include <tinyxml2.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

namespace Velkaron {

namespace {

// -- writing ---------------------------------------------------------------------------------

/// Escapes a text for a double-quoted XML attribute. Tabs and line breaks are written as
/// character references: a conforming reader turns literal ones in an attribute into spaces,
/// and references keep them. Other control characters XML cannot carry in any form, and the
/// reader refuses references to them, so they are refused here rather than written into a
/// file that would not read back.
void appendEscaped(std::string& out, std::string_view text, std::string_view what) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\0':
        throw std::invalid_argument("PropertiesXml: " + std::string(what) + " holds a NUL character");
      case '\t':
      case '\n':
      case '\r':
        out += "&#";
        out += std::to_string(static_cast<int>(c));
        out += ';';
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20)
          throw std::invalid_argument(fmt::format(
              "PropertiesXml: {} holds the control character 0x{:02X}, which XML cannot carry", what, int(c)));
        out += c;
    }
  }
}

void appendAttribute(std::string& out, const char* key, std::string_view value, std::string_view what) {
  out += ' ';
  out += key;
  out += "=\"";
  appendEscaped(out, value, what);
  out += '"';
}

void appendAttributeElements(std::string& out, const AttributeList& attributes, const std::string& indent,
                             std::string_view owner) {
  for (const auto& [key, value] : attributes) {
    out += indent;
    out += "<attribute";
    appendAttribute(out, "name", key, owner);
    appendAttribute(out, "value", value, std::string(owner) + " attribute '" + key + "'");
    out += "/>\n";
  }
}

void appendBlock(std::string& out, const Properties& block, int depth) {
  const std::string indent(2 * depth, ' ');
  const std::string inner(2 * (depth + 1), ' ');
  const std::string what = "block '" + block.name() + "'";
  out += indent;
  out += "<block";
  appendAttribute(out, "name", block.name(), what);
  if (block.paramCount() == 0 && block.attributes().empty() && block.allSubProperties().empty()) {
    out += "/>\n";
    return;
  }
  out += ">\n";
  appendAttributeElements(out, block.attributes(), inner, what);
  for (const std::string& name : block.paramNames()) {
    const std::string paramWhat = "parameter '" + name + "'";
    out += inner;
    out += "<param";
    appendAttribute(out, "name", name, paramWhat);
    std::string type = block.paramType(name);
    if (!type.empty())
      appendAttribute(out, "type", type, paramWhat);
    appendAttribute(out, "value", *block.paramText(name), paramWhat);
    AttributeList attributes = block.paramAttributes(name);
    if (attributes.empty()) {
      out += "/>\n";
      continue;
    }
    out += ">\n";
    appendAttributeElements(out, attributes, inner + "  ", paramWhat);
    out += inner;
    out += "</param>\n";
  }
  for (const auto& sub : block.allSubProperties())
    appendBlock(out, *sub, depth + 1);
  out += indent;
  out += "</block>\n";
}

// -- reading ---------------------------------------------------------------------------------

class Reader {
public:
  explicit Reader(std::string source) : m_source(std::move(source)) {}

  std::unique_ptr<Properties> parse(std::string_view text) {
    prescan(text);
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    if (doc.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS)
      fail(doc.ErrorLineNum(), describeParseError(doc));
    const tinyxml2::XMLElement* root = doc.RootElement();
    if (!root)
      fail(0, "no root element");
    if (std::strcmp(root->Name(), "block") != 0)
      fail(root->GetLineNum(), "root element is <" + std::string(root->Name()) + ">, expected <block>");
    auto block = std::make_unique<Properties>();
    readBlock(*root, *block);
    return block;
  }

private:
  /// Elements of this form have at most three attributes; the parser compares each
  /// attribute of an element with all before it, so an element with very many attributes
  /// would take quadratic time. Such an element is refused by a linear scan first.
  static constexpr int kMaxAttributesPerElement = 16;

  /// One linear scan before the parser: it refuses what the parser would take in a way the
  /// text does not mean. An element with too many attributes (see above); a DOCTYPE or other
  /// markup declaration, whose entities the parser neither reads nor expands; and an entity
  /// reference other than the five XML predefines and character references, which the parser
  /// would keep as literal text ("&f;" becoming a file name). Comments, CDATA sections and
  /// processing instructions are skipped; other malformed text is left to the parser.
  void prescan(std::string_view text) const {
    size_t pos = 0;
    const auto skipPast = [&](std::string_view end) {
      const size_t found = text.find(end, pos);
      pos = found == std::string_view::npos ? text.size() : found + end.size();
    };
    while ((pos = text.find_first_of("<&", pos)) != std::string_view::npos) {
      const std::string_view rest = text.substr(pos);
      if (rest.front() == '&') {
        checkReference(text, pos);
        ++pos;
      } else if (rest.starts_with("<!--")) {
        skipPast("-->");
      } else if (rest.starts_with("<![CDATA[")) {
        skipPast("]]>");
      } else if (rest.starts_with("<?")) {
        skipPast("?>");
      } else if (rest.starts_with("<!DOCTYPE")) {
        fail(lineAt(text, pos), "a DOCTYPE is not read (entities are not expanded); remove it");
      } else if (rest.starts_with("<!")) {
        fail(lineAt(text, pos), "a markup declaration (\"<!\" other than a comment or CDATA) is not read; remove it");
      } else if (rest.starts_with("</")) {
        skipPast(">");
      } else {
        scanStartTag(text, pos);
      }
    }
  }

  /// Counts the '=' of a start tag outside quoted values and checks the references in them;
  /// leaves `pos` at the tag's '>'.
  void scanStartTag(std::string_view text, size_t& pos) const {
    const size_t start = pos;
    int attributes = 0;
    char quote = 0;
    for (++pos; pos < text.size() && (quote || text[pos] != '>'); ++pos) {
      const char c = text[pos];
      if (c == '&')
        checkReference(text, pos);
      if (quote)
        quote = c == quote ? 0 : quote;
      else if (c == '"' || c == '\'')
        quote = c;
      else if (c == '=' && ++attributes > kMaxAttributesPerElement)
        fail(lineAt(text, start),
             "malformed XML: an element with more than " + std::to_string(kMaxAttributesPerElement) + " attributes");
    }
  }

  /// The '&' at `pos` must start "&amp;", "&lt;", "&gt;", "&quot;", "&apos;" or a character
  /// reference ("&#9;", "&#x9;") to a character XML allows.
  void checkReference(std::string_view text, size_t pos) const {
    if (text.substr(pos + 1, 1) == "#") {
      checkCharacterReference(text, pos);
      return;
    }
    // A name runs to the ';' without blanks or markup; a longer run than any reference is
    // no reference (and keeps the search short).
    const std::string_view rest = text.substr(pos + 1, 33);
    const size_t end = rest.find_first_of(";& \t\r\n<>\"'");
    if (end == std::string_view::npos || end == 0 || rest[end] != ';')
      fail(lineAt(text, pos), "an '&' that starts no entity or character reference; write it as &amp;");
    const std::string_view name = rest.substr(0, end);
    for (const std::string_view predefined : {"amp", "lt", "gt", "quot", "apos"})
      if (name == predefined)
        return;
    fail(lineAt(text, pos), "the entity reference '&" + std::string(name) +
                              ";' is not read (entities are not expanded; XML's &amp; &lt; &gt; &quot; &apos; and "
                              "character references are); write its text instead");
  }

  /// The "&#" at `pos` must start "&#" decimal digits ";" or "&#x" hexadecimal digits ";"
  /// naming a character XML allows (isXmlChar). The parser would turn "&#0;" into a NUL that
  /// cuts a file name short, "&#xD800;" and "&#x110000;" into bytes that are no UTF-8, and drop
  /// a reference of more digits than it reads: each would be a text other than the one written.
  void checkCharacterReference(std::string_view text, size_t pos) const {
    const bool hex = text.substr(pos + 2, 1) == "x";
    const size_t digitsStart = pos + (hex ? 3 : 2);
    size_t end = digitsStart;
    uint32_t code = 0;
    bool beyondUnicode = false;
    while (end < text.size() && (hex ? AsciiText::isHexDigit(text[end]) : AsciiText::isDigit(text[end]))) {
      code = code * (hex ? 16 : 10) + digitValue(text[end]);
      beyondUnicode = beyondUnicode || code > kMaxCodePoint;
      if (beyondUnicode)
        code = kMaxCodePoint + 1;  // stays beyond, however many digits follow
      ++end;
    }
    const bool terminated = end < text.size() && text[end] == ';';
    // A reference is shown up to its ';', or its first characters when it runs on.
    constexpr size_t kMaxShown = 24;
    const size_t shownEnd = std::min(terminated ? end + 1 : end, pos + kMaxShown);
    const std::string shown = std::string(text.substr(pos, shownEnd - pos)) + (shownEnd < end ? "..." : "");
    if (end == digitsStart || !terminated)
      fail(lineAt(text, pos), "the character reference '" + shown + "' is malformed (\"&#\" and decimal digits, or \"&#x\" "
                              "and hexadecimal digits, then ';'); write an '&' as &amp;");
    if (beyondUnicode || !isXmlChar(code))
      fail(lineAt(text, pos), "the character reference '" + shown +
                                  "' names no character XML allows (a NUL, a control character other than tab and "
                                  "line breaks, a surrogate, U+FFFE, U+FFFF or a number beyond U+10FFFF); write the "
                                  "text without it");
  }

  static constexpr uint32_t kMaxCodePoint = 0x10FFFF;

  static uint32_t digitValue(char c) {
    return AsciiText::isDigit(c) ? uint32_t(c - '0') : uint32_t(AsciiText::toLower(c) - 'a' + 10);
  }

  /// XML 1.0's Char: #x9 | #xA | #xD | [#x20-#xD7FF] | [#xE000-#xFFFD] | [#x10000-#x10FFFF].
  static bool isXmlChar(uint32_t code) {
    return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
           (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= kMaxCodePoint);
  }

  static int lineAt(std::string_view text, size_t pos) {
    return static_cast<int>(1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
  }

  [[noreturn]] void fail(int line, const std::string& problem) const {
    std::string message = m_source;
    if (line > 0)
      message += ", line " + std::to_string(line);
    throw std::runtime_error(message + ": " + problem);
  }

  static std::string describeParseError(const tinyxml2::XMLDocument& doc) {
    switch (doc.ErrorID()) {
      case tinyxml2::XML_ERROR_EMPTY_DOCUMENT: return "empty document";
      case tinyxml2::XML_ERROR_MISMATCHED_ELEMENT: return "malformed XML: element not closed or closed by another tag";
      case tinyxml2::XML_ERROR_PARSING_ELEMENT: return "malformed XML: broken element";
      case tinyxml2::XML_ERROR_PARSING_ATTRIBUTE: return "malformed XML: broken or repeated attribute";
      case tinyxml2::XML_ERROR_PARSING_TEXT: return "malformed XML: broken text or text outside an element";
      case tinyxml2::XML_ERROR_PARSING_COMMENT: return "malformed XML: broken comment";
      case tinyxml2::XML_ELEMENT_DEPTH_EXCEEDED: return "malformed XML: elements nested too deeply";
      default: return std::string("malformed XML (") + tinyxml2::XMLDocument::ErrorIDToName(doc.ErrorID()) + ")";
    }
  }

  std::string required(const tinyxml2::XMLElement& e, const char* key) const {
    const char* value = e.Attribute(key);
    if (!value)
      fail(e.GetLineNum(), "<" + std::string(e.Name()) + "> has no '" + key + "' attribute");
    return value;
  }

  /// Attributes in file order; the lines of their names find repeats without a search of
  /// the list, which would make a long list quadratic.
  struct Attributes {
    AttributeList list;
    std::unordered_map<std::string_view, int> lines;
  };

  void readAttribute(const tinyxml2::XMLElement& e, Attributes& into) const {
    const char* key = e.Attribute("name");
    if (!key)
      required(e, "name");
    std::string value = required(e, "value");
    // The view stays valid while the document lives.
    if (const auto [first, isNew] = into.lines.try_emplace(key, e.GetLineNum()); !isNew)
      fail(e.GetLineNum(), keyGivenTwiceRefusal("attribute '" + std::string(key) + "'", {"", first->second},
                                                {"", e.GetLineNum()}));
    into.list.emplace_back(key, std::move(value));
  }

  void readParam(const tinyxml2::XMLElement& e, Properties& block) const {
    std::string name = required(e, "name");
    if (block.hasParam(name))
      fail(e.GetLineNum(), keyGivenTwiceRefusal("parameter '" + name + "' in block '" + block.name() + "'",
                                                {"", block.paramSourceLine(name)}, {"", e.GetLineNum()}));
    const char* type = e.Attribute("type");
    block.setParamText(name, required(e, "value"), type ? type : "");
    block.setParamSourceLine(name, e.GetLineNum());
    Attributes attributes;
    for (auto* child = e.FirstChildElement(); child; child = child->NextSiblingElement()) {
      if (std::strcmp(child->Name(), "attribute") != 0)
        fail(child->GetLineNum(), "unexpected element <" + std::string(child->Name()) + "> in parameter '" + name + "'");
      readAttribute(*child, attributes);
    }
    if (!attributes.list.empty())
      block.setParamAttributes(name, std::move(attributes.list));
  }

  void readBlock(const tinyxml2::XMLElement& e, Properties& block) const {
    block.setName(required(e, "name"));
    block.setSourceLine(e.GetLineNum());
    Attributes attributes;
    for (auto* child = e.FirstChildElement(); child; child = child->NextSiblingElement()) {
      const char* tag = child->Name();
      if (std::strcmp(tag, "attribute") == 0)
        readAttribute(*child, attributes);
      else if (std::strcmp(tag, "param") == 0)
        readParam(*child, block);
      else if (std::strcmp(tag, "block") == 0)
        readBlock(*child, *block.addSubProperties(std::string()));
      else
        fail(child->GetLineNum(), "unexpected element <" + std::string(tag) + "> in block '" + block.name() + "'");
    }
    block.setAttributes(std::move(attributes.list));
  }

  std::string m_source;
};

}  // namespace

std::string PropertiesXml::toXml(const Properties& properties) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  appendBlock(out, properties, 0);
  return out;
}

std::unique_ptr<Properties> PropertiesXml::fromXml(std::string_view text) {
  return Reader("Properties XML").parse(text);
}

void PropertiesXml::saveFile(const Properties& properties, const std::string& path) {
  const std::string text = toXml(properties);
  try {
    AtomicFileWriter file(path);
    file.write(text);
    file.commit();
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("Cannot save properties file '" + path + "': " + e.what());
  }
}

void PropertiesXml::saveFile(const Properties& properties, AtomicFileSet& files, const std::string& path) {
  const std::string text = toXml(properties);
  try {
    AtomicFileWriter& file = files.add(path);
    file.write(text);
    file.finish();
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("Cannot save properties file '" + path + "': " + e.what());
  }
}

std::unique_ptr<Properties> PropertiesXml::loadFile(const std::string& path) {
  std::string text;
  try {
    text = InputFile::readText(path, kMaxFileBytes);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("Cannot open properties file '" + path + "': " + e.what());
  }
  return Reader("Properties file '" + path + "'").parse(text);
}

}  // namespace Velkaron
