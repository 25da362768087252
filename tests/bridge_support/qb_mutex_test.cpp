/*
 * Tests QB_Mutex and the functions that open named mutexes and events, within one process and
 * between processes. The program plays two roles: run normally it is the test runner, and started
 * with the child arguments it takes a named lock and holds it. The tests wait for the child's
 * "locked" line before checking contention, then end the child by closing its input or killing it,
 * and look at what state the lock is left in.
 */
#include "bridge/support/qb_mutex.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/support/named_objects.h"
#include "platform/named_object.h"
#include "tests/platform/sync_test_support.h"

namespace {

using platform::kInfinite;
using synctest::ChildProcess;

constexpr char kInstanceName[] = "_QEN_Zonal_Events_Link_Bridge";

// The owner can lock again on its own thread, so contention shows only from another one. The
// helper gives back what it took, leaving the mutex as it was, and the join makes reading the
// result free of a race.
bool LockOnOtherThread(QB_Mutex& mutex, uint32_t ms) {
  bool locked = false;
  std::thread([&] {
    locked = mutex.Lock(ms);
    if (locked) mutex.Unlock();
  }).join();
  return locked;
}

// argv = {exe, "--child", "hold-instance", name}: takes the named lock and keeps it until
// its input ends or it is killed.
int ChildMain(int argc, char** argv) {
  // Wrong arguments and a failed lock exit with 2 and 3, so a test that expects 0 can tell them
  // from a normal end.
  if (argc != 4 || std::string(argv[2]) != "hold-instance") return 2;
  QB_Mutex lock(OpenNamedMutex(argv[3]));
  if (!lock.Lock(kInfinite)) return 3;
  // Said only once the lock is held: the parent takes this line as the signal that its own
  // attempts must now fail.
  synctest::Say("locked");
  synctest::WaitForInputEnd();
  return 0;
}

class QBMutexTest : public testing::Test {
 protected:
  void SetUp() override {
    // Two tests use the same instance name, so each test gets a namespace of its own, made from
    // its name.
    synctest::UseUniqueNamespace(testing::UnitTest::GetInstance()->current_test_info()->name());
  }
};

TEST_F(QBMutexTest, CountsHoldsOfItsOwnerInBothForms) {
  std::vector<std::pair<std::string, std::unique_ptr<QB_Mutex>>> forms;
  forms.emplace_back("unnamed", std::make_unique<QB_Mutex>());
  forms.emplace_back("named", std::make_unique<QB_Mutex>(OpenNamedMutex("counted")));
  forms.emplace_back("empty name", std::make_unique<QB_Mutex>(OpenNamedMutex("")));
  // The hold count goes 0, 1, 2, then back to 1 and 0. Another thread is refused at 2 and at 1,
  // and gets the lock only at 0.
  for (auto& [form, mutex] : forms) {
    SCOPED_TRACE(form);
    EXPECT_FALSE(mutex->Unlock()) << "never locked: nothing to give back";
    ASSERT_TRUE(mutex->Lock(0));
    ASSERT_TRUE(mutex->Lock(kInfinite));
    EXPECT_FALSE(LockOnOtherThread(*mutex, 30));
    // Starts as true, so the check passes only if the other thread's Unlock really returned false.
    bool strangerUnlocked = true;
    // Captured by name: clang 14 cannot capture a structured binding.
    std::thread([&strangerUnlocked, stranger = mutex.get()] { strangerUnlocked = stranger->Unlock(); }).join();
    EXPECT_FALSE(strangerUnlocked) << "only the holder gives back";
    EXPECT_TRUE(mutex->Unlock());
    EXPECT_FALSE(LockOnOtherThread(*mutex, 0)) << "still held once";
    EXPECT_TRUE(mutex->Unlock());
    EXPECT_FALSE(mutex->Unlock());
    EXPECT_TRUE(LockOnOtherThread(*mutex, 0));
  }
}

TEST_F(QBMutexTest, WithoutAHandleNothingSucceeds) {
  // A null handle must make Lock fail with a zero timeout and with a timed wait alike.
  QB_Mutex mutex(nullptr);
  EXPECT_FALSE(mutex.Lock(0));
  EXPECT_FALSE(mutex.Lock(10));
  EXPECT_FALSE(mutex.Unlock());
}

TEST_F(QBMutexTest, AKilledHolderLeavesTheLockToTheNextInstanceHeldOnce) {
  // With another process holding it open, the dead owner's hold is abandoned; with nobody
  // left, the next open gets a fresh mutex. Both end with one hold.
  for (bool keepOpen : {true, false}) {
    SCOPED_TRACE(keepOpen ? "kept open" : "all handles closed");
    std::unique_ptr<QB_Mutex> instance;
    // Opened before the child starts, so this handle keeps the mutex alive through the child's
    // death. In the other round it is opened only after the child is gone.
    if (keepOpen) instance = std::make_unique<QB_Mutex>(OpenNamedMutex(kInstanceName));
    {
      ChildProcess first({"hold-instance", kInstanceName});
      ASSERT_EQ(first.ReadLine(), "locked");
      if (instance) {
        EXPECT_FALSE(instance->Lock(50)) << "held by the running instance";
      }
      first.Kill();
      // A death by signal is reported as 128 plus its number, here 128 + 9 = 137.
      ASSERT_EQ(first.WaitExit(), 128 + SIGKILL);
    }
    if (!instance) instance = std::make_unique<QB_Mutex>(OpenNamedMutex(kInstanceName));
    ASSERT_TRUE(instance->Lock(3000));
    EXPECT_TRUE(instance->Unlock());
    // The second Unlock must fail: taking over an abandoned lock gives one hold, without adding
    // the dead owner's.
    EXPECT_FALSE(instance->Unlock());

    // Our handle is still open here, so the child gets the lock only if our side has truly
    // released it.
    ChildProcess next({"hold-instance", kInstanceName});
    EXPECT_EQ(next.ReadLine(), "locked") << "nothing is left held";
    next.CloseInput();
    EXPECT_EQ(next.WaitExit(), 0);
  }
}

TEST_F(QBMutexTest, ASecondInstanceIsRefusedWhileTheFirstRuns) {
  ChildProcess first({"hold-instance", kInstanceName});
  ASSERT_EQ(first.ReadLine(), "locked");
  QB_Mutex second(OpenNamedMutex(kInstanceName));
  EXPECT_FALSE(second.Lock(100));
  // A Lock that timed out leaves no hold behind, so there is nothing to unlock.
  EXPECT_FALSE(second.Unlock());
  first.CloseInput();
  EXPECT_EQ(first.WaitExit(), 0);
  EXPECT_TRUE(second.Lock(0)) << "released when the first instance ended";
  EXPECT_TRUE(second.Unlock());
}

TEST_F(QBMutexTest, NamedEventsFollowTheGlobalRule) {
  // Empty or missing names give independent unnamed events of the asked reset mode.
  auto a = OpenNamedEvent(nullptr, true);
  auto b = OpenNamedEvent("", false);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Mode(), platform::Event::ResetMode::kManual);
  EXPECT_EQ(b->Mode(), platform::Event::ResetMode::kAuto);
  a->Set();
  EXPECT_FALSE(b->IsSet());

  // A name means the system-wide "Global\" object, as the station software opens it.
  auto stationSide =
      platform::OpenOrCreateNamedEvent("Global\\QEN_ZEL_BRIDGE_EXIT_EVENT",
                                       platform::Event::ResetMode::kManual);
  ASSERT_TRUE(stationSide);
  stationSide->Set();
  // Asks for auto reset on purpose: the event already exists as manual and set, and both must
  // survive the opening.
  auto bridgeSide = OpenNamedEvent("QEN_ZEL_BRIDGE_EXIT_EVENT", false);
  ASSERT_TRUE(bridgeSide);
  EXPECT_TRUE(bridgeSide->IsSet()) << "opening does not change the state";
  EXPECT_EQ(bridgeSide->Mode(), platform::Event::ResetMode::kManual) << "nor the reset mode";
  // Resetting through one handle and seeing it through the other proves that both refer to the
  // same event.
  bridgeSide->Reset();
  EXPECT_FALSE(stationSide->IsSet());

  auto mutex = OpenNamedMutex(nullptr);
  ASSERT_TRUE(mutex);
  EXPECT_EQ(mutex->Wait(0), platform::Mutex::WaitResult::kObtained) << "created not owned";
  EXPECT_TRUE(mutex->Release());
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before GoogleTest starts, or the child would run the tests instead of holding the
  // lock.
  if (synctest::IsChildInvocation(argc, argv)) return ChildMain(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
