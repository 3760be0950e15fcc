/*
 * Turns the text at the start of a MetaImage file into checked, typed header values. parse()
 * collects the lines up to ElementDataFile into m_entries, with m_index mapping each key to its
 * position there, then has decodeStandardKeys() fill the typed members and noteIgnoredKeys() word
 * the warning on unknown keys. The typed getters go through require(), so a missing key or a value
 * of the wrong form throws, and decoding leans on the same getters. Order matters while decoding:
 * NDims fixes how many values the sizes, spacing, offset and matrix must have, and the sizes are
 * needed for the byte count, the pose and the number of data files. Later, DataFile::fileName()
 * relies on the numbers and the pattern checked there.
 */
#include "sdk/lib/MetaImageHeader.h"

#include "sdk/core/AsciiText.h"
#include "sdk/core/write/InputFile.h"
#include "sdk/core/KeysGivenOnce.h"
#include "sdk/core/NearestName.h"
#include "sdk/core/NumberText.h"
#include "sdk/core/PropertyValue.h"
#include "sdk/lib/ImageDescriptor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <Eigen/LU>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <stdexcept>

namespace Velkaron {

namespace {

/// More channels than any image the SDK handles; keeps the product of the sizes sane.
constexpr long long kMaxChannels = 1024;

struct ElementTypeName {
  std::string_view name;
  PixelType type;
};
// Searched in both directions, by elementTypeName() and elementTypeOf(). Each name and each type
// stands in one row, so the two lookups are inverse to each other. The refusal text in
// decodeStandardKeys() spells the names out by hand and has to follow a change made here.
constexpr std::array<ElementTypeName, 8> kElementTypes = {{
    {"MET_UCHAR", PixelType::UByte},
    {"MET_CHAR", PixelType::Byte},
    {"MET_USHORT", PixelType::UShort},
    {"MET_SHORT", PixelType::Short},
    {"MET_UINT", PixelType::UInt},
    {"MET_INT", PixelType::Int},
    {"MET_FLOAT", PixelType::Float},
    {"MET_DOUBLE", PixelType::Double},
}};

using AsciiText::trimmed;
using Detail::splitBlanks;

/// Edits within which an unknown key is taken for a misspelt key read.
constexpr size_t kNearKeyEdits = 2;

/// The keys read (docs/file-format.md, "Keys read"). An unknown key a few edits from one of them
/// is most likely that key misspelt, and the image would silently read without it
/// ("ElementSpacinq" leaving the spacing at 1).
const std::vector<std::string>& keysRead() {
  // Built on the first call and kept until the program ends, so the reference stays valid. A key
  // that decodeStandardKeys() looks up belongs in this list too: otherwise noteIgnoredKeys() could
  // report it as ignored although it took effect, and hiddenKey() would not recognise it behind
  // stray bytes.
  static const std::vector<std::string> keys = {
      "ObjectType", "NDims", "DimSize", "ElementType", "ElementNumberOfChannels", "ElementSpacing", "ElementSize",
      "Offset", "Position", "Origin", "TransformMatrix", "Orientation", "Rotation", "AnatomicalOrientation",
      "Modality", "BinaryData", "BinaryDataByteOrderMSB", "ElementByteOrderMSB", "CompressedData",
      "CompressedDataSize", "HeaderSize", "ElementDataFile",
  };
  return keys;
}

bool isKeyRead(std::string_view key) {
  return std::find(keysRead().begin(), keysRead().end(), key) != keysRead().end();
}

/// Keys the format defines beside those read: each is itself, not a misspelt key read (short
/// ones such as "Name" and "ID" are a couple of edits from much).
bool isOtherStandardKey(std::string_view key) {
  static constexpr std::array<std::string_view, 15> keys = {
      "ObjectSubType", "TransformType", "CenterOfRotation", "ElementMin", "ElementMax", "HeaderSizePerSlice",
      "Comment", "AcquisitionDate", "Name", "ID", "ParentID", "Color", "SequenceID",
      "ElementToIntensityFunctionSlope", "ElementToIntensityFunctionOffset",
  };
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

/// The per-frame keys of a tracked sequence ("Seq_Frame0012_ProbeToTrackerTransform"), which its
/// reader takes from the same header.
constexpr std::string_view kFrameKeyPrefix = "Seq_Frame";

/// Why `key` is no key of the format ("holds the byte 0xC3, ..."), or empty. The format's keys
/// are ASCII letters, digits and underscores; other printable ASCII is let through, as other
/// writers' keys may hold it ("0008|0060"). A byte outside printable ASCII is in no key: a
/// byte-order mark in front of a later line (two files joined, a pasted block), a control byte,
/// or UTF-8 text.
std::string keyBytesProblem(std::string_view key) {
  // Tested ahead of the loop, because the mark's own bytes lie outside printable ASCII and the
  // loop would report just the first of them as a bare number.
  if (InputFile::byteOrderMarkLength(key) > 0)
    return "starts with a byte-order mark, which no MetaImage key holds (are two files joined into one?)";
  for (const char c : key) {
    // Where char is signed, the byte 0xC3 would be -61; the cast makes it 195, so the message
    // shows the byte as it stands in the file.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f)
      return fmt::format("holds the byte 0x{:02X}, which no MetaImage key holds", byte);
  }
  return {};
}

/// The key a reader uses that the bytes outside printable ASCII in `key` hide ("ElementSpacing"
/// behind a byte-order mark or a control byte), or empty. Such a key, passed over as unknown as
/// any other, would take the key it hides with it without a word: the header is refused. A key
/// hiding none is passed over, as ITK passes it over ("Kommentar_Länge").
std::string hiddenKey(std::string_view key) {
  // Builds the key as it looks without its unprintable bytes. A clean key that is read comes back
  // unchanged, which is why parse() also compares the result with the key before refusing.
  // "Kommentar_Länge" shrinks to "Kommentar_Lnge", which is neither a key read nor a per-frame
  // key, so the result is empty.
  std::string printable;
  for (const char c : key)
    if (const auto byte = static_cast<unsigned char>(c); byte >= 0x20 && byte < 0x7f)
      printable += c;
  // Trimmed once more because dropping a leading control byte can bare a blank that stood behind
  // it, and the comparison with the known keys is exact.
  const std::string_view shown = trimmed(printable);
  return isKeyRead(shown) || shown.starts_with(kFrameKeyPrefix) ? std::string(shown) : std::string();
}

/// A short, printable excerpt of text that may be binary, for error messages.
std::string excerpt(std::string_view s) {
  constexpr size_t kMax = 40;
  std::string out;
  for (size_t i = 0; i < s.size() && i < kMax; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  }
  if (s.size() > kMax)
    out += "...";
  return out;
}

std::optional<long long> toInteger(std::string_view s) { return NumberText::parseInteger(s); }

std::optional<double> toNumber(std::string_view s) { return NumberText::parseDouble(s); }

// An empty key stands for a line on which no usable key was found, and the message then names the
// line alone. Being noreturn, this lets callers such as boolean() end in a failure without a
// return value.
[[noreturn]] void failAt(int line, std::string_view key, const std::string& problem) {
  if (key.empty())
    throw std::runtime_error(fmt::format("MetaImage header, line {}: {}", line, problem));
  throw std::runtime_error(fmt::format("MetaImage header, line {}, key '{}': {}", line, key, problem));
}

[[noreturn]] void fail(const MetaImageHeader::Entry& e, const std::string& problem) {
  failAt(e.line, e.key, problem);
}

/// The parts of a file-name pattern with exactly one integer conversion ("%d", "%i", "%u",
/// optionally with a zero flag and a width, as in "slice%03d.raw"); "%%" is a literal "%".
struct Pattern {
  // "slice%03d.raw" splits into the prefix "slice", the suffix ".raw", zeroPad true and width 3.
  // Width 0 means that none was written, and zeroPad has no effect then.
  std::string prefix;
  std::string suffix;
  bool zeroPad = false;
  int width = 0;
};

std::optional<Pattern> splitPattern(std::string_view text) {
  Pattern p;
  bool found = false;
  // Literal text goes to the prefix until the conversion is met, and to the suffix from there on.
  std::string* out = &p.prefix;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *out += text[i];
      continue;
    }
    // An escaped percent sign has to be recognised before a conversion is looked for: in
    // "100%%_%02d.raw" the prefix becomes "100%_" and the one conversion is still free to follow.
    if (i + 1 < text.size() && text[i + 1] == '%') {
      *out += '%';
      ++i;
      continue;
    }
    if (found)
      return std::nullopt;
    size_t j = i + 1;
    // Just the first zero is the flag; further digits belong to the width, so "%003d" also gives a
    // zero-padded width of 3.
    if (j < text.size() && text[j] == '0') {
      p.zeroPad = true;
      ++j;
    }
    int width = 0;
    int digits = 0;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
      width = width * 10 + (text[j] - '0');
      // At most two digits are taken, which limits the width to 99 and keeps the sum far from
      // overflowing on a long run of digits.
      if (++digits > 2)
        return std::nullopt;
      ++j;
    }
    // Refuses a "%" at the end of the text as well as forms such as "%x", "%-3d" and "%ld".
    if (j >= text.size() || (text[j] != 'd' && text[j] != 'i' && text[j] != 'u'))
      return std::nullopt;
    p.width = width;
    found = true;
    out = &p.suffix;
    // Leaves i on the conversion letter; the loop's own increment then steps past it.
    i = j;
  }
  if (!found)
    return std::nullopt;
  return p;
}

bool isSliceDimensionToken(std::string_view s) { return s == "2" || AsciiText::upper(s) == "2D"; }

}  // namespace

// -- DataFile ------------------------------------------------------------------------------

size_t MetaImageHeader::DataFile::fileCount() const {
  switch (kind) {
    case Kind::Local:
      return 0;
    case Kind::File:
      return 1;
    case Kind::List:
      return names.size();
    case Kind::Pattern:
      // Both ends count: 1 to 9 in steps of 2 gives 8 / 2 + 1 = 5 files, and 10 to 1 in steps of
      // -1 gives 10. The division needs a step other than 0, which decodeStandardKeys() ensures
      // for a parsed header.
      return static_cast<size_t>((last - first) / step + 1);
  }
  return 0;
}

std::string MetaImageHeader::DataFile::fileName(size_t i) const {
  // Local data has no files, so any index ends here and the switch is not reached for it.
  if (i >= fileCount())
    throw std::out_of_range(fmt::format("MetaImage data file {} out of range ({} files)", i, fileCount()));
  switch (kind) {
    case Kind::Local:
      break;
    case Kind::File:
      return name;
    case Kind::List:
      return names[i];
    case Kind::Pattern: {
      // The pattern is kept as text and split anew on each call. For a parsed header the split
      // succeeds, as decodeStandardKeys() has tried it before accepting the pattern.
      const std::optional<Pattern> p = splitPattern(name);
      if (!p)
        break;
      const long long number = first + static_cast<long long>(i) * step;
      std::string digits = fmt::format("{}", number);
      // The width is a minimum: 7 under "%03d" becomes "007", under "%3d" it gets two blanks in
      // front, and 1234 keeps its four digits under both. A minus sign counts towards the width,
      // so -5 becomes "-05".
      if (p->width > 0)
        digits = p->zeroPad ? fmt::format("{:0{}d}", number, p->width) : fmt::format("{:>{}d}", number, p->width);
      return p->prefix + digits + p->suffix;
    }
  }
  throw std::logic_error("MetaImage data file has no name");
}

// A type without a row is a mistake of the caller, hence invalid_argument, whereas elementTypeOf()
// returns nullopt for an unknown name so that parsing can refuse it with the line. The view points
// at a string literal and does not expire.
std::string_view MetaImageHeader::elementTypeName(PixelType type) {
  for (const ElementTypeName& t : kElementTypes)
    if (t.type == type)
      return t.name;
  throw std::invalid_argument(fmt::format("pixel type {} has no MetaImage element type", static_cast<int>(type)));
}

std::optional<PixelType> MetaImageHeader::elementTypeOf(std::string_view name) {
  for (const ElementTypeName& t : kElementTypes)
    if (t.name == name)
      return t.type;
  return std::nullopt;
}

// -- parsing -------------------------------------------------------------------------------

std::string_view MetaImageHeader::keyOf(std::string_view line) {
  // The first '=' ends the key, so later ones belong to the value: "Comment = a = b" has the key
  // "Comment". The result is a view into the line and lives no longer than the text behind it.
  const size_t equals = line.find('=');
  return equals == std::string_view::npos ? std::string_view() : trimmed(line.substr(0, equals));
}

bool MetaImageHeader::namesFileList(std::string_view value) {
  // The first word alone decides. "LIST 3D" counts as a list here and is refused later by
  // decodeStandardKeys(), while "LIST.raw" is an ordinary file name.
  const std::vector<std::string_view> words = splitBlanks(value);
  return !words.empty() && AsciiText::equalIgnoringCase(words[0], "LIST");
}

MetaImageHeader MetaImageHeader::parse(std::string_view text) {
  MetaImageHeader h;
  bool complete = false;
  // A mark at the very start is stepped over, not cut off: positions still count from the start of
  // the given text, so dataOffset() includes the mark's bytes.
  size_t pos = InputFile::byteOrderMarkLength(text);
  int line = 0;
  // Stopping at ElementDataFile keeps pixel bytes behind the header from being split into lines
  // and refused as malformed.
  while (pos < text.size() && !complete) {
    const size_t newline = text.find('\n', pos);
    const size_t end = newline == std::string_view::npos ? text.size() : newline;
    // A last line without a newline puts next at the end of the text, which ends the loop and, for
    // ElementDataFile, leaves a data offset equal to the text's size.
    const size_t next = newline == std::string_view::npos ? text.size() : newline + 1;
    std::string_view content = text.substr(pos, end - pos);
    if (!content.empty() && content.back() == '\r')
      content.remove_suffix(1);
    pos = next;
    // Checked before the increment, since overflowing a signed int is undefined behaviour.
    if (line == INT_MAX)
      failAt(line, {}, "too many lines");
    ++line;
    // Blank lines are passed over after they are counted, so the numbers in messages match those
    // of a text editor.
    if (trimmed(content).empty())
      continue;
    const size_t equals = content.find('=');
    if (equals == std::string_view::npos)
      failAt(line, {}, fmt::format("expected 'Key = Value', found '{}'", excerpt(content)));
    const std::string_view key = keyOf(content);
    if (key.empty())
      failAt(line, {}, fmt::format("no key in front of '=' in '{}'", excerpt(content)));
    if (const std::string hidden = hiddenKey(key); !hidden.empty() && hidden != key)
      failAt(line, {}, fmt::format("the key '{}' {}; it hides the key {}", excerpt(key), keyBytesProblem(key), hidden));
    // Has to come before the insertion below: emplace() would silently keep the index on the first
    // entry while the second was still appended to m_entries.
    if (const Entry* earlier = h.find(key))
      throw std::runtime_error("MetaImage header: " + keyGivenTwiceRefusal(key, {"", earlier->line}, {"", line}));
    // The size before the push_back is the position the new entry will get. A position, unlike a
    // pointer, survives both growth of the vector and copying of the header.
    h.m_index.emplace(std::string(key), h.m_entries.size());
    h.m_entries.push_back(Entry{std::string(key), std::string(trimmed(content.substr(equals + 1))), line});

    if (key == "ElementDataFile") {
      complete = true;
      h.m_dataOffset = next;
    }
  }
  if (!complete)
    throw std::runtime_error(
        "MetaImage header: no 'ElementDataFile' line (the header is incomplete or this is not a MetaImage file)");

  // A file list names one data file per line after the key.
  if (namesFileList(h.m_entries.back().value)) {
    // The names are gathered before decoding because decodeStandardKeys() compares their number
    // with the slices. Blank lines name no file and are left out; a last line without a newline
    // still counts.
    std::string_view rest = text.substr(h.m_dataOffset);
    while (!rest.empty()) {
      const size_t newline = rest.find('\n');
      const std::string_view name = trimmed(rest.substr(0, newline));
      if (!name.empty())
        h.m_dataFile.names.emplace_back(name);
      rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    }
    // In a list header the rest of the text is file names, so no pixel data is left to begin after
    // the key's line.
    h.m_dataOffset = text.size();
  }
  h.decodeStandardKeys();
  h.noteIgnoredKeys();
  return h;
}

void MetaImageHeader::noteIgnoredKeys() {
  std::vector<std::string> texts;
  for (const Entry& e : m_entries) {
    if (isOtherStandardKey(e.key) || isKeyRead(e.key))
      continue;
    const std::string bytes = keyBytesProblem(e.key);
    const std::string meant = NearestName::didYouMeanWithin(e.key, keysRead(), kNearKeyEdits);
    // Either reason is enough for a mention. "ElementSpacinq" is one edit from a key read and gets
    // the suggestion; a key with a foreign byte is named even when it resembles nothing. With no
    // such key the joined text is empty, which ignoredKeysWarning() hands out as no warning.
    if (!bytes.empty() || !meant.empty())
      texts.push_back(ignoredText(excerpt(e.key), {e.line},
                                  "no such key is read" + (bytes.empty() ? std::string() : ": it " + bytes) + meant));
  }
  m_ignoredKeysWarning = fmt::format("{}", fmt::join(texts, "; "));
}

// -- lookup --------------------------------------------------------------------------------

const MetaImageHeader::Entry* MetaImageHeader::find(std::string_view key) const {
  // The map's std::less<> compares a string_view directly, so no std::string is built per lookup.
  // The match is exact: a key in another case is a different key.
  const auto it = m_index.find(key);
  return it == m_index.end() ? nullptr : &m_entries[it->second];
}

const MetaImageHeader::Entry& MetaImageHeader::require(std::string_view key) const {
  if (const Entry* e = find(key))
    return *e;
  throw std::runtime_error(fmt::format("MetaImage header: the key '{}' is missing", key));
}

const std::string& MetaImageHeader::value(std::string_view key) const { return require(key).value; }

long long MetaImageHeader::integer(std::string_view key) const {
  const Entry& e = require(key);
  const std::optional<long long> v = toInteger(trimmed(e.value));
  // Tests whether a number was read, not its value: 0 passes.
  if (!v)
    fail(e, fmt::format("expected an integer, found '{}'", excerpt(e.value)));
  return *v;
}

double MetaImageHeader::number(std::string_view key) const {
  const Entry& e = require(key);
  const std::optional<double> v = toNumber(trimmed(e.value));
  if (!v)
    fail(e, fmt::format("expected a number, found '{}'", excerpt(e.value)));
  return *v;
}

bool MetaImageHeader::boolean(std::string_view key) const {
  const Entry& e = require(key);
  const std::string v = AsciiText::upper(e.value);
  if (v == "TRUE" || v == "1")
    return true;
  if (v == "FALSE" || v == "0")
    return false;
  fail(e, fmt::format("expected True or False, found '{}'", excerpt(e.value)));
}

std::vector<long long> MetaImageHeader::integers(std::string_view key, size_t count) const {
  const Entry& e = require(key);
  const std::vector<std::string_view> words = splitBlanks(e.value);
  // The count has to match exactly and is checked before any word is read: "DimSize = 512 512"
  // under NDims 3 fails as two values, not as a wrong number.
  if (words.size() != count)
    fail(e, fmt::format("expected {} integers, found {} values", count, words.size()));
  std::vector<long long> out;
  for (std::string_view w : words) {
    const std::optional<long long> v = toInteger(w);
    if (!v)
      fail(e, fmt::format("'{}' is not an integer", excerpt(w)));
    out.push_back(*v);
  }
  return out;
}

// Works as integers() does, and leaves it to the caller to ask whether the values are finite;
// decodeStandardKeys() tests offsets and matrices itself.
std::vector<double> MetaImageHeader::numbers(std::string_view key, size_t count) const {
  const Entry& e = require(key);
  const std::vector<std::string_view> words = splitBlanks(e.value);
  if (words.size() != count)
    fail(e, fmt::format("expected {} numbers, found {} values", count, words.size()));
  std::vector<double> out;
  for (std::string_view w : words) {
    const std::optional<double> v = toNumber(w);
    if (!v)
      fail(e, fmt::format("'{}' is not a number", excerpt(w)));
    out.push_back(*v);
  }
  return out;
}

// The result follows the order of the argument, not of the file, and leaves out absent keys. Its
// front is therefore the preferred synonym, against which decodeStandardKeys() compares the
// others.
std::vector<const MetaImageHeader::Entry*> MetaImageHeader::findAll(std::initializer_list<std::string_view> keys) const {
  std::vector<const Entry*> found;
  for (std::string_view key : keys)
    if (const Entry* e = find(key))
      found.push_back(e);
  return found;
}

// -- standard keys -------------------------------------------------------------------------

void MetaImageHeader::decodeStandardKeys() {
  if (const Entry* e = find("ObjectType"); e && AsciiText::upper(e->value) != "IMAGE")
    fail(*e, fmt::format("'{}' is not an image; only images are read", excerpt(e->value)));

  const long long nDims = integer("NDims");
  // The range is tested on the long long, before the narrowing cast; a huge value could otherwise
  // be cut down to a valid 2 or 3.
  if (nDims != 2 && nDims != 3)
    fail(require("NDims"), fmt::format("{} dimensions; only 2D and 3D images are read", nDims));
  m_nDims = static_cast<int>(nDims);
  const size_t n = static_cast<size_t>(m_nDims);

  const std::vector<long long> dims = integers("DimSize", n);
  for (size_t i = 0; i < n; ++i) {
    // The bounds make the cast to int exact. A 2D header fills just x and y and leaves z at its
    // initial 1, so the products and the pose below need no case of their own.
    if (dims[i] < 1 || dims[i] > INT_MAX)
      fail(require("DimSize"), fmt::format("size {} out of range (1 to {})", dims[i], INT_MAX));
    m_dimSize[static_cast<Eigen::Index>(i)] = static_cast<int>(dims[i]);
  }

  const Entry& type = require("ElementType");
  m_elementTypeName = type.value;
  const std::optional<PixelType> known = elementTypeOf(type.value);
  if (!known)
    fail(type, fmt::format("'{}' is not supported (MET_UCHAR, MET_CHAR, MET_USHORT, MET_SHORT, MET_UINT, "
                           "MET_INT, MET_FLOAT, MET_DOUBLE are)",
                           excerpt(type.value)));
  m_elementType = *known;

  if (contains("ElementNumberOfChannels")) {
    const long long channels = integer("ElementNumberOfChannels");
    if (channels < 1 || channels > kMaxChannels)
      fail(require("ElementNumberOfChannels"), fmt::format("{} out of range (1 to {})", channels, kMaxChannels));
    m_channels = static_cast<int>(channels);
  }

  // Multiplied in steps with a check after each: 512 x 512 x 100 voxels of a two-byte type and one
  // channel give 52428800. Three sizes near 2^31 overflow at the third factor. The limit at
  // INT64_MAX lets the size also be held in a signed 64-bit number.
  uint64_t bytes = pixelTypeSize(m_elementType) * static_cast<uint64_t>(m_channels);
  for (int i = 0; i < 3; ++i)
    if (__builtin_mul_overflow(bytes, static_cast<uint64_t>(m_dimSize[i]), &bytes) || bytes > uint64_t(INT64_MAX))
      fail(require("DimSize"), "the image would need more than 2^63 bytes");
  m_dataSize = bytes;

  // Older writers give the size of a voxel, "ElementSize", and no spacing: ITK takes it for the
  // spacing then, and so does this reader. Where both are given, ElementSpacing is the spacing
  // (a voxel may be thinner than the step between slices).
  const char* spacingKey = contains("ElementSpacing") ? "ElementSpacing"
                           : contains("ElementSize")  ? "ElementSize"
                                                      : nullptr;
  if (spacingKey) {
    const std::vector<double> spacing = numbers(spacingKey, n);
    for (size_t i = 0; i < n; ++i)
      m_spacing[static_cast<Eigen::Index>(i)] = spacing[i];
    // The rule of every image file: a spacing no image can have is refused here as the writer
    // refuses it.
    if (const std::string problem = ImageDescriptor::spacingProblem(m_dimSize, m_spacing); !problem.empty())
      fail(require(spacingKey), problem);
    m_hasSpacing = true;
  }

  // Synonyms may all be given, as long as they say the same.
  const auto disagree = [](const Entry& e, const Entry& first) {
    fail(e, fmt::format("disagrees with '{}' (line {}), which means the same", first.key, first.line));
  };
  const std::vector<const Entry*> offsets = findAll({"Offset", "Position", "Origin"});
  for (const Entry* e : offsets) {
    const std::vector<double> offset = numbers(e->key, n);
    // Comes before the comparison with the first synonym because NaN differs from itself, so two
    // equal NaN entries would be reported as disagreeing.
    if (!std::all_of(offset.begin(), offset.end(), [](double v) { return std::isfinite(v); }))
      fail(*e, "not a finite number");
    // Values are compared as parsed numbers, so "1.0" and "1" agree, but any difference in value,
    // however small, is refused. Synonyms that agree then store the same offset again.
    if (e != offsets.front() && offset != numbers(offsets.front()->key, n))
      disagree(*e, *offsets.front());
    for (size_t i = 0; i < n; ++i)
      m_offset[static_cast<Eigen::Index>(i)] = offset[i];
  }

  const std::vector<const Entry*> matrices = findAll({"TransformMatrix", "Orientation", "Rotation"});
  for (const Entry* e : matrices) {
    const std::vector<double> m = numbers(e->key, n * n);
    if (!std::all_of(m.begin(), m.end(), [](double v) { return std::isfinite(v); }))
      fail(*e, "not a finite number");
    if (e != matrices.front() && m != numbers(matrices.front()->key, n * n))
      disagree(*e, *matrices.front());
    // For 2D this leaves the third row and column as (0, 0, 1). The file's "0 1 -1 0" then fills
    // column 0 with (0, 1) and column 1 with (-1, 0), that is the rows 0 -1 and 1 0.
    m_direction.setIdentity();
    // The file lists the direction of voxel axis 0 first, then axis 1, ...: columns here.
    for (size_t axis = 0; axis < n; ++axis)
      for (size_t world = 0; world < n; ++world)
        m_direction(static_cast<Eigen::Index>(world), static_cast<Eigen::Index>(axis)) = m[axis * n + world];
    // Written as a negated "greater than" so that a NaN determinant, possible when huge finite
    // entries overflow, is refused too; "at most 1e-12" would be false for NaN and let it through.
    if (!(std::abs(m_direction.determinant()) > 1e-12))
      fail(*e, "the matrix is singular");
  }

  // Offset, orientation and spacing each finite may still place the image nowhere.
  if (!imageToWorld().allFinite()) {
    const std::vector<const Entry*> placing =
        findAll({"ElementSpacing", "ElementSize", "TransformMatrix", "Orientation", "Rotation"});
    // With none of these keys given, the spacing is 1 and the direction the identity, which alone
    // keep the pose finite. An offset entry must then exist, so taking the front of offsets is
    // valid.
    fail(placing.empty() ? *offsets.front() : *placing.front(), "the image's pose is not finite");
  }

  if (const Entry* e = find("AnatomicalOrientation"))
    m_anatomicalOrientation = e->value;

  if (contains("BinaryData"))
    m_binaryData = boolean("BinaryData");

  const std::vector<const Entry*> byteOrders = findAll({"BinaryDataByteOrderMSB", "ElementByteOrderMSB"});
  for (const Entry* e : byteOrders) {
    const bool msb = boolean(e->key);
    // The first key is exempt because m_byteOrderMSB still holds its default false: a single
    // "True" would otherwise be compared with that and refused.
    if (e != byteOrders.front() && msb != m_byteOrderMSB)
      disagree(*e, *byteOrders.front());
    m_byteOrderMSB = msb;
  }

  if (contains("CompressedData"))
    m_compressed = boolean("CompressedData");
  if (contains("CompressedDataSize")) {
    const long long size = integer("CompressedDataSize");
    // A negative size has to be stopped before the cast to unsigned, which would turn -1 into the
    // largest 64-bit value.
    if (size < 0)
      fail(require("CompressedDataSize"), "negative size");
    m_compressedDataSize = static_cast<uint64_t>(size);
  }

  if (contains("HeaderSize")) {
    m_headerSize = integer("HeaderSize");
    if (m_headerSize < -1)
      fail(require("HeaderSize"), "must be -1 (data at the end of the file) or a byte count");
  }

  const Entry& dataFile = require("ElementDataFile");
  const std::vector<std::string_view> words = splitBlanks(dataFile.value);
  if (words.empty())
    fail(dataFile, "no data file named");
  const auto requireSlices = [&](const char* what) {
    if (m_nDims != 3)
      fail(dataFile, fmt::format("{} is read for 3D images only (one 2D slice per file)", what));
  };
  // The whole value is compared here but just the first word for LIST, so "LOCAL x.raw" falls
  // through to the last case and is taken as a file name.
  if (AsciiText::upper(dataFile.value) == "LOCAL") {
    m_dataFile.kind = DataFile::Kind::Local;
  } else if (AsciiText::upper(words[0]) == "LIST") {
    requireSlices("a file list");
    if (words.size() > 2 || (words.size() == 2 && !isSliceDimensionToken(words[1])))
      fail(dataFile, "a file list holds 2D slices: 'LIST' or 'LIST 2D'");
    m_dataFile.kind = DataFile::Kind::List;
    if (m_dataFile.names.size() != static_cast<size_t>(m_dimSize.z()))
      fail(dataFile, fmt::format("the list names {} files, but the image has {} slices", m_dataFile.names.size(),
                                 m_dimSize.z()));
  } else if ((words.size() == 4 || words.size() == 5) && words[0].find('%') != std::string_view::npos &&
             toInteger(words[1]) && toInteger(words[2]) && toInteger(words[3])) {
    requireSlices("a numbered file pattern");
    if (words.size() == 5 && !isSliceDimensionToken(words[4]))
      fail(dataFile, "a numbered file pattern holds 2D slices");
    if (!splitPattern(words[0]))
      fail(dataFile, fmt::format("'{}' must hold exactly one integer conversion such as %03d", excerpt(words[0])));
    m_dataFile.kind = DataFile::Kind::Pattern;
    m_dataFile.name = std::string(words[0]);
    // The branch condition has already read these three words as integers, so the optionals hold
    // values. A value that fails that condition is not refused but taken as a plain file name.
    m_dataFile.first = *toInteger(words[1]);
    m_dataFile.last = *toInteger(words[2]);
    m_dataFile.step = *toInteger(words[3]);
    long long span = 0;
    // The distance from first to last must be the step times one less than the slices: 1 to 19 in
    // steps of 2 fits 10 slices, as 18 = 2 * 9. A falling sequence works alike, 10 to 1 in steps
    // of -1 giving -9 on both sides. The builtins report overflow that plain signed arithmetic
    // would leave undefined.
    const bool spanOverflows = __builtin_sub_overflow(m_dataFile.last, m_dataFile.first, &span);
    long long expectedSpan = 0;  // one file per slice
    const bool expectedOverflows =
        __builtin_mul_overflow(m_dataFile.step, static_cast<long long>(m_dimSize.z()) - 1, &expectedSpan);
    // The zero step needs its own test: with one slice and first equal to last, both spans are 0
    // and would match, and fileCount() would then divide by zero.
    if (spanOverflows || expectedOverflows || m_dataFile.step == 0 || span != expectedSpan)
      fail(dataFile, fmt::format("the numbers {} to {} in steps of {} do not name one file per slice ({} slices)",
                                 m_dataFile.first, m_dataFile.last, m_dataFile.step, m_dimSize.z()));
  } else {
    m_dataFile.kind = DataFile::Kind::File;
    // Takes the full value rather than its first word, so a file name may contain blanks.
    m_dataFile.name = dataFile.value;
  }
}

Eigen::Matrix4d MetaImageHeader::imageToWorld() const {
  // Converted to double before halving, so even sizes keep their half: 4 voxels have their centre
  // at index 1.5, which a spacing of 2 places 3 mm from the first voxel. A size of 1 gives 0, so a
  // 2D image gets no shift along z.
  const Eigen::Vector3d centre = (m_dimSize.cast<double>() - Eigen::Vector3d::Ones()) / 2.0;
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.block<3, 3>(0, 0) = m_direction;
  pose.block<3, 1>(0, 3) = m_offset + m_direction * centre.cwiseProduct(m_spacing);
  return pose;
}

}  // namespace Velkaron
