#include "sdk/core/write/InterruptCleanup.h"

#include "sdk/core/ConsoleLine.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace Velkaron {

namespace {

/// One registration. The handler takes a slot from Ready to Handling before it reads it, and a
/// registration ends only by taking it from Ready to Free: a slot the handler reads is never
/// refilled meanwhile. Its buffers change only while it is Claimed.
struct Slot {
  enum State : int { Free, Claimed, Ready, Handling };
  enum Kind : int { Remove, Undo, Commit, Record, Replaced };
  /// Of a commit: Stepping while one of its renames runs, then Open again; Stepping while its
  /// CommitRecord writes the journal's commit point, then Committed; Committed or Interrupted,
  /// whichever comes first, for good.
  enum Phase : int { Open, Stepping, Committed, Interrupted };

  std::atomic<int> state{Free};
  Kind kind = Remove;
  std::vector<char> path;  // Remove, Record: the file to remove; Undo: the backup ("" when none)
  /// Undo: the file the backup puts back; Remove: the file the temporary was to replace ("" for
  /// none), as it was; Replaced: a file replaced for good. The last line names them.
  std::vector<char> file;
  /// The file `path` names (Undo without a backup: `file`) is only touched while it is this one.
  std::atomic<bool> identified{false};
  dev_t device = 0;
  ino_t inode = 0;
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
/// Made once and never destroyed, so a signal during the process's exit finds it whole. Made
/// by installHandlers() before any handler is installed: the handler never constructs it.
Block* firstBlock() {
  static Block* const first = new Block;
  return first;
}

/// A child process made by fork() has replaced no file itself yet.
void forgetReplacedInChild();
void watchForks() {
  static const bool watching = ::pthread_atfork(nullptr, nullptr, forgetReplacedInChild) == 0;
  (void)watching;
}
std::mutex growing;


/// The files replaced for good are named on the last line, the first few of them: more are
/// counted here instead of registered.
constexpr int kNamedReplaced = 8;
std::atomic<int> namedReplaced{0};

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

void forgetReplacedInChild() {
  namedReplaced.store(0);
  forEachSlot([](Slot& slot) {
    int ready = Slot::Ready;
    if (slot.kind == Slot::Replaced)
      slot.state.compare_exchange_strong(ready, Slot::Free);
  });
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

/// Whether `path` is the file `slot` identified (async-signal-safe: lstat).
bool isIdentified(const Slot& slot, const char* path) {
  if (!slot.identified.load())
    return false;
  struct stat st {};
  return ::lstat(path, &st) == 0 && st.st_dev == slot.device && st.st_ino == slot.inode;
}

/// Names for the handler's line, each once, the first few of them: pointers into the slots,
/// which stay while the handler runs (async-signal-safe: no allocation, strcmp only).
struct NameList {
  static constexpr int kShown = 8;
  const char* names[kShown] = {};
  int count = 0;
  bool more = false;

  bool holds(const char* name) const {
    for (int i = 0; i < count; ++i)
      if (std::strcmp(names[i], name) == 0)
        return true;
    return false;
  }
  void add(const char* name) {
    if (name[0] == '\0' || holds(name))
      return;
    if (count < kShown)
      names[count++] = name;
    else
      more = true;
  }
  bool empty() const { return count == 0 && !more; }
};

/// What the handler did, for its line: the files it leaves new, those it leaves (or put back) as
/// they were, and those that were to be made new and are not there.
struct Outcome {
  bool failed = false;
  NameList keptNew;
  NameList asTheyWere;
  NameList notMade;
};

/// Sorts the files left as they were by whether they are there: one that is not was new to the
/// run, and is not made (async-signal-safe: lstat).
void sortOutNotMade(Outcome& outcome) {
  NameList there;
  for (int i = 0; i < outcome.asTheyWere.count; ++i) {
    struct stat st {};
    const char* name = outcome.asTheyWere.names[i];
    if (::lstat(name, &st) == 0 || errno != ENOENT)
      there.add(name);
    else
      outcome.notMade.add(name);
  }
  // Those beyond the names shown cannot be sorted out: they are said with the earlier files.
  there.more = outcome.asTheyWere.more;
  if (there.empty() && outcome.asTheyWere.more)
    outcome.notMade.more = true;
  outcome.asTheyWere = there;
}

void undo(const Slot& slot, Outcome& outcome) {
  const char* backup = slot.path.data();
  const char* file = slot.file.data();
  if (!putBack(*slot.commit)) {
    outcome.keptNew.add(file);
    // Past the commit point the backup is a second name of content no longer wanted.
    if (backup[0] != '\0' && isIdentified(slot, backup))
      ::unlink(backup);
    return;
  }
  outcome.asTheyWere.add(file);
  if (backup[0] == '\0') {
    if (isIdentified(slot, file))
      ::unlink(file);
    return;
  }
  if (!isIdentified(slot, backup))
    return;  // not made yet (or a name someone else took): nothing of this step to put back
  // A backup that is a second name of the file it guards stays after the rename: removed
  // then. One that could not be put back is kept: it holds the only copy, which its journal
  // names for the next program.
  if (::rename(backup, file) == 0)
    ::unlink(backup);
  else
    outcome.failed = true;
}

/// The line an interrupt ends with, one per signal and outcome: made before any handler runs.
struct Line {
  const char* text;
  size_t size;
};
template <size_t N>
constexpr Line line(const char (&text)[N]) {
  return {text, N - 1};
}
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};
constexpr Line kInterruptedBy[] = {
    line("interrupted by SIGINT: "),
    line("interrupted by SIGTERM: "),
    line("interrupted by SIGHUP: "),
    line("interrupted by SIGXFSZ (the file size limit): "),
};
constexpr Line kNothingWritten = line("nothing was written");
constexpr Line kEarlierAsTheyWere = line("; the earlier files are as they were");
constexpr Line kCompletedKept = line("the files it had completed are kept");
constexpr Line kStillWriting = line("; those it was still writing are as they were");
constexpr Line kNotMade = line("; these new files were not made");
constexpr Line kNotPutBack = line("some files could not be put back; the next program to meet them puts them back");

void say(const char* text, size_t size) {
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::write(STDERR_FILENO, text + done, size - done);
    if (n <= 0 && errno != EINTR)
      return;
    done += n > 0 ? static_cast<size_t>(n) : 0;
  }
}
void say(const Line& text) { say(text.text, text.size); }
void say(const char* text) { say(text, std::strlen(text)); }

/// ": 'a', 'b'", and ", and others" when there were more than it shows.
void sayNames(const NameList& names) {
  for (int i = 0; i < names.count; ++i) {
    say(i == 0 ? ": '" : ", '");
    say(names.names[i]);
    say("'");
  }
  if (names.more)
    say(names.count == 0 ? ": some" : ", and others");
}

/// `list` after `text`, when it names any file.
void sayList(const Line& text, const NameList& list) {
  if (list.empty())
    return;
  say(text);
  sayNames(list);
}

/// The last line: which files are new, which are as they were and which were not made, by name
/// where the process registered them; only what is so ("earlier files" only where there were).
/// On a line of its own, also when a progress bar held the line open.
void sayOutcome(const Outcome& outcome, int signal) {
  if (ConsoleLine::lineOpenOnStandardError())
    say("\n");
  for (size_t i = 0; i < 4; ++i)
    if (kSignals[i] == signal)
      say(kInterruptedBy[i]);
  if (outcome.failed) {
    say(kNotPutBack);
  } else if (outcome.keptNew.empty()) {
    say(kNothingWritten);
    sayList(kEarlierAsTheyWere, outcome.asTheyWere);
    sayList(kNotMade, outcome.notMade);
  } else {
    say(kCompletedKept);
    sayNames(outcome.keptNew);
    sayList(kStillWriting, outcome.asTheyWere);
    sayList(kNotMade, outcome.notMade);
  }
  say("\n");
}

void onInterrupt(int signal) {
  if (handling.exchange(true))
    waitForTheEnd();
  const int savedErrno = errno;
  interrupting.store(true);
  Outcome outcome;
  NameList removedTemporaries;
  forEachSlot([&outcome, &removedTemporaries](Slot& slot) {
    // A slot being filled on another thread (which holds the signals meanwhile) is waited for.
    int state = slot.state.load();
    while (state == Slot::Claimed)
      state = slot.state.load();
    // Held from here on: a commit's slot too, which is then never reused meanwhile.
    int ready = Slot::Ready;
    if (!slot.state.compare_exchange_strong(ready, Slot::Handling))
      return;
    if (slot.kind == Slot::Record) {
      slot.state.store(Slot::Ready);  // the journals go last
    } else if (slot.kind == Slot::Replaced) {
      outcome.keptNew.add(slot.file.data());
    } else if (slot.kind == Slot::Remove) {
      // A temporary made and gone already was renamed over its file (or removed by its writer):
      // what became of the file is said by the registration that replaced it, not here.
      const bool made = slot.identified.load();
      if (made && isIdentified(slot, slot.path.data()))
        ::unlink(slot.path.data());
      else if (made)
        return;
      removedTemporaries.add(slot.file.data());
    } else if (slot.kind == Slot::Undo) {
      undo(slot, outcome);
    }
  });
  if (namedReplaced.load() > kNamedReplaced)
    outcome.keptNew.more = true;
  // A file whose temporary was removed is as it was, unless a commit that reached its commit
  // point made it new.
  for (int i = 0; i < removedTemporaries.count; ++i)
    if (!outcome.keptNew.holds(removedTemporaries.names[i]))
      outcome.asTheyWere.add(removedTemporaries.names[i]);
  outcome.asTheyWere.more = outcome.asTheyWere.more || removedTemporaries.more;
  sortOutNotMade(outcome);
  // The journals go last, and only when everything they name was handled: else the next program
  // finishes what this could not.
  if (!outcome.failed)
    forEachSlot([](Slot& slot) {
      int ready = Slot::Ready;
      if (slot.kind == Slot::Record && slot.state.compare_exchange_strong(ready, Slot::Handling) &&
          isIdentified(slot, slot.path.data()))
        ::unlink(slot.path.data());
    });
  sayOutcome(outcome, signal);
  errno = savedErrno;
  // Ended by the signal itself, as the caller (a shell, a supervisor) expects.
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

sigset_t interruptSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : kSignals)
    sigaddset(&signals, signal);
  return signals;
}

/// Installs the handler for each signal still at its default: at every registration, so a
/// process started with a signal ignored (a background job's SIGINT) that later restores the
/// default gets the cleanup from then on.
void installHandlers() {
  firstBlock();
  watchForks();
  for (const int signal : kSignals) {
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

/// What a registration puts in its slot, made before the slot is claimed: while a slot is
/// claimed nothing is allocated or freed (a handler on another thread that waits for the slot
/// may have interrupted its thread inside the allocator).
struct Registration {
  Slot::Kind kind = Slot::Remove;
  std::vector<char> path = {'\0'};
  std::vector<char> file = {'\0'};
  Slot* commit = nullptr;
  bool identified = false;
  dev_t device = 0;
  ino_t inode = 0;
};

/// Claims a free slot, adding a block when every slot is taken, and fills it from
/// `registration` (whose buffers it swaps with the slot's earlier ones) before the handler may
/// see it. The interrupt signals are held in this thread meanwhile, so that a handler (on another
/// thread) that waits for the slot never waits for itself. When the process is being
/// interrupted, waits for the end: what the slot registers is not to be made.
int registerSlot(Registration& registration) {
  installHandlers();
  const sigset_t signals = interruptSignals();
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &signals, &before);
  int ticket = -1;
  while (ticket < 0) {
    int base = 0;
    Block* last = firstBlock();
    for (Block* block = firstBlock(); block && ticket < 0; block = block->next.load(std::memory_order_acquire)) {
      for (int i = 0; i < kBlockSlots; ++i) {
        Slot& slot = block->slots[i];
        int expected = Slot::Free;
        if (slot.state.load(std::memory_order_relaxed) != Slot::Free ||
            !slot.state.compare_exchange_strong(expected, Slot::Claimed))
          continue;
        slot.kind = registration.kind;
        slot.path.swap(registration.path);
        slot.file.swap(registration.file);
        slot.commit = registration.commit;
        slot.device = registration.device;
        slot.inode = registration.inode;
        slot.identified.store(registration.identified);
        if (registration.kind == Slot::Commit)
          slot.phase.store(Slot::Open);
        slot.state.store(Slot::Ready);
        ticket = base + i;
        break;
      }
      base += kBlockSlots;
      last = block;
    }
    if (ticket >= 0)
      break;
    const std::lock_guard lock(growing);
    if (!last->next.load(std::memory_order_acquire))
      last->next.store(new Block, std::memory_order_release);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (interrupting.load())
    waitForTheEnd();
  return ticket;
}

/// Runs `step` of `commit` with the interrupt signals held in this thread (so that no handler
/// here waits for the step it interrupted), the commit Stepping meanwhile (so that a handler on
/// another thread waits for it), and leaves the commit in `phaseAfter`, also when `step` throws.
/// When the process is being interrupted, `step` is not run and this waits for the end.
void runAsStep(Slot& commit, Slot::Phase phaseAfter, const std::function<void()>& step) {
  const sigset_t signals = interruptSignals();
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &signals, &before);
  int open = Slot::Open;
  if (!commit.phase.compare_exchange_strong(open, Slot::Stepping) || interrupting.load()) {
    if (open == Slot::Open)
      commit.phase.store(Slot::Open);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    waitForTheEnd();
  }
  struct Release {
    Slot& commit;
    Slot::Phase phase;
    sigset_t mask;
    ~Release() {
      commit.phase.store(phase);
      ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    }
  } release{commit, phaseAfter, before};
  step();
}

}  // namespace

void InterruptCleanup::install() { installHandlers(); }

int InterruptCleanup::removeOnInterrupt(const std::string& path, bool madeYet, const std::string& writing) {
  if (path.empty())
    return -1;
  Registration registration{Slot::Remove, zeroTerminated(path), zeroTerminated(writing)};
  struct stat st {};
  if (madeYet && ::lstat(path.c_str(), &st) == 0) {
    registration.identified = true;
    registration.device = st.st_dev;
    registration.inode = st.st_ino;
  }
  return registerSlot(registration);
}

void InterruptCleanup::made(int ticket, unsigned long long device, unsigned long long inode) {
  Slot* slot = slotAt(ticket);
  if (!slot)
    return;
  slot->device = static_cast<dev_t>(device);
  slot->inode = static_cast<ino_t>(inode);
  slot->identified.store(true);
  // The handler may have passed the slot before it was named: the file goes here then, when it
  // has its name yet (a file made unnamed gets it only after this).
  if (interrupting.load()) {
    if (isIdentified(*slot, slot->path.data()))
      ::unlink(slot->path.data());
    waitForTheEnd();
  }
}

int InterruptCleanup::removeRecordOnInterrupt(const std::string& path, unsigned long long device,
                                              unsigned long long inode) {
  if (path.empty())
    return -1;
  Registration registration{Slot::Record, zeroTerminated(path)};
  registration.identified = true;
  registration.device = static_cast<dev_t>(device);
  registration.inode = static_cast<ino_t>(inode);
  return registerSlot(registration);
}

void InterruptCleanup::noteReplaced(const std::string& file) {
  if (file.empty() || namedReplaced.fetch_add(1) >= kNamedReplaced)
    return;
  Registration registration{Slot::Replaced};
  registration.file = zeroTerminated(file);
  registerSlot(registration);
}

int InterruptCleanup::openCommit() {
  Registration registration{Slot::Commit};
  return registerSlot(registration);
}

int InterruptCleanup::undoOnInterrupt(int commit, const std::string& backup, const std::string& file,
                                      unsigned long long device, unsigned long long inode) {
  Slot* commitSlot = slotAt(commit);
  if (!commitSlot || file.empty())
    return -1;
  Registration registration{Slot::Undo, zeroTerminated(backup), zeroTerminated(file), commitSlot, true,
                            static_cast<dev_t>(device), static_cast<ino_t>(inode)};
  return registerSlot(registration);
}

void InterruptCleanup::runHeld(const std::function<void()>& step) {
  const sigset_t signals = interruptSignals();
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &signals, &before);
  struct Release {
    sigset_t mask;
    ~Release() { ::pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } release{before};
  step();
}

void InterruptCleanup::runStep(int commit, const std::function<void()>& step) {
  Slot* commitSlot = slotAt(commit);
  if (!commitSlot) {
    step();
    return;
  }
  runAsStep(*commitSlot, Slot::Open, step);
}

void InterruptCleanup::commitPoint(int commit, const std::function<void()>& record) {
  Slot* commitSlot = slotAt(commit);
  if (!commitSlot) {
    record();
    return;
  }
  runAsStep(*commitSlot, Slot::Committed, record);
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
