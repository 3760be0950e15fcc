#pragma once

#include "sdk/core/CoreExport.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace Velkaron {

namespace Detail {
/// What a receiver needs to know of a signal to cut its connections when it dies.
class VELKARON_CORE_EXPORT SignalConnections {
public:
  virtual ~SignalConnections() = default;
  virtual void disconnectReceiver(const void* receiver) = 0;
};
}  // namespace Detail

/// Base of every object that receives signals. Connections made with a receiver are
/// dropped when the receiver is destroyed, so a slot never runs on a dead object.
class VELKARON_CORE_EXPORT SignalReceiver {
public:
  SignalReceiver() = default;
  SignalReceiver(const SignalReceiver&) {}  // connections are not copied
  SignalReceiver& operator=(const SignalReceiver&) { return *this; }
  virtual ~SignalReceiver() { disconnectAll(); }

  /// Drops every connection made with this receiver.
  void disconnectAll() {
    Signals signals;
    {
      std::lock_guard lock(m_mutex);
      signals.swap(m_signals);
      m_sizeAfterSweep = kFirstSweepSize;
    }
    for (auto& [address, weak] : signals)
      if (auto signal = weak.lock())
        signal->disconnectReceiver(this);
  }

  /// Entries of the receiver's list of signals looked at so far: one per connection, and each
  /// entry a sweep for signals that died looks at. n connections look at no more than 3 n,
  /// however many signals there are (a receiver may watch 100,000 tracking sequences).
  uint64_t bookkeepingSteps() const {
    std::lock_guard lock(m_mutex);
    return m_steps;
  }

private:
  template <typename...>
  friend class Signal;
  // Keyed by the signal's address, one entry per signal however often the receiver connects
  // to it. An entry that has expired belonged to a signal that died; another one born at its
  // address takes the entry over.
  using Signals = std::unordered_map<const Detail::SignalConnections*, std::weak_ptr<Detail::SignalConnections>>;
  static constexpr size_t kFirstSweepSize = 32;

  void track(const std::shared_ptr<Detail::SignalConnections>& signal) {
    std::lock_guard lock(m_mutex);
    ++m_steps;
    auto [entry, added] = m_signals.try_emplace(signal.get(), signal);
    if (!added) {
      if (entry->second.expired())
        entry->second = signal;
      return;
    }
    // Entries of dead signals are swept out once the list has doubled since the last sweep,
    // so that each sweep is paid for by the entries added before it.
    if (m_signals.size() < 2 * m_sizeAfterSweep)
      return;
    m_steps += m_signals.size();
    std::erase_if(m_signals, [](const auto& e) { return e.second.expired(); });
    m_sizeAfterSweep = std::max(m_signals.size(), kFirstSweepSize);
  }

  mutable std::mutex m_mutex;
  Signals m_signals;
  size_t m_sizeAfterSweep = kFirstSweepSize;
  uint64_t m_steps = 0;
};

/// A signal with arguments Args.
///
/// Emission rules:
/// - Slots run synchronously in the emitting thread, in the order they were connected.
/// - The slot list is copied before the slots run: a slot connected during an emission
///   first runs on the next emission; a slot disconnected during an emission (also by the
///   destruction of its receiver on another thread) is skipped if it has not run yet.
/// - A blocked signal emits nothing; blocking nests (block twice, unblock twice).
/// - All operations are thread-safe (one recursive mutex per signal, not held while slots run),
///   and a slot may emit, connect or disconnect on the same signal.
/// - Copying an object that holds a signal gives the copy a fresh signal without connections.
template <typename... Args>
class VELKARON_CORE_EXPORT Signal {
public:
  using Slot = std::function<void(Args...)>;

  Signal() : m_state(std::make_shared<State>()) {}
  Signal(const Signal&) : Signal() {}
  Signal& operator=(const Signal&) { return *this; }
  ~Signal() { disconnectAll(); }

  /// Connects a slot whose lifetime is tied to `receiver`. Returns a connection id.
  int connect(SignalReceiver* receiver, Slot slot) {
    int id = addConnection(receiver, std::move(slot));
    if (receiver)
      receiver->track(m_state);
    return id;
  }
  /// Connects a member function of a receiver.
  template <typename R>
  int connect(R* receiver, void (R::*method)(Args...)) {
    return connect(static_cast<SignalReceiver*>(receiver),
                   Slot([receiver, method](Args... args) { (receiver->*method)(args...); }));
  }
  /// Connects a slot that lives as long as the signal or until disconnect(id).
  int connect(Slot slot) { return addConnection(nullptr, std::move(slot)); }

  void disconnect(int id) {
    std::lock_guard lock(m_state->mutex);
    auto& c = m_state->connections;
    auto match = [id](auto& e) {
      if (e->id != id)
        return false;
      e->alive = false;
      return true;
    };
    c.erase(std::remove_if(c.begin(), c.end(), match), c.end());
  }
  void disconnect(SignalReceiver* receiver) { m_state->disconnectReceiver(receiver); }
  void disconnectAll() {
    std::lock_guard lock(m_state->mutex);
    for (auto& c : m_state->connections)
      c->alive = false;
    m_state->connections.clear();
  }

  void emitSignal(Args... args) const {
    std::vector<std::shared_ptr<Connection>> snapshot;
    {
      std::lock_guard lock(m_state->mutex);
      if (m_state->blockCount > 0)
        return;
      if (m_state->debounceCount > 0) {
        m_state->pending.emplace(args...);
        return;
      }
      snapshot = m_state->connections;
    }
    for (auto& c : snapshot) {
      if (c->alive.load())
        c->slot(args...);
    }
  }
  void operator()(Args... args) const { emitSignal(args...); }

  void block() {
    std::lock_guard lock(m_state->mutex);
    ++m_state->blockCount;
  }
  void unblock() {
    std::lock_guard lock(m_state->mutex);
    if (m_state->blockCount > 0)
      --m_state->blockCount;
  }
  /// While debounced (nesting like block), emissions are folded: when the last debounce ends,
  /// the signal emits once, with the arguments of the last emission, if there was any.
  void beginDebounce() {
    std::lock_guard lock(m_state->mutex);
    ++m_state->debounceCount;
  }
  void endDebounce() {
    std::optional<std::tuple<std::decay_t<Args>...>> pending;
    {
      std::lock_guard lock(m_state->mutex);
      if (m_state->debounceCount == 0 || --m_state->debounceCount > 0)
        return;
      pending.swap(m_state->pending);
    }
    if (pending)
      std::apply([this](const auto&... args) { emitSignal(args...); }, *pending);
  }
  bool isBlocked() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->blockCount > 0;
  }
  size_t connectionCount() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->connections.size();
  }

private:
  struct Connection {
    int id;
    const void* receiver;
    Slot slot;
    std::atomic<bool> alive{true};
  };
  struct State : Detail::SignalConnections {
    mutable std::recursive_mutex mutex;
    std::vector<std::shared_ptr<Connection>> connections;
    int nextId = 1;
    int blockCount = 0;
    int debounceCount = 0;
    std::optional<std::tuple<std::decay_t<Args>...>> pending;
    void disconnectReceiver(const void* receiver) override {
      std::lock_guard lock(mutex);
      auto dead = [receiver](auto& e) {
        if (e->receiver != receiver)
          return false;
        e->alive = false;
        return true;
      };
      connections.erase(std::remove_if(connections.begin(), connections.end(), dead), connections.end());
    }
  };

  int addConnection(const void* receiver, Slot slot) {
    std::lock_guard lock(m_state->mutex);
    int id = m_state->nextId++;
    auto c = std::make_shared<Connection>();
    c->id = id;
    c->receiver = receiver;
    c->slot = std::move(slot);
    m_state->connections.push_back(std::move(c));
    return id;
  }

  std::shared_ptr<State> m_state;
};

/// Blocks a signal for the lifetime of the guard.
template <typename... Args>
class VELKARON_CORE_EXPORT SignalBlocker {
public:
  explicit SignalBlocker(Signal<Args...>& signal) : m_signal(signal) { m_signal.block(); }
  ~SignalBlocker() { m_signal.unblock(); }
  SignalBlocker(const SignalBlocker&) = delete;
  SignalBlocker& operator=(const SignalBlocker&) = delete;

private:
  Signal<Args...>& m_signal;
};

/// Debounces a signal for the lifetime of the guard: the emissions meanwhile become one.
template <typename... Args>
class VELKARON_CORE_EXPORT SignalDebouncer {
public:
  explicit SignalDebouncer(Signal<Args...>& signal) : m_signal(signal) { m_signal.beginDebounce(); }
  ~SignalDebouncer() { m_signal.endDebounce(); }
  SignalDebouncer(const SignalDebouncer&) = delete;
  SignalDebouncer& operator=(const SignalDebouncer&) = delete;

private:
  Signal<Args...>& m_signal;
};

}  // namespace Velkaron
