// The command line of the node: the root command `server` and the
// subcommands `version`, `generate` and `benchmark`.
#pragma once

namespace corvane::cmd {

// Parses the command line, reads the configuration and sets up the log,
// runs the selected command and gives the process's exit status (the
// `server` command does not return while the node runs). Call once, from
// the first thread.
int Execute(int argc, char** argv);

}  // namespace corvane::cmd
