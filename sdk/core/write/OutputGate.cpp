#include "sdk/core/write/OutputGate.h"

#include "sdk/core/write/AtomicFileWriter.h"
#include "sdk/core/write/FileReplacement.h"
#include "sdk/core/write/InputFile.h"
#include "sdk/core/write/TemporaryName.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

namespace Velkaron {

namespace fs = std::filesystem;

const std::vector<OutputGate::Writer>& OutputGate::inventory() {
  // Places first (what a user names), then the file formats they write through. The
  // inventory's table test (tests/app/OutputGateInventoryTest.cpp) holds the cases of each.
  static const std::vector<Writer> writers = {
    // velkaron run and the workstation
    {"velkaron run -o", "-o", "app/datafiles/DataFiles.cpp saveDataFile"},
    {"velkaron run --in-place -o", "-o with --in-place", "app/velkaron/RunCommand.cpp saveInPlace"},
    {"workstation Save As", "the Save As dialog", "app/workstation/WorkstationWindow.cpp saveSelection"},
    {"MetaImage data file", "the name of its .mhd header", "sdk/lib/MetaImageWriter.cpp"},
    // files an algorithm writes itself (Algorithm::filesToWrite)
    {"US.ProbeDeformation statistics table", "the setting resultFilename",
     "us/registration/ProbeDeformationAlgorithm.cpp"},
    {"US.UltrasoundRegistration result table", "the setting resultFilename",
     "us/registration/UltrasoundRegistrationAlgorithmRun.cpp"},
    {"raw data fit table", "the setting resultFilename", "us/rawdata/RawDataAlgorithm.cpp"},
    {"bone segmentation statistics", "the setting Stats File", "us/segmentation/BoneSegmentationBaseAlgorithm.cpp"},
    {"US.ExportCalibration calibration store", "the setting path", "us/calibration/ExportCalibrationAlgorithm.cpp"},
    {"recording folder export", "the setting location (a folder)", "us/io/FreehandUSFolderIoAlgorithm.cpp"},
    {"video export", "the setting location", "sdk/lib/VideoIoAlgorithm.cpp"},
    // the programs' own files
    {"velkaron-screenshot picture", "its picture argument", "app/workstation/WindowPicture.cpp"},
    {"velkaron-workstation --screenshot picture", "--screenshot", "app/workstation/WindowPicture.cpp"},
    {"velkaron-demo-sweep files", "its file argument", "app/demosweep/main.cpp app/demosweep/RegistrationDemo.cpp"},
    {"velkaron-bone-training-frames file", "its output argument", "us/segmentation/BoneTrainingFrames.cpp"},
    {"velkaron-disa-training-data files", "its output folder argument", "app/disatraining/main.cpp"},
    {"velkaron-make-models files", "its output folder argument", "tools/make_models.cpp"},
    {"velkaron-embed-resources source", "its output argument", "tools/embed_resources.cpp"},
    {"velkaron-render-cone-phantom frames", "its file argument", "tools/render_cone_phantom.cpp"},
    {"global settings file", "the settings folder", "sdk/core/GlobalSettings.cpp"},
    {"file dialog settings", "Qt's configuration folder", "sdk/gui/FileDialogSettings.cpp"},
    {"OpenCL probe cache", "the cache folder", "sdk/cl/ClEnvironment.cpp"},
    {"sweep calibration data", "the caller", "us/calibration/SweepCalibrationDataIO.cpp"},
    {"frame grabbing presets", "the caller", "us/processing/FrameGrabbingPresets.cpp"},
    // the file formats the places above write through
    {"native data file", "the caller", "sdk/lib/VelkaronFile.cpp"},
    {"MetaImage file", "the caller", "sdk/lib/MetaImageWriter.cpp"},
    {"DICOM file", "the caller", "sdk/dicom/Writer.cpp"},
    {"OBJ mesh", "the caller", "sdk/lib/MeshIO.cpp"},
    {"tracking sequence file", "the caller", "sdk/lib/TrackingSequenceIO.cpp"},
    {"video file", "the caller", "sdk/lib/VideoWriter.cpp"},
    {"properties file", "the caller", "sdk/core/PropertiesXml.cpp"},
    {"table", "the caller", "sdk/core/Table.cpp"},
  };
  return writers;
}

const OutputGate::Writer& OutputGate::writer(std::string_view id) {
  for (const Writer& entry : inventory())
    if (entry.id == id)
      return entry;
  throw std::logic_error(fmt::format("OutputGate: no writer '{}' in the inventory", id));
}

std::vector<OutputGate::Target> OutputGate::namedBySetting(std::string_view key, const std::string& path) {
  if (path.empty())
    return {};
  return {{path, fmt::format("the setting {}", key)}};
}

namespace {

/// What tells two paths apart as files: the device and inode of an existing file (so a hard
/// link or a symbolic link to it is the same file), else the path made absolute.
struct Identity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string path;
};

Identity identityOf(const std::string& path) {
  Identity identity;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    identity.exists = true;
    identity.device = st.st_dev;
    identity.inode = st.st_ino;
  }
  std::string file = path;
  try {
    file = OutputGate::fileBehindLinks(path);
  } catch (const std::runtime_error&) {
  }
  std::error_code error;
  const fs::path absolute = fs::weakly_canonical(fs::absolute(file, error), error);
  identity.path = error ? file : absolute.string();
  return identity;
}

bool sameIdentity(const Identity& a, const Identity& b) {
  if (a.exists != b.exists)
    return false;
  if (a.exists)
    return a.device == b.device && a.inode == b.inode;
  return a.path == b.path;
}

/// Files by identity, so that finding one among thousands (a training data set's outputs) is no
/// pass over all of them.
class IdentityIndex {
public:
  /// Adds `identity` as `index` unless an earlier one is the same file.
  void add(const Identity& identity, size_t index) {
    if (identity.exists)
      m_byInode.emplace(std::make_pair(identity.device, identity.inode), index);
    m_byPath.emplace(identity.path, index);
  }
  /// The earliest index added that is the same file as `identity`: by device and inode, or by
  /// the path it resolves to (one made since it was added resolves to the same place).
  std::optional<size_t> find(const Identity& identity) const {
    std::optional<size_t> found;
    if (identity.exists)
      if (const auto at = m_byInode.find({identity.device, identity.inode}); at != m_byInode.end())
        found = at->second;
    if (const auto at = m_byPath.find(identity.path); at != m_byPath.end() && (!found || at->second < *found))
      found = at->second;
    return found;
  }

private:
  std::map<std::pair<dev_t, ino_t>, size_t> m_byInode;
  std::map<std::string, size_t> m_byPath;
};

std::string refusal(const OutputGate::Target& target, const std::string& reason) {
  return fmt::format("cannot write '{}': {} (named by {})", target.path, reason, target.namedBy);
}

/// `path` made absolute and normal, without looking at links: how folder targets compare.
fs::path absolutePath(const std::string& path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  return (error ? fs::path(path) : absolute).lexically_normal();
}

/// The nearest folder at or above `path` that exists (".": a relative path's start).
fs::path nearestExisting(const fs::path& path) {
  std::error_code error;
  fs::path at = path;
  while (!at.empty() && !fs::exists(fs::symlink_status(at, error)) && at != at.parent_path())
    at = at.parent_path();
  return at.empty() ? fs::path(".") : at;
}

/// Why a run cannot write files into the folder `path` (made when missing); nullopt when it can.
std::optional<std::string> folderProblem(const std::string& path) {
  const fs::path folder = absolutePath(path);
  const fs::path existing = nearestExisting(folder);
  std::error_code error;
  if (!fs::is_directory(existing, error))
    return existing == folder ? std::string("it is a file, not a folder")
                              : fmt::format("'{}' is a file, not a folder", existing.string());
  if (::access(existing.c_str(), W_OK | X_OK) != 0)
    return existing == folder ? fmt::format("the folder takes no new files ({})", std::strerror(errno))
                              : fmt::format("it cannot be made in '{}' ({})", existing.string(), std::strerror(errno));
  return std::nullopt;
}

/// One lock for every gate: a run's inputs may grow while writers of other threads ask.
std::mutex& gateMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

struct OutputGate::State {
  struct Input {
    std::string path;
    std::string namedBy;
  };
  struct Output {
    Target target;
    bool inPlace = false;
    /// The file the target was when check() passed it: a commit replaces no input that it has
    /// become since (a link made while the run worked).
    Identity checked;
  };

  std::vector<Input> inputs;
  std::vector<Output> outputs;
  /// The file outputs by identity, made at the first look-up after they changed: a writer of
  /// one of thousands of outputs finds it without a look at every other.
  mutable std::optional<IdentityIndex> outputIndex;
  FileReplacement staged;
  /// The output each staged file is, by index into `outputs`.
  std::vector<size_t> stagedOutputs;
  /// The sorted names of each folder its writers looked for journals in, listed once.
  std::map<std::string, std::vector<std::string>> folderListings;
  /// The folders makeFolder made for this run, outermost first; removed when it fails.
  std::vector<std::string> madeFolders;
  bool committed = false;
  Staging staging = Staging::UntilCommit;

  ~State() {
    staged.discard();
    if (committed)
      return;
    // Only emptied folders go: one that something else put a file in meanwhile stays.
    for (auto folder = madeFolders.rbegin(); folder != madeFolders.rend(); ++folder)
      ::rmdir(folder->c_str());
  }

  /// The input that is the same file as `identity`, or null.
  const Input* inputAt(const Identity& identity) const {
    for (const Input& input : inputs)
      if (sameIdentity(identityOf(input.path), identity))
        return &input;
    return nullptr;
  }
  const Output* outputAt(const Identity& identity) const {
    if (!outputIndex) {
      outputIndex.emplace();
      for (size_t i = 0; i < outputs.size(); ++i)
        if (!outputs[i].target.folder)
          outputIndex->add(identityOf(outputs[i].target.path), i);
    }
    // What the index holds is taken again, and a file it does not hold is compared with every
    // output as it is now: a link made since the index may have made a file an output.
    if (const std::optional<size_t> found = outputIndex->find(identity))
      if (sameIdentity(identityOf(outputs[*found].target.path), identity))
        return &outputs[*found];
    for (const Output& output : outputs)
      if (!output.target.folder && sameIdentity(identityOf(output.target.path), identity))
        return &output;
    return nullptr;
  }
  /// Whether the run lists `folder` (made absolute) as a folder target.
  bool listsFolder(const fs::path& folder) const {
    for (const Output& output : outputs)
      if (output.target.folder && absolutePath(output.target.path) == folder)
        return true;
    return false;
  }
};

namespace {

/// The open gates, innermost last: a workstation's session and the run of one of its panels.
std::vector<OutputGate::State*>& openGates() {
  static std::vector<OutputGate::State*> gates;
  return gates;
}

void close(OutputGate::State* state) {
  std::vector<OutputGate::State*>& gates = openGates();
  gates.erase(std::remove(gates.begin(), gates.end(), state), gates.end());
}

/// The input of an open gate that is the file `identity`; null when there is none, or when an
/// open gate lists the file as an output (checked before its run began: an in-place save).
const OutputGate::State::Input* guardedInputAt(const Identity& identity) {
  for (const OutputGate::State* gate : openGates())
    if (gate->outputAt(identity))
      return nullptr;
  for (const OutputGate::State* gate : openGates())
    if (const OutputGate::State::Input* input = gate->inputAt(identity))
      return input;
  return nullptr;
}

/// The names in `folder` that start with `prefix`, sorted.
std::vector<std::string> listFolder(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator entry(folder, error), last; !error && entry != last; entry.increment(error))
    if (std::string name = entry->path().filename().string(); name.starts_with(prefix))
      names.push_back(std::move(name));
  std::sort(names.begin(), names.end());
  return names;
}

/// `namedBy` says what the input is: "input 2 of this run", "a file this session loaded".
std::string inputRefusal(const std::string& namedBy) { return "it is " + namedBy; }

}  // namespace

OutputGate::OutputGate() : m_state(std::make_unique<State>()) {}

OutputGate::~OutputGate() {
  const std::lock_guard lock(gateMutex());
  close(m_state.get());
  m_state.reset();  // the staged temporaries go with it
}

void OutputGate::addInput(const std::string& path, std::string namedBy) {
  const std::lock_guard lock(gateMutex());
  m_state->inputs.push_back({path, std::move(namedBy)});
}

void OutputGate::addOutput(Target target, bool inPlace) {
  const std::lock_guard lock(gateMutex());
  m_state->outputs.push_back({std::move(target), inPlace});
  m_state->outputIndex.reset();
}

void OutputGate::check() const {
  std::vector<State::Output> outputs;
  std::vector<State::Input> inputs;
  {
    // The run's own inputs and those of the gates open around it (the files a workstation
    // session loaded, for the run of one of its panels).
    const std::lock_guard lock(gateMutex());
    outputs = m_state->outputs;
    inputs = m_state->inputs;
    for (const State* gate : openGates())
      if (gate != m_state.get())
        inputs.insert(inputs.end(), gate->inputs.begin(), gate->inputs.end());
  }
  // A file in a folder target that is missing is checked as one the run makes there.
  const auto inAMissingFolderTheRunMakes = [&outputs](const std::string& file) {
    const fs::path folder = absolutePath(file).parent_path();
    std::error_code error;
    if (fs::exists(folder, error))
      return false;
    for (const State::Output& output : outputs) {
      const fs::path made = absolutePath(output.target.path);
      if (output.target.folder && std::mismatch(made.begin(), made.end(), folder.begin(), folder.end()).first == made.end())
        return true;
    }
    return false;
  };
  // Each file's identity is taken once, and found among the others by an index: a run may
  // write thousands of files.
  IdentityIndex inputIndex;
  for (size_t k = 0; k < inputs.size(); ++k)
    inputIndex.add(identityOf(inputs[k].path), k);
  IdentityIndex earlierOutputs;
  for (size_t i = 0; i < outputs.size(); ++i) {
    const Target& target = outputs[i].target;
    if (!target.refused.empty())
      throw std::runtime_error(refusal(target, target.refused));
    if (target.folder) {
      if (const std::optional<std::string> problem = folderProblem(target.path))
        throw std::runtime_error(refusal(target, *problem));
      continue;
    }
    const Identity identity = identityOf(target.path);
    if (!outputs[i].inPlace)
      if (const std::optional<size_t> input = inputIndex.find(identity))
        throw std::runtime_error(refusal(target, inputRefusal(inputs[*input].namedBy)));
    if (const std::optional<size_t> earlier = earlierOutputs.find(identity))
      throw std::runtime_error(
          refusal(target, fmt::format("it is also the output named by {}", outputs[*earlier].target.namedBy)));
    earlierOutputs.add(identity, i);
    try {
      if (inAMissingFolderTheRunMakes(target.path)) {
        if (const std::optional<std::string> problem = targetProblem(target.path))
          throw std::runtime_error(*problem);
      } else {
        checkTarget(target.path);
      }
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(refusal(target, e.what()));
    }
    const std::lock_guard lock(gateMutex());
    if (i < m_state->outputs.size())
      m_state->outputs[i].checked = identity;
  }
}

void OutputGate::open(Staging staging) {
  const std::lock_guard lock(gateMutex());
  m_state->staging = staging;
  close(m_state.get());
  openGates().push_back(m_state.get());
}

void OutputGate::commit() {
  const std::lock_guard lock(gateMutex());
  // What each file is now, not what it was at check(): a link made since to an input (by
  // another process, a script, a sync tool) would have the commit replace that input.
  const std::vector<FileReplacement::File>& files = m_state->staged.files();
  for (size_t i = 0; i < files.size(); ++i) {
    const State::Output& output = m_state->outputs[m_state->stagedOutputs[i]];
    const Identity now = identityOf(files[i].file);
    const bool theCheckedInPlaceSave = output.inPlace && sameIdentity(now, output.checked);
    if (theCheckedInPlaceSave)
      continue;
    const State::Input* input = m_state->inputAt(now);
    for (const State* gate : openGates())
      input = input ? input : gate->inputAt(now);
    if (input)
      throw std::runtime_error(fmt::format(
          "cannot write '{}': it became {} after the run checked it (a link made meanwhile) (named by {}); "
          "nothing was written",
          files[i].target, input->namedBy, output.target.namedBy));
  }
  m_state->stagedOutputs.clear();
  m_state->staged.commit();
  m_state->committed = true;
}

bool OutputGate::sameFile(const std::string& a, const std::string& b) {
  return sameIdentity(identityOf(a), identityOf(b));
}

std::string OutputGate::fileBehindLinks(const std::string& path) {
  std::string current = path;
  // As many links as the system follows in one path.
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
      return current;
    std::error_code error;
    const fs::path named = fs::read_symlink(current, error);
    if (error)
      return current;
    const fs::path folder = fs::path(current).parent_path();
    current = named.is_relative() && !folder.empty() ? (folder / named).string() : named.string();
  }
  throw std::runtime_error("it is a loop of symbolic links");
}

std::optional<std::string> OutputGate::targetProblem(const std::string& path) {
  std::string file;
  try {
    file = fileBehindLinks(path);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENAMETOOLONG)
      return fmt::format("its name is longer than its folder takes ({})", std::strerror(errno));
    return std::nullopt;  // a new file: whether its folder takes it is seen when it is made
  }
  if (const std::optional<std::string> problem = InputFile::problem(file))
    return "it " + *problem;
  // Renaming needs only a writable folder, so a read-only file would be replaced silently.
  // It is refused, as cp and editors do; the write bits count even for the super-user, who
  // passes access().
  if ((st.st_mode & 0222) == 0 || ::access(file.c_str(), W_OK) != 0)
    return std::string("it is read-only; make it writable or save under another name");
  return std::nullopt;
}

void OutputGate::checkTarget(const std::string& path) {
  if (const std::optional<std::string> problem = targetProblem(path))
    throw std::runtime_error(*problem);
  // Can the folder take the temporary? An unnamed file is made there and let go: it never
  // appears in the folder, whatever ends the process.
  const std::string file = fileBehindLinks(path);
  const int unnamed = AtomicFileWriter::openUnnamed(fs::path(file).parent_path().string(), O_WRONLY, 0600);
  if (unnamed >= 0) {
    ::close(unnamed);
    return;
  }
  if (!AtomicFileWriter::unnamedRefused(errno))
    throw std::runtime_error(temporaryProblem(path, errno));
  // Where the file system makes no unnamed file, a named probe is made and removed at once: a
  // process killed outright in between leaves it.
  const std::string probe = TemporaryName::probe(file);
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno != EEXIST)
    throw std::runtime_error(temporaryProblem(path, errno));
  if (fd >= 0) {
    ::close(fd);
    ::unlink(probe.c_str());
  }
}

std::string OutputGate::temporaryProblem(const std::string& path, int error) {
  const fs::path folder = fs::path(fileBehindLinks(path)).parent_path();
  std::error_code ignored;
  if (error == ENOENT && !folder.empty() && !fs::exists(folder, ignored))
    return fmt::format("its folder '{}' does not exist", folder.string());
  if (error == ENOTDIR)
    return fmt::format("its folder '{}' is no folder", folder.string());
  return fmt::format("cannot create a temporary file beside it ({})", std::strerror(error));
}

void OutputGate::makeFolder(const std::string& path) {
  const fs::path folder = absolutePath(path);
  std::vector<fs::path> missing;
  std::error_code error;
  for (fs::path at = folder; !at.empty() && at != at.parent_path() && !fs::exists(fs::symlink_status(at, error));
       at = at.parent_path())
    missing.push_back(at);
  const std::lock_guard lock(gateMutex());
  State* owner = nullptr;
  for (State* gate : openGates())
    if (!owner && gate->listsFolder(folder))
      owner = gate;
  for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
    if (::mkdir(at->c_str(), 0777) != 0 && errno != EEXIST)
      throw std::runtime_error(fmt::format("cannot make the folder '{}' ({})", at->string(), std::strerror(errno)));
    if (owner)
      owner->madeFolders.push_back(at->string());
  }
}

void OutputGate::admit(const std::string& path) {
  if (const std::optional<std::string> problem = targetProblem(path))
    throw std::runtime_error(*problem);
  const std::lock_guard lock(gateMutex());
  if (openGates().empty())
    return;
  // A listed output was checked against the inputs before the run began (its in-place save
  // may replace one); any other file must not be an input.
  if (const State::Input* input = guardedInputAt(identityOf(path)))
    throw std::runtime_error(inputRefusal(input->namedBy));
}

std::vector<std::string> OutputGate::namesInFolder(const std::string& folder, const std::string& prefix,
                                                   Listing when) {
  if (when == Listing::Now)
    return listFolder(folder, prefix);
  const std::lock_guard lock(gateMutex());
  // The outermost run that stages its files: a session (Staging::None) lasts too long to keep a
  // listing for.
  const auto run = std::find_if(openGates().begin(), openGates().end(),
                                [](const State* gate) { return gate->staging == Staging::UntilCommit; });
  if (run == openGates().end())
    return listFolder(folder, prefix);
  std::map<std::string, std::vector<std::string>>& listings = (*run)->folderListings;
  auto listing = listings.find(folder);
  if (listing == listings.end())
    listing = listings.emplace(folder, listFolder(folder, "")).first;
  std::vector<std::string> names;
  for (auto at = std::lower_bound(listing->second.begin(), listing->second.end(), prefix);
       at != listing->second.end() && at->starts_with(prefix); ++at)
    names.push_back(*at);
  return names;
}

bool OutputGate::stage(FileReplacement::File file) {
  const std::lock_guard lock(gateMutex());
  const Identity identity = identityOf(file.file);
  // The outermost open run that lists the file stages it: a gate a writer opens inside a run
  // (the recording folder export's) leaves its files to the run.
  for (auto gate = openGates().begin(); gate != openGates().end(); ++gate) {
    const State::Output* output = (*gate)->outputAt(identity);
    if (!output)
      continue;
    if ((*gate)->staging != Staging::UntilCommit)
      return false;
    const size_t index = static_cast<size_t>(output - (*gate)->outputs.data());
    std::vector<size_t>& staged = (*gate)->stagedOutputs;
    if (std::find(staged.begin(), staged.end(), index) != staged.end())
      throw std::runtime_error(
          fmt::format("this run has written it already (it is the output named by {})", output->target.namedBy));
    staged.push_back(index);
    (*gate)->staged.add(std::move(file));
    return true;
  }
  return false;
}

}  // namespace Velkaron
