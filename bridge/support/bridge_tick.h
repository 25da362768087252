#pragma once
// The bridge's seconds tick: a process-wide counter that the main window's 1-second timer
// advances. Links measure long periods (the hourly disk summary) on it, which lets tests drive
// those periods without waiting.

#include <cstdint>

void GetBridgeTick(int32_t& tick);
int32_t BridgeTicksSince(int32_t earlier);

// One step of the counter; returns the new value. Called by the 1-second timer (and tests).
int32_t AdvanceBridgeTick();
