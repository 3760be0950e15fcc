#pragma once

#include "sdk/core/CoreExport.h"

#include <functional>
#include <string>
#include <vector>

namespace Velkaron {

class CommitRecord;

/// Puts finished temporaries in place of the files they replace, all or nothing: the files of
/// one run (a volume and a table, a .mhd header and its data file) either all get their new
/// content or all keep the old. While it commits several files, each file it replaces is kept
/// under a second name ("<file>.tmp-<process id>-old<n>", TemporaryName) until the last rename
/// succeeded: a hard link of the very file its step recorded, whatever the name holds by then.
/// When a rename fails, the files replaced before it are put back (one that was new is removed).
/// Before its first rename a commit puts back what runs killed outright left in its folders
/// (WriteJournal: their kept contents would otherwise stay for good), and finds every kept
/// content's name: one that cannot be made (a path longer than the system takes) fails the
/// commit at once, naming the file and why, with nothing replaced.
/// A commit of several files opens one CommitRecord, which records each step before it is
/// taken and sets the one commit point after the last rename, for the interrupt's cleanup
/// (InterruptCleanup) and the folder's journal (WriteJournal) alike: an interrupt before it has
/// the commit put back, as the next program does after a kill; from it on both keep every file
/// new. Temporaries it was given and did not put in place are removed when it is destroyed.
///
/// A file given without a temporary is removed by the commit (a file of an earlier result that
/// the new one does not write): its earlier content is kept under the second name as a replaced
/// file's is, so that a failed, interrupted or killed commit puts it back with the others. The
/// name itself goes (a symbolic link, not the file it names); one that is gone already when the
/// commit begins is passed over.
///
/// The files are written by AtomicFileWriter; a run's are held by its OutputGate until the run
/// succeeded, others by the AtomicFileSet or writer that wrote them.
class VELKARON_CORE_EXPORT FileReplacement {
public:
  struct File {
    std::string target;     ///< as the caller named it, for messages
    std::string temporary;  ///< the finished temporary beside `file`; "" to remove `file`
    std::string file;       ///< what is replaced: the target, or the file its symbolic links name
    int interruptTicket = -1;  ///< the temporary's InterruptCleanup registration, ended here

    /// Whether the commit removes `file` rather than replacing it.
    bool isRemoval() const { return temporary.empty(); }
  };

  FileReplacement();
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  /// Takes the temporary of `file` over: it is renamed at commit() or removed.
  void add(File file);
  const std::vector<File>& files() const { return m_files; }

  /// Renames each temporary over its file (or removes the file), in the order added. When one
  /// cannot be replaced, the earlier ones are put back, every temporary is removed, and
  /// std::runtime_error says "cannot write 'TARGET': cannot replace it (reason)" ("cannot remove
  /// it (reason)" for a removal); when even putting one back fails,
  /// the message goes on to name every file left replaced and where its earlier content is.
  void commit();

  /// Removes every temporary without putting any in place.
  void discard();

  /// Test seam: the function that renames a temporary over its file (::rename when null), so
  /// that a test can make the second rename of a commit fail.
  using Rename = std::function<int(const std::string& temporary, const std::string& file)>;
  static void setRenameForTesting(Rename rename);
  /// Test seam: called with each file as a successful commit lets go of what kept its earlier
  /// content, so that a test can interrupt the commit at that moment.
  using Release = std::function<void(const std::string& file)>;
  static void setReleaseForTesting(Release release);

private:
  struct Step;
  /// Before the first rename: puts back what killed runs left in the files' folders, passes over
  /// a file to remove that is gone already, and finds the name each earlier content of a commit
  /// of several files is kept under (`keptNames`, "" for a file that is not there). Throws, naming the file, where either cannot be done.
  void prepare(std::vector<std::string>& keptNames);
  /// Renames one temporary over its file; with a commit of several files (`record`), records
  /// the step and keeps the file's earlier content first, under `keptName`.
  void replace(const File& file, const std::string& keptName, Step& step, CommitRecord* record);
  /// Puts back the steps `record` holds, the last first, and lets their undo go.
  void putBack(CommitRecord& record, const std::vector<Step>& steps, std::vector<std::string>& notPutBack) const;

  std::vector<File> m_files;
};

}  // namespace Velkaron
