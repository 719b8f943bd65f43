// plinth-flamegraph - folded stacks to an interactive SVG flame graph.
//
//     plinth-flamegraph [OPTIONS] [FILE]
//
// Reads folded stacks from FILE, or from standard input without one (or
// with "-"), and writes the SVG to standard output or to the file given
// with -o. A broken input line stops it with the line's number: exit status
// 1, as for files it cannot read or write; 2 for bad options. See
// flamegraph.h for the input rules and what the picture offers.
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "flamegraph.h"

namespace {

// Turns the command line into one FlameGraphOptions, reads the whole input into memory, merges it
// into a CFlameGraph and renders the SVG into a string. The output is opened only after rendering
// has succeeded, so a bad option, a broken input line or an unusable idle pattern leaves an
// existing output file as it was. Messages go to standard error, which keeps standard output clear
// for the SVG.
const char kUsage[] =
    "usage: plinth-flamegraph [OPTIONS] [FILE]\n"
    "Reads folded stacks (\"frame;frame;... COUNT\" per line) from FILE or standard input\n"
    "and writes an SVG flame graph: click a box to zoom, search names, hover for figures.\n"
    "  -o, --output FILE     write the SVG to FILE (default: standard output)\n"
    "  -t, --title TEXT      title above the graph (default \"Flame graph\")\n"
    "  -w, --width PX        width of the picture, 200 to 100000 (default 1200)\n"
    "  -m, --min-width PX    leave out boxes narrower than PX (default 0.1)\n"
    "  -i, --inverted        icicle view: the outermost frames at the top\n"
    "      --idle REGEX      draw frames whose names match REGEX (POSIX extended) grey,\n"
    "                        so that waiting does not look like work\n"
    "      --units WORD      what the counts are: \"us\" (default: microseconds, shown as\n"
    "                        time) or any word, such as \"samples\"\n"
    "      --root NAME       name of the bottom box (default \"all\")\n"
    "  -h, --help            this text\n";

int UsageError(const char* pszWhat) {
  fprintf(stderr, "plinth-flamegraph: %s\n(plinth-flamegraph --help lists the options)\n", pszWhat);
  return 2;
}

// fread returns 0 both at the end of the file and on an error, so ferror decides the result. Empty
// input counts as success, and on failure *pText keeps what was read before it.
bool ReadAll(FILE* pFile, std::string* pText) {
  char buf[1 << 16];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pFile)) > 0) pText->append(buf, n);
  return !ferror(pFile);
}

}  // namespace

int main(int argc, char** argv) {
  plinthtools::FlameGraphOptions options;
  const char* pszOutput = nullptr;
  // Options without a short letter get values from 1000 up, which no character returned by
  // getopt_long can equal.
  enum { kOptIdle = 1000, kOptUnits, kOptRoot };
  static const option kLongOptions[] = {{"output", required_argument, nullptr, 'o'},
                                        {"title", required_argument, nullptr, 't'},
                                        {"width", required_argument, nullptr, 'w'},
                                        {"min-width", required_argument, nullptr, 'm'},
                                        {"inverted", no_argument, nullptr, 'i'},
                                        {"idle", required_argument, nullptr, kOptIdle},
                                        {"units", required_argument, nullptr, kOptUnits},
                                        {"root", required_argument, nullptr, kOptRoot},
                                        {"help", no_argument, nullptr, 'h'},
                                        {nullptr, 0, nullptr, 0}};
  // Silences getopt's own messages. Together with the leading ':' in the option string, which
  // makes a missing value come back as ':' instead of '?', it leaves the wording to UsageError.
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":o:t:w:m:ih", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 'o':
        pszOutput = optarg;
        break;
      case 't':
        options.m_title = optarg;
        break;
      case 'w': {
        char* pszEnd = nullptr;
        // strtol sets errno on overflow but does not clear it on success, so an old value would
        // look like a failure.
        errno = 0;
        long n = strtol(optarg, &pszEnd, 10);
        // The empty string needs its own test, because there pszEnd already points at the
        // terminating zero. "1200px" fails on the 'p' left at pszEnd. The range is checked while n
        // is still a long, so the cast to int cannot cut it.
        if (!*optarg || *pszEnd || errno || n < 200 || n > 100000)
          return UsageError("--width needs a whole number of pixels from 200 to 100000");
        options.m_nWidth = static_cast<int>(n);
        break;
      }
      case 'm': {
        char* pszEnd = nullptr;
        errno = 0;
        double fl = strtod(optarg, &pszEnd);
        // The range test is written as a negation so that "nan", which strtod accepts, is refused
        // too: its comparisons are false.
        if (!*optarg || *pszEnd || errno || !(fl >= 0 && fl <= 100000))
          return UsageError("--min-width needs a number of pixels from 0 to 100000");
        options.m_flMinWidth = fl;
        break;
      }
      case 'i':
        options.m_bInverted = true;
        break;
      case kOptIdle:
        options.m_idlePattern = optarg;
        break;
      case kOptUnits:
        if (!*optarg) return UsageError("--units needs a word");
        options.m_units = optarg;
        break;
      case kOptRoot:
        options.m_rootName = optarg;
        break;
      case 'h':
        fputs(kUsage, stdout);
        return 0;
      case ':':
        // A missing value means the option was the last argument and optind has moved past it, so
        // argv[optind - 1] is the option as typed.
        return UsageError((std::string("option ") + argv[optind - 1] + " needs a value").c_str());
      default:
        return UsageError((std::string("unknown option ") + argv[optind - 1]).c_str());
    }
  }
  if (argc - optind > 1) return UsageError("give at most one input file");
  const char* pszInput = optind < argc ? argv[optind] : "-";
  const bool bStdin = strcmp(pszInput, "-") == 0;
  const char* pszInputName = bStdin ? "standard input" : pszInput;

  std::string text;
  FILE* pIn = bStdin ? stdin : fopen(pszInput, "rb");
  if (!pIn || !ReadAll(pIn, &text)) {
    fprintf(stderr, "plinth-flamegraph: cannot read %s: %s\n", pszInputName, strerror(errno));
    return 1;
  }
  if (!bStdin) fclose(pIn);

  plinthtools::CFlameGraph graph;
  std::string error, svg;
  if (!graph.AddFoldedText(text.data(), text.size(), &error)) {
    fprintf(stderr, "plinth-flamegraph: %s: %s\n", pszInputName, error.c_str());
    return 1;
  }
  // Both widths were range-checked during parsing, so what is left to fail here is the idle
  // pattern, reported as a bad option with status 2.
  if (!graph.RenderSvg(options, &svg, &error)) return UsageError(error.c_str());

  FILE* pOut = pszOutput ? fopen(pszOutput, "wb") : stdout;
  bool bOk = pOut && fwrite(svg.data(), 1, svg.size(), pOut) == svg.size();
  // Buffered bytes may reach the disk only here, so a full disk can show up in fclose or fflush
  // after fwrite reported success.
  if (pOut && (pszOutput ? fclose(pOut) : fflush(pOut)) != 0) bOk = false;
  if (!bOk) {
    fprintf(stderr, "plinth-flamegraph: cannot write %s: %s\n", pszOutput ? pszOutput : "standard output",
            strerror(errno));
    if (pszOutput) unlink(pszOutput);
    return 1;
  }
  return 0;
}
