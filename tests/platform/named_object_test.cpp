/*
 * Exercises named events and mutexes across handles, threads and processes. The test binary plays
 * both sides: main sends a child invocation to ChildMain and otherwise runs the tests. A test
 * starts a child with a command, reads the line the child says once it has reached the agreed
 * state, and only then acts. Closing the child's input or killing it ends the state it holds. The
 * fixture gives each test its own namespace and afterwards expects no shared memory to be left in
 * it.
 */
#include "platform/named_object.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/sync_test_support.h"

namespace {

using platform::Event;
using platform::kInfinite;
using platform::Mutex;
using platform::OpenOrCreateNamedEvent;
using platform::OpenOrCreateNamedMutex;
using synctest::ChildProcess;
using Mode = Event::ResetMode;

// Text other than "auto" means manual, so a misspelt mode in a child's arguments is not reported.
Mode ParseMode(const std::string& text) { return text == "auto" ? Mode::kAuto : Mode::kManual; }

const char* ModeText(Mode mode) { return mode == Mode::kAuto ? "auto" : "manual"; }

// The kFailed case leaves the switch to reach the final return, so a value outside the listed
// cases also gives "failed".
const char* WaitText(Mutex::WaitResult r) {
  switch (r) {
    case Mutex::WaitResult::kObtained:
      return "obtained";
    case Mutex::WaitResult::kAbandoned:
      return "abandoned";
    case Mutex::WaitResult::kTimeout:
      return "timeout";
    case Mutex::WaitResult::kFailed:
      break;
  }
  return "failed";
}

// The other side of the cross-process tests: argv = {exe, "--child", command, args...}.
int ChildMain(int argc, char** argv) {
  // Skips the program name and "--child": {exe, "--child", "set-event", "mixed", "auto"} becomes
  // {"set-event", "mixed", "auto"}. The exit code tells the parent which step failed: 1 for a wait
  // that was not signalled, 2 for an unknown command, 3 for an object that could not be opened, 4
  // for a mutex not obtained, 5 for a failed release.
  std::vector<std::string> a(argv + 2, argv + argc);
  const std::string& command = a.at(0);
  if (command == "wait-event") {  // name mode: exit 0 when signalled within 10 s
    auto event = OpenOrCreateNamedEvent(a.at(1), ParseMode(a.at(2)));
    if (!event) return 3;
    // Said before the wait begins, so the parent cannot take this line as proof that the child is
    // already asleep.
    synctest::Say("waiting");
    return event->Wait(10000) ? 0 : 1;
  }
  if (command == "set-event") {  // name mode: sets it, holds it until input ends
    auto event = OpenOrCreateNamedEvent(a.at(1), ParseMode(a.at(2)));
    if (!event) return 3;
    event->Set();
    synctest::Say("set");
    synctest::WaitForInputEnd();
    return 0;
  }
  if (command == "report-event") {  // name mode: says how it found the event
    auto event = OpenOrCreateNamedEvent(a.at(1), ParseMode(a.at(2)));
    if (!event) return 3;
    // The mode comes from the event and not from the argument, so the parent can see when an
    // existing event overrode the mode asked for.
    synctest::Say(std::string(ModeText(event->Mode())) + (event->IsSet() ? " set" : " clear"));
    synctest::WaitForInputEnd();
    return 0;
  }
  if (command == "hold-mutex") {  // name: takes it, holds it until input ends or death
    auto mutex = OpenOrCreateNamedMutex(a.at(1));
    if (!mutex) return 3;
    // The line goes out only after the wait has returned, so a parent that reads it knows the
    // mutex is taken. It carries the result, which lets a test tell a normal hold from an
    // abandoned one.
    synctest::Say(std::string("locked ") + WaitText(mutex->Wait(kInfinite)));
    synctest::WaitForInputEnd();
    return 0;
  }
  if (command == "open-mutex") {  // name: keeps it open until input ends
    auto mutex = OpenOrCreateNamedMutex(a.at(1));
    if (!mutex) return 3;
    synctest::Say("open");
    synctest::WaitForInputEnd();
    return 0;
  }
  if (command == "use-objects") {  // event mutex: signal one, own and give back the other
    auto event = OpenOrCreateNamedEvent(a.at(1), Mode::kManual);
    auto mutex = OpenOrCreateNamedMutex(a.at(2));
    if (!event || !mutex) return 3;
    event->Set();
    // An abandoned mutex counts as a failure here too, as only kObtained passes.
    if (mutex->Wait(10000) != Mutex::WaitResult::kObtained) return 4;
    if (!mutex->Release()) return 5;
    return 0;
  }
  return 2;
}

// Each test body's local handles are destroyed before TearDown runs, so what is still found there
// was left behind by a close or by a dead process.
class NamedObjects : public testing::Test {
 protected:
  void SetUp() override {
    synctest::UseUniqueNamespace(testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override {
    // The streamed text is evaluated only when the expectation fails, so at(0) is not reached with
    // an empty list.
    EXPECT_TRUE(synctest::NamespaceLeftovers().empty())
        << "shared memory outlives its last handle: " << synctest::NamespaceLeftovers().at(0);
  }
};

TEST_F(NamedObjects, SetInOneProcessWakesASleepingWaiterInAnother) {
  // Both rounds use one name. The second gets its auto mode only if the first round's event is
  // gone, since an event that still exists keeps its old mode.
  for (Mode mode : {Mode::kManual, Mode::kAuto}) {
    auto event = OpenOrCreateNamedEvent("Global\\wake", mode);
    ASSERT_TRUE(event);
    ChildProcess child({"wait-event", "Global\\wake", ModeText(mode)});
    ASSERT_EQ(child.ReadLine(), "waiting");
    // Without this check Set could come before the child sleeps; the child would then find the
    // event already set and the test would pass without any wake-up.
    ASSERT_TRUE(synctest::WaitUntil([&] { return synctest::IsBlockedInFutex(child.Pid()); }));
    event->Set();
    EXPECT_EQ(child.WaitExit(), 0);
    // A manual event stays set after the wait, while an auto event is cleared by the one wait it
    // satisfies.
    EXPECT_EQ(event->IsSet(), mode == Mode::kManual) << "the child consumed the auto event";
  }
}

TEST_F(NamedObjects, OneWaitMixesProcessAndSharedEvents) {
  Event local(Mode::kAuto);
  auto shared = OpenOrCreateNamedEvent("mixed", Mode::kAuto);
  ASSERT_TRUE(shared);
  std::atomic<pid_t> tid{0};
  // The start value is no index into the event list, so it cannot be mistaken for an answer of
  // WaitForAny.
  std::atomic<int> result{-100};
  std::thread waiter([&] {
    tid = ::gettid();
    std::vector<Event*> events{&local, shared.get()};
    result = platform::WaitForAny(events, 10000);
  });
  // The thread stores its id before it waits. A zero id means it has not started yet, and the
  // futex check then makes sure that the signal arrives during the wait.
  ASSERT_TRUE(synctest::WaitUntil([&] { return tid != 0 && synctest::IsBlockedInFutex(tid); }));
  ChildProcess child({"set-event", "mixed", "auto"});
  EXPECT_EQ(child.ReadLine(), "set");
  waiter.join();
  // Index 1 is the shared event's place in the list {local, shared}. The wait must also have
  // consumed that auto event and left the local one alone.
  EXPECT_EQ(result, 1);
  EXPECT_FALSE(shared->IsSet());
  EXPECT_FALSE(local.IsSet());
}

TEST_F(NamedObjects, AnExistingEventKeepsItsStateAndResetMode) {
  auto first = OpenOrCreateNamedEvent("Global\\EXIT", Mode::kManual);
  ASSERT_TRUE(first);
  first->Set();
  {
    ChildProcess child({"report-event", "Global\\EXIT", "auto"});
    // The child asks for "auto" but must find the manual event already set, because mode and state
    // belong to the event and not to the handle.
    EXPECT_EQ(child.ReadLine(), "manual set");
  }
  auto again = OpenOrCreateNamedEvent("Global\\EXIT", Mode::kAuto);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Mode(), Mode::kManual);
  EXPECT_TRUE(again->IsSet());
  again->Reset();
  EXPECT_FALSE(first->IsSet()) << "both handles reach one event";
}

TEST_F(NamedObjects, AnEventIsFreshOnceEveryHandleIsClosed) {
  // Closed in this process: the next open makes it anew, with the mode then asked for.
  {
    auto event = OpenOrCreateNamedEvent("stale", Mode::kManual);
    ASSERT_TRUE(event);
    event->Set();
  }
  {
    auto event = OpenOrCreateNamedEvent("stale", Mode::kAuto);
    ASSERT_TRUE(event);
    EXPECT_FALSE(event->IsSet());
    EXPECT_EQ(event->Mode(), Mode::kAuto);
  }
  // Left signalled by a process that was killed while it was the only holder.
  {
    ChildProcess child({"set-event", "stale", "manual"});
    ASSERT_EQ(child.ReadLine(), "set");
    // A killed process runs no cleanup of its own, so the event is left set with nobody holding
    // it.
    child.Kill();
    // Waits for the death to be complete before the name is opened again; the expected status is
    // 128 + 9 = 137.
    ASSERT_EQ(child.WaitExit(), 128 + SIGKILL);
  }
  auto event = OpenOrCreateNamedEvent("stale", Mode::kManual);
  ASSERT_TRUE(event);
  EXPECT_FALSE(event->IsSet()) << "a crashed run's exit event must not reach the next run";

  // While another process still holds it, it is not fresh.
  ChildProcess holder({"set-event", "held", "manual"});
  ASSERT_EQ(holder.ReadLine(), "set");
  {
    // This handle closes at the end of the block while the child still has its own. Closing a
    // handle that is not the last must leave the event and its state in place for the next open.
    auto held = OpenOrCreateNamedEvent("held", Mode::kManual);
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->IsSet());
  }
  auto heldAgain = OpenOrCreateNamedEvent("held", Mode::kManual);
  ASSERT_TRUE(heldAgain);
  EXPECT_TRUE(heldAgain->IsSet());
  // Closed before the child's input ends, so that the child is the last holder and has to remove
  // the name itself.
  heldAgain.reset();
  holder.CloseInput();  // the holder closes last and takes the name with it
  EXPECT_EQ(holder.WaitExit(), 0);
}

TEST_F(NamedObjects, AbandonedMutexIsObtainedByTheNextWaiter) {
  // This handle stays open across the child's death. The mutex therefore survives its owner, and
  // the next wait can report the abandonment instead of meeting a fresh object.
  auto mutex = OpenOrCreateNamedMutex("Global\\instance");
  ASSERT_TRUE(mutex);
  {
    ChildProcess child({"hold-mutex", "Global\\instance"});
    ASSERT_EQ(child.ReadLine(), "locked obtained");
    // A zero timeout only tries the mutex; the timed wait that follows must last its full 60 ms.
    EXPECT_EQ(mutex->Wait(0), Mutex::WaitResult::kTimeout);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(mutex->Wait(60), Mutex::WaitResult::kTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
    child.Kill();
    ASSERT_EQ(child.WaitExit(), 128 + SIGKILL);
  }
  EXPECT_EQ(mutex->Wait(10000), Mutex::WaitResult::kAbandoned);
  EXPECT_TRUE(mutex->Release());
  EXPECT_FALSE(mutex->Release()) << "abandonment gives one hold";

  ChildProcess next({"hold-mutex", "Global\\instance"});
  // The answer must be "obtained" and not "abandoned": the release above ended the abandoned
  // state, so it is reported to one waiter only.
  EXPECT_EQ(next.ReadLine(), "locked obtained") << "usable again after abandonment";
}

// The owner is the thread, whichever handle it uses. A hold through each handle makes two, so two
// releases free the mutex and a third fails, while another thread using the same handle b is kept
// out until then.
TEST_F(NamedObjects, HandlesOfOneProcessShareOwnership) {
  auto a = OpenOrCreateNamedMutex("shared-owner");
  auto b = OpenOrCreateNamedMutex("shared-owner");
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->Wait(0), Mutex::WaitResult::kObtained);
  ASSERT_EQ(b->Wait(0), Mutex::WaitResult::kObtained) << "the owner takes it again";
  std::thread([&] { EXPECT_EQ(b->Wait(0), Mutex::WaitResult::kTimeout); }).join();
  EXPECT_TRUE(a->Release());
  EXPECT_TRUE(b->Release());
  EXPECT_FALSE(a->Release());
  std::thread([&] {
    EXPECT_EQ(b->Wait(0), Mutex::WaitResult::kObtained);
    EXPECT_TRUE(b->Release());
  }).join();
}

TEST_F(NamedObjects, ClosingTheLastHandleGivesBackTheCallersHolds) {
  // Another process keeps the mutex in existence; the holds of our closing thread must not
  // outlive our mapping of it.
  ChildProcess keeper({"open-mutex", "dropped"});
  ASSERT_EQ(keeper.ReadLine(), "open");
  {
    // Held twice and closed without a release, so the close has to give back both holds and not
    // just one.
    auto mutex = OpenOrCreateNamedMutex("dropped");
    ASSERT_TRUE(mutex);
    ASSERT_EQ(mutex->Wait(0), Mutex::WaitResult::kObtained);
    ASSERT_EQ(mutex->Wait(0), Mutex::WaitResult::kObtained);
  }
  ChildProcess next({"hold-mutex", "dropped"});
  // The child waits without a limit, so a hold left behind would keep this line from arriving.
  // "obtained" also shows that closing is a proper release and not an abandonment.
  EXPECT_EQ(next.ReadLine(), "locked obtained");
  // The keeper is closed last, which leaves the removal of the name to it.
  next.CloseInput();
  EXPECT_EQ(next.WaitExit(), 0);
  keeper.CloseInput();
  EXPECT_EQ(keeper.WaitExit(), 0);
}

TEST_F(NamedObjects, NamesStayDistinct) {
  // Pairs that a careless mapping of names to files would merge: "a/b" with "a%2Fb" if the percent
  // sign were not escaped itself, "a/b" with "A/B" if case were folded, and "Global\X" with
  // "GlobalX" if the separator were dropped.
  const std::vector<std::string> names = {"a/b",  "a%2Fb", "a\\b", "a.b",  "a b", "A/B",
                                          "a%b",  "ab",    "a_b",  "a-b",  "a\xE9",
                                          "Global\\X", "Global/X", "GlobalX"};
  // Keeps every event open through the checks; were they closed one by one, a later name could
  // reuse an earlier one's object unnoticed.
  std::vector<std::unique_ptr<Event>> events;
  for (const auto& name : names) {
    events.push_back(OpenOrCreateNamedEvent(name, Mode::kManual));
    ASSERT_TRUE(events.back()) << name;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    events[i]->Set();
    for (size_t j = 0; j < names.size(); ++j) {
      // Exactly one event may be set at a time. If two names shared an object, setting one would
      // show up at a second index j.
      EXPECT_EQ(events[j]->IsSet(), i == j) << names[i] << " vs " << names[j];
    }
    events[i]->Reset();
  }
}

TEST_F(NamedObjects, NamespacesSeparateTheSameName) {
  auto here = OpenOrCreateNamedEvent("Global\\EXIT", Mode::kManual);
  ASSERT_TRUE(here);
  // Copied into a string, because the pointer from getenv may become invalid once setenv changes
  // the variable.
  const std::string mine = std::getenv("QB_NAMESPACE");
  ::setenv("QB_NAMESPACE", (mine + ".other").c_str(), 1);
  // The variable is changed only around this open, so the namespace has to be read on each open
  // and not once per process. It is restored before the assertion, which would leave the function
  // on failure.
  auto there = OpenOrCreateNamedEvent("Global\\EXIT", Mode::kManual);
  ::setenv("QB_NAMESPACE", mine.c_str(), 1);
  ASSERT_TRUE(there);
  here->Set();
  EXPECT_FALSE(there->IsSet());
}

TEST_F(NamedObjects, RefusesEmptyOverlongAndWrongKindNames) {
  EXPECT_FALSE(OpenOrCreateNamedEvent("", Mode::kManual));
  EXPECT_FALSE(OpenOrCreateNamedMutex(""));
  EXPECT_FALSE(OpenOrCreateNamedEvent(std::string(300, 'x'), Mode::kManual));
  // 150 characters must pass where 300 are refused, so a limit on the length has to lie between
  // the two.
  EXPECT_TRUE(OpenOrCreateNamedEvent(std::string(150, 'x'), Mode::kManual));

  auto event = OpenOrCreateNamedEvent("kind", Mode::kManual);
  ASSERT_TRUE(event);
  EXPECT_FALSE(OpenOrCreateNamedMutex("kind")) << "one name, one object";
  auto mutex = OpenOrCreateNamedMutex("kind2");
  ASSERT_TRUE(mutex);
  EXPECT_FALSE(OpenOrCreateNamedEvent("kind2", Mode::kAuto));
  ChildProcess child({"report-event", "kind2", "auto"});
  // Status 3 is the child's answer when the open returns no object, here because the name already
  // belongs to a mutex.
  EXPECT_EQ(child.WaitExit(), 3) << "another process is refused too";
}

TEST_F(NamedObjects, AnotherUserMayOpenSignalAndOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user 'nobody'";

  // With this umask a file created with mode 0666 would end up as 0600 and shut out the other
  // user.
  mode_t saved = ::umask(077);  // a narrow umask must not narrow who may use the objects
  auto event = OpenOrCreateNamedEvent("Global\\shared", Mode::kManual);
  auto mutex = OpenOrCreateNamedMutex("Global\\owned");
  ::umask(saved);
  ASSERT_TRUE(event && mutex);

  ChildProcess child({"use-objects", "Global\\shared", "Global\\owned"},
                     ChildProcess::Identity{nobody->pw_uid, nobody->pw_gid});
  auto status = child.WaitExit();
  // A status of 126 is the usual sign of a program that was found but could not be executed, so it
  // says nothing about the objects.
  if (status == 126) GTEST_SKIP() << "the test binary cannot be run by 'nobody' here";
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(event->IsSet());
  // Requires kObtained: kAbandoned would mean that the child ended while it still owned the mutex.
  EXPECT_EQ(mutex->Wait(0), Mutex::WaitResult::kObtained);
  EXPECT_TRUE(mutex->Release());
}

}  // namespace

int main(int argc, char** argv) {
  // Decided before GoogleTest sees the arguments, so a child runs its one command and no tests.
  if (synctest::IsChildInvocation(argc, argv)) return ChildMain(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
