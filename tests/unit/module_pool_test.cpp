/*
 * Drives module_pool through its leases: acquire() lends an instance or, at the limit, returns an
 * empty optional at once, and the end of a lease puts the instance back with its contents
 * untouched. The tests follow this through the pool's counters and the number of modules the
 * factory made. One test also uses share_watch, whose state is reached through static calls rather
 * than through the pool, so it ends its calls and checks that nothing is left behind. That test
 * sleeps for real, past the watch's own thresholds.
 */
#include "framework/module_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace agn {
namespace {

struct dummy_module {
  int serial = 0;
  std::string left_by_last_request;
};

// The function from get() keeps a pointer to this object, so the factory has to outlive the pool;
// the tests declare it first. Serials start at 1, which leaves 0 free to mean "no lease".
struct counting_factory {
  std::atomic<int> made{0};
  module_pool<dummy_module>::factory get() {
    return [this] {
      auto m = std::make_unique<dummy_module>();
      m->serial = ++made;
      return m;
    };
  }
};

TEST(ModulePool, RefusesBeyondTheLimitAndReusesIdleInstances) {
  counting_factory f;
  module_pool<dummy_module> pool(32, f.get());
  std::vector<std::optional<module_pool<dummy_module>::lease>> held;
  for (int i = 0; i < 32; ++i) {
    held.push_back(pool.acquire());
    ASSERT_TRUE(held.back().has_value()) << i;
  }
  EXPECT_EQ(pool.active(), 32u);
  EXPECT_FALSE(pool.acquire().has_value());
  EXPECT_EQ(pool.active(), 32u);  // a refusal takes nothing

  (*held[7])->left_by_last_request = "fields as left";
  const int serial = (*held[7])->serial;
  held[7].reset();
  EXPECT_EQ(pool.active(), 31u);
  EXPECT_EQ(pool.idle(), 1u);

  auto again = pool.acquire();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->serial, serial);
  EXPECT_EQ((*again)->left_by_last_request, "fields as left");
  EXPECT_EQ(f.made, 32);
  EXPECT_EQ(pool.idle(), 0u);
  EXPECT_FALSE(pool.acquire().has_value());
  // The two are the attempt with all 32 out and the one after the returned instance was lent
  // again.
  EXPECT_EQ(pool.refusals(), 2u);  // each refused request counted once

  again.reset();
  held.clear();
  EXPECT_EQ(pool.active(), 0u);
  EXPECT_EQ(pool.idle(), 32u);
}

// A request held in a file-system call (a share that does not answer) stops counting once the
// share watch has seen it held past set_aside_after, and its path is refused past
// not_answering_after; requests at work keep the pool's refusal.
TEST(ModulePool, AHeldRequestIsSetAsideAndItsPathRefused) {
  using namespace std::chrono_literals;
  counting_factory f;
  module_pool<dummy_module> pool(2, f.get());
  const std::string hung = "C:\\Sitios\\Rh\\nomina\\bin\\Nomina.xqpl";
  std::promise<void> inside;
  std::promise<void> share_back;
  std::thread held([&] {
    auto lease = pool.acquire();
    ASSERT_TRUE(lease.has_value());
    // Begun before inside is set, so the main thread's wait starts from a call already under way.
    // Declared after the lease, it also ends before the instance goes back.
    const share_watch::call call(hung);
    inside.set_value();
    share_back.get_future().wait();
  });
  inside.get_future().wait();
  auto at_work = pool.acquire();
  ASSERT_TRUE(at_work.has_value());
  EXPECT_FALSE(pool.acquire().has_value());  // not held long enough to be set aside

  std::this_thread::sleep_for(share_watch::set_aside_after + 10ms);
  auto beside = pool.acquire();  // the pool looks before it refuses
  ASSERT_TRUE(beside.has_value());
  EXPECT_EQ(pool.active(), 2u);
  EXPECT_EQ(pool.set_aside(), 1u);
  // Three modules under a limit of 2: the one set aside is still in use by its thread and cannot
  // be lent, so its place is filled by a new one.
  EXPECT_EQ(f.made, 3);
  EXPECT_FALSE(pool.acquire().has_value());  // two at work: the refusal stands

  std::this_thread::sleep_for(share_watch::not_answering_after);
  // No acquire() has run since the sleep, so the test makes the watch look itself.
  share_watch::look();
  EXPECT_EQ(share_watch::paths_not_answering(), 1u);
  std::string refused;
  std::thread([&] {
    try {
      // The same path in small letters and with forward slashes is still refused, and the
      // exception gives the spelling of the call that hangs.
      const share_watch::call again("c:/sitios/rh/nomina/bin/nomina.xqpl");
    } catch (const share_not_answering& e) {
      refused = e.path();
    }
    const share_watch::call other("C:\\Sitios\\Erp\\ardeno\\bin\\Prog.ocx");
  }).join();
  EXPECT_EQ(refused, hung);

  share_back.set_value();
  held.join();
  EXPECT_EQ(share_watch::paths_not_answering(), 0u);
  EXPECT_EQ(pool.set_aside(), 0u);
  EXPECT_EQ(pool.active(), 2u);
  at_work.reset();
  beside.reset();
  EXPECT_EQ(pool.active(), 0u);
}

// With a limit of 1, a place lost to the exception would make the second acquire() come back
// empty.
TEST(ModulePool, FailingFactoryGivesItsPlaceBack) {
  bool fail = true;
  module_pool<dummy_module> pool(1, [&] {
    if (fail) throw std::runtime_error("no module");
    return std::make_unique<dummy_module>();
  });
  EXPECT_THROW(pool.acquire(), std::runtime_error);
  EXPECT_EQ(pool.active(), 0u);
  fail = false;
  EXPECT_TRUE(pool.acquire().has_value());
}

// Two threads taking turns: each gets back the instance it gave back last, whose memory is in
// its core's caches, and neither takes the other's while its own is idle.
TEST(ModulePool, EachThreadGetsBackTheInstanceItLastGaveBack) {
  counting_factory f;
  module_pool<dummy_module> pool(4, f.get());
  std::atomic<int> turn{0};
  std::vector<int> serials[2];
  const auto take_turns = [&](int me) {
    for (int round = 0; round < 10; ++round) {
      while (turn.load() % 2 != me) std::this_thread::yield();
      {
        // The lease ends before the turn passes, so the two threads never hold instances at the
        // same time. Even so two modules are expected: the second thread gets a new one while the
        // first thread's lies idle.
        auto lease = pool.acquire();
        serials[me].push_back(lease ? (*lease)->serial : 0);
      }
      ++turn;
    }
  };
  std::thread first(take_turns, 0);
  std::thread second(take_turns, 1);
  first.join();
  second.join();
  for (const auto& seen : serials) {
    ASSERT_EQ(seen.size(), 10u);
    EXPECT_NE(seen.front(), 0);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), seen.front()), 10);
  }
  EXPECT_NE(serials[0].front(), serials[1].front());
  EXPECT_EQ(f.made.load(), 2);
}

TEST(ModulePool, ConcurrentUseNeverExceedsTheLimit) {
  constexpr std::size_t limit = 4;
  counting_factory f;
  module_pool<dummy_module> pool(limit, f.get());
  std::atomic<int> in_use{0};
  std::atomic<int> most{0};
  std::atomic<int> served{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto lease = pool.acquire();
        if (!lease) {
          ++refused;
          continue;
        }
        // Raised after the lease is taken and lowered before it ends, so in_use never exceeds the
        // leases really out.
        const int now = ++in_use;
        int seen = most.load();
        // Keeps the maximum without a lock: a failed exchange reloads seen, so a thread with 3
        // that finds 4 already stored stops.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        (*lease)->left_by_last_request = "busy";
        std::this_thread::yield();
        --in_use;
        ++served;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(most.load(), static_cast<int>(limit));
  EXPECT_LE(f.made.load(), static_cast<int>(limit));
  EXPECT_EQ(served + refused, 12 * 2000);
  EXPECT_GT(served.load(), 0);
  EXPECT_EQ(pool.active(), 0u);
  EXPECT_EQ(pool.idle(), static_cast<std::size_t>(f.made.load()));
}

}  // namespace
}  // namespace agn
