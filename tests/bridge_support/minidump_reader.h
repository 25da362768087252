#pragma once
// A reader of minidump files for the tests, written from the public format's documentation
// (field offsets spelled out, not taken from the writer's records), so that a layout mistake
// in the writer shows up here. Every offset and size is checked against the file.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace crashtest {

struct DumpLocation {
  uint32_t size = 0;
  uint32_t rva = 0;
};

struct DumpStream {
  uint32_t type = 0;
  DumpLocation location;
};

struct DumpContext {
  uint32_t flags = 0;
  uint64_t rip = 0;
  uint64_t rsp = 0;
};

struct DumpMemory {
  uint64_t start = 0;
  DumpLocation location;
};

struct DumpThread {
  uint32_t id = 0;
  DumpMemory stack;
  DumpLocation context;
};

struct DumpException {
  uint32_t threadId = 0;
  uint32_t code = 0;
  uint32_t flags = 0;
  uint64_t address = 0;
  uint32_t parameterCount = 0;
  uint64_t parameters[2] = {0, 0};
  DumpLocation context;
};

struct DumpModule {
  uint64_t base = 0;
  uint32_t size = 0;
  uint32_t timeStamp = 0;
  std::string name;  // UTF-8
  std::vector<uint8_t> codeView;
};

struct DumpSystem {
  uint16_t architecture = 0;
  uint8_t processors = 0;
  uint32_t platformId = 0;
  uint32_t majorVersion = 0;
  std::string description;
};

struct Minidump {
  uint32_t version = 0;
  uint32_t timeStamp = 0;
  std::vector<DumpStream> streams;
  DumpSystem system;
  uint32_t processId = 0;
  uint32_t processCreateTime = 0;
  DumpException exception;
  DumpContext exceptionContext;
  std::vector<DumpThread> threads;
  std::vector<DumpModule> modules;
  std::vector<DumpMemory> memory;
  std::vector<uint8_t> bytes;  // the whole file

  const DumpModule* ModuleAt(uint64_t address) const;
  // The bytes a location points to.
  std::vector<uint8_t> Read(DumpLocation location) const;
};

// The dump in `bytes`, or nothing with the reason in `error`.
std::optional<Minidump> ReadMinidump(std::vector<uint8_t> bytes, std::string& error);

}  // namespace crashtest
