// syncprog_peer - a separate program for the cross-process tests of the named
// synchronization objects. One command per run:
//   event-wait <name> <ms>   wait on the private manual-reset event <name>;
//                            exit 0 when released, 1 on time-out
//   event-set <name>         set the private manual-reset event <name>; exit 0
//   mutex-hold <name>        take the private full mutex <name>, print "held"
//                            and wait to be killed; exit 3 if it is taken
#include <plinth/threadtools.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

using namespace QuarlThreadTools;

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s event-wait|event-set|mutex-hold <name> [ms]\n", argv[0]);
    return 2;
  }
  const char* pszCommand = argv[1];
  const char* pszName = argv[2];
  if (strcmp(pszCommand, "event-wait") == 0 && argc >= 4) {
    CThreadEvent ev(pszName, false, true);
    if (!ev) return 2;
    return ev.Wait(static_cast<uint32>(strtoul(argv[3], nullptr, 10))) ? 0 : 1;
  }
  if (strcmp(pszCommand, "event-set") == 0) {
    CThreadEvent ev(pszName, false, true);
    if (!ev) return 2;
    return ev.Set() ? 0 : 1;
  }
  if (strcmp(pszCommand, "mutex-hold") == 0) {
    CThreadFullMutex mtx(false, pszName);
    if (!mtx) return 2;
    if (!mtx.Wait(0)) return 3;
    printf("held\n");
    fflush(stdout);
    for (;;) pause();
  }
  fprintf(stderr, "%s: unknown command %s\n", argv[0], pszCommand);
  return 2;
}
