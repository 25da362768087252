#pragma once
// Golden byte tables written as hex text, so a table reads like the layout it checks.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace golden {

// "0A 64000000 z24 'abc' ..." — hex pairs, zN for N zero bytes, 'text' for ASCII.
inline std::vector<uint8_t> Bytes(std::string_view pattern) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < pattern.size()) {
    char c = pattern[i];
    if (c == ' ') {
      ++i;
    } else if (c == 'z') {
      size_t end = pattern.find(' ', i);
      if (end == std::string_view::npos) end = pattern.size();
      out.insert(out.end(), std::stoul(std::string(pattern.substr(i + 1, end - i - 1))), 0);
      i = end;
    } else if (c == '\'') {
      size_t end = pattern.find('\'', i + 1);
      for (size_t k = i + 1; k < end; ++k) out.push_back(static_cast<uint8_t>(pattern[k]));
      i = end + 1;
    } else {
      out.push_back(static_cast<uint8_t>(std::stoul(std::string(pattern.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

}  // namespace golden
