#pragma once
// A real link against a real zel-station process: the transport, an isolated folder root, the
// English language table, a station key and accounts file, and a log of the window messages
// the link posts.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/lang/language.h"
#include "bridge/link/zel_link.h"
#include "libs/tcplane/tcplane.h"
#include "tools/zel-station/station_process.h"

namespace linktest {

using namespace std::chrono_literals;

struct Post {
  uint32_t message;
  uint64_t wParam;
  int64_t lParam;
  std::chrono::steady_clock::time_point at;
};

// The link's periods and waits a fifth of the design's (the recorder clients' a tenth to a
// hundredth), so that reconnects, time-outs, keepalives and renewals take a fraction of a
// second. Assertions on them are made against these values.
LinkTimings QuickTimings();

class LinkHarness {
 public:
  LinkHarness();
  ~LinkHarness();

  // Accounts: alice/secret enabled, bob/hunter2 disabled.
  bool StartStation(station::StationProcess& station, std::vector<std::string> extra = {});
  std::unique_ptr<CZELLink> StartLink(uint16_t port, const std::string& user = "alice",
                                      const std::string& password = "secret", uint32_t row = 7);
  // A link of the record with the harness's timings.
  std::unique_ptr<CZELLink> StartLink(const tagZELClientData& record, uint32_t row);

  // The first post of the message (and lParam, unless negative) at or after index `from`.
  std::optional<Post> WaitForPost(uint32_t message, int64_t lParam, std::chrono::milliseconds limit,
                                  size_t from = 0, size_t* foundAt = nullptr);
  size_t PostCount();
  // A port on 127.0.0.1 that nothing listens on.
  static uint16_t ClosedPort();

  WsClientHandle m_transport = 0;
  std::filesystem::path m_root;
  LinkTimings m_timings = QuickTimings();

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<Post> m_posts;
  CLanguage m_language;
};

// A link record of the model between the station on 127.0.0.1:stationPort (as alice, password
// secret) and the recorder at deviceHost:devicePort (as admin, with the password).
tagZELClientData RecorderLinkRecord(int32_t model, uint16_t stationPort, const std::string& deviceHost,
                                    uint16_t devicePort, const std::string& devicePassword);

// Text of a station line's member, for short assertions.
std::string Text(const Json::Value& line, const char* member);
// The 1-based channels of a station line's list member, e.g. "alarm".
std::vector<int> Channels(const Json::Value& line, const char* member);

}  // namespace linktest
