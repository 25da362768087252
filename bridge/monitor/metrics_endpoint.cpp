/*
 * Serves a text over HTTP from one background thread, using Asio and Beast. Start resolves and
 * binds the address on the caller's thread, arms the first accept and then starts the thread that
 * runs the handlers. An accepted socket becomes a Connection, which goes from reading to answering
 * and back until a failure or a request without keep-alive ends it. Connections are kept alive by
 * their pending handlers and share the State's producer and count, without a lock because the
 * handlers run on that one thread.
 */
#include "bridge/monitor/metrics_endpoint.h"

#include <pthread.h>

#include <charconv>
#include <system_error>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "bridge/health/metrics_text.h"

namespace monitor {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

std::optional<ListenAddress> ParseListenAddress(std::string_view text) {
  // The last colon splits off the port: "[::1]:9555" gives "[::1]" and "9555". Refusing a colon at
  // 0 also guarantees host.front() a character.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view portText = text.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first non-digit, so "95x" reads as 95 and only the end check refuses
  // it. 65536 would become 0 in the uint16_t cast.
  if (ec != std::errc() || end != portText.data() + portText.size() || portText.empty() || port > 65535)
    return std::nullopt;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address goes in brackets
  }
  return ListenAddress{std::string(host), static_cast<uint16_t>(port)};
}

struct MetricsEndpoint::State {
  explicit State(Producer producerIn) : producer(std::move(producerIn)), acceptor(io) {}

  void Accept();

  Producer producer;
  int connections = 0;  // the endpoint's thread; outlives the connections the context ends
  // Members are destroyed in reverse order. The context's pending handlers hold the connections,
  // whose destructors still write the count, so producer and connections must stay declared above
  // it.
  asio::io_context io;
  tcp::acceptor acceptor;
  std::thread thread;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, MetricsEndpoint::Producer& producer, int& connections)
      : m_stream(std::move(socket)), m_producer(producer), m_connections(connections) {
    ++m_connections;
  }
  ~Connection() { --m_connections; }

  void Read() {
    // A Beast parser takes one message, so each request gets a new one; m_buffer stays, as it may
    // already hold bytes of the next request.
    m_parser.emplace();
    m_parser->header_limit(8 * 1024);
    m_parser->body_limit(0);
    m_stream.expires_after(MetricsEndpoint::kIdleLimit);
    http::async_read(m_stream, m_buffer, *m_parser,
                     [self = shared_from_this()](const error_code& error, std::size_t) { self->OnRead(error); });
  }

 private:
  void OnRead(const error_code& error) {
    if (error == http::error::header_limit || error == http::error::body_limit) {
      return Answer(http::status::payload_too_large, "too large\n", false);
    }
    if (error) {
      // A request that is not HTTP gets its answer; a closed or idle connection nothing.
      const bool malformed = error.category() == make_error_code(http::error::bad_target).category() &&
                             error != http::error::end_of_stream && error != http::error::partial_message;
      if (malformed) Answer(http::status::bad_request, "bad request\n", false);
      return;
    }
    const http::request<http::empty_body>& request = m_parser->get();
    const bool keepAlive = request.keep_alive();
    // The whole target is compared, so "/metrics?x=1" gets 404. This check comes before the
    // method: a POST to another path gets 404, not 405.
    if (request.target() != "/metrics") return Answer(http::status::not_found, "only /metrics is served here\n", keepAlive);
    if (request.method() != http::verb::get && request.method() != http::verb::head)
      return Answer(http::status::method_not_allowed, "GET only\n", keepAlive);
    // The producer runs on the endpoint's only thread, so accepts and other connections wait until
    // it returns.
    Answer(http::status::ok, m_producer(), keepAlive, request.method() == http::verb::head);
  }

  void Answer(http::status status, std::string body, bool keepAlive, bool headOnly = false) {
    auto response = std::make_shared<http::response<http::string_body>>(status, 11);
    response->set(http::field::content_type, status == http::status::ok ? health::kMetricsContentType : "text/plain");
    response->keep_alive(keepAlive);
    if (status == http::status::method_not_allowed) response->set(http::field::allow, "GET, HEAD");
    response->body() = std::move(body);
    response->prepare_payload();
    // prepare_payload has already set Content-Length from the full text, so HEAD reports the
    // length that GET would send.
    if (headOnly) response->body().clear();
    m_stream.expires_after(MetricsEndpoint::kIdleLimit);
    // The write refers to the response until it completes, so the handler holds it along with the
    // connection. When no further read is started, the last reference goes and the destructor
    // closes the socket and lowers the count.
    http::async_write(m_stream, *response, [self = shared_from_this(), response, keepAlive](const error_code& error, std::size_t) {
      if (error || !keepAlive) {
        error_code ignored;
        self->m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        return;
      }
      self->Read();
    });
  }

  beast::tcp_stream m_stream;
  beast::flat_buffer m_buffer{8 * 1024};
  std::optional<http::request_parser<http::empty_body>> m_parser;
  MetricsEndpoint::Producer& m_producer;
  int& m_connections;
};

}  // namespace

void MetricsEndpoint::State::Accept() {
  acceptor.async_accept([this](const error_code& error, tcp::socket socket) {
    if (error == asio::error::operation_aborted) return;
    if (!error) {
      // With 16 connections alive, the next socket is closed without an answer, and accepting goes
      // on.
      if (connections >= kMaxConnections) {
        error_code ignored;
        socket.close(ignored);
      } else {
        std::make_shared<Connection>(std::move(socket), producer, connections)->Read();
      }
    }
    Accept();
  });
}

std::unique_ptr<MetricsEndpoint> MetricsEndpoint::Start(const ListenAddress& address, Producer producer,
                                                        std::string& error) {
  auto state = std::make_unique<State>(std::move(producer));
  error_code ec;
  tcp::resolver resolver(state->io);
  const auto found = resolver.resolve(address.host, std::to_string(address.port),
                                      tcp::resolver::numeric_service | tcp::resolver::passive, ec);
  if (ec || found.empty()) {
    error = "cannot resolve " + address.host + (ec ? ": " + ec.message() : std::string());
    return nullptr;
  }
  const tcp::endpoint endpoint = found.begin()->endpoint();
  state->acceptor.open(endpoint.protocol(), ec);
  if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(kMaxConnections, ec);
  if (ec) {
    error = ec.message();
    return nullptr;
  }
  // The pending accept gives the context work; without it run() would return at once and the
  // thread would end.
  state->Accept();
  try {
    state->thread = std::thread([raw = state.get()] { raw->io.run(); });
    // Named, so that what scrapes cost can be read off this thread alone.
    pthread_setname_np(state->thread.native_handle(), "MetricsHttp");
  } catch (const std::system_error& failure) {
    error = failure.what();
    return nullptr;
  }
  return std::unique_ptr<MetricsEndpoint>(new MetricsEndpoint(std::move(state)));
}

MetricsEndpoint::MetricsEndpoint(std::unique_ptr<State> state) : m_state(std::move(state)) {}

MetricsEndpoint::~MetricsEndpoint() {
  // stop() makes run() return without waiting for open connections. The join must come before
  // m_state is destroyed, because the thread uses the State through a raw pointer.
  m_state->io.stop();
  if (m_state->thread.joinable()) m_state->thread.join();
}

uint16_t MetricsEndpoint::Port() const {
  error_code ec;
  return m_state->acceptor.local_endpoint(ec).port();
}

std::string MetricsEndpoint::Where() const {
  error_code ec;
  const tcp::endpoint endpoint = m_state->acceptor.local_endpoint(ec);
  const std::string host = endpoint.address().to_string();
  return (endpoint.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(endpoint.port());
}

}  // namespace monitor
