#pragma once
// The station stand-in: accepts bridge links over the transport, answers the hello and the
// login, writes every message it receives as a JSON line, and sends what its commands ask.
//
// Threads: the owner (main) calls Start, Command and Stop; sessions' callbacks run on the
// transport's threads. m_lock guards the settings that commands change, m_sessions and every
// session's ping state. Owns its sessions and the transport client.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/qbcrypto/qb_key_pair.h"
#include "libs/tcplane/tcplane.h"
#include "libs/tcplane/tcplane_server.h"
#include "tools/zel-station/accounts.h"
#include "tools/zel-station/json_lines.h"

namespace station {

struct StationOptions {
  std::string listenHost = "127.0.0.1";
  uint16_t port = 5610;
  uint32_t version = 8;
  uint32_t helloStatus = 0;
  bool silent = false;
  std::optional<int32_t> loginResult;  // answer every login with this instead of checking
  std::filesystem::path keyFile;       // read, or written after generating
  unsigned keyBits = 3072;
  std::filesystem::path accountsFile;
  bool echoKeepalives = false;
  bool quiet = false;                  // count messages instead of writing a line for each
};

class StationServer {
 public:
  StationServer(StationOptions options, JsonLines& out);
  ~StationServer();
  StationServer(const StationServer&) = delete;
  StationServer& operator=(const StationServer&) = delete;

  // Loads or makes the key, reads the accounts and listens; false with a reason otherwise.
  [[nodiscard]] bool Start(std::string& error);
  void Stop();
  uint16_t Port() const { return m_port; }

  // Runs one control command line; false when the command ends the program.
  [[nodiscard]] bool Command(const std::string& line);

 private:
  class Session;
  friend class Session;

  void Received(Session& session, std::span<const uint8_t> message);
  void AnswerHello(Session& session);
  void AnswerLogin(Session& session, std::span<const uint8_t> message);
  void OnKeepalive(Session& session);
  [[nodiscard]] bool SendTo(int connection, std::vector<uint8_t> message);
  void Emit(Json::Value line);
  // Sessions a command addresses: one by "@id", else all open ones.
  std::vector<int> Targets(const std::optional<int>& only);

  StationOptions m_options;
  JsonLines& m_out;
  qbcrypto::QbKeyPair m_key;
  std::vector<uint8_t> m_publicKey;
  Accounts m_accounts;
  WsClientHandle m_client = 0;
  std::unique_ptr<tcplane::TcplaneServer> m_server;
  uint16_t m_port = 0;

  std::mutex m_lock;
  std::map<int, std::unique_ptr<Session>> m_sessions;
  uint64_t m_received = 0;
  uint64_t m_receivedBytes = 0;
};

}  // namespace station
