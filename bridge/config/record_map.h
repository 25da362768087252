#pragma once
// The main window's records, keyed by their lower-cased station login id. The map owns the
// records; list rows point at them. Guarded by the window's record lock.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bridge/config/link_record.h"

using RecordMap = std::unordered_map<std::string, std::unique_ptr<tagZELClientData>>;

// Puts loaded records into the map in file order; a later record with the same key replaces
// an earlier one.
void InsertLoadedRecords(RecordMap& map, std::vector<tagZELClientData> records);

// The map's records in its iteration order, for saving.
std::vector<const tagZELClientData*> RecordsOf(const RecordMap& map);
