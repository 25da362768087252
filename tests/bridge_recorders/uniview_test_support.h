/*
 * RecordingCallback turns each report into an owned Report and wakes waiters, so a test thread can
 * block until the client has delivered what it expects. OnReport copies from the typed record
 * first, runs the optional hold without the lock, then appends under the lock that the waits and
 * snapshot getters also take. ShortTimings keeps renewals, polls and retries inside the default 15
 * s wait. SendPush with a MotionPush body plays the recorder's side by posting to the client's
 * listener.
 */
#pragma once
// What the Uniview client tests share: a callback that copies what each report carries (the
// records are valid during the call only), short timings, and a sender of pushes from a chosen
// loopback address.

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/recorders/lapi_records.h"
#include "bridge/recorders/log_client.h"
#include "bridge/recorders/uniview_timings.h"

namespace uv_test {

using namespace std::chrono_literals;

// Fields marked with a code are filled for that code alone. A channelCount of 0 is a reported
// empty list, while -1 means no list came with the report.
struct Report {
  int code = 0;
  std::string address;
  std::string text;
  std::string deviceName;   // code 4
  int32_t channelCount = -1;  // code 5
  int32_t localDisks = -1;    // code 7
  int32_t alarmKind = -1;     // code 9
  int32_t channel = -1;       // code 9
  std::string alarmType;      // code 9
};

class RecordingCallback final : public CLogClientCallback {
 public:
  void OnLog(const char*, CLogClient*, int flag) override {
    std::lock_guard l(m_lock);
    m_logs.push_back(flag);
    m_changed.notify_all();
  }
  void OnReport(int code, const char* address, CLogClient*, const char* text,
                const void* record) override {
    Report r;
    r.code = code;
    r.address = address ? address : "";
    r.text = text ? text : "";
    // The code decides which type the untyped record is cast to, so each cast must stay behind its
    // own check. A null record leaves the defaults.
    if (code == kReportDeviceInfo && record)
      r.deviceName = static_cast<const UniviewDeviceInfo*>(record)->DeviceName;
    if (code == kReportChannelList && record)
      r.channelCount = static_cast<const UniviewChannelList*>(record)->count;
    if (code == kReportStorage && record)
      r.localDisks = static_cast<const UniviewStorageInfo*>(record)->localHdds.count;
    if (code == kReportAlarms && record) {
      const auto* alarm = static_cast<const UniviewAlarmReport*>(record);
      r.alarmKind = alarm->AlarmKind;
      r.channel = alarm->Channel;
      r.alarmType = alarm->Detail ? alarm->Detail->AlarmType : "";
    }
    // Runs without m_lock, so a hold that blocks stalls the reporting thread while the test can
    // still wait and read. It must come before the move below, which empties r.
    if (m_hold) m_hold(r);
    std::lock_guard l(m_lock);
    m_reports.push_back(std::move(r));
    m_changed.notify_all();
  }

  // Called with each report before it is recorded, on the reporting thread.
  void HoldWith(std::function<void(const Report&)> hold) { m_hold = std::move(hold); }

  // The predicate sees the whole history, so a report that came before the call satisfies it at
  // once. It runs with m_lock held and must not call Reports, Count or Codes, which would lock the
  // same mutex again.
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit = 15s) {
    std::unique_lock l(m_lock);
    return m_changed.wait_for(l, limit, [&] { return pred(m_reports); });
  }
  // Counts from construction on: to wait for one more report, pass Count(code) + 1.
  bool WaitForCount(int code, int count, std::chrono::milliseconds limit = 15s) {
    return WaitFor([&](const std::vector<Report>& r) { return CountIn(r, code) >= count; }, limit);
  }
  // Waits for an alarm report with this alarm type and channel.
  bool WaitForAlarm(const std::string& type, int32_t channel, std::chrono::milliseconds limit = 15s) {
    return WaitFor(
        [&](const std::vector<Report>& reports) {
          for (const Report& r : reports)
            if (r.code == kReportAlarms && r.alarmType == type && r.channel == channel) return true;
          return false;
        },
        limit);
  }
  bool WaitForLog(int flag, int count, std::chrono::milliseconds limit = 15s) {
    std::unique_lock l(m_lock);
    return m_changed.wait_for(l, limit, [&] {
      int n = 0;
      for (int f : m_logs) n += f == flag;
      return n >= count;
    });
  }
  std::vector<Report> Reports() {
    std::lock_guard l(m_lock);
    return m_reports;
  }
  int Count(int code) {
    std::lock_guard l(m_lock);
    return CountIn(m_reports, code);
  }
  std::vector<int> Codes() {
    std::lock_guard l(m_lock);
    std::vector<int> codes;
    for (const Report& r : m_reports) codes.push_back(r.code);
    return codes;
  }
  // Takes no lock, because WaitForCount calls it from a predicate that already holds m_lock.
  static int CountIn(const std::vector<Report>& reports, int code) {
    int n = 0;
    for (const Report& r : reports) n += r.code == code;
    return n;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<Report> m_reports;
  std::vector<int> m_logs;
  // OnReport reads this without m_lock, so set it before reports can arrive.
  std::function<void(const Report&)> m_hold;
};

// Periods of milliseconds instead of minutes; the subscription lasts 2 s and is renewed in its
// last second.
inline UniviewTimings ShortTimings() {
  UniviewTimings t;
  t.subscriptionSeconds = 2;
  t.renewalMarginMs = 1000;
  t.storagePollMs = 400;
  t.listenerRetryMs = 200;
  t.firstRetryMs = 200;
  t.longestRetryMs = 800;
  t.longestRefusedLoginRetryMs = 1600;
  t.connectTimeoutMs = 2000;
  t.requestTimeoutMs = 3000;
  return t;
}

// POSTs a push body to the listener from `fromAddress` (127.0.0.x); the HTTP status, 0 when
// nothing answered.
inline long SendPush(const std::string& fromAddress, uint16_t listenerPort, const std::string& target,
                     const std::string& body) {
  CURL* easy = curl_easy_init();
  if (!easy) return 0;
  std::string url = "http://127.0.0.1:" + std::to_string(listenerPort) + target;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/plain");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // Binds the sending end to fromAddress, which the listener then sees as the peer, though the URL
  // stays on 127.0.0.1.
  curl_easy_setopt(easy, CURLOPT_INTERFACE, fromAddress.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // An empty string turns off a proxy named in the environment.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  // libcurl keeps the pointer and does not copy the body, which therefore has to live until the
  // transfer ends.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 5000L);
  long status = 0;
  // A transfer that breaks off, for instance at the 5 s limit, also leaves 0.
  if (curl_easy_perform(easy) == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return status;
}

inline std::string MotionPush(int32_t source) {
  return R"(Json={"Reference":"/x/Subscribers/0","AlarmInfo":{"AlarmType":"MotionAlarmOn","AlarmSrcID":)" +
         std::to_string(source) + "}}";
}

}  // namespace uv_test
