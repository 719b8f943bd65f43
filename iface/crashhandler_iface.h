// crashhandler_iface.h - PRIVATE: shared by libplinth.so and the crash handler
// module it loads at run time (crashhandler.so); not installed for hosts.
//
// The module exports CreateInterface; asked for "crashhandler002" it answers
// an ICrashHandler, asked for "IVALIDATE001" an IGlobalsValidator. The slot
// order of both tables and the byte layout of CrashHandlerSettings are fixed:
// the library and the module each access them directly.
#ifndef PLINTH_CRASHHANDLER_IFACE_H
#define PLINTH_CRASHHANDLER_IFACE_H

#include <stddef.h>
#include <stdint.h>

class CValidator;

#define CRASHHANDLER_INTERFACE_VERSION "crashhandler002"
#define GLOBALS_VALIDATOR_INTERFACE_VERSION "IVALIDATE001"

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

class IGlobalsValidator {
 public:
  virtual void Validate(CValidator& validator) = 0;  // slot 0
};

extern "C" {
typedef void* (*CreateInterfaceFn)(const char* pszVersion, int* pReturnCode);
}

#endif  // PLINTH_CRASHHANDLER_IFACE_H
