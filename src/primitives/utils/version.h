// The writer of the version-constants source file (the `generate` command).
//
// The file declares GITVERSION (the first line of `git show --oneline`),
// SEMVER and DEPENDENCIES (the module manifest: the Debian library packages
// and versions the build uses). Both functions work in the current working
// directory and block on the child process and the file system.
#pragma once

#include <string>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace corvane::utils {

// The manifest file read from the working directory.
inline constexpr std::string_view kManifestFile = "dependencies.txt";
// The source file written into the working directory.
inline constexpr std::string_view kVersionFile = "version_vars.h";

// The first line of `git show --oneline` run in the working directory, or
// "UNKNOWNVERSION" when it prints no line (no git, not a repository, ...).
std::string GenerateGitVersion();

// The text of the version-constants source file.
std::string VersionFileText(std::string_view gitVersion, std::string_view semver,
                            std::string_view dependencies, std::string_view generatedAt);

// Reads the manifest, then writes kVersionFile (created or truncated,
// permissions 0666 before the umask) with the revision, `version` and the
// manifest text. Without a manifest in the working directory, `fallback`
// (the list the program was built with) serves when given. Any other
// failure is returned.
Status GenerateVersionFile(std::string_view version, std::optional<std::string_view> fallback = std::nullopt);

}  // namespace corvane::utils
