// `zelbridge status` against a control socket served by the test: what it prints and the exit
// status a monitoring system reads, and what it says when nobody answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "bridge/health/health_json.h"
#include "bridge/health/status_report.h"
#include "bridge/monitor/control_server.h"
#include "bridge/monitor/status_answer.h"
#include "bridge/monitor/status_command.h"
#include "platform/folders.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace std::chrono_literals;

struct Output {
  int status = -1;
  std::string out;
  std::string err;
};

// The command left the position at the end of what it wrote, hence the rewind. Closing a file from
// tmpfile also deletes it, so each file can be read only once.
std::string Read(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) text.append(buffer, n);
  std::fclose(file);
  return text;
}

// Runs the command in this process with temporary files in place of the standard streams. The
// arguments are those that follow the word "status".
Output RunStatus(const std::vector<const char*>& arguments, const std::filesystem::path& dataFolder) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Output result;
  result.status = monitor::StatusCommand(arguments, dataFolder, out, err, 5s);
  result.out = Read(out);
  result.err = Read(err);
  return result;
}

// Only the recorder's state differs between the two kinds: an unhealthy link is still running and
// registered, but its recorder is backing off.
health::LinkHealthSnapshot Link(const char* name, bool healthy) {
  health::LinkHealthSnapshot link;
  link.identity = {name, "raysharp", "127.0.0.2:80", "127.0.0.1:5610", true};
  link.running = true;
  link.station = health::StationState::kRegistered;
  link.recorder = healthy ? health::RecorderState::kUp : health::RecorderState::kBackingOff;
  return link;
}

class StatusCommandTest : public ::testing::Test {
 protected:
  // Serves the links; asked-for names that are none of them come back as missing.
  void Serve(std::vector<health::LinkHealthSnapshot> links) {
    std::string error;
    // The path is built from the same folder and namespace that the command has to arrive at from
    // its data folder. The handler copies the links, because the parameter is gone once Serve
    // returns and requests come later.
    m_server = monitor::ControlServer::Start(
        monitor::ControlSocketPath(m_folder.Path(), platform::ObjectNamespace()),
        [links, this](const monitor::ControlRequest& request) {
          {
            // The command blocks the test thread while it waits for the answer, so the handler
            // runs on another one. The lock covers only the copy, not the building of the answer.
            std::lock_guard lock(m_askedLock);
            m_asked = request;
          }
          health::StatusDocument document;
          document.health.version = "1.0.0.1";
          document.health.serviceOn = true;
          for (const auto& link : links) {
            // No names in the request means every link.
            if (request.links.empty() ||
                std::find(request.links.begin(), request.links.end(), link.identity.name) != request.links.end())
              document.health.links.push_back(link);
          }
          for (const std::string& name : request.links) {
            if (std::none_of(links.begin(), links.end(), [&](const auto& l) { return l.identity.name == name; }))
              document.missing.push_back(name);
          }
          document.summary = "summary line";
          return monitor::StatusAnswer(
              document, request.form == "table" ? monitor::StatusForm::kTable : monitor::StatusForm::kJson);
        },
        error);
    ASSERT_TRUE(m_server) << error;
  }

  testsupport::TempFolder m_folder;
  std::unique_ptr<monitor::ControlServer> m_server;
  std::mutex m_askedLock;
  monitor::ControlRequest m_asked;  // m_askedLock
};

TEST_F(StatusCommandTest, ExitStatusFollowsTheLinks) {
  // One healthy link and two unhealthy ones are enough to reach each result by choosing names.
  Serve({Link("cam-1", true), Link("cam-2", false), Link("cam-3", false)});
  struct Case {
    std::vector<const char*> arguments;
    int status;
  };
  // No names covers all three links, one of them healthy, so some are unhealthy. Naming cam-2 and
  // cam-3 leaves no healthy one. In the last row the unknown name decides, although cam-1 is
  // healthy.
  const Case cases[] = {
      {{}, health::kStatusSomeUnhealthy},
      {{"cam-1"}, health::kStatusAllHealthy},
      {{"cam-2", "cam-3"}, health::kStatusNoneHealthy},
      {{"--json", "cam-1"}, health::kStatusAllHealthy},
      {{"cam-1", "nobody"}, health::kStatusUnknown},
  };
  for (const Case& c : cases) {
    const Output run = RunStatus(c.arguments, m_folder.Path());
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
  }
  std::lock_guard lock(m_askedLock);
  // Each request overwrites the one before, so this is the last row; reordering the rows changes
  // what is expected here. The unknown name reaches the bridge too, and it is the bridge that
  // reports it missing.
  EXPECT_EQ(m_asked.links, (std::vector<std::string>{"cam-1", "nobody"}));
  EXPECT_EQ(m_asked.form, "table") << "the bridge writes the table; the command only prints it";
}

TEST(StatusAnswer, ItsHeadCarriesTheExitStatusAndTheMissingNames) {
  health::StatusDocument document;
  document.health.links = {Link("cam-1", true), Link("cam-2", false)};
  // The second name holds quotes, a letter outside ASCII and a line break. The head is a single
  // line ended by a line break, so one inside a name must be escaped or the split would come too
  // early.
  document.missing = {"nobody", "Kamera \"Süd\"\n"};
  const std::string answer = monitor::StatusAnswer(document, monitor::StatusForm::kJson);
  const std::optional<monitor::SplitAnswer> split = monitor::SplitStatusAnswer(answer);
  ASSERT_TRUE(split) << answer.substr(0, 200);
  // With cam-2 unhealthy the missing names do not turn the result into unknown.
  EXPECT_EQ(split->head.exitCode, health::kStatusSomeUnhealthy);
  EXPECT_EQ(split->head.missing, document.missing);
  EXPECT_EQ(split->body, health::HealthJson(document));

  const std::string head = "{\"exit\":1,\"missing\":[]}\n";
  // Each text breaks one rule: no head at all, an exit status out of range or given as a string, a
  // missing name that is not a string, no list of missing names, and a head that ends only after
  // 70 KiB of spaces.
  const std::string notAnswers[] = {
      "",
      health::HealthJson(document),  // a document without its head
      "{\"exit\":9,\"missing\":[]}\nbody",
      "{\"exit\":\"1\",\"missing\":[]}\nbody",
      "{\"exit\":1,\"missing\":[7]}\nbody",
      "{\"exit\":1}\nbody",
      std::string(70 * 1024, ' ') + head,
  };
  for (const std::string& text : notAnswers) EXPECT_FALSE(monitor::SplitStatusAnswer(text)) << text.substr(0, 80);
  // The head used in the last refused text is accepted without the spaces, so it was the length
  // that got it refused. The body is all that follows the head's line break.
  ASSERT_TRUE(monitor::SplitStatusAnswer(head + "table"));
  EXPECT_EQ(monitor::SplitStatusAnswer(head + "table")->body, "table");
}

TEST_F(StatusCommandTest, PrintsATableOrTheBridgesJson) {
  Serve({Link("cam-1", true), Link("cam-2", false)});
  const Output table = RunStatus({}, m_folder.Path());
  EXPECT_NE(table.out.find("summary line"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("cam-2"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("backing off"), std::string::npos) << table.out;
  // An unhealthy link shows in the table and the exit status, not as an error message.
  EXPECT_TRUE(table.err.empty()) << table.err;

  // "--" ends the options, so cam-2 is read as a link name. The output has to parse as a whole,
  // which means the head is not printed with it.
  const Output json = RunStatus({"--json", "--", "cam-2"}, m_folder.Path());
  health::StatusDocument document;
  ASSERT_TRUE(health::ParseHealthJson(json.out, document)) << json.out;
  ASSERT_EQ(document.health.links.size(), 1u);
  EXPECT_EQ(document.health.links[0].identity.name, "cam-2");

  const Output missing = RunStatus({"nobody"}, m_folder.Path());
  EXPECT_EQ(missing.err, "zelbridge status: no link nobody\n");
}

TEST_F(StatusCommandTest, NoBridgeAndWrongCommandLinesAreUnknown) {
  // Nothing has been served in this folder yet, so there is no socket to connect to.
  const Output none = RunStatus({}, m_folder.Path());
  EXPECT_EQ(none.status, health::kStatusUnknown);
  EXPECT_NE(none.err.find("no bridge answers on " + m_folder.Path().string()), std::string::npos) << none.err;

  // There is still no bridge, yet the message is about the option: the arguments are judged before
  // anybody is asked. The help below likewise needs no bridge.
  const Output wrong = RunStatus({"--verbose"}, m_folder.Path());
  EXPECT_EQ(wrong.status, health::kStatusUnknown);
  EXPECT_NE(wrong.err.find("unknown option --verbose"), std::string::npos) << wrong.err;

  const Output help = RunStatus({"--help"}, m_folder.Path());
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("zelbridge status [--json] [LINK...]"), std::string::npos);

  // Something answers, but not with a status document.
  std::string error;
  // The answer is valid JSON but lacks the head with the exit status. The server is held in a
  // local variable, as it must live until the command has run.
  auto garbage = monitor::ControlServer::Start(
      monitor::ControlSocketPath(m_folder.Path(), platform::ObjectNamespace()),
      [](const monitor::ControlRequest&) { return std::string("{\"error\": \"unknown command\"}\n"); }, error);
  ASSERT_TRUE(garbage) << error;
  const Output unreadable = RunStatus({}, m_folder.Path());
  EXPECT_EQ(unreadable.status, health::kStatusUnknown);
  EXPECT_NE(unreadable.err.find("cannot be read"), std::string::npos) << unreadable.err;
}

}  // namespace
