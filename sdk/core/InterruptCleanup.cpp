#include "sdk/core/InterruptCleanup.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

namespace Velkaron {

namespace {

/// One registration. The handler takes a slot from Ready to Handling before it reads it, and a
/// registration ends only by taking it from Ready to Free: a slot the handler reads is never
/// refilled meanwhile. Its buffers change only while it is Claimed.
struct Slot {
  enum State : int { Free, Claimed, Ready, Handling };
  enum Kind : int { Remove, Undo, Commit };
  /// Of a commit: Stepping while one of its renames runs, then Open again; Committed or
  /// Interrupted, whichever comes first, for good.
  enum Phase : int { Open, Stepping, Committed, Interrupted };

  std::atomic<int> state{Free};
  Kind kind = Remove;
  std::vector<char> path;  // Remove: the file to remove; Undo: the backup ("" when none)
  std::vector<char> file;  // Undo: the file the backup puts back
  Slot* commit = nullptr;  // Undo: its commit's slot
  std::atomic<int> phase{Open};  // Commit
};

/// Slots come in blocks, linked as they are added and never freed, so the handler walks them
/// without a lock while registrations add more.
constexpr int kBlockSlots = 1024;
struct Block {
  std::array<Slot, kBlockSlots> slots;
  std::atomic<Block*> next{nullptr};
};
/// Made once and never destroyed, so a signal during the process's exit finds it whole.
Block* firstBlock() {
  static Block* const first = new Block;
  return first;
}
std::mutex growing;

/// Set by the handler before it reads anything: a commit then takes no further step, and a
/// commit's slot that an undo being handled may point at is not freed.
std::atomic<bool> interrupting{false};
/// Only the first handler cleans up (two signals may come to two threads at once).
std::atomic<bool> handling{false};

template <typename Visit>
void forEachSlot(Visit visit) {
  for (Block* block = firstBlock(); block; block = block->next.load(std::memory_order_acquire))
    for (Slot& slot : block->slots)
      visit(slot);
}

Slot* slotAt(int ticket) {
  if (ticket < 0)
    return nullptr;
  Block* block = firstBlock();
  for (int i = ticket / kBlockSlots; i > 0 && block; --i)
    block = block->next.load(std::memory_order_acquire);
  return block ? &block->slots[ticket % kBlockSlots] : nullptr;
}

/// The process is ending by a signal another thread handles: nothing more is done here.
[[noreturn]] void waitForTheEnd() {
  for (;;)
    ::pause();
}

/// Whether the handler is to put `commit` back: decided once for good, after a step that is
/// running on another thread (which holds the signals meanwhile) has ended.
bool putBack(Slot& commit) {
  for (;;) {
    int phase = commit.phase.load();
    if (phase == Slot::Stepping)
      continue;
    if (phase == Slot::Committed || phase == Slot::Interrupted)
      return phase == Slot::Interrupted;
    if (commit.phase.compare_exchange_strong(phase, Slot::Interrupted))
      return true;
  }
}

void undo(const Slot& slot) {
  const char* backup = slot.path.data();
  const char* file = slot.file.data();
  if (!putBack(*slot.commit)) {
    // Past the commit point the backup is a second name of content no longer wanted.
    if (backup[0] != '\0')
      ::unlink(backup);
    return;
  }
  if (backup[0] == '\0') {
    ::unlink(file);
    return;
  }
  // A backup that is a second name of the file it guards stays after the rename: removed
  // then. One that could not be put back is kept: it holds the only copy.
  if (::rename(backup, file) == 0)
    ::unlink(backup);
}

void onInterrupt(int signal) {
  if (handling.exchange(true))
    waitForTheEnd();
  const int savedErrno = errno;
  interrupting.store(true);
  forEachSlot([](Slot& slot) {
    // Held from here on: a commit's slot too, which is then never reused meanwhile.
    int ready = Slot::Ready;
    if (!slot.state.compare_exchange_strong(ready, Slot::Handling))
      return;
    if (slot.kind == Slot::Remove)
      ::unlink(slot.path.data());
    else if (slot.kind == Slot::Undo)
      undo(slot);
  });
  errno = savedErrno;
  // Ended by the signal itself, as the caller (a shell, a supervisor) expects.
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

sigset_t interruptSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP})
    sigaddset(&signals, signal);
  return signals;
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
    action.sa_mask = interruptSignals();
    ::sigaction(signal, &action, nullptr);
  }
}

std::vector<char> zeroTerminated(const std::string& text) {
  return std::vector<char>(text.c_str(), text.c_str() + text.size() + 1);
}

/// Claims a free slot, adding a block when every slot is taken; `fill` sets it up before the
/// handler may see it.
template <typename Fill>
int registerSlot(Fill fill) {
  installHandlers();
  for (;;) {
    int base = 0;
    Block* last = firstBlock();
    for (Block* block = firstBlock(); block; block = block->next.load(std::memory_order_acquire)) {
      for (int i = 0; i < kBlockSlots; ++i) {
        Slot& slot = block->slots[i];
        int expected = Slot::Free;
        if (slot.state.load(std::memory_order_relaxed) != Slot::Free ||
            !slot.state.compare_exchange_strong(expected, Slot::Claimed))
          continue;
        fill(slot);
        slot.state.store(Slot::Ready);
        return base + i;
      }
      base += kBlockSlots;
      last = block;
    }
    const std::lock_guard lock(growing);
    if (!last->next.load(std::memory_order_acquire))
      last->next.store(new Block, std::memory_order_release);
  }
}

}  // namespace

int InterruptCleanup::removeOnInterrupt(const std::string& path) {
  if (path.empty())
    return -1;
  return registerSlot([&](Slot& slot) {
    slot.kind = Slot::Remove;
    slot.path = zeroTerminated(path);
  });
}

int InterruptCleanup::openCommit() {
  return registerSlot([](Slot& slot) {
    slot.kind = Slot::Commit;
    slot.phase.store(Slot::Open);
  });
}

int InterruptCleanup::undoOnInterrupt(int commit, const std::string& backup, const std::string& file) {
  Slot* commitSlot = slotAt(commit);
  if (!commitSlot || file.empty())
    return -1;
  return registerSlot([&](Slot& slot) {
    slot.kind = Slot::Undo;
    slot.path = zeroTerminated(backup);
    slot.file = zeroTerminated(file);
    slot.commit = commitSlot;
  });
}

void InterruptCleanup::runStep(int commit, const std::function<void()>& step) {
  Slot* commitSlot = slotAt(commit);
  if (!commitSlot) {
    step();
    return;
  }
  // Held in this thread, so that no handler here waits for the step it interrupted.
  const sigset_t signals = interruptSignals();
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &signals, &before);
  int open = Slot::Open;
  if (!commitSlot->phase.compare_exchange_strong(open, Slot::Stepping) || interrupting.load()) {
    if (open == Slot::Open)
      commitSlot->phase.store(Slot::Open);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    waitForTheEnd();
  }
  struct Release {
    Slot* commit;
    sigset_t mask;
    ~Release() {
      commit->phase.store(Slot::Open);
      ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    }
  } release{commitSlot, before};
  step();
}

void InterruptCleanup::markCommitted(int commit) {
  Slot* commitSlot = slotAt(commit);
  if (!commitSlot)
    return;
  int open = Slot::Open;
  if (!commitSlot->phase.compare_exchange_strong(open, Slot::Committed))
    waitForTheEnd();
}

void InterruptCleanup::forget(int ticket) {
  Slot* slot = slotAt(ticket);
  if (!slot)
    return;
  // A commit's slot stays while a handler runs: an undo it handles may point at it.
  if (slot->kind == Slot::Commit && interrupting.load())
    return;
  // A slot the handler holds is left to it.
  int ready = Slot::Ready;
  slot->state.compare_exchange_strong(ready, Slot::Free);
}

}  // namespace Velkaron
