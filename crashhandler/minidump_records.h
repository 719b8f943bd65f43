// minidump_records.h - PRIVATE to crashhandler.so: the records of the
// minidump file, declared once.
//
// Every record is 4-byte packed, as the format lays them out (a list's u64
// members are only 4-aligned in the file), and its size and the offsets
// readers depend on are checked at compile time. Records are filled in
// memory and written whole; never take the address of a member (it may be
// misaligned).
#ifndef CRASHHANDLER_MINIDUMP_RECORDS_H
#define CRASHHANDLER_MINIDUMP_RECORDS_H

#include <stddef.h>
#include <stdint.h>

namespace crashhandler {

// File header.
constexpr uint32_t kMdSignature = 0x504D444D;  // "MDMP"
constexpr uint32_t kMdVersion = 0xA793;

// Stream types.
enum EMdStreamType : uint32_t {
  kMdStreamUnused = 0,
  kMdStreamThreadList = 3,
  kMdStreamModuleList = 4,
  kMdStreamMemoryList = 5,
  kMdStreamException = 6,
  kMdStreamSystemInfo = 7,
  kMdStreamMiscInfo = 15,
  kMdStreamThreadNames = 24,
  kMdStreamLinuxProcStatus = 0x47670004,
  kMdStreamLinuxCmdLine = 0x47670006,
  kMdStreamLinuxMaps = 0x47670009,
};

// SystemInfo codes.
constexpr uint16_t kMdArchAmd64 = 9;
constexpr uint32_t kMdPlatformLinux = 0x8201;

// CPU context flags (AMD64 record).
enum EMdContextFlags : uint32_t {
  kMdContextAmd64 = 0x00100000,
  kMdContextControl = kMdContextAmd64 | 0x1,
  kMdContextInteger = kMdContextAmd64 | 0x2,
  kMdContextSegments = kMdContextAmd64 | 0x4,
  kMdContextFloatingPoint = kMdContextAmd64 | 0x8,
};

// MiscInfo flags.
enum EMdMiscFlags : uint32_t {
  kMdMiscProcessId = 0x1,
  kMdMiscProcessTimes = 0x2,
};

// CodeView record signature: the ELF build id follows.
constexpr uint32_t kMdCvSignatureElf = 0x4270454C;  // "LEpB"

#pragma pack(push, 4)

struct MdHeader {
  uint32_t m_signature;
  uint32_t m_version;
  uint32_t m_streamCount;
  uint32_t m_directoryRva;
  uint32_t m_checksum;
  uint32_t m_timeDateStamp;
  uint64_t m_flags;
};
static_assert(sizeof(MdHeader) == 32, "minidump header");

struct MdDirectory {
  uint32_t m_streamType;
  uint32_t m_dataSize;
  uint32_t m_rva;
};
static_assert(sizeof(MdDirectory) == 12, "directory entry");

struct MdLocation {
  uint32_t m_dataSize;
  uint32_t m_rva;
};
static_assert(sizeof(MdLocation) == 8, "location descriptor");

struct MdMemoryDescriptor {
  uint64_t m_start;
  MdLocation m_memory;
};
static_assert(sizeof(MdMemoryDescriptor) == 16, "memory descriptor");

struct MdSystemInfo {
  uint16_t m_processorArchitecture;
  uint16_t m_processorLevel;
  uint16_t m_processorRevision;
  uint8_t m_numberOfProcessors;
  uint8_t m_productType;
  uint32_t m_majorVersion;
  uint32_t m_minorVersion;
  uint32_t m_buildNumber;
  uint32_t m_platformId;
  uint32_t m_csdVersionRva;
  uint16_t m_suiteMask;
  uint16_t m_reserved2;
  uint8_t m_vendorId[12];  // CPU, x86 view
  uint32_t m_versionInformation;
  uint32_t m_featureInformation;
  uint32_t m_amdExtendedCpuFeatures;
};
static_assert(sizeof(MdSystemInfo) == 56, "system info");
static_assert(offsetof(MdSystemInfo, m_platformId) == 0x14, "system info");
static_assert(offsetof(MdSystemInfo, m_vendorId) == 0x20, "system info");

struct MdThread {
  uint32_t m_threadId;
  uint32_t m_suspendCount;
  uint32_t m_priorityClass;
  uint32_t m_priority;
  uint64_t m_teb;
  MdMemoryDescriptor m_stack;
  MdLocation m_context;
};
static_assert(sizeof(MdThread) == 48, "thread entry");
static_assert(offsetof(MdThread, m_stack) == 0x18, "thread entry");
static_assert(offsetof(MdThread, m_context) == 0x28, "thread entry");

struct MdModule {
  uint64_t m_baseOfImage;
  uint32_t m_sizeOfImage;
  uint32_t m_checksum;
  uint32_t m_timeDateStamp;
  uint32_t m_moduleNameRva;
  uint32_t m_versionInfo[13];  // VS_FIXEDFILEINFO, left zero
  MdLocation m_cvRecord;
  MdLocation m_miscRecord;
  uint64_t m_reserved0;
  uint64_t m_reserved1;
};
static_assert(sizeof(MdModule) == 108, "module entry");
static_assert(offsetof(MdModule, m_moduleNameRva) == 0x14, "module entry");
static_assert(offsetof(MdModule, m_cvRecord) == 0x4C, "module entry");

struct MdException {
  uint32_t m_threadId;
  uint32_t m_alignment;
  uint32_t m_exceptionCode;   // the signal number
  uint32_t m_exceptionFlags;  // its si_code
  uint64_t m_exceptionRecord;
  uint64_t m_exceptionAddress;
  uint32_t m_numberParameters;
  uint32_t m_unusedAlignment;
  uint64_t m_exceptionInformation[15];
  MdLocation m_threadContext;
};
static_assert(sizeof(MdException) == 168, "exception stream");
static_assert(offsetof(MdException, m_exceptionCode) == 0x08, "exception stream");
static_assert(offsetof(MdException, m_exceptionAddress) == 0x18, "exception stream");
static_assert(offsetof(MdException, m_threadContext) == 0xA0, "exception stream");

struct MdMiscInfo {
  uint32_t m_sizeOfInfo;
  uint32_t m_flags1;
  uint32_t m_processId;
  uint32_t m_processCreateTime;
  uint32_t m_processUserTime;
  uint32_t m_processKernelTime;
};
static_assert(sizeof(MdMiscInfo) == 24, "misc info");

// AMD64 CPU context. The general registers are in hardware encoding order.
struct MdContextAmd64 {
  uint64_t m_pHome[6];
  uint32_t m_contextFlags;
  uint32_t m_mxCsr;
  uint16_t m_segCs, m_segDs, m_segEs, m_segFs, m_segGs, m_segSs;
  uint32_t m_eflags;
  uint64_t m_dr0, m_dr1, m_dr2, m_dr3, m_dr6, m_dr7;
  uint64_t m_rax, m_rcx, m_rdx, m_rbx, m_rsp, m_rbp, m_rsi, m_rdi;
  uint64_t m_r8, m_r9, m_r10, m_r11, m_r12, m_r13, m_r14, m_r15;
  uint64_t m_rip;
  uint8_t m_fltSave[512];  // the FXSAVE image
  uint8_t m_vectorRegister[26 * 16];
  uint64_t m_vectorControl;
  uint64_t m_debugControl;
  uint64_t m_lastBranchToRip;
  uint64_t m_lastBranchFromRip;
  uint64_t m_lastExceptionToRip;
  uint64_t m_lastExceptionFromRip;
};
static_assert(sizeof(MdContextAmd64) == 1232, "AMD64 context");
static_assert(offsetof(MdContextAmd64, m_contextFlags) == 0x30, "AMD64 context");
static_assert(offsetof(MdContextAmd64, m_segCs) == 0x38, "AMD64 context");
static_assert(offsetof(MdContextAmd64, m_eflags) == 0x44, "AMD64 context");
static_assert(offsetof(MdContextAmd64, m_rax) == 0x78, "AMD64 context");
static_assert(offsetof(MdContextAmd64, m_rip) == 0xF8, "AMD64 context");
static_assert(offsetof(MdContextAmd64, m_fltSave) == 0x100, "AMD64 context");
static_assert(offsetof(MdContextAmd64, m_vectorControl) == 0x4A0, "AMD64 context");

#pragma pack(pop)

// Offset of MXCSR inside the FXSAVE image.
constexpr size_t kFxsaveMxCsrOffset = 24;

}  // namespace crashhandler

#endif  // CRASHHANDLER_MINIDUMP_RECORDS_H
