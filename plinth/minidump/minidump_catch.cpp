// minidump_catch.cpp - the catch-and-write wrappers: run a host's main
// function or a thread body while the crash handler module holds a report
// handle for it, and give the handle back afterwards.
//
// The library installs no signal or exception handler here: catching a
// crash inside the wrapped function and writing its dump is the module's
// business while it holds the handle. Exceptions of the wrapped function are
// not caught; the handle is given back while they pass through.
#include "plinth/minidump.h"

#include "minidump/minidump_private.h"
#include "plinth/dbg.h"

bool g_bInException = false;

namespace {

int RunWrapped(CatchAndWriteContext_t& context) {
  if (!context.m_pfnTarget) {
    Error("CatchAndWriteContext_t::Set w/o a function pointer!");
    return 0;
  }
  return context.Invoke();
}

CatchAndWriteContext_t ArgvContext(int32 nKind, void* pfnTarget, int* pnArgc, char*** pppArgv, int nAction) {
  CatchAndWriteContext_t context = {nKind, pfnTarget, pnArgc, pppArgv, nullptr, nAction};
  return context;
}

}  // namespace

int CatchAndWriteContext_t::Invoke() {
  BindCrashHandler();
  // A null argv (which callers must not pass) names nothing and is refused
  // below, rather than read.
  if (m_pppArgv && *m_pppArgv && (*m_pppArgv)[0]) MiniDump_SetAppNameFromFirstArg((*m_pppArgv)[0]);
  FreeCrashMemoryReserve();

  CCrashHandlerArming arming;
  const bool bArgvUsable = m_pnArgc && m_pppArgv && *m_pppArgv;
  switch (m_nKind) {
    case k_nKindArgcArgvInt:
      if (!bArgvUsable) {
        Error("CatchAndWriteContext_t::Invoke with bogus argc/argv");
        return 0;
      }
      return reinterpret_cast<FnWMainIntRet>(m_pfnTarget)(*m_pnArgc, *m_pppArgv);
    case k_nKindVoidPtr:
      if (!m_ppvArg) {
        Error("CatchAndWriteContext_t::Invoke with bogus void *ptr");
        return 0;
      }
      reinterpret_cast<FnWVoidPtr>(m_pfnTarget)(*m_ppvArg);
      return 0;
    case k_nKindArgcArgv:
      if (!bArgvUsable) {
        Error("CatchAndWriteContext_t::Invoke with bogus argc/argv");
        return 0;
      }
      reinterpret_cast<FnWMain>(m_pfnTarget)(*m_pnArgc, *m_pppArgv);
      return 0;
    default:
      return 0;
  }
}

extern "C" {

void CatchAndWriteMiniDump(FnWMain pfn, int argc, char** argv) {
  CatchAndWriteMiniDumpEx(pfn, argc, argv, 0);
}

void CatchAndWriteMiniDumpEx(FnWMain pfn, int argc, char** argv, int nAction) {
  CatchAndWriteContext_t context = ArgvContext(CatchAndWriteContext_t::k_nKindArgcArgv,
                                               reinterpret_cast<void*>(pfn), &argc, &argv, nAction);
  RunWrapped(context);
}

int CatchAndWriteMiniDumpExReturnsInt(FnWMainIntRet pfn, int argc, char** argv, int nAction) {
  CatchAndWriteContext_t context = ArgvContext(CatchAndWriteContext_t::k_nKindArgcArgvInt,
                                               reinterpret_cast<void*>(pfn), &argc, &argv, nAction);
  return RunWrapped(context);
}

void CatchAndWriteMiniDumpExForVoidPtrFn(FnWVoidPtr pfn, void* pvArg, int nAction) {
  CatchAndWriteContext_t context = {CatchAndWriteContext_t::k_nKindVoidPtr,
                                    reinterpret_cast<void*>(pfn),
                                    nullptr,
                                    nullptr,
                                    &pvArg,
                                    nAction};
  RunWrapped(context);
}

void CatchAndWriteMiniDumpForVoidPtrFn(FnWVoidPtr pfn, void* pvArg, bool bFlag) {
  CatchAndWriteMiniDumpExForVoidPtrFn(pfn, pvArg, bFlag ? 0 : 1);
}

}  // extern "C"
