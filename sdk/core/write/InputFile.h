#pragma once

#include "sdk/core/CoreExport.h"
#include "sdk/core/write/WriteJournal.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace Velkaron {

/// Checks a path before it is opened for reading, and reads whole text files within a limit.
///
/// Files named by a user or by another file may be anything: a FIFO blocks the reader until
/// someone writes to it, a device such as /dev/zero never ends, a folder opens on some
/// systems and reads as nothing. Readers therefore ask first whether the path (after
/// symbolic links) is a regular file, and read text only up to a stated size.
class VELKARON_CORE_EXPORT InputFile {
public:
  /// Why the existing `path` cannot be read as a file ("is a folder, not a regular file",
  /// "is a FIFO ...", "is a device ..."), or nullopt when it is a regular file or does not
  /// exist (opening it then says why). Opens nothing of the file; first puts back what a
  /// process killed outright while it replaced files in its folder left (WriteJournal, in the
  /// folder of the file behind its symbolic links, where the writer keeps its journal), which
  /// throws std::runtime_error naming each file when it cannot. A file such a journal names and
  /// could not put back here is refused: "may be half replaced: ..." (WriteJournal::doubtAbout).
  static std::optional<std::string> problem(const std::string& path);

  /// The size of the regular file `path`. Throws std::runtime_error with the reason ("cannot
  /// open the file (No such file or directory)", or that of problem()) when it is not one,
  /// and when it is larger than `maxBytes`. Puts back a killed process's files first, as
  /// problem() does.
  static uint64_t requireRegular(const std::string& path, uint64_t maxBytes = UINT64_MAX);

  /// What a reader holds over its whole read of a set of files (a MetaImage header and its data
  /// file, a recording folder's files): no run replaces a set in their folder meanwhile, and no
  /// recovery puts one back.
  using SetHold = WriteJournal::SetHold;
  /// Puts back what a killed process left beside `path` (as problem() does), then holds the sets
  /// of its folder, waiting a few seconds at most for a commit or a recovery under way there.
  /// Throws std::runtime_error with the reason when they do not become whole meanwhile (the
  /// caller names the file), or as problem() does.
  static SetHold holdSet(const std::string& path);

  /// The whole content of the regular file `path`, at most `maxBytes` long. Throws
  /// std::runtime_error with the reason when the path is no regular file, the file is
  /// larger than the limit (also when it grows beyond it while being read) or reading fails.
  static std::string readText(const std::string& path, uint64_t maxBytes);

  /// Reads the next line of `in` into `line` (without its '\n'), as std::getline does, but
  /// at most `maxChars` characters of it: a file of one endless line must not fill memory.
  /// Returns false at the end of the input. Throws std::runtime_error ("the line is longer
  /// than the M characters read of one line"; callers name the file and line) when it is.
  static bool readLine(std::istream& in, std::string& line, size_t maxChars);

  /// `text` without a UTF-8 byte-order mark at its start. Some editors put the mark in front
  /// of a text file; every text reader drops it, so that a file reads alike with or without.
  static std::string_view withoutByteOrderMark(std::string_view text);
  /// The length of a UTF-8 byte-order mark at the start of `text`: 3 or 0.
  static size_t byteOrderMarkLength(std::string_view text);
  /// Passes over a UTF-8 byte-order mark at the current place of `in` (the start of a file);
  /// leaves `in` where it was when none is there.
  static void skipByteOrderMark(std::istream& in);
};

}  // namespace Velkaron
