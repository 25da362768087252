/*
 * Wraps JsonCpp so that parse failures, thrown or returned, come back as false, and adds small
 * text helpers on top. RaysharpReplySucceeded chains ParseJson and ResultText.
 */
#include "bridge/recorders/json_text.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>

namespace recorders {

bool ParseJson(std::string_view text, Json::Value& out) {
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = kMaxJsonNesting;
  builder["collectComments"] = false;
  return ParseJsonWith(builder, text, out);
}

bool ParseJsonWith(const Json::CharReaderBuilder& builder, std::string_view text, Json::Value& out) {
  // The reader throws past its nesting limit; nothing may escape to a worker thread.
  try {
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // Parsing fills a local value that is moved out only on success, which keeps `out` untouched
    // on failure.
    Json::Value value;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return false;
    out = std::move(value);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string_view ResultText(const Json::Value& reply) {
  if (!reply.isObject()) return {};
  constexpr std::string_view kMember = "result";
  const Json::Value* result = reply.find(kMember.data(), kMember.data() + kMember.size());
  if (!result || !result->isString()) return {};
  const char* begin = nullptr;
  const char* end = nullptr;
  if (!result->getString(&begin, &end)) return {};
  // The view points into `reply` and is valid only while that value lives unchanged.
  return std::string_view(begin, static_cast<size_t>(end - begin));
}

bool RaysharpReplySucceeded(std::string_view body) {
  Json::Value reply;
  return ParseJson(body, reply) && ResultText(reply) == "success";
}

bool ContainsNoCase(std::string_view text, std::string_view word) {
  // An empty word is found in any text except an empty one, where begin already equals end.
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
    // tolower is undefined for negative values, so bytes above 127 must pass through unsigned
    // char.
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

}  // namespace recorders
