#pragma once
// ZELBridge.pins: the public keys the bridge trusts, each pinned to the address it was first
// met at (trust on first use). One line per pin, fields separated by blanks:
//
//   station 192.0.2.1:5610 SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU
//   recorder nvr.example:443 SHA256:x3bC...
//
// The kind is "station" or "recorder"; the address is HOST:PORT ([IPv6]:PORT), the host in
// lower case; the fingerprint is SHA-256 over the key's DER SubjectPublicKeyInfo, written as
// OpenSSH writes its fingerprints: "SHA256:" and base64 without padding. Blank lines and lines
// starting with '#' are comments.
//
// Parsing is bounded and never fails as a whole: a line that is not a pin is reported as a
// fault and kept as it stands when the document is written back, so a hand edit gone wrong is
// shown, not lost. When one address has several lines, the last one counts; setting a pin
// leaves one line for its address.
//
// Pure: no files. Threads: a document is a value; share none between threads without a lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trust {

// Larger files are refused whole: a thousand links with a recorder each take some 200 kB.
inline constexpr std::size_t kMaxPinFileBytes = 1024 * 1024;
inline constexpr std::size_t kMaxPinLineBytes = 1024;

enum class PinKind { kStation, kRecorder };

// "station" or "recorder".
std::string_view PinKindWord(PinKind kind);

struct Fingerprint {
  std::array<uint8_t, 32> digest{};

  bool operator==(const Fingerprint&) const = default;
  // "SHA256:" followed by 43 characters of base64 without padding.
  std::string Text() const;
};

// SHA-256 of the key's DER bytes (a SubjectPublicKeyInfo).
Fingerprint FingerprintOfKey(std::span<const uint8_t> spkiDer);
// The fingerprint written as Text() writes it; nothing for any other text.
std::optional<Fingerprint> ParseFingerprint(std::string_view text);

// "host:port" with the host in lower case and an IPv6 address in brackets.
std::string EndpointOf(std::string_view host, uint16_t port);
// The endpoint of a "HOST:PORT" text ("[IPv6]:PORT"), normalised as EndpointOf does; nothing
// when the host holds anything but letters, digits, '.', '-', '_' (or an IPv6 address's
// characters), is longer than a DNS name, or the port is not 1 to 65535.
std::optional<std::string> ParseEndpoint(std::string_view text);

struct Pin {
  PinKind kind = PinKind::kStation;
  std::string endpoint;  // as ParseEndpoint makes it
  Fingerprint fingerprint;
};

struct PinFault {
  std::size_t line = 0;  // 1-based
  std::string reason;
};

class PinDocument {
 public:
  // Bytes past kMaxPinFileBytes are the caller's to refuse; they are not looked at here.
  static PinDocument Parse(std::string_view bytes);

  std::optional<Fingerprint> Find(PinKind kind, std::string_view endpoint) const;
  // Pins `pin.fingerprint` for its address: the first line of that address takes it and the
  // others go; a new address is added at the end.
  void Set(const Pin& pin);
  // The text to store: every line as read (pins in their normal form), a line feed after each.
  std::string Serialize() const;

  // Every pin in force (the last line of each address), in file order.
  std::vector<Pin> Pins() const;
  const std::vector<PinFault>& Faults() const { return m_faults; }

 private:
  struct Line {
    std::string text;        // as it stood (comments, faults)
    std::optional<Pin> pin;  // a pin line, written from here
  };

  std::vector<Line> m_lines;
  std::vector<PinFault> m_faults;
};

}  // namespace trust
