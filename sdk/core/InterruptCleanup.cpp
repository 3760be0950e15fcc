#include "sdk/core/InterruptCleanup.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace Velkaron {

namespace {

/// One registration. The handler reads only slots marked Ready, so a slot being filled or
/// freed by another thread is never half read as a path. A slot's buffers are kept for its next
/// registration and change only while it is not Ready.
struct Slot {
  enum State : int { Free, Claimed, Ready };
  std::atomic<int> state{Free};
  std::vector<char> path;
  std::vector<char> restoreTo;  // empty string: remove `path`; else rename `path` back over it
};

// Enough for the files of the largest run a program stages at once (a training data set);
// fixed, since a signal handler may not allocate.
constexpr int kSlots = 4096;
std::array<Slot, kSlots> slots;

void onInterrupt(int signal) {
  const int savedErrno = errno;
  for (Slot& slot : slots) {
    if (slot.state.load(std::memory_order_acquire) != Slot::Ready)
      continue;
    if (slot.restoreTo[0] == '\0') {
      ::unlink(slot.path.data());
      continue;
    }
    // A backup that is a second name of the file it guards stays after the rename: removed
    // then. One that could not be put back is kept: it holds the only copy.
    if (::rename(slot.path.data(), slot.restoreTo.data()) == 0)
      ::unlink(slot.path.data());
  }
  errno = savedErrno;
  // Ended by the signal itself, as the caller (a shell, a supervisor) expects.
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

/// Installs the handler for each signal still at its default: at every registration, so a
/// process started with a signal ignored (a background job's SIGINT) that later restores the
/// default gets the cleanup from then on.
void installHandlers() {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
        current.sa_handler != SIG_DFL)
      continue;
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    for (const int other : {SIGINT, SIGTERM, SIGHUP})
      sigaddset(&action.sa_mask, other);
    ::sigaction(signal, &action, nullptr);
  }
}

int registerSlot(const std::string& path, const std::string& restoreTo) {
  if (path.empty())
    return -1;
  installHandlers();
  for (int i = 0; i < kSlots; ++i) {
    int expected = Slot::Free;
    if (!slots[i].state.compare_exchange_strong(expected, Slot::Claimed, std::memory_order_acq_rel))
      continue;
    slots[i].path.assign(path.c_str(), path.c_str() + path.size() + 1);
    slots[i].restoreTo.assign(restoreTo.c_str(), restoreTo.c_str() + restoreTo.size() + 1);
    slots[i].state.store(Slot::Ready, std::memory_order_release);
    return i;
  }
  return -1;
}

}  // namespace

int InterruptCleanup::removeOnInterrupt(const std::string& path) { return registerSlot(path, ""); }

int InterruptCleanup::restoreOnInterrupt(const std::string& backup, const std::string& file) {
  if (file.empty())
    return -1;
  return registerSlot(backup, file);
}

void InterruptCleanup::forget(int ticket) {
  if (ticket < 0 || ticket >= kSlots)
    return;
  slots[ticket].state.store(Slot::Free, std::memory_order_release);
}

}  // namespace Velkaron
