#pragma once
// Type-checked member access on JSON values from recorders. JsonCpp throws when a member is
// looked up on a value that is not an object; these never do: a missing member, a member of
// another type or a parent that is not an object all give the default.

#include <json/value.h>

#include <cstdint>
#include <limits>
#include <string>

namespace lapi {

// The member, or null when `object` is not an object or has no such member.
inline const Json::Value* Member(const Json::Value& object, const char* name) {
  if (!object.isObject()) return nullptr;
  return object.find(name, name + std::char_traits<char>::length(name));
}

// A JSON integer within the signed 32-bit range; larger values count as absent.
inline int32_t IntMember(const Json::Value& object, const char* name, int32_t fallback = -1) {
  const Json::Value* value = Member(object, name);
  if (!value || !value->isInt()) return fallback;
  return value->asInt();
}

inline std::string TextMember(const Json::Value& object, const char* name) {
  const Json::Value* value = Member(object, name);
  if (!value || !value->isString()) return {};
  return value->asString();
}

// The member when it is an object; an empty object otherwise, so lookups in it stay safe.
inline const Json::Value& ObjectMember(const Json::Value& object, const char* name) {
  static const Json::Value empty(Json::objectValue);
  const Json::Value* value = Member(object, name);
  return value && value->isObject() ? *value : empty;
}

}  // namespace lapi
