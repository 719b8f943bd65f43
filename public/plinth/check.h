// check.h - the checks a host writes in its own code.
//
// Offers statement macros that test a condition and, when it fails, report it
// through the library's one assertion entry, AssertMsgImplementation, with the
// file and line of the check:
//
//     Assert(pEntity != nullptr);                       // "Assertion Failed: pEntity != nullptr"
//     AssertMsg(nSlot < kSlots, "slot %d of %d", nSlot, kSlots);
//     AssertFatal(pWorld);                              // "Fatal Assertion Failed: pWorld", then exit 1
//     AssertFatalMsg(fd >= 0, "cannot open %s", pszPath);
//     Verify(fclose(pFile) == 0);                       // evaluated even when checks are compiled out
//     AssertEq(nCount, nExpected);                      // "Assertion Failed: nCount == nExpected (2 vs. 1)"
//     AssertNe(a, b); AssertLt(a, b); AssertLe(a, b); AssertGt(a, b); AssertGe(a, b);
//
// A failed check prints one assertion line, "<file> (<line>) : <message>\n",
// and then does what every assertion does (see dbg.h): the host's hooks run,
// an attached debugger may be entered, the first failure of each check site
// asks for a minidump, and a nested assertion on the same thread is dropped.
// The fatal forms set the fatal bit of the line argument: under the default
// output function the process then ends with exit status 1 after its lines;
// an output function that answers SPEW_PROCEED lets it go on like Assert.
//
// This header is included by no other Plinth header, so a host with macros of
// its own under these names is not disturbed unless it includes it.
//
// What it does not do: it never throws, never allocates on the passing path,
// and holds no lock. A failing comparison formats its values into a buffer on
// the caller's stack; only a value printed through its operator<< (a type the
// header knows nothing else about) goes through std::ostringstream and so the
// heap. The checks may run on any thread; they are not meant for signal
// handlers (the assertion entry takes the spew lock).
//
// Compile-time switch: PLINTH_CHECKS (default 1). With -DPLINTH_CHECKS=0 every
// form turns into nothing: no operand is evaluated, no code is emitted, and
// variables used only in checks draw no unused-variable warning (the operands
// still have to compile). Verify is the exception: its expression is always
// evaluated, it is only not checked.
//
// Each form evaluates each operand exactly once. A passing check costs the
// test itself and one branch.
//
// Comparison checks print both expressions and both values:
//   - integers as numbers, bool as true/false, char as 'c' (or '\xNN' when it
//     is not printable), signed and unsigned char as numbers;
//   - floating-point values with as many digits as the type needs to read
//     back the same value;
//   - enumerations (scoped or not) as their underlying number;
//   - C strings and std::string/std::string_view in double quotes (a null
//     C string as nullptr); other pointers as 0x... or nullptr;
//   - any other type through its operator<< when it has one, else as
//     "(N-byte object)".
// Each value is cut at 256 characters and the message at 1023, with "..."
// where text was cut.
//
// Choice: when both operands are C strings (char pointers or arrays), the
// comparison checks compare their text with strcmp, not their addresses (a
// null pointer equals only a null pointer and orders before any text), since
// printing two equal texts under a failed pointer comparison would read as
// nonsense. Compare the pointers by casting them to const void* first.
#ifndef PLINTH_CHECK_H
#define PLINTH_CHECK_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "plinth/dbg.h"

#ifndef PLINTH_CHECKS
#define PLINTH_CHECKS 1
#endif

// ---------------------------------------------------------------------------
// Internal pieces the macros expand to; hosts must not use them directly.
// ---------------------------------------------------------------------------
namespace plinth {
namespace check_detail {

enum { kMessageSize = 1024, kValueLimit = 256 };

// The failure text of a comparison check; left uninitialised until it fails.
struct CCheckText {
  char m_szText[kMessageSize];
  size_t m_cch;
};

inline void Append(CCheckText* pText, const char* pch, size_t cch) {
  const size_t cbRoom = kMessageSize - 1 - pText->m_cch;
  if (cch > cbRoom) cch = cbRoom;
  memcpy(pText->m_szText + pText->m_cch, pch, cch);
  pText->m_cch += cch;
  pText->m_szText[pText->m_cch] = '\0';
}
inline void Append(CCheckText* pText, const char* psz) { Append(pText, psz, strlen(psz)); }

// Appends at most kValueLimit characters of a value's text, "..." if cut.
inline void AppendValueText(CCheckText* pText, const char* pch, size_t cch) {
  if (cch > kValueLimit) {
    Append(pText, pch, kValueLimit - 3);
    Append(pText, "...");
  } else {
    Append(pText, pch, cch);
  }
}
inline void AppendQuoted(CCheckText* pText, const char* pch, size_t cch) {
  Append(pText, "\"");
  AppendValueText(pText, pch, cch);
  Append(pText, "\"");
}

template <class T>
struct IsCString
    : std::integral_constant<bool, std::is_same<typename std::decay<T>::type, char*>::value ||
                                       std::is_same<typename std::decay<T>::type, const char*>::value> {};

template <class T, class = void>
struct IsStreamable : std::false_type {};
template <class T>
struct IsStreamable<T, decltype(void(std::declval<std::ostream&>() << std::declval<const T&>()))>
    : std::true_type {};

inline void AppendValue(CCheckText* pText, bool b) { Append(pText, b ? "true" : "false"); }
inline void AppendValue(CCheckText* pText, char ch) {
  char sz[16];
  unsigned char uch = static_cast<unsigned char>(ch);
  if (uch >= 0x20 && uch < 0x7f)
    snprintf(sz, sizeof(sz), "'%c'", ch);
  else
    snprintf(sz, sizeof(sz), "'\\x%02x'", uch);
  Append(pText, sz);
}
inline void AppendValue(CCheckText* pText, std::nullptr_t) { Append(pText, "nullptr"); }
inline void AppendValue(CCheckText* pText, const char* psz) {
  if (!psz)
    Append(pText, "nullptr");
  else
    AppendQuoted(pText, psz, strlen(psz));
}
inline void AppendValue(CCheckText* pText, char* psz) { AppendValue(pText, static_cast<const char*>(psz)); }
inline void AppendValue(CCheckText* pText, const std::string& str) {
  AppendQuoted(pText, str.data(), str.size());
}
inline void AppendValue(CCheckText* pText, std::string_view str) {
  AppendQuoted(pText, str.data(), str.size());
}

template <class T>
void AppendOther(CCheckText* pText, const T& value) {
  char sz[64];
  if constexpr (std::is_enum<T>::value) {
    AppendOther(pText, static_cast<typename std::underlying_type<T>::type>(value));
  } else if constexpr (std::is_same<T, signed char>::value || std::is_same<T, unsigned char>::value) {
    AppendOther(pText, static_cast<int>(value));
  } else if constexpr (std::is_integral<T>::value && std::is_signed<T>::value) {
    snprintf(sz, sizeof(sz), "%lld", static_cast<long long>(value));
    Append(pText, sz);
  } else if constexpr (std::is_integral<T>::value) {
    snprintf(sz, sizeof(sz), "%llu", static_cast<unsigned long long>(value));
    Append(pText, sz);
  } else if constexpr (std::is_floating_point<T>::value) {
    // The fewest digits that read back as the same value.
    for (int nDigits = std::numeric_limits<T>::digits10; nDigits <= std::numeric_limits<T>::max_digits10;
         ++nDigits) {
      snprintf(sz, sizeof(sz), "%.*Lg", nDigits, static_cast<long double>(value));
      if (static_cast<T>(strtold(sz, nullptr)) == value) break;
    }
    Append(pText, sz);
  } else if constexpr (std::is_pointer<T>::value) {
    if (!value) {
      Append(pText, "nullptr");
    } else {
      snprintf(sz, sizeof(sz), "0x%llx",
               static_cast<unsigned long long>(
                   reinterpret_cast<uintptr_t>(reinterpret_cast<const volatile void*>(value))));
      Append(pText, sz);
    }
  } else if constexpr (IsStreamable<T>::value) {
    std::ostringstream stream;
    stream << value;
    const std::string str = stream.str();
    AppendValueText(pText, str.data(), str.size());
  } else {
    snprintf(sz, sizeof(sz), "(%zu-byte object)", sizeof(T));
    Append(pText, sz);
  }
}
template <class T>
void AppendValue(CCheckText* pText, const T& value) {
  if constexpr (std::is_array<T>::value)
    AppendValue(pText, static_cast<const typename std::remove_extent<T>::type*>(value));
  else
    AppendOther(pText, value);
}

// Builds "Assertion Failed: <expression> (<a> vs. <b>)"; only failures call it.
template <class A, class B>
__attribute__((noinline, cold)) void FormatFailure(CCheckText* pText, const char* pszExpr, const A& a,
                                                   const B& b) {
  pText->m_cch = 0;
  pText->m_szText[0] = '\0';
  Append(pText, "Assertion Failed: ");
  Append(pText, pszExpr);
  Append(pText, " (");
  AppendValue(pText, a);
  Append(pText, " vs. ");
  AppendValue(pText, b);
  Append(pText, ")");
  if (pText->m_cch == kMessageSize - 1) memcpy(pText->m_szText + kMessageSize - 4, "...", 3);
}

// Order of two C strings by text; null equals null and sorts first.
inline int CompareCStrings(const char* a, const char* b) {
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  return strcmp(a, b);
}

#define PLINTH_CHECK_DEFINE_(name, op)                                                      \
  template <class A, class B>                                                               \
  inline bool Holds##name(const A& a, const B& b) {                                         \
    if constexpr (IsCString<A>::value && IsCString<B>::value)                               \
      return CompareCStrings(a, b) op 0;                                                    \
    else                                                                                    \
      return a op b;                                                                        \
  }                                                                                         \
  template <class A, class B>                                                               \
  inline bool Check##name(const A& a, const B& b, const char* pszExpr, CCheckText* pText) { \
    if (__builtin_expect(static_cast<bool>(Holds##name(a, b)), 1)) return true;             \
    FormatFailure(pText, pszExpr, a, b);                                                    \
    return false;                                                                           \
  }
PLINTH_CHECK_DEFINE_(Eq, ==)
PLINTH_CHECK_DEFINE_(Ne, !=)
PLINTH_CHECK_DEFINE_(Lt, <)
PLINTH_CHECK_DEFINE_(Le, <=)
PLINTH_CHECK_DEFINE_(Gt, >)
PLINTH_CHECK_DEFINE_(Ge, >=)
#undef PLINTH_CHECK_DEFINE_

}  // namespace check_detail
}  // namespace plinth

// The fatal wording of the message builders (the tag's value is never read).
#define PLINTH_CHECK_FATAL_TAG_ (static_cast<DbgFmtFatalMsgTag_t*>(nullptr))

#if PLINTH_CHECKS

#define PLINTH_CHECK_FAIL_(pszMessage, flags) \
  AssertMsgImplementation((pszMessage), __FILE__, static_cast<unsigned int>(__LINE__) | (flags))

#define Assert(expr)                                                                      \
  do {                                                                                    \
    if (__builtin_expect(!(expr), 0)) PLINTH_CHECK_FAIL_("Assertion Failed: " #expr, 0u); \
  } while (0)

#define AssertMsg(expr, ...)                                                                        \
  do {                                                                                              \
    if (__builtin_expect(!(expr), 0)) PLINTH_CHECK_FAIL_(CDbgFmtSafeImplT<false>(__VA_ARGS__), 0u); \
  } while (0)

#define AssertFatal(expr)                                                           \
  do {                                                                              \
    if (__builtin_expect(!(expr), 0))                                               \
      PLINTH_CHECK_FAIL_("Fatal Assertion Failed: " #expr, ASSERT_LINE_FATAL_FLAG); \
  } while (0)

#define AssertFatalMsg(expr, ...)                                                       \
  do {                                                                                  \
    if (__builtin_expect(!(expr), 0))                                                   \
      PLINTH_CHECK_FAIL_(CDbgFmtSafeImplT<false>(PLINTH_CHECK_FATAL_TAG_, __VA_ARGS__), \
                         ASSERT_LINE_FATAL_FLAG);                                       \
  } while (0)

#define Verify(expr) Assert(expr)

#define PLINTH_CHECK_COMPARE_(name, op, a, b)                                                           \
  do {                                                                                                  \
    ::plinth::check_detail::CCheckText plinth_check_text_;                                              \
    if (__builtin_expect(                                                                               \
            !::plinth::check_detail::Check##name((a), (b), #a " " #op " " #b, &plinth_check_text_), 0)) \
      PLINTH_CHECK_FAIL_(plinth_check_text_.m_szText, 0u);                                              \
  } while (0)

#else  // !PLINTH_CHECKS

// Compiled but never run: the operands keep their type checks and count as
// used, and the format of a message is still checked against its arguments.
#define Assert(expr)     \
  do {                   \
    if (0) (void)(expr); \
  } while (0)
#define AssertMsg(expr, ...)                      \
  do {                                            \
    if (0) {                                      \
      (void)(expr);                               \
      (void)CDbgFmtSafeImplT<false>(__VA_ARGS__); \
    }                                             \
  } while (0)
#define AssertFatal(expr) Assert(expr)
#define AssertFatalMsg(expr, ...) AssertMsg(expr, __VA_ARGS__)
#define Verify(expr) \
  do {               \
    (void)(expr);    \
  } while (0)
#define PLINTH_CHECK_COMPARE_(name, op, a, b)                   \
  do {                                                          \
    if (0) (void)::plinth::check_detail::Holds##name((a), (b)); \
  } while (0)

#endif  // PLINTH_CHECKS

#define AssertEq(a, b) PLINTH_CHECK_COMPARE_(Eq, ==, a, b)
#define AssertNe(a, b) PLINTH_CHECK_COMPARE_(Ne, !=, a, b)
#define AssertLt(a, b) PLINTH_CHECK_COMPARE_(Lt, <, a, b)
#define AssertLe(a, b) PLINTH_CHECK_COMPARE_(Le, <=, a, b)
#define AssertGt(a, b) PLINTH_CHECK_COMPARE_(Gt, >, a, b)
#define AssertGe(a, b) PLINTH_CHECK_COMPARE_(Ge, >=, a, b)

#endif  // PLINTH_CHECK_H
