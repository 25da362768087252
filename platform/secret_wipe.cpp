/*
 * Zeroes memory through explicit_bzero; WipeText must wipe before clear(), which sets the size to
 * 0.
 */
#include "platform/secret_wipe.h"

#include <string.h>

namespace platform {

void WipeBytes(void* data, std::size_t size) {
  if (data != nullptr && size > 0) ::explicit_bzero(data, size);
}

void WipeText(std::string& text) {
  WipeBytes(text.data(), text.size());
  text.clear();
}

}  // namespace platform
