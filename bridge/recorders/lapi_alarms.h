#pragma once
// Alarms that Uniview-family recorders push to the listener, and the table that turns their
// alarm-type texts into the alarm kinds the link understands. Pure functions over the request
// body: bounded, never throwing.
//
// Pushes come as plain JSON or in the form "Json=<JSON>", the JSON sometimes URL-encoded.
// Camera-style pushes name no "AlarmSrcID" and may carry "TimeStamp" as a decimal string.

#include <cstdint>
#include <string_view>

#include "bridge/recorders/lapi_records.h"

namespace lapi {

// The alarm kind of an alarm-type text (exact, case-sensitive); -1 when unknown.
int32_t MapAlarmType(std::string_view alarmType);

// Fills `info` from a push and, when its alarm type is known, `report` (whose Detail points to
// `info`); true only then. `channelCount` is the recorder's last channel count: a push without
// a source on a one-channel recorder is for channel 0.
[[nodiscard]] bool ParseAlarm(std::string_view body, int32_t channelCount, UniviewAlarmInfo& info,
                              UniviewAlarmReport& report);

}  // namespace lapi
