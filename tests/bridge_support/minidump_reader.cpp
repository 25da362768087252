/*
 * Decodes a minidump held in memory into a Minidump, refusing it at the first inconsistency.
 * ReadMinidump moves the bytes into the result, checks the header, then walks the stream directory
 * and hands known stream types to the Read functions, which fill the same Minidump. They read
 * through one Cursor, whose checked reads give 0 past the end and record the failure in the
 * caller's error string. Since that string is also the failure flag, parsing can run on for a
 * while after an error, but ReadMinidump then returns nothing, so half-filled records never reach
 * the caller.
 */
#include "tests/bridge_support/minidump_reader.h"

#include <set>

namespace crashtest {
namespace {

// Holds references only: the byte vector and the error string must outlive it, and the bytes must
// not be resized or moved away while it is in use.
class Cursor {
 public:
  Cursor(const std::vector<uint8_t>& bytes, std::string& error) : m_bytes(bytes), m_error(error) {}

  // Subtracts instead of adding offset and size, so huge values cannot wrap around. In a 100-byte
  // file, offset 96 with size 8 fails because 8 > 4, while offset 100 with size 0 passes.
  bool Has(uint64_t offset, uint64_t size) const { return offset <= m_bytes.size() && size <= m_bytes.size() - offset; }

  uint64_t Read(uint64_t offset, int width) {
    if (!Has(offset, static_cast<uint64_t>(width))) {
      Fail("read past the end of the file");
      return 0;
    }
    uint64_t value = 0;
    // Little-endian: starts at the highest byte and shifts it up. Bytes 34 12 give 0x12 first,
    // then 0x1234.
    for (int i = width - 1; i >= 0; --i) value = value << 8 | m_bytes[offset + static_cast<uint64_t>(i)];
    return value;
  }
  uint16_t U16(uint64_t offset) { return static_cast<uint16_t>(Read(offset, 2)); }
  uint32_t U32(uint64_t offset) { return static_cast<uint32_t>(Read(offset, 4)); }
  uint64_t U64(uint64_t offset) { return Read(offset, 8); }

  DumpLocation Location(uint64_t offset) {
    // The size comes first in the file, then the rva; braces evaluate the two reads in that order.
    DumpLocation location{U32(offset), U32(offset + 4)};
    if (!Has(location.rva, location.size)) Fail("location outside the file");
    return location;
  }

  // MINIDUMP_STRING: byte length, UTF-16 units, a terminating NUL.
  std::string String(uint32_t rva) {
    const uint32_t length = U32(rva);
    // The length counts bytes without the terminator, hence the extra 2. It must be even, as each
    // unit takes two bytes.
    if (length % 2 != 0 || !Has(uint64_t{rva} + 4, uint64_t{length} + 2)) {
      Fail("bad string");
      return {};
    }
    if (U16(uint64_t{rva} + 4 + length) != 0) Fail("string without terminator");
    std::u16string units;
    for (uint32_t i = 0; i < length; i += 2) units.push_back(static_cast<char16_t>(U16(uint64_t{rva} + 4 + i)));
    std::string text;
    for (size_t i = 0; i < units.size(); ++i) {
      char32_t code = units[i];
      // Joins a surrogate pair and consumes its second unit. D83D DE00 gives 0x10000 + (0x3D <<
      // 10) + 0x200 = 0x1F600, which the last branch below writes as F0 9F 98 80.
      if (code >= 0xD800 && code < 0xDC00 && i + 1 < units.size()) code = 0x10000 + ((code - 0xD800) << 10) + (units[++i] - 0xDC00);
      if (code < 0x80) {
        text += static_cast<char>(code);
      } else if (code < 0x800) {
        text += static_cast<char>(0xC0 | code >> 6);
        text += static_cast<char>(0x80 | (code & 0x3F));
      } else if (code < 0x10000) {
        text += static_cast<char>(0xE0 | code >> 12);
        text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
      } else {
        text += static_cast<char>(0xF0 | code >> 18);
        text += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
      }
    }
    return text;
  }

  DumpMemory Memory(uint64_t offset) { return {U64(offset), Location(offset + 8)}; }

  void Fail(const std::string& why) {
    // Keeps the first reason, since later failures are often just its consequences.
    if (m_error.empty()) m_error = why;
  }
  bool Failed() const { return !m_error.empty(); }

 private:
  const std::vector<uint8_t>& m_bytes;
  std::string& m_error;
};

// Offsets within the records, from the format's documentation.
constexpr uint32_t kContextSize = 1232;
constexpr uint32_t kContextFlags = 0x30;
constexpr uint32_t kContextRsp = 0x98;
constexpr uint32_t kContextRip = 0xF8;
constexpr uint32_t kModuleSize = 108;
// The last field read from a thread record is the 8-byte context location at offset 40, which ends
// exactly at 48.
constexpr uint32_t kThreadSize = 48;

void ReadSystem(Cursor& in, const DumpLocation& at, Minidump& dump) {
  if (at.size < 56) return in.Fail("short system info");
  dump.system.architecture = in.U16(at.rva);
  dump.system.processors = static_cast<uint8_t>(in.Read(at.rva + 6, 1));
  dump.system.majorVersion = in.U32(at.rva + 8);
  dump.system.platformId = in.U32(at.rva + 20);
  dump.system.description = in.String(in.U32(at.rva + 24));
}

void ReadMisc(Cursor& in, const DumpLocation& at, Minidump& dump) {
  // The record repeats its own size in its first field, and the two must agree.
  if (at.size < 24 || in.U32(at.rva) != at.size) return in.Fail("bad misc info");
  // Bit 0 of the flags says whether the process id field is valid.
  if ((in.U32(at.rva + 4) & 1) == 0) return in.Fail("misc info without process id");
  dump.processId = in.U32(at.rva + 8);
  dump.processCreateTime = in.U32(at.rva + 12);
}

DumpContext ReadContext(Cursor& in, const DumpLocation& at) {
  // Demands the exact size, so the fixed offsets of the flags, rip and rsp always lie inside the
  // record.
  if (at.size != kContextSize) {
    in.Fail("context of the wrong size");
    return {};
  }
  return {in.U32(at.rva + kContextFlags), in.U64(at.rva + kContextRip), in.U64(at.rva + kContextRsp)};
}

void ReadException(Cursor& in, const DumpLocation& at, Minidump& dump) {
  if (at.size != 168) return in.Fail("exception stream of the wrong size");
  DumpException& e = dump.exception;
  e.threadId = in.U32(at.rva);
  e.code = in.U32(at.rva + 8);
  e.flags = in.U32(at.rva + 12);
  if (in.U64(at.rva + 16) != 0) in.Fail("chained exception record");
  e.address = in.U64(at.rva + 24);
  e.parameterCount = in.U32(at.rva + 32);
  // The parameter slots start at offset 40, and 15 of 8 bytes end at 160, where the context
  // location begins. Only the first two are kept, and they are read whatever the count says.
  if (e.parameterCount > 15) return in.Fail("too many exception parameters");
  e.parameters[0] = in.U64(at.rva + 40);
  e.parameters[1] = in.U64(at.rva + 48);
  e.context = in.Location(at.rva + 160);
  dump.exceptionContext = ReadContext(in, e.context);
}

void ReadThreads(Cursor& in, const DumpLocation& at, Minidump& dump) {
  const uint32_t count = in.U32(at.rva);
  // Multiplies in 64 bits so that a large count cannot wrap to a small size that matches. Two
  // threads need 4 + 2 * 48 = 100 bytes.
  if (at.size != 4 + uint64_t{count} * kThreadSize) return in.Fail("thread list of the wrong size");
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t rva = at.rva + 4 + i * kThreadSize;
    dump.threads.push_back({in.U32(rva), in.Memory(rva + 24), in.Location(rva + 40)});
  }
}

void ReadModules(Cursor& in, const DumpLocation& at, Minidump& dump) {
  const uint32_t count = in.U32(at.rva);
  if (at.size != 4 + uint64_t{count} * kModuleSize) return in.Fail("module list of the wrong size");
  for (uint32_t i = 0; i < count && !in.Failed(); ++i) {
    const uint32_t rva = at.rva + 4 + i * kModuleSize;
    DumpModule module;
    module.base = in.U64(rva);
    module.size = in.U32(rva + 8);
    module.timeStamp = in.U32(rva + 16);
    module.name = in.String(in.U32(rva + 20));
    const DumpLocation cv = in.Location(rva + 76);
    // Copies out of dump.bytes, which ReadMinidump must have filled before any stream is read.
    module.codeView = dump.Read(cv);
    dump.modules.push_back(std::move(module));
  }
}

void ReadMemory(Cursor& in, const DumpLocation& at, Minidump& dump) {
  const uint32_t count = in.U32(at.rva);
  if (at.size != 4 + uint64_t{count} * 16) return in.Fail("memory list of the wrong size");
  for (uint32_t i = 0; i < count; ++i) dump.memory.push_back(in.Memory(at.rva + 4 + i * 16));
}

}  // namespace

const DumpModule* Minidump::ModuleAt(uint64_t address) const {
  for (const DumpModule& module : modules) {
    // The end is exclusive, and subtracting the base avoids overflow near the top of the address
    // space. With base 0x1000 and size 0x200, 0x11FF matches and 0x1200 does not. The pointer
    // returned points into modules and is good only until that vector changes.
    if (address >= module.base && address - module.base < module.size) return &module;
  }
  return nullptr;
}

std::vector<uint8_t> Minidump::Read(DumpLocation location) const {
  // Checks the range again because callers may pass a location of their own; one outside the file
  // gives an empty vector.
  if (location.rva > bytes.size() || location.size > bytes.size() - location.rva) return {};
  return {bytes.begin() + location.rva, bytes.begin() + location.rva + location.size};
}

std::optional<Minidump> ReadMinidump(std::vector<uint8_t> bytes, std::string& error) {
  Minidump dump;
  dump.bytes = std::move(bytes);
  // The error string must be empty on entry, because text already in it counts as a failure.
  Cursor in(dump.bytes, error);
  if (in.U32(0) != 0x504D444D) in.Fail("no MDMP signature");
  dump.version = in.U32(4);
  const uint32_t count = in.U32(8);
  const uint32_t directory = in.U32(12);
  dump.timeStamp = in.U32(20);
  // A directory entry takes 12 bytes: the type, then the size and rva of its location.
  if (!in.Has(directory, uint64_t{count} * 12)) in.Fail("directory outside the file");
  if (in.Failed()) return std::nullopt;

  std::set<uint32_t> seen;
  for (uint32_t i = 0; i < count && !in.Failed(); ++i) {
    DumpStream stream{in.U32(directory + i * 12), in.Location(directory + i * 12 + 4)};
    // Each stream type may occur once, since a second one would overwrite or extend what the first
    // filled in.
    if (!seen.insert(stream.type).second) in.Fail("stream type twice");
    dump.streams.push_back(stream);
    switch (stream.type) {
      case 3: ReadThreads(in, stream.location, dump); break;
      case 4: ReadModules(in, stream.location, dump); break;
      case 5: ReadMemory(in, stream.location, dump); break;
      case 6: ReadException(in, stream.location, dump); break;
      case 7: ReadSystem(in, stream.location, dump); break;
      case 15: ReadMisc(in, stream.location, dump); break;
      // Other types stay listed in streams with their location checked, but their content is not
      // decoded.
      default: break;
    }
  }
  if (in.Failed()) return std::nullopt;
  return dump;
}

}  // namespace crashtest
