/*
 * Makes a connect-only HTTPS transfer to one recorder and reports the key its certificate shows.
 * The answer is read from the handshake RecorderTls recorded, not from curl's result code, because
 * a refused handshake fails the transfer and still yields the key.
 */
#include "bridge/recorders/recorder_key_probe.h"

#include <curl/curl.h>

#include <memory>

#include "bridge/recorders/recorder_endpoint.h"
#include "bridge/recorders/recorder_tls.h"
#include "bridge/recorders/transfer_failure.h"

namespace recorders {
namespace {

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

}  // namespace

RecorderKeyProbe ProbeRecorderKey(const std::string& host, uint16_t port, long timeoutMs) {
  RecorderKeyProbe probe;
  const RecorderEndpoint endpoint{true, host, port};
  std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
  // No pins: the handshake is judged by the trust store alone and broken off otherwise, which
  // still shows the certificate's key.
  RecorderTls tls(RecorderTrust{}, host, port, "recorder " + endpoint.Origin());
  // The null check comes first, so the policy is never applied to a missing handle.
  if (!easy || !ApplyRecorderConnection(easy.get(), &tls)) {
    probe.error = "this libcurl cannot check a recorder's certificate";
    return probe;
  }
  const std::string url = endpoint.Origin() + "/";
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  // curl_easy_perform returns once the TLS handshake is over, without sending a request.
  curl_easy_setopt(easy.get(), CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, timeoutMs);
  tls.BeforeTransfer(easy.get());
  const CURLcode result = curl_easy_perform(easy.get());
  const RecorderTls::Handshake handshake = tls.LastHandshake();
  // kNone means no certificate was judged, so only here does curl's result explain the outcome. A
  // refusal arrives as kUnchecked and goes on below.
  if (handshake.verdict == CertificateVerdict::kNone) {
    probe.error = "no TLS handshake: " + TransferFailure(easy.get(), result);
    return probe;
  }
  probe.key = handshake.offered;
  probe.trustedByStore = handshake.verdict == CertificateVerdict::kTrustStore;
  return probe;
}

}  // namespace recorders
