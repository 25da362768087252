#pragma once
// Prometheus's own checker of the text exposition format (the `prometheus` package's promtool).

#include <optional>
#include <string>

namespace testsupport {

// What `promtool check metrics` finds wrong with the text, or nothing when it passes.
std::optional<std::string> PromtoolCheckMetrics(const std::string& text);

}  // namespace testsupport
