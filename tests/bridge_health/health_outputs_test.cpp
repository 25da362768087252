// What is made of a snapshot: the status JSON (and back), the table and exit status of
// `zelbridge status`, the metrics text (checked by promtool), and the debounced journal lines.

#include <gtest/gtest.h>
#include <json/json.h>


#include "bridge/health/health_journal.h"
#include "bridge/health/health_json.h"
#include "bridge/health/metrics_text.h"
#include "bridge/health/status_report.h"
#include "tests/support/promtool.h"

namespace {

using namespace std::chrono_literals;
using health::Moment;

// 2023-11-14T22:13:20Z. The other moments are offsets from it, so the expected texts below can be
// worked out by hand.
const Moment kT0 = Moment(std::chrono::seconds(1'700'000'000));

// The states are stored as given and not reconciled with enabled or running, so callers pass
// combinations that fit. The two since times differ, 60 and 30 seconds back, so an output that
// mixed up station and recorder would show it.
health::LinkHealthSnapshot Link(std::string name, bool enabled, bool running, health::StationState station,
                                health::RecorderState recorder) {
  health::LinkHealthSnapshot link;
  link.identity = {std::move(name), "uniview", "127.0.0.3:8080", "127.0.0.1:5610", enabled};
  link.running = running;
  link.station = station;
  link.recorder = recorder;
  link.stationSince = kT0 - 60s;
  link.recorderSince = kT0 - 30s;
  return link;
}

// One healthy link with nearly every field filled, one whose recorder refuses the login, and one
// that is disabled. The JSON, table and metrics tests share this snapshot, so a changed value here
// has to be followed through their expected texts.
health::BridgeHealth Rich() {
  health::BridgeHealth health;
  health.version = "1.0.0.1";
  health.serviceOn = true;
  health.startedAt = kT0 - 3600s;
  health.takenAt = kT0;
  auto up = Link("cam-1", true, true, health::StationState::kRegistered, health::RecorderState::kUp);
  up.lastAlarm = kT0 - 5s;
  // Alarm masks hold one bit per channel, and channels count from 1: 0b101 is channels 1 and 3,
  // bit 63 is channel 64, and 0b1000 is channel 4. The shift needs the 64-bit operand, as an int
  // has no bit 63.
  up.motion = 0b101;
  up.videoLoss = uint64_t{1} << 63;
  up.tamper = 0b1000;
  up.diskCount = 3;
  up.faultyDisks = {{2, "full"}, {3, "missing"}};
  up.subscriptionExpires = kT0 + 280s;
  // The first count comes out as motion and the third as tamper; the three values differ so that a
  // swap would be noticed.
  up.forwarded = {4, 1, 2};
  up.stationReconnects = 2;
  // The quotes in the name make the JSON and the metric labels prove their escaping.
  auto refused = Link("cam \"7\"", true, true, health::StationState::kRegistered, health::RecorderState::kBackingOff);
  refused.recorderError = {"login refused, user name or password (HTTP 401)", health::FailureKind::kLoginRefused,
                           kT0 - 20s};
  refused.backoffUntil = kT0 + 40s;
  refused.recorderFailures = 3;
  refused.recorderFailuresByKind = {{health::FailureKind::kLoginRefused, 3}};
  // An error from ten minutes ago on a station that has since registered: the table is still
  // expected to show it.
  refused.stationError = {"Connection refused", health::FailureKind::kUnreachable, kT0 - 600s};
  health.links = {up, refused, Link("spare", false, false, health::StationState::kOff, health::RecorderState::kOff)};
  return health;
}

TEST(HealthJson, DocumentsTheStableMembersAndReadsBackWhatItWrote) {
  // Summary and missing names are carried as given, not worked out from the links, so any text
  // will do here.
  health::StatusDocument document{Rich(), "3 links: ...", {"nobody"}};
  const std::string text = health::HealthJson(document);

  Json::Value parsed;
  // Stops the test on a failed parse, since the checks below would then only report missing
  // members.
  ASSERT_TRUE(Json::Reader().parse(text, parsed)) << text;
  const Json::Value& link = parsed["links"][0];
  EXPECT_EQ(parsed["bridge"]["service"].asString(), "on");
  EXPECT_EQ(link["name"].asString(), "cam-1");
  EXPECT_EQ(link["family"].asString(), "uniview");
  EXPECT_TRUE(link["enabled"].asBool());
  EXPECT_TRUE(link["healthy"].asBool());
  EXPECT_EQ(link["station"]["state"].asString(), "registered");
  // The station's since time, 60 seconds before 22:13:20.
  EXPECT_EQ(link["station"]["since"].asString(), "2023-11-14T22:12:20Z");
  EXPECT_EQ(link["recorder"]["state"].asString(), "up");
  // jsoncpp answers a null value for an absent member as well, so this holds whether the error is
  // written as null or left out.
  EXPECT_TRUE(link["recorder"]["error"].isNull());
  // 280 seconds after 22:13:20, that is 4 minutes 40 seconds later.
  EXPECT_EQ(link["recorder"]["subscription_expires"].asString(), "2023-11-14T22:18:00Z");
  // The mask is written as a list of channel numbers, 0b101 as [1, 3], so readers of the JSON need
  // not decode bits.
  EXPECT_EQ(link["alarms"]["motion"].size(), 2u);
  EXPECT_EQ(link["alarms"]["motion"][1].asInt(), 3);
  EXPECT_EQ(link["alarms"]["video_loss"][0].asInt(), 64);
  EXPECT_EQ(link["alarms"]["tamper"][0].asInt(), 4);
  EXPECT_EQ(link["disks"]["count"].asInt(), 3);
  EXPECT_EQ(link["disks"]["faulty"][1]["state"].asString(), "missing");
  EXPECT_EQ(link["counters"]["alarms_forwarded"]["tamper"].asInt(), 2);
  EXPECT_EQ(parsed["links"][1]["recorder"]["state"].asString(), "backing_off");
  EXPECT_EQ(parsed["links"][1]["recorder"]["error"].asString(), "login refused, user name or password (HTTP 401)");
  EXPECT_EQ(parsed["links"][1]["recorder"]["error_kind"].asString(), "login");
  EXPECT_TRUE(parsed["links"][2]["station"]["since"].isNull());  // not running: no state to date
  EXPECT_EQ(parsed["missing"][0].asString(), "nobody");

  health::StatusDocument back;
  ASSERT_TRUE(health::ParseHealthJson(text, back));
  EXPECT_EQ(back.summary, document.summary);
  EXPECT_EQ(back.missing, document.missing);
  // Writing the parsed document again and comparing the texts covers each member that is written,
  // without a comparison field by field.
  EXPECT_EQ(health::HealthJson(back), text);  // nothing lost on the way
}

TEST(HealthJson, RefusesWhatItDidNotWrite) {
  const std::string good = health::HealthJson({Rich(), "", {}});
  std::string deep;
  // A parser that recurses once per bracket could exhaust its stack or throw on this; the result
  // has to be a plain refusal.
  for (int i = 0; i < 10000; ++i) deep += "[";
  // The malformed documents go from no JSON at all to a single wrong member. Those with a bad name
  // or station state carry valid times, so that the times cannot be what gets them refused. The
  // last is a real document cut in half.
  const std::string cases[] = {
      "",
      "not json",
      "[]",
      R"({"bridge": {}, "links": {}})",
      R"({"bridge": {"started": "yesterday", "taken": "2023-11-14T22:13:20Z"}, "links": []})",
      R"({"bridge": {"started": "2023-11-14T22:13:20Z", "taken": "2023-11-14T22:13:20Z"}, "links": [{"name": 7}]})",
      R"({"bridge": {"started": "2023-11-14T22:13:20Z", "taken": "2023-11-14T22:13:20Z"},
          "links": [{"name": "a", "station": {"state": "dancing"}, "recorder": {"state": "up"}}]})",
      "{\"bridge\": " + deep,
      good.substr(0, good.size() / 2),
  };
  for (const std::string& text : cases) {
    health::StatusDocument document;
    EXPECT_FALSE(health::ParseHealthJson(text, document)) << text.substr(0, 200);
  }
}

TEST(HealthJson, TimesAreUtcAndExact) {
  health::Moment moment;
  ASSERT_TRUE(health::ParseIsoTime("2024-02-29T23:59:59Z", moment));
  EXPECT_EQ(health::IsoTime(moment), "2024-02-29T23:59:59Z");
  // 2023 has no 29 February and no year a month 13. The others break the form: a space for the T,
  // no Z, an offset in place of Z, nothing at all. An offset is refused rather than converted.
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-02-29 23:59:59Z", "2024-02-29T23:59:59", "2024-13-01T00:00:00Z",
                          "2024-02-29T23:59:59+01:00", ""}) {
    EXPECT_FALSE(health::ParseIsoTime(bad, moment)) << bad;
  }
}

TEST(StatusReport, ExitStatusOverTheEnabledLinks) {
  using S = health::StationState;
  using R = health::RecorderState;
  const auto healthy = [](const char* name) { return Link(name, true, true, S::kRegistered, R::kUp); };
  // The recorder is up but the station still connects: a link needs both sides to be healthy.
  const auto broken = [](const char* name) { return Link(name, true, true, S::kConnecting, R::kUp); };
  // Enabled but not running, which counts as unhealthy; a disabled link is left out of the
  // reckoning altogether.
  const auto stopped = [](const char* name) { return Link(name, true, false, S::kOff, R::kOff); };
  const auto disabled = [](const char* name) { return Link(name, false, false, S::kOff, R::kOff); };
  struct Case {
    std::vector<health::LinkHealthSnapshot> links;
    int status;
  };
  // With no enabled link, whether the list is empty or holds only disabled ones, nothing can be
  // down and the status is all healthy. A mix gives some unhealthy, and none healthy needs at
  // least one enabled link and no healthy one among them.
  const Case cases[] = {
      {{healthy("a"), healthy("b"), disabled("c")}, health::kStatusAllHealthy},
      {{}, health::kStatusAllHealthy},
      {{disabled("c")}, health::kStatusAllHealthy},
      {{healthy("a"), broken("b")}, health::kStatusSomeUnhealthy},
      {{healthy("a"), stopped("b")}, health::kStatusSomeUnhealthy},
      {{broken("a"), stopped("b"), disabled("c")}, health::kStatusNoneHealthy},
  };
  for (const Case& c : cases) {
    health::BridgeHealth bridge;
    bridge.links = c.links;
    EXPECT_EQ(health::StatusExitCode(bridge), c.status) << c.links.size();
  }
}

TEST(StatusReport, TableShowsEachLinkWithItsFailuresBeneath) {
  const std::string table = health::StatusTable(Rich(), "3 links: 1 healthy, 1 down");
  // Only the presence of each piece is checked, not columns or order. The durations follow from
  // the snapshot: started 3600 s ago gives 1 h 00 min, the station's 60 s gives 1 min 00 s, and
  // the recorder's 30 s is the time spent backing off so far, not the 40 s left. The login piece
  // ends at "(since " and so leaves the form of the time open.
  for (const char* piece : {"Bridge 1.0.0.1, service on, running for 1 h 00 min.", "3 links: 1 healthy, 1 down", "LINK",
                            "cam-1", "registered for 1 min 00 s", "motion 1,3 video-loss 64 tamper 4", "3 (2 faulty)",
                            "disk 3: missing", "backing off for 30 s",
                            "recorder: login refused, user name or password (HTTP 401) (since ",
                            "not healthy: recorder refused the login", "station: Connection refused", "spare"}) {
    EXPECT_NE(table.find(piece), std::string::npos) << piece << "\n" << table;
  }
  // At most two units are shown and the rest is dropped: 245 s is 4 min 05 s, 7380 s is 2 h 03
  // min, and the 5 s beyond 3 days and 4 hours disappear. Minutes and seconds in second place are
  // padded to two digits, hours are not.
  EXPECT_EQ(health::DurationText(3s), "3 s");
  EXPECT_EQ(health::DurationText(245s), "4 min 05 s");
  EXPECT_EQ(health::DurationText(7380s), "2 h 03 min");
  EXPECT_EQ(health::DurationText(3 * 86400s + 4 * 3600s + 5s), "3 d 4 h");
}

TEST(MetricsText, LabelValuesAreEscapedAndUtf8) {
  EXPECT_EQ(health::LabelValue("cam-1"), "cam-1");
  // Backslash, quote and newline are the characters the Prometheus text format escapes in a label
  // value; a raw newline would end the line in the middle of the label.
  EXPECT_EQ(health::LabelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
  EXPECT_EQ(health::LabelValue("Kamera Süd"), "Kamera Süd");
  // 0xff occurs nowhere in UTF-8, and 0xc3 opens a two-byte character that is cut off here. Each
  // bad byte becomes one question mark, while the valid two-byte letter above passes unchanged.
  EXPECT_EQ(health::LabelValue("bad\xff\xc3"), "bad??");
}

TEST(MetricsText, ExpositionHoldsEachLinksSeriesAndPassesPromtool) {
  // Process-wide counts are kept apart from the snapshot and recorded event by event; MetricsText
  // joins the two.
  health::ProcessMetrics process;
  process.PushReceived();
  process.PushDropped(health::PushDrop::kNoOwner);
  // 0.0004 s falls under the 0.0005 bound and 0.003 s under 0.005. Buckets are cumulative, so the
  // second one below reads 2, not 1.
  process.AlarmPath(0.0004);
  process.AlarmPath(0.003);
  process.RecorderRequest(health::RecorderFamily::kUniview, 0.02);
  const std::string text = health::MetricsText(Rich(), process);
  // Each line includes its newline, so a value of 1 cannot match the start of 10. A state metric
  // has one series per state, 1 for the current state and 0 for another. Active motion alarms are
  // the 2 bits set in the mask, not the 4 forwarded, and the last alarm is 1700000000 less 5.
  for (const char* line : {
           "zelbridge_build_info{version=\"1.0.0.1\"} 1\n",
           "zelbridge_link_up{link=\"cam-1\",family=\"uniview\"} 1\n",
           "zelbridge_link_up{link=\"cam \\\"7\\\"\",family=\"uniview\"} 0\n",
           "zelbridge_link_recorder_state{link=\"cam \\\"7\\\"\",family=\"uniview\",state=\"backing_off\"} 1\n",
           "zelbridge_link_recorder_state{link=\"cam \\\"7\\\"\",family=\"uniview\",state=\"up\"} 0\n",
           "zelbridge_link_station_state{link=\"spare\",family=\"uniview\",state=\"off\"} 1\n",
           "zelbridge_alarms_forwarded_total{link=\"cam-1\",kind=\"motion\"} 4\n",
           "zelbridge_recorder_failures_total{link=\"cam \\\"7\\\"\",reason=\"login\"} 3\n",
           "zelbridge_station_reconnects_total{link=\"cam-1\"} 2\n",
           "zelbridge_link_alarms_active{link=\"cam-1\",kind=\"motion\"} 2\n",
           "zelbridge_link_disks_faulty{link=\"cam-1\"} 2\n",
           "zelbridge_pushes_received_total 1\n",
           "zelbridge_pushes_dropped_total{reason=\"no_owner\"} 1\n",
           "zelbridge_alarm_path_seconds_bucket{le=\"0.0005\"} 1\n",
           "zelbridge_alarm_path_seconds_bucket{le=\"0.005\"} 2\n",
           "zelbridge_alarm_path_seconds_count 2\n",
           "zelbridge_recorder_request_duration_seconds_bucket{family=\"uniview\",le=\"0.025\"} 1\n",
           "zelbridge_link_last_alarm_timestamp_seconds{link=\"cam-1\"} 1699999995\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // A link that does not run has no counters to show.
  EXPECT_EQ(text.find("zelbridge_station_reconnects_total{link=\"spare\"}"), std::string::npos);

  const std::optional<std::string> problems = testsupport::PromtoolCheckMetrics(text);
  // The text is dereferenced only when the check fails, which is when there is one.
  EXPECT_FALSE(problems) << *problems;
}

TEST(DurationHistogram, BucketsAreCumulativeAndSumsExact) {
  health::DurationHistogram histogram;
  // 0.0005 lies exactly on the first bound and belongs to that bucket, since bounds are inclusive.
  for (double seconds : {0.0001, 0.0005, 0.0006, 0.7, 100.0, -1.0}) histogram.Observe(seconds);
  const auto reading = histogram.Read();
  EXPECT_EQ(reading.count, 5u);  // the negative one is no duration
  EXPECT_EQ(reading.cumulative[0], 2u);   // <= 0.0005
  EXPECT_EQ(reading.cumulative[1], 3u);   // <= 0.001
  EXPECT_EQ(reading.cumulative[10], 4u);  // <= 1
  // The longest observation shows only in the count: 5 less 4 gives the one above the last bound.
  EXPECT_EQ(reading.cumulative[11], 4u);  // 100 s lies above every bound
  // 0.0001 + 0.0005 + 0.0006 + 0.7 + 100, without the negative value. A tolerance is needed
  // because adding doubles rounds.
  EXPECT_NEAR(reading.sum, 100.7012, 1e-9);
}

// The journal over a timeline: each step is a second with the links' states.
TEST(HealthJournal, OnePairPerEpisodeNoneForFlapping) {
  using Clock = health::HealthJournal::Clock;
  // The journal is handed its times, so any origin will do and the test need not wait.
  const Clock::time_point t0{};
  struct Step {
    int second;
    std::vector<std::pair<const char*, bool>> links;  // name, down
    std::vector<std::string> lines;                     // written at this step
  };
  // cam-1 is down from 0, warned at 60 and back at 90 under another case: names match regardless
  // of case, and the 1 min 30 s counts from the start of the episode, not from the warning. Its
  // next episode runs from 95, so the warning comes at 155 and the recovery at 210 reports 115 s.
  // cam-2 drops out at 156 and starts afresh at 160; had its time run from 154, it would have been
  // warned by 219.
  const std::vector<Step> steps = {
      {0, {{"cam-1", true}, {"cam-2", true}}, {}},
      {59, {{"cam-1", true}, {"cam-2", false}}, {}},  // cam-2 back before a period: nothing said
      {60, {{"cam-1", true}, {"cam-2", true}}, {"W cam-1: down for 1 min 00 s: why cam-1"}},
      {61, {{"cam-1", true}, {"cam-2", false}}, {}},
      {90, {{"CAM-1", false}, {"cam-2", true}}, {"I CAM-1: healthy again after 1 min 30 s down"}},
      {95, {{"cam-1", true}, {"cam-2", true}}, {}},
      // down again: a second warning only once this episode has lasted a whole period
      {125, {{"cam-1", true}, {"cam-2", true}}, {}},
      {151, {{"cam-1", true}, {"cam-2", false}}, {}},
      {154, {{"cam-1", true}, {"cam-2", true}}, {}},
      {155, {{"cam-1", true}, {"cam-2", true}}, {"W cam-1: down for 1 min 00 s: why cam-1"}},
      {156, {{"cam-1", true}}, {}},  // cam-2 no longer watched (stopped): forgotten
      {160, {{"cam-1", true}, {"cam-2", true}}, {}},
      {210, {{"cam-1", false}, {"cam-2", true}}, {"I cam-1: healthy again after 1 min 55 s down"}},
      {219, {{"cam-1", true}, {"cam-2", true}}, {}},  // cam-2 down since 160, not since 154
      {220, {{"cam-1", true}, {"cam-2", true}}, {"W cam-2: down for 1 min 00 s: why cam-2"}},
      // a warned link that stops being watched says nothing more
      {221, {{"cam-1", true}}, {}},
      {222, {{"cam-1", true}, {"cam-2", false}}, {}},
  };
  // One journal serves the whole timeline and remembers each link between passes, so the steps
  // depend on those before them and must stay in time order.
  health::HealthJournal journal(60s);
  for (const Step& step : steps) {
    std::vector<health::HealthJournal::Observation> links;
    for (const auto& [name, down] : step.links) links.push_back({name, down});
    std::vector<std::string> said;
    // The callback supplies the reason for a link by its name; the "why" text shows that the
    // journal asked about the right one.
    for (const auto& line : journal.Pass(t0 + std::chrono::seconds(step.second), links,
                                         [](std::string_view name) { return "why " + std::string(name); })) {
      const char* mark = line.level == platform::TraceLevel::kWarning ? "W " : "I ";
      // Checked before the cut below: the prefix is 17 characters long, and a shorter text would
      // make substr throw.
      ASSERT_EQ(line.text.rfind("[ZELBridge] Link ", 0), 0u) << line.text;
      said.push_back(mark + line.text.substr(17));
    }
    // The whole list is compared, so a step with no expected lines demands silence.
    EXPECT_EQ(said, step.lines) << "at " << step.second << " s";
  }
}

}  // namespace
