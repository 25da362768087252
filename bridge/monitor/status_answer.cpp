/*
 * Builds and splits the status answer: one line of JSON with the exit code and the missing names,
 * then the document. StatusAnswer and SplitStatusAnswer must agree on this layout.
 */
#include "bridge/monitor/status_answer.h"

#include <json/value.h>

#include "bridge/health/status_report.h"
#include "bridge/monitor/control_json.h"

namespace monitor {
namespace {

constexpr std::size_t kMaxHeadBytes = 64 * 1024;

}  // namespace

std::string StatusAnswer(const health::StatusDocument& document, StatusForm form) {
  Json::Value head(Json::objectValue);
  head["exit"] = health::StatusExitCode(document.health);
  Json::Value& missing = head["missing"] = Json::Value(Json::arrayValue);
  for (const std::string& name : document.missing) missing.append(name);
  std::string answer = ControlJsonText(head);
  // The reader splits at the first newline, so the head must not contain one itself.
  answer += '\n';
  answer += form == StatusForm::kTable ? health::StatusTable(document.health, document.summary)
                                       : health::HealthJson(document);
  return answer;
}

std::optional<SplitAnswer> SplitStatusAnswer(std::string_view answer) {
  const std::size_t end = answer.find('\n');
  if (end == std::string_view::npos || end > kMaxHeadBytes) return std::nullopt;
  Json::Value head;
  if (!ReadControlJson(answer.substr(0, end), head)) return std::nullopt;
  // The object check comes first because operator[] needs an object; an absent member then reads
  // as null and fails its type check.
  if (!head.isObject() || !head["exit"].isInt() || !head["missing"].isArray()) return std::nullopt;
  SplitAnswer split;
  split.head.exitCode = head["exit"].asInt();
  if (split.head.exitCode < health::kStatusAllHealthy || split.head.exitCode > health::kStatusUnknown) {
    return std::nullopt;
  }
  for (const Json::Value& name : head["missing"]) {
    if (!name.isString()) return std::nullopt;
    split.head.missing.push_back(name.asString());
  }
  // The body is a view into `answer`, so the caller's text must outlive the result.
  split.body = answer.substr(end + 1);
  return split;
}

}  // namespace monitor
