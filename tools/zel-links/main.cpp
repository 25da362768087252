// zel-links: writes and lists the bridge's link file (ZELBridge.dat) as the window would, for
// tests, the demo and people setting up a machine.
//
//   zel-links add FILE LOGIN DEVICE_HOST DEVICE_PORT DEVICE_USER MODEL [options]
//        options: --station HOST:PORT (default 127.0.0.1:5610), --enabled
//        standard input: the station password on the first line, the recorder's on the second
//        (never on the command line, where every user could read them)
//   zel-links list FILE          one link a line: login, enabled, station, device, model

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/config/link_store.h"
#include "bridge/config/record_map.h"

namespace {

int Usage() {
  std::fputs(
      "usage: zel-links add FILE LOGIN DEVICE_HOST DEVICE_PORT DEVICE_USER MODEL [--station HOST:PORT] [--enabled]\n"
      "         (passwords on standard input: station, then recorder, one a line)\n"
      "       zel-links list FILE\n",
      stderr);
  return 2;
}

bool ParsePort(std::string_view text, uint16_t& port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

int List(const std::filesystem::path& file) {
  std::vector<tagZELClientData> records;
  if (!LoadLinkStore(file, records)) {
    std::fprintf(stderr, "zel-links: no link file at %s\n", file.c_str());
    return 1;
  }
  for (const auto& r : records) {
    std::printf("%s enabled=%d station=%s:%u device=%s:%u user=%s model=%d\n",
                FieldText(r.szStationLoginId).c_str(), r.wEnabled, FieldText(r.szStationAddress).c_str(),
                r.wStationPort, FieldText(r.szDeviceAddress).c_str(), r.wDevicePort,
                FieldText(r.szDeviceLoginId).c_str(), r.nModel);
  }
  return 0;
}

int Add(int argc, char** argv) {
  if (argc < 8) return Usage();
  const std::filesystem::path file = argv[2];
  tagZELClientData record = NewLinkRecord();
  SetFieldText(record.szStationLoginId, argv[3]);
  SetFieldText(record.szDeviceAddress, argv[4]);
  if (!ParsePort(argv[5], record.wDevicePort)) return Usage();
  SetFieldText(record.szDeviceLoginId, argv[6]);
  record.nModel = std::atoi(argv[7]);
  for (int i = 8; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--enabled") {
      record.wEnabled = 1;
    } else if (option == "--station" && i + 1 < argc) {
      const std::string_view station = argv[++i];
      const auto colon = station.rfind(':');
      if (colon == std::string_view::npos || !ParsePort(station.substr(colon + 1), record.wStationPort)) {
        return Usage();
      }
      SetFieldText(record.szStationAddress, station.substr(0, colon));
    } else {
      return Usage();
    }
  }
  std::string stationPassword, devicePassword;
  if (!std::getline(std::cin, stationPassword) || !std::getline(std::cin, devicePassword)) {
    std::fputs("zel-links: two passwords expected on standard input\n", stderr);
    return 2;
  }
  SetFieldText(record.szStationPassword, stationPassword);
  SetFieldText(record.szDevicePassword, devicePassword);

  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  std::vector<tagZELClientData> loaded;
  // A missing file is a new one; one that cannot be read is refused by the save below.
  if (!LoadLinkStore(file, loaded)) loaded.clear();
  RecordMap records;
  InsertLoadedRecords(records, std::move(loaded));
  records[RecordKey(record)] = std::make_unique<tagZELClientData>(record);
  const LinkStoreSaveResult saved = SaveLinkStore(file, RecordsOf(records));
  if (!saved.ok) {
    std::fprintf(stderr, "zel-links: %s\n", saved.error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "list") return argc == 3 ? List(argv[2]) : Usage();
  if (argc >= 2 && std::string_view(argv[1]) == "add") return Add(argc, argv);
  return Usage();
}
