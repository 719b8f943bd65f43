// headless_chromium.h - a test helper that starts the command line of a
// headless Chromium run (a test renders or scripts a page it wrote).
#ifndef PLINTH_TESTS_SUPPORT_HEADLESS_CHROMIUM_H
#define PLINTH_TESTS_SUPPORT_HEADLESS_CHROMIUM_H

#include <unistd.h>

#include <string>
#include <vector>

namespace plinth_test {

// chromium and the options every test run wants: headless, no GPU, no
// first-run or background network traffic (the machine may have no network),
// a fresh profile in profileDir. The caller appends what to do and the page.
inline std::vector<std::string> HeadlessChromium(const std::string& chromium, const std::string& profileDir) {
  std::vector<std::string> args = {chromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profileDir};
  // Chromium's sandbox refuses to run as root; anyone else keeps it.
  if (geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
  return args;
}

}  // namespace plinth_test

#endif  // PLINTH_TESTS_SUPPORT_HEADLESS_CHROMIUM_H
