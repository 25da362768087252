#include "bridge/recorders/timed_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(TimedLock, AWaiterGivesUpAfterItsLimitAndGetsTheLockOnceItIsReleased) {
  TimedLock lock;
  std::unique_lock held(lock);

  auto refused = std::async(std::launch::async, [&] {
    const auto start = Clock::now();
    const bool had = lock.try_lock_for(30ms);
    if (had) lock.unlock();
    return std::make_pair(had, Clock::now() - start);
  });
  const auto [had, waited] = refused.get();
  EXPECT_FALSE(had);
  EXPECT_GE(waited, 30ms);
  EXPECT_FALSE(lock.try_lock());

  // A waiter with a long limit gets the lock as soon as the holder lets go, and what the
  // holder wrote before is what it reads.
  int guarded = 0;
  std::promise<void> waiting;
  auto later = std::async(std::launch::async, [&] {
    waiting.set_value();
    if (!lock.try_lock_for(10s)) return -1;
    const int seen = guarded;
    lock.unlock();
    return seen;
  });
  waiting.get_future().wait();
  guarded = 7;
  held.unlock();
  EXPECT_EQ(later.get(), 7);

  if (lock.try_lock()) {
    lock.unlock();
  } else {
    ADD_FAILURE() << "the lock stayed held";
  }
}

}  // namespace
