#pragma once
// zelbridge trust-station HOST:PORT [--yes] and zelbridge trust-recorder HOST:PORT [--yes]
// (first-word commands of bridge_commands.h):
// asks the peer for its key as a link would (a hello; a TLS handshake), shows its SHA-256
// fingerprint beside the one pinned now and, once confirmed (or with --yes), pins it in
// ZELBridge.pins in place of the old one. No credential goes to the peer. A running bridge
// uses the new pin at its links' next try.
//
// Runs on the main thread, alone, before anything else of the bridge.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bridge/config/pin_document.h"
#include "bridge/shell/bridge_commands.h"

// What a peer showed.
struct TrustProbe {
  std::optional<trust::Fingerprint> key;
  std::string detail;  // said after the fingerprint, e.g. that the trust store vouches for it
  std::string error;   // why there is no key
};

struct TrustProbers {
  std::function<TrustProbe(const std::string& host, uint16_t port)> station;
  std::function<TrustProbe(const std::string& host, uint16_t port)> recorder;
};

// The probes over the network: the station transport's hello, a recorder's TLS handshake.
TrustProbers NetworkProbers();

struct TrustStreams {
  std::FILE* in = stdin;    // the confirmation
  std::FILE* out = stdout;  // what was found and done
  std::FILE* err = stderr;  // why not
};

// The command for a kind of peer, with the arguments after its word ("HOST:PORT [--yes]"); its
// exit status: 0 pinned (or pinned already), 1 not pinned (no key, declined, the file not
// written), 2 a wrong command line.
[[nodiscard]] int RunTrustCommand(trust::PinKind kind, std::span<const char* const> arguments,
                                  const std::filesystem::path& pinFile, const TrustProbers& probers,
                                  TrustStreams streams = {});

// The entries of the bridge's command table: the peers asked over the network, the pins of the
// data folder, the confirmation read from standard input.
int TrustStationCommand(std::span<const char* const> arguments, const BridgeCommandContext& context);
int TrustRecorderCommand(std::span<const char* const> arguments, const BridgeCommandContext& context);

inline constexpr std::string_view kTrustStationUsage =
    "zelbridge trust-station HOST:PORT [--yes]\n"
    "                              ask the station at HOST:PORT for its key (a hello, no login),\n"
    "                              show its SHA-256 fingerprint and pin it once confirmed";
inline constexpr std::string_view kTrustRecorderUsage =
    "zelbridge trust-recorder HOST:PORT [--yes]\n"
    "                              the same for the certificate of the recorder at https://HOST";
