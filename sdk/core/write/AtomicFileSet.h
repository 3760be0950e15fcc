#pragma once

#include "sdk/core/write/AtomicFileWriter.h"
#include "sdk/core/CoreExport.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Velkaron {

/// Writes the files of one result together: each through an AtomicFileWriter onto a temporary
/// beside it, and none replaces its target before every one is complete. A run that fails on
/// its third file (a full disk, a folder where a file goes) leaves all earlier files as they
/// were, never a new sweep beside the volume of an earlier run. A set destroyed without
/// commit() removes its temporaries.
class VELKARON_CORE_EXPORT AtomicFileSet {
public:
  AtomicFileSet();
  ~AtomicFileSet();
  AtomicFileSet(const AtomicFileSet&) = delete;
  AtomicFileSet& operator=(const AtomicFileSet&) = delete;

  /// The writer of `target`, made as AtomicFileWriter(target) makes it, and refused as the
  /// gate refuses it, or when it is the same file as a target added before (also under
  /// another name: a symbolic or hard link, "./a" for "a"); callers name the file. Finishing
  /// it at once surfaces its write errors while the caller still knows the file; commit()
  /// finishes the others.
  AtomicFileWriter& add(const std::string& target);
  /// Adds `target` with `content`, finished at once. Throws std::runtime_error naming the file
  /// ("cannot write 'FILE': reason").
  void addFile(const std::string& target, std::string_view content);
  /// Has commit() remove `target` with the files it replaces, all or nothing (a file of an
  /// earlier result that this one does not write): a failed, interrupted or killed commit puts
  /// it back (FileReplacement). Refused as the gate refuses a target (a read-only file, an input
  /// of the open run), or when the set writes that file; callers name the file.
  void remove(const std::string& target);

  /// Finishes every file, then renames each over its target in the order they were added and
  /// removes the files to remove, all or nothing (FileReplacement; the files an open run stages
  /// are renamed or removed by the run when it succeeds). Throws std::runtime_error naming the file ("cannot write 'FILE': reason") when
  /// one cannot be finished or replaced: then none is replaced.
  void commit();

  /// The targets, in the order they were added.
  std::vector<std::string> targets() const;

private:
  std::vector<std::unique_ptr<AtomicFileWriter>> m_writers;
  std::vector<std::string> m_removals;
};

}  // namespace Velkaron
