// A link's health record, its registry and the words of its states: what each side's events
// leave in a snapshot, and what the status readers are given.

#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "bridge/health/health_registry.h"
#include "bridge/health/health_summary.h"

namespace {

using namespace std::chrono_literals;
using health::FailureKind;
using health::HealthLevel;
using health::LinkHealth;
using health::Moment;
using health::RecorderState;
using health::StationState;

// The record's clock, driven by the test.
Moment g_now = Moment(std::chrono::seconds(1'700'000'000));
// Handed to each record as a plain function, so a record reads g_now afresh at every call and sees
// the test's later steps. No test sets g_now back, so expectations are worked out from its current
// value and not from the starting number.
Moment TestNow() { return g_now; }

// Name and family are taken by value and moved into the result; the two addresses are fixed, since
// no test here checks them. The defaults give an enabled link, so only a test about a disabled one
// has to pass false.
health::LinkIdentity Identity(std::string name, bool enabled = true, std::string family = "raysharp") {
  return {std::move(name), std::move(family), "127.0.0.2:80", "127.0.0.1:5610", enabled};
}

// The clock is replaced before the record is handed out, so the times of its events come from
// g_now and can be compared exactly, without tolerances.
std::shared_ptr<LinkHealth> Record(std::string name) {
  auto record = std::make_shared<LinkHealth>(Identity(std::move(name)));
  record->SetClockForTest(TestNow);
  return record;
}

// The words the clients and the link write, and the kind each must be counted as.
TEST(HealthStates, FailureWordsAreClassified) {
  // The words are the input exactly as a client would write them, the kind is what ClassifyFailure
  // must return. The words are also printed when a row fails, because the loop gives no other hint
  // of which row it was.
  struct Case {
    const char* words;
    FailureKind kind;
  };
  // The rows overlap on purpose. "login failed" alone decides nothing, the reason in brackets
  // does: HTTP 401 gives kLoginRefused, "timed out" gives kTimedOut, a missing token kBadAnswer. A
  // subscription goes the other way: "no answer to the subscription (timed out)" stays
  // kSubscription. The words about keys and certificates must come out as kRefused even where they
  // also hold "login failed" or "within 10 s". Unknown words give kOther, and only empty words
  // give kNone.
  const Case cases[] = {
      {"login failed (Connection refused)", FailureKind::kUnreachable},
      {"login failed (timed out)", FailureKind::kTimedOut},
      {"login failed (HTTP 401)", FailureKind::kLoginRefused},
      {"reading the device failed (HTTP 500)", FailureKind::kRefused},
      {"reading the device failed (result \"failed\")", FailureKind::kRefused},
      {"the heartbeat failed (an answer that is not JSON)", FailureKind::kBadAnswer},
      {"login failed (no session token in the answer)", FailureKind::kBadAnswer},
      {"not a usable address", FailureKind::kUnreachable},
      {"no answer (Connection refused)", FailureKind::kUnreachable},
      {"no answer (host not found)", FailureKind::kUnreachable},
      {"login refused, user name or password (HTTP 401)", FailureKind::kLoginRefused},
      {"subscription refused (HTTP 400, ResponseCode 4)", FailureKind::kSubscription},
      {"no answer to the subscription (timed out)", FailureKind::kSubscription},
      {"no answer to the renewal (Connection refused)", FailureKind::kSubscription},
      {"wrong login ID or password", FailureKind::kLoginRefused},
      {"the account is disabled", FailureKind::kLoginRefused},
      {"no answer to the login within 30 s", FailureKind::kTimedOut},
      {"the station does not accept this version", FailureKind::kRefused},
      {"the station closed the connection", FailureKind::kConnectionLost},
      {"the connection ended during the login", FailureKind::kConnectionLost},
      {"station 10.0.0.1:5610 offered a different key (SHA-256 fingerprint SHA256:a, pinned SHA256:b); not logging in",
       FailureKind::kRefused},
      {"station 10.0.0.1:5610 has a pinned key (SHA-256 fingerprint SHA256:b) but offered none within 10 s; no plain login",
       FailureKind::kRefused},
      {"login failed (offered a different certificate (SHA-256 fingerprint SHA256:a, pinned SHA256:b); not connecting)",
       FailureKind::kRefused},
      {"the recorder asks for the password in clear; use https:// or allow Basic for it", FailureKind::kRefused},
      {"something new", FailureKind::kOther},
      {"", FailureKind::kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(health::ClassifyFailure(c.words), c.kind) << c.words;
}

// A link is healthy only with the station side registered and the recorder side up. With just one
// side working it is degraded, with neither it is down; a station that is logged in but not
// registered still leaves the link degraded while the recorder is up.
TEST(HealthStates, LevelFollowsBothSides) {
  struct Case {
    StationState station;
    RecorderState recorder;
    HealthLevel level;
  };
  // LevelOf sees only the two states, so kHealthy and kDown here say nothing of whether the link
  // runs at all. That is decided by the registry, which reports kOff for a link without a record.
  const Case cases[] = {
      {StationState::kRegistered, RecorderState::kUp, HealthLevel::kHealthy},
      {StationState::kLoggedIn, RecorderState::kUp, HealthLevel::kDegraded},
      {StationState::kRegistered, RecorderState::kBackingOff, HealthLevel::kDegraded},
      {StationState::kConnecting, RecorderState::kUp, HealthLevel::kDegraded},
      {StationState::kConnecting, RecorderState::kBackingOff, HealthLevel::kDown},
      {StationState::kOff, RecorderState::kOff, HealthLevel::kDown},
  };
  for (const Case& c : cases) {
    // The state names are streamed so that a failing row can be told from the others.
    EXPECT_EQ(health::LevelOf(c.station, c.recorder), c.level)
        << health::StateName(c.station) << " " << health::StateName(c.recorder);
  }
  // Worse picks the graver of two levels, whichever comes first among the arguments, and so can be
  // folded over a list of links.
  EXPECT_EQ(health::Worse(HealthLevel::kHealthy, HealthLevel::kDegraded), HealthLevel::kDegraded);
  EXPECT_EQ(health::Worse(HealthLevel::kDown, HealthLevel::kDegraded), HealthLevel::kDown);
  // kOff ranks below kHealthy: a link that does not run must not hide the level of those that do.
  EXPECT_EQ(health::Worse(HealthLevel::kOff, HealthLevel::kHealthy), HealthLevel::kHealthy);
}

// A failure does not change the station state by itself: the side goes on as kConnecting, so
// stationSince stays at the first StationConnecting while the error carries a time of its own.
TEST(LinkHealth, StationSideKeepsStateSinceAndFirstTimeOfAFailure) {
  auto record = Record("cam-1");
  const Moment start = g_now;
  record->StationConnecting();
  g_now += 5s;
  record->StationFailed("Connection refused");
  g_now += 5s;
  record->StationFailed("Connection refused");  // the same failure again: still since its first time
  auto snapshot = record->Snapshot(g_now);
  EXPECT_EQ(snapshot.station, StationState::kConnecting);
  // Two failures and ten seconds later the state is still the one entered at start, so its time
  // has not moved.
  EXPECT_EQ(snapshot.stationSince, start);
  EXPECT_EQ(snapshot.stationError.words, "Connection refused");
  EXPECT_EQ(snapshot.stationError.kind, FailureKind::kUnreachable);
  // The error came at start + 5 s and again at start + 10 s with the same words; the earlier time
  // is kept, so a reader sees how long the trouble has lasted.
  EXPECT_EQ(snapshot.stationError.since, start + 5s);

  g_now += 1s;
  record->StationLoggedIn();
  g_now += 1s;
  record->StationRegistered();
  snapshot = record->Snapshot(g_now);
  EXPECT_EQ(snapshot.station, StationState::kRegistered);
  // Each new state brings its own time: registered at start + 12 s, one second after the login.
  EXPECT_EQ(snapshot.stationSince, g_now);
  EXPECT_EQ(snapshot.stationReconnects, 0u);  // the first login is no reconnect
  EXPECT_EQ(snapshot.stationError.words, "Connection refused");  // the last error stays to be read

  // Two rounds of failure and login follow the first login, with no StationConnecting between
  // them. The count must come to 2, so it is the logins after the first that are counted, not the
  // attempts to connect.
  record->StationFailed("the station closed the connection");
  record->StationLoggedIn();
  record->StationFailed("the station asked for a new connection");
  record->StationLoggedIn();
  EXPECT_EQ(record->Snapshot(g_now).stationReconnects, 2u);
  record->StationOff();
  EXPECT_EQ(record->Station(), StationState::kOff);
}

// The recorder side differs from the station side: a failure moves it to kBackingOff, with the end
// of the pause reckoned from the record's clock and the delay passed in.
TEST(LinkHealth, RecorderSideCountsFailuresByKindAndBacksOff) {
  auto record = Record("cam-2");
  record->RecorderConnecting();
  record->RecorderFailed("login failed (HTTP 401)", 5000ms);
  auto snapshot = record->Snapshot(g_now);
  EXPECT_EQ(snapshot.recorder, RecorderState::kBackingOff);
  // ASSERT and not EXPECT, since the next line dereferences the optional and must not run when it
  // is empty.
  ASSERT_TRUE(snapshot.backoffUntil);
  EXPECT_EQ(*snapshot.backoffUntil, g_now + 5s);
  EXPECT_EQ(snapshot.recorderError.kind, FailureKind::kLoginRefused);

  // The clock passes the end of the first pause (5 s) before the next attempt, as it would in a
  // running link.
  g_now += 10s;
  record->RecorderConnecting();
  record->RecorderFailed("login failed (Connection refused)", 10000ms);
  // The same words as the line before, yet counted again: repeated failures share one error text
  // but each adds to the totals.
  record->RecorderFailed("login failed (Connection refused)", 20000ms);
  record->SubscriptionExpires(g_now + 300s);
  record->RecorderUp();
  // Set once the recorder is up, as this is the value the snapshot below must show; the failure
  // further down then has an expiry to clear.
  record->SubscriptionExpires(g_now + 300s);
  snapshot = record->Snapshot(g_now);
  EXPECT_EQ(snapshot.recorder, RecorderState::kUp);
  // Coming up clears the pause, even though the 20 s of the last failure have not run out on the
  // test's clock.
  EXPECT_FALSE(snapshot.backoffUntil);
  ASSERT_TRUE(snapshot.subscriptionExpires);
  EXPECT_EQ(*snapshot.subscriptionExpires, g_now + 300s);
  // Coming up does not reset the totals: one refused login and two refused connections make 3, and
  // the counts by kind must add up to the same number.
  EXPECT_EQ(snapshot.recorderFailures, 3u);
  EXPECT_EQ(snapshot.recorderFailuresByKind.at(FailureKind::kLoginRefused), 1u);
  EXPECT_EQ(snapshot.recorderFailuresByKind.at(FailureKind::kUnreachable), 2u);

  // A failure ends the subscription: the recorder forgets it with the session.
  record->RecorderFailed("no answer (timed out)", 5000ms);
  // The subscription was good for another 300 s by the clock, so only the failure itself can have
  // removed it.
  EXPECT_FALSE(record->Snapshot(g_now).subscriptionExpires);
  record->RecorderOff();
  EXPECT_EQ(record->Recorder(), RecorderState::kOff);
}

// Channels travel as 64-bit masks, one bit per channel, so several can be active in one report.
TEST(LinkHealth, AlarmsDisksAndForwardedCounts) {
  auto record = Record("cam-3");
  record->AlarmReceived();
  // Bit 63 is the highest the mask can hold and would be lost if it passed through a 32-bit value
  // on the way. The one is made a uint64_t first because shifting a plain int that far is
  // undefined.
  record->ActiveAlarms(0b101, uint64_t{1} << 63);
  record->TamperReported(0b10);
  record->Disks(2, {{2, "error"}});
  record->AlarmForwarded(health::AlarmKind::kMotion);
  record->AlarmForwarded(health::AlarmKind::kMotion);
  record->AlarmForwarded(health::AlarmKind::kTamper);
  auto snapshot = record->Snapshot(g_now);
  ASSERT_TRUE(snapshot.lastAlarm);
  EXPECT_EQ(*snapshot.lastAlarm, g_now);
  EXPECT_EQ(snapshot.motion, 0b101u);
  EXPECT_EQ(snapshot.videoLoss, uint64_t{1} << 63);
  EXPECT_EQ(snapshot.tamper, 0b10u);
  ASSERT_TRUE(snapshot.diskCount);
  EXPECT_EQ(*snapshot.diskCount, 2u);
  // The extra brackets keep the macro from splitting its argument at the commas inside the braces,
  // which the preprocessor does not see as grouping.
  EXPECT_EQ(snapshot.faultyDisks, (std::vector<health::FaultyDisk>{{2, "error"}}));
  // The slots follow the alarm kinds: two motion alarms in the first, one tamper alarm in the
  // last, and none in the middle.
  EXPECT_EQ(snapshot.forwarded, (std::array<uint64_t, 3>{2, 0, 1}));

  // A tamper alarm has no end: its channel leaves the list once it has not come again for a while.
  EXPECT_EQ(record->Snapshot(g_now + LinkHealth::kTamperShownFor - 1s).tamper, 0b10u);
  // The limit itself is already outside: one second before it the channel is still shown, exactly
  // at it the channel is gone. Only the moment given to Snapshot moves here, no event and no
  // clock, so the reader's time decides.
  EXPECT_EQ(record->Snapshot(g_now + LinkHealth::kTamperShownFor).tamper, 0u);
}

// A reader that kept what it made of a snapshot trusts it while the count stands still: every
// change a snapshot shows moves it, a report of the values already held does not.
TEST(LinkHealth, ChangeCountMovesWithWhatASnapshotShows) {
  auto record = Record("cam-4");
  // One event on the shared record and whether it must move the count. The function holds a
  // reference to the record, so it acts only when the loop calls it.
  struct Case {
    const char* what;
    std::function<void()> event;
    bool changes;
  };
  // The rows build on each other and must stay in this order: "again" and "the same" rows expect
  // no change only because the row before left those values. A repeated recorder failure does move
  // the count, since the number of failures is shown, while a repeated station failure does not. A
  // report of no tamper channel changes nothing, as none was held.
  const Case cases[] = {
      {"station connecting", [&] { record->StationConnecting(); }, true},
      {"station connecting again", [&] { record->StationConnecting(); }, false},
      {"a station failure", [&] { record->StationFailed("Connection refused"); }, true},
      {"the same station failure", [&] { record->StationFailed("Connection refused"); }, false},
      {"the first login", [&] { record->StationLoggedIn(); }, true},
      {"registered", [&] { record->StationRegistered(); }, true},
      {"a login after the first (a reconnect)", [&] { record->StationLoggedIn(); }, true},
      {"an alarm forwarded", [&] { record->AlarmForwarded(health::AlarmKind::kVideoLoss); }, true},
      {"a recorder failure", [&] { record->RecorderFailed("login failed (timed out)", 5s); }, true},
      {"the same failure again (counted)", [&] { record->RecorderFailed("login failed (timed out)", 5s); }, true},
      {"recorder connecting", [&] { record->RecorderConnecting(); }, true},
      {"recorder up", [&] { record->RecorderUp(); }, true},
      {"recorder up again", [&] { record->RecorderUp(); }, false},
      {"a subscription", [&] { record->SubscriptionExpires(g_now + 300s); }, true},
      {"the same subscription", [&] { record->SubscriptionExpires(g_now + 300s); }, false},
      {"an alarm report", [&] { record->AlarmReceived(); }, true},
      {"active alarms", [&] { record->ActiveAlarms(0b1, 0); }, true},
      {"the same active alarms", [&] { record->ActiveAlarms(0b1, 0); }, false},
      {"no tamper channel", [&] { record->TamperReported(0); }, false},
      {"a tamper channel", [&] { record->TamperReported(0b100); }, true},
      {"disks", [&] { record->Disks(2, {}); }, true},
      {"the same disks", [&] { record->Disks(2, {}); }, false},
      {"a faulty disk", [&] { record->Disks(2, {{1, "error"}}); }, true},
      {"recorder off (subscription gone)", [&] { record->RecorderOff(); }, true},
      {"recorder off again", [&] { record->RecorderOff(); }, false},
      {"station off", [&] { record->StationOff(); }, true},
  };
  for (const Case& c : cases) {
    // Only a difference is tested, not its size: an event may move the count by more than one, and
    // a reader needs no more than to see that it moved.
    const uint64_t before = record->Changes();
    c.event();
    EXPECT_EQ(record->Changes() != before, c.changes) << c.what;
    // The snapshot must carry the count that belongs to its contents; a reader that kept an older
    // one would otherwise miss a change or make its text again for nothing.
    EXPECT_EQ(record->Snapshot(g_now).changes, record->Changes()) << c.what;
  }
}

// Four configured links in every state a registry can meet: alpha and Bravo run, charlie is
// disabled, delta is enabled but has no record attached.
class HealthRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Neither in order nor in one case, so that the tests can see the listing sort by name without
    // regard to case: alpha, Bravo, charlie, delta.
    registry.Configure({Identity("Bravo"), Identity("alpha"), Identity("charlie", false), Identity("delta")});
    registry.SetServiceOn(true);
    alpha = Record("alpha");
    bravo = Record("bravo");  // the link's own spelling; the window's record names it
    registry.Attach(alpha);
    registry.Attach(bravo);
  }
  health::HealthRegistry registry{"9.9"};
  std::shared_ptr<LinkHealth> alpha, bravo;
};

// The listing starts from the configured links and joins the records to them by name, so a link
// without a record is still listed.
TEST_F(HealthRegistryTest, SnapshotListsEveryConfiguredLinkByNameWithItsRecord) {
  alpha->StationRegistered();
  alpha->RecorderUp();
  const health::BridgeHealth all = registry.Snapshot();
  EXPECT_EQ(all.version, "9.9");
  EXPECT_TRUE(all.serviceOn);
  ASSERT_EQ(all.links.size(), 4u);
  EXPECT_EQ(all.links[0].identity.name, "alpha");
  EXPECT_EQ(all.links[1].identity.name, "Bravo");
  EXPECT_EQ(all.links[2].identity.name, "charlie");
  EXPECT_EQ(all.links[0].Level(), HealthLevel::kHealthy);
  EXPECT_TRUE(all.links[1].running);
  // Attached but without any event yet: the link runs, and with neither side working it counts as
  // down, not off.
  EXPECT_EQ(all.links[1].Level(), HealthLevel::kDown);
  EXPECT_FALSE(all.links[2].identity.enabled);
  EXPECT_FALSE(all.links[3].running);  // delta: configured, no link runs
  // No record means kOff, although the link is enabled and the service is on.
  EXPECT_EQ(all.links[3].Level(), HealthLevel::kOff);

  std::vector<std::string> missing;
  // Names are matched without regard to case and answered in the configured spelling, so "BRAVO"
  // finds "Bravo". A configured link that does not run is found as well; only a name that is not
  // configured lands in missing, spelled as it was asked for.
  const std::vector<std::string> names = {"BRAVO", "nobody", "delta"};
  const health::BridgeHealth some = registry.Snapshot(names, &missing);
  ASSERT_EQ(some.links.size(), 2u);
  EXPECT_EQ(some.links[0].identity.name, "Bravo");
  EXPECT_EQ(some.links[1].identity.name, "delta");
  EXPECT_EQ(missing, std::vector<std::string>{"nobody"});

  // One name alone: that link alone, whichever of the list it is.
  for (const char* name : {"alpha", "Bravo", "delta"}) {
    const std::vector<std::string> one = {name};
    const health::BridgeHealth picked = registry.Snapshot(one);
    ASSERT_EQ(picked.links.size(), 1u) << name;
    EXPECT_EQ(picked.links[0].identity.name, name);
  }
}

// Attach goes by name, Detach by the record's address. This lets a restarted link attach before
// the old one has gone, without the old one's late Detach taking the new record away.
TEST_F(HealthRegistryTest, DetachRemovesOnlyTheSameRecord) {
  auto newer = Record("ALPHA");
  registry.Attach(newer);         // a restarted link replaces the old one's record
  registry.Detach(alpha.get());   // the old one goes later: the newer stays
  // The newer alpha and bravo: the replacement took the old record's place instead of adding a
  // third.
  EXPECT_EQ(registry.Running().size(), 2u);
  registry.Detach(newer.get());
  EXPECT_EQ(registry.Running().size(), 1u);
  // alpha is first in the listing and stays there after its record has gone, because it is still
  // configured.
  EXPECT_FALSE(registry.Snapshot().links[0].running);
}

TEST_F(HealthRegistryTest, CountNamesTheFirstUnhealthyLinkAndWhy) {
  alpha->StationRegistered();
  alpha->RecorderUp();
  bravo->StationRegistered();
  bravo->RecorderFailed("login failed (HTTP 401)", 5s);
  health::HealthCount count = registry.Count();
  // charlie is disabled and left out altogether; the other three split into one healthy (alpha),
  // one down (Bravo) and one off (delta).
  EXPECT_EQ(count.enabled, 3);
  EXPECT_EQ(count.healthy, 1);
  // The count of links that are down takes in degraded ones: Bravo has its station side registered
  // and is still counted here, while worst keeps the finer level.
  EXPECT_EQ(count.down, 1);
  EXPECT_EQ(count.off, 1);
  EXPECT_EQ(count.worst, HealthLevel::kDegraded);
  // The configured spelling, not the "bravo" of the attached record.
  EXPECT_EQ(count.firstDown, "Bravo");
  // Count and CountHealth must agree field by field, so a reader may use either.
  EXPECT_EQ(count.firstDownReason, health::DownReason::kRecorderRefusedLogin);
  // The same as counted from a snapshot.
  EXPECT_EQ(health::CountHealth(registry.Snapshot()), count);
  EXPECT_EQ(health::SummaryLine(count, health::EnglishHealthTexts()),
            "3 links: 1 healthy, 1 down (Bravo: recorder refused the login), 1 off");
}

TEST(HealthSummary, LinesForEachSituation) {
  // A count starts with zeros and the service off, so each case sets only what makes it different.
  health::HealthCount none;
  none.serviceOn = true;
  health::HealthCount off;
  off.enabled = 4;
  off.off = 4;
  health::HealthCount fine;
  fine.serviceOn = true;
  fine.enabled = fine.healthy = 1000;
  // Copied from fine and then altered, so the figures still add up: 998 healthy and 2 down of
  // 1000.
  health::HealthCount two = fine;
  two.healthy = 998;
  two.down = 2;
  two.firstDown = "cam-7";
  two.firstDownReason = health::DownReason::kRecorderRefusedLogin;
  // An empty configuration is said first, then a stopped service, and only then the figures. The
  // part about links that are off is left out when there are none.
  const std::pair<health::HealthCount, const char*> cases[] = {
      {none, "No link is enabled"},
      {off, "4 links: the service is off"},
      {fine, "1000 links: 1000 healthy, 0 down"},
      {two, "1000 links: 998 healthy, 2 down (cam-7: recorder refused the login)"},
  };
  for (const auto& [count, line] : cases) EXPECT_EQ(health::SummaryLine(count, health::EnglishHealthTexts()), line);

  // A translation is used as it stands, unless its conversions are not the English ones.
  auto texts = [](std::string_view format) {
    // Replaces the summary line alone and passes every other key on to the English texts. The view
    // is copied into the inner function but not the characters, so the format must outlive it; the
    // literals used here do.
    return [format](std::string_view key) -> std::string {
      if (key == "IDS_HEALTH_SUMMARY") return std::string(format);
      return health::EnglishHealthTexts()(key);
    };
  };
  // The three numbers are filled in as total, healthy and down, and %% comes out as a single
  // percent sign.
  EXPECT_EQ(health::SummaryLine(fine, texts("Verbindungen: %d, gut %d, aus %d (100%%)")),
            "Verbindungen: 1000, gut 1000, aus 0 (100%)");
  // Each of these would read arguments that do not match: a string where a number is passed, one
  // conversion too many, a %n that writes to memory, a lone % at the end. The whole English line
  // is used instead.
  for (const char* bad : {"%s links %d %d", "%d %d %d %d", "%n%d%d", "%d %d %d %"}) {
    EXPECT_EQ(health::SummaryLine(fine, texts(bad)), "1000 links: 1000 healthy, 0 down") << bad;
  }
}

// The station side is looked at first, and the recorder's error gives the reason only once the
// station is registered. An error is used only while its side is still failing.
TEST(HealthSummary, ReasonPrefersTheStationSide) {
  using health::DownReason;
  using health::SideFailure;
  const SideFailure none;
  const SideFailure refused{"Connection refused", FailureKind::kUnreachable, {}};
  const SideFailure password{"wrong login ID or password", FailureKind::kLoginRefused, {}};
  const SideFailure subscription{"subscription refused (HTTP 400)", FailureKind::kSubscription, {}};
  struct Case {
    StationState station;
    SideFailure stationError;
    RecorderState recorder;
    SideFailure recorderError;
    DownReason reason;
  };
  // In the first row both sides have failed and the station's reason wins. In the fourth the
  // station is logged in, so its old "Connection refused" no longer counts and the reason is the
  // missing registration. Without an error the state itself is the reason.
  const Case cases[] = {
      {StationState::kConnecting, refused, RecorderState::kBackingOff, password, DownReason::kStationUnreachable},
      {StationState::kConnecting, password, RecorderState::kUp, none, DownReason::kStationRefusedLogin},
      {StationState::kConnecting, none, RecorderState::kOff, none, DownReason::kStationConnecting},
      {StationState::kLoggedIn, refused, RecorderState::kUp, none, DownReason::kNotRegistered},
      {StationState::kRegistered, none, RecorderState::kConnecting, none, DownReason::kRecorderConnecting},
      {StationState::kRegistered, none, RecorderState::kBackingOff, subscription, DownReason::kRecorderSubscription},
      {StationState::kRegistered, none, RecorderState::kBackingOff, refused, DownReason::kRecorderUnreachable},
      {StationState::kRegistered, none, RecorderState::kOff, none, DownReason::kRecorderOff},
      {StationState::kRegistered, none, RecorderState::kUp, none, DownReason::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(health::ReasonOf(c.station, c.stationError, c.recorder, c.recorderError), c.reason)
        << health::StateName(c.station) << " " << health::StateName(c.recorder);
  }
}

}  // namespace
