/*
 * Defines the structs whose bytes are copied unchanged into a dump. A reader goes from the header
 * to the directory, from each directory entry to a stream, and from stream records to strings,
 * memory and registers, always by offsets from the start of the file. The file records sit inside
 * the 4-byte packing; the register structs after it use natural alignment, which already gives
 * their layout.
 */
#pragma once
// Records of the public minidump ("MDMP") file format for an x86-64 process, with the names and
// byte layout of the format's documentation: little-endian, packed to 4 bytes. Every size is
// checked below, so a layout slip fails the build rather than a reader.

#include <cstddef>
#include <cstdint>

namespace minidump {

// Stored low byte first, this reads 4D 44 4D 50, the letters in order.
inline constexpr uint32_t kSignature = 0x504D444D;  // "MDMP"
inline constexpr uint32_t kVersion = 0xA793;

// These numbers go into a directory entry's StreamType and tell a reader which record to expect at
// its location.
inline constexpr uint32_t kThreadListStream = 3;
inline constexpr uint32_t kModuleListStream = 4;
inline constexpr uint32_t kMemoryListStream = 5;
inline constexpr uint32_t kExceptionStream = 6;
inline constexpr uint32_t kSystemInfoStream = 7;
inline constexpr uint32_t kMiscInfoStream = 15;

inline constexpr uint16_t kProcessorArchitectureAmd64 = 9;
// Operating-system ids beyond the Windows ones; this one is the id Linux dumps carry.
inline constexpr uint32_t kPlatformIdLinux = 0x8201;

// Each group below already contains this processor bit, so they can be combined freely: control,
// integer and segments give 0x100007, and floating point makes it 0x10000F.
inline constexpr uint32_t kContextAmd64 = 0x00100000;
inline constexpr uint32_t kContextControl = kContextAmd64 | 0x1;
inline constexpr uint32_t kContextInteger = kContextAmd64 | 0x2;
inline constexpr uint32_t kContextSegments = kContextAmd64 | 0x4;
inline constexpr uint32_t kContextFloatingPoint = kContextAmd64 | 0x8;

// Bits for Flags1 of MINIDUMP_MISC_INFO: the first vouches for the process id, the second for the
// three time fields.
inline constexpr uint32_t kMiscProcessId = 0x1;
inline constexpr uint32_t kMiscProcessTimes = 0x2;

// CodeView record carrying an ELF build id: this signature, then the id's bytes.
inline constexpr uint32_t kCvSignatureElfBuildId = 0x4270454C;

#pragma pack(push, 4)

// A size in bytes and an offset from the start of the file; both zero means there is no data.
struct MINIDUMP_LOCATION_DESCRIPTOR {
  uint32_t DataSize;
  uint32_t Rva;
};

// Pairs an address in the crashed process with the place of its bytes in the file.
struct MINIDUMP_MEMORY_DESCRIPTOR {
  uint64_t StartOfMemoryRange;
  MINIDUMP_LOCATION_DESCRIPTOR Memory;
};

struct MINIDUMP_HEADER {
  uint32_t Signature;
  uint32_t Version;
  uint32_t NumberOfStreams;
  uint32_t StreamDirectoryRva;
  uint32_t CheckSum;
  uint32_t TimeDateStamp;
  uint64_t Flags;
};

struct MINIDUMP_DIRECTORY {
  uint32_t StreamType;
  MINIDUMP_LOCATION_DESCRIPTOR Location;
};

// CSDVersionRva leads to a length-prefixed UTF-16 string elsewhere in the file. The processor
// block adds 24 bytes to the 32 before it, giving 56.
struct MINIDUMP_SYSTEM_INFO {
  uint16_t ProcessorArchitecture;
  uint16_t ProcessorLevel;
  uint16_t ProcessorRevision;
  uint8_t NumberOfProcessors;
  uint8_t ProductType;
  uint32_t MajorVersion;
  uint32_t MinorVersion;
  uint32_t BuildNumber;
  uint32_t PlatformId;
  uint32_t CSDVersionRva;
  uint16_t SuiteMask;
  uint16_t Reserved2;
  struct {
    uint32_t VendorId[3];
    uint32_t VersionInformation;
    uint32_t FeatureInformation;
    uint32_t AMDExtendedCpuFeatures;
  } Cpu;
};

// SizeOfInfo lets a reader tell this 24-byte form from the longer ones of the format.
struct MINIDUMP_MISC_INFO {
  uint32_t SizeOfInfo;
  uint32_t Flags1;
  uint32_t ProcessId;
  uint32_t ProcessCreateTime;
  uint32_t ProcessUserTime;
  uint32_t ProcessKernelTime;
};

struct MINIDUMP_EXCEPTION {
  uint32_t ExceptionCode;
  uint32_t ExceptionFlags;
  uint64_t ExceptionRecord;
  uint64_t ExceptionAddress;
  uint32_t NumberParameters;
  // Fills the gap after the 32-bit count so that the parameters start at offset 32.
  uint32_t UnusedAlignment;
  uint64_t ExceptionInformation[15];
};

struct MINIDUMP_EXCEPTION_STREAM {
  uint32_t ThreadId;
  // Keeps the exception record at offset 8, as the format lays it out.
  uint32_t Alignment;
  MINIDUMP_EXCEPTION ExceptionRecord;
  MINIDUMP_LOCATION_DESCRIPTOR ThreadContext;
};

struct MINIDUMP_THREAD {
  uint32_t ThreadId;
  uint32_t SuspendCount;
  uint32_t PriorityClass;
  uint32_t Priority;
  uint64_t Teb;
  MINIDUMP_MEMORY_DESCRIPTOR Stack;
  MINIDUMP_LOCATION_DESCRIPTOR ThreadContext;
};

// Windows version data; the dump writer leaves it zero, but its 52 bytes must stay so that the
// module fields behind it keep their offsets.
struct VS_FIXEDFILEINFO {
  uint32_t dwSignature;
  uint32_t dwStrucVersion;
  uint32_t dwFileVersionMS;
  uint32_t dwFileVersionLS;
  uint32_t dwProductVersionMS;
  uint32_t dwProductVersionLS;
  uint32_t dwFileFlagsMask;
  uint32_t dwFileFlags;
  uint32_t dwFileOS;
  uint32_t dwFileType;
  uint32_t dwFileSubtype;
  uint32_t dwFileDateMS;
  uint32_t dwFileDateLS;
};

// Packing matters here: with natural alignment the reserved fields would move up by 4 and the
// record would grow from 108 to 112 bytes, breaking the step from one module to the next.
struct MINIDUMP_MODULE {
  uint64_t BaseOfImage;
  uint32_t SizeOfImage;
  uint32_t CheckSum;
  uint32_t TimeDateStamp;
  uint32_t ModuleNameRva;
  VS_FIXEDFILEINFO VersionInfo;
  MINIDUMP_LOCATION_DESCRIPTOR CvRecord;
  MINIDUMP_LOCATION_DESCRIPTOR MiscRecord;
  uint64_t Reserved0;
  uint64_t Reserved1;
};

#pragma pack(pop)

struct M128A {
  uint64_t Low;
  uint64_t High;
};

// The FXSAVE image.
struct XMM_SAVE_AREA32 {
  uint16_t ControlWord;
  uint16_t StatusWord;
  uint8_t TagWord;
  uint8_t Reserved1;
  uint16_t ErrorOpcode;
  uint32_t ErrorOffset;
  uint16_t ErrorSelector;
  uint16_t Reserved2;
  uint32_t DataOffset;
  uint16_t DataSelector;
  uint16_t Reserved3;
  // The dump writer also copies this value to the MxCsr field of CONTEXT_AMD64.
  uint32_t MxCsr;
  uint32_t MxCsr_Mask;
  M128A FloatRegisters[8];
  M128A XmmRegisters[16];
  uint8_t Reserved4[96];
};

// ContextFlags tells which register groups are valid. FltSave must match the kernel's saved image
// byte for byte, since it is filled by one memcpy.
struct CONTEXT_AMD64 {
  uint64_t P1Home, P2Home, P3Home, P4Home, P5Home, P6Home;
  uint32_t ContextFlags;
  uint32_t MxCsr;
  uint16_t SegCs, SegDs, SegEs, SegFs, SegGs, SegSs;
  uint32_t EFlags;
  uint64_t Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
  uint64_t Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi;
  uint64_t R8, R9, R10, R11, R12, R13, R14, R15;
  uint64_t Rip;
  XMM_SAVE_AREA32 FltSave;
  M128A VectorRegister[26];
  uint64_t VectorControl;
  uint64_t DebugControl;
  uint64_t LastBranchToRip;
  uint64_t LastBranchFromRip;
  uint64_t LastExceptionToRip;
  uint64_t LastExceptionFromRip;
};

static_assert(sizeof(MINIDUMP_LOCATION_DESCRIPTOR) == 8);
static_assert(sizeof(MINIDUMP_MEMORY_DESCRIPTOR) == 16);
static_assert(sizeof(MINIDUMP_HEADER) == 32);
static_assert(sizeof(MINIDUMP_DIRECTORY) == 12);
static_assert(sizeof(MINIDUMP_SYSTEM_INFO) == 56);
static_assert(sizeof(MINIDUMP_MISC_INFO) == 24);
static_assert(sizeof(MINIDUMP_EXCEPTION) == 152);
static_assert(sizeof(MINIDUMP_EXCEPTION_STREAM) == 168);
static_assert(sizeof(MINIDUMP_THREAD) == 48);
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);
static_assert(sizeof(MINIDUMP_MODULE) == 108);
static_assert(sizeof(XMM_SAVE_AREA32) == 512);
static_assert(sizeof(CONTEXT_AMD64) == 1232);
// Total sizes would not reveal two fields that traded places, so these offsets also pin the
// instruction pointer and the floating-point area.
static_assert(offsetof(CONTEXT_AMD64, Rip) == 0xF8);
static_assert(offsetof(CONTEXT_AMD64, FltSave) == 0x100);

}  // namespace minidump
