// The logs the delivery audit reads: the simulators' truth logs and the station's JSON lines,
// read with bounds and turned into the comparison's timelines.

#include <gtest/gtest.h>
#include <json/reader.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "bench/alarm_audit/audit_record.h"
#include "bench/alarm_audit/chaos_schedule.h"
#include "bench/alarm_audit/json_lines_file.h"
#include "bench/alarm_audit/station_timeline.h"
#include "bench/alarm_audit/truth_log.h"
#include "tests/support/temp_folder.h"

namespace audit {
namespace {

// Opening the stream truncates an existing file, so a test can write the same path twice. The
// stream closes on return, so a reader called next sees the whole text.
void Write(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
}

// A line that does not parse fails the test and prints its text, but the call still returns a
// value, since EXPECT does not stop the test.
Json::Value Line(const std::string& text) {
  Json::Value value;
  std::string errors;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

// Seven lines go in: three objects, plain text, an array, an overlong object and a blank line. The
// objects come out in file order, three lines count as skipped, and the blank one counts as
// neither.
TEST(AuditJsonLines, ReadsEveryObjectAndSkipsWhatIsNotOneOrTooLong) {
  testsupport::TempFolder folder;
  // Valid JSON apart from its length: 6 bytes before the x's and 2 after make kMaxJsonLine + 8, so
  // nothing but the bound can reject it.
  const std::string overlong = "{\"a\":\"" + std::string(kMaxJsonLine, 'x') + "\"}";
  Write(folder / "lines", "{\"n\":1}\nnot json\n[1,2]\n" + overlong + "\n\n{\"n\":2}\n{\"n\":3}");
  std::vector<int> seen;
  JsonLinesRead counts;
  std::string error;
  ASSERT_TRUE(ReadJsonLines(
      folder / "lines", [&](const Json::Value& v) { seen.push_back(v["n"].asInt()); }, &counts, &error));
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3})) << "a last line without its line feed is read too";
  EXPECT_EQ(counts.objects, 3u);
  EXPECT_EQ(counts.skipped, 3u);
  // A null counts pointer is accepted, and a file that is not there gives false with its path in
  // the error instead of a successful read of nothing.
  EXPECT_FALSE(ReadJsonLines(
      folder / "missing", [](const Json::Value&) {}, nullptr, &error));
  EXPECT_NE(error.find("missing"), std::string::npos);
}

// Transitions become edges, a down and the next up become one outage, and both reader and
// subscribed events become ready marks. Eleven lines go in and 9 + 2 accounts for them; the smoke
// transition leaves no edge and recorder 7 has no link.
TEST(AuditTruthLog, TransitionsOutagesAndReadyMarksGoToTheRecordersLinks) {
  testsupport::TempFolder folder;
  Write(folder / "truth",
        "{\"ts_ms\":100,\"recorder\":0,\"channel\":2,\"kind\":\"motion\",\"on\":true}\n"
        "{\"ts_ms\":150,\"recorder\":1,\"event\":\"subscribed\",\"id\":65280}\n"
        "{\"ts_ms\":200,\"recorder\":0,\"event\":\"down\",\"why\":\"reboot\"}\n"
        "{\"ts_ms\":200,\"recorder\":0,\"channel\":2,\"kind\":\"motion\",\"on\":false}\n"
        "{\"ts_ms\":210,\"recorder\":0,\"event\":\"down\",\"why\":\"reboot\"}\n"
        "{\"ts_ms\":300,\"recorder\":0,\"event\":\"up\"}\n"
        "{\"ts_ms\":320,\"recorder\":0,\"event\":\"reader\",\"id\":3002}\n"
        "{\"ts_ms\":330,\"recorder\":1,\"channel\":5,\"kind\":\"tamper\",\"on\":true}\n"
        "{\"ts_ms\":340,\"recorder\":1,\"channel\":5,\"kind\":\"smoke\",\"on\":true}\n"
        "{\"ts_ms\":350,\"recorder\":7,\"channel\":1,\"kind\":\"motion\",\"on\":true}\n"
        "{\"ts_ms\":400,\"recorder\":1,\"event\":\"down\",\"why\":\"reboot\"}\n");
  std::vector<LinkInput> links(4);
  // Recorder i is link i + 2; recorder 7 is not audited.
  auto linkOf = [](int recorder) { return recorder < 2 ? recorder + 2 : -1; };
  TruthRead read;
  std::string error;
  // The 1000 is the end of the run and closes an outage that has no up: recorder 1 goes down at
  // 400, so its outage becomes 400 to 1000.
  ASSERT_TRUE(ReadTruthLog(folder / "truth", linkOf, 1000, links, &read, &error)) << error;
  EXPECT_EQ(read.lines, 9u);
  EXPECT_EQ(read.skipped, 2u);

  const LinkInput& first = links[2];
  // The off edge carries the same millisecond, 200, as the down logged just before it and is still
  // kept: an edge is not dropped because its recorder is down.
  ASSERT_EQ(first.edges.size(), 2u);
  EXPECT_EQ(first.edges[0].channel, 2);
  EXPECT_TRUE(first.edges[0].on);
  EXPECT_FALSE(first.edges[1].on);
  ASSERT_EQ(first.recorderDown.size(), 1u) << "a second down while down changes nothing";
  EXPECT_EQ(first.recorderDown[0].from, 200);
  EXPECT_EQ(first.recorderDown[0].to, 300);
  EXPECT_EQ(first.ready, std::vector<int64_t>{320});

  const LinkInput& second = links[3];
  ASSERT_EQ(second.edges.size(), 1u);
  EXPECT_EQ(second.edges[0].kind, Kind::kTamper);
  EXPECT_EQ(second.ready, std::vector<int64_t>{150});
  ASSERT_EQ(second.recorderDown.size(), 1u);
  EXPECT_EQ(second.recorderDown[0].to, 1000) << "still down at the end";
  EXPECT_TRUE(links[0].edges.empty());
}

// A login ties a connection number to a link by user name, and the deviceinfo after it opens the
// registration, so link 0 starts at 20 and not at 10. Connection numbers start over with a new
// station: 1 belongs to link 0 first and to link 1 after the restart at 60, so the old ties must
// not outlive the second listening line.
TEST(AuditStationTimeline, RegistrationsLastUntilTheConnectionOrTheStationEnds) {
  StationTimeline timeline({{"audit-r000", 0}, {"audit-u000", 1}}, 2);
  const char* lines[] = {
      R"({"type":"listening","ts_ms":0,"port":5610})",
      R"({"type":"login","ts_ms":10,"conn":1,"user":"audit-r000","result":0})",
      R"({"type":"login","ts_ms":11,"conn":2,"user":"audit-u000","result":0})",
      R"({"type":"login","ts_ms":12,"conn":3,"user":"stranger","result":0})",
      R"({"type":"deviceinfo","ts_ms":20,"conn":1})",
      R"({"type":"status","ts_ms":21,"conn":1,"alarm":[1,64],"video_loss":[3]})",
      R"({"type":"status","ts_ms":22,"conn":3,"alarm":[1],"video_loss":[]})",
      R"({"type":"deviceinfo","ts_ms":25,"conn":2})",
      R"({"type":"event","ts_ms":26,"conn":2,"subtype":12,"channel":4})",
      R"({"type":"event","ts_ms":27,"conn":2,"subtype":13,"channel":4})",
      R"({"type":"disconnect","ts_ms":30,"conn":1})",
      R"({"type":"status","ts_ms":31,"conn":1,"alarm":[2],"video_loss":[]})",
      R"({"type":"login","ts_ms":40,"conn":4,"user":"audit-r000","result":0})",
      R"({"type":"deviceinfo","ts_ms":41,"conn":4})",
      R"({"type":"status","ts_ms":45,"conn":2,"alarm":[],"video_loss":[]})",
      R"({"type":"listening","ts_ms":60,"port":5610})",
      R"({"type":"login","ts_ms":70,"conn":1,"user":"audit-u000","result":0})",
      R"({"type":"deviceinfo","ts_ms":71,"conn":1})",
  };
  for (const char* text : lines) timeline.Add(Line(text));
  EXPECT_EQ(timeline.RegisteredCount(), 1) << "only the Uniview link registered with the new station";
  EXPECT_FALSE(timeline.Registered(0));
  EXPECT_TRUE(timeline.Registered(1));
  timeline.Finish(100);

  std::vector<LinkInput> links(2);
  timeline.MoveInto(links);
  // Connection 1 gives 20 to 30 and connection 4 gives 41 to 45. No disconnect was logged for 4,
  // so the last line before the new listening ends it, although that line belongs to connection 2.
  ASSERT_EQ(links[0].registered.size(), 2u);
  EXPECT_EQ(links[0].registered[0].from, 20);
  EXPECT_EQ(links[0].registered[0].to, 30);
  EXPECT_EQ(links[0].registered[1].from, 41);
  EXPECT_EQ(links[0].registered[1].to, 45) << "ends with the station's last line before it went away";
  ASSERT_EQ(links[0].statuses.size(), 1u) << "nothing after the disconnect, nothing of strangers";
  // Channel n of the log sets bit n - 1, so channels 1 and 64 reach both ends of the mask. The one
  // must be 64 bits wide, as shifting a plain int by 63 is undefined.
  EXPECT_EQ(links[0].statuses[0].alarm, (uint64_t{1} << 0) | (uint64_t{1} << 63));
  EXPECT_EQ(links[0].statuses[0].videoLoss, uint64_t{1} << 2);

  ASSERT_EQ(links[1].registered.size(), 2u);
  EXPECT_EQ(links[1].registered[1].from, 71);
  EXPECT_EQ(links[1].registered[1].to, 100);
  // Connection 2 logged two events on channel 4, with subtypes 12 and 13, and just one of them
  // becomes a tamper.
  ASSERT_EQ(links[1].tampers.size(), 1u);
  EXPECT_EQ(links[1].tampers[0].channel, 4);
}

// A reconnect command with a conn field ends that connection's registration; one without it ends
// those still open. Link 1 therefore ends at 30 and the wider request at 40 leaves that end alone,
// while the disconnect at 45 comes too late to move the end of link 0.
TEST(AuditStationTimeline, AReconnectRequestEndsTheRegistrationsItReaches) {
  StationTimeline timeline({{"audit-r000", 0}, {"audit-u000", 1}}, 2);
  const char* lines[] = {
      R"({"type":"login","ts_ms":10,"conn":1,"user":"audit-r000","result":0})",
      R"({"type":"login","ts_ms":11,"conn":2,"user":"audit-u000","result":0})",
      R"({"type":"deviceinfo","ts_ms":20,"conn":1})",
      R"({"type":"deviceinfo","ts_ms":21,"conn":2})",
      R"({"type":"command","ts_ms":30,"command":"reconnect","conn":2})",
      R"({"type":"command","ts_ms":40,"command":"reconnect","sent":2})",
      R"({"type":"disconnect","ts_ms":45,"conn":1})",
  };
  for (const char* text : lines) timeline.Add(Line(text));
  timeline.Finish(100);
  std::vector<LinkInput> links(2);
  timeline.MoveInto(links);
  ASSERT_EQ(links[0].registered.size(), 1u);
  EXPECT_EQ(links[0].registered[0].to, 40) << "asked to drop, not when its pause ended";
  ASSERT_EQ(links[1].registered.size(), 1u);
  EXPECT_EQ(links[1].registered[0].to, 30) << "a request to one connection ends that one";
}

// Goes from a folder to a verdict: logs and run record are written, the record is read back,
// ReadRun joins them and Compare judges. Three on edges make three alarms: channel 1 shows 5 ms
// after it began, channel 2 begins at 41000 while the bridge is away, and channel 3 at 70000
// appears in no status.
TEST(AuditKeptRun, AFolderOfLogsAndItsRecordIsJudgedAsTheRunWas) {
  testsupport::TempFolder folder;
  // One link of each family. The Raysharp recorder's motion on 1 showed; the Uniview
  // recorder's motion on 2 began while the bridge was away; its motion on 3 never showed.
  Write(folder / kRaysharpTruthFile,
        "{\"ts_ms\":1000,\"recorder\":0,\"event\":\"reader\"}\n"
        "{\"ts_ms\":10000,\"recorder\":0,\"channel\":1,\"kind\":\"motion\",\"on\":true}\n"
        "{\"ts_ms\":30000,\"recorder\":0,\"channel\":1,\"kind\":\"motion\",\"on\":false}\n"
        "{\"ts_ms\":43000,\"recorder\":0,\"event\":\"reader\"}\n");
  Write(folder / kUniviewTruthFile,
        "{\"ts_ms\":1000,\"recorder\":0,\"event\":\"subscribed\"}\n"
        "{\"ts_ms\":41000,\"recorder\":0,\"channel\":2,\"kind\":\"motion\",\"on\":true}\n"
        "{\"ts_ms\":45000,\"recorder\":0,\"event\":\"subscribed\"}\n"
        "{\"ts_ms\":60000,\"recorder\":0,\"channel\":2,\"kind\":\"motion\",\"on\":false}\n"
        "{\"ts_ms\":70000,\"recorder\":0,\"channel\":3,\"kind\":\"motion\",\"on\":true}\n"
        "{\"ts_ms\":90000,\"recorder\":0,\"channel\":3,\"kind\":\"motion\",\"on\":false}\n");
  Write(folder / kStationLogFile,
        R"({"type":"listening","ts_ms":0,"port":5610})" "\n"
        R"({"type":"login","ts_ms":500,"conn":1,"user":"audit-r000","result":0})" "\n"
        R"({"type":"deviceinfo","ts_ms":501,"conn":1})" "\n"
        R"({"type":"login","ts_ms":500,"conn":2,"user":"audit-u000","result":0})" "\n"
        R"({"type":"deviceinfo","ts_ms":502,"conn":2})" "\n"
        R"({"type":"status","ts_ms":10005,"conn":1,"alarm":[1],"video_loss":[]})" "\n"
        R"({"type":"status","ts_ms":30005,"conn":1,"alarm":[],"video_loss":[]})" "\n"
        R"({"type":"status","ts_ms":99000,"conn":1,"alarm":[],"video_loss":[]})" "\n"
        R"({"type":"status","ts_ms":99000,"conn":2,"alarm":[],"video_loss":[]})" "\n");
  RunRecord run;
  run.linksPerFamily = 1;
  run.channels = 4;
  run.alarmsFromMs = 5000;
  run.quietFromMs = 95000;
  run.endMs = 100000;
  // The position of a name is its link number, which is why the lost alarm below is expected on
  // link 1.
  run.linkNames = {"audit-r000", "audit-u000"};
  run.chaos = {"   35.0 s  bridge killed (SIGKILL)"};
  run.absences = {{40000, 42000, 42000, 42000, 0}};
  std::string error;
  ASSERT_TRUE(WriteRunRecord(folder / kRunRecordFile, run, &error)) << error;
  auto read = ReadRunRecord(folder / kRunRecordFile, &error);
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(read->chaos, run.chaos);
  ASSERT_EQ(read->absences.size(), 1u);
  EXPECT_EQ(read->absences[0].univiewBack, 42000);

  auto input = ReadRun(folder.Path(), *read, AuditSettings{}, &error);
  ASSERT_TRUE(input) << error;
  const AuditFigures f = Compare(*input);
  EXPECT_EQ(f.alarms, 3);
  EXPECT_EQ(f.inBridgeOutage.count, 1);
  ASSERT_EQ(f.lost.size(), 1u);
  EXPECT_EQ(f.lost[0].link, 1);
  EXPECT_EQ(f.lost[0].channel, 3);
  const auto worst = WorstRecovery(f, false);
  // The recorder's first ready mark after the return at 42000 is 45000, hence 3000. Both the entry
  // and its flowingMs may be absent, so both are tested before they are dereferenced.
  ASSERT_TRUE(worst && worst->flowingMs);
  EXPECT_EQ(*worst->flowingMs - worst->backMs, 3000) << "the Uniview recorder subscribed again 3 s after";

  // Well-formed JSON with text where a number belongs: the reader has to refuse it, not fall back
  // to some default.
  Write(folder / kRunRecordFile, "{\"links_per_family\": \"many\"}");
  EXPECT_FALSE(ReadRunRecord(folder / kRunRecordFile, &error));
}

TEST(AuditChaos, SchedulesAreOrderedEndInTimeAndRepeatForASeed) {
  const auto first = RandomSchedule(7, 600000, 5);
  const auto again = RandomSchedule(7, 600000, 5);
  const auto other = RandomSchedule(8, 600000, 5);
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(first.size(), again.size());
  // Schedules differ if their lengths do or if steps at the same position have other times. The
  // size check below keeps the index inside a shorter second schedule.
  bool same = true, differs = first.size() != other.size();
  for (size_t i = 0; i < first.size(); ++i) {
    same = same && first[i].atMs == again[i].atMs && first[i].action == again[i].action;
    if (i < other.size()) differs = differs || first[i].atMs != other[i].atMs;
  }
  EXPECT_TRUE(same);
  EXPECT_TRUE(differs);
  const auto shortRun = ShortSchedule(2);
  for (const auto* schedule : {&first, &shortRun}) {
    int64_t last = 0;
    // Running balances: a stop or a steal adds 1, a start or a free takes 1 away. Below 0 would
    // mean undoing something not yet done; above 0 at the end would mean something left down.
    // Stop, start, stop passes the first check and fails the second with 1.
    int away = 0, stolen = 0;
    for (const ChaosStep& step : *schedule) {
      EXPECT_GE(step.atMs, last);
      last = step.atMs;
      EXPECT_LT(step.recorder, 5);
      away += step.action == ChaosAction::kStationStop ? 1 : step.action == ChaosAction::kStationStart ? -1 : 0;
      stolen += step.action == ChaosAction::kPortSteal ? 1 : step.action == ChaosAction::kPortFree ? -1 : 0;
      EXPECT_GE(away, 0);
      EXPECT_GE(stolen, 0);
    }
    EXPECT_EQ(away, 0) << "the station always comes back";
    EXPECT_EQ(stolen, 0) << "the port is always freed";
    EXPECT_LE(last, 600000);
  }
  // Every kind of chaos in the short run.
  std::set<ChaosAction> kinds;
  // The set folds repeats, so 13 counts distinct actions, not steps. A new kind of action in the
  // short schedule changes this figure.
  for (const ChaosStep& step : shortRun) kinds.insert(step.action);
  EXPECT_EQ(kinds.size(), 13u);
}

}  // namespace
}  // namespace audit
