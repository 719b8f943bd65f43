// dbg_symbols_internal.h - INTERNAL: for plinth/dbg/ and the folders above it (and white-box tests); never
// installed.
//
// Higher
// folders of the library may include it.
//
// Names for code addresses, as the library prints them in every stack:
//     module(function+0xOFF) [0xADDR] at file:line
// The function comes from the module's own ELF symbol table on disk (.symtab
// where the file has one, else .dynsym), demangled, so static and hidden
// functions are named too; "+0xOFF" is the address's distance from the
// function's start. A frame in no named function reads "module(+0xOFF)
// [0xADDR]" with the offset from the module's load address (what addr2line
// takes). " at file:line" follows when the module carries DWARF line tables
// and elfutils' libdw can be loaded (dlopen of "libdw.so.1" on first need; the
// library links nothing new). The module is the path the loader gives it (the
// program's argv[0] for the program itself), as backtrace_symbols(3) names it.
//
// What is read is cached per module for the life of the process: the module
// list (refreshed from dl_iterate_phdr when an address falls outside every
// known module, and once per printed stack), each module's function symbols
// (read on first need, copied out of the file, so a file replaced on disk
// later cannot fault the reader), their demangled names (on first use), and a
// libdw handle for the lines. Nothing is allocated through the process
// allocator: tables live in anonymous mappings; only demangling and libdw use
// the C library heap. A module whose file on disk has another build id than
// the loaded image gets no names (offsets only), rather than wrong ones.
//
// Locking: one process-wide build lock, held only while the module list or a
// module's tables are read and while libdw is asked; nothing under it prints,
// asserts or calls host code, so it may be taken from an output function, an
// assertion hook or an assertion raised inside the allocator. A thread that
// finds the lock held by itself (a signal handler that interrupted the
// reader) or cannot have it within two seconds (a thread stopped by fork)
// answers from what is already cached instead of waiting.
#ifndef PLINTH_DBG_SYMBOLS_INTERNAL_H
#define PLINTH_DBG_SYMBOLS_INTERNAL_H

#include <stddef.h>

// Flags of the calls below.
enum {
  // The address is a return address (every captured frame but a faulting pc):
  // the function and line are looked up one byte before it, so that a call
  // that ends its function still names the caller. The printed offset and
  // address stay the address given.
  DBGSYM_RETURN_ADDRESS = 1 << 0,
  // Append " at file:line" when libdw knows it.
  DBGSYM_LINES = 1 << 1,
  // Async-signal-safe: no lock, no file read, no allocation, no libdw; only
  // modules and names already cached (see DbgSymbols_Prepare) are used, and a
  // name not yet demangled is given as it is stored. DBGSYM_LINES is ignored.
  DBGSYM_SIGNAL_SAFE = 1 << 2,
};

// Writes one frame's text, "module(function+0xOFF) [0xADDR]" and the flags'
// extras, into pszBuf (always terminated when cbBuf > 0; text that does not
// fit is cut, with "..." where a long function name was shortened). Answers
// the length written, 0 when the address lies in no known module (nothing
// useful beyond the address itself; the buffer then holds "[0xADDR]").
// Thread-safe; signal-safe with DBGSYM_SIGNAL_SAFE.
size_t DbgSymbols_FormatFrame(const void* pAddress, unsigned fFlags, char* pszBuf, size_t cbBuf);

// Writes one frame's name, as the printed stacks name it: the demangled
// function name; else "module+0xOFF" (module path and offset from its load
// address); else "0xADDR". For folded stacks and other one-word uses. Answers
// the length written. Thread-safe; signal-safe with DBGSYM_SIGNAL_SAFE.
size_t DbgSymbols_FrameName(const void* pAddress, unsigned fFlags, char* pszBuf, size_t cbBuf);

// Reads the module list again now (the stack printers call it once per
// stack, so that a module unloaded since is not named from stale tables).
void DbgSymbols_Refresh();

// Reads and caches, ahead of time, the symbol tables and demangled names of
// every module loaded now, so that DBGSYM_SIGNAL_SAFE lookups can name their
// frames later. Not signal-safe (reads files, allocates); call it when arming
// a crash handler and again after loading modules. Thread-safe.
void DbgSymbols_Prepare();

#endif  // PLINTH_DBG_SYMBOLS_INTERNAL_H
