/*
 * Copies loaded records into the keyed map and lists them for saving; the listed pointers stay the
 * map's and end with its entries.
 */
#include "bridge/config/record_map.h"

void InsertLoadedRecords(RecordMap& map, std::vector<tagZELClientData> records) {
  for (auto& record : records) {
    map[RecordKey(record)] = std::make_unique<tagZELClientData>(record);
  }
}

std::vector<const tagZELClientData*> RecordsOf(const RecordMap& map) {
  std::vector<const tagZELClientData*> records;
  records.reserve(map.size());
  for (const auto& [key, record] : map) records.push_back(record.get());
  return records;
}
