// The recorder address forms and the decision on a recorder's certificate.
#include <gtest/gtest.h>

#include <string>

#include "bridge/recorders/recorder_endpoint.h"
#include "bridge/recorders/recorder_tls.h"

namespace {

using recorders::CertificateVerdict;

TEST(RecorderAddress, SchemeHostAndOrigin) {
  struct Case {
    const char* address;
    bool usable;
    bool tls;
    const char* host;
    const char* origin;
  };
  const Case cases[] = {
      {"192.0.2.10", true, false, "192.0.2.10", "http://192.0.2.10:8443"},
      {"https://192.0.2.10", true, true, "192.0.2.10", "https://192.0.2.10:8443"},
      {"HTTPS://nvr.example", true, true, "nvr.example", "https://nvr.example:8443"},
      {"http://nvr.example", true, false, "nvr.example", "http://nvr.example:8443"},
      {"https://[2001:db8::5]", true, true, "2001:db8::5", "https://[2001:db8::5]:8443"},
      {"2001:db8::5", true, false, "2001:db8::5", "http://[2001:db8::5]:8443"},
      {"https://", false, true, "", ""},
      {"https://nvr/path", false, true, "nvr/path", ""},
      {"https://user@nvr", false, true, "user@nvr", ""},
      {"nvr:8080", false, false, "nvr:8080", ""},  // a port of its own
      {"ftp://nvr", false, false, "ftp://nvr", ""},
      {"nvr example", false, false, "nvr example", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(recorders::RecorderHostOf(c.address), c.host);
    const auto endpoint = recorders::ParseRecorderAddress(c.address, 8443);
    ASSERT_EQ(endpoint.has_value(), c.usable);
    // A refused address has no endpoint to read, so the tls and origin columns of those rows are
    // not compared.
    if (!endpoint) continue;
    EXPECT_EQ(endpoint->tls, c.tls);
    EXPECT_EQ(endpoint->host, c.host);
    EXPECT_EQ(endpoint->Origin(), c.origin);
  }
}

// Only a complete bare address counts as numeric: three of four IPv4 parts, brackets or a trailing
// space are enough to make it a name.
TEST(RecorderAddress, NumericHosts) {
  struct Case {
    const char* host;
    bool numeric;
  } cases[] = {
      {"192.0.2.10", true},  {"2001:db8::5", true}, {"::1", true},         {"nvr.example", false},
      {"192.0.2", false},    {"[2001:db8::5]", false}, {"192.0.2.10 ", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(recorders::IsNumericHost(c.host), c.numeric) << c.host;
}

TEST(RecorderCertificate, PinTrustStoreAndFirstUse) {
  const trust::Fingerprint offered = trust::FingerprintOfKey({});
  trust::Fingerprint other;
  // One differing digest byte is enough to make this another key than the offered one.
  other.digest[0] = 1;
  const trust::PinLookup unpinned{};
  const trust::PinLookup same{trust::PinState::kPinned, offered, {}};
  const trust::PinLookup different{trust::PinState::kPinned, other, {}};
  const trust::PinLookup unreadable{trust::PinState::kUnreadable, {}, "ZELBridge.pins cannot be read"};
  struct Case {
    const char* name;
    const trust::PinLookup* pin;  // null: no pin store
    bool trusted;                 // valid under the system's trust store
    CertificateVerdict verdict;
    bool storeAsked;
  };
  const Case cases[] = {
      {"the pinned key", &same, false, CertificateVerdict::kPinned, false},
      {"another key", &different, false, CertificateVerdict::kChanged, true},
      {"another key, vouched for", &different, true, CertificateVerdict::kTrustStore, true},
      {"nothing pinned", &unpinned, false, CertificateVerdict::kFirstUse, true},
      {"nothing pinned, vouched for", &unpinned, true, CertificateVerdict::kTrustStore, true},
      {"pins unreadable", &unreadable, true, CertificateVerdict::kUnchecked, false},
      {"no pin store", nullptr, false, CertificateVerdict::kUnchecked, true},
      {"no pin store, vouched for", nullptr, true, CertificateVerdict::kTrustStore, true},
  };
  for (const Case& c : cases) {
    // Records whether the trust store callback ran, as the order of the checks matters as much as
    // the verdict. A matching pin settles the case without asking. Unreadable pins give kUnchecked
    // without asking, even in a row whose certificate the system would vouch for, whereas a
    // missing pin store still leaves the decision to the trust store.
    bool asked = false;
    const CertificateVerdict verdict = recorders::JudgeCertificate(c.pin, offered, [&] {
      asked = true;
      return c.trusted;
    });
    EXPECT_EQ(verdict, c.verdict) << c.name;
    EXPECT_EQ(asked, c.storeAsked) << c.name;
  }
}

}  // namespace
