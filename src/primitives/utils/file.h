// File helpers used for every path that comes from the configuration.
//
// Paths may begin with "~" (the user's home directory); they are cleaned
// lexically ("a//b/../c/" becomes "a/c"). All functions are safe from any
// thread; they block on the file system.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace corvane::utils {

// The user's home directory: $HOME when set and not empty, else the
// password database entry of the current user.
Result<std::string> HomeDir();

// Lexical clean-up of a slash-separated path: repeated separators become
// one, "." elements go, ".." removes the element before it, a trailing
// separator goes. An empty path gives ".".
std::string CleanPath(std::string_view path);

// Replaces a leading "~" (alone or followed by "/") with the home directory,
// then cleans the path. An empty path stays empty. "~user/..." is an error.
Result<std::string> ExpandPath(std::string_view path);

// Reads the whole file at the expanded path.
Result<std::string> ReadFile(std::string_view path);

// Writes `data` to the expanded path, creating missing parent directories
// with `dirPerm` and the file with `filePerm` (both subject to the process
// umask). The data goes to a temporary file in the same directory, is
// synced and renamed over the path, so the path always holds a whole file:
// the previous one when any step fails (the temporary is removed). A
// symbolic link at the path is replaced, not written through.
Status WriteFile(std::string_view path, std::string_view data, mode_t filePerm, mode_t dirPerm);

// True when the expanded path names an existing entry that is not a
// directory; false on any failure.
bool FileExists(std::string_view path);

}  // namespace corvane::utils
