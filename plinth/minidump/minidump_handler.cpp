// minidump_handler.cpp - binding the crash handler module, the identifiers
// every minidump carries, and the two call sequences that drive the module
// (writing one dump; arming it around a wrapped function).
//
// The module is crashhandler.so in the directory of the file that holds this
// library (found with dladdr). It is looked for nowhere else: not in the
// current directory and not along the loader's search path. Binding happens
// once per process, on first use; a failure (no file, no CreateInterface, the
// factory refusing "crashhandler002") is silent and final, and every
// operation then degrades to doing nothing.
//
// Binding takes no lock: the attempted flag is set before the attempt, and a
// thread that arrives meanwhile works with what has been published so far
// (usually nothing). The identifier texts are derived under a small spin
// lock of their own, so that racing first users derive them once.
#include <ctype.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "minidump/minidump_private.h"
#include "plinth/dbg.h"
#include "plinth/minidump.h"
#include "plinth/platform.h"
#include "plinth/threadtools.h"
#include "platform/platform_internal.h"
#include "base/base.h"

namespace {

const size_t kScratchPathSize = 16384;
const size_t kExecutablePathSize = 512;
const size_t kFirstArgCopySize = 4096;

// ---------------------------------------------------------------------------
// Binding state: cleared at load, published with release stores.
// ---------------------------------------------------------------------------
bool s_bBindAttempted;
char s_szModulePath[CRASHHANDLER_MODULE_PATH_SIZE];
void* s_hModule;
CreateInterfaceFn s_pfnFactory;
ICrashHandler* s_pCrashHandler;
ICrashHandler003* s_pCrashHandler3;  // the same object's newer table, when the module has it
CrashHandlerSettings* s_pSettings;

// Identifier texts, empty until first needed.
char s_szAppName[MINIDUMP_ID_TEXT_SIZE];
char s_szBuildID[MINIDUMP_ID_TEXT_SIZE];
char s_szBuildTime[MINIDUMP_BUILD_TIME_TEXT_SIZE];
int32 s_nTextLock;  // 0 free, 1 held

template <class T>
inline T Load(T& r) {
  return __atomic_load_n(&r, __ATOMIC_ACQUIRE);
}
template <class T>
inline void Publish(T& r, T v) {
  __atomic_store_n(&r, v, __ATOMIC_RELEASE);
}

class CTextLock {
 public:
  CTextLock() {
    while (__atomic_exchange_n(&s_nTextLock, 1, __ATOMIC_ACQUIRE) != 0) {
      QuarlThreadTools::detail::Pause();
      ThreadSleep(0);
    }
  }
  ~CTextLock() { __atomic_store_n(&s_nTextLock, 0, __ATOMIC_RELEASE); }
  CTextLock(const CTextLock&) = delete;
  CTextLock& operator=(const CTextLock&) = delete;
};

void CopyCut(char* pszOut, size_t cbOut, const char* pszIn) {
  if (cbOut == 0) return;
  size_t cch = strnlen(pszIn, cbOut - 1);
  memcpy(pszOut, pszIn, cch);
  pszOut[cch] = '\0';
}

const char* LastComponent(const char* pszPath) {
  const char* pszSlash = strrchr(pszPath, '/');
  return pszSlash ? pszSlash + 1 : pszPath;
}

// The derivations below run with the text lock held.
void EnsureBuildTimeText() {
  if (!s_szBuildTime[0]) MiniDump_FormatBuildTime(__DATE__, __TIME__, s_szBuildTime, sizeof(s_szBuildTime));
}

void EnsureBuildIDText() {
  if (s_szBuildID[0]) return;
  CrashHandlerSettings* pSettings = Load(s_pSettings);
  if (pSettings && pSettings->m_unBuildID != 0)
    snprintf(s_szBuildID, sizeof(s_szBuildID), "%u", pSettings->m_unBuildID);
  else
    CopyCut(s_szBuildID, sizeof(s_szBuildID), "1.0");
}

void EnsureAppNameText() {
  if (s_szAppName[0]) return;
  CrashHandlerSettings* pSettings = Load(s_pSettings);
  if (pSettings && pSettings->m_unAppID != 0) {
    snprintf(s_szAppName, sizeof(s_szAppName), "%u", pSettings->m_unAppID);
    return;
  }
  char szExe[kExecutablePathSize];
  bool bHaveExe = Plat_GetExecutablePath(szExe, sizeof(szExe));
  MiniDump_AppNameFromExecutablePath(bHaveExe ? szExe : nullptr, s_szAppName, sizeof(s_szAppName));
}

void UnbindCrashHandler() {
  if (!Load(s_bBindAttempted)) return;
  Publish(s_bBindAttempted, false);
  Publish(s_pCrashHandler, static_cast<ICrashHandler*>(nullptr));
  Publish(s_pCrashHandler3, static_cast<ICrashHandler003*>(nullptr));
  Publish(s_pSettings, static_cast<CrashHandlerSettings*>(nullptr));
  Publish(s_pfnFactory, static_cast<CreateInterfaceFn>(nullptr));
  void* hModule = __atomic_exchange_n(&s_hModule, nullptr, __ATOMIC_ACQ_REL);
  if (hModule) dlclose(hModule);
}

// Any function of this library serves as the address dladdr is asked about.
void AddressInsideLibrary() {}

}  // namespace

// ---------------------------------------------------------------------------
// Start-up hook: the binding and the texts start cleared; the module is
// unloaded at process exit.
// ---------------------------------------------------------------------------
void PlinthInit_CrashHandlerGlobals() {
  s_bBindAttempted = false;
  s_szModulePath[0] = '\0';
  s_hModule = nullptr;
  s_pfnFactory = nullptr;
  s_pCrashHandler = nullptr;
  s_pCrashHandler3 = nullptr;
  s_pSettings = nullptr;
  s_szAppName[0] = '\0';
  s_szBuildID[0] = '\0';
  s_szBuildTime[0] = '\0';
  PlinthAtExit(UnbindCrashHandler);
}

// ---------------------------------------------------------------------------
// Pure helpers.
// ---------------------------------------------------------------------------
bool CrashHandler_PathBesideLibrary(const char* pszLibraryPath, char* pszOut, size_t cbOut) {
  if (!pszOut || cbOut == 0) return false;
  pszOut[0] = '\0';
  if (!pszLibraryPath) return false;

  // The first character is never taken as the separator, so a library at
  // the root ("/libplinth.so") names no directory either. Without one the
  // module would be left to a search that may reach the current directory;
  // it is not loaded at all instead.
  size_t cchPath = strlen(pszLibraryPath);
  size_t iSlash = 0;
  for (size_t i = cchPath; i-- > 1;) {
    if (pszLibraryPath[i] == '/') {
      iSlash = i;
      break;
    }
  }
  if (iSlash == 0) return false;

  const size_t cchModule = sizeof(CRASHHANDLER_MODULE_NAME) - 1;
  if (iSlash + 1 + cchModule + 1 > cbOut) return false;  // a cut path would name another file
  memcpy(pszOut, pszLibraryPath, iSlash + 1);
  memcpy(pszOut + iSlash + 1, CRASHHANDLER_MODULE_NAME, cchModule + 1);
  for (char* pch = pszOut; *pch; ++pch)
    if (*pch == '\\') *pch = '/';
  return true;
}

void MiniDump_FormatBuildTime(const char* pszDate, const char* pszTime, char* pszOut, size_t cbOut) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (!pszOut || cbOut == 0) return;
  int nMonth = 13;
  int nDay = 0, nYear = 0, nHour = 0, nMinute = 0, nSecond = 0;
  if (pszDate) {
    for (int i = 0; i < 12; ++i) {
      if (strncasecmp(pszDate, kMonths[i], 3) == 0) {
        nMonth = i + 1;
        break;
      }
    }
    size_t cchDate = strlen(pszDate);
    if (cchDate > 4) nDay = atoi(pszDate + 4);
    if (cchDate > 7) nYear = atoi(pszDate + 7);
  }
  if (pszTime && sscanf(pszTime, "%02d:%02d:%02d", &nHour, &nMinute, &nSecond) != 3) {
    // Whatever was read stays; the rest reads as 0.
  }
  snprintf(pszOut, cbOut, "%04d%02d%02d%02d%02d%02d", nYear, nMonth, nDay, nHour, nMinute, nSecond);
}

void MiniDump_AppNameFromExecutablePath(const char* pszPath, char* pszOut, size_t cbOut) {
  if (!pszOut || cbOut == 0) return;
  pszOut[0] = '\0';
  if (pszPath) {
    const char* pszName = LastComponent(pszPath);
    size_t cch = strcspn(pszName, ".");
    if (cch > cbOut - 1) cch = cbOut - 1;
    for (size_t i = 0; i < cch; ++i)
      pszOut[i] = static_cast<char>(tolower(static_cast<unsigned char>(pszName[i])));
    pszOut[cch] = '\0';
  }
  if (!pszOut[0]) CopyCut(pszOut, cbOut, "Quarl");
}

void MiniDump_AppNameFromFirstArg(const char* pszArg, char* pszOut, size_t cbOut) {
  if (!pszOut || cbOut == 0) return;
  char szArg[kFirstArgCopySize];
  CopyCut(szArg, sizeof(szArg), pszArg ? pszArg : "");
  for (char* pch = szArg; *pch; ++pch)
    if (*pch == '\\') *pch = '/';
  CopyCut(pszOut, cbOut, LastComponent(szArg));
}

// ---------------------------------------------------------------------------
// Binding.
// ---------------------------------------------------------------------------
void BindCrashHandler() {
  if (Load(s_bBindAttempted) || __atomic_exchange_n(&s_bBindAttempted, true, __ATOMIC_ACQ_REL)) return;

  Dl_info info = {};
  if (!dladdr(reinterpret_cast<void*>(&AddressInsideLibrary), &info) || !info.dli_fname) return;

  char* pszScratch = static_cast<char*>(malloc(kScratchPathSize));
  if (!pszScratch) return;
  CopyCut(pszScratch, kScratchPathSize, info.dli_fname);
  char szPath[CRASHHANDLER_MODULE_PATH_SIZE];
  bool bHavePath = CrashHandler_PathBesideLibrary(pszScratch, szPath, sizeof(szPath));
  free(pszScratch);
  if (!bHavePath) return;
  memcpy(s_szModulePath, szPath, sizeof(szPath));

  void* hModule = PathMatchDlopen(s_szModulePath, RTLD_NOW);
  Publish(s_hModule, hModule);
  if (!hModule) return;

  CreateInterfaceFn pfnFactory = reinterpret_cast<CreateInterfaceFn>(dlsym(hModule, "CreateInterface"));
  Publish(s_pfnFactory, pfnFactory);
  if (!pfnFactory) return;

  ICrashHandler* pHandler = static_cast<ICrashHandler*>(pfnFactory(CRASHHANDLER_INTERFACE_VERSION, nullptr));
  if (!pHandler) return;
  // The settings go out first, so that whoever sees the handler sees them.
  Publish(s_pSettings, pHandler->GetSettings());
  // The newer table is optional: an older module answers null and is driven
  // through the first one alone.
  ICrashHandler003* pHandler3 =
      static_cast<ICrashHandler003*>(pfnFactory(CRASHHANDLER_INTERFACE_VERSION_3, nullptr));
  if (pHandler3) CrashCapture_ConnectModule(pHandler3);
  Publish(s_pCrashHandler3, pHandler3);
  Publish(s_pCrashHandler, pHandler);
}

ICrashHandler* CrashHandler_Get() { return Load(s_pCrashHandler); }
ICrashHandler003* CrashHandler_Get3() { return Load(s_pCrashHandler3); }
CreateInterfaceFn CrashHandler_Factory() { return Load(s_pfnFactory); }
CrashHandlerSettings* CrashHandler_Settings() { return Load(s_pSettings); }
const char* CrashHandler_ModulePath() { return s_szModulePath; }

// ---------------------------------------------------------------------------
// Identifier texts.
// ---------------------------------------------------------------------------
void MiniDump_EnsureIdentifierTexts() {
  CTextLock lock;
  EnsureBuildTimeText();
  EnsureBuildIDText();
  EnsureAppNameText();
}

void MiniDump_SetAppNameFromFirstArg(const char* pszArg0) {
  if (!pszArg0) return;
  CTextLock lock;
  MiniDump_AppNameFromFirstArg(pszArg0, s_szAppName, sizeof(s_szAppName));
}

const char* MiniDump_AppNameText() {
  MiniDump_EnsureIdentifierTexts();
  return s_szAppName;
}
const char* MiniDump_BuildIDText() {
  MiniDump_EnsureIdentifierTexts();
  return s_szBuildID;
}
const char* MiniDump_BuildTimeText() {
  MiniDump_EnsureIdentifierTexts();
  return s_szBuildTime;
}

// ---------------------------------------------------------------------------
// Driving the module.
// ---------------------------------------------------------------------------
void WriteMiniDumpThroughHandler(const char* pszText, const char* pszFile, int nLine, bool bFullMemory) {
  BindCrashHandler();
  ICrashHandler* pHandler = CrashHandler_Get();
  if (!pHandler) return;

  char szComment[MINIDUMP_COMMENT_SIZE];
  snprintf(szComment, sizeof(szComment), "Assert( %s ):%s:%d\n", pszText ? pszText : "(null)",
           pszFile ? pszFile : "(null)", nLine);
  fprintf(stderr, "%s\n", szComment);

  MiniDump_EnsureIdentifierTexts();
  char szBuildID[MINIDUMP_BUILD_ID_COPY_SIZE];
  CopyCut(szBuildID, sizeof(szBuildID), s_szBuildID);
  CrashHandlerSettings* pSettings = CrashHandler_Settings();

  uint64 hHandle = 0;
  try {
    hHandle = pHandler->AcquireHandle();
    pHandler->SetReportInfo(hHandle, s_szAppName, szBuildID, s_szBuildTime, bFullMemory, 0, 0);
    pHandler->SetAccountId(pSettings ? pSettings->m_ulAccountID : 0);
    pHandler->SetComment(szComment);
    pHandler->WriteDump(hHandle, 0, 0);
    pHandler->SetComment(nullptr);
    if (hHandle) pHandler->ReleaseHandle(hHandle);
  } catch (...) {
    // A module that throws must not take the assertion path down with it.
    try {
      if (hHandle) pHandler->ReleaseHandle(hHandle);
    } catch (...) {
    }
  }
}

CCrashHandlerArming::CCrashHandlerArming() : m_pHandler(nullptr), m_hHandle(0), m_szBuildID() {
  BindCrashHandler();
  MiniDump_EnsureIdentifierTexts();
  ICrashHandler* pHandler = CrashHandler_Get();
  if (!pHandler) return;
  m_pHandler = pHandler;

  // The build-id copy lives as long as this arming, i.e. as long as the
  // handle, in case the module keeps the pointer.
  CopyCut(m_szBuildID, sizeof(m_szBuildID), s_szBuildID);
  CrashHandlerSettings* pSettings = CrashHandler_Settings();
  m_hHandle = pHandler->AcquireHandle();
  pHandler->SetReportInfo(m_hHandle, s_szAppName, m_szBuildID, s_szBuildTime, MiniDump_FullMemoryOnCrash(), 0,
                          0);
  pHandler->SetAccountId(pSettings ? pSettings->m_ulAccountID : 0);
}

CCrashHandlerArming::~CCrashHandlerArming() {
  if (m_pHandler && m_hHandle) m_pHandler->ReleaseHandle(m_hHandle);
}

// ---------------------------------------------------------------------------
// Exported setters and getters.
// ---------------------------------------------------------------------------
extern "C" {

void SetMiniDumpAppID(uint32 unAppID) {
  BindCrashHandler();
  if (CrashHandlerSettings* pSettings = CrashHandler_Settings()) pSettings->m_unAppID = unAppID;
}

void SetMiniDumpBuildID(uint32 unBuildID) {
  BindCrashHandler();
  if (CrashHandlerSettings* pSettings = CrashHandler_Settings()) pSettings->m_unBuildID = unBuildID;
}

uint32 GetMiniDumpBuildID(void) {
  BindCrashHandler();
  CrashHandlerSettings* pSettings = CrashHandler_Settings();
  return pSettings ? pSettings->m_unBuildID : 0;
}

void SetMiniDumpQuarlID(uint64 ulAccountID) {
  BindCrashHandler();
  if (CrashHandlerSettings* pSettings = CrashHandler_Settings()) pSettings->m_ulAccountID = ulAccountID;
}

uint64 GetMiniDumpQuarlID(void) {
  BindCrashHandler();
  CrashHandlerSettings* pSettings = CrashHandler_Settings();
  return pSettings ? pSettings->m_ulAccountID : 0;
}

CreateInterfaceFn GetCrashHandlerFactory(void) {
  BindCrashHandler();
  return Load(s_pfnFactory);
}

}  // extern "C"
