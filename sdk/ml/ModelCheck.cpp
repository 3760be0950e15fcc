/*
 * Decides whether model bytes are usable by running a helper program on their file and reading how
 * it ended and what it printed. require() looks the bytes' digest up among the remembered verdicts
 * and starts the program only when there is none. judge() turns the outcome into a reason, empty
 * for usable, and a flag for whether the verdict can be kept. Kept verdicts are stored by digest,
 * and a non-empty reason ends as an exception.
 */
#include "sdk/ml/ModelCheck.h"

#include "sdk/core/ModuleLoader.h"
#include "sdk/core/SodiumLibrary.h"
#include "sdk/ml/ChildProcess.h"

#include <fmt/format.h>

#include <signal.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>

namespace Velkaron::ML {

namespace {

/// The rest of the program's first line that starts with `start`, if one does.
std::optional<std::string> lineAfter(const std::string& output, std::string_view start) {
  // Steps from line start to line start, so a match inside a line does not count: "usable " is not
  // found in "unusable x". A last line without a newline is still read, as its end falls back to
  // the output's size.
  for (size_t at = 0; at < output.size();) {
    const size_t end = std::min(output.find('\n', at), output.size());
    if (output.compare(at, start.size(), start) == 0)
      return output.substr(at + start.size(), end - at - start.size());
    at = end + 1;
  }
  return std::nullopt;
}

bool isDigest(std::string_view word) {
  return word.size() == 64 && std::all_of(word.begin(), word.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string signalText(int signal) {
  const char* description = ::sigdescr_np(signal);
  return description ? description : "signal " + std::to_string(signal);
}

/// Why the program's outcome refuses a file, and whether the same bytes would be refused so again.
struct Verdict {
  std::string reason;  ///< empty when it loaded the bytes the caller holds
  bool lasting = false;
};

const Verdict changedWhileChecked{"the file changed while it was checked", false};

/// A refusal "unusable [DIGEST ]REASON": lasting only when it concerns the bytes of `digest`.
/// (A refusal without a reason is still one: an empty reason would read as usable.)
Verdict judgeRefusal(const std::string& refusal, const std::string& digest) {
  // The first word counts as a digest only in the form digest() writes, 64 lower-case hexadecimal
  // digits. A refusal such as "out of memory" thus stays whole as the reason and is not lasting.
  const size_t space = refusal.find(' ');
  const bool aboutBytes = space != std::string::npos && isDigest(std::string_view(refusal).substr(0, space));
  if (aboutBytes && refusal.compare(0, space, digest) != 0)
    return changedWhileChecked;
  const std::string reason = aboutBytes ? refusal.substr(space + 1) : refusal;
  return {reason.empty() ? "the model check gave no reason" : reason, aboutBytes};
}

std::string secondsText(std::chrono::milliseconds duration) {
  return fmt::format("{:g} s", std::chrono::duration<double>(duration).count());
}

// The order of the tests matters: signal and exit code are read only for a program that started
// and met its deadline.
Verdict judge(const ChildProcess::Outcome& outcome, const std::string& digest, std::chrono::milliseconds cpuLimit) {
  if (!outcome.failure.empty())
    return {"the model check cannot be started: " + outcome.failure, false};
  if (outcome.timedOut)
    return {"loading it took more than " + secondsText(cpuLimit * ModelCheck::wallTimeFactor), false};
  if (outcome.signal == SIGXCPU)
    return {"loading it took more than " + secondsText(cpuLimit) + " of CPU time", false};
  if (outcome.signal != 0) {
    const std::optional<std::string> loading = lineAfter(outcome.output, ModelCheck::loadingAnnouncement);
    if (loading && *loading != digest)
      return changedWhileChecked;
    // Kept only when the program had announced this digest, so that it crashed on these very
    // bytes. SIGKILL is left out because it can come from outside and says nothing certain about
    // the file.
    return {"loading it crashed the model check (" + signalText(outcome.signal) + ")",
            outcome.signal != SIGKILL && loading.has_value()};
  }
  const std::optional<std::string> usable = lineAfter(outcome.output, ModelCheck::usableAnswer);
  // Exit code and answer must agree; a usable line with another exit code is not accepted.
  if (outcome.exitCode == 0 && usable)
    return *usable == digest ? Verdict{"", true} : changedWhileChecked;
  const std::optional<std::string> refusal = lineAfter(outcome.output, ModelCheck::unusableAnswer);
  if (outcome.exitCode == 1 && refusal)
    return judgeRefusal(*refusal, digest);
  return {fmt::format("the model check ended without an answer (exit code {})", outcome.exitCode), false};
}

}  // namespace

ModelCheck& ModelCheck::shared() {
  static ModelCheck check(programPath());
  return check;
}

ModelCheck::ModelCheck(std::string program, std::chrono::milliseconds limit)
  : m_program(std::move(program)), m_limit(limit) {}

// A file of 100 MiB that inflates to 300 MiB gets 512 + 2 * 300 = 1112 MiB.
uint64_t ModelCheck::memoryLimit(uint64_t fileBytes, uint64_t inflatedBytes) {
  return baseMemoryBytes + 2 * std::max(fileBytes, inflatedBytes);
}

std::string ModelCheck::digest(ByteBufferView bytes) {
  if (!Sodium::ready())
    throw std::runtime_error("libsodium cannot be initialised");
  // 32 bytes print as the 64 digits isDigest() expects.
  std::array<unsigned char, 32> hash;
  VELKARON_SODIUM(crypto_generichash)(hash.data(), hash.size(), bytes.data(), bytes.size(), nullptr, 0);
  std::string text;
  for (unsigned char byte : hash)
    text += fmt::format("{:02x}", byte);
  return text;
}

std::string ModelCheck::programPath() {
  const std::filesystem::path library(ModuleLoader::folderOf(reinterpret_cast<const void*>(&ModelCheck::programPath)));
  // weakly_canonical accepts a path that does not exist, so a missing program shows up when it is
  // started, not here.
  return std::filesystem::weakly_canonical(library / ".." / "bin" / "velkaron-model-check").string();
}

std::optional<std::string> ModelCheck::knownReason(const std::string& bytesDigest) {
  std::lock_guard lock(m_mutex);
  if (auto known = m_known.find(bytesDigest); known != m_known.end())
    return known->second;
  return std::nullopt;
}

void ModelCheck::require(const std::string& path, ByteBufferView bytes, uint64_t inflatedBytes) {
  const std::string bytesDigest = digest(bytes);
  std::optional<std::string> reason = knownReason(bytesDigest);
  if (!reason) {
    ++m_runs;
    // Rounded up to whole seconds: 1500 ms becomes 2, and a limit under one second does not become
    // 0.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(m_limit).count();
    // No lock is held while the program runs, so two threads with the same new bytes may both
    // start it.
    const ChildProcess::Outcome outcome =
      ChildProcess::run({m_program, "--memory-limit", std::to_string(memoryLimit(bytes.size(), inflatedBytes)),
                         "--time-limit", std::to_string(seconds), path},
                        m_limit * wallTimeFactor);
    const Verdict verdict = judge(outcome, bytesDigest, m_limit);
    if (verdict.lasting) {
      std::lock_guard lock(m_mutex);
      m_known[bytesDigest] = verdict.reason;
    }
    reason = verdict.reason;
  }
  if (!reason->empty())
    throw std::runtime_error("not a usable model: " + *reason);
}

}  // namespace Velkaron::ML
