/*
 * Fetches the key that a station or recorder offers, shows its fingerprint beside what is pinned
 * and, once confirmed, writes it to the pin file. Both command functions only choose the kind and
 * pass the real probers and streams to RunTrustCommand, which parses, looks up the pin, probes,
 * asks and writes in that order. The exit status is 0 when the key is pinned, 1 when nothing was
 * pinned and 2 for wrong arguments.
 */
#include "bridge/shell/trust_command.h"

#include <strings.h>

#include <string_view>

#include "bridge/config/pin_store.h"
#include "bridge/config/settings_files.h"
#include "bridge/link/station_key_probe.h"
#include "bridge/recorders/recorder_key_probe.h"

namespace {

constexpr uint32_t kHelloWaitMs = 10000;
constexpr long kHandshakeWaitMs = 10000;
constexpr std::string_view kHttps = "https://";

// For an endpoint of "[h]:443" the host is "h" and the port 443; the endpoint keeps its brackets
// because it is the key under which the pin is stored.
struct TrustRequest {
  trust::PinKind kind = trust::PinKind::kStation;
  std::string endpoint;  // normal form
  std::string host;      // as connected to (no brackets)
  uint16_t port = 0;
  bool yes = false;
};

int Usage(std::FILE* err, const std::string& why) {
  std::fprintf(err, "zelbridge: %s\n", why.c_str());
  std::fprintf(err, "Usage: zelbridge trust-station HOST:PORT [--yes]\n"
                    "       zelbridge trust-recorder HOST:PORT [--yes]\n");
  return 2;
}

// Takes the address and --yes in either order. A second address or an unknown option is an error;
// on failure the result is empty and error holds the reason.
std::optional<TrustRequest> ParseRequest(trust::PinKind kind, std::span<const char* const> arguments,
                                         std::string& error) {
  TrustRequest request;
  request.kind = kind;
  std::optional<std::string_view> address;
  for (const char* argument : arguments) {
    const std::string_view arg = argument;
    if (arg == "--yes" || arg == "-y") {
      request.yes = true;
    } else if (!address && !arg.starts_with("-")) {
      address = arg;
    } else {
      error = "unexpected argument '" + std::string(arg) + "'";
      return std::nullopt;
    }
  }
  if (!address) {
    error = "which HOST:PORT?";
    return std::nullopt;
  }
  // A recorder is written as its link has it, with its scheme.
  if (request.kind == trust::PinKind::kRecorder && address->size() > kHttps.size() &&
      ::strncasecmp(address->data(), kHttps.data(), kHttps.size()) == 0) {
    address->remove_prefix(kHttps.size());
  }
  std::optional<std::string> endpoint = trust::ParseEndpoint(*address);
  if (!endpoint) {
    error = "'" + std::string(*address) + "' is not HOST:PORT (an IPv6 address in brackets, a port from 1 to 65535)";
    return std::nullopt;
  }
  request.endpoint = *endpoint;
  // The last colon is the one before the port; an IPv6 host has colons of its own.
  const std::size_t colon = endpoint->rfind(':');
  request.host = endpoint->substr(0, colon);
  if (request.host.starts_with('[')) request.host = request.host.substr(1, request.host.size() - 2);
  // Relies on ParseEndpoint having checked the port: stoul throws on text that is no number, and
  // the cast would turn 65537 into 1.
  request.port = static_cast<uint16_t>(std::stoul(endpoint->substr(colon + 1)));
  return request;
}

// Anything but a first letter y or Y means no, as does the end of input; so "yes" passes and " y"
// does not.
bool Confirmed(std::FILE* in, std::FILE* out) {
  std::fputs("Pin this key? [y/N] ", out);
  // The prompt ends without a newline and could otherwise stay in the buffer while fgets waits.
  std::fflush(out);
  char answer[16] = {};
  if (std::fgets(answer, sizeof(answer), in) == nullptr) {
    std::fputs("\n", out);
    return false;
  }
  return answer[0] == 'y' || answer[0] == 'Y';
}

}  // namespace

// Each prober leaves the key empty on failure and gives the reason in error.
TrustProbers NetworkProbers() {
  TrustProbers probers;
  probers.station = [](const std::string& host, uint16_t port) {
    TrustProbe probe;
    zel::StationKeyProbe found = zel::ProbeStationKey(host, port, kHelloWaitMs);
    if (found.key.empty()) {
      probe.error = found.error;
      return probe;
    }
    // The station probe returns the key itself, so its fingerprint is made here; the recorder
    // probe's key is taken over as it is.
    probe.key = trust::FingerprintOfKey(found.key);
    probe.detail = "station protocol version " + std::to_string(found.version);
    return probe;
  };
  probers.recorder = [](const std::string& host, uint16_t port) {
    TrustProbe probe;
    recorders::RecorderKeyProbe found = recorders::ProbeRecorderKey(host, port, kHandshakeWaitMs);
    probe.key = found.key;
    probe.error = found.error;
    // Only told to the user: the trust store's verdict does not decide whether the key can be
    // pinned. The text is set even without a key, but RunTrustCommand does not print it then.
    probe.detail = found.trustedByStore ? "its certificate is valid for this name under the system's trust store"
                                        : "its certificate is not vouched for by the system's trust store";
    return probe;
  };
  return probers;
}

int RunTrustCommand(trust::PinKind kind, std::span<const char* const> arguments, const std::filesystem::path& pinFile,
                    const TrustProbers& probers, TrustStreams streams) {
  std::string error;
  const std::optional<TrustRequest> request = ParseRequest(kind, arguments, error);
  if (!request) return Usage(streams.err, error);

  const std::string_view word = trust::PinKindWord(request->kind);
  trust::PinStore store(pinFile);
  const trust::PinLookup pinned = store.Find(request->kind, request->endpoint);
  // Ends before the network is used. Going on as if nothing were pinned would hide from the user a
  // pin that the file may hold.
  if (pinned.state == trust::PinState::kUnreadable) {
    std::fprintf(streams.err, "zelbridge: %s\n", pinned.problem.c_str());
    return 1;
  }
  const TrustProbe probe =
      request->kind == trust::PinKind::kStation ? probers.station(request->host, request->port)
                                                : probers.recorder(request->host, request->port);
  if (!probe.key) {
    // The word is a string_view, which need not end in a null, so its length is passed as an int
    // precision.
    std::fprintf(streams.err, "zelbridge: %.*s %s shows no key: %s\n", static_cast<int>(word.size()), word.data(),
                 request->endpoint.c_str(), probe.error.c_str());
    return 1;
  }
  std::fprintf(streams.out, "%.*s %s offers the key with SHA-256 fingerprint %s%s%s\n", static_cast<int>(word.size()),
               word.data(), request->endpoint.c_str(), probe.key->Text().c_str(), probe.detail.empty() ? "" : "; ",
               probe.detail.c_str());
  if (pinned.state == trust::PinState::kPinned) {
    // The same key needs no question and no write, with or without --yes.
    if (pinned.pin == *probe.key) {
      std::fprintf(streams.out, "That key is pinned already; nothing to change.\n");
      return 0;
    }
    std::fprintf(streams.out, "Pinned now is another key, with SHA-256 fingerprint %s\n", pinned.pin.Text().c_str());
  } else {
    std::fprintf(streams.out, "No key is pinned for it yet.\n");
  }
  // With --yes the input is not read at all, so the command can run unattended. A refusal counts
  // as status 1.
  if (!request->yes && !Confirmed(streams.in, streams.out)) {
    std::fprintf(streams.out, "Nothing changed.\n");
    return 1;
  }
  // Serves both a first pin and a changed one; the key is known to be present since the check
  // after the probe.
  const trust::PinWrite written = store.Replace({request->kind, request->endpoint, *probe.key});
  if (!written.ok) {
    std::fprintf(streams.err, "zelbridge: %s\n", written.error.c_str());
    return 1;
  }
  std::fprintf(streams.out, "Pinned in %s; a running bridge uses it at its next try.\n", pinFile.c_str());
  return 0;
}

// The answer to the prompt is read from the process's stdin, while output goes to the context's
// streams.
int TrustStationCommand(std::span<const char* const> arguments, const BridgeCommandContext& context) {
  return RunTrustCommand(trust::PinKind::kStation, arguments, BridgeFolders{context.dataFolder, {}}.PinFile(),
                         NetworkProbers(), {stdin, context.out, context.err});
}

int TrustRecorderCommand(std::span<const char* const> arguments, const BridgeCommandContext& context) {
  return RunTrustCommand(trust::PinKind::kRecorder, arguments, BridgeFolders{context.dataFolder, {}}.PinFile(),
                         NetworkProbers(), {stdin, context.out, context.err});
}
