/*
 * Fills one fixed layout with the recorded build values and prints it to standard output.
 */
#include "server/cmd/version.h"

#include <cstdio>

#include <fmt/format.h>

#include "server/cmd/version_vars.h"

namespace corvane::cmd {

std::string VersionText() {
  return fmt::format("Corvane Server v{} -- {}\n\nDependencies:\n\n{}\n", SEMVER, GITVERSION,
                     DEPENDENCIES);
}

const char* DependencyList() { return DEPENDENCIES; }

void printVersion() {
  std::string text = VersionText();
  // Written by length, so the text is not interpreted as a format.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace corvane::cmd
