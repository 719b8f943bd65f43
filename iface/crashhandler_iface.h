// crashhandler_iface.h - PRIVATE: shared by libplinth.so and the crash handler
// module it loads at run time (crashhandler.so); not installed for hosts.
//
// The module exports CreateInterface; asked for "crashhandler002" it answers
// an ICrashHandler, asked for "IVALIDATE001" an IGlobalsValidator. The slot
// order of both tables and the byte layout of CrashHandlerSettings are fixed:
// the library and the module each access them directly.
#ifndef PLINTH_CRASHHANDLER_IFACE_H
#define PLINTH_CRASHHANDLER_IFACE_H

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

class CValidator;

#define CRASHHANDLER_INTERFACE_VERSION "crashhandler002"
#define GLOBALS_VALIDATOR_INTERFACE_VERSION "IVALIDATE001"
// The same object with the slots of ICrashHandler003 after slot 8. The
// library asks for it after "crashhandler002"; a module that answers null
// is driven through the older table alone.
#define CRASHHANDLER_INTERFACE_VERSION_3 "crashhandler003"

struct CrashHandlerSettings {
  uint32_t m_unAppID;      // offset 0: numeric application id; 0 = not set
  uint32_t m_unBuildID;    // offset 4: numeric build id; 0 = not set
  uint64_t m_ulAccountID;  // offset 8: id of the signed-in account; 0 = not set
};
static_assert(offsetof(CrashHandlerSettings, m_unAppID) == 0, "settings layout");
static_assert(offsetof(CrashHandlerSettings, m_unBuildID) == 4, "settings layout");
static_assert(offsetof(CrashHandlerSettings, m_ulAccountID) == 8, "settings layout");
static_assert(sizeof(CrashHandlerSettings) == 16, "settings layout");

// Slot order is the ABI: do not reorder, insert or remove.
class ICrashHandler {
 public:
  virtual uint64_t AcquireHandle() = 0;  // slot 0
  virtual void SetReportInfo(uint64_t hHandle, const char* pszAppName, const char* pszBuildID,
                             const char* pszBuildTime, bool bFullMemory, int nReserved1,
                             int nReserved2) = 0;                                // slot 1
  virtual void ReleaseHandle(uint64_t hHandle) = 0;                              // slot 2
  virtual void WriteDump(uint64_t hHandle, int nReserved1, int nReserved2) = 0;  // slot 3
  virtual void SetComment(const char* pszComment) = 0;                           // slot 4
  virtual void SetAccountId(uint64_t ulAccountID) = 0;                           // slot 5
  virtual void Reserved6() = 0;                                                  // slot 6 (unused)
  virtual void Reserved7() = 0;                                                  // slot 7 (unused)
  virtual CrashHandlerSettings* GetSettings() = 0;                               // slot 8
};

// Calls from the module's crash path back into the host. Every function is
// called in a signal handler and must be async-signal-safe.
struct CrashHandlerHostHooks {
  uint32_t m_cbSize;  // sizeof(CrashHandlerHostHooks) of the host that built it
  // A crash the module caught itself (a fatal signal while a handle is
  // held and the host has not taken the signals over): called first, before
  // the dump is written, so the host can write out its buffers and print its
  // report. May be null.
  void (*m_pfnCrashReport)(int nSignal, const siginfo_t* pInfo, const void* pvContext);
  // Extra streams of every dump: called with nIndex 0, 1, ... until it
  // answers false; each true answer gives the stream type and writes at most
  // cbBuffer bytes into pvBuffer (*pcbWritten). May run in the dump's helper
  // process, on a frozen copy of the host's memory. May be null.
  bool (*m_pfnExtraStream)(uint32_t nIndex, uint32_t* pnType, void* pvBuffer, size_t cbBuffer,
                           size_t* pcbWritten);
};

// "crashhandler003": slots 0 to 8 as above, then:
class ICrashHandler003 : public ICrashHandler {
 public:
  // Copies the hooks (as many bytes as both sides know); null removes them.
  virtual void SetHostHooks(const CrashHandlerHostHooks* pHooks) = 0;  // slot 9
  // From now on the host catches the fatal signals itself and calls
  // WriteCrashDump: the module sets aside its memory and opens the dump
  // directory now, removes the signal handlers it installed, and installs
  // none on later AcquireHandle calls. False when the memory or the
  // directory could not be had (WriteCrashDump will then fail).
  virtual bool TakeOverSignals() = 0;  // slot 10
  // Writes the dump of a crash (async-signal-safe): pvContext is the
  // ucontext_t of the signal. 0 on success, else an errno value; the path
  // written goes to pszPath (cbPath bytes, may be 0). Only after
  // TakeOverSignals.
  virtual int WriteCrashDump(int nSignal, const siginfo_t* pInfo, const void* pvContext, char* pszPath,
                             size_t cbPath) = 0;  // slot 11
  // After each dump written, the oldest dumps in the dump directory are
  // removed until at most nMaxFiles remain and they hold at most cbMaxBytes
  // (0: no limit for that measure). Only files with the module's dump name
  // pattern owned by the process's user are counted or removed; the newest
  // dump is always kept.
  virtual void SetDumpRetention(uint32_t nMaxFiles, uint64_t cbMaxBytes) = 0;  // slot 12
};

class IGlobalsValidator {
 public:
  virtual void Validate(CValidator& validator) = 0;  // slot 0
};

extern "C" {
typedef void* (*CreateInterfaceFn)(const char* pszVersion, int* pReturnCode);
}

#endif  // PLINTH_CRASHHANDLER_IFACE_H
