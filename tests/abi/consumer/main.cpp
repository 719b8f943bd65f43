// A tiny host: routes spew through its own output function, filters by group,
// takes a spin lock and runs the check macros, all through the installed
// headers and library.
#include <plinth/check.h>
#include <plinth/dbg.h>
#include <plinth/threadtools.h>

#include <stdio.h>
#include <string.h>

static char g_szLast[256];
static int g_nMessages;

static SpewResult HostOutput(SpewKind kind, const char* pszText) {
  snprintf(g_szLast, sizeof(g_szLast), "%d:%s", static_cast<int>(kind), pszText);
  ++g_nMessages;
  return SPEW_PROCEED;
}

int main() {
  SpewOutputFunc(HostOutput);
  Msg("hello %d", 7);
  if (strcmp(g_szLast, "0:hello 7") != 0) return 2;
  SpewActivate("consumer", 1);
  _DMsg("consumer", 2, "dropped");
  _DMsg("consumer", 1, "kept");
  if (g_nMessages != 2 || strcmp(g_szLast, "0:kept") != 0) return 3;

  QuarlThreadTools::CThreadSpinLock lock;
  lock.LockForCurrentThread();
  lock.LockForCurrentThread();
  lock.Unlock();
  lock.Unlock();
  int32 volatile counter = 41;
  if (ThreadInterlockedIncrement(&counter) != 42) return 4;

  // The library loaded is the one these headers describe.
  if (PlinthVersion() != PLINTH_VERSION) return 5;
  if (PLINTH_VERSION != PLINTH_VERSION_MAJOR * 10000 + PLINTH_VERSION_MINOR * 100 + PLINTH_VERSION_PATCH)
    return 6;

  // The check macros from the installed header: a passing and a failing one.
  AssertEq(g_nMessages, 2);
  AssertEq(g_nMessages, 3);
  if (g_nMessages != 3 || !strstr(g_szLast, "Assertion Failed: g_nMessages == 3 (2 vs. 3)")) return 7;

  SpewOutputFunc(nullptr);
  Msg("consumer ok\n");
  return 0;
}
