#pragma once

#include "sdk/core/CoreExport.h"
#include "sdk/core/write/FileReplacement.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Velkaron {

/// The one gate every file the programs write passes. It knows where files are written (the
/// inventory), checks the targets of a run before any work, and, while a run is open, is asked
/// by every AtomicFileWriter of the process before it creates a file.
///
/// A run tells the gate its inputs and its outputs, each with what named it ("-o", "--set
/// resultFilename", "the data file of 'out.mhd' (-o)"). check() then refuses, before the work
/// starts, an output that
/// - is one of the inputs (the same file, also through a symbolic or hard link), unless the
///   output was added as the in-place save of that input,
/// - is the same file as another output of the run,
/// - is no regular file (a folder, FIFO, device or socket), read-only, or in a folder that is
///   missing or cannot take a file.
/// The message names the very file, the reason and what named it: "cannot write 'out.raw': it
/// is a FIFO (named pipe), not a regular file (the data file of 'out.mhd', named by -o)".
///
/// open() makes the gate one of the process's open runs until it is destroyed: then a writer
/// of a file the run did not list is refused when the file is an input, and the files the run
/// listed as outputs are staged (by the outermost open run that lists them: a writer that
/// opens a gate of its own inside a run, as the recording folder export does, has its files
/// wait for that run), not renamed: commit() replaces them all once the run has
/// succeeded, all or nothing (FileReplacement), and a run that ends without commit (an error,
/// an exception, an interrupt) leaves every one of them as it was and no temporary. What a
/// staged file is gets taken again at commit: one that has become an input since check() (a
/// link made while the run worked) is refused then, and nothing is replaced. Files the run did not list (the settings file, caches) are written at
/// once, as without a run. A gate opened with Staging::None (the workstation's session) only
/// guards its inputs; a run opened inside it (a panel's) is checked against them too.
class VELKARON_CORE_EXPORT OutputGate {
public:
  /// One place where a program writes a file. `id` is what the inventory's tests key their
  /// cases by; `namedBy` says what gives the file its name; `code` where the write is (the
  /// source files, separated by blanks, that the write check matches against the tree).
  struct Writer {
    std::string_view id;
    std::string_view namedBy;
    std::string_view code;
  };
  /// Every place any program of the tree (app/, tools/, the plug-in, the SDK) writes a file.
  /// A new writer joins this list, and the inventory's table test then asks for its cases.
  static const std::vector<Writer>& inventory();
  /// The entry `id` of the inventory; std::logic_error for an id it does not hold, so a
  /// writer names itself only by an id listed there.
  static const Writer& writer(std::string_view id);

  /// A file a run will write, with what named it ("-o", "--set resultFilename").
  struct Target {
    std::string path;
    std::string namedBy;
    /// A folder the run writes its files into (an export's location), made by makeFolder when
    /// missing; each of its files is a target of its own.
    bool folder = false;
    /// Why the writer refuses the target before any work, as only it can tell (a folder that
    /// holds another recording's files); check() refuses it as any other reason.
    std::string refused = {};
  };

  /// The file the setting `key` names, as Algorithm::filesToWrite lists it ("the setting
  /// resultFilename"); none for an empty `path`.
  static std::vector<Target> namedBySetting(std::string_view key, const std::string& path);

  /// Whether the staged outputs of an open run wait for commit() or are written at once.
  enum class Staging { UntilCommit, None };

  OutputGate();
  /// Closes the gate when open; staged files not committed are removed, their targets kept.
  ~OutputGate();
  OutputGate(const OutputGate&) = delete;
  OutputGate& operator=(const OutputGate&) = delete;

  /// A file the run reads; `namedBy` says what it is to the user ("input 2 of this run", "a
  /// file this session loaded"), as a refusal quotes it ("it is input 2 of this run").
  void addInput(const std::string& path, std::string namedBy);
  /// A file the run writes. `inPlace`: the output is the documented in-place save of the main
  /// data (velkaron run --in-place -o INPUT), which may replace an input.
  void addOutput(Target target, bool inPlace = false);

  /// Checks every output as the class comment says, against the inputs of this gate and of
  /// every open one; throws std::runtime_error for the first refused one. A folder target is
  /// refused when it, or the nearest folder above it that exists, is no folder or takes no new
  /// entry; a file in a missing folder target is checked as one the run makes there. Leaves
  /// nothing behind.
  void check() const;

  /// Makes this gate an open run, the innermost one, until it is destroyed.
  void open(Staging staging = Staging::UntilCommit);
  /// Replaces the targets of the staged files, in the order they were written, all or nothing.
  /// Throws std::runtime_error naming the file, with nothing replaced, when a staged file has
  /// become an input of an open run since check() (other than the in-place save it was
  /// checked as), or when a rename fails (FileReplacement::commit says which files, if any,
  /// could not be put back).
  void commit();

  /// Why a writer could not replace `path` ("it is a FIFO (named pipe), not a regular file",
  /// "it is read-only; ...", "it is a folder, ..."), judged on the file a symbolic link names;
  /// nullopt when it can. Does not look at the folder; opens nothing.
  static std::optional<std::string> targetProblem(const std::string& path);
  /// targetProblem, and whether the folder can take a new file (by creating and removing a
  /// temporary): throws std::runtime_error with the reason. Programs check their outputs with
  /// it before long work.
  static void checkTarget(const std::string& path);
  /// Whether the paths name one file: the same existing file (also through a symbolic or hard
  /// link), or the same place for a file yet to be made.
  static bool sameFile(const std::string& a, const std::string& b);
  /// Makes the folder `path` and those above it that are missing. The outermost open run that
  /// lists the folder as a target removes the folders it made when it ends without commit (a
  /// failed export leaves no empty folders). Throws std::runtime_error naming the folder that
  /// could not be made.
  static void makeFolder(const std::string& path);

  /// The file `path` names when it is a symbolic link (followed link by link, relative links
  /// from their own folder); `path` itself otherwise. A writer replaces that file and keeps
  /// the link. Throws std::runtime_error for a loop of links.
  static std::string fileBehindLinks(const std::string& path);

  // Called by AtomicFileWriter (the gate's writer), not by programs:

  /// Why the temporary of `path` could not be made, from the errno of the attempt: "its folder
  /// 'nodir' does not exist", or "cannot create a temporary file beside it (reason)".
  static std::string temporaryProblem(const std::string& path, int error);
  /// Whether a writer may create `path`: targetProblem, and with an open run, that it is no
  /// input the run did not allow it to replace. Throws std::runtime_error with the reason.
  static void admit(const std::string& path);
  /// Hands a finished temporary to the open run when its file is one of the run's staged
  /// outputs (the run renames it at commit and removes it otherwise): true then. False when
  /// no run stages it: the writer renames it itself. Throws std::runtime_error when the run
  /// has staged that file already (two outputs of one run onto one file).
  static bool stage(FileReplacement::File file);
  /// How namesInFolder() lists a folder: once for the open run, or now.
  enum class Listing { OncePerRun, Now };
  /// The names in `folder` that start with `prefix`, for the look for journals a killed
  /// process left (WriteJournal). While a run that stages its outputs is open, the folder is listed once for
  /// that run (it may write thousands of files into one folder), so a name made or removed
  /// since may be missing or still listed; otherwise, and with Listing::Now (a reader's hold of
  /// the folder's sets, which must see every journal there now), it is listed at each call.
  static std::vector<std::string> namesInFolder(const std::string& folder, const std::string& prefix,
                                                Listing listing = Listing::OncePerRun);

  struct State;

private:
  std::unique_ptr<State> m_state;
};

}  // namespace Velkaron
