// Connecting to the station, the hello exchange and the login.
#include <algorithm>
#include <cstring>

#include "bridge/link/login_credentials.h"
#include "bridge/link/outbound_messages.h"
#include "bridge/link/zel_link.h"
#include "libs/qbcrypto/qbcrypto.h"
#include "platform/secret_wipe.h"

bool CZELLink::OpenConnection(const std::string& host, uint16_t port) {
  platform::sync::MutexLock lock(m_locks.connection);
  return OpenConnectionLocked(host, port);
}

bool CZELLink::OpenConnectionLocked(const std::string& host, uint16_t port) {
  int connection = WsConnect(m_transport, this, host.c_str(), port);
  m_attemptStation = host + ":" + std::to_string(port);
  m_attemptEndpoint = trust::EndpointOf(host, port);
  m_connectError = connection == 0 ? WsGetLastError() : 0;
  if (connection == 0) return false;
  m_sendWatch.NewConnection(platform::GetTickCount());
  {
    platform::sync::MutexLock live(m_liveLock);
    ++m_liveConnections;
  }
  m_connection.store(connection);
  return true;
}

// The exchange makes a second close do nothing. The connection is noted as closed by the link
// before the transport is told, so that its OnDisconnect can already be recognised. The note only
// rises: closing 7 after 5 leaves 7.
void CZELLink::CloseConnectionLocked(bool abort) {
  int connection = m_connection.exchange(0);
  if (connection == 0) return;
  if (connection > m_lastClosedConnection.load()) m_lastClosedConnection.store(connection);
  if (abort) WsAbortConnection(m_transport, connection);
  WsDisconnect(m_transport, connection);
  WsCloseHandle(m_transport, connection);
}

// Tries the main station only; the alternates are left to Reconnect.
int CZELLink::ConnectFirst() {
  if (!OpenConnection(m_stationHost, m_stationPort)) return zel::kLoginFailed;
  int result = Login();
  // The list of other stations is a help only; the next login asks again.
  if (result == zel::kLoginOk) (void)SendStatic(zel::kServerListRequest, kReleaseStatic);
  return result;
}

// Tries the main station, then the alternate used last, then the list. The first address that
// connects decides the result: if its login fails, the remaining addresses are not tried in this
// call.
int CZELLink::Reconnect() {
  {
    platform::sync::MutexLock lock(m_locks.connection);
    CloseConnectionLocked();
    // Reset between closing the old connection and opening the new one, so a loss signalled for
    // the old one is not taken for a loss of the new one.
    m_connectionLost.Reset();
    if (OpenConnectionLocked(m_stationHost, m_stationPort)) {
      platform::sync::MutexLock data(m_locks.data);
      // Port 0 means that no alternate is in use; the host left behind is then ignored.
      m_alternatePort = 0;
    }
  }
  if (HasStationConnection()) return Login();

  auto isMain = [this](const std::string& host, uint16_t port) {
    return port == m_stationPort && host == m_stationHost;
  };
  std::string triedHost;
  uint16_t triedPort = 0;
  std::vector<zel::StationAddress> alternates;
  {
    // Copied so that the data lock is free again before OpenConnection takes the connection lock.
    // The block above takes them in the order connection, data; the reverse order here could
    // deadlock.
    platform::sync::MutexLock data(m_locks.data);
    triedHost = m_alternateHost;
    triedPort = m_alternatePort;
    alternates = m_alternates;
  }
  if (triedPort != 0 && !isMain(triedHost, triedPort)) {
    if (!m_stop.IsSet() && OpenConnection(triedHost, triedPort)) return Login();
  }
  for (const zel::StationAddress& entry : alternates) {
    if (m_stop.IsSet()) break;
    if (isMain(entry.host, entry.port)) continue;
    if (triedPort != 0 && entry.port == triedPort && entry.host == triedHost) continue;
    if (!OpenConnection(entry.host, entry.port)) continue;
    {
      platform::sync::MutexLock data(m_locks.data);
      // Remembered before the login, so the next Reconnect tries this alternate right after the
      // main station even if the login fails.
      m_alternateHost = entry.host;
      m_alternatePort = entry.port;
    }
    return Login();
  }
  return zel::kLoginFailed;
}

// Sends the hello and waits for OnHelloReply to leave a result. Silence until the timeout gives
// kHelloUnsupported, with which Login may go on without a key; a stop or a failed send gives
// kLoginFailed.
int CZELLink::Hello() {
  // A disconnect wakes the wait with the reply event; it must not find an old result.
  m_helloResult.store(zel::kLoginFailed);
  // Reset before the send: afterwards it could erase a quick reply.
  m_reply.Reset();
  if (!Send(zel::BuildHello(), kReleaseQueued)) return zel::kLoginFailed;
  platform::Event* events[] = {&m_stop, &m_reply};
  switch (platform::WaitForAny(events, m_timings.helloWaitMs)) {
    case 0:
      return zel::kLoginFailed;
    case 1:
      return static_cast<int>(m_helloResult.load());
    case platform::kWaitTimeout:
      return zel::kHelloUnsupported;
    default:
      return zel::kLoginFailed;
  }
}

void CZELLink::OnHelloReply(std::span<const uint8_t> message) {
  std::optional<zel::HelloReply> reply = zel::ParseHelloReply(message);
  // An unreadable reply does not wake Hello, which goes on waiting for the rest of its time.
  if (!reply) return;
  switch (reply->status) {
    case 0:
      m_helloResult.store(zel::kLoginOk);
      break;
    case 1:
      m_helloResult.store(zel::kLoginVersionRefused);
      m_reply.Set();
      return;
    case 2:
      m_helloResult.store(zel::kLoginKeyProblem);
      m_reply.Set();
      return;
    case 3:
      // Hello is not woken: unless something else signals the reply, it times out and reports
      // kHelloUnsupported.
      return;
    default:
      m_helloResult.store(zel::kLoginFailed);
      break;
  }
  m_loginResult.store(static_cast<int32_t>(reply->keyLength));
  if (!reply->keyLengthMatches) {
    m_helloResult.store(zel::kLoginKeyProblem);
    m_reply.Set();
    return;
  }
  {
    // The key and the version are stored before the event is set, because Login takes the key as
    // soon as Hello returns.
    platform::sync::MutexLock data(m_locks.data);
    m_publicKey.assign(reply->key.begin(), reply->key.end());
  }
  m_stationVersion.store(reply->version);
  m_reply.Set();
  if (reply->version >= 3) m_keepaliveInterval.store(m_timings.keepaliveV3Ms);
}

// Runs on the connection just opened: hello, key check, credentials, then the station's answer.
// Only kLoginOk and kHelloUnsupported lead past the hello; other results go straight back to the
// caller.
int CZELLink::Login() {
  m_loginRefusal.clear();
  m_keyToPin.reset();
  if (m_stop.IsSet()) return zel::kLoginFailed;
  m_sendCompleted.Reset();
  int hello = Hello();
  if (m_stop.IsSet()) return zel::kLoginFailed;
  if (hello == zel::kLoginOk) m_keyOfferedBy.insert(m_attemptStation);
  if (hello == zel::kHelloUnsupported && m_keyOfferedBy.contains(m_attemptStation)) {
    // A station that offered its key before and is slow to answer now (a thousand links
    // reconnecting at once) is not given the credentials in the weaker form.
    m_loginRefusal = "the station offered its key before but did not answer the hello within " +
                     WaitText(m_timings.helloWaitMs) + "; no plain login, trying again";
    return zel::kLoginFailed;
  }
  if (hello != zel::kLoginOk && hello != zel::kHelloUnsupported) return hello;

  std::vector<uint8_t> key;
  std::optional<trust::Fingerprint> offered;
  if (hello == zel::kLoginOk) {
    {
      platform::sync::MutexLock data(m_locks.data);
      // The swap leaves m_publicKey empty, so a later login cannot pick up this key by mistake. A
      // key still empty here means the station accepted the hello but sent no key bytes.
      key.swap(m_publicKey);
    }
    if (key.empty()) {
      m_trace.Line("No Public Key", platform::TraceLevel::kError);
      return zel::kLoginKeyProblem;
    }
    offered = trust::FingerprintOfKey(key);
  }
  // Comes before the login message is built, also when no key was offered, so a refused station
  // receives no credentials.
  if (int trusted = CheckStationKey(offered); trusted != zel::kLoginOk) return trusted;

  std::optional<std::vector<uint8_t>> message = BuildLoginMessage(key);
  if (!message) return hello == zel::kLoginOk ? zel::kLoginKeyProblem : zel::kLoginFailed;

  // Until now this holds the key length from the hello, which must not be read as the station's
  // answer. Both resets come before the send so that a quick answer is kept.
  m_loginResult.store(-1);
  m_reply.Reset();
  bool sent = Send(*message, kReleaseAnswer);
  // Wiped before the send result is tested, so the failure path leaves no copy here either.
  platform::WipeVector(*message);
  if (!sent) return zel::kLoginFailed;
  // The reply is index 0 here, whereas Hello puts the stop event first; the cases depend on this
  // order.
  platform::Event* events[] = {&m_reply, &m_stop};
  switch (platform::WaitForAny(events, m_timings.loginWaitMs)) {
    case 0:
      break;
    case platform::kWaitTimeout:
      return zel::kLoginNoReply;
    default:
      return zel::kLoginFailed;
  }
  int result = zel::LoginResultFromStation(m_loginResult.load());
  if (result == zel::kLoginOk) {
    m_reconnectArmed.store(true);
    m_waitTimeout.store(m_timings.loggedInWaitMs);
    // Reached only once the station has accepted the login, so a refused or unanswered one pins
    // nothing.
    PinStationKey();
  }
  return result;
}

std::optional<std::vector<uint8_t>> CZELLink::BuildLoginMessage(std::span<const uint8_t> key) {
  // The credential block and the password field are the clearest copies of the password the
  // link makes: wiped on every path.
  platform::SecretText field(zel::PasswordField(m_stationPassword));
  std::vector<uint8_t> block = zel::CredentialBlock(m_stationUser, field.Get(), m_guid);
  // The destructor wipes the block on every return below. It is declared after the block and so
  // runs while the bytes still exist.
  struct Wipe {
    std::vector<uint8_t>& bytes;
    ~Wipe() { platform::WipeVector(bytes); }
  } wipeBlock{block};
  if (key.empty()) return zel::BuildPlainLogin(block);

  QbCryptBuffer* cipher =
      QbEncryptByKeyEz(key.data(), static_cast<uint32_t>(key.size()), block.data(), static_cast<uint32_t>(block.size()));
  if (cipher == nullptr) {
    m_trace.Line("QbEncryptByKey failed", platform::TraceLevel::kError);
    return std::nullopt;
  }
  // The message has its own bytes, so the cipher buffer can be freed at once, before the result is
  // tested and whether or not the ciphertext fitted.
  std::optional<std::vector<uint8_t>> message = zel::BuildEncryptedLogin({cipher->pData, cipher->dwLength});
  QbFreeCryptBuffer(cipher);
  if (!message) m_trace.Line("login ciphertext too long", platform::TraceLevel::kError);
  return message;
}
