#pragma once
// The bridge's load of ZELBridge.dat at start-up. What cannot be used is kept and said, never
// lost at the next save:
//   - a file that cannot be read at all (damaged header, no permission, far too large) is moved
//     aside as "ZELBridge.dat.unreadable-YYYYMMDD-HHMMSS"; the bridge starts with no links and
//     its next save writes a new file;
//   - a file cut mid-record loads its whole records, and a copy of the original is kept under
//     the same kind of name;
//   - protected passwords this machine cannot open are traced once; they stay sealed in the
//     file (link_store.h) and their links show that they need their password again.
// Each of these is one trace line naming the file, the reason and the copy.
//
// Runs on the window thread; holds the data folder's lock while it moves or copies.

#include <filesystem>
#include <string>

#include "bridge/config/link_store.h"
#include "platform/time.h"

// The name of the kept copy: "<file>.unreadable-YYYYMMDD-HHMMSS" (local time).
std::filesystem::path UnreadableCopyName(const std::filesystem::path& file, const platform::SYSTEMTIME& at);

LinkStoreReading LoadLinkStoreForUse(const std::filesystem::path& file);
