/*
 * Checks the project's mutexes, scoped lock and condition variable by asking from a second thread
 * whether a mutex can be taken. FreeForOthers gives that answer at each stage of a lock's life:
 * held, let go early, taken again, waited on and held twice. The tests with a waiter pass a value
 * through data guarded by the mutex and use promises or a predicate for the order of events, so
 * none depends on which thread runs first.
 */
#include "platform/annotated_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "platform/thread_role.h"

namespace {

using namespace std::chrono_literals;
using platform::sync::ConditionVariable;
using platform::sync::Mutex;
using platform::sync::MutexLock;
using platform::sync::RecursiveMutex;

// Whether another thread can take the mutex right now (and gives it back at once).
template <typename LockType>
bool FreeForOthers(LockType& mutex) {
  // The launch policy forces another thread: asked by the holder itself, a recursive mutex would
  // say yes. Waiting for the result means the probe has given the mutex back before this returns.
  return std::async(std::launch::async, [&] {
           if (!mutex.try_lock()) return false;
           mutex.unlock();
           return true;
         }).get();
}

struct Mailbox {
  Mutex lock;
  ConditionVariable changed;
  // Zero means that nothing has arrived; waiters loop while they see it, so a wake without a new
  // value sends them back to waiting.
  int value GUARDED_BY(lock) = 0;
};

TEST(AnnotatedMutex, AWaiterSeesWhatWasWrittenUnderTheLockAndHoldsItOnReturn) {
  Mailbox box;
  std::promise<void> woken;
  std::promise<void> letGo;
  auto waiter = std::async(std::launch::async, [&] {
    MutexLock held(box.lock);
    while (box.value == 0) box.changed.Wait(box.lock);
    const int seen = box.value;
    woken.set_value();
    // Keeps the waiter inside its lock after it has woken, so that the main thread can observe the
    // mutex as held.
    letGo.get_future().wait();
    return seen;
  });
  {
    MutexLock held(box.lock);
    // If this happens before the waiter has locked, the waiter finds 42 at once and does not wait,
    // so the notification cannot be missed.
    box.value = 42;
  }
  box.changed.NotifyOne();
  woken.get_future().wait();
  EXPECT_FALSE(FreeForOthers(box.lock)) << "the waiter holds the mutex again after its wait";
  // Has to come before waiter.get(), or each thread would wait for the other.
  letGo.set_value();
  EXPECT_EQ(waiter.get(), 42);
  EXPECT_TRUE(FreeForOthers(box.lock));
}

TEST(AnnotatedMutex, AWaitWithADeadlineEndsThereWithTheMutexHeld) {
  Mailbox box;
  MutexLock held(box.lock);
  const auto start = std::chrono::steady_clock::now();
  // A fixed point in time and not a duration: a wake without a notification goes round the loop
  // without making the total wait longer.
  const auto deadline = start + 30ms;
  bool notified = true;
  while (box.value == 0 && notified) notified = box.changed.WaitUntil(box.lock, deadline);
  EXPECT_FALSE(notified);
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  EXPECT_FALSE(FreeForOthers(box.lock));
}

TEST(AnnotatedMutex, AScopedLockLetsGoAndTakesAgainWithinItsScope) {
  Mutex mutex;
  {
    MutexLock held(mutex);
    EXPECT_FALSE(FreeForOthers(mutex));
    held.unlock();
    EXPECT_TRUE(FreeForOthers(mutex));
    held.lock();
    EXPECT_FALSE(FreeForOthers(mutex));
  }
  EXPECT_TRUE(FreeForOthers(mutex));
  {
    // Let go within the scope: the end of the scope does not let go a second time, so the
    // mutex is free and can be held again.
    MutexLock held(mutex);
    held.unlock();
  }
  if (!mutex.try_lock()) {
    ADD_FAILURE() << "the mutex stayed held after its scope";
    return;
  }
  EXPECT_FALSE(FreeForOthers(mutex));
  mutex.unlock();
}

TEST(AnnotatedMutex, TheScopedLockServesTheStandardConditionVariable) {
  Mutex mutex;
  // The "any" variant accepts every lock type that has lock() and unlock(), and MutexLock offers
  // both.
  std::condition_variable_any changed;
  std::atomic<bool> ready{false};
  auto waiter = std::async(std::launch::async, [&] {
    MutexLock held(mutex);
    // The predicate is tested before the first sleep and decides the result; the 10 seconds only
    // keep a failure from hanging the test.
    return changed.wait_for(held, 10s, [&] { return ready.load(); });
  });
  {
    MutexLock held(mutex);
    ready = true;
  }
  changed.notify_all();
  EXPECT_TRUE(waiter.get());
}

// As a callee does that takes the lock its caller holds (the analysis sees only one function).
void TakeAgainAndCheckOthersWait(RecursiveMutex& mutex) {
  // A second hold by the thread that already has the first; the end of this function gives back
  // just one of the two.
  MutexLock inner(mutex);
  EXPECT_FALSE(FreeForOthers(mutex));
}

TEST(AnnotatedMutex, ARecursiveMutexIsTakenAgainByItsHolderOnly) {
  RecursiveMutex mutex;
  MutexLock outer(mutex);
  TakeAgainAndCheckOthersWait(mutex);
  EXPECT_FALSE(FreeForOthers(mutex)) << "one of two holds given back";
  // Gives back the last hold, so the mutex becomes free before the scope ends.
  outer.unlock();
  EXPECT_TRUE(FreeForOthers(mutex));
}

}  // namespace
