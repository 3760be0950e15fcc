#include "sdk/core/Signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace Velkaron;

namespace {

struct Counter : SignalReceiver {
  int calls = 0;
  int last = 0;
  void onValue(int v) {
    ++calls;
    last = v;
  }
};

}  // namespace

TEST(Signal, SlotsRunInConnectionOrderWithArguments) {
  Signal<int> signal;
  std::vector<int> order;
  signal.connect([&](int v) { order.push_back(v); });
  Counter counter;
  signal.connect(&counter, &Counter::onValue);
  signal.connect([&](int v) { order.push_back(-v); });
  signal.emitSignal(5);
  signal(6);
  EXPECT_EQ(order, (std::vector<int>{5, -5, 6, -6}));
  EXPECT_EQ(counter.calls, 2);
  EXPECT_EQ(counter.last, 6);
}

TEST(Signal, DestroyedReceiverDropsItsConnections) {
  Signal<int> signal;
  int other = 0;
  signal.connect([&](int) { ++other; });
  {
    Counter counter;
    signal.connect(&counter, &Counter::onValue);
    signal.connect(&counter, [&counter](int) { ++counter.calls; });
    EXPECT_EQ(signal.connectionCount(), 3u);
  }
  EXPECT_EQ(signal.connectionCount(), 1u);
  signal(1);  // would touch the dead receiver if a connection survived
  EXPECT_EQ(other, 1);

  // The other way round: a receiver outliving its signal dies cleanly.
  auto counter = std::make_unique<Counter>();
  {
    Signal<int> shortLived;
    shortLived.connect(counter.get(), &Counter::onValue);
  }
  counter.reset();
}

TEST(Signal, DisconnectByIdAndByReceiver) {
  Signal<> signal;
  int a = 0, b = 0;
  int idA = signal.connect([&] { ++a; });
  Counter counter;
  signal.connect(&counter, [&] { ++b; });
  signal.disconnect(idA);
  signal();
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  signal.disconnect(&counter);
  signal();
  EXPECT_EQ(b, 1);
  EXPECT_EQ(signal.connectionCount(), 0u);
}

TEST(Signal, BlockingNests) {
  Signal<> signal;
  int calls = 0;
  signal.connect([&] { ++calls; });
  signal.block();
  {
    SignalBlocker blocker(signal);
    signal();
  }
  EXPECT_TRUE(signal.isBlocked());  // the outer block still holds
  signal();
  signal.unblock();
  EXPECT_FALSE(signal.isBlocked());
  signal.unblock();  // one unblock too many does not unbalance later blocks
  signal.block();
  signal();
  signal.unblock();
  EXPECT_EQ(calls, 0);
  signal();
  EXPECT_EQ(calls, 1);
}

TEST(Signal, DebouncingFoldsEmissionsIntoTheLastOne) {
  Signal<int> signal;
  Counter counter;
  signal.connect(&counter, &Counter::onValue);
  {
    SignalDebouncer outer(signal);
    {
      SignalDebouncer inner(signal);
      signal(1);
      signal(2);
    }
    EXPECT_EQ(counter.calls, 0) << "the outer debounce still holds";
    signal(3);
  }
  EXPECT_EQ(counter.calls, 1);
  EXPECT_EQ(counter.last, 3);
  {
    SignalDebouncer quiet(signal);  // nothing emitted: nothing at the end
  }
  EXPECT_EQ(counter.calls, 1);
  {
    SignalDebouncer blockedMeanwhile(signal);
    SignalBlocker blocker(signal);
    signal(4);  // blocked emissions are dropped, not folded
  }
  EXPECT_EQ(counter.calls, 1);
  signal.endDebounce();  // one end too many does nothing
  signal(5);
  EXPECT_EQ(counter.last, 5);
}

TEST(Signal, ConnectAndDisconnectDuringEmission) {
  Signal<> signal;
  std::vector<std::string> log;
  int lateId = 0;
  int selfId = 0;
  signal.connect([&] {
    log.push_back("first");
    if (!lateId)
      lateId = signal.connect([&] { log.push_back("late"); });  // runs from the next emission on
  });
  selfId = signal.connect([&] {
    log.push_back("once");
    signal.disconnect(selfId);
  });
  auto victim = std::make_unique<Counter>();
  signal.connect([&] {
    log.push_back("killer");
    victim.reset();  // its slot below has not run yet and must be skipped
  });
  signal.connect(victim.get(), [&] { log.push_back("victim"); });

  signal();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "once", "killer"}));
  log.clear();
  signal();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "killer", "late"}));
}

TEST(Signal, SlotMayEmitTheSameSignal) {
  Signal<int> signal;
  std::vector<int> seen;
  signal.connect([&](int depth) {
    seen.push_back(depth);
    if (depth < 3)
      signal(depth + 1);
  });
  signal(0);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Signal, CopiesStartWithoutConnections) {
  struct Holder {
    Signal<> changed;
  };
  Holder a;
  int calls = 0;
  a.changed.connect([&] { ++calls; });
  Holder b = a;
  b.changed();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(b.changed.connectionCount(), 0u);
}

TEST(Signal, EmissionFromSeveralThreads) {
  Signal<int> signal;
  std::atomic<long long> sum{0};
  std::atomic<int> calls{0};
  signal.connect([&](int v) {
    sum += v;
    ++calls;
  });
  std::atomic<bool> stop{false};
  // Meanwhile another thread keeps connecting and disconnecting receivers.
  std::thread churn([&] {
    while (!stop) {
      // The slot does not touch the receiver: a slot already running in another thread
      // when its receiver dies is the one case connections cannot guard.
      Counter transient;
      signal.connect(&transient, [](int) {});
      int id = signal.connect([](int) {});
      signal.disconnect(id);
    }
  });
  constexpr int threads = 8, emissions = 2000;
  std::vector<std::thread> emitters;
  for (int t = 0; t < threads; ++t)
    emitters.emplace_back([&, t] {
      for (int i = 0; i < emissions; ++i)
        signal(t);
    });
  for (auto& e : emitters)
    e.join();
  stop = true;
  churn.join();
  EXPECT_EQ(calls.load(), threads * emissions);
  EXPECT_EQ(sum.load(), static_cast<long long>(emissions) * (threads * (threads - 1) / 2));
  EXPECT_EQ(signal.connectionCount(), 1u);
}

// A receiver may watch a great many signals (an image set holds 100,000 tracking sequences):
// each connection looks at its own entry of the receiver's list, not at every entry, and the
// entries of signals that died are swept out as the list grows, however they come and go.
TEST(Signal, AReceiverKeepsTrackOfManySignalsInLinearWork) {
  constexpr uint64_t n = 100000;
  auto counter = std::make_unique<Counter>();
  std::vector<Signal<int>> watched(n);
  for (Signal<int>& signal : watched)
    signal.connect(counter.get(), &Counter::onValue);
  EXPECT_LT(counter->bookkeepingSteps(), 3 * n);
  // Connecting again to the same signals adds no entries.
  for (Signal<int>& signal : watched)
    signal.connect(counter.get(), &Counter::onValue);
  EXPECT_LT(counter->bookkeepingSteps(), 5 * n);

  // Signals born and dying one after the other, often at the same address.
  const uint64_t before = counter->bookkeepingSteps();
  for (uint64_t k = 0; k < n; ++k) {
    auto shortLived = std::make_unique<Signal<int>>();
    shortLived->connect(counter.get(), &Counter::onValue);
    (*shortLived)(1);
  }
  EXPECT_LE(counter->bookkeepingSteps() - before, 3 * n);
  EXPECT_EQ(counter->calls, static_cast<int>(n));

  watched.front()(7);
  EXPECT_EQ(counter->last, 7);
  // The receiver's death still cuts every connection it made.
  counter.reset();
  for (const Signal<int>& signal : watched)
    ASSERT_EQ(signal.connectionCount(), 0u);
  watched.back()(8);
}
