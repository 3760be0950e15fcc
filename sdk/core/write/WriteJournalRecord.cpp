#include "sdk/core/write/WriteJournalRecord.h"

#include "sdk/core/AsciiText.h"
#include "sdk/core/NumberText.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace Velkaron {

namespace {

/// The name in the journal's folder an escaped field gives; nullopt for one no journal writes
/// (a '/', "..", a broken escape).
std::optional<std::string> unescaped(const std::string& field) {
  std::optional<std::string> name = WriteJournalRecord::decoded(field);
  // Checked after decoding, so that "%2F" or "%2E%2E" is refused just like the plain characters.
  if (!name || name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos)
    return std::nullopt;
  return name;
}

/// The fields of a line, split at each blank.
std::vector<std::string> fieldsOf(const std::string& line) {
  std::vector<std::string> fields;
  // The <= matters: an empty line gives one empty field, so fields[0] exists for every line, and a
  // trailing blank gives an empty last field, which counts towards the record's size.
  for (size_t at = 0; at <= line.size();) {
    const size_t blank = std::min(line.find(' ', at), line.size());
    fields.push_back(line.substr(at, blank - at));
    at = blank + 1;
  }
  return fields;
}

std::optional<WriteJournalRecord::Identity> identityAt(const std::vector<std::string>& fields, size_t at) {
  const std::optional<unsigned long long> device = NumberText::parseUnsigned(fields[at]);
  const std::optional<unsigned long long> inode = NumberText::parseUnsigned(fields[at + 1]);
  if (!device || !inode)
    return std::nullopt;
  return WriteJournalRecord::Identity{static_cast<dev_t>(*device), static_cast<ino_t>(*inode)};
}

/// Adds the commit record of `fields` (O, C, X, P, B or N) to `record`; false for one no run writes.
bool addCommitRecord(const std::vector<std::string>& fields, WriteJournalRecord& record) {
  const std::string& kind = fields[0];
  const std::optional<long long> id = NumberText::parseInteger(fields[1]);
  if (!id)
    return false;
  // Creates the commit on first mention, which is all an O record does; a C, X, P, B or N record
  // is accepted without an O before it.
  WriteJournalRecord::Commit& commit = record.commits[*id];
  if (kind == "C") {
    commit.committed = true;
  } else if (kind == "X") {
    commit.closed = true;
  } else if (kind == "P") {
    const std::optional<WriteJournalRecord::Identity> identity = identityAt(fields, 2);
    // Decoded without the name check: a peer journal lies in another folder, so its path may hold
    // '/'.
    const std::optional<std::string> peer = WriteJournalRecord::decoded(fields[4]);
    if (!identity || !peer)
      return false;
    commit.peers.push_back({*peer, *identity});
  } else if (kind == "B") {
    const std::optional<WriteJournalRecord::Identity> kept = identityAt(fields, 2);
    const std::optional<std::string> backup = unescaped(fields[4]);
    const std::optional<std::string> file = unescaped(fields[5]);
    const std::optional<WriteJournalRecord::Identity> made = identityAt(fields, 6);
    if (!kept || !backup || !file || !made)
      return false;
    // The line gives the backup before the file, the step takes the file first. The generation
    // stays as the raw field.
    commit.steps.push_back({*file, *backup, *kept, "", {*made, fields[8]}});
  } else if (kind == "N") {
    const std::optional<std::string> file = unescaped(fields[2]);
    const std::optional<std::string> temporary = unescaped(fields[3]);
    const std::optional<WriteJournalRecord::Identity> made = identityAt(fields, 4);
    if (!file || !temporary || !made)
      return false;
    commit.steps.push_back({*file, "", {}, *temporary, {*made, fields[6]}});
  }
  return true;
}

}  // namespace

std::string WriteJournalRecord::escaped(const std::string& name) {
  std::string out;
  for (const char c : name) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be escaped
    // as if below ' '. As it is, UTF-8 names pass unchanged and "a b%" becomes "a%20b%25".
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= ' ' || c == '%' || byte == 0x7f)
      out += fmt::format("%{:02X}", byte);
    else
      out += c;
  }
  return out;
}

std::optional<std::string> WriteJournalRecord::decoded(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '%') {
      out += field[i];
      continue;
    }
    // Both digits are checked first because std::stoi would accept "4x" as 4 and throw on "xx".
    if (i + 2 >= field.size() || !AsciiText::isHexDigit(field[i + 1]) || !AsciiText::isHexDigit(field[i + 2]))
      return std::nullopt;
    out += static_cast<char>(std::stoi(field.substr(i + 1, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

std::optional<WriteJournalRecord> WriteJournalRecord::parse(const std::string& text) {
  if (text.rfind(kHeader, 0) != 0)
    return std::nullopt;
  WriteJournalRecord record;
  std::map<std::string, size_t> temporaryAt;
  // Only text up to a '\n' is a record, so an unfinished last line is never looked at.
  for (size_t at = std::strlen(kHeader), end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::vector<std::string> fields = fieldsOf(text.substr(at, end - at));
    const std::string& kind = fields[0];
    static const std::map<std::string, size_t> sizes = {{"T", 2}, {"I", 4}, {"O", 2}, {"C", 2}, {"X", 2},
                                                         {"P", 5}, {"B", 9}, {"N", 7}};
    const auto size = sizes.find(kind);
    if (size == sizes.end() || fields.size() != size->second)
      return std::nullopt;
    if (kind != "T" && kind != "I") {
      if (!addCommitRecord(fields, record))
        return std::nullopt;
      continue;
    }
    const std::optional<std::string> temporary = unescaped(fields.back());
    if (!temporary)
      return std::nullopt;
    if (kind == "T") {
      // An index stays good while the vector grows. A name recorded twice points to its latest
      // entry, which then takes the identity.
      temporaryAt[*temporary] = record.temporaries.size();
      record.temporaries.push_back({*temporary, std::nullopt});
      continue;
    }
    const std::optional<WriteJournalRecord::Identity> identity = identityAt(fields, 1);
    const auto named = temporaryAt.find(*temporary);
    if (!identity || named == temporaryAt.end())
      return std::nullopt;
    record.temporaries[named->second].identity = identity;
  }
  return record;
}

}  // namespace Velkaron
