#pragma once
// The English texts built into the program: what a lookup gives when ZELBridge.xml is missing
// or malformed, or lacks a key the bridge uses, so that headers and messages never show empty.
// The shipped file carries the same English texts (a test keeps the two in step).

#include <span>
#include <string_view>

struct BuiltInText {
  std::string_view key;
  std::string_view english;
};

// Every key the bridge looks up, with its English text.
std::span<const BuiltInText> BuiltInTexts();

// The English text of the key; empty for a key the bridge does not use.
std::string_view BuiltInEnglishText(std::string_view key);
