// spewout.h - ready-made spew output functions and the -spew switch.
//
// The spew core (dbg.h) ends in one installable output function. This header
// offers output functions a host can install instead of the default one, a
// chain that feeds one message to several of them, and a start-up call that
// switches spew groups on from the command line or the environment. Nothing
// here changes the core: the default output function stays as it is, and
// none of this runs unless the host installs or calls it.
//
//   SpewOutTerminal  standard output (optionally standard error for
//                    warnings, assertions and errors), colours by kind on a
//                    terminal, optional line prefixes;
//   SpewOutFile      appends to a file, rotates it by size, flushes on
//                    assertions and errors, falls back to standard error;
//   SpewOutSyslog    the C library's syslog(3), one record per line;
//   SpewOutChain     hands each message to up to SPEWOUT_CHAIN_MAX outputs,
//                    each with a mask of the kinds it wants.
//
// The usual way in, early in main():
//     SpewActivateFromSwitches();                 // -spew net=2,*=1 / PLINTH_SPEW
//     SpewOutFileSettings file;
//     SpewOutFileDefaults(&file);
//     file.m_pszPath = "/var/log/myhost.log";
//     file.m_cbRotateSize = 16 << 20;             // rotate at 16 MiB ...
//     file.m_nRotateCount = 5;                    // ... keeping .1 to .5
//     SpewOutFileOpen(&file);
//     SpewOutChainAdd(SpewOutFile, SPEWOUT_KINDS_ALL);
//     SpewOutChainAdd(SpewOutTerminal, SPEWOUT_KINDS_PROBLEMS);
//     SpewOutputFunc(SpewOutChain);
//     SetFlushLogFunc(SpewOutFlush);              // flush before a fatal assertion
//
// Verdicts. Each ready-made output answers as the default output function
// does: SPEW_BREAK for assertions (the assertion code then decides about the
// debugger), SPEW_ABORT for errors (the core then ends the process with exit
// status 1), SPEW_PROCEED for every other kind. SpewDefaultVerdict gives that
// answer for a kind. Because an error ends the process right after its output
// function returns, the outputs put an error's text (and an assertion's) out
// before they return: the file output writes its buffer through, the
// terminal output flushes its stream, pending pieces of the line are written.
// The message right after an assertion or error (the core's "Exiting on
// SPEW_ABORT" line, when the group "console" is on) is written through too.
//
// Lines and pieces. Text arrives in pieces that need not end in a newline
// (the profiler's reports print a line in several calls). The terminal, file
// and syslog outputs assemble lines per thread: a piece without a newline is
// kept in a pending buffer of the calling thread (C heap, up to
// SPEWOUT_PENDING_MAX bytes) and written together with the rest of its line,
// so each line is written whole, gets one prefix, and lines of two threads
// never interleave inside a line. The pending piece is written early, without
// a newline, when it would grow beyond SPEWOUT_PENDING_MAX, when an assertion
// or error arrives on that thread, and at process exit; the rest of that line
// then follows without a second prefix. A piece of another kind than the
// pending one first ends the pending line (a newline is added), since kinds
// may go to different streams and carry different prefixes and colours. Each
// output keeps pending pieces for at most SPEWOUT_PENDING_THREADS threads at
// once; a further thread's piece first ends the oldest pending line. Pending
// pieces are keyed by thread id, so a thread that ends with a piece pending
// leaves it until a later thread of the same id continues it or until exit.
//
// Prefixes. Each output has a set of SPEWOUT_PREFIX_* bits; every line starts
// with the chosen fields in this order, each followed by one space:
//     2026-12-21T08:09:10.123Z [4242] warning: <text>
// the time stamp (UTC, ISO 8601 with milliseconds and "Z"), the thread id in
// brackets (ThreadGetCurrentId), and the kind name with a colon. Kind names
// (SpewKindName): "message", "warning", "assert", "error", "log"; an unknown
// kind reads "kind<N>". The time comes from SpewOutSetClock's function when
// one is set (tests fix it), else from CLOCK_REALTIME.
//
// Colours (terminal output only; ANSI SGR sequences around the whole line,
// reset before its newline): message none, warning yellow ("\033[33m"),
// assert bold magenta ("\033[1;35m"), error bold red ("\033[1;31m"), log
// cyan ("\033[36m"); reset "\033[0m". With SPEWOUT_COLOUR_AUTO a stream is
// coloured only when it is a terminal (isatty) and the environment variable
// NO_COLOR is unset or empty; both are looked at when the terminal output is
// configured (or, without a configure call, at its first message).
//
// Thread safety. Output functions may be called from any thread, also
// directly by host code beside the core (which already calls them one at a
// time under its spew lock). Each ready-made output has its own mutex around
// its whole state (pending pieces, prefix cache, file, buffer); it is taken
// inside the spew lock and nothing else is taken while it is held. An output
// entered again on the same thread while it is at work (a hook it calls
// prints) writes that text straight to standard error instead of waiting on
// itself. The configure calls take the same mutex and may run while other
// threads print; the chain's table has its own short lock and is copied
// before the outputs are called, so an output may print through the chain.
// None of this is async-signal-safe.
//
// Process exit. The first use of any of these outputs (a configure call or a
// message) registers an exit handler that writes pending pieces (each ended
// with a newline), the file buffer and the terminal streams. Nothing is
// freed, so messages from exit handlers that run later still work; from then
// on the outputs hold nothing back (pieces and the file are written through).
//
// Fork. A child of fork() inherits each output's mutex as it was; a child
// forked while another thread was inside an output must not print before it
// execs (or ends). The file descriptor is close-on-exec.
#ifndef PLINTH_SPEWOUT_H
#define PLINTH_SPEWOUT_H

#include <stdio.h>

#include "plinth/dbg.h"
#include "plinth/plinthbase.h"

// Line-prefix fields (bits of m_fPrefix).
#define SPEWOUT_PREFIX_TIME 0x1u    // "2026-12-21T08:09:10.123Z "
#define SPEWOUT_PREFIX_THREAD 0x2u  // "[4242] "
#define SPEWOUT_PREFIX_KIND 0x4u    // "warning: "
#define SPEWOUT_PREFIX_ALL 0x7u

// Kind masks for the chain.
#define SPEWOUT_KIND_BIT(kind) (1u << (kind))
#define SPEWOUT_KINDS_ALL 0x1Fu
#define SPEWOUT_KINDS_PROBLEMS \
  (SPEWOUT_KIND_BIT(SPEWKIND_WARNING) | SPEWOUT_KIND_BIT(SPEWKIND_ASSERT) | SPEWOUT_KIND_BIT(SPEWKIND_ERROR))

// Pending piece limits (see "Lines and pieces" above).
#define SPEWOUT_PENDING_MAX 16384
#define SPEWOUT_PENDING_THREADS 64

#define SPEWOUT_CHAIN_MAX 4

// Longest accepted file path (bytes, without the terminator) and most kept
// rotated files.
#define SPEWOUT_PATH_MAX 4000
#define SPEWOUT_ROTATE_COUNT_MAX 999

enum SpewOutColour_t {
  SPEWOUT_COLOUR_AUTO = 0,  // colour a stream that is a terminal, unless NO_COLOR is set
  SPEWOUT_COLOUR_NEVER = 1,
  SPEWOUT_COLOUR_ALWAYS = 2,  // even into a pipe or file
};

// Terminal output settings. Fill with SpewOutTerminalDefaults, then change.
struct SpewOutTerminalSettings {
  FILE* m_pOut;           // messages and log lines (and all kinds without m_bProblemsToErr); null: stdout
  FILE* m_pErr;           // warnings, assertions, errors with m_bProblemsToErr; null: stderr
  bool m_bProblemsToErr;  // default false: everything goes to m_pOut
  uint32 m_fPrefix;       // SPEWOUT_PREFIX_* bits; default 0 (text as it comes)
  int32 m_eColour;        // SpewOutColour_t; default SPEWOUT_COLOUR_AUTO
};

// File output settings. Fill with SpewOutFileDefaults, then change.
struct SpewOutFileSettings {
  const char* m_pszPath;     // the file; copied by SpewOutFileOpen; no default
  uint64 m_cbRotateSize;     // rotate before a line would take the file past this; 0 (default): never
  int32 m_nRotateCount;      // rotated files kept, NAME.1 (newest) to NAME.N; default 5, at most 999
  uint32 m_fPrefix;          // SPEWOUT_PREFIX_* bits; default SPEWOUT_PREFIX_ALL
  bool m_bFlushEachMessage;  // write through after every message; default false
};

// Syslog output settings. Fill with SpewOutSyslogDefaults, then change.
struct SpewOutSyslogSettings {
  const char* m_pszIdent;  // openlog ident, copied (at most 63 bytes); null (default): the program name
  int32 m_nOptions;        // openlog options; default LOG_PID
  int32 m_nFacility;       // openlog facility; default LOG_USER
  // Receives each record instead of syslog(3) when set (a host's own journal
  // client, or a test); default null. Called with the output's mutex held.
  void (*m_pfnSink)(int priority, const char* pszLine);
};

// Source of the prefix time: milliseconds since 1970-01-01T00:00:00Z.
typedef int64 (*SpewOutClockFunc)(void);

PLINTH_EXTERN_C_BEGIN

// ---------------------------------------------------------------------------
// Shared pieces
// ---------------------------------------------------------------------------

// "message", "warning", "assert", "error", "log"; null for other kinds
// (prefixes print those as "kind<N>"). Thread-safe, no lock.
PLINTH_EXPORT const char* SpewKindName(SpewKind kind);
// The default output function's verdict for the kind: SPEW_BREAK for
// assertions, SPEW_ABORT for errors, SPEW_PROCEED otherwise. No lock.
PLINTH_EXPORT SpewResult SpewDefaultVerdict(SpewKind kind);
// Sets the prefix clock for every output; null restores CLOCK_REALTIME.
// Atomic store, safe from any thread; the function itself is called with an
// output's mutex held and must not print.
PLINTH_EXPORT void SpewOutSetClock(SpewOutClockFunc func);
// Writes what the outputs hold back for the sake of throughput: the file
// output's buffer (pending pieces of lines stay pending) and the terminal
// streams (fflush). Fits SetFlushLogFunc. Takes each output's mutex in turn.
PLINTH_EXPORT void SpewOutFlush(void);

// ---------------------------------------------------------------------------
// Terminal output
// ---------------------------------------------------------------------------

// Fills the settings with the defaults above (never fails; null is ignored).
PLINTH_EXPORT void SpewOutTerminalDefaults(SpewOutTerminalSettings* pSettings);
// Takes the settings (null: the defaults) and decides colour for each stream
// now. Pending pieces are first ended into the old streams, which are then
// flushed: a host that gave its own stream reconfigures before closing it.
// Takes the terminal output's mutex.
PLINTH_EXPORT void SpewOutTerminalConfigure(const SpewOutTerminalSettings* pSettings);
// The output function: writes whole lines with fwrite to the stream of the
// kind (the stream's own buffering applies: a terminal is line-buffered),
// flushes the stream after an assertion or error, answers SpewDefaultVerdict.
// Uses the defaults until SpewOutTerminalConfigure is called.
PLINTH_EXPORT SpewResult SpewOutTerminal(SpewKind kind, const char* pszText);

// ---------------------------------------------------------------------------
// File output
//
// The file is opened with O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC and
// mode 0640 (less the umask), so text from other processes appending to the
// same file never overwrites ours. Whole lines collect in a 64 KiB buffer
// that is written when it fills, after each assertion and error, on
// SpewOutFlush and SpewOutFileClose, at exit, before a rotation, and after
// every message with m_bFlushEachMessage.
//
// Rotation (m_cbRotateSize > 0): before a line is added that would take the
// file past the size (counting what is in the buffer), and the file is not
// empty, the output writes its buffer, closes the file, renames NAME.(N-1)
// to NAME.N, ..., NAME.1 to NAME.2, NAME to NAME.1 (the oldest is replaced),
// and opens a new NAME. All of it happens under the output's mutex, so no
// line is written while the file is being renamed, no line is split between
// two files, and none is lost. A line longer than the size gets a file of
// its own. With m_nRotateCount 0 the file is cut back to empty instead.
// The size counts the bytes this output wrote (and the file's size at open),
// not those of other writers.
// Before each rotation the output compares the path with the open
// descriptor (type, device and inode). It renames only the regular file it
// opened itself: for a device, a pipe or a symbolic link (or a path it
// cannot check) it keeps appending and says once on standard error
//     "spewout: rotation is off for /dev/null: not a regular file\n"
// (rotation then stays off until the next SpewOutFileOpen). When the path
// names another file, or none (another program rotated or removed the log),
// the output opens the path again and writes on there instead of renaming.
// A rotation is skipped when nothing reached the file since it was opened
// (a full disk), so empty files never push the kept ones out. The renames
// stop at the first that fails (a NAME.i that cannot be replaced): no name
// is then renamed over a file that was not moved on, the failure is
// reported once, and the output appends to NAME with rotation off.
//
// Failures. A path that cannot be opened, a write that fails (a full disk:
// ENOSPC; EIO; ...) or a rename that fails gives one line on standard error,
//     "spewout: cannot write /var/log/x.log: No space left on device\n"
// and the text that could not be written goes to standard error instead, so
// nothing is lost and nothing crashes. The line comes once per spell of
// failures: the next successful write ends the spell. After a failed open
// every message goes to standard error until the next SpewOutFileOpen; a
// failed write is retried with the next message.
// ---------------------------------------------------------------------------

// Fills the settings with the defaults above (null is ignored).
PLINTH_EXPORT void SpewOutFileDefaults(SpewOutFileSettings* pSettings);
// Writes and closes a file already open, then opens the settings' path.
// False when the settings are unusable (null, no path, a path longer than
// SPEWOUT_PATH_MAX, a count outside 0 to SPEWOUT_ROTATE_COUNT_MAX: nothing
// changes, and a line says why on standard error) or when the file cannot be
// opened (messages then go to standard error). Takes the file output's mutex.
PLINTH_EXPORT bool SpewOutFileOpen(const SpewOutFileSettings* pSettings);
// Writes pending pieces (ended with a newline) and the buffer, and closes the
// file; later messages go to standard error. Takes the file output's mutex.
PLINTH_EXPORT void SpewOutFileClose(void);
// The output function: assembles lines, prefixes them, buffers, rotates and
// answers SpewDefaultVerdict. Before SpewOutFileOpen (or after a failed one,
// or SpewOutFileClose) its lines go to standard error.
PLINTH_EXPORT SpewResult SpewOutFile(SpewKind kind, const char* pszText);

// ---------------------------------------------------------------------------
// Syslog output
//
// One syslog record per line, without its newline (an empty line gives no
// record); no prefix (syslog stamps its own). Priorities by kind: message
// LOG_INFO, warning LOG_WARNING, assert LOG_CRIT, error LOG_ERR, log
// LOG_INFO, any other kind LOG_NOTICE; the facility comes from the settings.
// ---------------------------------------------------------------------------

// Fills the settings with the defaults above (null is ignored).
PLINTH_EXPORT void SpewOutSyslogDefaults(SpewOutSyslogSettings* pSettings);
// Takes the settings (null: the defaults) and calls openlog (unless a sink
// is set). Takes the syslog output's mutex.
PLINTH_EXPORT void SpewOutSyslogOpen(const SpewOutSyslogSettings* pSettings);
// The output function; answers SpewDefaultVerdict. Uses the defaults until
// SpewOutSyslogOpen is called (syslog(3) then opens the log itself).
PLINTH_EXPORT SpewResult SpewOutSyslog(SpewKind kind, const char* pszText);

// ---------------------------------------------------------------------------
// Chain
//
// A table of up to SPEWOUT_CHAIN_MAX (output, kind mask) entries. SpewOutChain
// calls, in the order they were added, every entry whose mask has the
// message's kind (kinds outside 0 to 4 go to every entry). Its verdict is the
// answer of the first entry that received the message, or SpewDefaultVerdict
// when none did; so the first entry, if it takes every kind, decides.
// Any output function fits, also the one GetSpewOutputFunc answered before
// the chain was installed (the default output function, for example).
// ---------------------------------------------------------------------------

// Appends an entry. False when the function is null or SpewOutChainAdd
// itself, the mask is 0, or the table is full. Takes the chain's lock.
PLINTH_EXPORT bool SpewOutChainAdd(SpewOutputCallback func, uint32 fKinds);
// Empties the table (a message then gets SpewDefaultVerdict and goes
// nowhere). Takes the chain's lock.
PLINTH_EXPORT void SpewOutChainClear(void);
// The output function that feeds the table; copies it under the chain's lock
// and calls the entries without the lock.
PLINTH_EXPORT SpewResult SpewOutChain(SpewKind kind, const char* pszText);

// ---------------------------------------------------------------------------
// The -spew switch
//
// Syntax: GROUP=LEVEL[,GROUP=LEVEL...]. Blanks around an entry, a group or a
// level are ignored; LEVEL is a decimal integer (optional sign, within the
// range of int); GROUP is 1 to 47 characters without "=" or ","; the group
// "*" sets the default levels. Each good entry is applied with SpewActivate
// (spew and log level both), left to right, so a later entry for the same
// group wins. Each bad entry (an empty entry, no "=", an empty or too long
// group, a level that is not a whole number or is out of range) is skipped
// with one warning naming it and why, for example
//     -spew: ignoring "net=high": the level is not a whole number in the range of int
// and the good entries still apply.
//
// The group table has no lock: call these at start-up, before other threads
// print (see dbg.h). They print through Warning, so the output function in
// force then receives the warnings.
// ---------------------------------------------------------------------------

// Applies one text; pszSource names it in warnings (null: "-spew"). Answers
// the number of bad entries (0 when all were good; a null text is none).
PLINTH_EXPORT int SpewActivateFromText(const char* pszText, const char* pszSource);
// Applies the environment variable PLINTH_SPEW first, then the command-line
// option -spew (as "-spew TEXT" or "-spew=TEXT", read through
// Plat_CommandLineParamValue; only the first one counts), so the command
// line wins where both name a group. A "-spew" without a value is warned
// about as one bad entry. Answers the number of bad entries in all.
PLINTH_EXPORT int SpewActivateFromSwitches(void);

PLINTH_EXTERN_C_END

#endif  // PLINTH_SPEWOUT_H
