#include "bridge/recorders/transfer_failure.h"

#include <system_error>

namespace recorders {

std::string TransferFailure(CURL* handle, CURLcode code) {
  long osError = 0;
  if (handle != nullptr) curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &osError);
  switch (code) {
    case CURLE_OK:
      return {};
    case CURLE_COULDNT_RESOLVE_HOST:
      return "host not found";
    case CURLE_OPERATION_TIMEDOUT:
      return "timed out";
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      // The system's word for it ("Connection refused", "No route to host") where there is one.
      if (osError != 0) return std::generic_category().message(static_cast<int>(osError));
      return curl_easy_strerror(code);
    case CURLE_GOT_NOTHING:
      return "the connection closed without an answer";
    default:
      return curl_easy_strerror(code);
  }
}

}  // namespace recorders
