#pragma once

#include "sdk/core/ByteBuffer.h"
#include "sdk/ml/MlExport.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <map>
#include <string>
#include <string_view>

namespace Velkaron::ML {

/// Loads a model file in a process of its own, the program velkaron-model-check, before the
/// program that asked loads it: libtorch's parser and unpickler recurse without bound and
/// allocate what a file tells them, and no scan of the file can bound them all. Whatever a file
/// does to libtorch there (a stack overflow, gigabytes, a hang, an error), the program that
/// asked survives it and refuses the file.
///
/// The checking process runs under limits: its data memory (setrlimit RLIMIT_DATA: 512 MiB for
/// libtorch and the program, which take some 100 MiB, and twice what the file holds, its size
/// or what its members inflate to, whichever is larger) and its CPU time (`timeLimit`), or the
/// lower limits, soft or hard, it inherited (its address space too), and from here its wall
/// time (`wallTimeFactor` times the CPU time: the deadline only ends a program that waits
/// instead of working, and on a busy machine the CPU time a program is given runs slower than
/// the clock). It scans the file as the program does (TorchScriptArchive) and loads the model on
/// a thread of `stackBytes`, a stack smaller than any the program loads models on, so that a
/// file that loads there loads here too. It ends with the program that asked, however that ends
/// (ChildProcess). It names the digest of the bytes it read before it loads them, and answers
/// with it: the answer concerns the bytes the program holds only when the digests are the same.
///
/// What the program answered about exactly the bytes the caller holds (loaded, refused by the
/// scan or libtorch, crashed while loading them) is remembered, by their digest, for the life of
/// the process: the same bytes are not checked again, under any name or time; changed bytes
/// are. A refusal that depends on the moment or concerns other bytes (a time limit reached on a
/// busy machine, a program killed from outside or not started, limits that could not be set, a
/// file unreadable or changed while it was read) is not remembered.
class VELKARON_ML_EXPORT ModelCheck {
public:
  static constexpr std::chrono::seconds timeLimit{60};
  static constexpr int wallTimeFactor = 4;
  static constexpr uint64_t baseMemoryBytes = uint64_t(512) << 20;
  static constexpr size_t stackBytes = size_t(1) << 20;
  /// The program's line before it loads the file's bytes: this, then their digest.
  static constexpr std::string_view loadingAnnouncement = "loading ";
  /// The program's line of answer: "usable DIGEST", "unusable DIGEST REASON" (about the bytes
  /// of DIGEST) or "unusable REASON" (about the moment: nothing was loaded).
  static constexpr std::string_view usableAnswer = "usable ";
  static constexpr std::string_view unusableAnswer = "unusable ";

  /// The check MachineLearningModel::create asks of every TorchScript file the plug-in does
  /// not ship, with the program beside the host's (programPath()).
  static ModelCheck& shared();
  /// A check that runs `program` (velkaron-model-check or one answering like it) with at most
  /// `limit` of CPU time and `wallTimeFactor` times that of wall time.
  explicit ModelCheck(std::string program, std::chrono::milliseconds limit = timeLimit);

  /// Returns when the file `path`, whose bytes the caller holds as `bytes` and whose members
  /// inflate to `inflatedBytes`, loads in a process of its own (at once when the same bytes
  /// loaded before). Throws std::runtime_error ("not a usable model: " and why: "loading it
  /// crashed the model check (Segmentation fault)", "loading it took more than 240 s", "loading
  /// it needs more than the 640 MiB of memory the check allows", libtorch's error, ...).
  void require(const std::string& path, ByteBufferView bytes, uint64_t inflatedBytes);

  /// How often the program was started.
  int runs() const { return m_runs; }

  /// The memory the program may take for a file of `fileBytes` whose members inflate to
  /// `inflatedBytes`.
  static uint64_t memoryLimit(uint64_t fileBytes, uint64_t inflatedBytes);
  /// The digest the program answers with: BLAKE2b-256 of `bytes`, in hexadecimal.
  static std::string digest(ByteBufferView bytes);
  /// velkaron-model-check in the host programs' folder: bin/ beside the folder of this library.
  static std::string programPath();

private:
  /// Why the bytes of `digest` were refused before (empty: they loaded), if they were checked.
  std::optional<std::string> knownReason(const std::string& digest);

  std::string m_program;
  std::chrono::milliseconds m_limit;
  std::mutex m_mutex;
  std::map<std::string, std::string> m_known;  ///< digest: why it is refused, empty when usable
  std::atomic<int> m_runs{0};
};

}  // namespace Velkaron::ML
