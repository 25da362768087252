// The metrics endpoint over real HTTP on 127.0.0.1: what it serves, what it refuses, and the
// addresses its setting accepts.

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "bridge/monitor/metrics_endpoint.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

TEST(MetricsEndpoint, ListenSettingTakesHostAndPort) {
  struct Case {
    const char* text;
    // Empty where the text must be refused.
    std::optional<std::pair<const char*, uint16_t>> address;
  };
  // Port 0 is accepted, and 65536 is refused as one more than 16 bits hold. An IPv6 host needs its
  // brackets, which are not part of the parsed host: in "::1:9555" nothing marks where the address
  // ends and the port begins.
  const Case cases[] = {
      {"127.0.0.1:9555", std::pair{"127.0.0.1", 9555}},
      {"localhost:0", std::pair{"localhost", 0}},
      {"[::1]:9555", std::pair{"::1", 9555}},
      {"0.0.0.0:65535", std::pair{"0.0.0.0", 65535}},
      {"127.0.0.1", std::nullopt},
      {":9555", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:95x", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"::1:9555", std::nullopt},
      {"[::1:9555", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = monitor::ParseListenAddress(c.text);
    ASSERT_EQ(parsed.has_value(), c.address.has_value()) << c.text;
    // Past the assertion both sides agree, so a parsed address also means that the row has one to
    // compare with.
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, c.address->first) << c.text;
    EXPECT_EQ(parsed->port, c.address->second) << c.text;
  }
}

class MetricsEndpointTest : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, so that tests can run side by side; Port() then
  // tells the real one. The requests below block the test thread, so the endpoint has to serve
  // them from a thread of its own.
  void SetUp() override {
    std::string error;
    m_endpoint = monitor::MetricsEndpoint::Start(
        {"127.0.0.1", 0},
        [this] {
          // Counts how often the text is asked for, which lets the tests tell a refused request
          // from one that was served. It is atomic because the test thread reads it.
          ++m_produced;
          return std::string("# TYPE x gauge\nx 1\n");
        },
        error);
    ASSERT_TRUE(m_endpoint) << error;
    ASSERT_NE(m_endpoint->Port(), 0);
    EXPECT_EQ(m_endpoint->Where(), "127.0.0.1:" + std::to_string(m_endpoint->Port()));
    m_socket.connect({asio::ip::make_address("127.0.0.1"), m_endpoint->Port()});
  }

  // Sends over the one connection opened in SetUp, so a further call works only if the endpoint
  // kept it open.
  http::response<http::string_body> Ask(http::verb verb, const char* target, bool keepAlive = true) {
    http::request<http::empty_body> request(verb, target, 11);
    request.set(http::field::host, "127.0.0.1");
    request.keep_alive(keepAlive);
    http::write(m_socket, request);
    http::response_parser<http::string_body> parser;
    // An answer to HEAD may state a length but has no body; without this the parser would wait for
    // bytes that never come.
    parser.skip(verb == http::verb::head);
    // The buffer is a member because a read may take in more than one response, and the rest
    // belongs to the next call.
    http::read(m_socket, m_buffer, parser);
    return parser.release();
  }

  // Declared before the endpoint, so it is destroyed after the endpoint whose callback counts in
  // it.
  std::atomic<int> m_produced{0};
  std::unique_ptr<monitor::MetricsEndpoint> m_endpoint;
  asio::io_context m_io;
  tcp::socket m_socket{m_io};
  boost::beast::flat_buffer m_buffer;
};

TEST_F(MetricsEndpointTest, ServesMetricsOnOneConnectionAfterAnother) {
  for (int i = 0; i < 3; ++i) {
    const auto response = Ask(http::verb::get, "/metrics");
    EXPECT_EQ(response.result(), http::status::ok);
    EXPECT_EQ(response[http::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(response.body(), "# TYPE x gauge\nx 1\n");
  }
  const auto head = Ask(http::verb::head, "/metrics");
  EXPECT_EQ(head.result(), http::status::ok);
  // Three GETs and one HEAD: the text is produced anew for each request, also for the HEAD that
  // shows none of it.
  EXPECT_EQ(m_produced.load(), 4);
}

TEST_F(MetricsEndpointTest, OtherPathsAndVerbsAreRefused) {
  EXPECT_EQ(Ask(http::verb::get, "/").result(), http::status::not_found);
  // The query counts as part of the target, so this is not "/metrics".
  EXPECT_EQ(Ask(http::verb::get, "/metrics?x=1").result(), http::status::not_found);
  const auto post = Ask(http::verb::post, "/metrics");
  EXPECT_EQ(post.result(), http::status::method_not_allowed);
  EXPECT_EQ(post[http::field::allow], "GET, HEAD");
  EXPECT_EQ(m_produced.load(), 0);
}

TEST_F(MetricsEndpointTest, OversizedOrBrokenRequestsAreAnsweredAndClosed) {
  // The padding alone is 16384 bytes. The request is well formed apart from its size, so the
  // answer concerns the size.
  const std::string huge = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(16 * 1024, 'a') + "\r\n\r\n";
  asio::write(m_socket, asio::buffer(huge));
  http::response_parser<http::string_body> parser;
  http::read(m_socket, m_buffer, parser);
  EXPECT_EQ(parser.get().result(), http::status::payload_too_large);
  boost::system::error_code closed;
  char byte;
  // Waits for one more byte. End of file shows that the endpoint closed the connection after its
  // answer instead of waiting for another request.
  asio::read(m_socket, asio::buffer(&byte, 1), closed);
  EXPECT_EQ(closed, asio::error::eof);

  // The first connection is closed by now, so the broken request needs its own, with a buffer that
  // holds nothing from before.
  tcp::socket other(m_io);
  other.connect({asio::ip::make_address("127.0.0.1"), m_endpoint->Port()});
  asio::write(other, asio::buffer(std::string("NOT HTTP AT ALL\r\n\r\n")));
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> bad;
  http::read(other, buffer, bad);
  EXPECT_EQ(bad.get().result(), http::status::bad_request);
  EXPECT_EQ(m_produced.load(), 0);
}

TEST(MetricsEndpointStart, ATakenAddressIsSaid) {
  std::string error;
  auto first = monitor::MetricsEndpoint::Start({"127.0.0.1", 0}, [] { return std::string(); }, error);
  ASSERT_TRUE(first) << error;
  // Takes the port the system gave the first endpoint, which has to stay alive until this call is
  // over.
  auto second = monitor::MetricsEndpoint::Start({"127.0.0.1", first->Port()}, [] { return std::string(); }, error);
  EXPECT_FALSE(second);
  EXPECT_NE(error.find("in use"), std::string::npos) << error;
}

}  // namespace
