#pragma once
// The TLS and pinning policy of a libcurl handle that speaks to one recorder: the one place
// where it is decided, used by the handle setup of both families (HttpSession, CWebClientV2),
// so that it moves with a handle wherever the handle goes.
//
// A recorder at "https://HOST" is spoken to over HTTPS only, and its handshake is accepted
// when the public key of its certificate (SHA-256 of the SubjectPublicKeyInfo) is the one
// pinned to its HOST:PORT, when its certificate chain is valid under the system's trust store
// for HOST (the pin then follows its key, so a renewed certificate of the same name goes on
// working), or when nothing is pinned yet (trust on first use: the key is pinned once a request
// over it was answered). Anything else ends the handshake before a byte of HTTP goes out, so
// no credential reaches whoever answers at the address; the refusal is traced once and handed
// to the client for its link's note. A recorder without "https://" is spoken to over plain
// HTTP only: no redirect or upgrade changes the protocol either way.
//
// Threads: owned by one client worker, which calls Apply, BeforeTransfer and AfterTransfer.
// The handshake's callback runs on whichever thread drives the transfer (the worker itself or
// the process's transfer loop) while the worker waits for the transfer, so it sits between
// BeforeTransfer and AfterTransfer.

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "bridge/config/pin_store.h"
#include "bridge/recorders/recorder_trust.h"
#include "platform/trace.h"

typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace recorders {

enum class CertificateVerdict {
  kNone,        // no handshake in the transfer (plain, a reused connection)
  kPinned,      // the pinned key
  kTrustStore,  // valid under the system's trust store for the host
  kFirstUse,    // nothing pinned yet
  kChanged,     // refused: another key than the pinned one
  kUnchecked,   // refused: the pins cannot be read, or no store and no trusted chain
};

// The decision on an offered key, pure. validUnderTrustStore is asked only when it matters.
CertificateVerdict JudgeCertificate(const trust::PinLookup* pin, const trust::Fingerprint& offered,
                                    const std::function<bool()>& validUnderTrustStore);

class RecorderTls {
 public:
  // traceName: who the trace lines are about ("Link L, Uniview recorder https://h:443").
  RecorderTls(RecorderTrust policy, std::string host, uint16_t port, std::string traceName);
  RecorderTls(const RecorderTls&) = delete;
  RecorderTls& operator=(const RecorderTls&) = delete;

  // The handle's TLS options for this recorder. False when this libcurl cannot judge the
  // handshake itself: the handle must then make no request.
  [[nodiscard]] bool Apply(CURL* easy);
  // The words of the last refusal ("offered a different certificate (...); not connecting").
  const std::string& RefusalText() const { return m_refusal; }
  // Before each transfer: the pin in force now. A pin that changed since the last transfer
  // makes this one take a new connection, so none vouched for under the old pin is reused.
  void BeforeTransfer(CURL* easy);
  // After each transfer (answered: a whole HTTP answer came back): a key met for the first time,
  // or renewed under the trust store, is pinned; a refused handshake comes back as the problem.
  [[nodiscard]] std::optional<RecorderTrustProblem> AfterTransfer(bool answered);

  struct Handshake {
    CertificateVerdict verdict = CertificateVerdict::kNone;
    trust::Fingerprint offered;  // the key of the certificate shown (not kNone)
  };
  // The last transfer's handshake, also one that was refused.
  Handshake LastHandshake() const { return {m_verdict, m_offered}; }

 private:
  static CURLcode OnSslContext(CURL* easy, void* sslContext, void* self);
  static int OnVerify(X509_STORE_CTX* store, void* self);
  bool ValidUnderTrustStore(X509_STORE_CTX* store) const;
  void Trace(platform::TraceLevel level, const std::string& text) const;
  void Pin(const trust::Fingerprint& key, bool replace);

  const RecorderTrust m_trust;
  const std::string m_host;
  const std::string m_endpoint;  // as the pins name it
  const std::string m_traceName;
  bool m_transferred = false;  // a transfer ran before (worker)
  trust::PinLookup m_pin;      // written before a transfer, read by its handshake
  // Written by the handshake, read after the transfer; a refusal stays over a later handshake.
  CertificateVerdict m_verdict = CertificateVerdict::kNone;
  trust::Fingerprint m_offered;
  std::string m_refusal;      // the last refusal's words (worker)
  std::string m_lastRefusal;  // traced already (worker)
};

// Sets the handle's protocol and TLS policy for one recorder: plain HTTP only without tls,
// HTTPS as RecorderTls decides with it. False when the policy cannot be applied.
[[nodiscard]] bool ApplyRecorderConnection(CURL* easy, RecorderTls* tls);

}  // namespace recorders
