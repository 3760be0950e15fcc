#pragma once

#include "sdk/core/CoreExport.h"

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Velkaron {

/// What the text of one journal (WriteJournal) says: the temporaries its run named, and each
/// commit's steps, the journals of its other folders and whether it reached its commit point.
///
/// The text is a header line and then one record a line, fields separated by one blank, names
/// with the bytes that would end a field or a line (and '%') as %XX: T name; I device inode name;
/// O, C, X commit (opened, committed, closed); P commit device inode journal; B commit device
/// inode backup file device inode generation; N commit file temporary device inode generation
/// (the last three of B and N: what the commit brings to the file; "0 0 -" in a B record of a
/// file the commit removes: nothing). parse() is the one reader of
/// that text: the next program trusts nothing else of a journal.
struct VELKARON_CORE_EXPORT WriteJournalRecord {
  /// The first line of every journal.
  static constexpr const char* kHeader = "velkaron write journal 1\n";

  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
  };
  /// The content a commit brought to a file: its identity and generation (birth and
  /// modification time, size), by which a put-back knows that content again.
  struct NewContent {
    Identity identity;
    std::string generation;
  };
  /// The journal of a commit's other folder, as a P record names it.
  struct PeerJournal {
    std::string path;
    Identity identity;
  };
  struct Temporary {
    std::string name;
    std::optional<Identity> identity;  ///< once the I record names it
  };
  struct Step {
    std::string file;
    std::string backup;     ///< "" for a file that was new
    Identity kept;          ///< of the earlier content
    std::string temporary;  ///< of a new file
    NewContent made;        ///< what the commit renamed onto `file`
  };
  struct Commit {
    std::vector<Step> steps;
    std::vector<PeerJournal> peers;
    bool committed = false;
    bool closed = false;
  };

  std::vector<Temporary> temporaries;
  std::map<long long, Commit> commits;

  /// The record `text` holds; nullopt when it is no journal of ours or one no run writes (an
  /// unknown record, a field missing or too many, a name with a '/' or "..", a broken escape, an
  /// I record of a temporary not named before). A last line without its end (a process killed
  /// while it wrote it) was never acted on and is left out.
  static std::optional<WriteJournalRecord> parse(const std::string& text);

  /// `name` as one field of a line.
  static std::string escaped(const std::string& name);
  /// The bytes of an escaped field; nullopt for a broken escape.
  static std::optional<std::string> decoded(const std::string& field);
};

}  // namespace Velkaron
