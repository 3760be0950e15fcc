#pragma once

#include "sdk/core/CoreExport.h"

#include <string>

namespace Velkaron {

/// The names a writing process gives beside the file it writes: its temporaries
/// ("<file>.tmp-<pid>-<n>"), the earlier content a commit keeps aside ("<file>.tmp-<pid>-old<n>")
/// and the output check's probe ("<file>.tmp-<pid>-probe"). Where the whole name would be longer
/// than the longest name the folder takes (its NAME_MAX, 255 bytes on most file systems), the
/// file's own name is shortened at its end, at a whole UTF-8 character, so that the tail a writer
/// adds never makes a name the folder takes unwritable: a file of 250 bytes gets the temporary
/// "<its first 235 bytes>.tmp-<pid>-<n>". The journal's next reader knows such names, shortened or
/// not (isOfProcess), and no others.
class VELKARON_CORE_EXPORT TemporaryName {
public:
  /// What a name stands for: a temporary, or a kept earlier content.
  enum class Kind { Temporary, KeptContent };

  /// The temporary number `n` of this process beside `file` (a path; so is the result).
  static std::string temporary(const std::string& file, unsigned n);
  /// The name under which a commit of this process keeps the earlier content of `file` aside.
  static std::string keptContent(const std::string& file, unsigned n);
  /// The name of the output check's probe beside `file`.
  static std::string probe(const std::string& file);

  /// Whether `name` (a name in `folder`, no path) is one process `pid` gives as `kind` beside the
  /// file `file` of that folder (a name too; "" for any file): the file's name (shortened as a
  /// writer there shortens it, or for any file a start of it that is not empty), then
  /// ".tmp-<pid>-", "old" for a kept content, and a number.
  static bool isOfProcess(const std::string& folder, const std::string& name, const std::string& file,
                          const std::string& pid, Kind kind);

  /// Gives the file `fd` (made without a name by AtomicFileWriter::openUnnamed, or opened with
  /// O_PATH) the name `path` as well; returns 0 or the errno of the failure (EEXIST: the name is
  /// taken, and nothing changed).
  static int giveName(int fd, const std::string& path);
};

}  // namespace Velkaron
