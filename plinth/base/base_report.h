// base_report.h - BASE: for every folder of the library; never installed, never included by hosts.
//
// Formatted assertion reports against a fixed source stem and line: the text
// is formatted with printf rules into one message buffer (cut to what fits)
// and handed to AssertMsgImplementation. errno is the same after the call as
// before it, so a caller may report a failure and still leave the failing
// call's errno for its own caller.
#ifndef PLINTH_BASE_REPORT_H
#define PLINTH_BASE_REPORT_H

__attribute__((format(printf, 3, 4))) void PlinthReport(const char* pszStem, unsigned nLine,
                                                        const char* pszFormat, ...);

#endif  // PLINTH_BASE_REPORT_H
