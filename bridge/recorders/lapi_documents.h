#pragma once
// The LAPI answers a Uniview-family client reads: the envelope every answer carries, the
// device, channel and storage documents, and the subscription answers. Pure functions over the
// answer text: lenient as the recorders need (see lenient_json.h), bounded, never throwing.
//
// An answer is accepted when it parses, its root has "Response", "Response"."ResponseURL" is
// the request's path and "Response"."ResponseCode" is the integer 0. HTTP status codes mean
// nothing to these recorders (success can come with 599), so only the envelope counts.

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/recorders/lapi_records.h"

namespace lapi {

struct Envelope {
  std::string responseUrl;             // empty when absent or not a string
  std::optional<int32_t> responseCode; // set when an integer
  bool hasData = false;                // "Response" has a member "Data", of any type
  Json::Value data{Json::objectValue}; // "Data" when an object; an empty object otherwise
};

// False when the text is not JSON or its root has no "Response".
[[nodiscard]] bool ReadEnvelope(std::string_view text, Envelope& out);

// The envelope is the answer to `path` and reports success.
bool Accepted(const Envelope& envelope, std::string_view path);

// "ResponseCode" of an answer, whatever its path; empty when there is none.
[[nodiscard]] std::optional<int32_t> ResponseCodeOf(std::string_view text);

// Each resets `out` first and is true when the answer is accepted and worth a report.
[[nodiscard]] bool ParseDeviceInfoAnswer(std::string_view text, UniviewDeviceInfo& out);
[[nodiscard]] bool ParseChannelsAnswer(std::string_view text, UniviewChannelList& out);

enum class StorageLayout {
  kDetailInfos,  // kStoragePath: "LocalHDDList"
  kContainers,   // kOldStoragePath: "LocalHDDs"
};
[[nodiscard]] bool ParseStorageAnswer(std::string_view text, StorageLayout layout, UniviewStorageInfo& out);

// The renewal and unsubscription path of a subscription, and the reference its renewal
// answers must name.
std::string SubscriptionReference(int32_t id);

// The request body of a subscription.
std::string SubscriptionBody(std::string_view localAddress, int32_t listenerPort,
                             int32_t durationSeconds, int32_t type);
std::string RenewalBody(int32_t durationSeconds);

struct SubscriptionAnswer {
  bool accepted = false;
  int32_t id = -1;         // "Data"."ID"; -1 when absent or not an integer
  std::string reference;   // SubscriptionReference(id) when accepted
};

// Recorders name either the request path or that path followed by "/<id>".
[[nodiscard]] SubscriptionAnswer ParseSubscriptionAnswer(std::string_view text);

// Accepted when it names exactly `reference` and has "Data".
[[nodiscard]] bool ParseRenewalAnswer(std::string_view text, std::string_view reference);

}  // namespace lapi
