#pragma once
// The audit's figures as the bench prints them, and its verdict against the target.

#include <cstdio>

#include "bench/alarm_audit/audit_run.h"

namespace audit {

void PrintReport(std::FILE* out, const AuditResult& result, const AuditSettings& settings);

// 0 lost, 0 stuck, every outage recovered within the target, and a bridge that ended only when
// asked, cleanly.
bool MeetsTarget(const AuditResult& result, const AuditSettings& settings);

}  // namespace audit
