#pragma once
// The bridge's answer to a status request. Its first line is for the command itself: the exit
// status the links give and the asked-for names that name no link. The rest is the document in
// the form asked for (the JSON document, or the table people read), made by the bridge, so that
// the command prints it as it stands instead of reading a megabyte of JSON at 1000 links.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/health/health_json.h"

namespace monitor {

enum class StatusForm { kJson, kTable };

std::string StatusAnswer(const health::StatusDocument& document, StatusForm form);

struct StatusAnswerHead {
  int exitCode = 0;
  std::vector<std::string> missing;
};

struct SplitAnswer {
  StatusAnswerHead head;
  std::string_view body;
};

// The head and the body of an answer; nullopt when the text is not a status answer (bounded:
// the head is one short line of JSON).
[[nodiscard]] std::optional<SplitAnswer> SplitStatusAnswer(std::string_view answer);

}  // namespace monitor
