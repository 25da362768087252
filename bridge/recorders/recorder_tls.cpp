/*
 * Decides during the TLS handshake whether a recorder's key is acceptable, and keeps the pins in
 * step afterwards. Apply hooks OnSslContext into the curl handle, which installs OnVerify in place
 * of OpenSSL's own chain check. For each transfer, BeforeTransfer loads the pin and clears the
 * verdict, OnVerify records verdict and key, and AfterTransfer turns them into a new pin or a
 * reported problem. That order matters, because the three share m_pin, m_verdict and m_offered
 * without a lock.
 */
#include "bridge/recorders/recorder_tls.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "bridge/recorders/recorder_endpoint.h"

namespace recorders {
namespace {

bool Refused(CertificateVerdict verdict) {
  return verdict == CertificateVerdict::kChanged || verdict == CertificateVerdict::kUnchecked;
}

}  // namespace

CertificateVerdict JudgeCertificate(const trust::PinLookup* pin, const trust::Fingerprint& offered,
                                    const std::function<bool()>& validUnderTrustStore) {
  // Unreadable pins refuse even a certificate with a valid chain, as the trust store is not asked.
  if (pin != nullptr && pin->state == trust::PinState::kUnreadable) return CertificateVerdict::kUnchecked;
  if (pin != nullptr && pin->state == trust::PinState::kPinned && pin->pin == offered) {
    return CertificateVerdict::kPinned;
  }
  // Asked before a mismatch counts as a change: a new key with a valid chain gives kTrustStore,
  // not kChanged.
  if (validUnderTrustStore()) return CertificateVerdict::kTrustStore;
  if (pin == nullptr) return CertificateVerdict::kUnchecked;
  return pin->state == trust::PinState::kUnpinned ? CertificateVerdict::kFirstUse : CertificateVerdict::kChanged;
}

// m_endpoint is built from m_host because host has been moved from by then, so m_host must stay
// declared before m_endpoint.
RecorderTls::RecorderTls(RecorderTrust policy, std::string host, uint16_t port, std::string traceName)
    : m_trust(std::move(policy)),
      m_host(std::move(host)),
      m_endpoint(trust::EndpointOf(m_host, port)),
      m_traceName(std::move(traceName)) {}

// The handle keeps a pointer to this object for its callbacks, so the object must stay alive while
// the handle makes transfers.
bool RecorderTls::Apply(CURL* easy) {
  // The handshake is judged by OnVerify; without it nothing may go out.
  if (curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &RecorderTls::OnSslContext) != CURLE_OK ||
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this) != CURLE_OK ||
      curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https") != CURLE_OK) {
    // Reached, for example, when libcurl's TLS backend has no SSL_CTX hook.
    return false;
  }
  // libcurl's own checks would refuse the self-signed certificates recorders serve before
  // OnVerify could accept a pinned one; OnVerify checks the chain and the name itself.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  // A resumed session shows no certificate: every new connection is judged afresh.
  curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  // HTTP/1.1 as over plain HTTP: libcurl would offer HTTP/2 inside TLS, whose header names
  // come in lower case.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  return true;
}

void RecorderTls::BeforeTransfer(CURL* easy) {
  trust::PinLookup pin = m_trust.pins ? m_trust.pins->Find(trust::PinKind::kRecorder, m_endpoint) : trust::PinLookup{};
  // The first transfer has no earlier pin to compare with. Later, a pin replaced by someone else
  // between two transfers makes this true.
  const bool changed = m_transferred && (pin.state != m_pin.state || !(pin.pin == m_pin.pin));
  m_pin = std::move(pin);
  // Without this reset an old refusal would stick, since OnVerify does not overwrite one.
  m_verdict = CertificateVerdict::kNone;
  m_transferred = true;
  // Curl options persist on the handle, so the 0 is needed to allow reuse again after a forced new
  // connection.
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, changed ? 1L : 0L);
}

std::optional<RecorderTrustProblem> RecorderTls::AfterTransfer(bool answered) {
  switch (m_verdict) {
    case CertificateVerdict::kNone:
      // m_lastRefusal is left alone here, so a transfer without a handshake between two equal
      // refusals does not cause a second trace line.
      return std::nullopt;
    case CertificateVerdict::kChanged:
    case CertificateVerdict::kUnchecked: {
      std::string text;
      if (m_verdict == CertificateVerdict::kChanged) {
        text = "offered a different certificate (SHA-256 fingerprint " + m_offered.Text() + ", pinned " +
               m_pin.pin.Text() + "); not connecting";
      } else if (m_pin.state == trust::PinState::kUnreadable) {
        text = "the pinned keys cannot be read (" + m_pin.problem + "); not connecting";
      } else {
        text = "its certificate (SHA-256 fingerprint " + m_offered.Text() +
               ") is not vouched for by the system's trust store and no pins are kept; not connecting";
      }
      m_refusal = text;
      // The text carries the fingerprints, so another offered key is traced anew while a repeated
      // one stays quiet.
      if (text != m_lastRefusal) {
        m_lastRefusal = text;
        Trace(platform::TraceLevel::kWarning, text);
      }
      return m_verdict == CertificateVerdict::kChanged ? RecorderTrustProblem::kCertificateChanged
                                                       : RecorderTrustProblem::kCertificateUnchecked;
    }
    case CertificateVerdict::kPinned:
      break;
    case CertificateVerdict::kFirstUse:
      // Without an answer nothing is pinned, and the next handshake is judged as a first use again
      // if there is still no pin.
      if (answered) Pin(m_offered, /*replace=*/false);
      break;
    case CertificateVerdict::kTrustStore: {
      const bool pinnedAlready = m_pin.state == trust::PinState::kPinned && m_pin.pin == m_offered;
      if (answered && !pinnedAlready && m_trust.pins) Pin(m_offered, /*replace=*/true);
      break;
    }
  }
  // An accepted handshake ends the run of refusals: the same refusal later is traced again.
  m_lastRefusal.clear();
  return std::nullopt;
}

void RecorderTls::Pin(const trust::Fingerprint& key, bool replace) {
  if (!m_trust.pins) return;
  const trust::Pin pin{trust::PinKind::kRecorder, m_endpoint, key};
  const trust::PinWrite written = replace ? m_trust.pins->Replace(pin) : m_trust.pins->PinIfAbsent(pin);
  if (!written.ok) {
    Trace(platform::TraceLevel::kWarning, "cannot pin the key of its certificate: " + written.error);
    return;
  }
  // A write can be ok with nothing written; then no line is traced, but m_pin still takes the key
  // the store returned.
  if (written.written) {
    std::string text = "pinned the key of its certificate (SHA-256 fingerprint " + key.Text() + ")";
    // m_pin still holds the old key here, so it must be overwritten only after this text is built.
    if (replace && m_pin.state == trust::PinState::kPinned) {
      text += " in place of " + m_pin.pin.Text() + ": the system's trust store vouches for the new certificate";
    }
    Trace(platform::TraceLevel::kNotice, text);
  }
  // The connection in use was judged with this key: no new one is needed for it.
  m_pin = {trust::PinState::kPinned, written.pinned, {}};
}

void RecorderTls::Trace(platform::TraceLevel level, const std::string& text) const {
  platform::TraceF(level, "[ZELBridge] %s: %s\n", m_traceName.c_str(),
                   text.c_str());
}

CURLcode RecorderTls::OnSslContext(CURL* /*easy*/, void* sslContext, void* self) {
  auto* context = static_cast<SSL_CTX*>(sslContext);
  // Without the system's trust store only pins are accepted.
  (void)SSL_CTX_set_default_verify_paths(context);
  // With SSL_VERIFY_PEER a 0 from OnVerify ends the handshake; under SSL_VERIFY_NONE a client
  // would carry on regardless.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(context, &RecorderTls::OnVerify, self);
  // `self` is the handle's: a connection another handle reuses later must not shake hands
  // again under it.
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
  return CURLE_OK;
}

int RecorderTls::OnVerify(X509_STORE_CTX* store, void* arg) {
  auto* self = static_cast<RecorderTls*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  // Ends the handshake with the verdict untouched, so AfterTransfer may see kNone and report no
  // trust problem.
  if (leaf == nullptr) return 0;
  unsigned char* der = nullptr;
  // With a null der OpenSSL allocates the buffer, which must be freed after hashing. Only the
  // public key is encoded, so a renewed certificate with the same key still matches its pin.
  const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(leaf), &der);
  if (length <= 0) return 0;
  const trust::Fingerprint offered = trust::FingerprintOfKey({der, static_cast<size_t>(length)});
  OPENSSL_free(der);
  const CertificateVerdict verdict = JudgeCertificate(self->m_trust.pins ? &self->m_pin : nullptr, offered,
                                                      [&] { return self->ValidUnderTrustStore(store); });
  // After kChanged, a later kPinned handshake in the same transfer leaves the record at kChanged,
  // though its own return value is still 1.
  if (!Refused(self->m_verdict)) {
    self->m_verdict = verdict;
    self->m_offered = offered;
  }
  return Refused(verdict) ? 0 : 1;
}

bool RecorderTls::ValidUnderTrustStore(X509_STORE_CTX* store) const {
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store);
  // The expected name must be set before X509_verify_cert, which checks it along with the chain.
  // Addresses and names use different certificate entries, hence the two calls.
  const bool named = IsNumericHost(m_host) ? X509_VERIFY_PARAM_set1_ip_asc(param, m_host.c_str()) == 1
                                       : X509_VERIFY_PARAM_set1_host(param, m_host.c_str(), m_host.size()) == 1;
  return named && X509_verify_cert(store) == 1;
}

bool ApplyRecorderConnection(CURL* easy, RecorderTls* tls) {
  // A null tls selects plain HTTP and leaves the handle unable to use any other protocol.
  if (tls != nullptr) return tls->Apply(easy);
  return curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK;
}

}  // namespace recorders
