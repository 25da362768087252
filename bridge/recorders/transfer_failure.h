#pragma once
// Why an HTTP request to a recorder got no answer, in the words an operator looks for:
// "Connection refused", "timed out", "host not found", ... For the trace lines of the clients.

#include <curl/curl.h>

#include <string>

namespace recorders {

// The reason of a failed transfer on this handle (code is what curl_easy_perform returned).
std::string TransferFailure(CURL* handle, CURLcode code);

}  // namespace recorders
