// The `version` command and the values it prints.
#pragma once

#include <string>

namespace corvane::cmd {

// The semantic version of this program.
inline constexpr const char kSemVer[] = "1.0.2";

// "Corvane Server v<semver> -- <revision>\n\nDependencies:\n\n<list>\n",
// from the values recorded when the program was built.
std::string VersionText();

// The dependency list recorded when the program was built.
const char* DependencyList();

// Prints VersionText() on standard output.
void printVersion();

}  // namespace corvane::cmd
