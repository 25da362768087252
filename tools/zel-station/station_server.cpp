/*
 * Answers bridge connections as a scripted peer and reports what happens as JSON lines. Transport
 * callbacks enter through a Session, which passes each message to Received; from there it goes by
 * its first byte to the login, keepalive or hello handling, and replies leave through SendTo.
 * Command runs beside this on the owner's thread, changing settings or sending to the sessions
 * Targets picks. The two sides meet in m_options, m_sessions and the ping queues, so handlers copy
 * what they need under m_lock and send after releasing it. Start must succeed before commands can
 * reach a connection.
 */
#include "tools/zel-station/station_server.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "bridge/link/byte_io.h"
#include "bridge/link/station_protocol.h"
#include "platform/guid.h"
#include "tools/cli/tool_cli.h"
#include "tools/zel-station/message_decoder.h"

namespace station {

namespace {

using Clock = std::chrono::steady_clock;

// Separators are dropped before the digits are paired, so "0a:1b", "0a 1b" and "0a1b" all give the
// bytes 0A 1B. A "0x" prefix is refused because of the x. Empty input is refused too, so a raw
// command without bytes ends in a usage error.
std::optional<std::vector<uint8_t>> ParseHex(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      digits.push_back(c);
    } else if (c != ' ' && c != ':' && c != ',') {
      return std::nullopt;
    }
  }
  if (digits.empty() || digits.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < digits.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Connection 0 stands for the station as a whole and leaves "conn" out of the line.
Json::Value Line(const char* type, int connection) {
  Json::Value line;
  line["type"] = type;
  if (connection != 0) line["conn"] = connection;
  return line;
}

// Nearest-rank percentile; the samples come by value, so sorting leaves the caller's order alone.
// Of 100 samples, fraction 0.99 gives 98.01 + 0.5, cut to index 98, the second largest; of 4, the
// median is index 2, the upper of the middle two.
double Percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  size_t index = static_cast<size_t>(fraction * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(index, samples.size() - 1)];
}

}  // namespace

// One per connection, owned by m_sessions while the transport holds a raw pointer to it. m_open
// takes it out of Targets and the stats count; m_finished lets the accept callback delete it.
class StationServer::Session final : public CLinkCallBack {
 public:
  Session(StationServer& server, int connection) : m_server(server), m_connection(connection) {}

  void OnDisconnect(int) override {
    m_server.Emit(Line("disconnect", m_connection));
    {
      std::lock_guard lock(m_server.m_lock);
      m_open = false;
    }
    // Has to stay the last step: once this is set, a new connection on another thread may erase
    // this session, so no member may be touched afterwards.
    m_finished.store(true);
  }
  void OnReceive(int, const uint8_t* data, uint32_t count) override {
    m_server.Received(*this, std::span<const uint8_t>(data, count));
  }
  // Frees the copy that SendTo allocated with malloc and handed over with an accepted send.
  void OnSendComplete(int, WsSendBuffer* buffer, int) override { std::free(buffer->pBuffer); }
  void OnNotify(int, int, int) override {}

  StationServer& m_server;
  const int m_connection;
  bool m_open = true;  // server lock
  std::atomic<bool> m_finished{false};
  // Keepalives sent and not yet echoed, oldest first; a series of pings (server lock).
  std::deque<Clock::time_point> m_pings;
  // Echoes still awaited in the running series; 0 means that no series runs and echoes are
  // reported one by one.
  int m_seriesLeft = 0;
  std::vector<double> m_seriesMicros;
};

StationServer::StationServer(StationOptions options, JsonLines& out) : m_options(std::move(options)), m_out(out) {}

StationServer::~StationServer() { Stop(); }

// Key and accounts are ready before Listen, since a callback may need them as soon as a peer
// connects. In the failure returns the comma operator stores the reason in error and then yields
// false.
bool StationServer::Start(std::string& error) {
  if (!m_options.keyFile.empty() && std::filesystem::exists(m_options.keyFile)) {
    auto key = qbcrypto::QbKeyPair::LoadPem(m_options.keyFile);
    if (!key) return error = "cannot read the RSA key in " + m_options.keyFile.string(), false;
    m_key = std::move(*key);
  } else {
    // Without a key file the key lasts for this run. With one it is saved, so that the next start
    // loads it and presents the same public key.
    auto key = qbcrypto::QbKeyPair::Generate(m_options.keyBits);
    if (!key) return error = "cannot generate an RSA key", false;
    m_key = std::move(*key);
    if (!m_options.keyFile.empty() && !m_key.SavePem(m_options.keyFile)) {
      return error = "cannot write " + m_options.keyFile.string(), false;
    }
  }
  m_publicKey = m_key.PublicKeyDer();
  if (!m_options.accountsFile.empty() && !m_accounts.Load(m_options.accountsFile, error)) return false;

  // From here on a nonzero m_client tells Stop that there is something to tear down. A failed
  // Listen below leaves it set, and the destructor's Stop cleans up.
  if (!WsInitialize(0) || (m_client = StartIocpClient()) == 0) return error = "cannot start the transport", false;
  m_server = std::make_unique<tcplane::TcplaneServer>(m_client);
  m_port = m_server->Listen(m_options.listenHost, m_options.port, [this](int connection, const std::string& peer) {
    auto session = std::make_unique<Session>(*this, connection);
    Session* raw = session.get();
    {
      std::lock_guard lock(m_lock);
      // Ended sessions stay in the map until the next connection arrives. They are erased before
      // the insert because emplace does not replace an existing entry, and a connection number may
      // come back.
      std::erase_if(m_sessions, [](const auto& entry) { return entry.second->m_finished.load(); });
      m_sessions.emplace(connection, std::move(session));
    }
    Json::Value line = Line("connect", connection);
    line["peer"] = peer;
    // Written before the session is returned to the transport, so the connect line precedes the
    // lines that session causes.
    Emit(line);
    return raw;
  });
  if (m_port == 0) {
    return error = "cannot listen on " + m_options.listenHost + ":" + std::to_string(m_options.port), false;
  }
  Json::Value line = Line("listening", 0);
  line["port"] = m_port;
  line["version"] = m_options.version;
  line["silent"] = m_options.silent;
  line["key_bits"] = m_key.Bits();
  line["accounts"] = static_cast<Json::UInt>(m_accounts.Size());
  m_out.Write(line);
  return true;
}

// Can be called again, as the destructor does: the zeroed m_client makes later calls return at
// once. The sessions outlive this teardown, because m_sessions is destroyed with the server
// object, after the transport has stopped.
void StationServer::Stop() {
  if (m_client == 0) return;
  m_server->Stop();
  StopIocpClient(m_client);
  m_client = 0;
  m_server.reset();
  WsUninitialize();
}

void StationServer::Emit(Json::Value line) { m_out.Write(line); }

// Sends a malloc copy, since the transport uses the buffer after this returns. An accepted send
// passes ownership to OnSendComplete; a refused one is freed here. True means accepted for
// sending, not delivered.
bool StationServer::SendTo(int connection, std::vector<uint8_t> message) {
  auto* buffer = static_cast<uint8_t*>(std::malloc(message.size()));
  if (buffer == nullptr) return false;
  std::memcpy(buffer, message.data(), message.size());
  WsSendBuffer descriptor{buffer, static_cast<uint32_t>(message.size()), 1};
  if (WsAsyncSend(m_client, connection, &descriptor) == kWsSendAccepted) return true;
  std::free(buffer);
  return false;
}

// Counts each message, whatever its type. Quiet mode drops the decoded line below but not the
// answers; login lines are written even then, and OnKeepalive applies the setting itself.
void StationServer::Received(Session& session, std::span<const uint8_t> message) {
  bool quiet;
  {
    std::lock_guard lock(m_lock);
    ++m_received;
    m_receivedBytes += message.size();
    quiet = m_options.quiet;
  }
  switch (message[0]) {
    case ZELCMD_LOGIN:
      AnswerLogin(session, message);
      return;
    case ZELCMD_KEEPALIVE:
      OnKeepalive(session);
      return;
    default:
      break;
  }
  if (!quiet) {
    Json::Value line = DecodeBridgeMessage(message);
    line["conn"] = session.m_connection;
    Emit(line);
  }
  // A hello shorter than kHelloSize is still reported above but gets no answer.
  if (message[0] == ZELCMD_HELLO && message.size() >= kHelloSize) AnswerHello(session);
}

// The settings are read afresh for each hello, so a command takes effect on connections already
// open. The key follows 1 + 3 + 4 * 4 = 20 bytes of header, its length being the last four of
// them.
void StationServer::AnswerHello(Session& session) {
  uint32_t version, status;
  {
    std::lock_guard lock(m_lock);
    if (m_options.silent) return;
    version = m_options.version;
    status = m_options.helloStatus;
  }
  std::vector<uint8_t> reply;
  zel::ByteWriter w(reply);
  w.U8(ZELCMD_HELLO);
  w.Zeros(3);
  w.U32(version);
  w.U32(status);
  w.U32(0);
  w.U32(static_cast<uint32_t>(m_publicKey.size()));
  w.Bytes(m_publicKey);
  // An answer fails only on a connection that is gone, and its end is reported as such.
  (void)SendTo(session.m_connection, std::move(reply));
}

// Byte 2 of the message picks the form, 2 for encrypted and 1 for plain, and the credential block
// starts at byte 3. Both forms then share one parser. A block that is absent, undecryptable or
// malformed is still answered, with the unknown-user result set below.
void StationServer::AnswerLogin(Session& session, std::span<const uint8_t> message) {
  Json::Value line = Line("login", session.m_connection);
  std::optional<std::vector<uint8_t>> block;
  if (message.size() >= 3 && message[2] == 2) {
    line["form"] = "encrypted";
    line["ciphertext_length"] = static_cast<Json::UInt>(message.size() - 3);
    block = m_key.Decrypt(message.subspan(3));
    if (!block) line["error"] = "the credentials do not decrypt with the station key";
  } else if (message.size() >= 3 && message[2] == 1) {
    line["form"] = "plain";
    block.emplace(message.begin() + 3, message.end());
  } else {
    line["form"] = "unknown";
    line["error"] = "no credential block";
  }

  int32_t result = kStationUnknownUser;
  if (block) {
    zel::ByteReader reader(*block);
    auto user = reader.Text();
    auto field = reader.Text();
    auto password = field ? DecodePasswordField(*field) : std::nullopt;
    // The block is two texts and then exactly 16 bytes of GUID. Requiring that remainder also
    // keeps the copy from the block's end within bounds.
    if (user && password && reader.Remaining() == 16) {
      platform::GUID guid;
      std::memcpy(&guid, block->data() + block->size() - 16, 16);
      line["user"] = *user;
      line["guid"] = platform::GuidText(guid);
      line["password_field_length"] = static_cast<Json::UInt>(field->size());
      std::optional<int32_t> forced;
      bool haveAccounts;
      {
        std::lock_guard lock(m_lock);
        forced = m_options.loginResult;
        // Naming an accounts file counts as having accounts even if it holds none, so logins are
        // then checked. With neither file nor accounts, each well-formed login is accepted.
        haveAccounts = m_accounts.Size() > 0 || !m_options.accountsFile.empty();
      }
      // A forced result replaces the account check for well-formed blocks only; a malformed one
      // keeps the unknown-user result.
      if (forced) {
        result = *forced;
      } else {
        result = haveAccounts ? m_accounts.Check(*user, *password) : kStationLoginOk;
      }
      std::fill(password->begin(), password->end(), '\0');
    } else if (!line.isMember("error")) {
      line["error"] = "malformed credential block";
    }
    std::fill(block->begin(), block->end(), 0);
  }
  line["result"] = result;
  std::vector<uint8_t> reply;
  zel::ByteWriter w(reply);
  w.U8(ZELCMD_LOGIN);
  // A negative result travels as its two's complement bits: -1 is sent as 0xFFFFFFFF.
  w.U32(static_cast<uint32_t>(result));
  (void)SendTo(session.m_connection, std::move(reply));  // see the hello reply
  Emit(line);
}

// A keepalive is taken as the echo of the oldest outstanding ping if there is one, otherwise as
// the peer's own. The lock covers the decision and the queue; sending and writing follow after it
// is released.
void StationServer::OnKeepalive(Session& session) {
  Json::Value line = Line("keepalive", session.m_connection);
  bool emit = true;
  bool echo = false;
  bool next = false;
  std::optional<Json::Value> summary;
  {
    std::lock_guard lock(m_lock);
    emit = !m_options.quiet;
    if (!session.m_pings.empty()) {
      double micros = std::chrono::duration<double, std::micro>(Clock::now() - session.m_pings.front()).count();
      session.m_pings.pop_front();
      line["echo"] = true;
      line["rtt_us"] = micros;
      if (session.m_seriesLeft > 0) {
        emit = false;
        session.m_seriesMicros.push_back(micros);
        // Each echo triggers the next ping, so one is in flight at a time. After "ping 3" the
        // count goes 3, 2, 1, 0: the first two echoes send another ping, the third writes the
        // statistics over three samples.
        if (--session.m_seriesLeft > 0) {
          next = true;
          session.m_pings.push_back(Clock::now());
        } else {
          Json::Value stats = Line("ping_stats", session.m_connection);
          stats["count"] = static_cast<Json::UInt>(session.m_seriesMicros.size());
          stats["median_us"] = Percentile(session.m_seriesMicros, 0.5);
          stats["p99_us"] = Percentile(session.m_seriesMicros, 0.99);
          stats["max_us"] = Percentile(session.m_seriesMicros, 1.0);
          session.m_seriesMicros.clear();
          summary = stats;
        }
      }
    } else if (m_options.echoKeepalives) {
      echo = true;
      line["echoed"] = true;
      // The echo is queued as a ping of its own, so the next keepalive received counts as its
      // answer and is not echoed again. Two echoing ends therefore do not bounce one keepalive
      // forever.
      session.m_pings.push_back(Clock::now());
    }
  }
  if (echo || next) (void)SendTo(session.m_connection, {ZELCMD_KEEPALIVE});  // see the hello reply
  if (emit) Emit(line);
  if (summary) Emit(*summary);
}

// Returns numbers rather than sessions, because the lock is released before the caller sends and a
// session may be gone by then. An unknown "@id" gives an empty list, and the command reports 0
// sent.
std::vector<int> StationServer::Targets(const std::optional<int>& only) {
  std::lock_guard lock(m_lock);
  std::vector<int> targets;
  for (const auto& [connection, session] : m_sessions) {
    if (session->m_open && (!only || *only == connection)) targets.push_back(connection);
  }
  return targets;
}

// A bad command writes an error line and still returns true; "quit" alone returns false. An
// optional "@id" comes first, as in "@7 drop".
bool StationServer::Command(const std::string& text) {
  std::istringstream in(text);
  std::string word;
  if (!(in >> word)) return true;
  std::optional<int> only;
  if (word[0] == '@') {
    only = std::atoi(word.c_str() + 1);
    if (!(in >> word)) return true;
  }
  std::string rest;
  std::getline(in, rest);
  std::istringstream args(rest);

  Json::Value line = Line("command", 0);
  line["command"] = word;
  auto fail = [&](const std::string& why) {
    Json::Value error = Line("error", 0);
    error["command"] = word;
    error["message"] = why;
    Emit(error);
    return true;
  };
  auto sendAll = [&](const std::vector<uint8_t>& message) {
    int sent = 0;
    for (int connection : Targets(only)) sent += SendTo(connection, message) ? 1 : 0;
    line["sent"] = sent;
    Emit(line);
    return true;
  };

  if (word == "quit") return false;
  if (word == "keepalive") {
    int sent = 0;
    for (int connection : Targets(only)) {
      {
        std::lock_guard lock(m_lock);
        // Queued before the send, because the echo arrives on a transport thread and must find its
        // time there. The session is looked up again since it may have been erased after Targets
        // returned.
        if (auto it = m_sessions.find(connection); it != m_sessions.end()) it->second->m_pings.push_back(Clock::now());
      }
      sent += SendTo(connection, {ZELCMD_KEEPALIVE}) ? 1 : 0;
    }
    line["sent"] = sent;
    Emit(line);
    return true;
  }
  if (word == "ping") {
    int count = 0;
    if (!(args >> count) || count < 1) return fail("usage: ping COUNT");
    int started = 0;
    for (int connection : Targets(only)) {
      {
        std::lock_guard lock(m_lock);
        auto it = m_sessions.find(connection);
        if (it == m_sessions.end()) continue;
        // Starts the series with a single ping; OnKeepalive sends the rest and writes ping_stats
        // when the count runs out. A new ping command replaces the count and samples of a running
        // series. "sent" here counts connections, not pings.
        it->second->m_seriesLeft = count;
        it->second->m_seriesMicros.clear();
        it->second->m_pings.push_back(Clock::now());
      }
      started += SendTo(connection, {ZELCMD_KEEPALIVE}) ? 1 : 0;
    }
    line["sent"] = started;
    Emit(line);
    return true;
  }
  if (word == "reconnect") return sendAll({ZELCMD_RECONNECT});
  if (word == "diskreport") return sendAll({ZELCMD_DISKREPORT});
  if (word == "storageinfo") return sendAll({ZELCMD_STORAGE, 0});
  if (word == "serverlist") {
    std::vector<uint8_t> message = {ZELCMD_SERVERLIST, 0, 0};
    zel::ByteWriter w(message);
    int count = 0;
    for (std::string entry; args >> entry;) {
      // The last colon separates the port, so "::1:5610" gives host "::1" and port 5610.
      size_t colon = entry.rfind(':');
      if (colon == std::string::npos || colon == 0) return fail("entries are host:port");
      int port = std::atoi(entry.c_str() + colon + 1);
      if (port <= 0 || port > 65535) return fail("bad port in " + entry);
      w.U16(static_cast<uint16_t>(port));
      w.Text(entry.substr(0, colon));
      ++count;
    }
    if (count > 255) return fail("at most 255 entries");
    // The count is filled in once the entries are parsed; it has a single byte, hence the limit of
    // 255. Without entries an empty list is sent.
    message[1] = static_cast<uint8_t>(count);
    return sendAll(message);
  }
  if (word == "raw") {
    // Parses the unsplit rest of the line, so the bytes may be spaced. They go out without any
    // check of their meaning, which allows malformed messages to be sent on purpose.
    auto bytes = ParseHex(rest);
    if (!bytes) return fail("usage: raw HEXBYTES");
    return sendAll(*bytes);
  }
  if (word == "drop") {
    int dropped = 0;
    for (int connection : Targets(only)) {
      WsDisconnect(m_client, connection);
      WsCloseHandle(m_client, connection);
      ++dropped;
    }
    line["dropped"] = dropped;
    Emit(line);
    return true;
  }
  // Values are checked before the lock is taken, so a bad one changes nothing.
  if (word == "silent" || word == "protocol-version" || word == "hello-status" ||
      word == "login-result" || word == "quiet" || word == "echo-keepalives") {
    std::string value;
    args >> value;
    const bool onOff = word == "silent" || word == "quiet" || word == "echo-keepalives";
    if (onOff && value != "on" && value != "off") return fail("usage: " + word + " on|off");
    std::optional<uint64_t> number;
    if (word == "protocol-version" || word == "hello-status") {
      number = toolcli::ParseUnsigned(value, 0, UINT32_MAX);
      if (!number) return fail(toolcli::NumberRangeError(word, value, 0, UINT32_MAX));
    }
    std::optional<int64_t> result;
    if (word == "login-result" && value != "auto") {
      result = toolcli::ParseSigned(value, INT32_MIN, INT32_MAX);
      if (!result) return fail("usage: login-result auto|N (N from " + std::to_string(INT32_MIN) +
                               " to " + std::to_string(INT32_MAX) + ")");
    }
    // Held until the confirmation is written: a handler that reads the new setting has to wait for
    // this lock, so lines it then writes come after the confirmation.
    std::lock_guard lock(m_lock);
    if (word == "silent") m_options.silent = value == "on";
    if (word == "quiet") m_options.quiet = value == "on";
    if (word == "echo-keepalives") m_options.echoKeepalives = value == "on";
    if (word == "protocol-version") m_options.version = static_cast<uint32_t>(*number);
    if (word == "hello-status") m_options.helloStatus = static_cast<uint32_t>(*number);
    if (word == "login-result") {
      if (result) {
        m_options.loginResult = static_cast<int32_t>(*result);
      } else {
        // "auto" ends the forcing, and logins go back to the account check.
        m_options.loginResult.reset();
      }
    }
    line["value"] = value;
    m_out.Write(line);
    return true;
  }
  if (word == "reload-accounts") {
    std::string error;
    std::lock_guard lock(m_lock);
    if (m_options.accountsFile.empty() || !m_accounts.Load(m_options.accountsFile, error)) {
      Json::Value failure = Line("error", 0);
      failure["command"] = word;
      failure["message"] = error.empty() ? "no accounts file" : error;
      m_out.Write(failure);
      return true;
    }
    line["accounts"] = static_cast<Json::UInt>(m_accounts.Size());
    m_out.Write(line);
    return true;
  }
  if (word == "stats") {
    Json::Value stats = Line("stats", 0);
    std::lock_guard lock(m_lock);
    stats["received"] = static_cast<Json::UInt64>(m_received);
    stats["received_bytes"] = static_cast<Json::UInt64>(m_receivedBytes);
    int open = 0;
    // Counts open sessions instead of taking the map's size, since ended ones linger there until
    // the next connection. The received totals cover ended connections as well.
    for (const auto& [connection, session] : m_sessions) open += session->m_open ? 1 : 0;
    stats["connections"] = open;
    m_out.Write(stats);
    return true;
  }
  return fail("unknown command");
}

}  // namespace station
