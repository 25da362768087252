/*
 * Turns the text of a pin list into lines, answers lookups on them and writes them back. Parse
 * keeps every line's text and adds a pin or records a fault; Find, Set and Pins then work on that
 * list, and Serialize rebuilds the text from it. Endpoints and fingerprints are brought to one
 * spelling when parsed, so plain comparison is enough to match them. Callers of Find and Set must
 * therefore pass endpoints as ParseEndpoint or EndpointOf makes them. Faults describe the parsed
 * text and do not follow later calls of Set.
 */
#include "bridge/config/pin_document.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <unordered_map>

namespace trust {
namespace {

constexpr std::string_view kFingerprintPrefix = "SHA256:";
constexpr std::size_t kFingerprintChars = 43;  // base64 of 32 bytes without its '='
constexpr std::size_t kMaxHostChars = 253;

// ASCII only and independent of the locale, so an endpoint compares the same everywhere.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

bool IsIpv6(std::string_view text) {
  // 45 characters is the longest IPv6 text, with an IPv4 tail. inet_pton needs a closing NUL,
  // which a view does not promise, hence the copy.
  if (text.empty() || text.size() > 45) return false;
  std::string copy(text);
  unsigned char address[16];
  return ::inet_pton(AF_INET6, copy.c_str(), address) == 1;
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  // Five digits cannot overflow the value: at most 99999, which the range check then refuses. The
  // end check refuses "80x", while "0080" passes as 80 and is later written as "80".
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  // Stops once a fourth field is found, which is enough for ParsePinLine to see that the count is
  // not three. The fields are views into the line and must not outlive it.
  while (i < line.size() && fields.size() <= 3) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    // Blanks at the end of a line leave an empty run, which is not a field.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::string PinLineText(const Pin& pin) {
  std::string text(PinKindWord(pin.kind));
  text += ' ';
  text += pin.endpoint;
  text += ' ';
  text += pin.fingerprint.Text();
  return text;
}

// The pin a line holds; nothing, with the reason, for a line that is not one.
std::optional<Pin> ParsePinLine(std::string_view line, std::string& reason) {
  if (line.size() > kMaxPinLineBytes) {
    reason = "longer than " + std::to_string(kMaxPinLineBytes) + " bytes";
    return std::nullopt;
  }
  std::vector<std::string_view> fields = Fields(line);
  if (fields.size() != 3) {
    reason = "not three fields (kind, HOST:PORT, fingerprint)";
    return std::nullopt;
  }
  Pin pin;
  if (fields[0] == "station") {
    pin.kind = PinKind::kStation;
  } else if (fields[0] == "recorder") {
    pin.kind = PinKind::kRecorder;
  } else {
    // Cut to 32 characters so that a long stray word does not fill the message.
    reason = "unknown kind '" + std::string(fields[0].substr(0, 32)) + "'";
    return std::nullopt;
  }
  std::optional<std::string> endpoint = ParseEndpoint(fields[1]);
  if (!endpoint) {
    reason = "not a HOST:PORT address";
    return std::nullopt;
  }
  std::optional<Fingerprint> fingerprint = ParseFingerprint(fields[2]);
  if (!fingerprint) {
    reason = "not a SHA256: fingerprint";
    return std::nullopt;
  }
  pin.endpoint = std::move(*endpoint);
  pin.fingerprint = *fingerprint;
  return pin;
}

}  // namespace

std::string_view PinKindWord(PinKind kind) { return kind == PinKind::kStation ? "station" : "recorder"; }

std::string Fingerprint::Text() const {
  unsigned char encoded[48] = {};
  // 32 bytes encode to 44 characters plus a NUL, which fits in 48. The last character is '=', and
  // removing it leaves the 43 that ParseFingerprint expects.
  const int length = EVP_EncodeBlock(encoded, digest.data(), static_cast<int>(digest.size()));
  std::string text(kFingerprintPrefix);
  text.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

Fingerprint FingerprintOfKey(std::span<const uint8_t> spkiDer) {
  Fingerprint fingerprint;
  SHA256(spkiDer.data(), spkiDer.size(), fingerprint.digest.data());
  return fingerprint;
}

std::optional<Fingerprint> ParseFingerprint(std::string_view text) {
  if (text.size() != kFingerprintPrefix.size() + kFingerprintChars || !text.starts_with(kFingerprintPrefix)) {
    return std::nullopt;
  }
  std::string padded(text.substr(kFingerprintPrefix.size()));
  // Checked before decoding because EVP_DecodeBlock tolerates white space at the ends and accepts
  // '=' itself.
  for (char c : padded) {
    const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/';
    if (!base64) return std::nullopt;
  }
  padded += '=';
  unsigned char decoded[36] = {};
  // 44 characters are 11 groups of three bytes, and EVP_DecodeBlock counts the padding as a zero
  // byte: 33, not 32. Only the first 32 are the digest.
  if (EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(padded.data()),
                      static_cast<int>(padded.size())) != 33) {
    return std::nullopt;
  }
  Fingerprint fingerprint;
  std::copy_n(decoded, fingerprint.digest.size(), fingerprint.digest.begin());
  // Only the one spelling of each digest: the last character's spare bits must be zero.
  if (fingerprint.Text() != text) return std::nullopt;
  return fingerprint;
}

std::string EndpointOf(std::string_view host, uint16_t port) {
  std::string endpoint;
  // A colon in the host means IPv6: "FE80::1" with port 443 becomes "[fe80::1]:443". A host
  // already in brackets does not get a second pair.
  const bool bracket = host.find(':') != std::string_view::npos && !host.starts_with('[');
  if (bracket) endpoint += '[';
  for (char c : host) endpoint += Lower(c);
  if (bracket) endpoint += ']';
  endpoint += ':';
  endpoint += std::to_string(port);
  return endpoint;
}

std::optional<std::string> ParseEndpoint(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    // In "[::1]:443" the bracket closes at 4, so the host is the three characters from 1 and the
    // port starts at 6. Something other than a colon after the bracket is refused.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (!IsIpv6(host)) return std::nullopt;
  } else {
    // An IPv6 address without brackets fails: "::1:443" leaves "::1" as the host, and a colon is
    // not a name character.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.empty() || host.size() > kMaxHostChars || !std::all_of(host.begin(), host.end(), IsNameCharacter)) {
      return std::nullopt;
    }
  }
  std::optional<uint16_t> number = ParsePort(port);
  if (!number) return std::nullopt;
  return EndpointOf(host, *number);
}

PinDocument PinDocument::Parse(std::string_view bytes) {
  PinDocument document;
  std::size_t number = 0;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    // The last line may lack its line feed, in which case the rest is taken whole. A closing line
    // feed adds no empty line: "a\nb" and "a\nb\n" both give two.
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    ++number;
    // The text is copied before the carriage return is removed, so comments and faulty lines go
    // back as they stood.
    Line entry{std::string(line), std::nullopt};
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::string_view content = line;
    while (!content.empty() && IsBlank(content.front())) content.remove_prefix(1);
    // Blank and comment lines are still counted and stored, so fault numbers match the file and
    // Serialize loses nothing.
    if (!content.empty() && content.front() != '#') {
      std::string reason;
      entry.pin = ParsePinLine(line, reason);
      if (!entry.pin) document.m_faults.push_back({number, std::move(reason)});
    }
    document.m_lines.push_back(std::move(entry));
  }
  return document;
}

std::optional<Fingerprint> PinDocument::Find(PinKind kind, std::string_view endpoint) const {
  // Searched from the end, because the last line of an address is the one that counts.
  for (auto line = m_lines.rbegin(); line != m_lines.rend(); ++line) {
    if (line->pin && line->pin->kind == kind && line->pin->endpoint == endpoint) return line->pin->fingerprint;
  }
  return std::nullopt;
}

void PinDocument::Set(const Pin& pin) {
  bool placed = false;
  std::vector<Line> kept;
  kept.reserve(m_lines.size() + 1);
  for (Line& line : m_lines) {
    const bool same = line.pin && line.pin->kind == pin.kind && line.pin->endpoint == pin.endpoint;
    if (!same) {
      kept.push_back(std::move(line));
      continue;
    }
    // Later lines of this address must go: Find takes the last one, so an old line left below
    // would override the new pin. Lines A, B, A become the new A, then B.
    if (placed) continue;
    line.pin = pin;
    kept.push_back(std::move(line));
    placed = true;
  }
  // The text stays empty because Serialize writes a pin line from its pin.
  if (!placed) kept.push_back({{}, pin});
  m_lines = std::move(kept);
}

std::string PinDocument::Serialize() const {
  std::string text;
  for (const Line& line : m_lines) {
    text += line.pin ? PinLineText(*line.pin) : line.text;
    text += '\n';
  }
  return text;
}

std::vector<Pin> PinDocument::Pins() const {
  // The last line of each address counts, at the place of that last line.
  std::unordered_map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < m_lines.size(); ++i) {
    // The kind is part of the key, so a station and a recorder at one address stay apart. Later
    // lines overwrite the index of earlier ones.
    if (const auto& pin = m_lines[i].pin) last[std::string(PinKindWord(pin->kind)) + ' ' + pin->endpoint] = i;
  }
  std::vector<Pin> pins;
  for (std::size_t i = 0; i < m_lines.size(); ++i) {
    const auto& pin = m_lines[i].pin;
    if (pin && last[std::string(PinKindWord(pin->kind)) + ' ' + pin->endpoint] == i) pins.push_back(*pin);
  }
  return pins;
}

}  // namespace trust
