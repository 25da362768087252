// URLs owners register and how request targets fall under their paths.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "bridge/listener/listen_url.h"

namespace listener {
namespace {

// Only `valid` tells whether a row is refused: port 0 is also a legal parsed value, so the 0 and
// "" in refused rows are fillers that are never compared.
struct UrlCase {
  const char* url;
  bool valid;
  uint16_t port;
  const char* path;
};

TEST(ListenUrl, ParsesThePortAndPathOfEachForm) {
  // The rows hold both ends of the port range, with 0 and 65535 accepted and 65536 refused. They
  // also fix how paths come out: trailing slashes go, so "/x//" becomes "/x", and a URL without a
  // path gets "/".
  const UrlCase cases[] = {
      {"http://+:24000/LAPI/V1.0/System/Event/Notification/Alarm", true, 24000,
       "/LAPI/V1.0/System/Event/Notification/Alarm"},
      {"HTTP://*:80/a/", true, 80, "/a"},
      {"http://recorder.example:8080/x//", true, 8080, "/x"},
      {"http://[::1]:9000/v6", true, 9000, "/v6"},
      {"http://+:65535", true, 65535, "/"},
      {"http://+:0/tests", true, 0, "/tests"},
      {"http://+:65536/a", false, 0, ""},
      {"http://+:/a", false, 0, ""},
      {"http://+/a", false, 0, ""},
      {"http://:80/a", false, 0, ""},
      {"http://+:8a/a", false, 0, ""},
      {"http://+:-1/a", false, 0, ""},
      {"https://+:443/a", false, 0, ""},
      {"http://[::1/a", false, 0, ""},
      {"http://+:80/a b", false, 0, ""},
      {"http://+:80/a?q", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.url);
    std::optional<ListenUrl> parsed = ParseListenUrl(c.url);
    // This has to be an ASSERT, because the lines below dereference `parsed`.
    ASSERT_EQ(parsed.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->path, c.path);
  }
}

TEST(ListenUrl, SpellingsOfOnePrefixShareOneCanonicalText) {
  // The lambda dereferences the parse result unchecked, so pass it only URLs that parse.
  auto canonical = [](const char* url) { return CanonicalUrl(*ParseListenUrl(url)); };
  EXPECT_EQ(canonical("http://+:24000/LAPI/Alarm"), canonical("http://*:24000/lapi/alarm/"));
  EXPECT_NE(canonical("http://+:24000/LAPI/Alarm"), canonical("http://+:24001/LAPI/Alarm"));
  EXPECT_NE(canonical("http://+:24000/LAPI/Alarm"), canonical("http://+:24000/LAPI/Alarms"));
}

struct TargetCase {
  const char* target;
  const char* path;
  bool under;
};

TEST(ListenUrl, TargetsFallUnderWholePathSegments) {
  // The prefix has to end where a segment ends: "/LAPI/Alarms" begins with "/LAPI/Alarm" but is
  // not under it, while "/LAPI/Alarm/more" is. A query or fragment ends the path as well, and an
  // absolute http target is matched by the path after its host.
  const TargetCase cases[] = {
      {"/LAPI/Alarm", "/LAPI/Alarm", true},
      {"/lapi/alarm", "/LAPI/Alarm", true},
      {"/LAPI/Alarm?x=1", "/LAPI/Alarm", true},
      {"/LAPI/Alarm#f", "/LAPI/Alarm", true},
      {"/LAPI/Alarm/more", "/LAPI/Alarm", true},
      {"/LAPI/Alarms", "/LAPI/Alarm", false},
      {"/LAPI", "/LAPI/Alarm", false},
      {"/other", "/LAPI/Alarm", false},
      {"http://10.0.0.1:24000/LAPI/Alarm?x", "/LAPI/Alarm", true},
      {"HTTP://host/LAPI/Alarm", "/LAPI/Alarm", true},
      {"http://host", "/", true},
      {"ftp://host/LAPI/Alarm", "/LAPI/Alarm", false},
      {"*", "/", false},
      {"", "/", false},
      {"/anything", "/", true},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " under " + c.path);
    EXPECT_EQ(IsUnderPath(c.target, c.path), c.under);
  }
}

}  // namespace
}  // namespace listener
