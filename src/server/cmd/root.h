// The command line of the node: the root command `server` and the
// subcommands `version`, `generate`, `benchmark` and `localnet`, and the preparation
// that runs before any command (reading the configuration, setting up the
// log). Everything here runs on the process's first thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "server/cmd/benchmark.h"
#include "server/cmd/conf/config.h"
#include "server/cmd/keygen.h"
#include "server/cmd/localnet.h"
#include "server/cmd/options.h"

namespace corvane::cmd {

// Exit statuses of the node: 1 when start-up (or the command line, or the
// configuration) failed; kRunningStopStatus when a fatal condition stopped
// the running node; 0 after a stop by SIGTERM or SIGINT.
inline constexpr int kRunningStopStatus = 2;

// Parses the command line, reads the configuration and sets up the log,
// runs the selected command and gives the process's exit status (the
// `server` command does not return while the node runs). Call once.
int Execute(int argc, char** argv);

// The preparation state: the configuration file path, whether it could be
// read, and the configuration.
struct Preparation {
  std::string cfgFile;
  bool validConfig = false;
  conf::Config config;
};

// Locates and reads the configuration file (default
// $HOME/.corvane/server.yaml); sets validConfig. Ends the process with
// status 1 when the home directory is unknown. When the command does not
// need the file (`needed` false), a missing file logs nothing.
void initConfig(Preparation& prep, bool needed = true);

// Sets the log thresholds from "logLevel" (0 INFO, 1 DEBUG, above 1 TRACE
// plus the gRPC library's verbose logging), then attaches the log file.
// `withFile` false: the thresholds alone, no log file and no line about
// its path (the commands that do not run a node).
void initLog(const Preparation& prep, bool withFile = true);

// The command table with its options and bindings. Not copyable or
// movable: the bindings refer to the option variables inside.
struct CommandTable {
  CommandTable() = default;
  CommandTable(const CommandTable&) = delete;
  CommandTable& operator=(const CommandTable&) = delete;

  ServerOptions opts;
  BenchmarkOptions bench;
  LocalnetOptions localnetOpts;
  KeygenOptions keygenOpts;
  Preparation prep;
  std::unique_ptr<CLI::App> app;
  CLI::App* version = nullptr;
  CLI::App* generate = nullptr;
  CLI::App* benchmark = nullptr;
  CLI::App* localnet = nullptr;
  CLI::App* keygen = nullptr;
};

// Builds the table and binds "profile", "index", "roundBufferTimeout" and
// "logLevel" to their options (a failed binding stops the process).
std::unique_ptr<CommandTable> NewCommandTable();

struct ParseOutcome {
  enum class Kind { Run, Help, Error } kind;
  std::string message;  // the help text or the parser's error
  CLI::App* command;    // the command selected (the root when none)
};

// Parses the arguments (without the program name). A leading "server"
// names the root command.
ParseOutcome Parse(CommandTable& table, std::vector<std::string> args);

}  // namespace corvane::cmd
